// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/read_cost.h"

#include <algorithm>

#include "engine/records.h"

namespace tessaly {

using platform::DeviceKind;

DeviceCost TypicalCost(DeviceKind kind) {
    // A 7,200 rpm disk: about 6 ms to seek between pieces of one file plus half a turn (4.2 ms).
    // Flash: the cost of one more request at queue depth 1.
    switch (kind) {
        case DeviceKind::RotationalDisk:
            return {0.010, 150e6, kind, false};
        case DeviceKind::SataSsd:
            return {100e-6, 500e6, kind, false};
        case DeviceKind::Nvme:
            return {20e-6, 2.5e9, kind, false};
        case DeviceKind::Flash:
            return {1e-3, 40e6, kind, false};
        case DeviceKind::Unknown:
            break;
    }
    return {100e-6, 500e6, kind, false};
}

uint64_t LargestPiece(std::string_view fsType, uint32_t blockSize, bool compressed) {
    if (fsType == "ext4") return uint64_t{32768} * blockSize;
    if (fsType == "xfs") return (uint64_t{1} << 21) * blockSize;
    if (fsType == "btrfs") return compressed ? uint64_t{128} << 10 : uint64_t{128} << 20;
    return 0;
}

void ReadCost::Add(const ReadCost& other) {
    bytes += other.bytes;
    pieces += other.pieces;
    idealPieces += other.idealPieces;
    sharedBytes += other.sharedBytes;
    compressed = compressed || other.compressed;
    idealSeconds += other.idealSeconds;
    extraReadSeconds += other.extraReadSeconds;
}

uint64_t FewestPieces(uint64_t bytes, uint64_t largestPiece) {
    if (bytes == 0) return 0;
    if (largestPiece == 0) return 1;
    return (bytes + largestPiece - 1) / largestPiece;
}

ReadCost CostOfRead(uint64_t bytes, uint64_t pieces, uint64_t fewest, const DeviceCost& device) {
    ReadCost cost;
    cost.bytes = bytes;
    cost.pieces = pieces;
    // A map in fewer pieces than the bound asks (compressed extents laid end to end) is already ideal.
    cost.idealPieces = std::min(fewest, pieces);
    const double rate = device.bytesPerSecond > 0 ? device.bytesPerSecond : 1;
    cost.idealSeconds =
        static_cast<double>(bytes) / rate + static_cast<double>(cost.idealPieces) * device.secondsPerPiece;
    cost.extraReadSeconds = static_cast<double>(cost.ExtraPieces()) * device.secondsPerPiece;
    return cost;
}

ReadCost CostOfFile(const FileRecord& record, const CostModel& model) {
    bool compressed = false;
    uint64_t sharedClusters = 0;
    for (const Extent& run : record.extents) {
        if (run.isVirtual) continue;
        if (run.flags & platform::run_flags::kEncoded) compressed = true;
        if (run.flags & platform::run_flags::kShared) sharedClusters += run.clusterCount;
    }
    const uint64_t bytes = record.allocatedClusters * model.blockSize;
    // A compressed extent's bound is on the file's bytes it holds, not on its payload.
    const uint64_t bounded = compressed ? std::max<uint64_t>(record.size, bytes) : bytes;
    uint64_t largest = LargestPiece(model.fsType, model.blockSize, compressed);
    if (model.groupBytes != 0 && (largest == 0 || model.groupBytes < largest)) largest = model.groupBytes;
    const uint64_t fewest = FewestPieces(bounded, largest);
    ReadCost cost = CostOfRead(bytes, record.fragments, fewest, model.device);
    cost.compressed = compressed;
    cost.sharedBytes = sharedClusters * model.blockSize;
    return cost;
}

}  // namespace tessaly
