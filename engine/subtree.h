// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The records of a folder's whole analysed subtree, for views that list every fragmented entry
// below a folder at once. Only what earlier scans kept is read: nothing here touches a disk.

#include <string>
#include <vector>

#include "engine/records.h"

namespace tessaly {

struct SubtreeRecords {
    std::vector<FileRecord*> records;  // borrowed from their folders
    long long fileCount = 0;           // files the scans of every folder of the subtree found
};

// The folder first, then its subfolders depth first in list order; within one folder the records
// run in reverse scan order, as a single folder's list has them before sorting.
[[nodiscard]] SubtreeRecords CollectSubtreeRecords(const FolderNode& folder);

// Appends the records of every fragmented entry of the subtree to out, in the same order,
// without the counts (the volume map wants only the records).
void AppendSubtreeRecords(const FolderNode& folder, std::vector<const FileRecord*>& out);

// Whether a folder of the subtree was last analysed while names beginning with "." were left
// out, though they are listed now: its records lack theirs until it is analysed again.
[[nodiscard]] bool LacksHiddenEntries(const FolderNode& folder);

// The same for every folder of the subtree, and all records of folders whose names are not listed
// now (below ".cache" as much as in it): what the view shows once hidden entries are left out.
// changed hears of each folder whose state changed.
void DropUnlistedRecords(FolderNode& top, const StateChanged& changed = {});

// The record's folder relative to top, ending in "/"; empty for an entry of top itself.
[[nodiscard]] std::string RelativeFolder(const FileRecord& record, const FolderNode& top);

}  // namespace tessaly
