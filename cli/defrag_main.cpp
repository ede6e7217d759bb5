// SPDX-License-Identifier: GPL-2.0-or-later
// tessaly-defrag: the desktop's Defrag commands for terminals, scripts and administrators. Each
// named file, and each fragmented file that an analysis of each named folder finds, goes through
// the engine's defrag job, one file at a time, so that Ctrl+C lets the file under way finish.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
#include "cli/elevated.h"
#include "cli/json_path.h"
#include "cli/output.h"
#include "cli/path_list.h"
#include "cli/progress_line.h"
#include "engine/analysis.h"
#include "engine/assessor.h"
#include "engine/defrag.h"
#include "engine/defrag_texts.h"
#include "engine/defrag_names.h"
#include "engine/extents.h"
#include "engine/text.h"
#include "engine/volumes.h"

namespace {

using namespace tessaly;
using namespace tessaly::cli;
using Json = nlohmann::ordered_json;

constexpr const char* kProgram = "tessaly-defrag";

constexpr const char* kHelp =
    "Usage: tessaly-defrag [OPTION]... PATH...\n"
    "Defragment each named file, and every fragmented file in each named folder and the folders\n"
    "below it on the same disk, through the file system's own interface (ext4, xfs, btrfs, f2fs).\n"
    "On ext4 and xfs a file is moved only into fewer pieces; btrfs and f2fs rewrite it in place\n"
    "and may leave it in more, which is said. Every file not defragmented is listed with the reason.\n"
    "\n"
    "  -n, --dry-run            check each file and say what would be moved, moving nothing\n"
    "      --min-fragments=N    only files of at least N fragments\n"
    "      --worth-it           only files whose pieces cost enough read time to be worth\n"
    "                             mending (tessaly-report's verdict worth-it)\n"
    "  -a, --all                also files and folders whose names begin with \".\"\n"
    "      --allow-unshare      also files that share their data with another file or a\n"
    "                             snapshot, giving each its own copy (takes more space)\n"
    "      --format=FORMAT      text (default) or json\n"
    "      --files0-from=FILE   also the paths in FILE, each ended by a NUL byte; - for standard\n"
    "                             input\n"
    "      --volume=DIR         refuse every path that is not on the file system mounted at DIR\n"
    "                             or that reaches it through a symbolic link\n"
    "      --elevated           the desktop's run as administrator, through pkexec: one form\n"
    "                             only, described in the man page\n"
    "  -q, --quiet              no progress line, even on a terminal\n"
    "      --help               display this help and exit\n"
    "      --version            output version information and exit\n"
    "\n"
    "Progress goes to standard error, only when it is a terminal; the per-file results and the\n"
    "summary go to standard output. Ctrl+C or SIGTERM stops after the file under way, prints the\n"
    "summary and ends by that signal (status 130 or 143 in a shell).\n"
    "\n"
    "Exit status: 0 when nothing failed, 1 when a file or a PATH failed (files left as they were\n"
    "for a reason do not count), 2 for a usage error.\n";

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
    bool all = false;
    bool allowUnshare = false;
    bool json = false;
    bool quiet = false;
    std::string volume;  // with a trailing slash, or empty
    std::vector<std::string> paths;
    std::vector<PathList0> lists;  // --files0-from, opened; read while the run goes
    bool elevated = false;
    ElevatedRun run;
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
    kDryRun = 'n',
    kQuiet = 'q',
    kMinFragments = 256,
    kAllowUnshare,
    kFormat,
    kFiles0From,
    kVolume,
    kElevated,
    kWorthIt,
};

constexpr OptionSpec kOptions[] = {
    {"dry-run", 'n', false, kDryRun},
    {"min-fragments", 0, true, kMinFragments},
    {"worth-it", 0, false, kWorthIt},
    {"all", 'a', false, kAll},
    {"allow-unshare", 0, false, kAllowUnshare},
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
                options.all = true;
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
    std::string file;  // a named file's name in folder.folder; empty for a folder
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

// Writes each file's result as it comes, and the summary at the end.
class Writer {
public:
    Writer(Output& out, const Options& options) : out_(out), options_(options) {
        if (options_.json)
            out_.Write("{\n  \"version\": \"" TESSALY_VERSION "\",\n  \"dryRun\": " +
                       std::string(options_.dryRun ? "true" : "false") + ",\n  \"files\": [");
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
            if (result.partly != DefragStatus::Done) entry["partly"] = DefragStatusName(result.partly);
            if ((result.reason == DefragStatus::Failed || result.reason == DefragStatus::Refused) &&
                result.error != 0) {
                entry["error"] = std::strerror(result.error);
                entry["errno"] = result.error;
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

    void Finish(const DefragSummary& summary, const PathErrors& errors) {
        if (!options_.json) {
            if (files_ > 0) out_.Write("\n");
            out_.Write(DefragSummaryText(summary));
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
                       {"cancelled", summary.cancelled},
                       {"notStarted", summary.notStarted}};
        out_.Write(std::string(files_ ? "\n  ],\n" : "],\n") +
                   "  \"summary\": " + totals.dump(-1, ' ', false, Json::error_handler_t::replace) +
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

int Run(int argc, char** argv) {
    Options options = ParseOptions(argc, argv);
    SetHiddenEntries(options.all);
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

    CatchUnlessIgnored(SIGINT);
    CatchUnlessIgnored(SIGTERM);

    Output out;
    Writer writer(out, options);
    ProgressLine progress(options.quiet);
    DefragOptions defragOptions;
    defragOptions.allowUnsharing = options.allowUnshare;
    defragOptions.dryRun = options.dryRun;

    DefragSummary summary;
    summary.dryRun = options.dryRun;
    PathErrors errors;
    std::unordered_set<std::string> seen;         // each file once, however named
    std::set<std::pair<dev_t, ino_t>> seenFiles;  // the same, for the elevated run's files
    bool failed = false;
    // shown: path is already the text to show (a name too long to keep).
    auto pathError = [&](const std::string& path, const std::string& message, bool shown = false) {
        out.Flush();
        progress.Clear();
        std::fprintf(stderr, "%s: %s: %s\n", kProgram, shown ? path.c_str() : ShownPath(path).c_str(), message.c_str());
        errors.Add(path, message, shown);
        failed = true;
    };
    const std::atomic<bool> never{false};

    // One file's own job; a flag that never rises, so that the file under way always finishes.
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
    auto namedPath = [&](const std::string& argument) {
        Named named = Resolve(argument, options);
        if (!named.folder.folder) {
            pathError(argument, named.folder.error);
            return;
        }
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
            analysis.cancelled = [] { return g_interrupted.load(); };
            AnalysisResult result = AnalyseTree(named.folder.folder, analysis);
            progress.Clear();
            for (const UnreadableEntry& entry : result.unreadable) {
                // Another mount below is not this disk's to defragment.
                if (IsReadFailure(entry)) pathError(entry.path, UnreadableText(entry));
            }
            for (DefragTarget& target : TargetsOfFolderTree(named.folder.folder)) {
                if (target.fragments >= options.minFragments) targets.push_back(std::move(target));
            }
        } else {
            uint64_t fragments = 0;
            if (options.minFragments > 2) {
                // Counted as the list counts; the job counts again when it opens the file.
                uint64_t total = 0, allocated = 0;
                ExtentList extents;
                QueryFileExtents(named.path, fragments, total, allocated, extents);
                if (fragments < options.minFragments) return;
            }
            targets.push_back({named.folder.folder, named.file, false, fragments});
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

        for (size_t i = 0; i < targets.size(); ++i) {
            if (g_interrupted.load()) {
                summary.cancelled = true;
                summary.notStarted += targets.size() - i;
                break;
            }
            const DefragTarget& target = targets[i];
            const std::string path = target.folder->GetPath() + target.name;
            if (!seen.insert(path).second) continue;
            DefragJob job({target}, defragOptions);
            const std::string shown = EscapeForDisplay(target.name);
            job.SetProgress([&](size_t, size_t, const DefragTarget&, uint64_t done, uint64_t total) {
                std::string text =
                    "File " + std::to_string(i + 1) + " / " + std::to_string(targets.size()) + ": " + shown;
                if (total > 0) text += " (" + std::to_string(done * 100 / total) + "%)";
                progress.Show(text);
            });
            defragOne(path, job);
        }
        progress.Clear();
        // Done with: memory stays with one PATH's records.
        named.folder.folder->Release();
    };

    auto usePath = [&](const std::string& path) {
        if (options.elevated) {
            elevatedPath(path);
        } else {
            namedPath(path);
        }
    };

    for (size_t p = 0; p < options.paths.size() && !g_interrupted.load(); ++p) usePath(options.paths[p]);
    for (PathList0& list : options.lists) {
        const std::string source = ShownPath(list.source());
        uint64_t empties = 0, emptyRuns = 0;
        std::string path;
        while (!g_interrupted.load()) {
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
    }
    if (g_interrupted.load()) summary.cancelled = true;
    writer.Finish(summary, errors);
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
