// SPDX-License-Identifier: GPL-2.0-or-later
// tessaly-defrag: the desktop's Defrag commands for terminals, scripts and administrators. Each
// named file, and each fragmented file that an analysis of each named folder finds, goes through
// the engine's defrag job, one file at a time, so that Ctrl+C lets the file under way finish.

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/analysis.h"
#include "engine/defrag.h"
#include "engine/defrag_names.h"
#include "engine/extents.h"
#include "engine/text.h"
#include "engine/volumes.h"
#include "report/output.h"
#include "report/arguments.h"

namespace {

using namespace tessaly;
using namespace tessaly::report;
using Json = nlohmann::ordered_json;

// Turns the command line into a list of paths and takes them one at a time: a path is resolved to
// a folder of the engine and perhaps a file name, its defrag targets are gathered, and a job is
// run for each target. Results go through the writer to standard output as they come, while
// progress and path errors go to standard error. A signal just sets a flag, which is read between
// files, between paths and by the analysis. The engine's records live until the path's folder is
// released, so a result kept for the summary gives up its folder pointer first.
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
    "  -a, --all                also files and folders whose names begin with \".\"\n"
    "      --allow-unshare      also files that share their data with another file or a\n"
    "                             snapshot, giving each its own copy (takes more space)\n"
    "      --format=FORMAT      text (default) or json\n"
    "      --files0-from=FILE   also the paths in FILE, each ended by a NUL byte; - for standard\n"
    "                             input\n"
    "      --volume=DIR         refuse every path that is not on the file system mounted at DIR\n"
    "                             or that reaches it through a symbolic link\n"
    "  -q, --quiet              no progress line, even on a terminal\n"
    "      --help               display this help and exit\n"
    "      --version            output version information and exit\n"
    "\n"
    "Progress goes to standard error, only when it is a terminal; the per-file results and the\n"
    "summary go to standard output. Ctrl+C stops after the file under way and still prints the\n"
    "summary.\n"
    "\n"
    "Exit status: 0 when nothing failed, 1 when a file or a PATH failed (files left as they were\n"
    "for a reason do not count), 2 for a usage error.\n";

// Set by the signal handler and read by the loops in Run and by the analysis's cancelled callback.
// The running defrag job is not given this flag, so it does not stop halfway through a file.
std::atomic<bool> g_interrupted{false};

// Runs inside a signal handler, where little more than a store to a lock-free atomic is allowed.
// Printing or cleaning up belongs in Run, which sees the flag at its next check.
void OnInterrupt(int) { g_interrupted.store(true); }

// Ends the program with status 2 through exit, so destructors of local objects do not run. It is
// called from ParseOptions and ReadPaths0, before Run has any roots, jobs or output to clean up.
[[noreturn]] void UsageError(const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram, message.c_str(), kProgram);
    std::exit(2);
}

struct Options {
    bool dryRun = false;
    // 0 sets no limit, since every fragment count is at least 0.
    uint64_t minFragments = 0;
    bool all = false;
    bool allowUnshare = false;
    bool json = false;
    bool quiet = false;
    std::string volume;  // with a trailing slash, or empty
    std::vector<std::string> paths;
};

// Accepts decimal digits alone and leaves value untouched on failure. The digits are checked first
// because strtoull would also take leading spaces and a sign, and would turn "-1" into the largest
// 64-bit number.
bool ParseCount(const char* text, uint64_t& value) {
    if (!text || !*text) return false;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text, &end, 10);
    // 18446744073709551615 still fits; one more makes strtoull return that same maximum, so only
    // errno tells the two apart. That is why errno is cleared before the call.
    if (errno == ERANGE || *end) return false;
    value = parsed;
    return true;
}

// Appends the NUL-separated paths of a file, or of standard input for "-", to those already there.
// The whole source is read into memory first. Newlines are kept as part of a path, since they are
// legal in file names.
void ReadPaths0(const std::string& source, std::vector<std::string>& paths) {
    std::string data;
    if (source == "-") {
        data.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(source, std::ios::binary);
        if (!in) UsageError("cannot read '" + EscapeForDisplay(source) + "': " + std::strerror(errno));
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\0', start);
        if (end == std::string::npos) end = data.size();
        // Empty entries are dropped, and a last path without its NUL still counts: "a", NUL, NUL,
        // "b" gives "a" and "b".
        if (end > start) paths.push_back(data.substr(start, end - start));
        start = end + 1;
    }
}

// Reads the options first, then the paths named on the command line, then those from the
// --files0-from sources. Since the sources are opened after the option loop, a wrong option is
// reported before standard input is waited for.
Options ParseOptions(int argc, char** argv) {
    // Options without a short form are numbered from 256, beyond any character value, so they
    // cannot collide with 'n', 'a' or 'q' in the switch.
    enum { kMinFragments = 256, kAllowUnshare, kFormat, kFiles0From, kVolume, kHelpOption, kVersion };
    static const option longOptions[] = {
        {"dry-run", no_argument, nullptr, 'n'},
        {"min-fragments", required_argument, nullptr, kMinFragments},
        {"all", no_argument, nullptr, 'a'},
        {"allow-unshare", no_argument, nullptr, kAllowUnshare},
        {"format", required_argument, nullptr, kFormat},
        {"files0-from", required_argument, nullptr, kFiles0From},
        {"volume", required_argument, nullptr, kVolume},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, kHelpOption},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    std::vector<std::string> from0;
    // getopt's own messages are turned off, as UsageError words them and sets the exit status.
    opterr = 0;
    for (;;) {
        // Remembers the argument about to be read. In a cluster such as "-nx" optind does not move
        // on until the last letter is done, so this still points at the cluster when the 'x' is
        // refused.
        const int previous = optind;
        // The "+" stops at the first argument that is no option, so options must come before the
        // first PATH; a "-n" after it is taken as a path. The ":" makes a missing argument return
        // ':' rather than '?'.
        const int c = getopt_long(argc, argv, "+:naq", longOptions, nullptr);
        if (c == -1) break;
        switch (c) {
            case 'n': options.dryRun = true; break;
            case 'a': options.all = true; break;
            case 'q': options.quiet = true; break;
            case kAllowUnshare: options.allowUnshare = true; break;
            case kMinFragments:
                if (!ParseCount(optarg, options.minFragments)) {
                    UsageError(std::string("invalid --min-fragments value '") + optarg +
                               "': a whole number from 0 to 18446744073709551615");
                }
                break;
            case kFormat:
                if (std::strcmp(optarg, "text") == 0) options.json = false;
                else if (std::strcmp(optarg, "json") == 0) options.json = true;
                else UsageError(std::string("invalid --format value '") + optarg + "': text or json");
                break;
            case kFiles0From: from0.emplace_back(optarg); break;
            case kVolume:
                options.volume = optarg;
                if (options.volume.empty() || options.volume.front() != '/') UsageError("--volume needs an absolute path");
                // The closing slash lets Resolve compare whole path components and compare the
                // value directly with the path of a mount's root.
                if (options.volume.back() != '/') options.volume += '/';
                break;
            case kHelpOption:
                std::fputs(kHelp, stdout);
                // Help that could not be written, for example to a full disk, ends with status 1.
                // The flush is needed because the text may still be in stdio's buffer, where no
                // error has shown yet.
                std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
            case kVersion:
                std::printf("%s %s\n", kProgram, TESSALY_VERSION);
                std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
            case ':': UsageError(std::string("option '") + argv[optind - 1] + "' requires an argument");
            default: {
                std::string given = previous < argc ? argv[previous] : "";
                if (given.rfind("--", 0) != 0) UsageError(std::string("invalid option -- '") + static_cast<char>(optopt) + "'");
                // For a long option, getopt_long leaves optopt at 0 when the name is unknown and
                // sets it to the option's value when an argument was given to one that takes none.
                // So "--all=x" is reported as "--all" not allowing an argument, and "--foo" as
                // unrecognized.
                if (optopt != 0) UsageError("option '" + given.substr(0, given.find('=')) + "' doesn't allow an argument");
                UsageError("unrecognized option '" + given + "'");
            }
        }
    }
    for (int i = optind; i < argc; ++i) options.paths.emplace_back(argv[i]);
    for (const std::string& source : from0) ReadPaths0(source, options.paths);
    // Tested after the sources are read, so a list from --files0-from that holds no path is a
    // usage error too.
    if (options.paths.empty()) UsageError("missing PATH");
    return options;
}

// "File 3 / 120: name (40%)", rewritten in place; only for a person watching a terminal.
class ProgressLine {
public:
    explicit ProgressLine(bool quiet) : enabled_(!quiet && isatty(STDERR_FILENO) == 1) {}

    void Show(const std::string& text) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        // At most one redraw in 100 ms. The first text after Clear is drawn at once, because
        // shown_ is then false.
        if (shown_ && now - drawn_ < std::chrono::milliseconds(100)) return;
        drawn_ = now;
        // The carriage return goes back to the start of the line and the escape sequence erases
        // what a longer earlier text left behind it.
        std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
        shown_ = true;
    }
    // Must come before anything else is printed to the terminal, or that text would run on from
    // the progress line. Calling it with nothing shown writes nothing.
    void Clear() {
        if (shown_) std::fputs("\r\x1b[K", stderr);
        shown_ = false;
    }

private:
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point drawn_{};
};

// "path" is the path itself when it is UTF-8; otherwise its display form, with the exact bytes
// in "pathBytes" (base64), so that every path in the output can be opened.
void PutPath(Json& object, const std::string& path) {
    if (IsValidUtf8(path)) {
        object["path"] = path;
    } else {
        object["path"] = EscapeForDisplay(path);
        object["pathBytes"] = Base64(path);
    }
}

// One PATH, ready to go: its files as defrag targets, or why it cannot be used.
struct Named {
    std::string path;  // as resolved
    Lookup folder;
    std::string file;  // a named file's name in folder.folder; empty for a folder
};

// A path is taken as it is under --volume: absolute, without ".", ".." or empty components.
bool IsPlainAbsolute(const std::string& path) {
    // "/a/b" and "/a/b/" pass, as does "/"; "/a//b", "/a/./b" and "a/b" do not. This looks at the
    // text alone; links are found by Resolve, which compares the path with what realpath returns.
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

// Returns either a folder with an optional file name, or a null folder with the reason in
// folder.error; the caller tests the folder pointer. Without --volume, links in the argument are
// followed and the resolved path is used from here on.
Named Resolve(const std::string& argument, const Options& options) {
    Named named;
    std::string real;
    if (char* resolved = realpath(argument.c_str(), nullptr)) {
        real = resolved;
        std::free(resolved);
    } else {
        // ENOTDIR means that a component before the last is a file, as in "notes.txt/x", so to the
        // user that path does not exist either.
        named.folder.error = errno == ENOENT || errno == ENOTDIR ? "does not exist" : std::strerror(errno);
        return named;
    }
    if (!options.volume.empty()) {
        // The elevated run: the path must name itself, beneath the chosen volume; the open below
        // checks again, on the descriptors, that no link or other mount lies on the way.
        std::string plain = argument;
        while (plain.size() > 1 && plain.back() == '/') plain.pop_back();
        // realpath returns no trailing slash, so those of the argument are removed before the
        // comparison. Any link on the way makes the two differ.
        if (!IsPlainAbsolute(argument) || plain != real) {
            named.folder.error = "refused: not a plain absolute path, or a symbolic link on the way";
            return named;
        }
        // The slash added to the path makes the volume itself match and keeps neighbours out: for
        // the volume "/mnt/data/", "/mnt/data" passes while "/mnt/database" differs at its tenth
        // character.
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
        // "/home/a/b.txt" becomes the folder "/home/a" and the name "b.txt". For a file directly
        // under the root the slash is at 0, and the part before it would be empty, hence "/".
        const size_t slash = real.rfind('/');
        named.file = real.substr(slash + 1);
        named.folder = LookUp(slash == 0 ? "/" : real.substr(0, slash));
    } else {
        named.folder.error = "is not a regular file or a folder";
        return named;
    }
    // A path can begin with the volume's name and still lie on a disk mounted further down, such
    // as "/mnt/data/usb". The root that the lookup found tells them apart, and clearing the folder
    // makes the caller report the error.
    if (named.folder.folder && !options.volume.empty() && named.folder.folder->GetRoot().GetPath() != options.volume) {
        named.folder.folder = nullptr;
        named.folder.error = "refused: on another mount than " + EscapeForDisplay(options.volume);
    }
    return named;
}

// Writes each file's result as it comes, and the summary at the end.
class Writer {
public:
    // Opens the JSON document and its "files" array by hand, so entries can be written as files
    // finish instead of being held in memory. Finish must follow, as it closes both. The options
    // are kept by reference and must outlive the writer.
    Writer(Output& out, const Options& options) : out_(out), options_(options) {
        if (options_.json) out_.Write("{\n  \"version\": \"" TESSALY_VERSION "\",\n  \"dryRun\": " +
                                      std::string(options_.dryRun ? "true" : "false") + ",\n  \"files\": [");
    }

    void File(const std::string& path, const DefragFileResult& result) {
        if (options_.json) {
            Json entry;
            PutPath(entry, path);
            // In a dry run Done means that the file passed the checks and nothing was moved, so
            // both the status name and the reason need the dry-run wording.
            const bool wouldMove = options_.dryRun && result.reason == DefragStatus::Done;
            entry["status"] = DefragStatusName(result.reason, options_.dryRun);
            entry["reason"] = wouldMove ? "would be defragmented" : DefragReasonText(result);
            entry["fragmentsBefore"] = result.fragmentsBefore;
            entry["fragmentsAfter"] = result.fragmentsAfter;
            if (result.partly != DefragStatus::Done) entry["partly"] = DefragStatusName(result.partly);
            if ((result.reason == DefragStatus::Failed || result.reason == DefragStatus::Refused) && result.error != 0) {
                entry["error"] = std::strerror(result.error);
                entry["errno"] = result.error;
            }
            // The separator is written before an entry, so the last one has no comma after it.
            // With the replace handler, bytes that are not UTF-8 are substituted; by default dump
            // throws on them.
            out_.Write(std::string(files_ ? ",\n    " : "\n    ") + entry.dump(-1, ' ', false, Json::error_handler_t::replace));
        } else {
            std::string line = EscapeForDisplay(path) + ": ";
            std::string before, after;
            FormatThousands(result.fragmentsBefore, before);
            FormatThousands(result.fragmentsAfter, after);
            if (result.reason == DefragStatus::Done) {
                if (!options_.dryRun) {
                    line += "defragmented, " + before + " fragments before, " + after + " after";
                    if (result.partly != DefragStatus::Done) line += std::string(" (in part: ") + DefragStatusText(result.partly) + ")";
                } else {
                    line += "would be defragmented, " + before + " fragments";
                    if (result.fragmentsAfter < result.fragmentsBefore) line += ", " + after + " in its new place";
                    if (result.partly != DefragStatus::Done) line += std::string(" (in part: ") + DefragStatusText(result.partly) + ")";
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

    // Called once, after the last file. The path errors come from Run rather than from the
    // summary, because a path that could not be used never became a target.
    void Finish(const DefragSummary& summary, const std::vector<std::pair<std::string, std::string>>& errors) {
        if (!options_.json) {
            if (files_ > 0) out_.Write("\n");
            out_.Write(summary.Text());
            if (!errors.empty()) out_.Write("Paths that could not be used: " + std::to_string(errors.size()) + "\n");
            return;
        }
        Json skipped = Json::object();
        for (const auto& [reason, count] : summary.skipped) skipped[DefragStatusName(reason)] = count;
        Json partly = Json::object();
        for (const auto& [reason, count] : summary.partly) partly[DefragStatusName(reason)] = count;
        Json failures = Json::array();
        for (const auto& [path, message] : errors) {
            Json entry;
            PutPath(entry, path);
            entry["error"] = message;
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
        // The bracket closes on its own line after entries and directly, as "[]", when there were
        // none.
        out_.Write(std::string(files_ ? "\n  ],\n" : "],\n") + "  \"summary\": " +
                   totals.dump(-1, ' ', false, Json::error_handler_t::replace) + ",\n  \"pathErrors\": " +
                   failures.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n}\n");
    }

private:
    Output& out_;
    const Options& options_;
    size_t files_ = 0;
};

// Returns 1 when a path could not be used or a file's result was Failed, otherwise 0. An interrupt
// alone does not change the status.
int Run(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);
    SetHiddenEntries(options.all);
    // Frees the engine's roots on every way out of Run, exceptions included. Declared ahead of the
    // output, the summary and the jobs, it is destroyed after them.
    struct RootsOwner {
        ~RootsOwner() { g_volumes.DeleteRoots(); }
    } rootsOwner;

    // Installed after the options are read, so Ctrl+C while a path list is awaited on standard
    // input still ends the program at once.
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    Output out;
    Writer writer(out, options);
    ProgressLine progress(options.quiet);
    DefragOptions defragOptions;
    defragOptions.allowUnsharing = options.allowUnshare;
    defragOptions.dryRun = options.dryRun;

    DefragSummary summary;
    summary.dryRun = options.dryRun;
    std::vector<std::pair<std::string, std::string>> errors;  // paths that could not be used, why
    std::unordered_set<std::string> seen;                      // each file once, however named
    bool failed = false;
    // Standard output is flushed first, so that on a shared terminal the message appears after the
    // results that preceded it.
    auto pathError = [&](const std::string& path, const std::string& message) {
        out.Flush();
        progress.Clear();
        std::fprintf(stderr, "%s: %s: %s\n", kProgram, EscapeForDisplay(path).c_str(), message.c_str());
        errors.emplace_back(path, message);
        failed = true;
    };
    const std::atomic<bool> never{false};

    for (size_t p = 0; p < options.paths.size() && !g_interrupted.load(); ++p) {
        const std::string& argument = options.paths[p];
        Named named = Resolve(argument, options);
        if (!named.folder.folder) {
            pathError(argument, named.folder.error);
            continue;
        }
        std::vector<DefragTarget> targets;
        if (named.file.empty()) {
            AnalysisOptions analysis;
            analysis.counting = [&](int counted) { progress.Show("Analysing: folders 0 / " + std::to_string(counted)); };
            analysis.scanning = [&](int done, int counted) {
                progress.Show("Analysing: folders " + std::to_string(done) + " / " + std::to_string(counted));
            };
            analysis.cancelled = [] { return g_interrupted.load(); };
            AnalysisResult result = AnalyseTree(named.folder.folder, analysis);
            progress.Clear();
            for (const UnreadableEntry& entry : result.unreadable) {
                // Another mount below is not this disk's to defragment, and no failure.
                if (entry.reason != UnreadableReason::OtherMount) pathError(entry.path, UnreadableText(entry));
            }
            for (DefragTarget& target : TargetsOfFolderTree(named.folder.folder)) {
                if (target.fragments >= options.minFragments) targets.push_back(std::move(target));
            }
        } else {
            // Stays 0 when the file is not counted here.
            uint64_t fragments = 0;
            if (options.minFragments > 2) {
                // Counted as the list counts; the job counts again when it opens the file.
                uint64_t total = 0, allocated = 0;
                ExtentList extents;
                QueryFileExtents(named.path, fragments, total, allocated, extents);
                if (fragments < options.minFragments) continue;
            }
            targets.push_back({named.folder.folder, named.file, false, fragments});
        }

        for (size_t i = 0; i < targets.size(); ++i) {
            if (g_interrupted.load()) {
                summary.cancelled = true;
                // The file at index i has not been started either, so it is counted: stopped at i
                // = 3 of 10 targets, 7 are added.
                summary.notStarted += targets.size() - i;
                break;
            }
            const DefragTarget& target = targets[i];
            const std::string path = target.folder->GetPath() + target.name;
            // A file reached twice, say by its own name and through its folder, is handled the
            // first time and passed over silently after that. The key is the resolved path, so
            // different spellings meet here.
            if (!seen.insert(path).second) continue;
            DefragJob job({target}, defragOptions);
            const std::string shown = EscapeForDisplay(target.name);
            job.SetProgress([&](size_t, size_t, const DefragTarget&, uint64_t done, uint64_t total) {
                std::string text = "File " + std::to_string(i + 1) + " / " + std::to_string(targets.size()) + ": " + shown;
                // With 3 of 8 done this shows 37%, rounded down. A total of 0 shows no percentage,
                // which also avoids a division by zero.
                if (total > 0) text += " (" + std::to_string(done * 100 / total) + "%)";
                progress.Show(text);
            });
            // Its own job and a flag that never rises: the file under way always finishes.
            DefragSummary one = job.Run(never);
            for (DefragFileResult& result : one.files) {
                progress.Clear();
                // Written before the result is moved into the summary below, which leaves it
                // empty.
                writer.File(path, result);
                failed = failed || result.reason == DefragStatus::Failed;
                result.target.folder = nullptr;  // the folder goes with the next PATH's analysis
                summary.Add(std::move(result));
            }
            out.Flush();
        }
        progress.Clear();
        // Done with: memory stays with one PATH's records.
        named.folder.folder->Release();
    }
    // Covers an interrupt that the target loop did not see, such as one during an analysis that
    // found no targets or during the last file.
    if (g_interrupted.load()) summary.cancelled = true;
    writer.Finish(summary, errors);
    out.Flush();
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    // A signal ignored by the parent stays ignored in the program it starts. Restoring the default
    // lets a write to a closed pipe end this one.
    std::signal(SIGPIPE, SIG_DFL);
    try {
        return Run(argc, argv);
    } catch (const std::bad_alloc&) {
        // The leading newline moves off a progress line that may still be on the terminal.
        std::fprintf(stderr, "\n%s: out of memory\n", kProgram);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "\n%s: %s\n", kProgram, e.what());
    }
    return 1;
}
