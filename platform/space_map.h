// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The layout of a whole file system: its size and, where the kernel tells (FS_IOC_GETFSMAP on
// ext4 and xfs; on btrfs its trees, with CAP_SYS_ADMIN), who owns each range of the device
// (on btrfs: of its logical addresses).

#include <cstdint>
#include <functional>

namespace tessaly::platform {

struct VolumeGeometry {
    uint32_t blockSize = 0;  // 0 when the file system could not be asked
    uint64_t blocks = 0;     // the whole device, overhead included, where sysfs tells its size
    uint64_t freeBlocks = 0;
};
// Of the file system that fd lives on.
[[nodiscard]] VolumeGeometry VolumeGeometryOf(int fd);

// The blocks of one allocation group of the xfs that fd lives on (XFS_IOC_FSGEOMETRY): no extent
// crosses a group, so no piece is longer. 0 on any other file system.
[[nodiscard]] uint64_t XfsGroupBlocks(int fd);

// FileData includes space in use whose owner the file system does not record.
enum class SpaceOwner : uint8_t { Free, Metadata, FileData };

struct SpaceRecord {
    uint64_t physical = 0;  // bytes from the start of the device
    uint64_t length = 0;    // bytes
    SpaceOwner owner = SpaceOwner::FileData;
};

// Hands each record of the kernel's map of the file system fd lives on to each, in the device's
// order, asking for recordsPerCall records at a time so memory stays the same whatever the size.
// Only the data device's records are given (an external log or realtime device is left out).
// Returns 0, or the errno of the refusal: ENOTTY or EOPNOTSUPP where the file system has no such
// map, EPERM without the right.
[[nodiscard]] int ReadSpaceMap(int fd, const std::function<void(const SpaceRecord&)>& each,
                               uint32_t recordsPerCall = 1024);

// The same for btrfs, which has no such map, from its chunk and extent trees: its block groups'
// used and free ranges in its logical addresses. 0, EPERM without the right, ENOTTY off btrfs.
[[nodiscard]] int ReadBtrfsSpaceMap(int fd, const std::function<void(const SpaceRecord&)>& each);

}  // namespace tessaly::platform
