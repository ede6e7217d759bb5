// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/output.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/history_report.h"
#include "cli/json_path.h"
#include "engine/assessor.h"
#include "platform/extent_source.h"
#include "text/answer_names.h"
#include "text/csv_table.h"
#include "text/list_texts.h"
#include "text/text.h"
#include "text/unreadable_text.h"

namespace tessaly::cli {

namespace {

using Json = nlohmann::ordered_json;

// Turns analysed records into text, CSV, JSON or Prometheus output and sends it to standard output
// through one buffer. MakeWriter picks the writer; each folder then passes through Begin, its
// entries and End, and Finish closes the whole report. The writers differ in what they hold back:
// text keeps pointers to its entries until End to align columns, CSV and JSON write each entry as
// it comes, and Prometheus gathers totals until Finish. Assessments are cached by record address,
// so each writer forgets them once the records are dealt with. The number helpers, escapes and
// time formatting further down serve these writers.
constexpr size_t kFlushAt = 1 << 16;

bool RightAligned(Column column) {
    return column == Column::Size || column == Column::Frag || column == Column::Fragments ||
           column == Column::ExtraRead || column == Column::Slowdown || column == Column::AveragePiece;
}

// The assessment of each entry a writer shows, made once: it opens the entry for its first bytes.
class Answers {
public:
    // The key is the record's address, not its contents: a record must stay where it is until
    // Forget, or another one placed at the same address would get its answer. The reference
    // returned survives later insertions, as unordered_map does not move its elements, but not
    // Forget.
    const Assessment& Of(const FileRecord& record) {
        auto found = kept_.find(&record);
        if (found == kept_.end()) found = kept_.emplace(&record, assessor_.Of(record)).first;
        return found->second;
    }
    void Forget() { kept_.clear(); }

private:
    Assessor assessor_;
    std::unordered_map<const FileRecord*, Assessment> kept_;
};

// "1.25 s", "12.5 ms", "40 us".
std::string ReadTime(double seconds) {
    // The unit is chosen from the unrounded value: 0.65 is below 1 and at least 0.001, so it
    // becomes 650 with one decimal and "ms".
    if (seconds >= 1) return FormatDecimal(seconds, 2) + " s";
    if (seconds >= 1e-3) return FormatDecimal(seconds * 1e3, 1) + " ms";
    return FormatDecimal(seconds * 1e6, 0) + " us";
}

// The text of an answer column; sizes in bytes for CSV (bytes set), else as units asks.
std::string AnswerCell(Column column, const Assessment& a, Units units, bool bytes) {
    switch (column) {
        case Column::Verdict:
            return VerdictName(a.verdict);
        case Column::ExtraRead:
            return bytes ? AnswerField(column, a) : ReadTime(a.cost.extraReadSeconds);
        case Column::Slowdown:
            return bytes ? AnswerField(column, a) : FormatDecimal(a.cost.Slowdown(), 2) + "x";
        case Column::AveragePiece:
            // Exact figures go out both for CSV and for a text report asked for bytes; the other
            // units get the rounded size.
            if (bytes || units == Units::Bytes) return AnswerField(column, a);
            return HumanSize(a.cost.AveragePieceBytes());
        default:
            return {};
    }
}

std::string Number(uint64_t value) {
    std::string text;
    return FormatThousands(value, text);
}

std::string Counted(uint64_t count, const char* one, const char* many) {
    // Only exactly one takes the singular, so zero reads "0 files".
    return Number(count) + " " + (count == 1 ? one : many);
}

// A path as JSON and Prometheus carry it: itself when it is UTF-8, else its display form.
std::string TextOfPath(const std::string& path) { return IsValidUtf8(path) ? path : EscapeForDisplay(path); }

const char* ReasonKey(UnreadableReason reason) {
    switch (reason) {
        case UnreadableReason::Permission:
            return "permission";
        case UnreadableReason::Vanished:
            return "vanished";
        case UnreadableReason::IoError:
            return "ioError";
        case UnreadableReason::OtherMount:
            return "otherMount";
        case UnreadableReason::Replaced:
            return "replaced";
        // Leaves the switch for the shared return below. With no default label, a compiler that
        // checks enum switches can point out a reason added later without a key.
        case UnreadableReason::Other:
            break;
    }
    return "other";
}

// One row's cells, one after another in one buffer, with where each ends and its width in
// terminal columns: a row is made without a string of its own per cell.
struct Row {
    std::string text;
    // Byte offsets into text, one per cell, always as many as widths. Cells "ab" and "cde" give
    // the text "abcde" and the ends 2 and 5, so Cell(1) is the three bytes from offset 2.
    std::vector<size_t> ends;
    std::vector<size_t> widths;

    void Clear() {
        text.clear();
        ends.clear();
        widths.clear();
    }
    [[nodiscard]] size_t CellStart() const { return ends.empty() ? 0 : ends.back(); }
    // Ends the cell made since the last one ended, width columns wide.
    void EndCell(size_t width) {
        // The width comes from the caller because bytes and terminal columns differ outside ASCII.
        // It may also belong to text that was never appended, as when a path is only measured.
        ends.push_back(text.size());
        widths.push_back(width);
    }
    // Ends a cell of plain ASCII: numbers and units.
    void EndAscii() { EndCell(text.size() - CellStart()); }
    [[nodiscard]] std::string_view Cell(size_t c) const {
        const size_t begin = c == 0 ? 0 : ends[c - 1];
        return std::string_view(text).substr(begin, ends[c] - begin);
    }
    void Assign(const std::vector<std::string>& cells) {
        Clear();
        for (const std::string& cell : cells) {
            text += cell;
            EndCell(DisplayWidth(cell));
        }
    }
};

// Columns separated by two blanks; numbers right-aligned; no trailing blanks; widths in
// terminal columns, so wide and combining characters line up.
class Table {
public:
    // right_ is declared before widths_ and so is filled first; widths_ can then take its size
    // from right_ after the argument has been moved away.
    Table(std::vector<bool> rightAligned, std::string indent)
        : right_(std::move(rightAligned)), widths_(right_.size(), 0), indent_(std::move(indent)) {}

    // Widths only grow, so every row and heading has to be fitted before the first one is written.
    // A row may not have more cells than the table has columns, as nothing checks the index.
    void Fit(const Row& row) {
        for (size_t c = 0; c < row.widths.size(); ++c) widths_[c] = std::max(widths_[c], row.widths[c]);
    }
    void Fit(const std::vector<std::string>& row) {
        scratch_.Assign(row);
        Fit(scratch_);
    }

    void Write(Output& out, const Row& row, char end = '\n') {
        std::string& line = line_;  // keeps its room from row to row
        line = indent_;
        const size_t cells = row.ends.size();
        for (size_t c = 0; c < cells; ++c) {
            if (c > 0) line += "  ";
            // A left-aligned last column gets no filling, as blanks there would only trail. A
            // right-aligned last column still needs it, since its blanks come before the number.
            const size_t width = c + 1 == cells && !right_[c] ? 0 : widths_[c];
            // The comparison keeps the unsigned subtraction from wrapping when a cell is wider
            // than its column, which happens to a row that was never fitted; such a cell just
            // pushes the rest along. A cell of 3 in a column of 8 gets 5 blanks.
            const size_t fill = width > row.widths[c] ? width - row.widths[c] : 0;
            if (right_[c]) line.append(fill, ' ');
            line += row.Cell(c);
            if (!right_[c]) line.append(fill, ' ');
        }
        while (line.size() > indent_.size() && line.back() == ' ') line.pop_back();  // an empty last cell
        // Added after the trimming, so that the row's end, a newline or a NUL, is never part of
        // what is trimmed.
        line += end;
        out.Write(line);
    }
    void Write(Output& out, const std::vector<std::string>& row, char end = '\n') {
        scratch_.Assign(row);
        Write(out, scratch_, end);
    }

private:
    std::vector<bool> right_;
    std::vector<size_t> widths_;
    std::string indent_;
    std::string line_;
    Row scratch_;
};

// The Date column's text, made again only when the time shown changes. Rows in name order come
// from folder after folder, so the last time alone would rarely match: the date styles that
// show no seconds keep the text of the whole minute, where the zone's offset is the same at its
// first and last second (an offset changes at most once in a minute).
class TimeTexts {
public:
    TimeTexts(TimeStyle style, const std::string& format) : style_(style), format_(format) {}

    // The text of time and its width in terminal columns.
    const std::string& Of(FileTime time, size_t& width) {
        const bool byMinute = style_ == TimeStyle::Iso || style_ == TimeStyle::LongIso;
        const int64_t minute = MinuteOf(time);
        // With a style that shows no seconds, files of 10:15:02 and 10:15:40 share one text, as
        // their minutes match. Where wholeMinute_ is unset the exact time has to match instead,
        // which is the case for every style that can show seconds.
        if (!known_ || (byMinute && wholeMinute_ ? minute != minute_ : time != time_)) {
            AssignTimeText(text_, time, style_, format_);
            width_ = DisplayWidth(text_);
            known_ = true;
            time_ = time;
            minute_ = minute;
            wholeMinute_ = byMinute && OneOffset(minute);
        }
        width = width_;
        return text_;
    }

private:
    static int64_t MinuteOf(FileTime time) {
        const auto seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
        // Rounds down before 1970 too: second -1 gives (-1 - 59) / 60 = -1, where plain division
        // would give 0 and put it in the same minute as second 1.
        return seconds >= 0 ? seconds / 60 : (seconds - 59) / 60;
    }
    static bool OneOffset(int64_t minute) {
        const auto first = static_cast<time_t>(minute * 60);
        const time_t last = first + 59;
        std::tm a{};
        std::tm b{};
        // A time that cannot be converted also counts as no shared offset, so the text is then
        // reused only for exactly the same time.
        return localtime_r(&first, &a) != nullptr && localtime_r(&last, &b) != nullptr && a.tm_gmtoff == b.tm_gmtoff &&
               a.tm_isdst == b.tm_isdst;
    }

    const TimeStyle style_;
    // A reference, not a copy: the string has to outlive this object.
    const std::string& format_;
    bool known_ = false;
    bool wholeMinute_ = false;
    FileTime time_{};
    int64_t minute_ = 0;
    std::string text_;
    size_t width_ = 0;
};

class TextWriter final : public ReportWriter {
public:
    TextWriter(Output& out, const OutputOptions& options) : out_(out), options_(options) {}

    void Begin(const std::string& path, uint32_t, bool named) override {
        path_ = path;
        named_ = named;
        entries_.clear();
        std::vector<bool> right;
        std::vector<std::string> headings;
        for (Column column : options_.columns) {
            right.push_back(RightAligned(column));
            headings.emplace_back(EntryHeading(column));
        }
        headings_.Assign(headings);
        // A new table for each folder, so that one folder's long paths do not widen the next one's
        // columns. Headings are fitted only when they are shown, or a hidden heading would still
        // take up room.
        table_.emplace(right, "");
        if (options_.headings) table_->Fit(headings_);
        fitted_ = false;
        // Forgotten with the old folder, because a new node might sit at the same address and be
        // given the old width.
        widthFolder_ = nullptr;
    }

    // Aligned columns need every row's width first: the rows are kept as pointers only, and
    // their cells made again to be written.
    void Kept(const FileRecord& record) override {
        // Measures the row early, with the path's width alone. Once fitted_ is set WriteEntries
        // skips its own measuring pass, so every record later given to Entry must have come
        // through here as well, or its cells may be wider than their columns.
        table_->Fit(Cells(record, true));
        fitted_ = true;
    }
    // Only the pointer is kept: the record must stay alive and in place until End has written it.
    void Entry(const FileRecord& record) override { entries_.push_back(&record); }

    void Unreadable(const UnreadableEntry&) override {}  // standard error names them

    void End(const Totals& totals) override {
        // A blank line between FOLDERs; summaries alone (-s), or rows alone (-n), stay one line each.
        if (!first_ && options_.headings && options_.summaries && options_.entries && !options_.lineNul) {
            out_.Write("\n");
        }
        first_ = false;
        // Rows come before the summary of the answers, which reads the same cached assessments.
        // Forgetting them and clearing the pointers has to wait until both are done.
        if (!entries_.empty()) WriteEntries();
        // Of the entries listed, with an answer column: said under the summary.
        const std::string answered = AnswersAsked() ? AnswersSummary() : std::string();
        answers_.Forget();
        entries_.clear();
        const char end = options_.lineNul ? '\0' : '\n';
        // What is no longer fragmented since the earlier scan: rows too.
        if (changes_ && options_.entries) {
            for (const history::EntryChange& left : changes_->left) {
                // A row ended by NUL carries the path's own bytes, as the path column does in that
                // mode; otherwise the path is escaped for the terminal.
                out_.Write((options_.lineNul ? left.path : EscapeForDisplay(left.path)) + ": " +
                           history::ChangeName(left.change) + ", was " +
                           Counted(left.piecesBefore, "fragment", "fragments") + end);
            }
        }
        if (!options_.summaries) return;
        std::string summary;
        if (named_) {
            summary = Counted(totals.files + totals.folders, "named entry", "named entries") + ", " +
                      Number(totals.fragmented) + " fragmented";
        } else {
            summary = EscapeForDisplay(path_) + ": " + Counted(totals.folders, "folder", "folders") + ", " +
                      Counted(totals.files, "file", "files") + ", " +
                      Counted(totals.fragmented, "fragmented entry", "fragmented entries");
            if (totals.shown != totals.fragmented && options_.entries)
                summary += ", " + Number(totals.shown) + " shown";
            // Vanished entries are part of the unreadable count, and the subtraction relies on
            // that. With 5 unreadable of which 2 vanished, the summary says "3 unreadable, 2
            // vanished".
            const uint64_t failed = totals.unreadable - totals.vanished;
            if (failed != 0) summary += ", " + Number(failed) + " unreadable";
            if (totals.vanished != 0) summary += ", " + Number(totals.vanished) + " vanished";
        }
        if (changes_) summary += end + ChangesSummary(*changes_);
        // The counts marked "~" are FIEMAP's best: btrfs gives compressed lengths only to root.
        if (totals.estimated != 0) {
            summary += end + Number(totals.estimated) + " counts estimated: run as root for exact counts";
        }
        if (!answered.empty()) summary += end + answered;
        out_.Write(summary + end);
    }

    void Finish(const std::vector<ArgumentError>&) override {}

private:
    // The row of one record, made in the same buffer each time, so that its room is reused.
    // widthOnly: the path's cell is left empty, its width given, for a row only fitted.
    const Row& Cells(const FileRecord& record, bool widthOnly = false) {
        // The result refers to row_, so the next call overwrites it; each row has to be fitted or
        // written before another is made.
        Row& row = row_;
        row.Clear();
        for (const Column column : options_.columns) {
            std::string& text = row.text;
            switch (column) {
                case Column::Path: {
                    // The folder's path ends in "/": shown apart, the two are shown as one.
                    const std::string_view folder =
                        record.folder ? std::string_view(record.folder->GetPath()) : std::string_view();
                    // Only the width is needed here, and the folder's part is measured once for a
                    // run of records from the same folder. The cell ends without any text, so a
                    // row made this way can be given to Fit but not to Write.
                    if (widthOnly) {
                        // The rows of a folder are kept one after another.
                        if (widthFolder_ != record.folder || widthFolder_ == nullptr) {
                            widthFolder_ = record.folder;
                            folderWidth_ = PathWidth(folder);
                        }
                        row.EndCell(folderWidth_ + PathWidth(record.name));
                    } else if (options_.lineNul) {
                        // Rows ended by NUL are for programs: the path's own bytes, as du -0 gives them.
                        text += folder;
                        text += record.name;
                        row.EndCell(DisplayWidth(folder) + DisplayWidth(record.name));
                    } else {
                        const size_t width = AppendForDisplay(text, folder);
                        row.EndCell(width + AppendForDisplay(text, record.name));
                    }
                    break;
                }
                case Column::Size:
                    // A folder shows no size, but its cell is still ended, or all later cells
                    // would move one column to the left.
                    if (!record.isFolder) AppendSize(text, record.size);
                    row.EndAscii();
                    break;
                case Column::Frag:
                    AppendFragPercentText(text, record);
                    row.EndAscii();
                    break;
                case Column::Fragments:
                    AppendFragmentsText(text, record);
                    row.EndAscii();
                    break;
                case Column::Date: {
                    size_t width = 0;
                    text += times_.Of(record.modified, width);
                    row.EndCell(width);
                    break;
                }
                case Column::Change: {
                    const FolderChanges::Of* of = changes_ ? changes_->Find(record) : nullptr;
                    if (of) text += ChangeText(*of);
                    // All cells share one buffer, so the width is taken from where this cell
                    // starts, not from the beginning of the row.
                    row.EndCell(DisplayWidth(std::string_view(text).substr(row.CellStart())));
                    break;
                }
                default:
                    // The remaining columns come from the assessment, which opens the entry; a
                    // report without such a column never gets here and is spared that work.
                    text += AnswerCell(column, answers_.Of(record), options_.units, false);
                    row.EndCell(DisplayWidth(std::string_view(text).substr(row.CellStart())));
                    break;
            }
        }
        return row;
    }

    // The width of part of a path as its cell shows it.
    size_t PathWidth(std::string_view part) {
        if (options_.lineNul) return DisplayWidth(part);
        scratch_.clear();
        return AppendForDisplay(scratch_, part);
    }

    void AppendSize(std::string& text, uint64_t size) const {
        switch (options_.units) {
            case Units::List:
                // Rounded up, so that a file of 3 bytes is not "0 KB".
                AppendThousands(size / 1024 + (size % 1024 != 0), text) += " KB";
                break;
            case Units::Bytes: {
                // Twenty digits are just enough for the largest 64-bit value,
                // 18446744073709551615. to_chars writes no terminator, so only the digits up to
                // the pointer it returns are appended.
                char digits[20];
                text.append(digits, std::to_chars(digits, digits + sizeof digits, size).ptr);
                break;
            }
            case Units::Human:
                text += HumanSize(size);
                break;
            case Units::Si:
                text += HumanSize(size, 1000);
                break;
        }
    }

    // Decides whether the answers' summary is made at all: without this test every entry would be
    // opened for figures nobody asked for.
    bool AnswersAsked() const {
        return std::any_of(options_.columns.begin(), options_.columns.end(), [](Column column) {
            return std::find(kAnswerColumns.begin(), kAnswerColumns.end(), column) != kAnswerColumns.end();
        });
    }

    // "1 worth mending, 2 marginal, 11 not; 650.0 ms of extra read time, 1 that fragments again"
    std::string AnswersSummary() {
        ReadCost cost;
        // Indexed by the verdict's enum value; the sentence below takes 0 as worth mending, 1 as
        // marginal and 2 as not, so reordering the enum would silently swap the counts.
        uint64_t verdicts[3] = {};
        uint64_t again = 0;
        for (const FileRecord* record : entries_) {
            const Assessment& a = answers_.Of(*record);
            cost.Add(a.cost);
            ++verdicts[static_cast<size_t>(a.verdict)];
            if (a.nature != FileNature::Ordinary) ++again;
        }
        std::string text = Number(verdicts[0]) + " worth mending, " + Number(verdicts[1]) + " marginal, " +
                           Number(verdicts[2]) + " not; " + ReadTime(cost.extraReadSeconds) + " of extra read time";
        if (again != 0) text += ", " + Number(again) + (again == 1 ? " that fragments" : " that fragment") + " again";
        return text;
    }

    void WriteEntries() {
        // Without earlier calls of Kept the cells are all made twice, once to measure and once to
        // write, instead of being held in memory.
        if (!fitted_) {
            for (const FileRecord* record : entries_) table_->Fit(Cells(*record));
        }
        const char end = options_.lineNul ? '\0' : '\n';
        if (options_.headings) table_->Write(out_, headings_, end);
        for (const FileRecord* record : entries_) {
            table_->Write(out_, Cells(*record), end);
            if (options_.extents) WriteRuns(*record);
        }
    }

    // The entry's runs below it, as the File Information dialog lists them.
    void WriteRuns(const FileRecord& record) {
        // Three right-aligned columns, then the status on the left, set in by four blanks. Each
        // entry has its own table, so runs line up within an entry but not from one entry to the
        // next.
        Table runs({true, true, true, false}, "    ");
        const std::vector<std::string> headings(kExtentHeadings.begin(), kExtentHeadings.end());
        if (options_.headings) runs.Fit(headings);
        for (const Extent& extent : record.extents) runs.Fit(RunCells(extent));
        const char end = options_.lineNul ? '\0' : '\n';
        if (options_.headings) runs.Write(out_, headings, end);
        for (const Extent& extent : record.extents) runs.Write(out_, RunCells(extent), end);
    }

    Output& out_;
    const OutputOptions options_;
    std::string path_;
    bool named_ = false;
    bool first_ = true;
    std::vector<const FileRecord*> entries_;
    Row headings_;
    std::optional<Table> table_;
    Row row_;
    std::string scratch_;
    const FolderNode* widthFolder_ = nullptr;  // whose path's width folderWidth_ is
    size_t folderWidth_ = 0;
    bool fitted_ = false;  // the entries were fitted as they were kept
    TimeTexts times_{options_.timeStyle, options_.timeFormat};
    Answers answers_;
};

// The table both front ends write, the rows as they come.
class CsvWriter final : public ReportWriter {
public:
    CsvWriter(Output& out, const OutputOptions& options) : out_(out), table_(options.columns, options.extents) {
        if (!options.headings) return;
        // Written at construction, so that the headings stand once at the top however many folders
        // follow.
        table_.AppendHeadings(line_);
        out_.Write(line_);
    }

    void Begin(const std::string&, uint32_t, bool) override {}

    void Entry(const FileRecord& record) override {
        line_.clear();
        const FolderChanges::Of* of = changes_ ? changes_->Find(record) : nullptr;
        // An entry without a known change gets an empty text in its place, so rows keep the same
        // number of fields. The answers are handed over through a callback, with sizes as exact
        // numbers.
        table_.AppendEntry(record, line_, of ? history::ChangeName(of->change) : "", [&](EntryColumn column) {
            return AnswerCell(column, answers_.Of(record), Units::Bytes, true);
        });
        // The row is complete and nothing refers to the assessment any more; dropping it keeps
        // memory level and lets the record's address be used again.
        answers_.Forget();
        out_.Write(line_);
    }

    void Unreadable(const UnreadableEntry&) override {}
    // The entries fragmented before and not now: their path and change, the rest empty.
    void End(const Totals&) override {
        if (!changes_) return;
        for (const history::EntryChange& left : changes_->left) {
            line_.clear();
            table_.AppendGone(left.path, history::ChangeName(left.change), line_);
            out_.Write(line_);
        }
    }
    void Finish(const std::vector<ArgumentError>&) override {}

private:
    Output& out_;
    const CsvTable table_;
    std::string line_;
    Answers answers_;
};

// One JSON document, written piece by piece: an entry at a time, its runs one at a time, so a
// file of a million runs never becomes one object in memory.
class JsonWriter final : public ReportWriter {
public:
    JsonWriter(Output& out, const OutputOptions& options) : out_(out), options_(options) {
        // Opens the document's object and leaves it open. Only Finish writes the closing brace, so
        // the output is not valid JSON until then.
        out_.Write("{\"schemaVersion\":" + std::to_string(kJsonSchemaVersion) +
                   ",\"program\":\"tessaly-report\",\"version\":\"" TESSALY_VERSION "\"");
    }

    void Begin(const std::string& path, uint32_t blockSize, bool named) override {
        named_ = named;
        firstEntry_ = true;
        unreadable_.clear();
        // The named files have to come before the first folder, and once: when "folders" has been
        // opened, its array stays open until Finish, and another member written here would land
        // inside it.
        if (named) {
            out_.Write(",\"namedFiles\":[\n");
            namedWritten_ = true;
            return;
        }
        OpenFolders();
        Json head;
        // The folder's object starts as a normal dump, such as {"path":"/srv","blockSize":4096}.
        // Without its last brace it can take the entries, and End adds the totals and closes it.
        PutPath(head, path);
        head["blockSize"] = blockSize;
        std::string text = head.dump();
        text.pop_back();  // the object goes on with its entries
        out_.Write(text + ",\"entries\":[\n");
    }

    void Entry(const FileRecord& record) override {
        if (!firstEntry_) out_.Write(",\n");
        firstEntry_ = false;
        path_.clear();
        record.AppendFullPath(path_);
        // Written as nlohmann's dump of the same object would write it, without the object: an
        // entry is written for every fragmented file, and the object and its serializer cost
        // more than the file's analysis.
        std::string& text = text_;
        text = "{";
        WithPathMembers(path_, [&](const char* key, const std::string& value) {
            // The text starts as a lone brace, so a length above 1 means a member is already there
            // and a comma is due. A path that is not UTF-8 has two members.
            if (text.size() > 1) text += ',';
            text += '"';
            text += key;
            text += "\":";
            AppendJsonString(text, value);
        });
        // The key comes with its own comma, quotes and colon, as in ",\"size\":", so the order of
        // these calls is the order in the document. The 24 bytes hold any 64-bit integer with its
        // sign.
        auto number = [&](const char* key, auto value) {
            text += key;
            char digits[24];
            text.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
        };
        auto flag = [&](const char* key, bool value) {
            text += key;
            text += value ? "true" : "false";
        };
        flag(",\"folder\":", record.isFolder);
        if (record.isFolder)
            text += ",\"size\":null";
        else
            number(",\"size\":", record.size);
        number(",\"fragPercent\":", record.fragPercent);
        number(",\"fragments\":", record.fragments);
        text += ",\"modified\":";
        AppendJsonString(text, UtcText(record.modified));
        number(",\"totalClusters\":", record.totalClusters);
        number(",\"allocatedClusters\":", record.allocatedClusters);
        flag(",\"shared\":", record.hasSharedExtents);
        flag(",\"exact\":", record.exactCounts);
        // Both members are left out, not set to null, when nothing is compared or the record has
        // no known change.
        if (const FolderChanges::Of* of = changes_ ? changes_->Find(record) : nullptr) {
            text += ",\"change\":\"";
            text += history::ChangeName(of->change);
            number("\",\"fragmentsBefore\":", of->piecesBefore);
        }
        // A reference into the cache: everything taken from it, the text as well as the folder's
        // sums, has to be read before Forget empties the cache a few lines on.
        const Assessment& answer = answers_.Of(record);
        AppendAnswers(text, answer);
        summed_.cost.Add(answer.cost);
        ++summed_.verdicts[static_cast<size_t>(answer.verdict)];
        if (answer.nature != FileNature::Ordinary) ++summed_.comesBack;
        answers_.Forget();
        text += '}';
        if (!options_.extents) {
            out_.Write(text);
            return;
        }
        // Takes back the closing brace so that the runs can be added to the same object; it is
        // written again after the last run.
        text.pop_back();
        text += ",\"extents\":[";
        out_.Write(text);
        // Runs too, as a file may have a million of them.
        bool firstRun = true;
        for (const Extent& extent : record.extents) {
            text = firstRun ? "{" : ",{";
            firstRun = false;
            number("\"startVcn\":", extent.startVcn);
            number(",\"endVcn\":", extent.endVcn);
            number(",\"lcn\":", extent.lcn);
            number(",\"clusters\":", extent.clusterCount);
            text += ",\"status\":";
            AppendJsonString(text, ExtentStatusText(extent));
            flag(",\"shared\":", (extent.flags & platform::run_flags::kShared) != 0);
            text += ",\"flags\":[";
            bool firstFlag = true;
            for (const auto& [bit, name] : kRunFlagNames) {
                // A run may carry several flags at once, and each known bit gives one name. A bit
                // without an entry in the table leaves no trace in the output.
                if (!(extent.flags & bit)) continue;
                if (!firstFlag) text += ',';
                firstFlag = false;
                AppendJsonString(text, name);
            }
            text += "]}";
            out_.Write(text);
        }
        out_.Write("]}");
    }

    // Kept until the folder ends, as the document has them after its entries; few, as a rule.
    void Unreadable(const UnreadableEntry& entry) override {
        Json item;
        PutPath(item, entry.path);
        item["reason"] = ReasonKey(entry.reason);
        item["message"] = UnreadableText(entry);
        unreadable_.push_back(std::move(item));
    }

    void End(const Totals& totals) override {
        // The opening bracket was followed by a line break, so an empty list closes directly,
        // while a filled one needs a new line after its last entry.
        const char* close = firstEntry_ ? "]" : "\n]";
        if (named_) {
            out_.Write(close);
            // Named files have no totals in the document. Their sums are dropped here so that they
            // do not count towards the first folder's answers.
            summed_ = {};
            return;
        }
        // unreadable_ becomes an array in the document, an empty one when every entry could be
        // read.
        Json tail = {{"unreadable", unreadable_},
                     {"folders", totals.folders},
                     {"files", totals.files},
                     {"fragmentedEntries", totals.fragmented},
                     {"fragments", totals.fragments},
                     {"unreadableEntries", totals.unreadable},
                     {"shownEntries", totals.shown},
                     {"estimatedEntries", totals.estimated},
                     {"vanishedEntries", totals.vanished}};
        // Of the entries shown: what their pieces cost together, and how many of each verdict.
        tail["answers"] = {{"extraReadSeconds", summed_.cost.extraReadSeconds},
                           {"slowdown", summed_.cost.Slowdown()},
                           {"averagePieceBytes", summed_.cost.AveragePieceBytes()},
                           {"worthIt", summed_.verdicts[static_cast<size_t>(Verdict::WorthIt)]},
                           {"marginal", summed_.verdicts[static_cast<size_t>(Verdict::Marginal)]},
                           {"notWorthIt", summed_.verdicts[static_cast<size_t>(Verdict::NotWorthIt)]},
                           {"fragmentAgain", summed_.comesBack}};
        if (changes_) {
            Json since = {{"scanTime", UtcText(FileTime(std::chrono::microseconds(changes_->earlier.startedUs)))},
                          {"host", TextOfPath(changes_->earlier.host)}};
            for (history::Change change : history::kAllChanges)
                since[history::ChangeName(change)] = changes_->Count(change);
            since["fragmentedEntriesChange"] = changes_->fragmentedChange;
            Json left = Json::array();
            for (const history::EntryChange& entry : changes_->left) {
                Json item;
                PutPath(item, entry.path);
                item["change"] = history::ChangeName(entry.change);
                item["fragmentsBefore"] = entry.piecesBefore;
                left.push_back(std::move(item));
            }
            since["notFragmentedNow"] = std::move(left);
            tail["since"] = std::move(since);
        }
        std::string text = tail.dump();
        // The tail is dumped as an object of its own, then its opening brace is turned into a
        // comma: {"unreadable":[]} becomes ,"unreadable":[]}. Its members thus continue the
        // folder's object, and its last brace closes that object.
        text.front() = ',';
        out_.Write(close + text);
        unreadable_.clear();
        summed_ = {};
    }

    void Finish(const std::vector<ArgumentError>& arguments) override {
        // Supplies whichever list was never begun, so that readers find both "namedFiles" and
        // "folders" even in a report without either. The bracket that closes the folders comes
        // with the errors below.
        if (!namedWritten_) out_.Write(",\"namedFiles\":[]");
        if (!foldersOpen_) out_.Write(",\"folders\":[");
        Json errors = Json::array();
        for (const ArgumentError& argument : arguments) {
            Json item;
            PutPath(item, argument.path);
            item["message"] = argument.message;
            errors.push_back(std::move(item));
        }
        out_.Write("],\"errors\":" + errors.dump() + "}\n");
    }

private:
    // The verdict and the figures behind it; reasons, nature and advice by their names.
    static void AppendAnswers(std::string& text, const Assessment& a) {
        char digits[32];
        // to_chars gives the shortest digits that read back as the same double, and a decimal
        // point whatever the locale, which JSON needs.
        auto real = [&](const char* key, double value) {
            text += key;
            text.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
        };
        real(",\"extraReadSeconds\":", a.cost.extraReadSeconds);
        real(",\"slowdown\":", a.cost.Slowdown());
        text += ",\"averagePieceBytes\":";
        text.append(digits, std::to_chars(digits, digits + sizeof digits, a.cost.AveragePieceBytes()).ptr);
        real(",\"piecesPerGiB\":", a.cost.PiecesPerGiB());
        text += ",\"verdict\":\"";
        text += VerdictName(a.verdict);
        text += "\",\"reasons\":[";
        bool first = true;
        a.reasons.ForEach([&](Reason reason) {
            text += first ? "\"" : ",\"";
            first = false;
            text += ReasonName(reason);
            text += '"';
        });
        text += "],\"nature\":\"";
        text += FileNatureName(a.nature);
        text += "\",\"advice\":\"";
        text += AdviceName(a.advice);
        text += '"';
    }

    void OpenFolders() {
        // "namedFiles" always precedes "folders": if no named files came, an empty list is written
        // now, as there is no place for it once the folders have begun. Later folders add only a
        // comma.
        if (!namedWritten_) out_.Write(",\"namedFiles\":[]");
        namedWritten_ = true;
        if (!foldersOpen_)
            out_.Write(",\"folders\":[\n");
        else if (!named_)
            out_.Write(",\n");
        foldersOpen_ = true;
    }

    static constexpr std::pair<uint8_t, const char*> kRunFlagNames[] = {
        {platform::run_flags::kShared, "shared"},       {platform::run_flags::kEncoded, "encoded"},
        {platform::run_flags::kUnwritten, "unwritten"}, {platform::run_flags::kDelayed, "delayed"},
        {platform::run_flags::kInline, "inline"},       {platform::run_flags::kEstimated, "estimated"},
    };

    Output& out_;
    // The writer's own copy, so the caller's options need not live as long as the writer.
    const OutputOptions options_;
    bool named_ = false;
    bool namedWritten_ = false;
    bool foldersOpen_ = false;
    bool firstEntry_ = true;
    std::string path_;
    std::string text_;
    std::vector<Json> unreadable_;
    Answers answers_;
    struct {
        ReadCost cost;
        std::array<uint64_t, 3> verdicts{};  // by Verdict
        uint64_t comesBack = 0;
    } summed_;
};

// The text exposition format that node_exporter's textfile collector reads: each metric's
// samples together, so the totals of every FOLDER are kept (a few numbers each) and written last.
// Each FOLDER's series carry its path and its mount's mountpoint, device and fstype, by the
// values node_exporter gives node_filesystem_*, so that the two join on them.
class PrometheusWriter final : public ReportWriter {
public:
    explicit PrometheusWriter(Output& out) : out_(out) {}

    void Begin(const std::string& path, uint32_t, bool named) override {
        // Starts the labels afresh for each folder. Mount adds to them and End copies them, so
        // Mount has to be called between the two; without it the series carry the path alone.
        labels_ = "path=\"" + Label(path) + "\"";
        named_ = named;
    }

    void Mount(const std::string& mountpoint, const std::string& device, const std::string& fstype) override {
        labels_ += ",mountpoint=\"" + Label(mountpoint) + "\",device=\"" + Label(device) + "\",fstype=\"" +
                   Label(fstype) + "\"";
    }

    void Entry(const FileRecord& record) override {
        // Named files get a series of their own by path, while the assessment below is summed for
        // every entry.
        if (named_) named_files_.emplace_back(Label(record.FullPath()), record.fragments);
        const Assessment& a = answers_.Of(record);
        answered_.cost.Add(a.cost);
        ++answered_.verdicts[static_cast<size_t>(a.verdict)];
        if (a.nature != FileNature::Ordinary) ++answered_.again;
        answers_.Forget();
    }

    void Unreadable(const UnreadableEntry&) override {}

    void End(const Totals& totals) override {
        // Both lists grow together, with the same labels in the same order. Named files join
        // neither, but their sums are still cleared below, so that they do not reach the next
        // folder.
        if (!named_) folders_.emplace_back(labels_, totals);
        if (!named_) answeredFolders_.emplace_back(labels_, answered_);
        answered_ = {};
    }

    void Finish(const std::vector<ArgumentError>&) override {
        // Makes a reader for one counter out of a pointer to that member. It always yields a
        // sample, so a folder with zero still has its series.
        auto count = [](uint64_t Totals::*field) {
            return [field](const Totals& t) { return std::optional<std::string>(std::to_string(t.*field)); };
        };
        Gauge("tessaly_folders", "Folders analysed below each FOLDER, the FOLDER itself included.",
              count(&Totals::folders));
        Gauge("tessaly_files", "Regular files analysed below each FOLDER.", count(&Totals::files));
        Gauge("tessaly_fragmented_entries", "Files and folders below each FOLDER in more than one piece.",
              count(&Totals::fragmented));
        Gauge("tessaly_fragments", "Fragments of the fragmented entries below each FOLDER.", count(&Totals::fragments));
        Gauge("tessaly_fragmented_bytes", "Apparent size of the fragmented regular files below each FOLDER.",
              count(&Totals::fragmentedBytes));
        Gauge("tessaly_unreadable_entries", "Entries below each FOLDER that could not be read, vanished ones included.",
              count(&Totals::unreadable));
        Gauge("tessaly_analysis_duration_seconds", "How long the analysis of each FOLDER took.",
              [](const Totals& t) { return std::optional<std::string>(Seconds(t.seconds)); });
        // Only where every entry was read, so that an alert on its age also sees failing runs.
        Gauge("tessaly_last_success_timestamp_seconds",
              "When the last analysis of each FOLDER that read every entry ended, in seconds since 1970.",
              [](const Totals& t) {
                  return t.ReadWhole() ? std::optional<std::string>(std::to_string(t.finished)) : std::nullopt;
              });
        // The metric's header is written only if at least one folder was compared; folders without
        // an earlier scan get no sample, not a zero that would read as no change.
        if (std::any_of(folders_.begin(), folders_.end(), [](const auto& folder) { return folder.second.compared; })) {
            std::string text =
                "# HELP tessaly_fragmented_entries_change Fragmented entries below each FOLDER since its last scan.\n"
                "# TYPE tessaly_fragmented_entries_change gauge\n";
            for (const auto& [labels, totals] : folders_) {
                if (totals.compared)
                    text += "tessaly_fragmented_entries_change{" + labels + "} " +
                            std::to_string(totals.fragmentedChange) + "\n";
            }
            out_.Write(text);
        }

        std::string text =
            "# HELP tessaly_file_fragments Fragments per regular file below each FOLDER.\n"
            "# TYPE tessaly_file_fragments histogram\n";
        for (const auto& [labels, totals] : folders_) {
            // Files with no recorded fragmentation count as one piece each. The comparison keeps
            // the unsigned subtraction from wrapping if fewer files than fragmented files were
            // counted.
            const uint64_t whole = totals.files > totals.fragmentedFiles ? totals.files - totals.fragmentedFiles : 0;
            uint64_t cumulative = whole;
            // One step more than there are bounds: the last counter holds what lies above them all
            // and becomes "+Inf". Buckets are cumulative, so with 90 whole files and 4 and 3
            // fragmented ones in the first two buckets, the samples are 94 and 97.
            for (size_t i = 0; i <= kFragmentBuckets.size(); ++i) {
                cumulative += totals.fragmentedFilesByBucket[i];
                const std::string le = i < kFragmentBuckets.size() ? std::to_string(kFragmentBuckets[i]) : "+Inf";
                text += "tessaly_file_fragments_bucket{" + labels + ",le=\"" + le + "\"} " +
                        std::to_string(cumulative) + "\n";
            }
            // Each whole file adds one piece to the sum. With 90 whole files and 10 others of 45
            // pieces together the sum is 135 and the count 100, the same as the "+Inf" bucket, as
            // a histogram requires.
            text += "tessaly_file_fragments_sum{" + labels + "} " + std::to_string(whole + totals.fileFragments) + "\n";
            text += "tessaly_file_fragments_count{" + labels + "} " + std::to_string(cumulative) + "\n";
        }
        out_.Write(text);
        WriteAnswers();
        // The last metric depends on named files; everything that must appear in every report has
        // to be written above this line.
        if (named_files_.empty()) return;
        text =
            "# HELP tessaly_named_file_fragments Fragments of each FILE named on the command line.\n"
            "# TYPE tessaly_named_file_fragments gauge\n";
        for (const auto& [label, fragments] : named_files_) {
            text += "tessaly_named_file_fragments{path=\"" + label + "\"} " + std::to_string(fragments) + "\n";
        }
        out_.Write(text);
    }

private:
    template <typename Value>
    void Gauge(const char* name, const char* help, Value value) {
        // Header lines once, then the samples of all folders together, as the format wants them. A
        // value that yields nothing leaves out that folder's line only.
        std::string text = std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
        for (const auto& [labels, totals] : folders_) {
            const std::optional<std::string> sample = value(totals);
            if (sample) text += std::string(name) + "{" + labels + "} " + *sample + "\n";
        }
        out_.Write(text);
    }

    static std::string Seconds(double seconds) { return FormatDecimal(seconds, 3); }

    static std::string Label(const std::string& path) { return PrometheusLabel(path); }

    // What the entries listed cost to read, of each FOLDER.
    struct Answered {
        ReadCost cost;
        std::array<uint64_t, 3> verdicts{};  // by Verdict
        uint64_t again = 0;                  // of a nature that fragments again
    };
    // Each metric runs over all folders again, because its samples may not be mixed with those of
    // another metric. A folder whose listed entries are none still gets its lines.
    void WriteAnswers() {
        std::string text =
            "# HELP tessaly_extra_read_seconds Read time the listed entries of each FOLDER lose to avoidable pieces.\n"
            "# TYPE tessaly_extra_read_seconds gauge\n";
        for (const auto& [labels, answered] : answeredFolders_) {
            text +=
                "tessaly_extra_read_seconds{" + labels + "} " + FormatDecimal(answered.cost.extraReadSeconds, 6) + "\n";
        }
        text +=
            "# HELP tessaly_slowdown A whole read of the listed entries of each FOLDER over one in the fewest pieces.\n"
            "# TYPE tessaly_slowdown gauge\n";
        for (const auto& [labels, answered] : answeredFolders_) {
            text += "tessaly_slowdown{" + labels + "} " + FormatDecimal(answered.cost.Slowdown(), 6) + "\n";
        }
        text +=
            "# HELP tessaly_average_piece_bytes Bytes per piece of the listed entries of each FOLDER.\n"
            "# TYPE tessaly_average_piece_bytes gauge\n";
        for (const auto& [labels, answered] : answeredFolders_) {
            text += "tessaly_average_piece_bytes{" + labels + "} " + std::to_string(answered.cost.AveragePieceBytes()) +
                    "\n";
        }
        text +=
            "# HELP tessaly_entries_by_verdict Listed entries of each FOLDER by whether mending them is worth it.\n"
            "# TYPE tessaly_entries_by_verdict gauge\n";
        for (const auto& [labels, answered] : answeredFolders_) {
            // All three verdicts are written, zeros included, so that no series comes and goes as
            // its count changes.
            for (Verdict verdict : {Verdict::WorthIt, Verdict::Marginal, Verdict::NotWorthIt}) {
                text += "tessaly_entries_by_verdict{" + labels + ",verdict=\"" + VerdictName(verdict) + "\"} " +
                        std::to_string(answered.verdicts[static_cast<size_t>(verdict)]) + "\n";
            }
        }
        text +=
            "# HELP tessaly_entries_fragmenting_again Listed entries of each FOLDER that fragment again by their "
            "nature.\n"
            "# TYPE tessaly_entries_fragmenting_again gauge\n";
        for (const auto& [labels, answered] : answeredFolders_) {
            text += "tessaly_entries_fragmenting_again{" + labels + "} " + std::to_string(answered.again) + "\n";
        }
        out_.Write(text);
    }

    Output& out_;
    std::string labels_;
    bool named_ = false;
    Answers answers_;
    Answered answered_;
    std::vector<std::pair<std::string, Answered>> answeredFolders_;
    std::vector<std::pair<std::string, Totals>> folders_;
    std::vector<std::pair<std::string, uint64_t>> named_files_;
};

}  // namespace

std::string PrometheusLabel(const std::string& path) {
    std::string label;
    for (char c : TextOfPath(path)) {
        // A backslash or a quote gets a backslash in front and is then added itself, so a"b
        // becomes a\"b. A line break has to be replaced by two characters, or it would end the
        // sample in the middle of its label.
        if (c == '\\' || c == '"') label += '\\';
        if (c == '\n') {
            label += "\\n";
            continue;
        }
        label += c;
    }
    return label;
}

const char* ColumnName(Column column) {
    switch (column) {
        case Column::Path:
            return "path";
        case Column::Size:
            return "size";
        case Column::Frag:
            return "frag";
        case Column::Fragments:
            return "fragments";
        case Column::Date:
            return "date";
        case Column::Change:
            return "change";
        case Column::Verdict:
            return "verdict";
        case Column::ExtraRead:
            return "extra";
        case Column::Slowdown:
            return "slowdown";
        case Column::AveragePiece:
            return "avgpiece";
        case Column::PiecesPerGiB:
            break;  // the desktop's export's; the report gives it in JSON
    }
    return "";
}

void Totals::Add(const FileRecord& record) {
    ++fragmented;
    fragments += record.fragments;
    if (!record.exactCounts) ++estimated;
    // Folders count as fragmented entries and add their fragments, but stay out of the bytes, the
    // file count and the histogram, which are about regular files.
    if (record.isFolder) return;
    fragmentedBytes += record.size;
    ++fragmentedFiles;
    fileFragments += record.fragments;
    // Finds the first bound not below the count, so bounds are inclusive, as Prometheus's "le"
    // means them, and must be in ascending order. With bounds 2, 5 and 10, for example, 5
    // fragments fall in index 1 and 11 in index 3, one past the bounds; the array needs that extra
    // place.
    const auto bucket = std::lower_bound(kFragmentBuckets.begin(), kFragmentBuckets.end(), record.fragments);
    ++fragmentedFilesByBucket[static_cast<size_t>(bucket - kFragmentBuckets.begin())];
}

std::string HumanSize(uint64_t bytes, unsigned base) {
    // Small sizes go out exact and without a letter, so 1023 stays "1023" in base 1024.
    if (bytes < base) return std::to_string(bytes);
    // du --si writes a lowercase k, the SI prefix.
    const char* const kUnits = base == 1000 ? "kMGTPE" : "KMGTPE";
    constexpr size_t kUnitCount = 6;
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    value /= base;
    // The first division has already reached K. The loop stops at E even if the value is still
    // large, so the index never leaves the string of letters.
    while (value >= base && unit + 1 < kUnitCount) {
        value /= base;
        ++unit;
    }
    char text[32];
    // One decimal below 10, none from there, both rounded up as du does.
    double tenths = std::ceil(value * 10) / 10;
    // Tested after rounding, so that 9.95 does not become "10.0". In base 1024, 1025 bytes are
    // just over 1.0009K and give "1.1K", while 10138 bytes are 9.9004K, round up to 10 and are
    // written as "10K" below.
    if (tenths < 10) {
        std::snprintf(text, sizeof text, "%.1f%c", tenths, kUnits[unit]);
        return text;
    }
    double whole = std::ceil(value);
    // Rounding up can reach the next unit: 1048575 bytes are 1023.999K, which rounds to 1024 and
    // is written "1.0M". At E there is no next unit, so the number stays as it is.
    if (whole >= base && unit + 1 < kUnitCount) {
        std::snprintf(text, sizeof text, "1.0%c", kUnits[unit + 1]);
        return text;
    }
    std::snprintf(text, sizeof text, "%.0f%c", whole, kUnits[unit]);
    return text;
}

void AssignTimeText(std::string& text, FileTime time, TimeStyle style, const std::string& format) {
    if (style == TimeStyle::Locale) {
        AssignFileTimeText(text, time);  // the desktop list's: the locale's date and time
        return;
    }
    using namespace std::chrono;
    // Rounds down, not towards zero, so that the rest is never negative: a quarter second before
    // 1970 is second -1 with 750000000 nanoseconds.
    const auto seconds = floor<std::chrono::seconds>(time);
    const time_t t = static_cast<time_t>(seconds.time_since_epoch().count());
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) {
        text = "Unknown";
        return;
    }
    std::string pattern;
    switch (style) {
        case TimeStyle::Iso:
            pattern = "%Y-%m-%d";
            break;
        case TimeStyle::LongIso:
            pattern = "%Y-%m-%d %H:%M";
            break;
        case TimeStyle::FullIso:
            pattern = "%Y-%m-%d %H:%M:%S.%N %z";
            break;
        default:
            // The caller's own pattern, which goes through the same %N replacement as the fixed
            // styles.
            pattern = format;
            break;
    }
    // %N, the nanoseconds, is date's, not strftime's.
    const auto nanoseconds = duration_cast<std::chrono::nanoseconds>(time - seconds).count();
    char digits[16];
    // Padded to nine digits, so that 5 milliseconds become 005000000 and still read correctly
    // after a decimal point.
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(nanoseconds));
    for (size_t at = 0; (at = pattern.find('%', at)) != std::string::npos;) {
        // Every other percent sign is skipped together with the character after it. In "%%N" the
        // pair is passed over and the N stays a plain letter instead of becoming nanoseconds.
        if (at + 1 < pattern.size() && pattern[at + 1] == 'N') {
            pattern.replace(at, 2, digits);
            at += 9;
        } else {
            at += 2;  // "%%" stays whole
        }
    }
    // strftime's 0 means "too small" and "empty" alike: a room that fits any sane format.
    std::vector<char> room(pattern.size() * 8 + 64);
    const size_t n = std::strftime(room.data(), room.size(), pattern.c_str(), &local);
    // With a result of 0 the text becomes empty; the buffer's contents are not used then.
    text.assign(room.data(), n);
}

void AppendJsonString(std::string& out, std::string_view utf8) {
    out += '"';
    size_t plain = 0;  // the start of the bytes that go out as they are, appended together
    for (size_t i = 0; i < utf8.size(); ++i) {
        // Unsigned, because where char is signed the bytes of a multi-byte character would be
        // negative and be taken for control characters.
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        // Appends the run of plain bytes before this one and moves the start past it, so that only
        // the escape is added for the byte itself. The append after the loop takes what follows
        // the last escape, or the whole string if there was none.
        out.append(utf8.data() + plain, i - plain);
        plain = i + 1;
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default: {
                static const char kHex[] = "0123456789abcdef";
                out += "\\u00";
                out += kHex[byte >> 4];
                out += kHex[byte & 15];
            }
        }
    }
    out.append(utf8.data() + plain, utf8.size() - plain);
    out += '"';
}

std::string Base64(std::string_view bytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four digits for every three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, so the
    // string never has to grow.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Bytes are made unsigned before the shift, or a byte from 0x80 up could spread its sign
        // over the whole group.
        uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        out += kDigits[(group >> 18) & 63];
        out += kDigits[(group >> 12) & 63];
        // Missing bytes leave zero bits in the group and are shown by "=". "Ma" fills two of the
        // three bytes and gives "TWE="; a single byte would end in two of them.
        out += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
    }
    return out;
}

void Output::Write(std::string_view text) {
    buffer_.append(text);
    // The buffer may pass the limit by the length of the last text, as pieces are not split. What
    // stays below it is held back until the next Flush, so one is needed after the last write.
    if (buffer_.size() >= kFlushAt) Flush();
}

void Output::Flush() {
    size_t done = 0;
    while (done < buffer_.size()) {
        ssize_t n = ::write(STDOUT_FILENO, buffer_.data() + done, buffer_.size() - done);
        if (n >= 0) {
            // write may take only a part, for instance into a pipe, so the loop goes on from there
            // until all bytes are out.
            done += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        // Only reached when SIGPIPE does not end the process itself. The status is the one a shell
        // reports for a program ended by that signal. _Exit runs no destructors or exit handlers,
        // so nothing tries to write again.
        if (errno == EPIPE) std::_Exit(128 + SIGPIPE);  // the reader has gone: nothing to say
        // Shared by both programs: the message names the one running.
        std::fprintf(stderr, "%s: cannot write the output: %s\n", program_invocation_short_name, std::strerror(errno));
        std::_Exit(1);
    }
    // Emptied only when everything has gone out; clear keeps the buffer's room for the next
    // pieces.
    buffer_.clear();
}

// Each writer keeps a reference to out, which therefore has to outlive it. Prometheus takes no
// options, as its set of metrics does not depend on the columns chosen.
std::unique_ptr<ReportWriter> MakeWriter(Output& out, const OutputOptions& options) {
    switch (options.format) {
        case Format::Csv:
            return std::make_unique<CsvWriter>(out, options);
        case Format::Json:
            return std::make_unique<JsonWriter>(out, options);
        case Format::Prometheus:
            return std::make_unique<PrometheusWriter>(out);
        case Format::Text:
            break;
    }
    return std::make_unique<TextWriter>(out, options);
}

}  // namespace tessaly::cli
