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

// What shows folder states; the folder tree registers itself here. With nothing registered,
// state changes are kept in the model only.
class FolderIconSink {
public:
    virtual ~FolderIconSink() = default;
    virtual void SetFolderIcon(TreeItem item, int state) = 0;
};
extern FolderIconSink* g_folderView;

void UpdateFragState(FolderNode* folder);

}  // namespace tessaly
