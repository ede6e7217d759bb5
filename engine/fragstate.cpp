// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/fragstate.h"

namespace tessaly {

// Climbs from a folder towards the top, deriving each state from the folder's own records first
// and its direct subfolders' stored states second, and stops where nothing more can change.
void UpdateFragState(FolderNode* folder, const StateChanged& changed) {
    FolderNode* f = folder;
    while (f) {
        FolderNode* parent = f->GetParent();
        const int old = f->GetState();
        int updated = kClean;
        if (!f->ScanFiles(false).empty()) {
            updated = kHoldsFragmented;
        } else {
            for (const auto& child : f->GetSubfolders()) {
                if (child->GetState() != kClean) {
                    updated = kFragmentedBelow;
                    break;
                }
            }
        }
        if (updated == old) return;
        f->SetState(updated);
        if (changed) changed(*f, updated);
        if (!parent) return;
        const bool parentClean = parent->GetState() == kClean;
        // A parent asks only whether a child is clean: going from 1 to 2 under an unclean parent
        // alters nothing above.
        if ((updated == kClean) == parentClean) return;
        f = parent;
    }
}

}  // namespace tessaly
