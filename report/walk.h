#pragma once
// The analysis of a folder tree for the terminal: the two passes of Analyse (count, then scan,
// both depth first), with the disk reads of many folders overlapped on worker threads.

#include <cstdint>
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

// Pass one: the folder and every folder below it, pre-order, each listed once with
// GetSubfolders. With jobs > 1 the listings of different folders run on worker threads (each
// node is listed by one thread only); the order is built from the lists afterwards, so it is the
// order one thread gives.
std::vector<FolderNode*> CountFolders(FolderNode* top, unsigned jobs, const ProgressFn& progress);

// Pass two: ScanFiles(true) over the counted folders, in that order. With jobs > 1 the folders'
// disk reads run ahead on worker threads while the results are applied in this order on the
// calling thread, so the model ends as one thread leaves it.
void ScanFolders(const std::vector<FolderNode*>& counted, unsigned jobs, const ProgressFn& progress);

// The number of cores, at most 8.
unsigned DefaultJobs();

}  // namespace tessaly::report
