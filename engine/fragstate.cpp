// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/fragstate.h"

namespace tessaly {

// Recomputes a folder's state from its own file scan and its direct subfolders, then climbs while
// the change can still alter the parent.
FolderIconSink* g_folderView = nullptr;

void UpdateFragState(FolderNode* folder) {
    FolderNode* f = folder;
    while (f) {
        FolderNode* parent = f->GetParent();
        const int old = f->GetState();
        int updated = kClean;
        if (!f->ScanFiles(false).empty()) {
            updated = kHoldsFragmented;
        } else {
            // Reads the children's stored states, so a child must be updated before its parent.
            for (const auto& child : f->GetSubfolders()) {
                if (child->GetState() != kClean) {
                    updated = kFragmentedBelow;
                    break;
                }
            }
        }
        if (updated == old) return;
        f->SetState(updated);
        if (!parent) return;  // a root keeps the drive icon
        if (g_folderView) g_folderView->SetFolderIcon(f->GetTreeItem(), updated);
        const bool parentClean = parent->GetState() == kClean;
        // A parent sees only clean or not: a child going from 1 to 2 under a parent at 1 ends the
        // climb.
        if ((updated == kClean) == parentClean) return;
        f = parent;
    }
}

}  // namespace tessaly
