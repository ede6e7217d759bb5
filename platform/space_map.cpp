// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/space_map.h"

#include "platform/btrfs_tree.h"
#include "platform/fsmap.h"
#include "platform/xfs_kernel.h"

#include <linux/fsmap.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace tessaly::platform {

namespace {
// The size of the block device in bytes from sysfs (no right needed); 0 when unknown, as for a
// btrfs whose st_dev is an anonymous device.
uint64_t DeviceBytes(dev_t device) {
    const std::string path =
        "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) + "/size";
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (!file) return 0;
    unsigned long long sectors = 0;
    const bool read = std::fscanf(file, "%llu", &sectors) == 1;
    std::fclose(file);
    return read ? sectors * 512 : 0;
}

bool OnBtrfs(int fd) {
    struct statfs info {};
    return fstatfs(fd, &info) == 0 && info.f_type == BTRFS_SUPER_MAGIC;
}

SpaceOwner OwnerOf(const struct fsmap& record) {
    if (record.fmr_flags & FMR_OF_SPECIAL_OWNER) {
        if (record.fmr_owner == FMR_OWN_FREE) return SpaceOwner::Free;
        // In use by someone the file system does not name: ext4 never names a data block's
        // inode, nor does xfs without its reverse-mapping tree. Almost all of that is file data.
        if (record.fmr_owner == FMR_OWN_UNKNOWN) return SpaceOwner::FileData;
        return SpaceOwner::Metadata;
    }
    // A file's extent-map and attribute blocks are the file system's bookkeeping, not its data.
    if (record.fmr_flags & (FMR_OF_EXTENT_MAP | FMR_OF_ATTR_FORK)) return SpaceOwner::Metadata;
    return SpaceOwner::FileData;
}

}  // namespace

VolumeGeometry VolumeGeometryOf(int fd) {
    VolumeGeometry geometry;
    struct statvfs info {};
    if (fstatvfs(fd, &info) != 0 || info.f_bsize == 0) return geometry;
    geometry.blockSize = static_cast<uint32_t>(info.f_bsize);
    const uint64_t fragment = info.f_frsize ? info.f_frsize : info.f_bsize;
    geometry.blocks = info.f_blocks * fragment / info.f_bsize;
    geometry.freeBlocks = info.f_bfree * fragment / info.f_bsize;
    // statvfs leaves the file system's own overhead out of its count; the map spans the device.
    struct stat status {};
    if (fstat(fd, &status) == 0) {
        const uint64_t device = DeviceBytes(status.st_dev) / info.f_bsize;
        if (device > geometry.blocks) geometry.blocks = device;
    }
    // btrfs's map is drawn in its logical addresses (see ReadBtrfsSpaceMap), which may run past the
    // devices' size once block groups have been moved.
    if (OnBtrfs(fd)) geometry.blocks = std::max(geometry.blocks, BtrfsLogicalEnd(fd) / info.f_bsize);
    return geometry;
}

uint64_t XfsGroupBlocks(int fd) {
    kernel::XfsFsopGeom geometry{};
    if (ioctl(fd, kernel::kXfsFsGeometry, &geometry) != 0) return 0;
    return geometry.head[2];  // agblocks
}

int ReadBtrfsSpaceMap(int fd, const std::function<void(const SpaceRecord&)>& each) {
    if (!OnBtrfs(fd)) return ENOTTY;
    // The map is drawn in btrfs's logical addresses, not the devices' offsets: FIEMAP places files
    // there, so the fragmented entries fall where their blocks are, and a block that DUP or RAID1
    // keeps twice on the devices counts once. Outside the block groups nothing is allocated: free.
    return ReadBtrfsSpace(fd, [&](const BtrfsSpaceRange& range) {
        const SpaceOwner owner = !range.used      ? SpaceOwner::Free
                                 : range.metadata ? SpaceOwner::Metadata
                                                  : SpaceOwner::FileData;
        each(SpaceRecord{range.logical, range.length, owner});
    });
}

int ReadSpaceMap(int fd, const std::function<void(const SpaceRecord&)>& each, uint32_t recordsPerCall) {
    bool deviceKnown = false;
    uint32_t dataDevice = 0;
    return ReadFsmap(
        fd,
        [&](const struct fsmap& record) {
            // The data device comes first in the kernel's order.
            if (!deviceKnown) {
                dataDevice = record.fmr_device;
                deviceKnown = true;
            }
            if (record.fmr_device != dataDevice) return false;
            each(SpaceRecord{record.fmr_physical, record.fmr_length, OwnerOf(record)});
            return true;
        },
        recordsPerCall);
}

}  // namespace tessaly::platform
