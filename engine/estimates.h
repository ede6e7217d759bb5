// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Estimated payload lengths (btrfs, without the right to read its tree) bounded by what else the
// analysis found on disk, once every file is mapped; see BoundEstimatedRuns.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/records.h"

namespace tessaly {

// What one analysis keeps for the bounds: each folder's files that seemed whole by the estimate
// and the places of the other files mapped, taken from its scan before the scan is applied.
class EstimateBounds {
public:
    void Take(FolderNode* folder, FolderScanResult& scan);
    // Once the folders whose scans were taken are applied: ends every estimated run where data of
    // an analysed file begins inside it, counts again, and puts the files so found fragmented into
    // their folders (telling changed of the states that change). Returns the records added.
    // Depends only on what was mapped, so the result is the same whatever the number of readers.
    size_t Apply(std::span<FolderNode* const> folders, const StateChanged& changed = {});
    // The records whose counts are estimates, once applied.
    [[nodiscard]] uint64_t estimated() const { return estimated_; }

private:
    struct Whole {
        FolderNode* folder;
        EstimatedWhole entry;
    };
    std::vector<Whole> whole_;  // in the order taken
    std::vector<int64_t> starts_;
    bool anyEstimate_ = false;
    uint64_t estimated_ = 0;
};

// The same for records analysed together without a walk (the files a command line names).
void BoundEstimatedRecords(std::span<FileRecord* const> records);

}  // namespace tessaly
