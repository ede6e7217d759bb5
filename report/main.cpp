// SPDX-License-Identifier: GPL-2.0-or-later
// tessaly-report: the analysis of Tessaly for terminals and scripts.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "engine/analysis.h"
#include "engine/estimates.h"
#include "engine/list_texts.h"
#include "engine/record_order.h"
#include "engine/subtree.h"
#include "engine/text.h"
#include "engine/volume_map.h"
#include "engine/volumes.h"
#include "report/arguments.h"
#include "report/output.h"
#include "report/volume_map_png.h"

namespace {

using namespace tessaly;
using namespace tessaly::report;

// Checks the command line into a Settings value, looks up every path, and then lists the named
// files together and the named folders one after another through one ReportWriter. A folder's
// entries reach the writer during the walk or, when an order is wanted, are kept as pointers and
// written after sorting. Those pointers lead into the folder's own records, so sorting, printing
// and the volume map must be done before the folder is released. Messages go to standard error
// after standard output is flushed and the progress line cleared. Wrong usage travels as an
// exception and ends in status 2; errors of reading give status 1.
constexpr const char* kHelp = R"(Usage: tessaly-report [OPTION]... PATH...
Analyse each FOLDER and every folder below it on the same disk, and list the
entries whose clusters lie in more than one piece, with a summary per FOLDER.
Each FILE named is listed too, fragmented or not.

  -a, --all               also analyse entries whose names begin with "."
  -b, --bytes             sizes in bytes
  -h, --human             sizes in binary units (K, M, G: powers of 1024)
      --extents           also list each entry's runs
      --format=FORMAT     text (the default), csv, json or prometheus
  -j, --jobs=N            folders read at the same time, 1 to 256
                            (default: the number of cores, at most 8)
      --min-fragments=N   list only entries of at least N fragments
  -n, --noheadings        leave out the heading lines
  -o, --output=COLUMNS    the columns to list, separated by commas: path,
                            size, frag, fragments, date (default: all five)
  -q, --quiet             do not name the unreadable entries on standard error
  -r, --reverse           descending order
      --shared            list only entries with runs shared with another
                            file or a snapshot (reflinks on btrfs and xfs)
      --sort=KEY          order of the list: name (the default for text),
                            size, frag, fragments, date or path; without
                            --sort and --reverse, CSV and JSON follow the walk
      --volume-map=FILE   also write a picture of the FOLDER's whole volume
                            to FILE (PNG; one FOLDER only): a cell per range
                            of blocks, colored by what lies there, the
                            legend in its text
      --help              display this help and exit
      --version           output version information and exit

CSV holds each path's exact bytes, sizes in bytes, Frag as a number, dates in
ISO 8601 (UTC) and Exact, 0 where the counts are estimated ("~" in text: btrfs
tells only root how long compressed data is on disk). JSON gives each path as
itself when it is UTF-8, else its displayed form with the exact bytes in base64
in pathBytes.

Exit status:
 0  if every PATH and every entry below it was read,
 1  if a PATH could not be analysed or an entry could not be read,
 2  if the command line was wrong.
)";

// "Folders n / m" and the percentage, as the Analyse dialog shows them, on one line that is
// rewritten in place; only for a person watching a terminal.
class ProgressLine {
public:
    ProgressLine() : enabled_(isatty(STDERR_FILENO) == 1) {}

    void Show(int done, int counted) {
        if (!enabled_) return;
        // -1 stands for no percentage yet, while folders are still being counted. 3 of 8 folders
        // give 300 / 8 = 37; the multiplication is done in 64 bits, since 100 times a large int
        // could overflow.
        int percent = done > 0 && counted > 0 ? static_cast<int>(int64_t{done} * 100 / counted) : -1;
        auto now = std::chrono::steady_clock::now();
        // At most ten redraws a second, so a fast walk does not wait on the terminal.
        if (percent == percent_ && now - drawn_ < std::chrono::milliseconds(100)) return;
        // Kept for the test above: a changed percentage is drawn at once, and a repeat of the same
        // one waits for the 100 ms to pass.
        percent_ = percent;
        drawn_ = now;
        std::string line = "\r" + FolderProgressText(done, counted);
        if (percent >= 0) line += " (" + std::to_string(percent) + "%)";
        line += "\x1b[K";
        std::fputs(line.c_str(), stderr);
        shown_ = true;
    }

    void Clear() {
        if (shown_) std::fputs("\r\x1b[K", stderr);
        shown_ = false;
        // Show never computes -2, so the first call after a Clear always draws, however soon it
        // comes.
        percent_ = -2;
    }

private:
    bool enabled_;
    bool shown_ = false;
    int percent_ = -2;
    std::chrono::steady_clock::time_point drawn_{};
};

// Thrown by the parsing helpers and by Run's own checks, and caught in Run, where it becomes a
// message and status 2. If it got as far as main, it would be caught as any other exception and
// end in status 1.
class UsageError : public std::exception {
public:
    explicit UsageError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// A whole number within [low, high], named in the message when it is not one.
uint64_t ParseNumber(const std::string& option, const std::string& text, uint64_t low, uint64_t high) {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    // from_chars takes no spaces and no sign for an unsigned value, so "-1" and " 5" fail here,
    // and "12x" fails because the reading stops before the end. A number too large for 64 bits is
    // let through to the range message below.
    if (text.empty() || stop != end || (error != std::errc() && error != std::errc::result_out_of_range)) {
        throw UsageError(option + ": '" + text + "' is not a whole number");
    }
    // On overflow from_chars leaves value at 0, which may lie within the range, so the error
    // itself has to be tested as well.
    if (error == std::errc::result_out_of_range || value < low || value > high) {
        throw UsageError(option + ": '" + text + "' is out of range (" + std::to_string(low) + " to " +
                         std::to_string(high) + ")");
    }
    return value;
}

// Returns the value paired with the name that equals the text exactly. The names are gathered
// along the way, so a failed search can list them: "--format: 'xml' is not one of text, csv, json,
// prometheus".
template <typename T>
T ParseChoice(const std::string& option, const std::string& text,
              const std::vector<std::pair<const char*, T>>& choices) {
    std::string names;
    for (const auto& [name, value] : choices) {
        if (text == name) return value;
        names += (names.empty() ? "" : ", ") + std::string(name);
    }
    throw UsageError(option + ": '" + text + "' is not one of " + names);
}

// Keeps the order given, so "size,path" puts the size first, and does not remove repeats. An empty
// name, from an empty text or a comma at either end, matches no column and is refused by
// ParseChoice.
std::vector<Column> ParseColumns(const std::string& text) {
    std::vector<std::pair<const char*, Column>> choices;
    for (Column column : kAllColumns) choices.emplace_back(ColumnName(column), column);
    std::vector<Column> columns;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Upper case is accepted by lowering the text before the comparison, which relies on
        // ColumnName giving lower-case names. The parameter is an unsigned char because tolower is
        // undefined for negative values other than EOF.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        columns.push_back(ParseChoice("--output", name, choices));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return columns;
}

// The parser's complaints as GNU programs word them, without its type tags ("1 required TEXT").
std::string UsageText(const CLI::ParseError& error) {
    // The kind of error is told by its class, but the option's name has to be cut out of CLI11's
    // wording: the part before the first colon for a missing argument, the part after ": " for
    // something unexpected. Other errors keep the parser's text.
    const std::string text = error.what();
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error)) {
        return "option '" + text.substr(0, text.find(':')) + "' requires an argument";
    }
    if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
        const size_t colon = text.find(": ");
        const std::string extra = colon == std::string::npos ? text : text.substr(colon + 2);
        if (!extra.empty() && extra.front() == '-') return "unrecognized option '" + extra + "'";
    }
    return text;
}

// Shares an int with the kColumn values in Settings::sortKey. SortEntries handles it itself and
// does not pass it on to SortFileRecords.
enum SortKey : int { kSortPath = -1 };

struct Settings {
    std::vector<std::string> paths;
    OutputOptions output;
    // Replaced only when --jobs is given, by a number from 1 to 256.
    unsigned jobs = DefaultReaders();
    uint64_t minFragments = 0;
    int sortKey = kColumnName;
    bool sorted = true;  // false: in the order of the walk
    bool reverse = false;
    bool quiet = false;
    bool sharedOnly = false;
    std::string volumeMap;  // the PNG to write the FOLDER's volume to; empty for none

    // Decides what is listed, not what is counted: a record left out here still goes into the
    // totals of its folder.
    [[nodiscard]] bool Shows(const FileRecord& record) const {
        return record.fragments >= minFragments && (!sharedOnly || record.hasSharedExtents);
    }
};

// Standard error, after what standard output holds and with the progress line out of the way.
void Complain(Output& out, ProgressLine& progress, const std::string& line) {
    out.Flush();
    progress.Clear();
    std::fprintf(stderr, "tessaly-report: %s\n", line.c_str());
}

std::string ReadError(const UnreadableEntry& entry) {
    // "/home/x/" is shown as "/home/x", while the root "/" keeps its only character.
    const std::string path = entry.path.size() > 1 && entry.path.back() == '/'
                                 ? entry.path.substr(0, entry.path.size() - 1)
                                 : entry.path;
    // The system's own message is preferred where there is an error number. For Replaced the
    // engine's text is used even then.
    const std::string reason = entry.error != 0 && entry.reason != UnreadableReason::Replaced
                                   ? std::string(std::strerror(entry.error))
                                   : UnreadableText(entry);
    return "cannot read '" + EscapeForDisplay(path) + "': " + reason;
}

// The picture of the folder's volume, with the entries analysed below it; false, after saying
// why, when it could not be written.
bool WriteMap(const std::string& file, const FolderNode& folder, Output& out, ProgressLine& progress) {
    // Needs the records of the finished analysis, so it has to be called before the folder is
    // released.
    std::vector<const FileRecord*> entries;
    AppendSubtreeRecords(folder, entries);
    const int fd = open(folder.GetPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    VolumeMap map;
    // A failed open leaves the map without a model, which gives the message about the volume below
    // instead of a picture.
    if (fd >= 0) {
        map = BuildVolumeMapAt(fd, std::move(entries), report::kMapCells);
        close(fd);
    }
    const std::string error =
        map.model ? report::WriteVolumeMapPng(file, *map.model, "Volume map of " + EscapeForDisplay(folder.GetPath()),
                                              map.kernelError)
                  : std::string("the folder's volume cannot be read");
    if (error.empty()) return true;
    Complain(out, progress, EscapeForDisplay(file) + ": " + error);
    return false;
}

void SortEntries(std::vector<const FileRecord*>& entries, const Settings& settings) {
    if (settings.sortKey == kSortPath) {
        // The full paths are built once per entry rather than in every comparison, at the price of
        // holding them all while sorting.
        std::vector<std::pair<std::string, const FileRecord*>> keyed;
        keyed.reserve(entries.size());
        for (const FileRecord* record : entries) keyed.emplace_back(record->FullPath(), record);
        std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
            // Reversing swaps the operands instead of negating the result, which keeps the
            // comparison a strict ordering, as stable_sort requires.
            return settings.reverse ? b.first < a.first : a.first < b.first;
        });
        for (size_t i = 0; i < keyed.size(); ++i) entries[i] = keyed[i].second;
        return;
    }
    SortFileRecords(entries, settings.sortKey, settings.reverse);
}

// Returns 0, or 1 when a path could not be used, an entry could not be read or the volume map
// failed. One failure does not stop the rest from being listed.
int Report(const Settings& settings) {
    Output out;
    ProgressLine progress;
    std::unique_ptr<ReportWriter> writer = MakeWriter(out, settings.output);
    std::vector<ArgumentError> failed;
    int status = 0;

    std::vector<Lookup> folders;
    std::vector<std::unique_ptr<FileRecord>> files;
    // All paths are looked up before anything is listed, so complaints about bad ones come first.
    // They are also kept for Finish, which hands them to the writer.
    for (const std::string& path : settings.paths) {
        Lookup lookup = LookUp(path);
        if (!lookup.error.empty()) {
            const std::string message = lookup.Message(path);
            Complain(out, progress, message);
            failed.push_back({path, message});
            status = 1;
        } else if (lookup.file) {
            files.push_back(std::move(lookup.file));
        } else {
            folders.push_back(std::move(lookup));
        }
    }

    // Run allows one path with --volume-map, so the front one is the file meant. When the lookup
    // failed instead, files is empty too and its own complaint has already been made.
    if (!settings.volumeMap.empty() && folders.empty() && !files.empty()) {
        Complain(out, progress, "--volume-map: " + EscapeForDisplay(settings.paths.front()) + " is not a folder");
        status = 1;
    }

    // The named files first, as filefrag lists them: each one, fragmented or not.
    if (!files.empty()) {
        // Analysed together, their places bound each other's estimates.
        std::vector<FileRecord*> named;
        for (const auto& file : files) named.push_back(file.get());
        BoundEstimatedRecords(named);
        for (FileRecord* file : named) {
            if (file->exactCounts || file->fragments > 1) continue;
            file->fragPercent = 0;  // in one piece, as LookUp says of an exact count
        }
        Totals totals;
        std::vector<const FileRecord*> shown;
        for (const auto& file : files) {
            ++totals.files;
            // Every named file is counted, but only those in more than one piece enter the
            // fragmentation totals, even though the others are listed.
            if (file->fragments > 1) totals.Add(*file);
            if (settings.Shows(*file)) shown.push_back(file.get());
        }
        totals.shown = shown.size();
        if (settings.sorted) SortEntries(shown, settings);
        writer->Begin({}, 0, true);
        for (const FileRecord* file : shown) writer->Entry(*file);
        writer->End(totals);
        out.Flush();
    }

    for (Lookup& lookup : folders) {
        FolderNode* top = lookup.folder;
        Totals totals;
        std::vector<const FileRecord*> kept;
        writer->Begin(top->GetPath(), lookup.blockSize, false);
        // Takes a record exactly once: during the walk if its counts are exact, after it if they
        // are estimated. The totals grow before the filter, so they cover entries that are not
        // shown.
        auto take = [&](const FileRecord& record) {
            totals.Add(record);
            if (!settings.Shows(record)) return;
            ++totals.shown;
            if (settings.sorted) {
                // The pointer stays valid because the folder tree owns the record until the folder
                // is released, after the list has been written.
                kept.push_back(&record);
                writer->Kept(record);
            } else {
                writer->Entry(record);
            }
        };
        AnalysisOptions analysis;
        analysis.readers = settings.jobs;
        analysis.counting = [&](int counted) { progress.Show(0, counted); };
        analysis.scanning = [&](int done, int counted) { progress.Show(done, counted); };
        // Written as each folder is applied, in the order of the walk, unless an order is asked for.
        analysis.applied = [&](const FolderNode& folder, std::span<const UnreadableEntry> unreadable) {
            for (const UnreadableEntry& entry : unreadable) {
                // Another disk mounted below FOLDER is left out, as du -x and find -xdev leave it:
                // it is no fault of reading, and / would otherwise always fail for /proc.
                if (entry.reason == UnreadableReason::OtherMount) continue;
                // Counted ahead of the test for --quiet, which silences the message but leaves the
                // exit status at 1.
                ++totals.unreadable;
                if (!settings.quiet) Complain(out, progress, ReadError(entry));
                writer->Unreadable(entry);
            }
            for (const auto& record : folder.GetFiles()) {
                // Estimated records are passed over here and taken after the walk, since their
                // counts may still change until then.
                if (record->exactCounts) take(*record);
            }
        };
        AnalysisResult result = AnalyseTree(top, analysis);
        // Estimates are final once the walk is done: they come after the others.
        if (result.estimated != 0) {
            for (const FolderNode* folder : result.folders) {
                for (const auto& record : folder->GetFiles()) {
                    if (!record->exactCounts) take(*record);
                }
            }
        }
        progress.Clear();
        totals.folders = result.folders.size();
        totals.files = result.files;
        if (settings.sorted) {
            SortEntries(kept, settings);
            for (const FileRecord* record : kept) writer->Entry(*record);
        }
        writer->End(totals);
        out.Flush();
        // Entries on other mounts were not counted, so they do not affect the status.
        if (totals.unreadable != 0) status = 1;
        // Without a map to write, the first condition ends the test and WriteMap is not called.
        if (!settings.volumeMap.empty() && !WriteMap(settings.volumeMap, *top, out, progress)) status = 1;
        // Printed: the records are not needed again, and memory stays with one FOLDER's results.
        // The last FOLDER's, with the root nodes, are left to the exit, which frees them at once
        // rather than one by one.
        if (&lookup != &folders.back()) top->Release();
    }
    writer->Finish(failed);
    out.Flush();
    return status;
}

// Parses and checks everything before the analysis starts, so wrong usage is reported without any
// listing having been written.
int Run(int argc, char** argv) {
    CLI::App app{"", "tessaly-report"};
    // Removes CLI11's built-in help option, so that the "--help" added below can print this
    // program's own text and "-h" is free for --human.
    app.set_help_flag();
    bool help = false, version = false, all = false, bytes = false, human = false, headings = false;
    Settings settings;
    // Read as plain text, so that ParseNumber, ParseChoice and ParseColumns check the values and
    // word the errors.
    std::string jobs, sort, format = "text", minFragments, columns;
    app.add_flag("--help", help);
    app.add_flag("--version", version);
    app.add_flag("-a,--all", all);
    app.add_flag("-b,--bytes", bytes);
    app.add_flag("-h,--human", human);
    app.add_flag("--extents", settings.output.extents);
    app.add_option("--format", format);
    app.add_option("-j,--jobs", jobs);
    app.add_option("--min-fragments", minFragments);
    app.add_flag("-n,--noheadings", headings);
    app.add_option("-o,--output", columns);
    app.add_flag("-q,--quiet", settings.quiet);
    app.add_flag("-r,--reverse", settings.reverse);
    app.add_flag("--shared", settings.sharedOnly);
    app.add_option("--sort", sort);
    app.add_option("--volume-map", settings.volumeMap);
    app.add_option("PATH", settings.paths);

    try {
        app.parse(argc, argv);
        // Comes before the test for missing paths, so both options work alone. The parse has
        // already succeeded, so an unknown option next to --help is still an error. With both
        // given, help is printed.
        if (help || version) {
            // Through Output, so that help which cannot be written is no success either.
            Output out;
            out.Write(help ? kHelp : "tessaly-report " TESSALY_VERSION "\n");
            out.Flush();
            return 0;
        }
        if (settings.paths.empty()) throw UsageError("no FOLDER or FILE named");
        if (app.count("--volume-map") && settings.paths.size() != 1) {
            throw UsageError("--volume-map takes exactly one FOLDER");
        }
        // An empty name has to be refused here, because in Settings it means that no map was asked
        // for.
        if (app.count("--volume-map") && settings.volumeMap.empty()) throw UsageError("--volume-map needs a FILE");
        if (bytes && human) throw UsageError("--bytes and --human cannot be used together");
        settings.output.units = bytes ? Units::Bytes : human ? Units::Human : Units::List;
        // The variable is true when --noheadings was given, hence the negation.
        settings.output.headings = !headings;
        settings.output.format = ParseChoice<Format>("--format", format,
                                                     {{"text", Format::Text},
                                                      {"csv", Format::Csv},
                                                      {"json", Format::Json},
                                                      {"prometheus", Format::Prometheus}});
        // count tells an option that was given from one that was not: an empty value that was
        // given goes to ParseNumber and is refused, while an absent option keeps its default.
        if (app.count("--jobs")) settings.jobs = static_cast<unsigned>(ParseNumber("--jobs", jobs, 1, 256));
        if (app.count("--min-fragments")) {
            settings.minFragments =
                ParseNumber("--min-fragments", minFragments, 0, std::numeric_limits<uint64_t>::max());
        }
        if (app.count("--output")) settings.output.columns = ParseColumns(columns);
        if (app.count("--sort")) {
            settings.sortKey = ParseChoice<int>("--sort", sort,
                                                {{"name", kColumnName},
                                                 {"size", kColumnSize},
                                                 {"frag", kColumnFrag},
                                                 {"fragments", kColumnFragments},
                                                 {"date", kColumnDate},
                                                 {"path", kSortPath}});
        }
        // Text is always sorted, by name unless told otherwise. The other formats follow the walk
        // and need no list of kept entries, unless --sort or --reverse is given; "--format=csv -r"
        // therefore sorts by name, descending.
        settings.sorted = settings.output.format == Format::Text || app.count("--sort") || settings.reverse;
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "tessaly-report: %s\nTry 'tessaly-report --help' for more information.\n",
                     UsageText(e).c_str());
        return 2;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "tessaly-report: %s\nTry 'tessaly-report --help' for more information.\n", e.what());
        return 2;
    }
    // Handed to the engine on its own rather than in Settings, and before Report makes its first
    // lookup.
    SetHiddenEntries(all);
    return Report(settings);
}

}  // namespace

int main(int argc, char** argv) {
    // Dates in the user's own format, as the desktop program shows them.
    std::setlocale(LC_ALL, "");
    // A closed pipe ends the program quietly, as it ends any filter; a parent may have ignored it.
    std::signal(SIGPIPE, SIG_DFL);
    // Remains 1 when Run throws, since the assignment below is then not reached.
    int status = 1;
    try {
        status = Run(argc, argv);
    } catch (const std::bad_alloc&) {
        // The newline in front leaves a progress line that may still be standing on the terminal.
        std::fputs("\ntessaly-report: out of memory\n", stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "\ntessaly-report: %s\n", e.what());
    }
#ifdef TESSALY_SANITIZE
    // The roots and the last FOLDER's records are left to the exit; the leak check is shown them freed.
    tessaly::g_volumes.DeleteRoots();
#endif
    return status;
}
