// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Numbers of commands (the keys of the main window's actions), of a dialog and its controls, and
// of icons. Only this program reads them: they may change.

namespace tessaly::ui {

// Commands
inline constexpr int ID_ACTION_ANALYSE = 32771;
inline constexpr int ID_VIEW_FILE_INFO = 32778;
inline constexpr int ID_ACTION_DEFRAG_FOLDER = 32780;
inline constexpr int ID_ACTION_DEFRAG_FILE = 32781;
inline constexpr int ID_EDIT_SELECT_ALL = 32783;
inline constexpr int ID_HELP_USER_GUIDE = 32786;
inline constexpr int ID_APP_ABOUT = 57664;
inline constexpr int ID_APP_EXIT = 57665;
inline constexpr int ID_VIEW_STATUS_BAR = 59393;
// Commands added since, numbered on from 32800
inline constexpr int ID_VIEW_SORT_BY_FIRST = 32800;  // 32800-32805: Sort By, one per list column
inline constexpr int ID_VIEW_REFRESH = 32806;
inline constexpr int ID_VIEW_HIDDEN_ENTRIES = 32807;
inline constexpr int ID_VIEW_UNREADABLE_ENTRIES = 32808;
inline constexpr int ID_NEXT_PANE = 32809;
inline constexpr int ID_VIEW_SUBFOLDER_ENTRIES = 32810;
inline constexpr int ID_ACTION_VOLUME_MAP = 32811;
inline constexpr int ID_VIEW_TOOLBAR = 32812;
inline constexpr int ID_FILE_OPEN_FOLDER = 32813;
inline constexpr int ID_FILE_OPEN_SCAN = 32814;
inline constexpr int ID_VIEW_COMPARE_PREVIOUS = 32815;
inline constexpr int ID_EDIT_FILTER = 32816;
inline constexpr int ID_FILE_EXPORT_CSV = 32817;
inline constexpr int ID_VIEW_SUMMARY = 32818;
// 32819-32823: View > Columns, one per answer column, in the list's order
inline constexpr int ID_VIEW_COLUMN_FIRST = 32819;

// Dialogs (their object names)
inline constexpr int IDD_DEFRAG_PROGRESS = 147;

// Controls of the defragment progress dialog
inline constexpr int IDC_DEFRAG_PROGRESS = 1012;
inline constexpr int IDC_DEFRAG_CANCEL = 1013;
inline constexpr int IDC_DEFRAG_TEXT = 1015;

// Icons
inline constexpr int IDI_APP = 128;
inline constexpr int IDI_FOLDER = 131;
inline constexpr int IDI_DRIVE = 132;
inline constexpr int IDI_DOCUMENT = 133;
inline constexpr int IDI_FOLDER_RED = 139;
inline constexpr int IDI_FOLDER_BLUE = 140;
inline constexpr int IDI_OPEN = 148;
inline constexpr int IDI_OPEN_RED = 149;
inline constexpr int IDI_OPEN_BLUE = 150;

}  // namespace tessaly::ui
