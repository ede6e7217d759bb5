// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The engine's keyed texts (engine/keyed_text.h) in the user's language.

#include <QString>

#include "engine/keyed_text.h"
#include "engine/records.h"

namespace tessaly::ui {

[[nodiscard]] QString EngineText(const char* english);
// For the engine's functions that compose texts of keyed parts.
[[nodiscard]] TextLookup EngineTextLookup();

// A whole number grouped as the user's locale groups it ("1.200" in German); the C locale, which
// groups nothing, keeps the commas the list has always shown.
[[nodiscard]] QString LocaleNumber(uint64_t value);
// The Size column's text: "1,200 KB" in the user's digits; a folder's is empty.
[[nodiscard]] QString SizeText(const FileRecord& record);
// A folder's path as a window title or a question names it: shown escaped, without the final "/"
// (but "/" itself).
[[nodiscard]] QString FolderPathText(const FolderNode& folder);
// A drive's name, as the tree and the titles show it: its label, or "Local Disk" in the user's
// language, with its mount point: "Data (/mnt/data)", "Local Disk (/)".
[[nodiscard]] QString DriveName(const FolderNode& root);

}  // namespace tessaly::ui
