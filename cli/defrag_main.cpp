// SPDX-License-Identifier: GPL-2.0-or-later
// tessaly-defrag: the desktop's Defrag commands for terminals, scripts and administrators. Each
// named file, and each fragmented file that an analysis of each named folder finds, goes through
// the engine's defrag job, one file at a time, so that Ctrl+C lets the file under way finish.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/arguments.h"
#include "cli/command_line.h"
#include "cli/defrag_schedule.h"
#include "cli/elevated.h"
#include "cli/json_path.h"
#include "cli/output.h"
#include "cli/path_list.h"
#include "cli/progress_line.h"
#include "engine/analysis.h"
#include "engine/assessor.h"
#include "engine/defrag.h"
#include "engine/extents.h"
#include "engine/volumes.h"
#include "platform/block_device.h"
#include "text/defrag_names.h"
#include "text/defrag_texts.h"
#include "text/text.h"
#include "text/unreadable_text.h"

namespace {

using namespace tessaly;
using namespace tessaly::cli;
using Json = nlohmann::ordered_json;

constexpr const char* kProgram = "tessaly-defrag";
// The version of the JSON document's layout, described in the README and the man page; raised
// whenever a field changes meaning or goes.
constexpr int kDefragSchemaVersion = 1;

constexpr const char* kHelp =
    "Usage: tessaly-defrag [OPTION]... PATH...\n"
    "Defragment each named file, and every fragmented file in each named folder and\n"
    "the folders below it on the same disk, dot files included, through the file\n"
    "system's own interface (ext4, xfs, btrfs, f2fs). On ext4 and xfs a file is\n"
    "moved only into fewer pieces; btrfs and f2fs rewrite it in place and may leave\n"
    "it in more, which is said. Every file not defragmented is listed with the\n"
    "reason; a file that another program has open for writing is left alone.\n"
    "\n"
    "  -n, --dry-run            check each file and say what would be moved,\n"
    "                             moving nothing\n"
    "      --min-fragments=N    only files of at least N fragments\n"
    "      --worth-it           only files whose pieces cost enough read time to be\n"
    "                             worth mending (tessaly-report's verdict worth-it)\n"
    "      --skip-hidden        leave out files and folders whose names begin\n"
    "                             with \".\"\n"
    "  -a, --all                take them (the default; of the two, the last counts)\n"
    "      --allow-unshare      also files that share their data with another file\n"
    "                             or a snapshot, giving each its own copy (takes\n"
    "                             more space)\n"
    "  -t, --target-extent-size=SIZE\n"
    "                           btrfs: rewrite extents smaller than SIZE (32M)\n"
    "  -c, --compress[=ALGO]    btrfs: compress as it rewrites: zlib (the default),\n"
    "                             lzo or zstd\n"
    "\n"
    "A run that a timer starts:\n"
    "      --time-limit=DURATION\n"
    "                           stop once DURATION has passed (90, 90s, 10m, 2h,\n"
    "                             1h30m), between files or between two moves in\n"
    "                             one; the next run starts where this one stopped\n"
    "      --no-resume          start at the beginning, whatever the last run left\n"
    "      --max-rate=RATE      move at most RATE bytes a second (500K, 20M, 1G)\n"
    "      --ionice=CLASS[:N]   I/O priority: idle, best-effort[:0-7],\n"
    "                             realtime[:0-7] or none (keep it); idle when no\n"
    "                             terminal is attached\n"
    "\n"
    "      --format=FORMAT      text (default) or json\n"
    "      --files0-from=FILE   also the paths in FILE, each ended by a NUL byte;\n"
    "                             - for standard input\n"
    "      --volume=DIR         refuse every path that is not on the file system\n"
    "                             mounted at DIR or that reaches it through a\n"
    "                             symbolic link; DIR and each PATH must then be\n"
    "                             absolute, without \".\" or \"..\"\n"
    "      --elevated           the desktop's run as administrator, through\n"
    "                             pkexec: one form only, described in the man page\n"
    "  -q, --quiet              no progress line, and do not name the unreadable\n"
    "                             entries on standard error\n"
    "      --help               display this help and exit\n"
    "      --version            output version information and exit\n"
    "\n"
    "Progress goes to standard error, only when it is a terminal; the per-file\n"
    "results and the summary go to standard output. Ctrl+C or SIGTERM stops after\n"
    "the file under way, prints the summary and ends by that signal (status 130 or\n"
    "143 in a shell). Where a run stopped is kept in /var/lib/tessaly for root,\n"
    "in $XDG_STATE_HOME/tessaly (~/.local/state/tessaly) for others.\n"
    "\n"
    "Exit status: 0 when nothing failed, 1 when a file or a PATH failed (files left\n"
    "as they were for a reason do not count), 2 for a usage error.\n";

std::atomic<bool> g_interrupted{false};
volatile std::sig_atomic_t g_signal = 0;  // the first that stopped the run

void OnInterrupt(int signal) {
    if (g_signal == 0) g_signal = signal;
    g_interrupted.store(true);
}

// A signal ignored at start stays ignored: a background job's SIGINT is not the user's Ctrl+C.
void CatchUnlessIgnored(int signal) {
    struct sigaction old {};
    if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

struct Options {
    bool dryRun = false;
    uint64_t minFragments = 0;
    bool worthIt = false;
    bool skipHidden = false;
    bool allowUnshare = false;
    bool json = false;
    bool quiet = false;
    std::string volume;  // with a trailing slash, or empty
    std::vector<std::string> paths;
    std::vector<PathList0> lists;  // --files0-from, opened; read while the run goes
    bool elevated = false;
    ElevatedRun run;
    std::chrono::seconds timeLimit{0};  // 0: none
    uint64_t maxRate = 0;               // bytes a second; 0: no cap
    std::optional<IoPriority> ioPriority;
    bool noResume = false;
    platform::RewriteOptions rewrite;
};

// Of the lists, only the last one named is read, as of any option given twice; it is opened
// before anything is done, so that one that cannot be read is a usage error, as a wrong option is.
void OpenList(const std::string& source, Options& options) {
    PathList0 list;
    std::string error;
    if (!list.Open(source, error)) throw UsageError("cannot read '" + ShownPath(source) + "': " + error);
    options.lists.push_back(std::move(list));
}

// The desktop's run through pkexec: its shape, or a usage error before any input is read.
Options ParseElevated(int argc, char** argv) {
    Options options;
    options.elevated = true;
    std::string error;
    if (!ParseElevatedRun(argc, argv, options.run, error)) throw UsageError(error);
    options.json = true;
    options.quiet = true;
    options.volume = options.run.volume;
    options.allowUnshare = options.run.allowUnshare;
    OpenList("-", options);
    return options;
}

enum OptionId : int {
    kAll = 'a',
    kCompress = 'c',
    kDryRun = 'n',
    kQuiet = 'q',
    kTargetExtent = 't',
    kMinFragments = 256,
    kAllowUnshare,
    kFormat,
    kFiles0From,
    kVolume,
    kElevated,
    kSkipHidden,
    kTimeLimit,
    kNoResume,
    kMaxRate,
    kIoNice,
    kWorthIt,
};

constexpr OptionSpec kOptions[] = {
    {"dry-run", 'n', false, kDryRun},
    {"min-fragments", 0, true, kMinFragments},
    {"worth-it", 0, false, kWorthIt},
    {"all", 'a', false, kAll},
    {"skip-hidden", 0, false, kSkipHidden},
    {"allow-unshare", 0, false, kAllowUnshare},
    {"target-extent-size", 't', true, kTargetExtent},
    {"compress", 'c', false, kCompress, true},
    {"time-limit", 0, true, kTimeLimit},
    {"no-resume", 0, false, kNoResume},
    {"max-rate", 0, true, kMaxRate},
    {"ionice", 0, true, kIoNice},
    {"format", 0, true, kFormat},
    {"files0-from", 0, true, kFiles0From},
    {"volume", 0, true, kVolume},
    // Known here only to be refused: the elevated run is asked for by its exact first argument.
    {"elevated", 0, false, kElevated},
    {"quiet", 'q', false, kQuiet},
};

Options ParseOptions(int argc, char** argv) {
    if (IsElevatedRun(argc, argv)) return ParseElevated(argc, argv);
    const CommandLine line = ParseCommandLine(kProgram, kHelp, argc, argv, kOptions);
    Options options;
    std::string list;
    for (const GivenOption& option : line.options) {
        const std::string& value = option.value;
        switch (option.id) {
            case kDryRun:
                options.dryRun = true;
                break;
            case kAll:
                options.skipHidden = false;
                break;
            case kSkipHidden:
                options.skipHidden = true;
                break;
            case kTargetExtent: {
                // The kernel takes 32 bits; 4G means "every extent", as btrfs-progs trims it.
                const uint64_t size = ParseByteCount("--target-extent-size", value, false);
                if (size > (uint64_t{4} << 30))
                    throw UsageError("--target-extent-size: '" + value + "' is more than 4G");
                options.rewrite.targetExtentBytes = static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
                break;
            }
            case kCompress:
                // BTRFS_COMPRESS_ZLIB, _LZO, _ZSTD; zlib when none is named, as btrfs-progs has it.
                options.rewrite.compress =
                    value.empty() ? 1
                                  : ParseChoice<uint8_t>("--compress", value, {{"zlib", 1}, {"lzo", 2}, {"zstd", 3}});
                break;
            case kTimeLimit:
                options.timeLimit = ParseDuration("--time-limit", value);
                break;
            case kNoResume:
                options.noResume = true;
                break;
            case kMaxRate:
                options.maxRate = ParseByteCount("--max-rate", value, true);
                break;
            case kIoNice:
                options.ioPriority = ParseIoPriority("--ionice", value);
                break;
            case kQuiet:
                options.quiet = true;
                break;
            case kAllowUnshare:
                options.allowUnshare = true;
                break;
            case kWorthIt:
                options.worthIt = true;
                break;
            case kMinFragments:
                options.minFragments = ParseNumber("--min-fragments", value, 0, std::numeric_limits<uint64_t>::max());
                break;
            case kFormat:
                options.json = ParseChoice<bool>("--format", value, {{"text", false}, {"json", true}});
                break;
            case kFiles0From:
                list = value;
                break;
            case kElevated:
                throw UsageError(std::string(kElevatedOption) + " comes first, in full: " + kElevatedShape);
            case kVolume:
                options.volume = value;
                if (options.volume.front() != '/') throw UsageError("--volume needs an absolute path");
                if (options.volume.back() != '/') options.volume += '/';
                break;
        }
    }
    options.paths = line.operands;
    if (options.paths.empty() && list.empty()) throw UsageError("missing PATH");
    if (!list.empty()) OpenList(list, options);
    return options;
}

std::string Thousands(uint64_t value) {
    std::string text;
    FormatThousands(value, text);
    return text;
}

// Lines of zero-length names said per list; the rest are counted.
constexpr uint64_t kEmptyRunsShown = 10;
// Path errors kept for the JSON document; every one goes to standard error as it comes, so a
// list of a million bad names keeps none of them in memory beyond these.
constexpr size_t kListedPathErrors = 10000;

struct PathErrors {
    struct Entry {
        std::string path;
        std::string message;
        bool shown;  // path is the text to show, not the name
    };
    std::vector<Entry> listed;
    uint64_t count = 0;

    void Add(const std::string& path, const std::string& message, bool shown) {
        if (listed.size() < kListedPathErrors) listed.push_back({path, message, shown});
        ++count;
    }
};

// One PATH, ready to go: its files as defrag targets, or why it cannot be used.
struct Named {
    std::string path;  // as resolved
    Lookup folder;
    std::string file;    // a named file's name in folder.folder; empty for a folder
    uint64_t bytes = 0;  // a named file's size
};

// A path is taken as it is under --volume: absolute, without ".", ".." or empty components.
bool IsPlainAbsolute(const std::string& path) {
    if (path.empty() || path.front() != '/') return false;
    size_t start = 1;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view part(path.data() + start, end - start);
        if (part.empty() && end != path.size()) return false;
        if (part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

Named Resolve(const std::string& argument, const Options& options) {
    Named named;
    std::string real;
    if (char* resolved = realpath(argument.c_str(), nullptr)) {
        real = resolved;
        std::free(resolved);
    } else {
        named.folder.error = errno == ENOENT || errno == ENOTDIR ? "does not exist" : std::strerror(errno);
        return named;
    }
    if (!options.volume.empty()) {
        // The elevated run: the path must name itself, beneath the chosen volume; the open below
        // checks again, on the descriptors, that no link or other mount lies on the way.
        std::string plain = argument;
        while (plain.size() > 1 && plain.back() == '/') plain.pop_back();
        if (!IsPlainAbsolute(argument) || plain != real) {
            named.folder.error = "refused: not a plain absolute path, or a symbolic link on the way";
            return named;
        }
        if ((real + "/").compare(0, options.volume.size(), options.volume) != 0) {
            named.folder.error = "refused: not on the volume " + EscapeForDisplay(options.volume);
            return named;
        }
    }
    named.path = real;
    struct stat status {};
    if (lstat(real.c_str(), &status) != 0) {
        named.folder.error = std::strerror(errno);
        return named;
    }
    if (S_ISDIR(status.st_mode)) {
        named.folder = LookUp(real);
    } else if (S_ISREG(status.st_mode)) {
        named.bytes = static_cast<uint64_t>(status.st_size);
        const size_t slash = real.rfind('/');
        named.file = real.substr(slash + 1);
        named.folder = LookUp(slash == 0 ? "/" : real.substr(0, slash));
    } else {
        named.folder.error = "is not a regular file or a folder";
        return named;
    }
    if (named.folder.folder && !options.volume.empty() && named.folder.folder->GetRoot().GetPath() != options.volume) {
        named.folder.folder = nullptr;
        named.folder.error = "refused: on another mount than " + EscapeForDisplay(options.volume);
    }
    return named;
}

// What a run found of its volumes and where it stopped, for the summary.
struct RunFacts {
    struct Volume {
        std::string path;
        std::optional<bool> rotational;
    };
    std::vector<Volume> volumes;
    uint64_t notStartedBytes = 0;
    size_t pathsNotBegun = 0;
    std::optional<std::string> resumeAt;  // the file the next run starts at ("": a PATH's start)
    std::string resumedFrom;              // where this run started, when it went on from the last
};

// Writes each file's result as it comes, and the summary at the end.
class Writer {
public:
    Writer(Output& out, const Options& options, const std::string& ioPriority) : out_(out), options_(options) {
        if (options_.json)
            out_.Write("{\n  \"schemaVersion\": " + std::to_string(kDefragSchemaVersion) +
                       ", \"program\": \"tessaly-defrag\", \"version\": \"" TESSALY_VERSION "\",\n  \"dryRun\": " +
                       std::string(options_.dryRun ? "true" : "false") + ", \"ioPriority\": \"" + ioPriority +
                       "\",\n  \"files\": [");
    }

    void File(const std::string& path, const DefragFileResult& result) {
        if (options_.json) {
            Json entry;
            PutPath(entry, path);
            const bool wouldMove = options_.dryRun && result.reason == DefragStatus::Done;
            entry["status"] = DefragStatusName(result.reason, options_.dryRun);
            entry["reason"] = wouldMove ? "would be defragmented" : DefragReasonText(result);
            entry["fragmentsBefore"] = result.fragmentsBefore;
            entry["fragmentsAfter"] = result.fragmentsAfter;
            entry["size"] = result.target.bytes;
            if (result.partly != DefragStatus::Done) entry["partly"] = DefragStatusName(result.partly);
            if ((result.reason == DefragStatus::Failed || result.reason == DefragStatus::Refused) &&
                result.error != 0) {
                entry["error"] = std::strerror(result.error);
                entry["errno"] = result.error;
            }
            if (result.leaseError != 0) {
                entry["writersChecked"] = false;
                entry["leaseError"] = std::strerror(result.leaseError);
            }
            out_.Write(std::string(files_ ? ",\n    " : "\n    ") +
                       entry.dump(-1, ' ', false, Json::error_handler_t::replace));
        } else {
            std::string line = EscapeForDisplay(path) + ": ";
            std::string before, after;
            FormatThousands(result.fragmentsBefore, before);
            FormatThousands(result.fragmentsAfter, after);
            if (result.reason == DefragStatus::Done) {
                if (!options_.dryRun) {
                    line += "defragmented, " + before + " fragments before, " + after + " after";
                    if (result.partly != DefragStatus::Done)
                        line += std::string(" (in part: ") + DefragStatusText(result.partly) + ")";
                } else {
                    line += "would be defragmented, " + before + " fragments";
                    if (result.fragmentsAfter < result.fragmentsBefore) line += ", " + after + " in its new place";
                    if (result.partly != DefragStatus::Done)
                        line += std::string(" (in part: ") + DefragStatusText(result.partly) + ")";
                }
            } else if (result.reason == DefragStatus::MorePieces) {
                line += DefragReasonText(result);  // the file was rewritten: what became of it
            } else {
                line += "not defragmented: " + DefragReasonText(result);
            }
            out_.Write(line + "\n");
        }
        ++files_;
    }

    void Finish(const DefragSummary& summary, const PathErrors& errors, const RunFacts& facts) {
        if (!options_.json) {
            if (files_ > 0) out_.Write("\n");
            out_.Write(DefragSummaryText(summary));
            if (summary.timeLimitReached || summary.cancelled) {
                if (facts.notStartedBytes > 0)
                    out_.Write("Size of the files not started: " + HumanSize(facts.notStartedBytes) + "\n");
                if (facts.pathsNotBegun > 0)
                    out_.Write("PATHs not begun: " + std::to_string(facts.pathsNotBegun) + "\n");
            }
            if (facts.resumeAt) {
                out_.Write("The next run starts at: " + EscapeForDisplay(*facts.resumeAt) + "\n");
            }
            if (errors.count > 0) out_.Write("Paths that could not be used: " + std::to_string(errors.count) + "\n");
            return;
        }
        Json skipped = Json::object();
        for (const auto& [reason, count] : summary.skipped) skipped[DefragStatusName(reason)] = count;
        Json partly = Json::object();
        for (const auto& [reason, count] : summary.partly) partly[DefragStatusName(reason)] = count;
        Json failures = Json::array();
        for (const PathErrors::Entry& error : errors.listed) {
            Json entry;
            if (error.shown) {
                entry["path"] = error.path;
            } else {
                PutPath(entry, error.path);
            }
            entry["error"] = error.message;
            failures.push_back(std::move(entry));
        }
        Json totals = {{"files", summary.files.size() + summary.notStarted},
                       {"defragmented", summary.defragmented},
                       {"fragmentsBefore", summary.fragmentsBefore},
                       {"fragmentsAfter", summary.fragmentsAfter},
                       {"notDefragmented", skipped},
                       {"defragmentedInPart", partly},
                       {"writersUnchecked", summary.writersUnchecked},
                       {"cancelled", summary.cancelled},
                       {"timeLimitReached", summary.timeLimitReached},
                       {"notStarted", summary.notStarted},
                       {"notStartedBytes", facts.notStartedBytes},
                       {"pathsNotBegun", facts.pathsNotBegun}};
        if (!facts.resumedFrom.empty()) {
            Json from;
            PutPath(from, facts.resumedFrom);
            totals["resumedFrom"] = from;
        }
        if (facts.resumeAt) {
            Json at;
            PutPath(at, *facts.resumeAt);
            totals["resumeAt"] = at;
        } else {
            totals["resumeAt"] = nullptr;
        }
        Json volumes = Json::array();
        for (const RunFacts::Volume& volume : facts.volumes) {
            Json entry;
            PutPath(entry, volume.path);
            entry["rotational"] = volume.rotational ? Json(*volume.rotational) : Json();
            volumes.push_back(std::move(entry));
        }
        out_.Write(std::string(files_ ? "\n  ],\n" : "],\n") +
                   "  \"summary\": " + totals.dump(-1, ' ', false, Json::error_handler_t::replace) +
                   ",\n  \"volumes\": " + volumes.dump(-1, ' ', false, Json::error_handler_t::replace) +
                   ",\n  \"pathErrors\": " + failures.dump(-1, ' ', false, Json::error_handler_t::replace) +
                   (errors.count > errors.listed.size()
                        ? ",\n  \"pathErrorsNotListed\": " + std::to_string(errors.count - errors.listed.size())
                        : std::string()) +
                   "\n}\n");
    }

private:
    Output& out_;
    const Options& options_;
    size_t files_ = 0;
};

// The desktop's volume must be one of the volumes' own mount points, as the registry lists
// them: compared as text, so that no path the caller chose is looked up with root's rights.
void CheckElevatedVolume(const std::string& volume) {
    for (const FolderNode* root : g_volumes.GetRoots()) {
        if (root->GetPath() == volume) return;
    }
    // Thrown, the usage error passes the caller's owner of the roots, which frees them.
    throw UsageError("--volume=" + ShownPath(volume) + " is not the mount point of a local disk file system");
}

// The order of a PATH's files: by their full path's bytes, so that a resume point is a place
// in that order whether or not its file is still there.
std::string PathOf(const DefragTarget& target) { return target.folder->GetPath() + target.name; }

// A stretch of one PATH's files in that order, [from, to); empty ends are open.
struct Segment {
    size_t argument = 0;
    std::string from, to;
    // Whether path lies in it: from inclusive, to exclusive; an empty bound is the PATH's end.
    [[nodiscard]] bool Holds(const std::string& path) const {
        return (from.empty() || path >= from) && (to.empty() || path < to);
    }
};

// The order a run takes its PATHs in: from where the last one stopped to the end, then round from
// the start to that place, so that each file has its turn however often the runs are stopped.
// A point at a PATH's own place (its start) needs no way round.
std::vector<Segment> Segments(const std::vector<std::string>& paths, const std::optional<ResumePosition>& resume) {
    std::vector<Segment> segments;
    const size_t count = paths.size();
    const size_t first = resume ? resume->argument : 0;
    for (size_t k = 0; k < count; ++k) segments.push_back({(first + k) % count, {}, {}});
    if (resume && !resume->next.empty() && resume->next != paths[first] && count > 0) {
        segments.front().from = resume->next;
        segments.push_back({first, {}, resume->next});
    }
    return segments;
}

int Run(int argc, char** argv) {
    Options options = ParseOptions(argc, argv);
    SetHiddenEntries(!options.skipHidden);
    struct RootsOwner {
        ~RootsOwner() { g_volumes.DeleteRoots(); }
    } rootsOwner;

    UserLookups user;
    ElevatedLookup elevated;
    if (options.elevated) {
        CheckElevatedVolume(options.volume);
        std::string error;
        if (!user.Load(options.run.user, error) || !elevated.Open(options.volume, user, error)) {
            std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
            return 1;
        }
    }

    // A run that nobody watches yields the disk to everything else; the desktop's own run is
    // watched, through pkexec.
    IoPriority priority;
    if (options.ioPriority) {
        priority = *options.ioPriority;
    } else if (!options.elevated && Unattended()) {
        priority.ioClass = IoPriority::Idle;
    }
    if (!SetIoPriority(priority)) {
        std::fprintf(stderr, "%s: cannot set the I/O priority %s: %s\n", kProgram, IoPriorityName(priority).c_str(),
                     std::strerror(errno));
        return 1;
    }

    CatchUnlessIgnored(SIGINT);
    CatchUnlessIgnored(SIGTERM);

    // A resume point belongs to a run given its PATHs on the command line: a list read from a
    // file or a pipe is no set of paths that a later run can be known to share.
    const bool resumable = !options.elevated && options.lists.empty() && !options.paths.empty();
    std::optional<ResumePoint> point;
    std::optional<ResumePosition> resume;
    // Each PATH as its links resolve: its own place in the order, before any file below it.
    std::vector<std::string> resolved;
    auto note = [&](const std::string& text) { std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str()); };
    if (resumable) {
        std::vector<std::string> volumes;
        for (const std::string& path : options.paths) {
            char* real = realpath(path.c_str(), nullptr);
            resolved.push_back(real ? real : path);
            std::free(real);
            volumes.push_back(VolumeIdentityOf(resolved.back()));
        }
        point.emplace(StateFolder(geteuid()), geteuid(), resolved, std::move(volumes));
        if (!options.noResume) {
            std::string why;
            resume = point->Load(why);
            if (!why.empty()) note("ignoring the resume point " + ShownPath(point->file()) + ": " + why);
        }
    }

    Output out;
    Writer writer(out, options, CurrentIoPriorityName());
    ProgressLine progress(options.quiet);
    DefragPace pace(options.timeLimit, options.maxRate);
    DefragOptions defragOptions;
    defragOptions.allowUnsharing = options.allowUnshare;
    defragOptions.dryRun = options.dryRun;
    defragOptions.rewrite = options.rewrite;
    if (pace.HasLimit() || options.maxRate != 0) defragOptions.pace = &pace;
    auto stopNow = [&] { return g_interrupted.load() || pace.OutOfTime(); };

    DefragSummary summary;
    summary.dryRun = options.dryRun;
    PathErrors errors;
    RunFacts facts;
    std::set<std::string> volumesSeen;
    std::unordered_set<std::string> seen;         // each file once, however named
    std::set<std::pair<dev_t, ino_t>> seenFiles;  // the same, for the elevated run's files
    bool failed = false;
    std::optional<ResumePosition> stoppedAt;  // where the next run should go on
    // shown: path is already the text to show (a name too long to keep).
    // quietly: an entry that could not be read, which -q leaves unnamed, as tessaly-report does.
    auto pathError = [&](const std::string& path, const std::string& message, bool shown = false,
                         bool quietly = false) {
        out.Flush();
        progress.Clear();
        if (!quietly) {
            std::fprintf(stderr, "%s: %s: %s\n", kProgram, shown ? path.c_str() : ShownPath(path).c_str(),
                         message.c_str());
        }
        errors.Add(path, message, shown);
        failed = true;
    };
    const std::atomic<bool> never{false};

    // One file's own job; a flag that never rises, so that the file under way always finishes
    // (the time limit stops it between two of the kernel's calls).
    auto defragOne = [&](const std::string& path, DefragJob& job) {
        DefragSummary one = job.Run(never);
        for (DefragFileResult& result : one.files) {
            progress.Clear();
            writer.File(path, result);
            failed = failed || result.reason == DefragStatus::Failed;
            result.target.folder = nullptr;  // the folder goes with the next PATH's analysis
            summary.Add(std::move(result));
        }
        out.Flush();
        // Whether the time limit stopped it, before the file or within it.
        return one.timeLimitReached;
    };

    // A path of the elevated run: a regular file reached as the invoking user reaches it, and
    // opened by the job below that very folder.
    auto elevatedPath = [&](const std::string& path) {
        ReachedFile reached = elevated.Reach(path);
        if (!reached.error.empty()) {
            pathError(path, reached.error);
            return;
        }
        const int folderFd = reached.folderFd;
        if (seenFiles.emplace(reached.device, reached.inode).second) {
            FolderNode folder(std::string(), path.substr(0, path.size() - reached.name.size()), nullptr);
            DefragJob job({{&folder, reached.name, false, 0}}, defragOptions, [folderFd](const FolderNode*) {
                VolumeInfo volume;
                volume.volumeHandle = folderFd;
                return volume;
            });
            defragOne(path, job);
        }
        close(folderFd);
    };

    Assessor assessor;
    // Once per volume: on flash a file in pieces reads about as fast, and a rewrite wears it.
    auto noteVolume = [&](const FolderNode& root) {
        if (!volumesSeen.insert(root.GetPath()).second) return;
        std::optional<bool> rotational;
        if (const int fd = open(root.GetPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
            // The disks at the bottom of the volume's devices (a partition's disk, a loop file's,
            // dm's slaves): any that is not rotational holds some of its data.
            for (const platform::BlockDevice& disk : platform::DevicesOfVolume(fd).disks) {
                if (disk.rotational == 0) rotational = false;
                if (disk.rotational == 1 && !rotational) rotational = true;
            }
            close(fd);
        }
        facts.volumes.push_back({root.GetPath(), rotational});
        // Advice, which --quiet leaves to the JSON document.
        if (rotational == false && !options.quiet) {
            out.Flush();
            progress.Clear();
            note("note: " + ShownPath(root.GetPath()) +
                 " is on a device that is not rotational (an SSD or flash): files in pieces read about as fast "
                 "there, and each rewrite wears it");
        }
    };

    // Whether a fragmented file is taken. A threshold by another measure of what a file's pieces
    // cost joins --min-fragments here.
    auto taken = [&](const DefragTarget& target) { return target.fragments >= options.minFragments; };

    // Where a segment begins: its first file's place, or its PATH's own.
    auto startOf = [&](const Segment& segment) {
        return segment.from.empty() ? resolved[segment.argument] : segment.from;
    };

    // One PATH, or the stretch of its files that a segment names; false when the run stopped in it.
    auto namedPath = [&](const std::string& argument, const Segment* segment) {
        Named named = Resolve(argument, options);
        if (!named.folder.folder) {
            pathError(argument, named.folder.error);
            return true;
        }
        noteVolume(named.folder.folder->GetRoot());
        std::vector<DefragTarget> targets;
        if (named.file.empty()) {
            AnalysisOptions analysis;
            analysis.counting = [&](int counted) {
                if (progress.Due()) progress.Show("Analysing: folders 0 / " + std::to_string(counted));
            };
            analysis.scanning = [&](int done, int counted) {
                if (!progress.Due()) return;
                progress.Show("Analysing: folders " + std::to_string(done) + " / " + std::to_string(counted));
            };
            analysis.cancelled = stopNow;
            AnalysisResult result = AnalyseTree(named.folder.folder, analysis);
            progress.Clear();
            if (stopNow()) {
                // Stopped part way: none of its files is started, and the next run begins here.
                named.folder.folder->Release();
                if (segment) stoppedAt = ResumePosition{segment->argument, startOf(*segment)};
                ++facts.pathsNotBegun;
                return false;
            }
            for (const UnreadableEntry& entry : result.unreadable) {
                // Another mount below is not this disk's to defragment.
                if (IsReadFailure(entry)) pathError(entry.path, UnreadableText(entry), false, options.quiet);
            }
            // Each path made once: a comparison that built both would make millions for a big tree.
            std::vector<std::pair<std::string, DefragTarget>> keyed;
            for (DefragTarget& target : TargetsOfFolderTree(named.folder.folder)) {
                if (taken(target)) keyed.emplace_back(PathOf(target), std::move(target));
            }
            std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            for (auto& [path, target] : keyed) {
                if (!segment || segment->Holds(path)) targets.push_back(std::move(target));
            }
        } else {
            uint64_t fragments = 0;
            if (options.minFragments > 2) {
                // Counted as the list counts; the job counts again when it opens the file.
                uint64_t total = 0, allocated = 0;
                ExtentList extents;
                QueryFileExtents(named.path, fragments, total, allocated, extents);
                if (fragments < options.minFragments) return true;
            }
            DefragTarget target{named.folder.folder, named.file, false, fragments, named.bytes};
            const std::string path = PathOf(target);
            // A named file is its PATH's one place: a segment that starts after it or ends at it
            // leaves it out.
            if (!segment || segment->Holds(path)) targets.push_back(std::move(target));
        }
        if (options.worthIt) {
            size_t left = 0;
            targets = KeepWorthIt(std::move(targets), assessor, left);
            if (left != 0) {
                progress.Clear();
                out.Flush();
                std::fprintf(stderr, "%s: %zu %s not worth mending left as %s (--worth-it)\n", kProgram, left,
                             left == 1 ? "file" : "files", left == 1 ? "it is" : "they are");
            }
        }

        uint64_t total = 0, finished = 0;
        for (const DefragTarget& target : targets) total += target.bytes;
        const auto started = std::chrono::steady_clock::now();
        bool stopped = false;
        for (size_t i = 0; i < targets.size(); ++i) {
            const DefragTarget& target = targets[i];
            const std::string path = PathOf(target);
            if (stopNow()) {
                (g_interrupted.load() ? summary.cancelled : summary.timeLimitReached) = true;
                for (size_t k = i; k < targets.size(); ++k) {
                    ++summary.notStarted;
                    facts.notStartedBytes += targets[k].bytes;
                }
                if (segment) stoppedAt = ResumePosition{segment->argument, path};
                stopped = true;
                break;
            }
            if (!seen.insert(path).second) continue;
            DefragJob job({target}, defragOptions);
            const std::string shown = EscapeForDisplay(target.name);
            job.SetProgress([&](size_t, size_t, const DefragTarget&, uint64_t done, uint64_t bytes) {
                // By bytes over the PATH's files, with the time left at the rate so far.
                if (!progress.Due()) return;
                const uint64_t now = finished + std::min(done, target.bytes ? target.bytes : bytes);
                std::string text = options.dryRun ? "Checking: " : "Defragmenting: ";
                if (total > 0) {
                    text +=
                        HumanSize(now) + " of " + HumanSize(total) + " (" + std::to_string(now * 100 / total) + "%)";
                    if (const auto left = SecondsLeft(now, total, std::chrono::steady_clock::now() - started))
                        text += ", about " + ShortDuration(*left) + " left";
                    text += "; ";
                }
                text += "file " + std::to_string(i + 1) + " / " + std::to_string(targets.size()) + ": " + shown;
                progress.Show(text);
            });
            const size_t results = summary.files.size();
            if (defragOne(path, job)) {
                // Stopped before this file or within it (whole, and the next run takes it again):
                // the files after it are left.
                for (size_t k = summary.files.size() > results ? i + 1 : i; k < targets.size(); ++k) {
                    ++summary.notStarted;
                    facts.notStartedBytes += targets[k].bytes;
                }
                summary.timeLimitReached = true;
                if (segment) stoppedAt = ResumePosition{segment->argument, path};
                stopped = true;
                break;
            }
            finished += target.bytes;
        }
        progress.Clear();
        // Done with: memory stays with one PATH's records.
        named.folder.folder->Release();
        return !stopped;
    };

    auto usePath = [&](const std::string& path) {
        if (options.elevated) {
            elevatedPath(path);
        } else {
            namedPath(path, nullptr);
        }
    };

    if (resume) {
        facts.resumedFrom = resume->next;
        if (!options.quiet)
            note("going on where the last run stopped: " +
                 (resume->next.empty() ? ShownPath(options.paths[resume->argument]) : ShownPath(resume->next)));
    }
    if (resumable) {
        const std::vector<Segment> segments = Segments(resolved, resume);
        for (size_t k = 0; k < segments.size(); ++k) {
            const Segment& segment = segments[k];
            if (stopNow()) {
                (g_interrupted.load() ? summary.cancelled : summary.timeLimitReached) = true;
                stoppedAt = ResumePosition{segment.argument, startOf(segment)};
                for (size_t rest = k; rest < segments.size(); ++rest) {
                    // The wrap-around stretch of a PATH already begun is no PATH of its own.
                    if (rest == 0 || segments[rest].argument != segments.front().argument) ++facts.pathsNotBegun;
                }
                break;
            }
            if (!namedPath(options.paths[segment.argument], &segment)) {
                for (size_t rest = k + 1; rest < segments.size(); ++rest) {
                    if (segments[rest].argument != segments.front().argument) ++facts.pathsNotBegun;
                }
                break;
            }
        }
    } else {
        for (size_t p = 0; p < options.paths.size() && !g_interrupted.load(); ++p) usePath(options.paths[p]);
    }
    for (PathList0& list : options.lists) {
        const std::string source = ShownPath(list.source());
        uint64_t empties = 0, emptyRuns = 0;
        std::string path;
        while (!stopNow()) {
            const PathList0::Name name = list.Next(path, &g_interrupted);
            if (name == PathList0::Name::End) break;
            if (name == PathList0::Name::Error) {
                pathError(list.source(), std::string("cannot read the file names: ") + std::strerror(list.error()));
                break;
            }
            if (options.elevated && list.number() > kMaxElevatedPaths) {
                pathError(list.source(), "more than " + std::to_string(kMaxElevatedPaths) +
                                             " paths in one run: the rest were not read");
                break;
            }
            if (name == PathList0::Name::Empty) {
                // As du says it, with where; a run of them is one line, and only the first few.
                empties += list.empties();
                failed = true;
                if (++emptyRuns <= kEmptyRunsShown) {
                    out.Flush();
                    progress.Clear();
                    std::string line =
                        source + ":" + std::to_string(list.firstEmpty()) + ": invalid zero-length file name";
                    if (list.empties() > 1) line += ", " + Thousands(list.empties()) + " in a row";
                    if (emptyRuns == kEmptyRunsShown) line += "; the further ones are counted, not listed";
                    std::fprintf(stderr, "%s: %s\n", kProgram, line.c_str());
                }
                continue;
            }
            if (name == PathList0::Name::TooLong) {
                pathError(
                    ShownPath(path.substr(0, 100)) + "\xE2\x80\xA6",
                    "file name too long: " + Thousands(list.length()) + " bytes, at most " + Thousands(kMaxPathBytes),
                    true);
                continue;
            }
            usePath(path);
        }
        if (empties > 0) {
            const std::string message = "invalid zero-length file names in " + source + ": " + Thousands(empties);
            if (emptyRuns > kEmptyRunsShown) std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
            errors.Add(std::string(), message, false);
        }
        if (pace.OutOfTime() && !g_interrupted.load()) summary.timeLimitReached = true;
    }
    if (g_interrupted.load()) summary.cancelled = true;
    if (summary.cancelled) summary.timeLimitReached = false;

    // A dry run leaves the point as it found it: nothing it did needs going on from.
    if (point && !options.dryRun) {
        if (stoppedAt) {
            std::string error;
            if (point->Save(*stoppedAt, error)) {
                facts.resumeAt = stoppedAt->next;
            } else {
                out.Flush();
                note("cannot keep the resume point: " + error);
            }
        } else {
            point->Remove();  // every file had its turn: the next run starts at the beginning
        }
    }
    writer.Finish(summary, errors, facts);
    out.Flush();
    return failed ? 1 : 0;
}

// The summary is out; ending by the signal itself tells a shell that the user stopped the run, so
// a loop around it stops too (an exit status of 130 would not).
int RunToTheEnd(int argc, char** argv) {
    const int status = Run(argc, argv);
    if (g_signal == 0) return status;
    const int signal = g_signal;
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(signal);
    return 128 + signal;
}

}  // namespace

int main(int argc, char** argv) { return RunProgram(kProgram, argc, argv, RunToTheEnd); }
