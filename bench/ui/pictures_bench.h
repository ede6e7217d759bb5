// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// ui_bench's figures of the views that show a folder's whole subtree and a volume's layout.

namespace tessaly {
class FolderNode;
}
namespace tessaly::ui {
class CFileView;
}

namespace tessaly::bench {

// The list shows the folder and paints it: the best of three, in milliseconds.
double BestShowMs(ui::CFileView& list, FolderNode* folder);

// Entries in Subfolders over 1,000,000 analysed files with 30,000 fragmented entries in 20,000
// folders: shown, sorted and painted, and toggled, with the folders gone from disk meanwhile.
void BenchSubtreeList(ui::CFileView& list);

// The Volume Map of 1 TiB ext4 and xfs images (as root): the kernel's layout read and added up,
// the window opened and painted, and the growth of peak memory.
void BenchVolumeMap();

}  // namespace tessaly::bench
