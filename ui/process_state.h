// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Every process-wide variable of the program, with who sets and who reads it. Nothing else is
// global; everything else belongs to an object.
//
//  variable             declared in          set by                               read by
//  g_volumes            engine/volumes.h     static initialisation; GetRoots      the scan, the tree, defrag
//  g_hiddenEntries      engine/analysis.h    SetHiddenEntries (View, --all)       listing, counting, the scan
//  g_folderView         engine/fragstate.h   the tree's first show; its end       UpdateFragState, Analyse
//  g_statusBar          here                 the frame's creation; its end        the file list
//  g_fileView           here                 the list's first show; its end       tree, Analyse, defrag
//  g_treeFirstShow      here                 the tree's first show; its end       the tree's showEvent
//  g_listFirstShow      here                 the list's first show; its end       the list's showEvent
//  g_prevSelection      here                 the tree's selection change          the tree's selection change
//  g_lastPercent        here                 the Analyse title                    the Analyse title
//
// A view that goes clears its pointer and re-arms its first-show flag, so that a frame made
// later in the same process (the widget tests make one per test) sets itself up again.

#include "engine/extents.h"
#include "engine/fragstate.h"
#include "engine/volumes.h"

class QTreeWidgetItem;

namespace tessaly::ui {

class CStatusBar;
class CFileView;

// The frame's bar, null until it exists and again after the frame is gone.
extern CStatusBar* g_statusBar;
// The one file view, null until its first show and again after it is gone.
extern CFileView* g_fileView;
// True until the view's one-time set-up has run.
extern bool g_treeFirstShow;
extern bool g_listFirstShow;
// The tree item selected when the last selection change was handled; none at start.
extern QTreeWidgetItem* g_prevSelection;
// The last percentage written into an Analyse title in this process; -1 before the first.
extern int g_lastPercent;

}  // namespace tessaly::ui
