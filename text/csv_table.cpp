// SPDX-License-Identifier: GPL-2.0-or-later
#include "text/csv_table.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include "text/answer_names.h"
#include "text/list_texts.h"
#include "text/text.h"

namespace tessaly {

// Builds the CSV table row by row, appending to a string the caller owns. The column list given to
// the constructor steers the headings, the entry rows and the rows of vanished entries alike, with
// an Exact cell after the columns and the run cells last when extents are on. The three must keep
// that same order and width, or cells land under the wrong heading. Each row is first collected as
// plain fields, and AppendRow alone does the quoting and the line ends.
const char* EntryHeading(EntryColumn column) {
    switch (column) {
        case EntryColumn::Path:
            return "Path";
        case EntryColumn::Change:
            return "Change";
        case EntryColumn::Verdict:
            return "Verdict";
        case EntryColumn::ExtraRead:
            return "Extra read";
        case EntryColumn::Slowdown:
            return "Slowdown";
        case EntryColumn::AveragePiece:
            return "Avg piece";
        case EntryColumn::PiecesPerGiB:
            return "Pieces per GiB";
        default:
            // The enum value is the index into the file list's headings: Size is 1 and takes the
            // heading at 1. Moving Size, Frag, Fragments or Date within the enum changes which
            // heading each gets.
            return kFileListHeadings[static_cast<size_t>(column)];
    }
}

// Has the shape AppendEntry's answer callback needs once an assessment is bound to it. Columns
// that aren't answers give an empty string.
std::string AnswerField(EntryColumn column, const Assessment& a) {
    switch (column) {
        case EntryColumn::Verdict:
            return VerdictName(a.verdict);
        case EntryColumn::ExtraRead:
            return FormatDecimal(a.cost.extraReadSeconds, 6);
        case EntryColumn::Slowdown:
            return FormatDecimal(a.cost.Slowdown(), 4);
        case EntryColumn::AveragePiece:
            return std::to_string(a.cost.AveragePieceBytes());
        case EntryColumn::PiecesPerGiB:
            return FormatDecimal(a.cost.PiecesPerGiB(), 2);
        default:
            return {};
    }
}

std::string UtcText(FileTime time) {
    using namespace std::chrono;
    // floor rounds towards the past, also before 1970: half a second before the epoch becomes
    // 23:59:59 of the day before, where a truncating cast would give 00:00:00 of 1970-01-01.
    const auto seconds = floor<std::chrono::seconds>(time);
    // Written by hand in the years of four digits: strftime costs about 1,600 instructions a
    // row, a third of a JSON entry's.
    const sys_days day = floor<days>(seconds);
    const year_month_day date{day};
    const int year = static_cast<int>(date.year());
    // The template has room for exactly four year digits and no sign; other years take the
    // strftime path below.
    if (year >= 0 && year <= 9999) {
        const hh_mm_ss clock{seconds - day};
        char text[] = "0000-00-00T00:00:00Z";
        const auto put = [&](size_t at, unsigned value, size_t digits) {
            // Fills from the last digit backwards, so short values keep leading zeros: 7 in two
            // digits writes '7' at at + 1, then '0' at at.
            for (size_t i = digits; i-- > 0; value /= 10) text[at + i] = static_cast<char>('0' + value % 10);
        };
        // The offsets are where the digit groups of the template start; the separators between
        // them are never written over.
        put(0, static_cast<unsigned>(year), 4);
        put(5, static_cast<unsigned>(date.month()), 2);
        put(8, static_cast<unsigned>(date.day()), 2);
        put(11, static_cast<unsigned>(clock.hours().count()), 2);
        put(14, static_cast<unsigned>(clock.minutes().count()), 2);
        put(17, static_cast<unsigned>(clock.seconds().count()), 2);
        return text;
    }
    std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
    std::tm parts{};
    char text[40];
    // gmtime_r returns null when the year doesn't fit its int field, and strftime returns 0 when
    // the text doesn't fit the buffer; either way the result is empty.
    if (!gmtime_r(&t, &parts) || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) return {};
    return text;
}

std::vector<std::string> RunCells(const Extent& extent) {
    // The order must match kExtentHeadings, which AppendHeadings writes above these cells.
    return {std::to_string(extent.startVcn), std::to_string(extent.endVcn), std::to_string(extent.lcn),
            ExtentStatusText(extent)};
}

CsvTable::CsvTable(std::vector<EntryColumn> columns, bool extents) : columns_(std::move(columns)), extents_(extents) {}

void CsvTable::AppendHeadings(std::string& out) const {
    std::vector<std::string> headings;
    for (EntryColumn column : columns_) headings.emplace_back(EntryHeading(column));
    headings.emplace_back("Exact");
    if (extents_) headings.insert(headings.end(), kExtentHeadings.begin(), kExtentHeadings.end());
    AppendRow(headings, out);
}

void CsvTable::AppendEntry(const FileRecord& record, std::string& out, std::string_view change,
                           const std::function<std::string(EntryColumn)>& answer) const {
    std::vector<std::string> fields;
    for (EntryColumn column : columns_) {
        // Each case pushes exactly one field, empty if need be, so the cells stay aligned with the
        // headings. A new column needs its case here.
        switch (column) {
            case EntryColumn::Path:
                fields.push_back(record.FullPath());
                break;
            case EntryColumn::Size:
                // A folder's size is left empty, not written as 0, which would read as an empty
                // file.
                fields.push_back(record.isFolder ? std::string() : std::to_string(record.size));
                break;
            case EntryColumn::Frag:
                fields.push_back(std::to_string(record.fragPercent));
                break;
            case EntryColumn::Fragments:
                fields.push_back(std::to_string(record.fragments));
                break;
            case EntryColumn::Date:
                fields.push_back(UtcText(record.modified));
                break;
            case EntryColumn::Change:
                fields.emplace_back(change);
                break;
            case EntryColumn::Verdict:
            case EntryColumn::ExtraRead:
            case EntryColumn::Slowdown:
            case EntryColumn::AveragePiece:
            case EntryColumn::PiecesPerGiB:
                // Calling an empty std::function throws, so without a callback the cell stays
                // empty.
                fields.push_back(answer ? answer(column) : std::string());
                break;
        }
    }
    fields.emplace_back(record.exactCounts ? "1" : "0");
    if (!extents_) {
        AppendRow(fields, out);
        return;
    }
    // One row per run, the entry's own fields repeated, so the table stays one table.
    const size_t own = fields.size();
    // An entry without runs still gets one row, its run cells empty; the loop then does nothing
    // and the last line of the function writes it.
    if (record.extents.empty()) fields.resize(own + kExtentHeadings.size());
    for (const Extent& extent : record.extents) {
        // Drops the previous run's cells and keeps the entry's own: with 6 own fields a row grows
        // to 10 and is cut back to 6 for the next run.
        fields.resize(own);
        for (std::string& cell : RunCells(extent)) fields.push_back(std::move(cell));
        AppendRow(fields, out);
    }
    if (record.extents.empty()) AppendRow(fields, out);
}

void CsvTable::AppendGone(const std::string& path, std::string_view change, std::string& out) const {
    std::vector<std::string> fields;
    for (EntryColumn column : columns_) {
        fields.emplace_back(column == EntryColumn::Path     ? std::string_view(path)
                            : column == EntryColumn::Change ? change
                                                            : std::string_view());
    }
    // The Exact cell, empty because there is no record to take it from.
    fields.emplace_back("");
    if (extents_) fields.resize(fields.size() + kExtentHeadings.size());
    AppendRow(fields, out);
}

void CsvTable::AppendRow(const std::vector<std::string>& fields, std::string& out) {
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ',';
        const std::string& field = fields[i];
        // Only these four characters force quotes. The field a"b becomes "a""b", while a field
        // with spaces is written bare.
        if (field.find_first_of(",\"\r\n") == std::string::npos) {
            out += field;
            continue;
        }
        out += '"';
        for (char c : field) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    out += "\r\n";
}

}  // namespace tessaly
