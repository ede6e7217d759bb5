// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The folder named on the command line, found in the model as the tree would reach it.

#include <string>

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

}  // namespace tessaly::report
