// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The CSV table of fragmented entries, one writer for tessaly-report and the desktop's export, so
// both write the same bytes: RFC 4180 (a field with a comma, a quote or a line break quoted,
// quotes doubled, rows ended by CR LF), the bytes of each path as they are.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records.h"
#include "engine/verdict.h"

namespace tessaly {

// The columns of an entry, in the file list's order, with the full path where the list has a name;
// Change, what became of the entry since an earlier scan, is its caller's to name, and so are the
// last five, which answer whether mending the entry is worth it: its verdict, the extra read time
// its pieces cost, the slowdown, the average piece, the pieces per GiB.
enum class EntryColumn {
    Path,
    Size,
    Frag,
    Fragments,
    Date,
    Change,
    Verdict,
    ExtraRead,
    Slowdown,
    AveragePiece,
    PiecesPerGiB
};

// The column's heading: the file list's, "Path" where the list has "Name", "Change", and the
// answers' ("Verdict", "Extra read", "Slowdown", "Avg piece", "Pieces per GiB").
[[nodiscard]] const char* EntryHeading(EntryColumn column);

// An answer column's field as scripts read it: the verdict's name, seconds, the slowdown and
// pieces per GiB as decimals with a point, the average piece in bytes.
[[nodiscard]] std::string AnswerField(EntryColumn column, const Assessment& assessment);

// "2020-01-02T12:00:00Z": the time in UTC to the second, as JSON and CSV carry it.
[[nodiscard]] std::string UtcText(FileTime time);

// The runs of an entry as the extent list gives them: start VCN, end VCN, LCN, status.
[[nodiscard]] std::vector<std::string> RunCells(const Extent& extent);

class CsvTable {
public:
    // extents: each entry's runs too, one row per run, the entry's own fields repeated.
    CsvTable(std::vector<EntryColumn> columns, bool extents);

    // The heading row.
    void AppendHeadings(std::string& out) const;
    // The entry's row, or its rows; change fills the Change column, answer the answers' columns.
    void AppendEntry(const FileRecord& record, std::string& out, std::string_view change = {},
                     const std::function<std::string(EntryColumn)>& answer = {}) const;
    // A row of an entry no longer listed: its path and change, the other fields empty.
    void AppendGone(const std::string& path, std::string_view change, std::string& out) const;

private:
    static void AppendRow(const std::vector<std::string>& fields, std::string& out);

    std::vector<EntryColumn> columns_;
    bool extents_;
};

}  // namespace tessaly
