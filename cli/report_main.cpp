// SPDX-License-Identifier: GPL-2.0-or-later
// tessaly-report: the analysis of Tessaly for terminals and scripts.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/command_line.h"
#include "cli/free_space_report.h"
#include "cli/history_report.h"
#include "cli/output.h"
#include "cli/progress_line.h"
#include "cli/volume_map_png.h"
#include "engine/analysis.h"
#include "engine/estimates.h"
#include "engine/list_texts.h"
#include "engine/record_order.h"
#include "engine/subtree.h"
#include "engine/text.h"
#include "engine/volume_map.h"
#include "engine/volumes.h"

namespace {

using namespace tessaly;
using namespace tessaly::cli;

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
      --keep=N            scans of each FOLDER that --save keeps (default 30;
                            0 keeps all)
      --min-fragments=N   list only entries of at least N fragments
  -n, --noheadings        leave out the heading lines
  -o, --output=COLUMNS    the columns to list, separated by commas: path,
                            size, frag, fragments, date (default: all five);
                            also verdict, extra (read time), slowdown, avgpiece
      --free-space        instead of the entries, the free space of each
                            PATH's volume as pieces by size (ext4 and xfs,
                            as root)
  -q, --quiet             do not name the unreadable entries on standard error
  -r, --reverse           descending order
      --save=DB           also keep each FOLDER's scan in the history store DB
                            (a SQLite file, made where missing)
      --shared            list only entries with runs shared with another
                            file or a snapshot (reflinks on btrfs and xfs)
      --since=DB          compare each FOLDER with its newest earlier scan in
                            DB (made with the same -a): a Change column (new,
                            worse, better, same), and the entries mended or
                            gone since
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

std::vector<Column> ParseColumns(const std::string& text) {
    std::vector<std::pair<const char*, Column>> choices;
    for (Column column : kAllColumns) choices.emplace_back(ColumnName(column), column);
    choices.emplace_back(ColumnName(Column::Change), Column::Change);
    for (Column column : kAnswerColumns) choices.emplace_back(ColumnName(column), column);
    std::vector<Column> columns;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        columns.push_back(ParseChoice("--output", name, choices));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return columns;
}

enum SortKey : int { kSortPath = -1 };

struct Settings {
    std::vector<std::string> paths;
    OutputOptions output;
    unsigned jobs = DefaultReaders();
    uint64_t minFragments = 0;
    int sortKey = kColumnName;
    bool sorted = true;  // false: in the order of the walk
    bool reverse = false;
    bool quiet = false;
    bool sharedOnly = false;
    bool all = false;
    std::string volumeMap;  // the PNG to write the FOLDER's volume to; empty for none
    std::string save;       // the history store to keep each FOLDER's scan in
    std::string since;      // the history store to compare each FOLDER with
    unsigned keep = 30;
    bool freeSpace = false;  // --free-space: the volumes' free pieces instead of the entries

    [[nodiscard]] bool Shows(const FileRecord& record) const {
        return record.fragments >= minFragments && (!sharedOnly || record.hasSharedExtents);
    }
};

// "Folders n / m" and the percentage, as the Analyse dialog shows them.
void ShowFolders(ProgressLine& progress, int done, int counted) {
    const int percent = done > 0 && counted > 0 ? static_cast<int>(int64_t{done} * 100 / counted) : -1;
    if (!progress.Due(percent)) return;
    std::string text = FolderProgressText(done, counted);
    if (percent >= 0) text += " (" + std::to_string(percent) + "%)";
    progress.Show(text, percent);
}

// Standard error, after what standard output holds and with the progress line out of the way.
void Complain(Output& out, ProgressLine& progress, const std::string& line) {
    out.Flush();
    progress.Clear();
    std::fprintf(stderr, "tessaly-report: %s\n", line.c_str());
}

std::string ReadError(const UnreadableEntry& entry) {
    const std::string path =
        entry.path.size() > 1 && entry.path.back() == '/' ? entry.path.substr(0, entry.path.size() - 1) : entry.path;
    const std::string reason = entry.error != 0 && entry.reason != UnreadableReason::Replaced
                                   ? std::string(std::strerror(entry.error))
                                   : UnreadableText(entry);
    return "cannot read '" + EscapeForDisplay(path) + "': " + reason;
}

// The picture of the folder's volume, with the entries analysed below it; false, after saying
// why, when it could not be written.
bool WriteMap(const std::string& file, const FolderNode& folder, Output& out, ProgressLine& progress) {
    std::vector<const FileRecord*> entries;
    AppendSubtreeRecords(folder, entries);
    const int fd = open(folder.GetPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    VolumeMap map;
    if (fd >= 0) {
        map = BuildVolumeMapAt(fd, std::move(entries), cli::kMapCells);
        close(fd);
    }
    const std::string error =
        map.model ? cli::WriteVolumeMapPng(file, *map.model, "Volume map of " + EscapeForDisplay(folder.GetPath()),
                                           map.kernelError)
                  : std::string("the folder's volume cannot be read");
    if (error.empty()) return true;
    Complain(out, progress, EscapeForDisplay(file) + ": " + error);
    return false;
}

void SortEntries(std::vector<const FileRecord*>& entries, const Settings& settings) {
    if (settings.sortKey == kSortPath) {
        std::vector<std::pair<std::string, const FileRecord*>> keyed;
        keyed.reserve(entries.size());
        for (const FileRecord* record : entries) keyed.emplace_back(record->FullPath(), record);
        std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
            return settings.reverse ? b.first < a.first : a.first < b.first;
        });
        for (size_t i = 0; i < keyed.size(); ++i) entries[i] = keyed[i].second;
        return;
    }
    SortFileRecords(entries, settings.sortKey, settings.reverse);
}

int Report(const Settings& settings) {
    Output out;
    ProgressLine progress;
    // An unusable store is said before anything is analysed or written.
    ReportHistory history;
    history.SetKeep(settings.keep);
    history.SetKeepRuns(settings.output.extents);
    if (std::string message; !history.Open(settings.save, settings.since, message)) {
        Complain(out, progress, message);
        return 1;
    }
    std::unique_ptr<ReportWriter> writer = MakeWriter(out, settings.output);
    std::vector<ArgumentError> failed;
    int status = 0;

    std::vector<Lookup> folders;
    std::vector<std::unique_ptr<FileRecord>> files;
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
        std::string note;
        const FolderChanges* changes = history.BeginFolder(*top, lookup.blockSize, settings.all, note);
        if (!note.empty()) Complain(out, progress, note);
        writer->SetChanges(changes);
        auto take = [&](const FileRecord& record) {
            totals.Add(record);
            history.Record(record);
            if (!settings.Shows(record)) return;
            ++totals.shown;
            if (settings.sorted) {
                kept.push_back(&record);
                writer->Kept(record);
            } else {
                writer->Entry(record);
            }
        };
        AnalysisOptions analysis;
        analysis.readers = settings.jobs;
        analysis.counting = [&](int counted) { ShowFolders(progress, 0, counted); };
        analysis.scanning = [&](int done, int counted) { ShowFolders(progress, done, counted); };
        // Written as each folder is applied, in the order of the walk, unless an order is asked for.
        analysis.applied = [&](const FolderNode& folder, std::span<const UnreadableEntry> unreadable) {
            for (const UnreadableEntry& entry : unreadable) {
                if (!IsReadFailure(entry)) continue;
                ++totals.unreadable;
                if (!settings.quiet) Complain(out, progress, ReadError(entry));
                writer->Unreadable(entry);
            }
            for (const auto& record : folder.GetFiles()) {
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
        history.Finish(result);
        if (changes) {
            totals.compared = true;
            totals.fragmentedChange = changes->fragmentedChange;
        }
        if (settings.sorted) {
            SortEntries(kept, settings);
            for (const FileRecord* record : kept) writer->Entry(*record);
        }
        writer->End(totals);
        writer->SetChanges(nullptr);
        out.Flush();
        if (totals.unreadable != 0) status = 1;
        if (std::string message; !history.Save(*top, result, message)) {
            Complain(out, progress, message);
            status = 1;
        }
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

enum OptionId : int {
    kAll = 'a',
    kBytes = 'b',
    kHuman = 'h',
    kJobs = 'j',
    kNoHeadings = 'n',
    kOutput = 'o',
    kQuiet = 'q',
    kReverse = 'r',
    kExtents = 256,
    kFormat,
    kMinFragments,
    kShared,
    kSort,
    kVolumeMap,
    kKeep,
    kSave,
    kSince,
    kFreeSpace,
};

constexpr OptionSpec kOptions[] = {
    {"all", 'a', false, kAll},
    {"bytes", 'b', false, kBytes},
    {"human", 'h', false, kHuman},
    {"extents", 0, false, kExtents},
    {"format", 0, true, kFormat},
    {"jobs", 'j', true, kJobs},
    {"keep", 0, true, kKeep},
    {"min-fragments", 0, true, kMinFragments},
    {"noheadings", 'n', false, kNoHeadings},
    {"output", 'o', true, kOutput},
    {"quiet", 'q', false, kQuiet},
    {"reverse", 'r', false, kReverse},
    {"save", 0, true, kSave},
    {"shared", 0, false, kShared},
    {"since", 0, true, kSince},
    {"sort", 0, true, kSort},
    {"volume-map", 0, true, kVolumeMap},
    {"free-space", 0, false, kFreeSpace},
};

Settings Parse(int argc, char** argv) {
    const CommandLine line = ParseCommandLine("tessaly-report", kHelp, argc, argv, kOptions);
    Settings settings;
    bool bytes = false, human = false, sortGiven = false, columnsGiven = false;
    for (const GivenOption& option : line.options) {
        const std::string& value = option.value;
        switch (option.id) {
            case kAll:
                settings.all = true;
                break;
            case kBytes:
                bytes = true;
                break;
            case kHuman:
                human = true;
                break;
            case kExtents:
                settings.output.extents = true;
                break;
            case kFormat:
                settings.output.format = ParseChoice<Format>("--format", value,
                                                             {{"text", Format::Text},
                                                              {"csv", Format::Csv},
                                                              {"json", Format::Json},
                                                              {"prometheus", Format::Prometheus}});
                break;
            case kJobs:
                settings.jobs = static_cast<unsigned>(ParseNumber("--jobs", value, 1, 256));
                break;
            case kMinFragments:
                settings.minFragments = ParseNumber("--min-fragments", value, 0, std::numeric_limits<uint64_t>::max());
                break;
            case kNoHeadings:
                settings.output.headings = false;
                break;
            case kOutput:
                settings.output.columns = ParseColumns(value);
                columnsGiven = true;
                break;
            case kQuiet:
                settings.quiet = true;
                break;
            case kReverse:
                settings.reverse = true;
                break;
            case kShared:
                settings.sharedOnly = true;
                break;
            case kSort:
                settings.sortKey = ParseChoice<int>("--sort", value,
                                                    {{"name", kColumnName},
                                                     {"size", kColumnSize},
                                                     {"frag", kColumnFrag},
                                                     {"fragments", kColumnFragments},
                                                     {"date", kColumnDate},
                                                     {"path", kSortPath}});
                sortGiven = true;
                break;
            case kVolumeMap:
                settings.volumeMap = value;
                break;
            case kKeep:
                settings.keep = static_cast<unsigned>(ParseNumber("--keep", value, 0, 1'000'000));
                break;
            case kSave:
                settings.save = value;
                break;
            case kSince:
                settings.since = value;
                break;
            case kFreeSpace:
                settings.freeSpace = true;
                break;
        }
    }
    settings.paths = line.operands;
    if (settings.paths.empty()) throw UsageError("no FOLDER or FILE named");
    if (!settings.volumeMap.empty() && settings.paths.size() != 1) {
        throw UsageError("--volume-map takes exactly one FOLDER");
    }
    if (bytes && human) throw UsageError("--bytes and --human cannot be used together");
    if (settings.freeSpace && (!settings.save.empty() || !settings.since.empty() || !settings.volumeMap.empty())) {
        throw UsageError("--free-space analyses no entries: it takes no --save, --since or --volume-map");
    }
    const bool changeColumn = std::find(settings.output.columns.begin(), settings.output.columns.end(),
                                        Column::Change) != settings.output.columns.end();
    if (changeColumn && settings.since.empty()) throw UsageError("--output=change needs --since");
    if (!settings.since.empty() && !columnsGiven) settings.output.columns.push_back(Column::Change);
    settings.output.units = bytes ? Units::Bytes : human ? Units::Human : Units::List;
    settings.sorted = settings.output.format == Format::Text || sortGiven || settings.reverse;
    return settings;
}

int Run(int argc, char** argv) {
    const Settings settings = Parse(argc, argv);
    SetHiddenEntries(settings.all);
    if (settings.freeSpace) {
        Output out;
        const int status = WriteFreeSpace(out, settings.output.format, settings.output.units, settings.paths);
        out.Flush();
        return status;
    }
    return Report(settings);
}

}  // namespace

int main(int argc, char** argv) { return RunProgram("tessaly-report", argc, argv, Run); }
