// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/free_space.h"

#include <algorithm>
#include <bit>
#include <cerrno>

#include "platform/btrfs_free_space.h"

namespace tessaly {

// Totals free room by piece, from the kernel's space map or else from btrfs's free-space tree.
// Both sources feed FreeSpaceBuilder, which joins touching records and passes each finished piece
// here. Sizes fall into power-of-two buckets of 4096-byte blocks: 20480 bytes are 5 blocks, so
// bucket 2 (4 to 7 blocks), unless the last bucket comes sooner.
void FreeSpace::Add(uint64_t length) {
    if (length == 0) return;
    ++pieces;
    bytes += length;
    largest = std::max(largest, length);
    const uint64_t blocks = length / 4096;
    const size_t bucket = blocks == 0 ? 0 : std::min<size_t>(kFreeBuckets - 1, std::bit_width(blocks) - 1);
    ++piecesBySize[bucket];
    bytesBySize[bucket] += length;
}

void FreeSpaceBuilder::Add(const platform::SpaceRecord& record) {
    if (record.owner != platform::SpaceOwner::Free) return;
    if (length_ != 0 && record.physical == start_ + length_) {
        length_ += record.length;
        return;
    }
    // The piece before is complete only now; at the first record its length is 0, which the total
    // ignores.
    space_.Add(length_);
    start_ = record.physical;
    length_ = record.length;
}

FreeSpace FreeSpaceBuilder::Finish(int error) {
    // A map that failed partway gives the error alone, without partial totals.
    if (error != 0) return FreeSpace{error};
    // The last piece has no record after it to close it.
    space_.Add(length_);
    length_ = 0;
    return space_;
}

FreeSpace FreeSpaceFrom(const SpaceMapReader& read) {
    FreeSpaceBuilder builder;
    const int error = read([&](const platform::SpaceRecord& record) { builder.Add(record); });
    return builder.Finish(error);
}

FreeSpace FreeSpaceOf(int fd) {
    FreeSpace space = FreeSpaceFrom([fd](const std::function<void(const platform::SpaceRecord&)>& each) {
        return platform::ReadSpaceMap(fd, each);
    });
    if (space.error != ENOTTY && space.error != EOPNOTSUPP) return space;
    // btrfs has no such map: its free-space tree tells the free room of its data block groups.
    FreeSpace btrfs = FreeSpaceFrom([fd](const std::function<void(const platform::SpaceRecord&)>& each) {
        return platform::ReadBtrfsDataFreeSpace(fd, [&](uint64_t start, uint64_t length) {
            each({start, length, platform::SpaceOwner::Free});
        });
    });
    // Neither source applies, so the first answer goes back with its own error.
    if (btrfs.error == ENOTTY) return space;
    btrfs.unallocatedBytes = platform::BtrfsUnallocatedBytes(fd);
    return btrfs;
}

}  // namespace tessaly
