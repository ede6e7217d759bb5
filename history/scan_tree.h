// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A saved scan as a folder tree holding its records, for a front end to show as if it had been
// analysed here.

#include <memory>
#include <string>
#include <vector>

#include "engine/records.h"
#include "history/store.h"

namespace tessaly::history {

struct ScanTree {
    std::unique_ptr<FolderNode> root;  // marked saved: nothing below it is read from this machine
    uint64_t skipped = 0;              // entries whose path lies outside the scan's folder, or is none
};

// The folders that lead to each entry, below a root at the scan's folder named displayName; each
// entry a record of its folder, with its runs where they were saved.
ScanTree BuildScanTree(const ScanHeader& scan, std::vector<SavedEntry>&& entries, std::string displayName);

}  // namespace tessaly::history
