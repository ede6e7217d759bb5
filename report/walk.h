// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The analysis of a folder tree for the terminal: the two passes of Analyse (count, then scan,
// both depth first), with the disk reads of many folders overlapped on worker threads.

#include <functional>
#include <string>
#include <vector>

#include "engine/records.h"

namespace tessaly::report {

struct FolderLookup {
    FolderNode* node = nullptr;
    std::string error;  // why the folder cannot be analysed; empty when node is set
};

// Resolves a folder named on the command line to its node below the volume roots, so that the
// scan finds its volume and the roots' mount rules apply. Links in the argument itself are
// resolved (the user named them); nothing below it is ever followed.
FolderLookup FindFolderNode(const std::string& argument);

// done: folders reached (0 while counting), counted: folders counted so far.
using ProgressFn = std::function<void(int done, int counted)>;

// Analyses the folder and every folder below it as Analyse does: pass one lists each folder once
// with GetSubfolders and counts them depth first (pre-order); pass two applies ScanFiles(true)
// to each counted folder in that order. Returns the counted folders in that order.
//
// With jobs > 1 the disk work of both passes runs on worker threads: each folder is listed by
// one worker, then read by one (CollectScan, which touches no node), while the results are
// applied (ApplyScan) in pre-order on the calling thread. So the model ends with the records,
// counts and states that one thread gives.
std::vector<FolderNode*> AnalyseTree(FolderNode* top, unsigned jobs, const ProgressFn& progress);

// The number of cores, at most 8.
unsigned DefaultJobs();

}  // namespace tessaly::report
