// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What tessaly-report prints: the entries of each analysed folder tree and of each named file,
// with a summary per FOLDER, as aligned text, CSV, one JSON document or Prometheus metrics. Each
// format is written as the entries come, so memory follows the records, not the text.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records.h"
#include "text/csv_table.h"

namespace tessaly::history {
struct RecordChanges;
}

namespace tessaly::cli {

using FolderChanges = history::RecordChanges;

enum class Format { Text, Csv, Json, Prometheus };
// Sizes in text: whole KB rounded up ("1 KB" for 3 bytes, as file managers show them), bytes,
// K/M/G of 1024 (du -h), k/M/G of 1000 (du --si).
enum class Units { List, Bytes, Human, Si };
// The Date column, by ls's and du's names: the locale's date and time, 2027-01-02,
// 2027-01-02 17:10, 2027-01-02 17:10:52.000000000 +0100, or +FORMAT as date(1) takes it.
enum class TimeStyle { Locale, Iso, LongIso, FullIso, Format };
using Column = EntryColumn;  // Change: with --since only

inline constexpr std::array<Column, 5> kAllColumns = {Column::Path, Column::Size, Column::Frag, Column::Fragments,
                                                      Column::Date};
// The columns -o adds on request to answer whether mending is worth it.
inline constexpr std::array<Column, 4> kAnswerColumns = {Column::Verdict, Column::ExtraRead, Column::Slowdown,
                                                         Column::AveragePiece};
// "path", "size", "frag", "fragments", "date", "change", "verdict", "extra", "slowdown",
// "avgpiece": the names that -o takes.
[[nodiscard]] const char* ColumnName(Column column);

struct OutputOptions {
    Format format = Format::Text;
    bool extents = false;
    bool headings = true;
    bool entries = true;    // false: the summaries only (du -s)
    bool summaries = true;  // the summary line of each FOLDER and of the named files
    bool lineNul = false;   // text rows end with NUL, paths as their bytes (du -0)
    Units units = Units::List;
    TimeStyle timeStyle = TimeStyle::LongIso;
    std::string timeFormat;  // TimeStyle::Format's, without the "+"
    std::vector<Column> columns{kAllColumns.begin(), kAllColumns.end()};
};

// Upper bounds of the buckets of the fragments-per-file histogram; the last bucket is +Inf.
inline constexpr std::array<uint64_t, 11> kFragmentBuckets = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024};

// The counts of one FOLDER's tree, or of the named files.
struct Totals {
    uint64_t folders = 0;
    uint64_t files = 0;
    uint64_t fragmented = 0;  // fragmented entries, files and folders
    uint64_t fragments = 0;   // the fragments of those entries
    uint64_t unreadable = 0;  // vanished ones included
    uint64_t vanished = 0;    // listed, then gone before they were read: no failure of reading
    uint64_t shown = 0;
    uint64_t estimated = 0;  // fragmented entries whose counts are estimates
    uint64_t fragmentedFiles = 0;
    uint64_t fileFragments = 0;  // the fragments of the fragmented files
    std::array<uint64_t, kFragmentBuckets.size() + 1> fragmentedFilesByBucket{};  // not cumulative
    uint64_t fragmentedBytes = 0;  // the apparent sizes of the fragmented files
    double seconds = 0;            // how long the analysis took
    int64_t finished = 0;          // when it ended, in seconds since 1970
    bool compared = false;         // an earlier scan was compared with (--since)
    int64_t fragmentedChange = 0;  // fragmented entries since then

    [[nodiscard]] bool ReadWhole() const { return unreadable == vanished; }

    void Add(const FileRecord& record);
};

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

// An argument that could not be analysed at all, with what standard error said of it.
struct ArgumentError {
    std::string path;
    std::string message;
};

// One writer per run. The caller gives, for each FOLDER, Begin, the entries in print order,
// the entries that could not be read, and End; named files go through the same calls with
// named set. Finish ends the document with the arguments that could not be analysed.
class ReportWriter {
public:
    virtual ~ReportWriter() = default;
    virtual void Begin(const std::string& path, uint32_t blockSize, bool named) = 0;
    // The mount that holds the FOLDER, by the names node_exporter gives its node_filesystem_*
    // series: "/srv", "/dev/sda2", "ext4". Given after Begin, when known.
    virtual void Mount(const std::string& /*mountpoint*/, const std::string& /*device*/,
                       const std::string& /*fstype*/) {}
    virtual void Entry(const FileRecord& record) = 0;
    // An entry to be given to Entry later, in the order asked for, once all are known: the
    // writer may do its work for it now, while the analysis still runs. Of one FOLDER, either
    // every entry comes here first or none does.
    virtual void Kept(const FileRecord&) {}
    virtual void Unreadable(const UnreadableEntry& entry) = 0;
    virtual void End(const Totals& totals) = 0;
    virtual void Finish(const std::vector<ArgumentError>& arguments) = 0;
    // What changed since an earlier scan of the FOLDER, given after Begin and valid until End;
    // null where nothing is compared.
    void SetChanges(const FolderChanges* changes) { changes_ = changes; }

protected:
    const FolderChanges* changes_ = nullptr;
};

std::unique_ptr<ReportWriter> MakeWriter(Output& out, const OutputOptions& options);

// "2020-01-02T12:00:00Z", shared with the CSV table.
using tessaly::UtcText;

// Units as du -h and ls -h write them: "512", "1.5K", "12K", "2.4M", rounded up; of 1000 as
// du --si writes them ("1.1k", "12M").
[[nodiscard]] std::string HumanSize(uint64_t bytes, unsigned base = 1024);

// The Date column's text of a file time in the local zone.
void AssignTimeText(std::string& text, FileTime time, TimeStyle style, const std::string& format);

// A JSON string of valid UTF-8, escaped as nlohmann::json writes it: quote, backslash and the
// controls below U+0020, everything else as it is.
void AppendJsonString(std::string& out, std::string_view utf8);

// A path as a Prometheus label value: its display form where it is not UTF-8, with backslash,
// double quote and line feed escaped.
[[nodiscard]] std::string PrometheusLabel(const std::string& path);

// Standard base64 with padding, for paths that are not UTF-8.
[[nodiscard]] std::string Base64(std::string_view bytes);

// The version of the JSON document's layout, described in the README; raised whenever a field
// changes meaning or goes.
inline constexpr int kJsonSchemaVersion = 1;

}  // namespace tessaly::cli
