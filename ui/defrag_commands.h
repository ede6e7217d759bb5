// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The work behind Defrag Folder and Defrag File. Each runs under the defragment progress dialog,
// measures the touched folders again when it is done, and returns; the calling view then shows
// the selected folder again.

#include <vector>

class QWidget;

namespace tessaly {
class FolderNode;
struct FileRecord;
}  // namespace tessaly

namespace tessaly::ui {

// Every fragmented entry that the last analysis found in folder and in every folder below it.
void DefragFolder(QWidget* parent, FolderNode* folder);

// The entries selected in the file list.
void DefragFiles(QWidget* parent, const std::vector<FileRecord*>& records);

}  // namespace tessaly::ui
