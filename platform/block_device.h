// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The devices under a file system, as sysfs names them: a partition leads to its disk, a
// device-mapper or md device to its slaves, a loop device to the device that holds its backing
// file; and the kind of the disks at the bottom, which decides what a piece costs to read.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tessaly::platform {

// In the order of what a piece costs, least first: where several disks lie under one volume, the
// costliest decides.
enum class DeviceKind : uint8_t {
    Unknown,         // sysfs does not tell (no sysfs, a btrfs without its member list, a tmpfs file)
    Nvme,            // NVMe flash
    SataSsd,         // a non-rotational disk on SCSI/SATA (or any other non-rotational disk)
    Flash,           // an SD card (mmcblk) or a USB stick
    RotationalDisk,  // the kernel says rotational
};

// A short stable name: "nvme", "ssd", "flash", "rotational", "unknown".
[[nodiscard]] const char* DeviceKindName(DeviceKind kind);

struct BlockDevice {
    std::string name;  // sysfs's: "sda", "nvme0n1", "dm-0", "loop3"
    dev_t number = 0;
    DeviceKind kind = DeviceKind::Unknown;  // of a whole disk at the bottom; Unknown for the layers above
    int rotational = -1;                    // queue/rotational: 1, 0, or -1 where not told
};

struct DeviceStack {
    // Every device met, from the volume's own down: a layer comes before what lies under it.
    std::vector<BlockDevice> devices;
    // The whole disks at the bottom (no slaves, no backing file), each once.
    std::vector<BlockDevice> disks;
    // The costliest kind of the disks; Unknown where none was found.
    DeviceKind kind = DeviceKind::Unknown;
    // Whether every disk found is non-rotational (no disk found: false).
    [[nodiscard]] bool NonRotational() const;
};

struct DeviceLookup {
    std::string sysRoot = "/sys";
    // The device number of the file system that holds a path (a loop device's backing file);
    // false where it cannot be told. By default stat's st_dev.
    std::function<bool(const std::string& path, dev_t& device)> deviceOfFile;
    // The member devices of a btrfs by the file system's descriptor (its st_dev is anonymous);
    // by default BTRFS_IOC_FS_INFO and sysfs's list under the fsid.
    std::function<std::vector<dev_t>(int fd)> btrfsMembers;
};

// The devices under a block device number; an empty stack where sysfs has no such device.
[[nodiscard]] DeviceStack DevicesUnder(dev_t device, const DeviceLookup& lookup = {});
// The devices under the file system that fd lives on (btrfs through its members).
[[nodiscard]] DeviceStack DevicesOfVolume(int fd, const DeviceLookup& lookup = {});

}  // namespace tessaly::platform
