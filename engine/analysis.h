// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The analysis of a folder tree, one for every front end: a counting pass that lists every folder
// of the tree afresh, then a scan pass that applies each folder's scan in pre-order on the
// caller's thread, with the disk work of both passes spread over reader threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records.h"

namespace tessaly {

// Names beginning with "." are left out of listing, counting and analysis unless this is on (the
// desktop's View ▸ Hidden Entries, tessaly-report --all); "." and ".." never count. Off by default.
// Set it while no analysis runs; the tree lists folders already shown again only when asked.
void SetHiddenEntries(bool shown);
[[nodiscard]] bool HiddenEntries();
// Names that match one of these shell patterns (fnmatch, as du --exclude takes them) are left
// out as hidden ones are, a folder with everything below it (tessaly-report --exclude). None by
// default; set while no analysis runs.
void SetExcludedNames(std::vector<std::string> patterns);
// Whether an entry of this name is listed under the current settings.
[[nodiscard]] bool IsListedName(std::string_view name);

struct AnalysisOptions {
    unsigned readers = 0;  // threads reading the disk; 0: DefaultReaders()
    // The caller's thread, once per folder counted, as the count grows: the count so far.
    std::function<void(int counted)> counting;
    // The caller's thread, before each folder's scan is applied: done counts from 1 and may pass
    // counted, by the folders made between the passes.
    std::function<void(int done, int counted)> scanning;
    // The caller's thread, right after each folder's scan is applied: the folder, with its records,
    // and the entries of it that could not be read. Lets a front end write as the walk goes.
    std::function<void(const FolderNode& folder, std::span<const UnreadableEntry> unreadable)> applied;
    // The caller's thread, as each folder's state changes (a scan applied, estimates bounded):
    // what a tree of folder icons follows.
    StateChanged stateChanged;
    // Asked between folders; once true, the analysis stops at the next folder.
    std::function<bool()> cancelled;
    // Where the runs of the entries come from: the kernel's unless a test gives another.
    const platform::ExtentSource* extents = &platform::KernelExtents();
    // As root, the maps of a whole btrfs subvolume or xfs volume read before the walk map their
    // files without opening them (see ScanContext::ReadWholeMaps). Tests and benchmarks turn it
    // off to map every file.
    bool wholeMaps = true;
    // What an earlier scan of this tree found in one piece (see WholeBaseline): files unchanged
    // since keep that, on their stat alone. Null: every file is mapped.
    const WholeBaseline* baseline = nullptr;
    // Keep each folder's files in one piece on its node (FolderNode::GetWholeFiles), for a history.
    bool keepWhole = false;
    // Tests only: called just before each folder of the walk is opened, with the descriptor the
    // open starts at and the path it opens below it (the folder's name last).
    std::function<void(int atFd, const char* path)> beforeOpenFolder;
};

struct AnalysisResult {
    std::vector<FolderNode*> folders;         // every folder scanned, in the order it was scanned
    int counted = 0;                          // folders counted by the first pass
    std::vector<UnreadableEntry> unreadable;  // in walk order, each entry once
    uint64_t files = 0;                       // regular files seen by the scan
    uint64_t fragmented = 0;                  // records made (fragmented files and folders)
    uint64_t kept = 0;                        // files kept in one piece from the baseline, unmapped
    // Records whose counts are estimates: applied with the first figures, and bounded again once
    // the walk is done (EstimateBounds), so a front end that writes as the walk goes holds them.
    uint64_t estimated = 0;
    bool cancelled = false;
};

// Analyses top and every folder below it on its volume. The records, counts and states it leaves
// are those of one reader, whatever the number of readers. A folder listed before that is no
// longer there stays in the model, for whatever shows it, neither counted nor scanned.
AnalysisResult AnalyseTree(FolderNode* top, const AnalysisOptions& options = {});

// The number of cores this process may run on, at most 8.
[[nodiscard]] unsigned DefaultReaders();

}  // namespace tessaly
