// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The machine's mounted file systems, as drives: one entry per mounted file system, with the
// kind of drive it lives on.

#include <sys/types.h>

#include <cstdint>

#include <string>
#include <vector>

struct libmnt_monitor;

namespace tessaly::platform {

enum class DriveType : uint8_t { Fixed, Removable, CdRom, Remote, RamDisk, Unknown };

struct Drive {
    std::string root;  // the mount point with a trailing slash: "/", "/home/"
    DriveType type = DriveType::Unknown;
};

// Every mounted file system once (bind mounts of a subtree, second mounts of one device and files
// bound over others left out), ordered by mount point. Local file systems on a non-removable block
// device are Fixed.
std::vector<Drive> LogicalDrives();

// The same, from a mountinfo text and a sysfs tree: what the tests feed in.
std::vector<Drive> LogicalDrivesFrom(const std::string& mountinfoPath, const std::string& sysRoot);

// One mount of the table, bind mounts and second mounts included; pseudo and overlay file
// systems are none.
struct Mount {
    uint64_t id = 0;     // the kernel's mount id: mountinfo's first field, statx's STATX_MNT_ID
    std::string root;    // the mount point with a trailing slash
    std::string fsRoot;  // the folder of its file system that it shows: "/", or a bind's subfolder
    std::string fsType;
    dev_t device = 0;
    // Unknown where sysfs does not tell the device (a chroot or container without /sys).
    DriveType type = DriveType::Unknown;
    std::string source;  // what is mounted, as the table names it: "/dev/sda2"
};
std::vector<Mount> Mounts();
std::vector<Mount> MountsFrom(const std::string& mountinfoPath, const std::string& sysRoot);

// The mount id of the mount that holds path, links in it followed; false when the kernel does
// not say.
bool MountIdOfPath(const std::string& path, uint64_t& id);

// The label of the file system mounted at root; empty when it has none or it cannot be read.
std::string VolumeLabel(const std::string& root);
// The label that a folder of udev links (/dev/disk/by-label) gives the block device; empty when none.
std::string LabelFromByLabelLinks(const std::string& byLabelDir, dev_t device);

// A descriptor of the mount point, read-only; -1 when it cannot be opened.
int OpenVolumeRoot(const std::string& root);
// True where every folder's link count is 2 plus its number of subfolders (ext2/3/4, xfs); btrfs
// and others keep no such count.
bool LinksCountSubfolders(int volumeFd);
// True where an open, a map and a close of a file cost little more than two stats of it (ext4,
// xfs, measured); on btrfs they cost about seven.
bool MapsCostLittle(int volumeFd);
void CloseVolumeRoot(int fd);
// The device number of the file system the descriptor is on; 0 when it cannot be read.
uint64_t DeviceOf(int fd);

// Tells when the mount table changes (libmount's monitor of the kernel's table): fd() becomes
// readable; Drain() then takes every change that is waiting and says whether there was any.
class MountMonitor {
public:
    MountMonitor();
    ~MountMonitor();
    MountMonitor(const MountMonitor&) = delete;
    MountMonitor& operator=(const MountMonitor&) = delete;

    [[nodiscard]] int fd() const { return fd_; }  // -1 when the monitor could not be set up
    bool Drain();

private:
    ::libmnt_monitor* monitor_ = nullptr;
    int fd_ = -1;
};

}  // namespace tessaly::platform
