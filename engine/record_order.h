// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The order of the file list, shared by every front end that sorts records.

#include <string_view>
#include <vector>

#include "engine/records.h"

namespace tessaly {

// Case-insensitive comparison that folds letters to lower case (so "_" sorts before letters).
[[nodiscard]] int CompareNamesNoCase(std::string_view a, std::string_view b);

enum RecordColumn : int {
    kColumnName = 0,
    kColumnSize = 1,
    kColumnFrag = 2,
    kColumnFragments = 3,
    kColumnDate = 4,
    kColumnFolder = 5
};

// Negative when first goes before second. Size and Frag break ties by fragments, Folder (the
// entry's folder path) by name; descending turns the whole result round, tie-break included.
int CompareFileRecords(const FileRecord& first, const FileRecord& second, int column, bool descending);

// Sorts stably in that order. Each record's key is read once: most comparisons then touch no
// record, where a comparison of records scattered in memory costs a cache miss or two.
void SortFileRecords(std::vector<FileRecord*>& records, int column, bool descending);
void SortFileRecords(std::vector<const FileRecord*>& records, int column, bool descending);

}  // namespace tessaly
