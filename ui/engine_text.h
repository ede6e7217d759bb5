// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The engine's keyed texts (text/keyed_text.h) in the user's language.

#include <QString>

#include "engine/records.h"
#include "text/keyed_text.h"

namespace tessaly::ui {

[[nodiscard]] QString EngineText(const char* english);
// For the engine's functions that compose texts of keyed parts.
[[nodiscard]] TextLookup EngineTextLookup();

// A whole number grouped as the user's locale groups it ("1.200" in German); the C locale, which
// groups nothing, keeps the commas the list has always shown.
[[nodiscard]] QString LocaleNumber(uint64_t value);
// The same, for the engine's texts that hold counts.
[[nodiscard]] NumberText EngineNumberText();
// The exact count: "1 byte", "4,096,000 bytes", in the locale's digits.
[[nodiscard]] QString BytesText(uint64_t bytes);
// Bytes in the largest unit (of 1024) that keeps three digits, as file managers write sizes:
// "512 bytes", "1.50 KB", "12.3 MB", "2.00 GB", in the locale's digits.
[[nodiscard]] QString ByteSizeText(uint64_t bytes);
// The Size column's text, ByteSizeText of the record's size; a folder's is empty.
[[nodiscard]] QString SizeText(const FileRecord& record);
// A folder's path as a window title or a question names it: shown escaped, without the final "/"
// (but "/" itself).
[[nodiscard]] QString FolderPathText(const FolderNode& folder);
// A drive's name, as the tree and the titles show it: its label, or "Local Disk" in the user's
// language, with its mount point: "Data (/mnt/data)", "Local Disk (/)".
[[nodiscard]] QString DriveName(const FolderNode& root);

}  // namespace tessaly::ui
