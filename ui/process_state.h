// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Every process-wide variable of the program, with who sets and who reads it. Nothing else is
// global; everything else belongs to an object.
//
//  variable             declared in          set by                               read by
//  g_volumes            engine/volumes.h     static initialisation; GetRoots      the scan, the tree, defrag
//  g_hiddenEntries      engine/analysis.cpp  SetHiddenEntries (View, --all)       listing, counting, the scan
//  g_excludedNames      engine/analysis.cpp  SetExcludedNames (the report's       listing, counting, the scan
//                                            --exclude), while no analysis runs
//  g_treeFirstShow      here                 the tree's first show; its end       the tree's showEvent
//  g_listFirstShow      here                 the list's first show; its end       the list's showEvent
//  g_lastPercent        here                 the Analyse title                    the Analyse title
//  g_procFds            platform/            the first reopen of a file on a      the reopen of a file
//                       open_beneath.cpp     kernel without OPENAT2_REGULAR;      reached by O_PATH
//                                            a fork (ForgetProcFds)
//
// Function statics hold what the process asks once: whether the kernel has OPENAT2_REGULAR and
// the fork handler's registration (platform/open_beneath.cpp), the open-file limit raised
// (RaiseOpenFileLimit), the kernel's extent source (KernelExtents). Each is set by its first call.
// tessaly-defrag adds g_interrupted and g_signal (cli/defrag_main.cpp): set by its SIGINT and
// SIGTERM handler, which can reach nothing but a global, and read between files. Buffers that the
// walk's threads reuse (listing, FIEMAP, the runs of an entry) are thread_local, one per reader.
// The rest (the programs the elevated run starts, the folder-open and donor-step hooks, the
// extent source) is passed in to what uses it. No pane, bar or window is reached through a
// global: the main window owns them and wires them together. A view that goes re-arms its
// first-show flag, so that a frame made later in the same process (the widget tests make one per
// test) sets itself up again.

#include "engine/extents.h"
#include "engine/fragstate.h"
#include "engine/volumes.h"

namespace tessaly::ui {

// True until the view's one-time set-up has run.
extern bool g_treeFirstShow;
extern bool g_listFirstShow;
// The last percentage written into an Analyse title in this process; -1 before the first.
extern int g_lastPercent;

}  // namespace tessaly::ui
