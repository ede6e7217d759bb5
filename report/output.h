// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What tessaly-report prints: the fragmented entries of a folder tree with the file list's
// texts, and a summary, as text, CSV or one JSON document.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/records.h"

namespace tessaly::report {

enum class Format { Text, Csv, Json };

struct TreeReport {
    std::string path;  // the analysed folder, as its node names it
    uint64_t folders = 0;
    uint64_t files = 0;
    uint64_t fragmented = 0;                // every fragmented entry found, files and folders
    std::vector<const FileRecord*> entries;  // the ones to print, in print order
};

struct SortOrder {
    int column = 0;  // RecordColumn
    bool descending = false;
};

// Gathers the records of the scanned folders (the model keeps owning them), drops those with
// fewer than minFragments fragments (and, with sharedOnly, those without shared extents) and sorts the rest with the file list's comparison; entries
// that compare equal stay in the order of the walk.
TreeReport BuildTreeReport(const FolderNode& top, const std::vector<FolderNode*>& scanned,
                           uint64_t minFragments, SortOrder order, bool sharedOnly = false);

// Buffered standard output. A reader that has gone away ends the program quietly, as for
// any filter in a pipe; other write errors end it with a message.
class Output {
public:
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    void Write(std::string_view text);
    void Flush();  // also before anything goes to standard error, to keep the order

private:
    std::string buffer_;
};

void WriteText(Output& out, const TreeReport& report, bool extents);
void WriteCsvHeader(Output& out, bool extents);
void WriteCsv(Output& out, const TreeReport& report, bool extents);
nlohmann::ordered_json ToJson(const TreeReport& report, bool extents);

}  // namespace tessaly::report
