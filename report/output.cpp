// SPDX-License-Identifier: GPL-2.0-or-later
#include "report/output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/list_texts.h"
#include "engine/record_order.h"
#include "engine/text.h"
#include "platform/fscontrol.h"

namespace tessaly::report {

namespace {

// Turns the scanned folders into a report and renders it as aligned text, CSV rows or JSON.
// BuildTreeReport counts and filters the records into a sorted list of pointers, which WriteText,
// WriteCsv and ToJson then read without changing it. The text and CSV writers share EntryFields
// and ExtentFields, so both show the same strings, and send whole lines to Output. ToJson returns
// a value instead and leaves printing to the caller. Output holds its text until 65536 bytes have
// gathered, so a caller must end with Flush or the remainder is never written.
constexpr size_t kFlushAt = 1 << 16;

// The file list's headings, with a path where the list has a name.
const char* const kHeadings[] = {"Path", kFileListHeadings[1], kFileListHeadings[2], kFileListHeadings[3],
                                 kFileListHeadings[4]};

size_t DisplayWidth(std::string_view text) {
    // Code points, not bytes: continuation bytes of UTF-8 take no column.
    return static_cast<size_t>(std::count_if(text.begin(), text.end(),
                                             [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

using Row = std::vector<std::string>;

// Columns separated by two blanks; numbers right-aligned; no trailing blanks.
struct Table {
    // Must stay declared before widths: members are initialised in declaration order, and widths
    // takes its length from right.size() after the flags have been moved in.
    std::vector<bool> right;
    std::vector<size_t> widths;
    std::string indent;

    Table(std::vector<bool> rightAligned, std::string indentText)
        : right(std::move(rightAligned)), widths(right.size(), 0), indent(std::move(indentText)) {}

    // Every row has to pass through here before the first Write, or a later, wider cell would
    // break the alignment. A row may have no more cells than there are alignment flags, as the
    // index is not checked.
    void Fit(const Row& row) {
        for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], DisplayWidth(row[c]));
    }

    void Write(Output& out, const Row& row) const {
        std::string line = indent;
        for (size_t c = 0; c < row.size(); ++c) {
            if (c > 0) line += "  ";
            // A left-aligned last column gets width 0, so a short text there is not padded out to
            // the longest one.
            size_t width = c + 1 == row.size() && !right[c] ? 0 : widths[c];
            // The comparison comes first because the subtraction is unsigned and would wrap for a
            // cell wider than its column. In a right-aligned column of width 5, "12" gets 3 blanks
            // before it.
            size_t fill = width > DisplayWidth(row[c]) ? width - DisplayWidth(row[c]) : 0;
            if (right[c]) line.append(fill, ' ');
            line += row[c];
            if (!right[c]) line.append(fill, ' ');
        }
        while (line.size() > indent.size() && line.back() == ' ') line.pop_back();  // an empty last cell
        line += '\n';
        out.Write(line);
    }
};

std::string Number(uint64_t value) {
    std::string text;
    return FormatThousands(value, text);
}

// Gives an empty string when the time cannot be converted or formatted.
std::string UtcText(FileTime time) {
    // Rounds towards the past, also before the epoch: half a second before it becomes -1, where a
    // plain cast would give 0.
    auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
    std::tm parts{};
    char text[40];
    if (!gmtime_r(&t, &parts) || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) return {};
    return text;
}

// Quotes only a field that holds a comma or a quote, and doubles each inner quote: a"b becomes
// "a""b".
std::string CsvField(std::string_view text) {
    if (text.find_first_of(",\"") == std::string_view::npos) return std::string(text);
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

void WriteCsvRow(Output& out, const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line += ',';
        line += CsvField(fields[i]);
    }
    line += "\r\n";
    out.Write(line);
}

// The order and number of these five cells must match kHeadings and the alignment flags in
// WriteText.
Row EntryFields(const FileRecord& record) {
    return {EscapeForDisplay(record.FullPath()), std::string(RecordSizeText(record)), record.fragPercentText,
            record.fragmentsText, record.modifiedText};
}

// Four cells, a number WriteText's run table and WriteCsv's padding both depend on.
Row ExtentFields(const Extent& extent) {
    return {std::to_string(extent.startVcn), std::to_string(extent.endVcn), std::to_string(extent.lcn),
            ExtentStatusText(extent)};
}

}  // namespace

TreeReport BuildTreeReport(const FolderNode& top, const std::vector<FolderNode*>& scanned,
                           uint64_t minFragments, SortOrder order, bool sharedOnly) {
    TreeReport report;
    report.path = top.GetPath();
    report.folders = scanned.size();
    for (const FolderNode* folder : scanned) {
        // A negative count adds nothing; cast directly to unsigned it would become a huge number.
        report.files += static_cast<uint64_t>(std::max(folder->GetFileCount(), 0));
        for (const auto& record : folder->GetFiles()) {
            // Counted before the filter, so the summary can tell how many were found as well as
            // how many are shown.
            ++report.fragmented;
            if (record->fragments >= minFragments && (!sharedOnly || record->hasSharedExtents)) {
                // Only a pointer is kept, so the report is usable only as long as the folders keep
                // these records.
                report.entries.push_back(record.get());
            }
        }
    }
    std::stable_sort(report.entries.begin(), report.entries.end(), [&](const FileRecord* a, const FileRecord* b) {
        return CompareFileRecords(*a, *b, order.column, order.descending) < 0;
    });
    return report;
}

void Output::Write(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= kFlushAt) Flush();
}

void Output::Flush() {
    size_t done = 0;
    while (done < buffer_.size()) {
        // write may take only part of the data: if 65536 of 70000 bytes go out, the next round
        // starts at 65536 and sends the other 4464.
        ssize_t n = ::write(STDOUT_FILENO, buffer_.data() + done, buffer_.size() - done);
        if (n >= 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        // Reached only when SIGPIPE does not kill the process. The status is then 128 + 13 = 141,
        // which a shell reports for a death by that signal. _Exit runs no destructors or exit
        // handlers.
        if (errno == EPIPE) std::_Exit(128 + SIGPIPE);  // the reader has gone: nothing to say
        std::fprintf(stderr, "tessaly-report: cannot write the output: %s\n", std::strerror(errno));
        std::_Exit(1);
    }
    buffer_.clear();
}

void WriteText(Output& out, const TreeReport& report, bool extents) {
    if (!report.entries.empty()) {
        Table entries({false, true, true, true, false}, "");
        Row headings(std::begin(kHeadings), std::end(kHeadings));
        std::vector<Row> rows;
        rows.reserve(report.entries.size());
        // The headings count towards the widths too, so a column is never narrower than its title.
        entries.Fit(headings);
        for (const FileRecord* record : report.entries) {
            rows.push_back(EntryFields(*record));
            entries.Fit(rows.back());
        }
        entries.Write(out, headings);
        // rows and report.entries run in parallel, so index i finds the record whose extents
        // belong below the printed row.
        for (size_t i = 0; i < rows.size(); ++i) {
            entries.Write(out, rows[i]);
            if (!extents) continue;
            // The entry's runs below it, as the File Information dialog lists them.
            Table runs({true, true, true, false}, "    ");
            Row runHeadings(std::begin(kExtentHeadings), std::end(kExtentHeadings));
            std::vector<Row> runRows;
            runs.Fit(runHeadings);
            for (const Extent& extent : report.entries[i]->extents) {
                runRows.push_back(ExtentFields(extent));
                runs.Fit(runRows.back());
            }
            runs.Write(out, runHeadings);
            for (const Row& run : runRows) runs.Write(out, run);
        }
    }
    std::string summary = EscapeForDisplay(report.path) + ": " + Number(report.folders) +
                          (report.folders == 1 ? " folder, " : " folders, ") + Number(report.files) +
                          (report.files == 1 ? " file, " : " files, ") + Number(report.fragmented) +
                          (report.fragmented == 1 ? " fragmented entry" : " fragmented entries");
    // Added only when the filter dropped something, for example "3 fragmented entries, 2 shown".
    if (report.entries.size() != report.fragmented) summary += ", " + Number(report.entries.size()) + " shown";
    out.Write(summary + "\n");
}

// WriteCsv prints no headings itself, so this goes first, with the same extents value, or the
// columns would not match.
void WriteCsvHeader(Output& out, bool extents) {
    std::vector<std::string> fields(std::begin(kHeadings), std::end(kHeadings));
    if (extents) fields.insert(fields.end(), std::begin(kExtentHeadings), std::end(kExtentHeadings));
    WriteCsvRow(out, fields);
}

void WriteCsv(Output& out, const TreeReport& report, bool extents) {
    for (const FileRecord* record : report.entries) {
        std::vector<std::string> fields = EntryFields(*record);
        if (!extents) {
            WriteCsvRow(out, fields);
            continue;
        }
        // One row per run, the entry's own fields repeated, so the table stays one table.
        if (record->extents.empty()) fields.resize(fields.size() + 4);
        for (const Extent& extent : record->extents) {
            std::vector<std::string> row = fields;
            std::vector<std::string> run = ExtentFields(extent);
            row.insert(row.end(), run.begin(), run.end());
            WriteCsvRow(out, row);
        }
        // An entry without runs still gets one row, its five fields followed by four empty ones,
        // so it keeps the nine columns of the others.
        if (record->extents.empty()) WriteCsvRow(out, fields);
    }
}

nlohmann::ordered_json ToJson(const TreeReport& report, bool extents) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const FileRecord* record : report.entries) {
        // Counts stay numbers here rather than the formatted texts of the other outputs. A
        // folder's size is null, which keeps it apart from a file of size 0.
        nlohmann::ordered_json entry = {
            {"path", EscapeForDisplay(record->FullPath())},
            {"folder", record->isFolder},
            {"sizeKb", record->isFolder ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(record->sizeKb)},
            {"fragPercent", record->fragPercent},
            {"fragments", record->fragments},
            {"modified", record->modifiedText},
            {"modifiedUtc", UtcText(record->modified)},
            {"totalClusters", record->totalClusters},
            {"allocatedClusters", record->allocatedClusters},
            {"shared", record->hasSharedExtents},
            {"exact", record->exactCounts},
        };
        if (extents) {
            nlohmann::ordered_json runs = nlohmann::ordered_json::array();
            for (const Extent& extent : record->extents) {
                runs.push_back({{"startVcn", extent.startVcn},
                                {"endVcn", extent.endVcn},
                                {"lcn", extent.lcn},
                                {"clusters", extent.clusterCount},
                                {"status", ExtentStatusText(extent)},
                                {"shared", (extent.flags & platform::run_flags::kShared) != 0}});
            }
            // The key is present whenever extents were asked for, as an empty array if the record
            // has none.
            entry["extents"] = std::move(runs);
        }
        entries.push_back(std::move(entry));
    }
    return {{"path", EscapeForDisplay(report.path)},
            {"folders", report.folders},
            {"files", report.files},
            {"fragmentedEntries", report.fragmented},
            {"entries", std::move(entries)}};
}

}  // namespace tessaly::report
