// SPDX-License-Identifier: GPL-2.0-or-later
#include "history/records.h"

namespace tessaly::history {

// Converts the engine's records and read failures into the plain entries that the store saves.
SavedEntry SavedOf(const FileRecord& record, bool keepRuns) {
    SavedEntry saved;
    saved.path = record.FullPath();
    saved.size = record.size;
    saved.fragments = record.fragments;
    saved.clusters = record.totalClusters;
    saved.allocated = record.allocatedClusters;
    saved.inode = record.inode;
    // The tick counts are stored unconverted; BuildScanTree reads them back as microseconds.
    saved.modifiedUs = record.modified.time_since_epoch().count();
    saved.changedUs = record.changed.time_since_epoch().count();
    // The last flag is inverted: a folder with shared extents and exact counts gets kFolder and
    // kShared, while inexact counts add kEstimated.
    saved.flags = (record.isFolder ? entry_flags::kFolder : 0) | (record.hasSharedExtents ? entry_flags::kShared : 0) |
                  (record.exactCounts ? 0 : entry_flags::kEstimated);
    if (keepRuns) saved.runs = record.extents;
    return saved;
}

void AppendUnreadable(std::span<const UnreadableEntry> entries, std::vector<SavedUnreadable>& out) {
    for (const UnreadableEntry& entry : entries)
        if (IsReadFailure(entry)) out.push_back({entry.path, static_cast<int>(entry.reason), entry.error});
}

}  // namespace tessaly::history
