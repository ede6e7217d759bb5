// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The free space of a volume as pieces: how many free pieces of each size, and the largest, from
// the file system's own map (FS_IOC_GETFSMAP on ext4 and xfs; the free-space tree of btrfs's
// data block groups, whose room a new block group from unallocated space adds to), which needs
// CAP_SYS_ADMIN.

#include <array>
#include <cstdint>
#include <functional>

#include "platform/space_map.h"

namespace tessaly {

// Bucket i holds free pieces of [4 KiB << i, 4 KiB << (i + 1)); the first also holds smaller
// ones, the last everything from 1 GiB on.
inline constexpr size_t kFreeBuckets = 19;
[[nodiscard]] constexpr uint64_t FreeBucketLow(size_t i) { return uint64_t{4096} << i; }

struct FreeSpace {
    int error = 0;  // 0, or the errno the map was refused with (EPERM without the right)
    uint64_t pieces = 0;
    uint64_t bytes = 0;
    uint64_t largest = 0;
    // btrfs: device space no block group holds yet, which new data block groups take; it is
    // none of the pieces above.
    uint64_t unallocatedBytes = 0;
    std::array<uint64_t, kFreeBuckets> piecesBySize{};
    std::array<uint64_t, kFreeBuckets> bytesBySize{};

    // Whether a file of this many bytes can be written in one piece.
    [[nodiscard]] bool FitsInOnePiece(uint64_t fileBytes) const { return error == 0 && fileBytes <= largest; }
    // Adds one free piece.
    void Add(uint64_t length);
};

// Takes a map's records in the device's order, as a reader of the map for another purpose meets
// them: free records that touch each other are one piece (ext4 gives a free run that crosses a
// block group in one record per group).
class FreeSpaceBuilder {
public:
    void Add(const platform::SpaceRecord& record);
    // The picture, or only the error where the map was refused.
    [[nodiscard]] FreeSpace Finish(int error);

private:
    FreeSpace space_;
    uint64_t start_ = 0;
    uint64_t length_ = 0;
};

// From a map read by read.
using SpaceMapReader = std::function<int(const std::function<void(const platform::SpaceRecord&)>&)>;
[[nodiscard]] FreeSpace FreeSpaceFrom(const SpaceMapReader& read);
// Of the volume fd lives on.
[[nodiscard]] FreeSpace FreeSpaceOf(int fd);

}  // namespace tessaly
