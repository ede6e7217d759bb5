// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/mounts.h"

#include "platform/filesystems.h"
#include "platform/sysfs_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <libmount/libmount.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace tessaly::platform {

namespace {

bool IsKind(const std::string& type, FileSystemKind kind) {
    const FileSystem* fs = FileSystemNamed(type);
    return fs && fs->kind == kind;
}

// Types that need a block device; the running kernel's list adds what it knows beyond these.
std::set<std::string> BlockFileSystemTypes() {
    std::set<std::string> types;
    for (const FileSystem& fs : FileSystems()) {
        if (fs.kind == FileSystemKind::Disk || fs.kind == FileSystemKind::Image) types.insert(fs.name);
    }
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("nodev", 0) == 0) continue;
        std::istringstream words(line);
        std::string type;
        if (words >> type) types.insert(type);
    }
    return types;
}

// The sysfs folder of a block device, whole disk or partition.
std::string BlockDeviceDir(const std::string& sysRoot, dev_t device) {
    return RealPath(sysRoot + "/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)));
}

DriveType BlockDeviceType(const std::string& deviceDir) {
    if (deviceDir.empty()) return DriveType::Unknown;
    std::string removable = ReadFirstLine(deviceDir + "/removable");
    // Partitions have no "removable" of their own; their disk has.
    if (removable.empty()) removable = ReadFirstLine(deviceDir + "/../removable");
    // Many USB disks say 0 all the same.
    if (removable == "1" || deviceDir.find("/usb") != std::string::npos) return DriveType::Removable;
    std::string name = deviceDir.substr(deviceDir.rfind('/') + 1);
    if (name.rfind("sr", 0) == 0) return DriveType::CdRom;
    if (name.rfind("zram", 0) == 0 || name.rfind("ram", 0) == 0) return DriveType::RamDisk;
    return DriveType::Fixed;
}

// btrfs reports an anonymous device number; its member devices are listed under its fsid.
std::string BtrfsMemberDeviceDir(const std::string& sysRoot, const std::string& mountPoint) {
    int fd = open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {};
    const std::string devices = BtrfsDevicesDir(fd, sysRoot);
    close(fd);
    if (devices.empty()) return {};
    DIR* dir = opendir(devices.c_str());
    if (!dir) return {};
    std::string member;
    // Any member tells the kind of disk.
    while (const dirent* d = readdir(dir)) {
        if (d->d_name[0] == '.') continue;
        member = RealPath(devices + "/" + d->d_name);
        if (!member.empty()) break;
    }
    closedir(dir);
    return member;
}

// One file system's subtree shows once: a mount whose root lies inside another mount of the
// same device adds nothing that the other does not show.
bool Covers(const std::string& outer, const std::string& inner) {
    if (outer == "/" || outer == inner) return true;
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

}  // namespace

std::vector<Mount> MountsFrom(const std::string& mountinfoPath, const std::string& sysRoot) {
    std::vector<Mount> mounts;
    libmnt_table* table = mnt_new_table_from_file(mountinfoPath.c_str());
    if (!table) return mounts;
    const std::set<std::string> blockTypes = BlockFileSystemTypes();

    libmnt_iter* it = mnt_new_iter(MNT_ITER_FORWARD);
    libmnt_fs* fs = nullptr;
    while (mnt_table_next_fs(table, it, &fs) == 0) {
        const char* target = mnt_fs_get_target(fs);
        const char* type = mnt_fs_get_fstype(fs);
        const char* root = mnt_fs_get_root(fs);
        if (!target || !type) continue;
        Mount m{static_cast<uint64_t>(std::max(mnt_fs_get_id(fs), 0)),
                target,
                root ? root : "/",
                type,
                mnt_fs_get_devno(fs),
                DriveType::Unknown,
                mnt_fs_get_source(fs) ? mnt_fs_get_source(fs) : ""};
        if (IsKind(m.fsType, FileSystemKind::Network) || mnt_fs_is_netfs(fs)) {
            m.type = DriveType::Remote;
        } else if (IsKind(m.fsType, FileSystemKind::Memory)) {
            m.type = DriveType::RamDisk;
        } else if (!blockTypes.count(m.fsType) || mnt_fs_is_pseudofs(fs)) {
            continue;  // pseudo and overlay file systems are not drives at all
        } else if (IsKind(m.fsType, FileSystemKind::Image)) {
            // Images and media rather than a place where a user's files live.
            m.type = DriveType::CdRom;
        } else {
            std::string deviceDir = BlockDeviceDir(sysRoot, m.device);
            if (deviceDir.empty() && m.fsType == "btrfs") deviceDir = BtrfsMemberDeviceDir(sysRoot, m.root);
            m.type = deviceDir.empty() ? DriveType::Unknown : BlockDeviceType(deviceDir);
        }
        if (m.root.empty() || m.root.back() != '/') m.root += '/';
        mounts.push_back(std::move(m));
    }
    mnt_free_iter(it);
    mnt_unref_table(table);
    return mounts;
}

std::vector<Mount> Mounts() { return MountsFrom("/proc/self/mountinfo", "/sys"); }

std::vector<Drive> LogicalDrivesFrom(const std::string& mountinfoPath, const std::string& sysRoot) {
    std::vector<Mount> candidates = MountsFrom(mountinfoPath, sysRoot);
    // Containers bind single files of the disk (/etc/hosts, /etc/resolv.conf): no drive roots.
    std::erase_if(candidates, [](const Mount& m) {
        struct stat st {};
        const std::string place = m.root.size() > 1 ? m.root.substr(0, m.root.size() - 1) : m.root;
        return m.type == DriveType::Fixed && stat(place.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    });
    // Keep the mounts that show the widest part of each device first; then mount-point order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Mount& a, const Mount& b) { return a.fsRoot.size() < b.fsRoot.size(); });
    std::vector<const Mount*> kept;
    for (const Mount& c : candidates) {
        bool shown = std::any_of(kept.begin(), kept.end(), [&](const Mount* k) {
            return k->device == c.device && k->fsType == c.fsType && Covers(k->fsRoot, c.fsRoot);
        });
        // A mount point hidden under a later mount at the same place is not reachable.
        bool samePlace = std::any_of(kept.begin(), kept.end(), [&](const Mount* k) { return k->root == c.root; });
        if (!shown && !samePlace) kept.push_back(&c);
    }
    std::sort(kept.begin(), kept.end(), [](const Mount* a, const Mount* b) { return a->root < b->root; });
    std::vector<Drive> drives;
    for (const Mount* c : kept) drives.push_back(Drive{c->root, c->type});
    return drives;
}

std::vector<Drive> LogicalDrives() { return LogicalDrivesFrom("/proc/self/mountinfo", "/sys"); }

std::string LabelFromByLabelLinks(const std::string& byLabelDir, dev_t device) {
    DIR* dir = opendir(byLabelDir.c_str());
    if (!dir) return {};
    std::string label;
    while (const dirent* d = readdir(dir)) {
        if (d->d_name[0] == '.') continue;
        struct stat st {};
        if (fstatat(dirfd(dir), d->d_name, &st, 0) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device) continue;
        // udev writes unsafe bytes of a label as \xNN.
        const std::string name = d->d_name;
        for (size_t i = 0; i < name.size(); ++i) {
            if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' &&
                isxdigit(static_cast<unsigned char>(name[i + 2])) &&
                isxdigit(static_cast<unsigned char>(name[i + 3]))) {
                label += static_cast<char>(std::stoi(name.substr(i + 2, 2), nullptr, 16));
                i += 3;
            } else {
                label += name[i];
            }
        }
        break;
    }
    closedir(dir);
    return label;
}

std::string VolumeLabel(const std::string& root) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return {};
    // btrfs copies the label without a terminating NUL: the buffer must start zeroed.
    char label[FSLABEL_MAX + 1] = {};
    std::string result;
    if (ioctl(fd, FS_IOC_GETFSLABEL, label) == 0) {
        result.assign(label, strnlen(label, FSLABEL_MAX));
    } else {
        // exfat and FUSE file systems have no label request; udev's links still name them.
        struct stat st {};
        if (fstat(fd, &st) == 0) result = LabelFromByLabelLinks("/dev/disk/by-label", st.st_dev);
    }
    close(fd);
    return result;
}

bool LinksCountSubfolders(int volumeFd) {
    const FileSystem* fs = FileSystemOf(volumeFd);
    return fs && fs->linksCountSubfolders;
}

bool MapsCostLittle(int volumeFd) {
    const FileSystem* fs = FileSystemOf(volumeFd);
    return fs && fs->mapsCostLittle;
}

int OpenVolumeRoot(const std::string& root) { return open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

bool MountIdOfPath(const std::string& path, uint64_t& id) {
    struct statx sx {};
    if (statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID)) {
        return false;
    }
    id = sx.stx_mnt_id;
    return true;
}

void CloseVolumeRoot(int fd) {
    if (fd >= 0) close(fd);
}

uint64_t DeviceOf(int fd) {
    struct stat st {};
    return fd >= 0 && fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_dev) : 0;
}

MountMonitor::MountMonitor() : monitor_(mnt_new_monitor()) {
    if (!monitor_) return;
    if (mnt_monitor_enable_kernel(monitor_, 1) != 0) return;
    fd_ = mnt_monitor_get_fd(monitor_);
}

MountMonitor::~MountMonitor() {
    if (monitor_) mnt_unref_monitor(monitor_);  // closes fd_ too
}

bool MountMonitor::Drain() {
    if (fd_ < 0) return false;
    bool changed = false;
    const char* file = nullptr;
    int type = 0;
    while (mnt_monitor_next_change(monitor_, &file, &type) == 0) changed = true;
    return changed;
}

}  // namespace tessaly::platform
