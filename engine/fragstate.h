// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Each folder's fragmentation state, and its propagation up the parent chain.

#include "engine/records.h"

namespace tessaly {

enum FragState : int {
    kClean = 0,
    kFragmentedBelow = 1,
    kHoldsFragmented = 2,
};

// Recomputes the folder's state from its records and its subfolders' states, and carries a
// change up the parent chain as far as it changes anything, telling changed of each folder whose
// state changed (a drive's top folder included).
void UpdateFragState(FolderNode* folder, const StateChanged& changed = {});

}  // namespace tessaly
