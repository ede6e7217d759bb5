// SPDX-License-Identifier: GPL-2.0-or-later
// tessaly-report: the analysis of Tessaly for terminals and scripts.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/arguments.h"
#include "cli/command_line.h"
#include "cli/free_space_report.h"
#include "cli/history_report.h"
#include "cli/output.h"
#include "cli/path_list.h"
#include "cli/progress_line.h"
#include "cli/volume_map_png.h"
#include "engine/analysis.h"
#include "engine/estimates.h"
#include "engine/record_order.h"
#include "engine/subtree.h"
#include "engine/volume_map.h"
#include "engine/volumes.h"
#include "platform/mounts.h"
#include "text/list_texts.h"
#include "text/text.h"
#include "text/unreadable_text.h"

namespace {

using namespace tessaly;
using namespace tessaly::cli;

// Turns the command line into Settings, then either writes the free pieces of the volumes or
// analyses the named paths and reports on them. Parse settles every default and refuses
// contradictory options before any walk begins. Report looks the paths up, writes the named files
// as one block, and then takes the folders one after another. The records of a folder pass from
// the callbacks of the walk through one lambda into the totals, the history and the writer. The
// exit status starts at 0 and is raised on the way, where 1 outranks 3.
constexpr const char* kHelp = R"(Usage: tessaly-report [OPTION]... PATH...
  or:  tessaly-report [OPTION]... --files0-from=F
Analyse each FOLDER and every folder below it on the same disk, and list the
entries whose clusters lie in more than one piece, with a summary per FOLDER.
Each FILE named is listed too, fragmented or not. A folder named twice, or by
two names (a link, a bind mount), is analysed once.

  -a, --all               also analyse entries whose names begin with "."
  -b, --bytes             sizes in bytes
  -h, --human             sizes in powers of 1024 (1.5K, 12M), rounded up
      --si                sizes in powers of 1000 (1.6k, 13M), rounded up
      --exclude=PATTERN   leave out entries whose name matches PATTERN (shell
                            wildcards), a folder with all below it; repeatable
      --extents           also list each entry's runs
      --files0-from=F     also the PATHs in file F, each ended by a NUL byte;
                            - for standard input
      --format=FORMAT     text (the default), csv, json or prometheus
  -j, --jobs=N            folders read at the same time, 1 to 256
                            (default: the number of cores, at most 8)
      --keep=N            scans of each FOLDER that --save keeps (default 30;
                            0 keeps all)
      --max-depth=N       list only entries at most N levels below FOLDER
                            (its own entries are at 1); the summary counts all
      --min-fragments=N   list only entries of at least N fragments
  -n, --noheadings        leave out the heading and summary lines
  -0, --null              end each text line with NUL, not newline, and give
                            paths as their bytes
  -o, --output=COLUMNS    the columns to list, separated by commas: path,
                            size, frag, fragments, date (default: all five);
                            also verdict, extra (read time), slowdown, avgpiece
      --free-space        instead of the entries, the free space of each
                            PATH's volume as pieces by size (ext4 and xfs,
                            as root)
  -q, --quiet             no progress line, and do not name the unreadable
                            entries on standard error
      --refresh           with --since: a file that lay in one piece in that
                            scan, with the same inode, size and change time
                            now, is not read again (a file changed shortly
                            before it is); after deduplication (duperemove,
                            xfs_io dedupe), analyse without --refresh
  -r, --reverse           descending order
      --save=DB           also keep each FOLDER's scan in the history store DB
                            (a SQLite file, made where missing)
  -s, --summarize         write only the summary of each FOLDER
      --shared            list only entries with runs shared with another
                            file or a snapshot (reflinks on btrfs and xfs)
      --since=DB          compare each FOLDER with its newest earlier scan in
                            DB (made with the same -a): a Change column (new,
                            worse, better, same), and the entries mended or
                            gone since
      --sort=KEY          order of the list: name (the default for text),
                            size, frag, fragments, date or path; without
                            --sort and --reverse, CSV and JSON follow the walk
      --time-style=STYLE  dates in text: long-iso (the default, 2027-01-02
                            17:10), iso, full-iso, locale, or +FORMAT as date
                            takes it; TIME_STYLE sets the default
      --volume-map=FILE   also write a picture of the FOLDER's whole volume
                            to FILE (PNG; one FOLDER only; - for standard
                            output, instead of the list): a cell per range
                            of blocks, colored by what lies there, the
                            legend in its text
      --help              display this help and exit
      --version           output version information and exit

Size is the apparent size, as ls -l gives it (du's apparent size); in text in
KB (1,024 bytes) rounded up unless -b, -h or --si. Frag is the share of an
entry's clusters that begin a fragment: fragments x 100 / clusters, at least 1
for a fragmented entry. CSV holds each path's exact bytes, sizes in bytes,
Frag as a number, dates in ISO 8601 (UTC) and Exact, 0 where the counts are
estimated ("~" in text: btrfs tells only root how long compressed data is on
disk). JSON gives each path as itself when it is UTF-8, else its displayed
form with the exact bytes in base64 in pathBytes.

Exit status:
 0  if every PATH and every entry below it was read,
 1  if a PATH could not be analysed or an entry could not be read,
 2  if the command line was wrong,
 3  if all was read but some entries vanished during the analysis (files
    that come and go); the results are complete for what remained.
)";

// Splits the text at commas and keeps order and repeats: "size,path,size" gives three columns. An
// empty piece, as in "size,,date", goes to ParseChoice like any other name. Change is added to the
// choices by hand, so it is accepted here whether or not --since is given; Parse checks that
// afterwards.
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
        // The parameter is unsigned char because tolower is undefined for the negative values a
        // plain char can have for bytes above 127.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        columns.push_back(ParseChoice("--output", name, choices));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return columns;
}

// Shares the int sortKey with the kColumn values, so it has to differ from all of them:
// SortEntries tests for it first and hands anything else to SortFileRecords.
enum SortKey : int { kSortPath = -1 };

// Every entry read, but some vanished between their listing and their reading: the results are
// whole for what is there. Not 1, so that a scheduled run on a busy folder still updates.
constexpr int kStatusPartial = 3;

// The largest depth there is, so that "depth <= maxDepth" holds for every entry and no separate
// flag for "no limit" is needed.
constexpr uint64_t kAnyDepth = std::numeric_limits<uint64_t>::max();

// Filled by Parse and passed on as const. That does not freeze the list behind the shared pointer:
// reading names moves it forward, so it can be gone through once.
struct Settings {
    std::vector<std::string> paths;
    // --files0-from's list, opened as the command line is read; null for none.
    std::shared_ptr<PathList0> list;
    OutputOptions output;
    unsigned jobs = DefaultReaders();
    // 0 lets every record through, also one without any fragments.
    uint64_t minFragments = 0;
    // One of the kColumn values or kSortPath.
    int sortKey = kColumnName;
    bool sorted = true;  // false: in the order of the walk
    bool reverse = false;
    bool quiet = false;
    bool sharedOnly = false;
    bool all = false;
    uint64_t maxDepth = kAnyDepth;
    std::vector<std::string> excluded;
    std::string volumeMap;  // the PNG to write the FOLDER's volume to, "-" for standard output; empty for none
    std::string save;       // the history store to keep each FOLDER's scan in
    std::string since;      // the history store to compare each FOLDER with
    bool refresh = false;   // map again only the files that may have changed since --since's scan
    unsigned keep = 30;
    bool freeSpace = false;  // --free-space: the volumes' free pieces instead of the entries

    // depth: 1 for an entry of the FOLDER itself, 0 for a named FILE.
    [[nodiscard]] bool Shows(const FileRecord& record, uint64_t depth) const {
        // Filters the list alone; callers add a record to the totals before they ask. With
        // --max-depth=1 an entry directly in the FOLDER (depth 1) is shown and one in a subfolder
        // (depth 2) is not, while a named FILE, at depth 0, passes any limit.
        return output.entries && depth <= maxDepth && record.fragments >= minFragments &&
               (!sharedOnly || record.hasSharedExtents);
    }
};

// Writes nothing: the volume map goes to standard output instead of the list.
class NoWriter final : public ReportWriter {
public:
    // Report makes the same calls whichever writer it holds, so the walk, the totals and the
    // history run as usual while standard output stays free for the picture's bytes.
    void Begin(const std::string&, uint32_t, bool) override {}
    void Entry(const FileRecord&) override {}
    void Unreadable(const UnreadableEntry&) override {}
    void End(const Totals&) override {}
    void Finish(const std::vector<ArgumentError>&) override {}
};

// The levels of folder below top: 0 for top itself.
uint64_t DepthBelow(const FolderNode& top, const FolderNode& folder) {
    // Counts the slashes after top's own path, so folder must be top or lie below it. With paths
    // that end in a slash, top "/data/" and folder "/data/a/b/" leave "a/b/", which makes 2.
    const std::string& path = folder.GetPath();
    return static_cast<uint64_t>(
        std::count(path.begin() + static_cast<std::ptrdiff_t>(top.GetPath().size()), path.end(), '/'));
}

// The mount that holds a FOLDER, by the kernel's mount id of the path.
const platform::Mount* MountOf(const std::string& path, const std::vector<platform::Mount>& mounts) {
    // Null when the id cannot be had or no mount in the list carries it, which is also the outcome
    // for an empty list. The result points into mounts and is good only as long as that vector is
    // unchanged.
    uint64_t id = 0;
    if (!platform::MountIdOfPath(path, id)) return nullptr;
    for (const platform::Mount& mount : mounts) {
        if (mount.id == id) return &mount;
    }
    return nullptr;
}

// "Folders n / m" and the percentage, as the Analyse dialog shows them.
void ShowFolders(ProgressLine& progress, int done, int counted) {
    // Multiplied as 64 bits, since done * 100 would overflow an int above 21,474,836 folders. 37
    // of 120 gives 3700 / 120 = 30. While folders are still being counted done is 0 and the step
    // stays -1, so redrawing then depends on elapsed time alone.
    const int percent = done > 0 && counted > 0 ? static_cast<int>(int64_t{done} * 100 / counted) : -1;
    if (!progress.Due(percent)) return;
    std::string text = FolderProgressText(done, counted);
    if (percent >= 0) text += " (" + std::to_string(percent) + "%)";
    progress.Show(text, percent);
}

// Standard error, after what standard output holds and with the progress line out of the way.
void Complain(Output& out, ProgressLine& progress, const std::string& line) {
    // Flushing first keeps the order right where both streams reach the same terminal: rows
    // already produced appear before the message. Clear also forgets that a line was shown, so the
    // next progress call draws again at once.
    out.Flush();
    progress.Clear();
    std::fprintf(stderr, "tessaly-report: %s\n", line.c_str());
}

std::string ReadError(const UnreadableEntry& entry) {
    // "/data/a/" is named as "/data/a"; the size test keeps the root folder "/" from becoming an
    // empty name.
    const std::string path =
        entry.path.size() > 1 && entry.path.back() == '/' ? entry.path.substr(0, entry.path.size() - 1) : entry.path;
    // The system's own wording is used where there is an error number. Without one, or for
    // Replaced even with one, UnreadableText supplies the reason.
    const std::string reason = entry.error != 0 && entry.reason != UnreadableReason::Replaced
                                   ? std::string(std::strerror(entry.error))
                                   : UnreadableText(entry);
    return "cannot read '" + EscapeForDisplay(path) + "': " + reason;
}

// The picture of the folder's volume, with the entries analysed below it; false, after saying
// why, when it could not be written.
bool WriteMap(const std::string& file, int fd, const FolderNode& folder, Output& out, ProgressLine& progress) {
    // Borrowed pointers into the folder's tree, so the map has to be drawn before Report releases
    // that tree.
    std::vector<const FileRecord*> entries;
    AppendSubtreeRecords(folder, entries);
    // If the folder cannot be opened, map stays as constructed and takes the same branch below as
    // a map that could not be built. O_DIRECTORY makes the open fail if something other than a
    // folder now has this path.
    const int folderFd = open(folder.GetPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    VolumeMap map;
    if (folderFd >= 0) {
        map = BuildVolumeMapAt(folderFd, std::move(entries), cli::kMapCells);
        close(folderFd);
    }
    std::string error;
    if (map.model) {
        error = cli::WriteVolumeMapPng(fd, *map.model, "Volume map of " + EscapeForDisplay(folder.GetPath()),
                                       map.kernelError);
    } else {
        // The caller gives fd up with the call and sets its own copy to -1 afterwards, so this
        // branch, which hands fd to no one, closes it here.
        close(fd);
        error = "the folder's volume cannot be read";
    }
    if (error.empty()) return true;
    Complain(out, progress, (file == "-" ? std::string("standard output") : EscapeForDisplay(file)) + ": " + error);
    return false;
}

// The PATHs of --files0-from after those of the command line; a name that is empty or too long
// is said and makes the status 1, as du says it.
void ReadPathList(PathList0& list, std::vector<std::string>& paths, Output& out, ProgressLine& progress, int& status) {
    // No stop flag is passed to Next, so a read interrupted by a signal is tried again and End
    // means the list really ended. The status is raised to 1 on trouble and otherwise left as it
    // was, so an earlier failure is kept.
    const std::string shown = ShownPath(list.source());
    std::string path;
    for (;;) {
        const PathList0::Name name = list.Next(path);
        if (name == PathList0::Name::End) break;
        if (name == PathList0::Name::Error) {
            // The names read before the error stay in paths and are still analysed.
            Complain(out, progress, "cannot read '" + shown + "': " + std::strerror(list.error()));
            status = 1;
            break;
        }
        if (name == PathList0::Name::Empty) {
            // One message covers a whole run of empty names. For the bytes "a", NUL, NUL, NUL,
            // "b", NUL the names are numbered 1 to 4, the second and third are empty, and the
            // single message gives number 2.
            Complain(out, progress,
                     shown + ":" + std::to_string(list.firstEmpty()) + ": invalid zero-length file name");
            status = 1;
            continue;
        }
        if (name == PathList0::Name::TooLong) {
            // The first 100 bytes are enough to recognise the name, and the "…" after them says
            // that it goes on.
            Complain(out, progress, ShownPath(path.substr(0, 100)) + "\xE2\x80\xA6: file name too long");
            status = 1;
            continue;
        }
        paths.push_back(path);
    }
}

// Reorders the pointers in place; the records themselves do not move. Paths compare byte by byte,
// without regard to the locale, so "B" comes before "a".
void SortEntries(std::vector<const FileRecord*>& entries, const Settings& settings) {
    if (settings.sortKey == kSortPath) {
        // Each full path is built once and kept beside its record, because building it inside the
        // comparison would repeat the work many times over for a long list.
        std::vector<std::pair<std::string, const FileRecord*>> keyed;
        keyed.reserve(entries.size());
        for (const FileRecord* record : entries) keyed.emplace_back(record->FullPath(), record);
        // Descending order swaps the operands instead of reversing the sorted list, so records
        // with equal paths keep their relative order in both directions.
        std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
            return settings.reverse ? b.first < a.first : a.first < b.first;
        });
        for (size_t i = 0; i < keyed.size(); ++i) entries[i] = keyed[i].second;
        return;
    }
    SortFileRecords(entries, settings.sortKey, settings.reverse);
}

// Things that can fail cheaply come first: the map's file, the history store, then the lookups. A
// failure of the first two ends the run with 1, whereas a PATH that fails is noted and the rest go
// on. Beyond that point the status is gathered and returned at the end.
int Report(const Settings& settings) {
    Output out;
    ProgressLine progress(settings.quiet);
    // The volume map's file is opened first, so that one that cannot be written is found before
    // a long walk, not after it.
    int mapFd = -1;
    if (settings.volumeMap == "-") {
        mapFd = STDOUT_FILENO;
    } else if (!settings.volumeMap.empty()) {
        // An existing file is emptied at this moment, not when the picture is written. The mode
        // 0666 is narrowed by the umask.
        mapFd = open(settings.volumeMap.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (mapFd < 0) {
            Complain(out, progress, EscapeForDisplay(settings.volumeMap) + ": " + std::strerror(errno));
            return 1;
        }
    }
    // An unusable store is said before anything is analysed or written.
    ReportHistory history;
    history.SetKeep(settings.keep);
    history.SetKeepRuns(settings.output.extents);
    history.SetRefresh(settings.refresh);
    if (std::string message; !history.Open(settings.save, settings.since, message)) {
        Complain(out, progress, message);
        // Standard output is not Report's to close here; a file it opened itself is.
        if (mapFd >= 0 && mapFd != STDOUT_FILENO) close(mapFd);
        return 1;
    }
    NoWriter noWriter;
    std::unique_ptr<ReportWriter> ownWriter = MakeWriter(out, settings.output);
    // Decided while mapFd still holds the descriptor, since it is set to -1 after the first
    // folder. From here on everything goes through writer, so no later step has to ask where the
    // map goes.
    ReportWriter* writer = mapFd == STDOUT_FILENO ? static_cast<ReportWriter*>(&noWriter) : ownWriter.get();
    std::vector<ArgumentError> failed;
    int status = 0;

    // A copy, because the names from the list are appended and settings is const.
    std::vector<std::string> paths = settings.paths;
    if (settings.list) ReadPathList(*settings.list, paths, out, progress, status);

    std::vector<Lookup> folders;
    std::vector<std::unique_ptr<FileRecord>> files;
    // Each folder and file once, however it is named (a link, a bind mount, a trailing slash):
    // twice would list it twice and give node_exporter series it rejects.
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const std::string& path : paths) {
        struct stat named {};
        // stat follows links, so a link and its target give the same device and inode, and the
        // second one is skipped. When stat fails nothing is inserted and the path goes on to
        // LookUp, so a missing path named twice is looked up twice.
        if (stat(path.c_str(), &named) == 0 && !seen.insert({named.st_dev, named.st_ino}).second) continue;
        Lookup lookup = LookUp(path);
        if (!lookup.error.empty()) {
            const std::string message = lookup.Message(path);
            Complain(out, progress, message);
            // Kept as well as printed: the writer receives all failed arguments together in
            // Finish.
            failed.push_back({path, message});
            status = 1;
        } else if (lookup.file) {
            // files owns these records; the vectors named and shown below borrow plain pointers to
            // them, so files must not change while those are in use.
            files.push_back(std::move(lookup.file));
        } else {
            folders.push_back(std::move(lookup));
        }
    }

    // The named files first, as filefrag lists them: each one, fragmented or not.
    if (!files.empty()) {
        // Analysed together, their places bound each other's estimates.
        std::vector<FileRecord*> named;
        for (const auto& file : files) named.push_back(file.get());
        BoundEstimatedRecords(named);
        for (FileRecord* file : named) {
            // Has to follow the bounding, since it judges by the fragment count that is left
            // afterwards. Exact counts and entries in several pieces keep their percentage.
            if (file->exactCounts || file->fragments > 1) continue;
            file->fragPercent = 0;  // in one piece, as LookUp says of an exact count
        }
        Totals totals;
        std::vector<const FileRecord*> shown;
        for (const auto& file : files) {
            // Every named file is counted, but only a fragmented one is added to the sums: three
            // files of which one has 4 fragments make files 3 with a single Add. Whether a file is
            // listed is a separate question, answered by Shows.
            ++totals.files;
            if (file->fragments > 1) totals.Add(*file);
            if (settings.Shows(*file, 0)) shown.push_back(file.get());
        }
        totals.shown = shown.size();
        if (settings.sorted) SortEntries(shown, settings);
        // The empty path and the block size 0 stand for "no folder": the true marks the block of
        // named files, where each folder below passes false.
        writer->Begin({}, 0, true);
        for (const FileRecord* file : shown) writer->Entry(*file);
        writer->End(totals);
        out.Flush();
    }

    // For the other formats the vector is empty, MountOf finds nothing, and the writer gets no
    // Mount call.
    const std::vector<platform::Mount> mounts =
        settings.output.format == Format::Prometheus ? platform::Mounts() : std::vector<platform::Mount>();
    for (Lookup& lookup : folders) {
        FolderNode* top = lookup.folder;
        Totals totals;
        // Pointers into top's tree, collected during the walk when the list is sorted and used
        // until its entries are written.
        std::vector<const FileRecord*> kept;
        // The writer is called in a fixed order for each folder: Begin, Mount if there is one,
        // SetChanges, then the entries and unreadable ones, and End last. SetChanges with null
        // follows End to let go of this folder's comparison.
        writer->Begin(top->GetPath(), lookup.blockSize, false);
        if (const platform::Mount* mount = MountOf(top->GetPath(), mounts)) {
            std::string point = mount->root;
            // "/srv/" becomes "/srv", while "/" keeps its only character.
            if (point.size() > 1) point.pop_back();  // as mountinfo gives it, without the trailing slash
            writer->Mount(point, mount->source, mount->fsType);
        }
        std::string note;
        // Comes before the walk because the history is handed records as soon as folders are
        // applied. The result may be null, when there is nothing to compare with; otherwise it is
        // read again after history.Finish.
        const FolderChanges* changes = history.BeginFolder(*top, lookup.blockSize, settings.all, note);
        if (!note.empty()) Complain(out, progress, note);
        writer->SetChanges(changes);
        // Everything counted passes through here. The totals and the history take the record
        // before the filter, so --min-fragments or --summarize shortens the list without changing
        // the summary or what is saved. What passes the filter is either held for sorting or
        // written at once.
        auto take = [&](const FileRecord& record, uint64_t depth) {
            totals.Add(record);
            history.Record(record);
            if (!settings.Shows(record, depth)) return;
            ++totals.shown;
            if (settings.sorted) {
                kept.push_back(&record);
                writer->Kept(record);
            } else {
                writer->Entry(record);
            }
        };
        // The callbacks below capture this pass's locals by reference, among them totals, kept and
        // top, so analysis must not be used beyond this turn of the loop.
        AnalysisOptions analysis;
        analysis.readers = settings.jobs;
        analysis.baseline = history.Whole();
        analysis.keepWhole = history.KeepsWhole();
        // A done of 0 tells ShowFolders that the total is still growing, and it shows no
        // percentage.
        analysis.counting = [&](int counted) { ShowFolders(progress, 0, counted); };
        analysis.scanning = [&](int done, int counted) { ShowFolders(progress, done, counted); };
        // Written as each folder is applied, in the order of the walk, unless an order is asked for.
        analysis.applied = [&](const FolderNode& folder, std::span<const UnreadableEntry> unreadable) {
            for (const UnreadableEntry& entry : unreadable) {
                // Entries that IsReadFailure turns down are neither counted nor mentioned, so they
                // do not affect the status.
                if (!IsReadFailure(entry)) continue;
                ++totals.unreadable;
                // A vanished entry is counted in both sums, as unreadable and as vanished; the
                // status below needs the second to tell files that come and go from real failures.
                // --quiet drops the message, while the count and the writer's record of it remain.
                if (entry.reason == UnreadableReason::Vanished) ++totals.vanished;
                if (!settings.quiet) Complain(out, progress, ReadError(entry));
                writer->Unreadable(entry);
            }
            // The folder's own depth plus one for the entries in it: those directly in top get 0 +
            // 1 = 1, the numbering that Shows expects.
            const uint64_t depth = DepthBelow(*top, folder) + 1;
            for (const auto& record : folder.GetFiles()) {
                // Estimated records are passed over here and picked up after the walk by the
                // opposite test, so neither loop takes a record that belongs to the other.
                // Unsorted output therefore has the exact entries first, in walk order, and the
                // estimated ones after them.
                if (record->exactCounts) take(*record, depth);
            }
        };
        // A steady clock, so that setting the system time during a long walk does not distort the
        // duration. The time of finishing, further down, needs the calendar and is taken from the
        // system clock.
        const auto began = std::chrono::steady_clock::now();
        AnalysisResult result = AnalyseTree(top, analysis);
        // Estimates are final once the walk is done: they come after the others.
        if (result.estimated != 0) {
            for (const FolderNode* folder : result.folders) {
                const uint64_t depth = DepthBelow(*top, *folder) + 1;
                for (const auto& record : folder->GetFiles()) {
                    if (!record->exactCounts) take(*record, depth);
                }
            }
        }
        // The list may go to the same terminal as the progress line, whose remains would otherwise
        // stand in front of the first row.
        progress.Clear();
        totals.folders = result.folders.size();
        totals.files = result.files;
        // Covers the walk and the estimated records, but not the sorting below.
        totals.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        totals.finished =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        // Called before fragmentedChange is read and before the summary is written, so both come
        // after the history has seen the complete result.
        history.Finish(result);
        if (changes) {
            totals.compared = true;
            totals.fragmentedChange = changes->fragmentedChange;
        }
        if (settings.sorted) {
            // Sorting has to wait until now, when the last record, estimated ones included, is in
            // kept.
            SortEntries(kept, settings);
            for (const FileRecord* record : kept) writer->Entry(*record);
        }
        writer->End(totals);
        writer->SetChanges(nullptr);
        out.Flush();
        // A real failure sets 1 whatever came before, while vanished entries set 3 only over a 0.
        // So a folder with vanished files followed by one with an unreadable file ends in 1, and
        // so does the opposite order.
        if (!totals.ReadWhole()) {
            status = 1;
        } else if (totals.vanished != 0 && status == 0) {
            status = kStatusPartial;
        }
        // The list is already flushed at this point, so a store that cannot be written costs the
        // status but not the output.
        if (std::string message; !history.Save(*top, result, message)) {
            Complain(out, progress, message);
            status = 1;
        }
        if (mapFd >= 0 && !WriteMap(settings.volumeMap, mapFd, *top, out, progress)) status = 1;
        // Marks the map as dealt with, whether it was written or not. Without this the close after
        // the loop would act on a descriptor that WriteMap was given.
        mapFd = -1;
        // Printed: the records are not needed again, and memory stays with one FOLDER's results.
        // The last FOLDER's, with the root nodes, are left to the exit, which frees them at once
        // rather than one by one.
        if (&lookup != &folders.back()) top->Release();
    }
    // A map asked for whose FOLDER could not be analysed: nothing was drawn.
    if (mapFd >= 0 && mapFd != STDOUT_FILENO) close(mapFd);
    // Reached even when no PATH could be analysed, so the writer can still finish its output and
    // include the failed arguments.
    writer->Finish(failed);
    out.Flush();
    return status;
}

// An option with a short form has that letter's code as its id; the long-only ones start at 256,
// above any single byte, so the two kinds cannot collide. kExtents, for instance, is 257. A new id
// needs a row in kOptions and a case in Parse.
enum OptionId : int {
    kNull = '0',
    kAll = 'a',
    kBytes = 'b',
    kHuman = 'h',
    kJobs = 'j',
    kNoHeadings = 'n',
    kOutput = 'o',
    kQuiet = 'q',
    kReverse = 'r',
    kSummarize = 's',
    kExclude = 256,
    kExtents,
    kFiles0From,
    kFormat,
    kMaxDepth,
    kMinFragments,
    kShared,
    kSi,
    kSort,
    kTimeStyle,
    kVolumeMap,
    kKeep,
    kSave,
    kSince,
    kFreeSpace,
    kRefresh,
};

// Each row holds the long name, the short letter or 0 for none, whether a value follows, and the
// id that Parse switches on. The rows marked true are those whose case reads the value.
constexpr OptionSpec kOptions[] = {
    {"all", 'a', false, kAll},
    {"bytes", 'b', false, kBytes},
    {"human", 'h', false, kHuman},
    {"si", 0, false, kSi},
    {"exclude", 0, true, kExclude},
    {"extents", 0, false, kExtents},
    // In the order of tessaly-defrag's, so that getopt_long names an ambiguous --f's choices alike.
    {"format", 0, true, kFormat},
    {"files0-from", 0, true, kFiles0From},
    {"jobs", 'j', true, kJobs},
    {"keep", 0, true, kKeep},
    {"max-depth", 0, true, kMaxDepth},
    {"min-fragments", 0, true, kMinFragments},
    {"noheadings", 'n', false, kNoHeadings},
    {"null", '0', false, kNull},
    {"output", 'o', true, kOutput},
    {"quiet", 'q', false, kQuiet},
    {"refresh", 0, false, kRefresh},
    {"reverse", 'r', false, kReverse},
    {"save", 0, true, kSave},
    {"summarize", 's', false, kSummarize},
    {"shared", 0, false, kShared},
    {"since", 0, true, kSince},
    {"sort", 0, true, kSort},
    {"time-style", 0, true, kTimeStyle},
    {"volume-map", 0, true, kVolumeMap},
    {"free-space", 0, false, kFreeSpace},
};

// ls's and du's styles, or +FORMAT.
void ParseTimeStyle(const std::string& option, const std::string& text, OutputOptions& output) {
    // "+%F" gives the format "%F". A "+" alone is too short for this branch and goes to
    // ParseChoice with the named styles.
    if (text.size() > 1 && text.front() == '+') {
        output.timeStyle = TimeStyle::Format;
        output.timeFormat = text.substr(1);
        return;
    }
    output.timeStyle = ParseChoice<TimeStyle>(option, text,
                                              {{"long-iso", TimeStyle::LongIso},
                                               {"iso", TimeStyle::Iso},
                                               {"full-iso", TimeStyle::FullIso},
                                               {"locale", TimeStyle::Locale},
                                               {"+FORMAT", TimeStyle::Format}});
}

// Gathers all options first and checks their combinations afterwards, because they may come in any
// order. A contradiction is thrown as UsageError, before anything is analysed.
Settings Parse(int argc, char** argv) {
    const CommandLine line = ParseCommandLine("tessaly-report", kHelp, argc, argv, kOptions);
    Settings settings;
    // As ls and du: the environment's style unless the command line gives one.
    if (const char* style = std::getenv("TIME_STYLE"); style && *style) {
        std::string_view given(style);
        // ls's "posix-" prefix applies the style outside the POSIX locale: here it always applies.
        while (given.substr(0, 6) == "posix-") given.remove_prefix(6);
        // Done before the options are gone through, so that a --time-style there overwrites what
        // the environment gave.
        ParseTimeStyle("TIME_STYLE", std::string(given), settings.output);
    }
    enum class Sizes { List, Bytes, Human, Si };
    Sizes sizes = Sizes::List;
    // The different size options in the order given, each once. "-b -b" leaves one name and is
    // accepted; "-b -h" leaves two, which the check below refuses by name.
    std::vector<const char*> sizeOptions;
    // These tell a value that was asked for from the same value as a default: --sort=name changes
    // nothing in sortKey, yet it makes CSV sorted.
    bool sortGiven = false, columnsGiven = false;
    std::string files0From;
    // An option given again overwrites its earlier value, except --exclude, which adds to a list,
    // and the size options, which are also remembered for the check.
    for (const GivenOption& option : line.options) {
        const std::string& value = option.value;
        switch (option.id) {
            case kAll:
                settings.all = true;
                break;
            case kBytes:
            case kHuman:
            case kSi: {
                const char* name = option.id == kBytes ? "--bytes" : option.id == kHuman ? "--human" : "--si";
                if (std::find_if(sizeOptions.begin(), sizeOptions.end(),
                                 [&](const char* given) { return std::strcmp(given, name) == 0; }) == sizeOptions.end())
                    sizeOptions.push_back(name);
                sizes = option.id == kBytes ? Sizes::Bytes : option.id == kHuman ? Sizes::Human : Sizes::Si;
                break;
            }
            case kExclude:
                settings.excluded.push_back(value);  // each one counts, as du's
                break;
            case kExtents:
                settings.output.extents = true;
                break;
            case kFiles0From:
                files0From = value;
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
            case kMaxDepth:
                settings.maxDepth = ParseNumber("--max-depth", value, 0, std::numeric_limits<uint64_t>::max());
                break;
            case kMinFragments:
                settings.minFragments = ParseNumber("--min-fragments", value, 0, std::numeric_limits<uint64_t>::max());
                break;
            case kNoHeadings:
                settings.output.headings = false;
                settings.output.summaries = false;
                break;
            case kNull:
                settings.output.lineNul = true;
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
                // int is named as the type because the choices mix the kColumn values with
                // kSortPath, which comes from another enum.
                settings.sortKey = ParseChoice<int>("--sort", value,
                                                    {{"name", kColumnName},
                                                     {"size", kColumnSize},
                                                     {"frag", kColumnFrag},
                                                     {"fragments", kColumnFragments},
                                                     {"date", kColumnDate},
                                                     {"path", kSortPath}});
                sortGiven = true;
                break;
            case kSummarize:
                // Shows then turns down every record, while the walk still counts each one for the
                // summary.
                settings.output.entries = false;
                break;
            case kTimeStyle:
                ParseTimeStyle("--time-style", value, settings.output);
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
            case kRefresh:
                settings.refresh = true;
                break;
        }
    }
    // Of the lists, only the last one named is opened, as of any option given twice.
    if (!files0From.empty()) {
        // Opened while the command line is being checked, so an unreadable list is refused like a
        // wrong option. The names are read later, in Report.
        settings.list = std::make_shared<PathList0>();
        std::string error;
        if (!settings.list->Open(files0From, error)) {
            throw UsageError("cannot read '" + ShownPath(files0From) + "': " + error);
        }
    }
    settings.paths = line.operands;
    // A list is enough without operands, even if it proves to hold no names.
    if (settings.paths.empty() && !settings.list) throw UsageError("no FOLDER or FILE named");
    if (!settings.volumeMap.empty()) {
        // Any list is refused, since how many names it holds is not known before it is read.
        if (settings.paths.size() != 1 || settings.list) throw UsageError("--volume-map takes exactly one FOLDER");
        // As gzip refuses to: a picture's bytes would only garble the screen.
        if (settings.volumeMap == "-" && isatty(STDOUT_FILENO) == 1) {
            throw UsageError("--volume-map=-: a PNG is not written to a terminal");
        }
        struct stat status {};
        // A path that stat cannot reach is let through; the lookup in Report gives the reason.
        if (stat(settings.paths.front().c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
            throw UsageError("--volume-map: '" + EscapeForDisplay(settings.paths.front()) +
                             "' is not a folder; the map is of a FOLDER's volume");
        }
    }
    if (sizeOptions.size() > 1) {
        throw UsageError(std::string(sizeOptions[0]) + " and " + sizeOptions[1] + " cannot be used together");
    }
    if (settings.output.lineNul && settings.output.format != Format::Text) {
        throw UsageError("--null applies to text; CSV and JSON give each path's bytes already");
    }
    if (settings.freeSpace && (!settings.save.empty() || !settings.since.empty() || !settings.volumeMap.empty())) {
        throw UsageError("--free-space analyses no entries: it takes no --save, --since or --volume-map");
    }
    // Looked up before Change is appended below, so it is found here only if --output asked for
    // it.
    const bool changeColumn = std::find(settings.output.columns.begin(), settings.output.columns.end(),
                                        Column::Change) != settings.output.columns.end();
    if (changeColumn && settings.since.empty()) throw UsageError("--output=change needs --since");
    if (settings.refresh && settings.since.empty()) throw UsageError("--refresh needs --since");
    // Columns chosen with --output stay exactly as chosen, also with --since.
    if (!settings.since.empty() && !columnsGiven) settings.output.columns.push_back(Column::Change);
    settings.output.units = sizes == Sizes::Bytes   ? Units::Bytes
                            : sizes == Sizes::Human ? Units::Human
                            : sizes == Sizes::Si    ? Units::Si
                                                    : Units::List;
    // CSV without --sort and --reverse is written as the walk goes. With -r alone it is sorted by
    // name, descending, as sortKey still has its default.
    settings.sorted = settings.output.format == Format::Text || sortGiven || settings.reverse;
    return settings;
}

int Run(int argc, char** argv) {
    // The hidden and exclude rules are set outside Settings and have to be in place before Report
    // starts looking at paths. The free space branch makes its own Output and flushes it before
    // returning, as Report does with its own.
    const Settings settings = Parse(argc, argv);
    SetHiddenEntries(settings.all);
    SetExcludedNames(settings.excluded);
    if (settings.freeSpace) {
        Output out;
        const int status = WriteFreeSpace(out, settings.output.format, settings.output.units, settings.paths);
        out.Flush();
        return status;
    }
    return Report(settings);
}

}  // namespace

// Run does not catch the UsageError that Parse throws, so it travels up to RunProgram.
int main(int argc, char** argv) { return RunProgram("tessaly-report", argc, argv, Run); }
