// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What a file's pieces cost to read: each piece beyond those its file system cannot avoid costs
// one more access on its device (a seek and a part of a turn on a disk, a request on flash), on
// top of reading its bytes at the device's sequential rate.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/block_device.h"

namespace tessaly {

struct FileRecord;

// What the device under a volume charges.
struct DeviceCost {
    double secondsPerPiece = 0;  // one more access
    double bytesPerSecond = 1;   // reading in one piece
    platform::DeviceKind kind = platform::DeviceKind::Unknown;
    bool measured = false;  // by a probe of this machine's device, not the kind's typical figures
};

// The kind's typical figures, where nothing was measured.
[[nodiscard]] DeviceCost TypicalCost(platform::DeviceKind kind);

// The largest piece a file system writes, in bytes; 0 where it sets no bound of its own. ext4's
// extent holds 32,768 blocks, xfs's 2^21 blocks; btrfs writes at most 128 MiB in one extent, and
// 128 KiB of a file's data in one compressed extent.
[[nodiscard]] uint64_t LargestPiece(std::string_view fsType, uint32_t blockSize, bool compressed);

// What the cost of one volume's files is reckoned with.
struct CostModel {
    DeviceCost device;
    std::string fsType;  // as the mount table names it
    uint32_t blockSize = 4096;
    // The file system's own bound on a piece where it is smaller than its type's (an xfs
    // allocation group), in bytes; 0 for none.
    uint64_t groupBytes = 0;
};

struct ReadCost {
    uint64_t bytes = 0;        // allocated, read in a whole read
    uint64_t pieces = 0;       // as counted
    uint64_t idealPieces = 0;  // the fewest the file system allows these bytes
    uint64_t sharedBytes = 0;  // shared with another file or a snapshot
    bool compressed = false;
    double idealSeconds = 0;  // a whole read in the fewest pieces
    double extraReadSeconds = 0;

    [[nodiscard]] uint64_t ExtraPieces() const { return pieces > idealPieces ? pieces - idealPieces : 0; }
    // Actual over ideal read time: 1 for a file in the fewest pieces.
    [[nodiscard]] double Slowdown() const {
        return idealSeconds > 0 ? (idealSeconds + extraReadSeconds) / idealSeconds : 1.0;
    }
    [[nodiscard]] uint64_t AveragePieceBytes() const { return pieces ? bytes / pieces : 0; }
    [[nodiscard]] double PiecesPerGiB() const {
        return bytes ? static_cast<double>(pieces) * double(1ull << 30) / static_cast<double>(bytes) : 0;
    }
    // Summing files gives a folder's or a volume's figures.
    void Add(const ReadCost& other);
};

// The fewest pieces that hold bytes where a piece holds at most largestPiece (0: no bound).
[[nodiscard]] uint64_t FewestPieces(uint64_t bytes, uint64_t largestPiece);

// The cost of reading bytes in pieces where fewest could hold them.
[[nodiscard]] ReadCost CostOfRead(uint64_t bytes, uint64_t pieces, uint64_t fewest, const DeviceCost& device);

// The cost of a record's whole read: its allocated bytes and pieces, compressed and shared runs
// taken from its map.
[[nodiscard]] ReadCost CostOfFile(const FileRecord& record, const CostModel& model);

}  // namespace tessaly
