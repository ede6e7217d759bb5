// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The texts that the file list, the extent list and the Analyse progress show, kept here so that
// the desktop and the command line say the same. The model keeps values only: these are called by
// a front end for the rows it shows, never by the scan.

#include <array>
#include <string>
#include <string_view>

#include "engine/records.h"
#include "text/keyed_text.h"

namespace tessaly {

inline constexpr std::array<const char*, 5> kFileListHeadings = {TESSALY_KEYED("Name"), TESSALY_KEYED("Size"),
                                                                 TESSALY_KEYED("Frag"), TESSALY_KEYED("Fragments"),
                                                                 TESSALY_KEYED("Date Modified")};
inline constexpr std::array<const char*, 4> kExtentHeadings = {TESSALY_KEYED("Start VCN"), TESSALY_KEYED("End VCN"),
                                                               TESSALY_KEYED("Start LCN"), TESSALY_KEYED("Status")};

// A run without clusters is named by what it is, from the kernel's flags: "Hole", "Unwritten",
// "Inline", "Delayed" (data without a place on disk yet) or "Compressed" (the room a compressed
// payload saves). A real run is "Fragmented" when it lies apart from the run before it, "Shared"
// when it is shared with another file or a snapshot ("Fragmented, shared" for both).
[[nodiscard]] const char* ExtentStatusText(const Extent& extent);

// "1,200 KB": the size in whole KiB, thousands written as number writes counts; a folder shows
// an empty Size.
[[nodiscard]] std::string RecordSizeText(const FileRecord& record, const NumberText& number = {});
// "25 %" and "3"; an estimate says so wherever its counts are shown: "~25 %", "~3".
[[nodiscard]] std::string FragPercentText(const FileRecord& record);
[[nodiscard]] std::string FragmentsText(const FileRecord& record);
// The same two, added to the end of out.
void AppendFragPercentText(std::string& out, const FileRecord& record);
void AppendFragmentsText(std::string& out, const FileRecord& record);
// The time in the C library's locale ("%x %X", LC_TIME), or "Unknown" where it cannot be had.
[[nodiscard]] std::string FileTimeText(FileTime time);
// The same, in text's own room.
void AssignFileTimeText(std::string& text, FileTime time);
// The birth time, or "Not recorded" where the file system keeps none.
[[nodiscard]] std::string CreatedText(const FileRecord& record);

// "Folders 3 / 10": folders reached and folders counted.
[[nodiscard]] std::string FolderProgressText(int done, int counted, const TextLookup& lookup = {});

}  // namespace tessaly
