// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/volumes.h"

#include "platform/filesystems.h"

namespace tessaly {

namespace {

// Keeps a table of volumes keyed by mount point, and makes the folder nodes that stand at those
// points. GetRoots, RefreshRoots and VolumeRootOf fill the table through Probe, which opens a
// mount point briefly and notes its traits and device number. That number is later compared with a
// fresh one to tell whether the same file system is still there. A VolumeHold goes through Acquire
// and Release, which count users and share one descriptor while the count is above zero. The
// registry asks the machine through services_.
const VolumeInfo kNoVolume{};

}  // namespace

std::vector<platform::Drive> LinuxVolumeServices::LogicalDrives() { return platform::LogicalDrives(); }
std::string LinuxVolumeServices::VolumeLabel(const std::string& root) { return platform::VolumeLabel(root); }
int LinuxVolumeServices::OpenVolume(const std::string& root) { return platform::OpenVolumeRoot(root); }
// Where folders have an extent map, they are analysed too.
bool LinuxVolumeServices::AnalysesFolders(int volumeHandle) {
    return volumeHandle >= 0 && platform::FoldersMapped(volumeHandle);
}
void LinuxVolumeServices::CloseVolume(int volumeHandle) { platform::CloseVolumeRoot(volumeHandle); }
bool LinuxVolumeServices::LinksCountSubfolders(int volumeHandle) {
    return volumeHandle >= 0 && platform::LinksCountSubfolders(volumeHandle);
}
bool LinuxVolumeServices::MapsCostLittle(int volumeHandle) {
    return volumeHandle >= 0 && platform::MapsCostLittle(volumeHandle);
}
uint64_t LinuxVolumeServices::DeviceOf(int volumeHandle) { return platform::DeviceOf(volumeHandle); }
std::vector<platform::Mount> LinuxVolumeServices::Mounts() { return platform::Mounts(); }
bool LinuxVolumeServices::MountIdOf(const std::string& path, uint64_t& id) { return platform::MountIdOfPath(path, id); }

std::unique_ptr<VolumeServices> MakeLinuxVolumeServices() { return std::make_unique<LinuxVolumeServices>(); }

VolumeRegistry g_volumes;

VolumeRegistry::VolumeRegistry() : services_(MakeLinuxVolumeServices()) {}

VolumeRegistry::VolumeRegistry(std::unique_ptr<VolumeServices> services) : services_(std::move(services)) {}

VolumeRegistry::~VolumeRegistry() { CloseVolumes(); }

void VolumeRegistry::CloseVolumes() {
    // Only a hold that outlives its registry leaves a descriptor open here.
    for (auto& [root, volume] : volumes) {
        if (volume.volumeHandle >= 0) services_->CloseVolume(volume.volumeHandle);
    }
    volumes.clear();
}

void VolumeRegistry::UseServices(std::unique_ptr<VolumeServices> services) {
    // The descriptors came from the old services, so they are closed through them before services_
    // is replaced.
    CloseVolumes();
    roots.clear();
    places_.clear();
    mounts_.clear();
    services_ = std::move(services);
}

namespace {
// "/" and "/mnt/data" for the roots "/" and "/mnt/data/".
std::string MountPointName(const std::string& root) {
    // The size test keeps "/" whole, since stripping its only character would leave an empty name.
    return root.size() > 1 && root.back() == '/' ? root.substr(0, root.size() - 1) : root;
}
}  // namespace

VolumeInfo VolumeRegistry::Probe(const std::string& root) {
    // Opened only to learn what the file system is, then closed at once.
    VolumeInfo volume;
    const int handle = OpenVolume(root);
    volume.analyseFolders = services_->AnalysesFolders(handle);
    volume.linksCountSubfolders = services_->LinksCountSubfolders(handle);
    volume.mapsCostLittle = services_->MapsCostLittle(handle);
    // After a failed open, device stays 0 and there is nothing to close.
    if (handle >= 0) {
        volume.device = services_->DeviceOf(handle);
        services_->CloseVolume(handle);
    }
    return volume;
}

FolderNode* VolumeRegistry::AddRoot(const platform::Drive& drive) {
    auto* root = new FolderNode(MountPointName(drive.root), drive.root, nullptr);
    // Listed even when its volume cannot be opened; roots deleted and asked for again keep their
    // volume, with the label it has now.
    if (!volumes.count(drive.root)) volumes.emplace(drive.root, Probe(drive.root));
    volumes[drive.root].label = services_->VolumeLabel(drive.root);
    return root;
}

std::list<FolderNode*>& VolumeRegistry::GetRoots() {
    if (!roots.empty()) return roots;
    for (const platform::Drive& drive : services_->LogicalDrives()) {
        if (drive.type == platform::DriveType::Fixed) roots.push_back(AddRoot(drive));
    }
    return roots;
}

// The first pass takes out of drives each path whose root stays, so what remains needs a new root.
// A path where another file system is mounted now remains too, and ends up in both removed and
// added.
VolumeRegistry::RootChanges VolumeRegistry::RefreshRoots() {
    RootChanges changes;
    std::map<std::string, platform::Drive> drives;
    for (const platform::Drive& drive : services_->LogicalDrives()) {
        if (drive.type == platform::DriveType::Fixed) drives.emplace(drive.root, drive);
    }
    for (auto it = roots.begin(); it != roots.end();) {
        const std::string& path = (*it)->GetPath();
        const auto volume = volumes.find(path);
        // A volume that could be opened neither at enumeration nor now compares 0 with 0 and keeps
        // its root.
        const bool same = drives.count(path) && volume != volumes.end() && volume->second.users == 0 &&
                          Probe(path).device == volume->second.device;
        // A volume in use keeps its root even when its drive has left the list: erasing the entry
        // would lose the open descriptor and the count that Release needs.
        const bool busy = volume != volumes.end() && volume->second.users > 0;
        if (same || busy) {
            drives.erase(path);
            ++it;
            continue;
        }
        // This must come before the second pass, because AddRoot probes only paths missing from
        // volumes and would otherwise keep the old device number.
        if (volume != volumes.end()) volumes.erase(volume);
        changes.removed.push_back(*it);
        it = roots.erase(it);
    }
    for (const auto& [path, drive] : drives) {
        FolderNode* root = AddRoot(drive);
        // Goes before the first root whose path is not smaller: "/mnt/b/" lands between "/mnt/a/"
        // and "/mnt/c/".
        auto at = roots.begin();
        while (at != roots.end() && (*at)->GetPath() < path) ++at;
        roots.insert(at, root);
        changes.added.push_back(root);
    }
    return changes;
}

bool VolumeRegistry::IsStillMounted(const FolderNode* folder) {
    if (!folder) return false;
    const auto volume = volumes.find(folder->GetRoot().GetPath());
    // Opens the path anew, since a descriptor already held would go on naming the old file system
    // after another was mounted over it.
    return volume != volumes.end() && Probe(volume->first).device == volume->second.device;
}

void VolumeRegistry::Acquire(const std::string& root) {
    VolumeInfo& volume = volumes.at(root);
    // Only the step from 0 to 1 opens the volume. The count rises even when the open below fails,
    // so each Release matches an Acquire; overlapping holds then share the -1 without another try.
    if (volume.users++ > 0) return;
    volume.volumeHandle = OpenVolume(root);
    // Something else mounted at the place since is not the volume the model describes.
    if (volume.volumeHandle >= 0 && services_->DeviceOf(volume.volumeHandle) != volume.device) {
        services_->CloseVolume(volume.volumeHandle);
        volume.volumeHandle = -1;
    }
}

void VolumeRegistry::Release(const std::string& root) {
    const auto found = volumes.find(root);
    // The entry is gone if UseServices cleared the table under a live hold. With two holds the
    // count goes 2, 1, 0, and only the last step closes.
    if (found == volumes.end() || --found->second.users > 0) return;
    if (found->second.volumeHandle >= 0) services_->CloseVolume(found->second.volumeHandle);
    found->second.volumeHandle = -1;
}

VolumeHold::VolumeHold(VolumeRegistry& registry, const FolderNode* folder) : registry_(&registry) {
    if (!folder) return;
    const std::string& root = folder->GetRoot().GetPath();
    // Leaving root_ empty makes the destructor skip Release for a volume that was never acquired.
    if (!registry.volumes.count(root)) return;
    root_ = root;
    registry.Acquire(root_);
}

VolumeHold::VolumeHold(VolumeHold&& other) noexcept : registry_(other.registry_), root_(std::move(other.root_)) {
    // A moved-from string may keep its text, and then both destructors would release the same
    // acquisition.
    other.root_.clear();
}

VolumeHold::~VolumeHold() {
    if (!root_.empty()) registry_->Release(root_);
}

// The reference points into the table, whose elements std::map never moves, so it shows
// volumeHandle changing as holds come and go. It is valid until that entry is erased.
const VolumeInfo& VolumeRegistry::FindVolume(const FolderNode* folder) const {
    if (!folder) return kNoVolume;
    auto it = volumes.find(folder->GetRoot().GetPath());
    return it == volumes.end() ? kNoVolume : it->second;
}

int VolumeRegistry::OpenVolume(const std::string& root) { return services_->OpenVolume(root); }

FolderNode* VolumeRegistry::VolumeRootOf(const std::string& path) {
    uint64_t id = 0;
    if (!services_->MountIdOf(path, id)) return nullptr;
    // The closing slash makes the prefix test match whole names: "/mnt/data" becomes "/mnt/data/"
    // and matches that mount root, while "/mnt/data2/" does not.
    const std::string folder = !path.empty() && path.back() == '/' ? path : path + '/';
    auto holder = [&]() -> const platform::Mount* {
        for (const platform::Mount& mount : mounts_) {
            // The id alone does not settle it against a cached table, as the kernel may reuse the
            // id of an unmounted file system.
            if (mount.id == id && folder.compare(0, mount.root.size(), mount.root) == 0) return &mount;
        }
        return nullptr;
    };
    // The table is read again only for a mount it does not hold: one made since.
    const platform::Mount* mount = holder();
    if (!mount) {
        // Replacing the table invalidates pointers into it, so the mount is looked up again.
        mounts_ = services_->Mounts();
        mount = holder();
    }
    // Without sysfs (a chroot, a container) the kind of disk is unknown: a disk file system the
    // user names is read all the same. Removable disks, network, RAM and image file systems are
    // not local disks.
    if (!mount || (mount->type != platform::DriveType::Fixed && mount->type != platform::DriveType::Unknown)) {
        return nullptr;
    }
    for (FolderNode* root : GetRoots()) {
        if (root->GetPath() == mount->root) return root;
    }
    // One node is made per mount point, so repeated requests return the same pointer until
    // UseServices clears the places.
    std::unique_ptr<FolderNode>& place = places_[mount->root];
    if (!place) {
        place = std::make_unique<FolderNode>(MountPointName(mount->root), mount->root, nullptr);
        if (!volumes.count(mount->root)) volumes.emplace(mount->root, Probe(mount->root));
        volumes[mount->root].label = services_->VolumeLabel(mount->root);
    }
    return place.get();
}

void VolumeRegistry::DeleteRoots() {
    for (FolderNode* root : roots) delete root;
    roots.clear();
}

}  // namespace tessaly
