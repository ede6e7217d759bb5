// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/volumes.h"

#include "platform/fscontrol.h"

namespace tessaly {

namespace {

class LinuxVolumeServices final : public VolumeServices {
public:
    std::vector<platform::Drive> LogicalDrives() override { return platform::LogicalDrives(); }
    std::string VolumeLabel(const std::string& root) override { return platform::VolumeLabel(root); }
    int OpenVolume(const std::string& root) override { return platform::OpenVolumeRoot(root); }
    // Where directories have an extent map (ext4, f2fs, ntfs3), folders are analysed too;
    // xfs and btrfs answer EOPNOTSUPP for them.
    bool AnalysesFolders(int volumeHandle) override { return volumeHandle >= 0 && platform::HasExtentMap(volumeHandle); }
    void CloseVolume(int volumeHandle) override { platform::CloseVolumeRoot(volumeHandle); }
    bool LinksCountSubfolders(int volumeHandle) override {
        return volumeHandle >= 0 && platform::LinksCountSubfolders(volumeHandle);
    }
};

const VolumeInfo kNoVolume{};

}  // namespace

std::unique_ptr<VolumeServices> MakeLinuxVolumeServices() { return std::make_unique<LinuxVolumeServices>(); }

VolumeRegistry g_volumes;

VolumeRegistry::VolumeRegistry() : services_(MakeLinuxVolumeServices()) {}

VolumeRegistry::VolumeRegistry(std::unique_ptr<VolumeServices> services) : services_(std::move(services)) {}

VolumeRegistry::~VolumeRegistry() { CloseVolumes(); }

void VolumeRegistry::CloseVolumes() {
    for (auto& [root, volume] : volumes) {
        if (volume.volumeHandle >= 0) services_->CloseVolume(volume.volumeHandle);
    }
    volumes.clear();
}

void VolumeRegistry::UseServices(std::unique_ptr<VolumeServices> services) {
    CloseVolumes();
    roots.clear();
    services_ = std::move(services);
}

std::string VolumeDisplayName(const std::string& label, const std::string& root) {
    std::string place = root.size() > 1 && root.back() == '/' ? root.substr(0, root.size() - 1) : root;
    return (label.empty() ? std::string("Local Disk") : label) + " (" + place + ")";
}

std::list<FolderNode*>& VolumeRegistry::GetRoots() {
    if (!roots.empty()) return roots;
    for (const platform::Drive& drive : services_->LogicalDrives()) {
        if (drive.type != platform::DriveType::Fixed) continue;
        auto* root = new FolderNode(VolumeDisplayName(services_->VolumeLabel(drive.root), drive.root), drive.root, nullptr);
        roots.push_back(root);  // listed even when its volume cannot be opened
        if (volumes.count(drive.root)) continue;  // roots deleted and asked for again keep their volume
        VolumeInfo volume;
        volume.volumeHandle = OpenVolume(drive.root);
        volume.analyseFolders = services_->AnalysesFolders(volume.volumeHandle);
        volume.linksCountSubfolders = services_->LinksCountSubfolders(volume.volumeHandle);
        volumes.emplace(drive.root, volume);
    }
    return roots;
}

const VolumeInfo& VolumeRegistry::FindVolume(const FolderNode* folder) const {
    if (!folder) return kNoVolume;
    auto it = volumes.find(folder->GetRoot().GetPath());
    return it == volumes.end() ? kNoVolume : it->second;
}

int VolumeRegistry::OpenVolume(const std::string& root) { return services_->OpenVolume(root); }

void VolumeRegistry::DeleteRoots() {
    for (FolderNode* root : roots) delete root;
    roots.clear();
}

}  // namespace tessaly
