// SPDX-License-Identifier: GPL-2.0-or-later
// tessaly-defrag as administrators and scripts run it: options, the dry run, a real run and
// Ctrl+C on loop-mounted ext4, xfs and btrfs, and the checks of a run given paths on standard input.

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/loopfs.h"

namespace {

using tessaly::testing::LoopFs;
using Json = nlohmann::json;
using tessaly::testing::ReadAndClose;

// A status of -1 means the program did not exit by itself, for example because a signal ended it.
struct Ran {
    int status = -1;
    std::string out, err;
};

// How a child starts beyond its arguments: variables added to the environment, SIGINT ignored
// (as a shell leaves it for a background job), a process group of its own.
struct StartAs {
    std::vector<std::string> env;
    bool ignoreSigint = false;
    bool ownGroup = false;
    int* inFd = nullptr;  // when set, gets the standard input, still open, to see how far it was read
};

// A folder made for a test, removed with everything in it when the test is done with it.
struct TemporaryFolder {
    std::string path;
    TemporaryFolder() {
        char base[] = "/tmp/tessaly-state-XXXXXX";
        path = mkdtemp(base) ? base : "/nonexistent";
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// A folder of this test process for the resume points its runs keep; the first value of a
// variable in the environment is the one a program sees, so a test's own comes before it.
const std::string& StateFolder() {
    static const TemporaryFolder folder;
    return folder.path;
}

// Starts program with args (tessaly-defrag unless given), input on standard input, standard
// output on outFd (a pipe, for a test that watches it) or a memory file; returns the child.
pid_t Start(const std::vector<std::string>& args, const std::string& input, int outFd, int errFd,
            const StartAs& as = {}, const std::string& program = TESSALY_DEFRAG_PROGRAM) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = as.env;
    // Resume points of stopped runs go to a folder of this test process, never the machine's.
    variables.push_back("STATE_DIRECTORY=" + StateFolder());
    for (char** e = environ; *e; ++e) variables.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    int in = memfd_create("in", 0);
    if (write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return -1;
    lseek(in, 0, SEEK_SET);
    pid_t child = fork();
    if (child == 0) {
        dup2(in, 0);
        dup2(outFd, 1);
        dup2(errFd, 2);
        if (as.ignoreSigint) signal(SIGINT, SIG_IGN);
        if (as.ownGroup) setpgid(0, 0);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (as.inFd) {
        *as.inFd = in;
    } else {
        close(in);
    }
    return child;
}

Ran RunDefrag(const std::vector<std::string>& args, const std::string& input = "", const StartAs& as = {}) {
    int out = memfd_create("out", 0);
    int err = memfd_create("err", 0);
    pid_t child = Start(args, input, out, err, as);
    Ran ran;
    int status = 0;
    waitpid(child, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.out = ReadAndClose(out);
    ran.err = ReadAndClose(err);
    return ran;
}

// Lines of text, each without its newline.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(DefragOptions, UsageErrorsHelpAndVersion) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // a part of standard error; "" when it must be empty
    };
    const Case cases[] = {
        {{}, 2, "tessaly-defrag: missing PATH\nTry 'tessaly-defrag --help' for more information.\n"},
        {{"--bogus", "/"}, 2, "unrecognized option '--bogus'"},
        {{"-z", "/"}, 2, "invalid option -- 'z'"},
        {{"--format"}, 2, "option '--format' requires an argument"},
        {{"--format=xml", "/"}, 2, "--format: 'xml' is not one of text, json"},
        {{"--min-fragments", "-1", "/"}, 2, "--min-fragments: '-1' is not a whole number"},
        {{"--min-fragments", "18446744073709551616", "/"},
         2,
         "--min-fragments: '18446744073709551616' is out of range (0 to 18446744073709551615)"},
        {{"--min-fragments", "3x", "/"}, 2, "--min-fragments: '3x' is not a whole number"},
        {{"--dry-run=yes", "/"}, 2, "option '--dry-run' doesn't allow an argument"},
        {{"--volume", "relative", "/"}, 2, "--volume needs an absolute path"},
        {{"--files0-from", "/nonexistent/list"}, 2, "cannot read '/nonexistent/list'"},
        // A folder opens for reading; its first read would fail, after other work.
        {{"--files0-from=/", "/nonexistent"}, 2, "cannot read '/': Is a directory"},
        {{"--quiet", "--elevated"}, 2, "--elevated comes first"},
        {{"--time-limit=10x", "/"}, 2, "--time-limit: '10x' is not a duration (90, 90s, 10m, 2h, 1h30m)"},
        {{"--time-limit=1h30", "/"}, 2, "--time-limit: '1h30' is not a duration"},
        {{"--time-limit=30m1h", "/"}, 2, "--time-limit: '30m1h' is not a duration"},
        {{"--time-limit=1.5h", "/"}, 2, "--time-limit: '1.5h' is not a duration"},
        {{"--time-limit=0s", "/"}, 2, "--time-limit: '0s' is no time at all"},
        {{"--time-limit=", "/"}, 2, "--time-limit: empty value"},
        {{"--max-rate=0", "/"}, 2, "--max-rate: '0' is zero"},
        {{"--max-rate=20X", "/"}, 2, "--max-rate: '20X' is not a rate (500K, 20M, 1G per second)"},
        {{"--max-rate=-1M", "/"}, 2, "--max-rate: '-1M' is not a rate"},
        {{"--ionice=fast", "/"}, 2, "--ionice: 'fast' is not one of idle, best-effort[:LEVEL], realtime[:LEVEL], none"},
        {{"--ionice=idle:3", "/"}, 2, "--ionice: 'idle:3': idle takes no level"},
        {{"--ionice=best-effort:8", "/"}, 2, "--ionice: '8' is out of range (0 to 7)"},
        {{"-t", "32Q", "/"}, 2, "--target-extent-size: '32Q' is not a size (64K, 32M, 1G)"},
        {{"--target-extent-size=5G", "/"}, 2, "--target-extent-size: '5G' is more than 4G"},
        {{"--compress=lz4", "/"}, 2, "--compress: 'lz4' is not one of zlib, lzo, zstd"},
        {{"--compress=", "/"}, 2, "--compress: empty value"},
        {{"--no-resume=yes", "/"}, 2, "option '--no-resume' doesn't allow an argument"},
        {{"--skip-hidden=yes", "/"}, 2, "option '--skip-hidden' doesn't allow an argument"},
        {{"--help"}, 0, ""},
        {{"--version"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
        Ran ran = RunDefrag(c.args);
        EXPECT_EQ(ran.status, c.status);
        if (c.err.empty()) {
            EXPECT_EQ(ran.err, "");
        } else {
            EXPECT_NE(ran.err.find(c.err), std::string::npos) << ran.err;
        }
        if (c.status == 2) {
            EXPECT_EQ(ran.out, "");
        }
    }
    const std::string help = RunDefrag({"--help"}).out;
    EXPECT_EQ(help.rfind("Usage: tessaly-defrag [OPTION]... PATH...\n", 0), 0u) << help;
    for (const char* option : {"--dry-run", "--min-fragments=N", "--all", "--skip-hidden", "--allow-unshare",
                               "--format=FORMAT", "--files0-from=FILE", "--volume=DIR", "--time-limit=DURATION",
                               "--no-resume", "--max-rate=RATE", "--ionice=CLASS[:N]", "-t, --target-extent-size=SIZE",
                               "-c, --compress[=ALGO]", "dot files included", "Exit status:"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    size_t widest = 0;
    for (const std::string& line : Lines(help)) widest = std::max(widest, line.size());
    EXPECT_LE(widest, 80u) << help;
    EXPECT_EQ(help.find("UINT"), std::string::npos);
    EXPECT_EQ(RunDefrag({"--version"}).out.rfind("tessaly-defrag (Tessaly) " TESSALY_VERSION "\n", 0), 0u);
}

// --files0-from is read as it comes: a list of any size costs one path of memory, and what is
// said of bad names is bounded: a run of zero-length names is one line, a name longer than the
// kernel takes is measured and shown by its start, no message is more than a few hundred bytes,
// and the JSON document lists a bounded number of path errors and counts the rest.
TEST(DefragOptions, FileListsOfAnySizeGetBoundedAnswers) {
    constexpr size_t kSize = size_t{8} << 20;
    const std::string nuls(kSize, '\0');
    const std::string unterminated = "/" + std::string(kSize - 1, 'a');
    std::string separate;
    for (int i = 0; i < 25; ++i) separate += std::string("/nonexistent/x") + '\0' + '\0';
    // A corrupt list: names of random bytes. No path is on that volume, and it is a dry run, so
    // a name that happens to be "/" or ".." moves nothing.
    std::mt19937 random(23);
    std::string noise(kSize, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    const std::vector<std::string> args{"--dry-run", "--format=json", "--volume=/nonexistent/", "--files0-from=-"};

    Ran ran = RunDefrag(args, nuls);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "tessaly-defrag: -:1: invalid zero-length file name, 8,388,608 in a row\n");
    Json document = Json::parse(ran.out);
    ASSERT_EQ(document["pathErrors"].size(), 1u) << ran.out;
    EXPECT_EQ(document["pathErrors"][0]["error"], "invalid zero-length file names in -: 8,388,608");

    ran = RunDefrag(args, unterminated);
    EXPECT_EQ(ran.status, 1);
    EXPECT_NE(ran.err.find(": file name too long: 8,388,608 bytes, at most 4,095\n"), std::string::npos) << ran.err;
    EXPECT_LT(ran.err.size(), 400u);
    EXPECT_LT(ran.out.size(), 1000u);
    EXPECT_EQ(Json::parse(ran.out)["pathErrors"].size(), 1u);

    // The longest path the kernel takes is a path; one byte more is too long.
    const std::string fits = "/nonexistent/" + std::string(4095 - 13, 'b');
    ran = RunDefrag(args, fits + '\0' + fits + "b" + '\0');
    EXPECT_EQ(ran.status, 1);
    ASSERT_EQ(Lines(ran.err).size(), 2u) << ran.err;
    EXPECT_EQ(ran.err.find("4,095 bytes, at most"), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find(": file name too long: 4,096 bytes, at most 4,095\n"), std::string::npos) << ran.err;

    // Each zero-length name on its own: the first ten said where they are, then only counted.
    ran = RunDefrag(args, separate);
    EXPECT_EQ(ran.status, 1);
    size_t said = 0;
    for (const std::string& line : Lines(ran.err))
        said += line.find("invalid zero-length file name") != std::string::npos;
    EXPECT_EQ(said, 11u) << ran.err;
    EXPECT_NE(ran.err.find("tessaly-defrag: -:2: invalid zero-length file name\n"), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find("tessaly-defrag: invalid zero-length file names in -: 25\n"), std::string::npos) << ran.err;

    ran = RunDefrag(args, noise);
    EXPECT_EQ(ran.status, 1);
    const std::vector<std::string> lines = Lines(ran.err);
    EXPECT_GT(lines.size(), 10000u);
    size_t longest = 0, named = 0;
    for (const std::string& line : lines) {
        longest = std::max(longest, line.size());
        named += line.find("zero-length") == std::string::npos;
    }
    EXPECT_LE(longest, 400u);
    document = Json::parse(ran.out);
    EXPECT_EQ(document["pathErrors"].size(), 10000u);
    // Every name said on standard error is counted in the document; the zero-length ones as one.
    EXPECT_EQ(document["pathErrorsNotListed"].get<size_t>() + 10000, named + 1);
}

// The pieces of each file, by filefrag's count.
std::map<std::string, int> Pieces(const LoopFs& fs, const std::vector<std::string>& files) {
    std::map<std::string, int> pieces;
    for (const std::string& file : files) pieces[file] = tessaly::testing::CountExtentsWithFilefrag(fs.path(file));
    return pieces;
}

// Indexes the entries by path so that tests do not depend on their order. A path listed twice
// would leave one entry here, so the sizes checked below count distinct paths.
std::map<std::string, Json> EntriesByPath(const Json& document) {
    std::map<std::string, Json> entries;
    for (const Json& entry : document["files"]) entries[entry["path"].get<std::string>()] = entry;
    return entries;
}

// One small tree per file system:
//   a.bin 6 pieces, sub/b.bin 9, sub/c.bin 3, sub/.hidden.bin 4, locked/d.bin 5 (immutable),
//   plain.bin contiguous.
class DefragTree : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        TESSALY_REQUIRE_ROOT();
        const std::string type = GetParam();
        if (!tessaly::testing::HasTool("mkfs." + type)) GTEST_SKIP() << "mkfs." << type << " is missing";
        std::string why;
        // xfs gets a larger image because mkfs.xfs refuses small ones. When no file system can be
        // made the tests are skipped with the reason.
        fs_ = LoopFs::Make(type, type == "xfs" ? 320 : 128, {}, "", &why);
        if (!fs_) GTEST_SKIP() << why;
        for (const char* folder : {"sub", "locked"}) ASSERT_EQ(mkdir(fs_->path(folder).c_str(), 0755), 0);
        for (const auto& [file, pieces] : std::map<std::string, unsigned>{
                 {"a.bin", 6}, {"sub/b.bin", 9}, {"sub/c.bin", 3}, {"sub/.hidden.bin", 4}, {"locked/d.bin", 5}}) {
            ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs_->path(file), pieces));
        }
        ASSERT_TRUE(tessaly::testing::MakeContiguousFile(fs_->path("plain.bin"), 40000));
        // Comes after the file is written, because an immutable file can no longer be changed.
        ASSERT_EQ(tessaly::testing::Run("chattr +i " + fs_->path("locked/d.bin")), 0);
    }
    void TearDown() override {
        // Runs after a skipped or failed SetUp too, hence the check of fs_ and the discarded error
        // output: the file may not exist yet.
        if (fs_) tessaly::testing::Run("chattr -i " + fs_->path("locked/d.bin") + " 2>/dev/null");
    }

    const std::vector<std::string> files_{"a.bin",           "sub/b.bin",    "sub/c.bin",
                                          "sub/.hidden.bin", "locked/d.bin", "plain.bin"};
    std::unique_ptr<LoopFs> fs_;
};

TEST_P(DefragTree, DryRunChangesNothingAndSaysWhatWouldMove) {
    const auto before = Pieces(*fs_, files_);
    Ran ran = RunDefrag({"--dry-run", "--format", "json", fs_->root()});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(Pieces(*fs_, files_), before);
    const Json document = Json::parse(ran.out);
    EXPECT_TRUE(document["dryRun"].get<bool>());
    auto entries = EntriesByPath(document);
    EXPECT_EQ(entries.size(), 5u) << ran.out;  // the dot file too; not the contiguous one
    for (const char* moved : {"a.bin", "sub/b.bin", "sub/c.bin", "sub/.hidden.bin"}) {
        EXPECT_EQ(entries[fs_->path(moved)]["status"], "would-defragment") << moved;
        EXPECT_EQ(entries[fs_->path(moved)]["reason"], "would be defragmented") << moved;
    }
    EXPECT_EQ(entries[fs_->path("locked/d.bin")]["status"], "immutable");
    EXPECT_EQ(document["summary"]["defragmented"], 4);
    // The document says what it is, as the report's does.
    EXPECT_EQ(document["schemaVersion"], 1);
    EXPECT_EQ(document["program"], "tessaly-defrag");
    EXPECT_EQ(document["version"], TESSALY_VERSION);
    EXPECT_TRUE(document["summary"]["defragmentedInPart"].is_object());

    const std::string text = RunDefrag({"--dry-run", fs_->root()}).out;
    EXPECT_NE(text.find(fs_->path("a.bin") + ": would be defragmented, 6 fragments"), std::string::npos) << text;
    EXPECT_NE(text.find("Nothing was changed (dry run).\nFiles that would be defragmented: 4 of 5\n"),
              std::string::npos)
        << text;
    // Dot files are left out only when asked; of --skip-hidden and --all the last counts.
    for (const auto& [args, hidden] : std::vector<std::pair<std::vector<std::string>, bool>>{
             {{"--skip-hidden"}, false}, {{"--skip-hidden", "-a"}, true}, {{"-a", "--skip-hidden"}, false}}) {
        std::vector<std::string> line{"-n", "--format=json"};
        line.insert(line.end(), args.begin(), args.end());
        line.push_back(fs_->root());
        entries = EntriesByPath(Json::parse(RunDefrag(line).out));
        EXPECT_EQ(entries.count(fs_->path("sub/.hidden.bin")), hidden ? 1u : 0u) << args.back();
        EXPECT_EQ(entries.size(), hidden ? 5u : 4u) << args.back();
    }
    EXPECT_EQ(Pieces(*fs_, files_), before);
}

TEST_P(DefragTree, RunMovesTheFragmentedFilesAndListsTheRestWithReasons) {
    const std::string contents = [&] {
        std::string all;
        for (const std::string& file : files_) {
            int fd = open(fs_->path(file).c_str(), O_RDONLY);
            all += ReadAndClose(fd);
        }
        return all;
    }();
    struct stat b {};
    ASSERT_EQ(stat(fs_->path("sub/b.bin").c_str(), &b), 0);

    Ran ran = RunDefrag({"--all", fs_->root()});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    const auto after = Pieces(*fs_, files_);
    for (const char* moved : {"a.bin", "sub/b.bin", "sub/c.bin", "sub/.hidden.bin"}) {
        EXPECT_LT(after.at(moved), 3) << moved << "\n" << ran.out;
        EXPECT_NE(ran.out.find(fs_->path(moved) + ": defragmented, "), std::string::npos) << ran.out;
    }
    EXPECT_EQ(after.at("locked/d.bin"), 5);
    EXPECT_NE(ran.out.find(fs_->path("locked/d.bin") + ": not defragmented: the file is immutable or append-only\n"),
              std::string::npos)
        << ran.out;
    EXPECT_NE(ran.out.find("\nFiles defragmented: 4 of 5\n"), std::string::npos) << ran.out;

    std::string now;
    for (const std::string& file : files_) now += ReadAndClose(open(fs_->path(file).c_str(), O_RDONLY));
    EXPECT_EQ(now, contents);
    struct stat a {};
    ASSERT_EQ(stat(fs_->path("sub/b.bin").c_str(), &a), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);

    // Named files: the one already in one piece has its reason, and the exit status stays 0, as
    // no file failed; --min-fragments leaves out a named file of fewer.
    ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs_->path("four.bin"), 4));
    ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs_->path("seven.bin"), 7));
    // The allocator may join two of the pieces under load: the count is the disk's.
    const int four = tessaly::testing::CountExtentsWithFilefrag(fs_->path("four.bin"));
    ran = RunDefrag({"--format", "json", fs_->path("a.bin"), fs_->path("four.bin")});
    EXPECT_EQ(ran.status, 0) << ran.err;
    auto entries = EntriesByPath(Json::parse(ran.out));
    EXPECT_EQ(entries[fs_->path("a.bin")]["status"], "no-longer-fragmented");
    EXPECT_EQ(entries[fs_->path("four.bin")]["status"], "done");
    EXPECT_EQ(entries[fs_->path("four.bin")]["fragmentsBefore"], four);
    ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs_->path("four2.bin"), 4));
    const int four2 = tessaly::testing::CountExtentsWithFilefrag(fs_->path("four2.bin"));
    ASSERT_LT(four2, 5);
    ran = RunDefrag({"--format", "json", "--min-fragments", "5", fs_->path("four2.bin"), fs_->path("seven.bin")});
    entries = EntriesByPath(Json::parse(ran.out));
    EXPECT_EQ(entries.size(), 1u) << ran.out;
    EXPECT_EQ(entries[fs_->path("seven.bin")]["status"], "done");
    EXPECT_EQ(tessaly::testing::CountExtentsWithFilefrag(fs_->path("four2.bin")), four2);
}

TEST_P(DefragTree, CtrlCStopsAfterTheFileUnderWayAndStillSummarises) {
    ASSERT_EQ(mkdir(fs_->path("many").c_str(), 0755), 0);
    constexpr int kFiles = 150;
    for (int i = 0; i < kFiles; ++i) {
        ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs_->path("many/f" + std::to_string(i)), 8));
    }
    std::map<std::string, int> before;
    size_t targets = 0;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "many/f" + std::to_string(i);
        before[name] = tessaly::testing::CountExtentsWithFilefrag(fs_->path(name));
        targets += before[name] > 1;
    }
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    int err = memfd_create("err", 0);
    pid_t child = Start({"--format", "json", fs_->path("many")}, "", pipeFds[1], err);
    close(pipeFds[1]);
    // The first file's result is out: the work is under way.
    std::string out;
    char buffer[4096];
    while (out.find("\"status\"") == std::string::npos) {
        ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        ASSERT_GT(n, 0) << out;
        out.append(buffer, static_cast<size_t>(n));
    }
    kill(child, SIGINT);
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Ended by the signal itself, after the summary, as a shell expects of Ctrl+C.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status) << ": " << ReadAndClose(err);
    EXPECT_EQ(WTERMSIG(status), SIGINT);

    const Json document = Json::parse(out);
    const Json& summary = document["summary"];
    EXPECT_TRUE(summary["cancelled"].get<bool>());
    const size_t done = document["files"].size();
    EXPECT_GT(summary["notStarted"].get<size_t>(), 0u);
    EXPECT_EQ(done + summary["notStarted"].get<size_t>(), targets);
    // Every file is whole: moved, or untouched with all its pieces. (A file the allocator laid
    // out in one piece anyway was no target.)
    size_t moved = 0;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "many/f" + std::to_string(i);
        const int pieces = tessaly::testing::CountExtentsWithFilefrag(fs_->path(name));
        if (before[name] > 1 && pieces < 3) ++moved;
        EXPECT_TRUE(pieces == before[name] || pieces < 3) << name;
    }
    EXPECT_EQ(moved, done);
}

// The elevated run reads its paths from standard input and takes none that a link or another
// mount could turn elsewhere, nor any off the chosen volume.
TEST_P(DefragTree, PathsFromStandardInputAreCheckedAgainstTheVolume) {
    // via/b.bin leads to the real file sub/b.bin, so refusing it has to come from the link in the
    // path and not from a missing file.
    ASSERT_EQ(symlink("sub", fs_->path("via").c_str()), 0);
    // Each path ends with a NUL byte, appended as a char because a string literal would stop at
    // it. The last three go through a link, through "..", and off the volume.
    const std::string list = fs_->path("a.bin") + '\0' + fs_->path("via/b.bin") + '\0' + fs_->path("sub/../sub/c.bin") +
                             '\0' + "/etc/hostname" + '\0';
    const auto before = Pieces(*fs_, files_);
    Ran ran = RunDefrag({"--format", "json", "--volume", fs_->root(), "--files0-from", "-"}, list);
    // Refused paths make the status 1 even though a.bin was defragmented; one bad path does not
    // stop the good ones.
    EXPECT_EQ(ran.status, 1);
    const Json document = Json::parse(ran.out);
    auto entries = EntriesByPath(document);
    ASSERT_EQ(entries.size(), 1u) << ran.out;
    EXPECT_EQ(entries[fs_->path("a.bin")]["status"], "done");
    // Errors keep the order of the input, so index 0 is the path through the link and index 2 the
    // one off the volume.
    ASSERT_EQ(document["pathErrors"].size(), 3u) << ran.out;
    EXPECT_EQ(document["pathErrors"][0]["path"], fs_->path("via/b.bin"));
    EXPECT_EQ(document["pathErrors"][2]["path"], "/etc/hostname");
    const auto after = Pieces(*fs_, files_);
    // Both refused names lead to real fragmented files, so unchanged counts show that they were
    // left alone and not merely reported.
    EXPECT_EQ(after.at("sub/b.bin"), before.at("sub/b.bin"));
    EXPECT_EQ(after.at("sub/c.bin"), before.at("sub/c.bin"));
}

// A container's or a chroot's data: a subfolder of the disk bound elsewhere. Its files are
// defragmented through that mount, and the paths said are the ones the user named.
TEST_P(DefragTree, FilesOnABindMountAreDefragmentedOnTheirDisk) {
    char base[] = "/tmp/tessaly-bind-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string bind = std::string(base) + "/data";
    ASSERT_EQ(mkdir(bind.c_str(), 0755), 0);
    const std::string contents = ReadAndClose(open(fs_->path("sub/b.bin").c_str(), O_RDONLY));
    {
        tessaly::testing::ScopedMount bound(fs_->path("sub"), bind, "bind");
        ASSERT_TRUE(bound.ok());
        Ran ran = RunDefrag({bind});
        EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
        for (const char* moved : {"b.bin", "c.bin"}) {
            EXPECT_NE(ran.out.find(bind + "/" + moved + ": defragmented, "), std::string::npos) << ran.out;
        }
        EXPECT_NE(ran.out.find("\nFiles defragmented: 3 of 3\n"), std::string::npos) << ran.out;
    }
    rmdir(bind.c_str());
    rmdir(base);
    const auto after = Pieces(*fs_, files_);
    EXPECT_LT(after.at("sub/b.bin"), 3);
    EXPECT_LT(after.at("sub/c.bin"), 3);
    EXPECT_LT(after.at("sub/.hidden.bin"), 3) << "dot files are part of the folder";
    EXPECT_EQ(ReadAndClose(open(fs_->path("sub/b.bin").c_str(), O_RDONLY)), contents);
}

// A file another program holds open for writing (a log appended to now and then) is left and
// said; one the kernel will not lease to an ordinary user is moved, and the document says its
// writers were not asked. The volume's device kind comes from sysfs.
TEST_P(DefragTree, WritersElsewhereAreSeenAndTheDeviceKindIsSaid) {
    const auto before = Pieces(*fs_, files_);
    const int writer = open(fs_->path("sub/b.bin").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    Ran ran = RunDefrag({"--format=json", fs_->root()});
    close(writer);
    EXPECT_EQ(ran.status, 0) << ran.err;
    const Json document = Json::parse(ran.out);
    auto entries = EntriesByPath(document);
    EXPECT_EQ(entries[fs_->path("sub/b.bin")]["status"], "open-for-writing") << ran.out;
    EXPECT_EQ(entries[fs_->path("sub/b.bin")]["reason"], "another program has the file open for writing");
    EXPECT_EQ(entries[fs_->path("sub/c.bin")]["status"], "done") << ran.out;
    EXPECT_EQ(entries[fs_->path("sub/c.bin")].count("writersChecked"), 0u);
    EXPECT_EQ(Pieces(*fs_, {"sub/b.bin"}).at("sub/b.bin"), before.at("sub/b.bin"));

    // The loop device's own flag, which follows its backing file's disk.
    const std::string device = fs_->device().substr(fs_->device().rfind('/') + 1);
    std::ifstream flag("/sys/block/" + device + "/queue/rotational");
    int rotational = -1;
    ASSERT_TRUE(flag >> rotational);
    ASSERT_EQ(document["volumes"].size(), 1u) << ran.out;
    EXPECT_EQ(document["volumes"][0]["path"], fs_->root());
    EXPECT_EQ(document["volumes"][0]["rotational"], rotational == 1) << ran.out;
    EXPECT_EQ(ran.err.find("not rotational") != std::string::npos, rotational == 0) << ran.err;

    // An ordinary user, through setpriv, on root's file that anyone may write.
    std::string above = fs_->root();
    above.pop_back();
    ASSERT_EQ(chmod(above.substr(0, above.rfind('/')).c_str(), 0755), 0);
    ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs_->path("shared.bin"), 6));
    ASSERT_EQ(chmod(fs_->path("shared.bin").c_str(), 0666), 0);
    StartAs as{{"STATE_DIRECTORY=/nonexistent"}};
    int out = memfd_create("out", 0), err = memfd_create("err", 0);
    const pid_t child = Start({"--reuid=65534", "--regid=65534", "--clear-groups", TESSALY_DEFRAG_PROGRAM,
                               "--format=json", fs_->path("shared.bin")},
                              "", out, err, as, "/usr/bin/setpriv");
    int status = 0;
    waitpid(child, &status, 0);
    const std::string said = ReadAndClose(out), errors = ReadAndClose(err);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said << errors;
    const Json shared = Json::parse(said)["files"].at(0);
    // btrfs lets only the owner or an administrator rewrite: then the file is refused first.
    if (GetParam() != std::string("btrfs") || shared["status"] == "done") {
        EXPECT_EQ(shared["writersChecked"], false) << said;
        EXPECT_EQ(shared["leaseError"], std::strerror(EACCES)) << said;
        EXPECT_EQ(Json::parse(said)["summary"]["writersUnchecked"], 1) << said;
    }
}

// btrfs's own knobs: a target extent size that the pieces already reach leaves the file as it
// is, said so, in the dry run and the real one; a compression rewrites it compressed, whole.
class DefragTreeBtrfs : public DefragTree {};

TEST_P(DefragTreeBtrfs, TargetExtentSizeAndCompression) {
    const std::string path = fs_->path("large.bin");
    ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(path, 8, 4096, 64));  // 8 pieces of 256 KiB
    const std::string contents = ReadAndClose(open(path.c_str(), O_RDONLY));
    const int pieces = tessaly::testing::CountExtentsWithFilefrag(path);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-n", "-t", "128K"}, std::vector<std::string>{"--target-extent-size=256K"}}) {
        std::vector<std::string> line = args;
        line.insert(line.end(), {"--format=json", path});
        Ran ran = RunDefrag(line);
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(Json::parse(ran.out)["files"][0]["status"], "extents-at-target") << ran.out;
        EXPECT_EQ(tessaly::testing::CountExtentsWithFilefrag(path), pieces);
    }
    Ran ran = RunDefrag({"-czstd", "--format=json", path});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(Json::parse(ran.out)["files"][0]["status"], "done") << ran.out;
    EXPECT_EQ(ReadAndClose(open(path.c_str(), O_RDONLY)), contents);
    tessaly::testing::SyncFile(path);
    const int fd = open(path.c_str(), O_RDONLY);
    alignas(8) char buffer[sizeof(fiemap) + 64 * sizeof(fiemap_extent)] = {};
    auto* map = reinterpret_cast<fiemap*>(buffer);
    map->fm_length = ~0ull;
    map->fm_extent_count = 64;
    ASSERT_EQ(ioctl(fd, FS_IOC_FIEMAP, map), 0);
    close(fd);
    ASSERT_GT(map->fm_mapped_extents, 0u);
    EXPECT_TRUE(map->fm_extents[0].fe_flags & FIEMAP_EXTENT_ENCODED) << "compressed";
    // Without a target the default rewrites it into fewer pieces.
    ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs_->path("plain8.bin"), 8, 4096, 64));
    ran = RunDefrag({"--format=json", fs_->path("plain8.bin")});
    EXPECT_EQ(Json::parse(ran.out)["files"][0]["status"], "done") << ran.out;
}

INSTANTIATE_TEST_SUITE_P(FileSystems, DefragTree, ::testing::Values("ext4", "xfs", "btrfs"),
                         [](const auto& info) { return std::string(info.param); });
INSTANTIATE_TEST_SUITE_P(FileSystems, DefragTreeBtrfs, ::testing::Values("btrfs"),
                         [](const auto& info) { return std::string(info.param); });

// Ctrl+C and SIGTERM while a large file moves: that file finishes whole, the summary is printed
// and the program ends by the signal, as a shell expects of a command the user stopped; a SIGINT
// ignored at start (a background job's) is not the user's and changes nothing.
class DefragSignals : public ::testing::Test {
protected:
    void SetUp() override {
        TESSALY_REQUIRE_ROOT();
        std::string why;
        fs_ = LoopFs::Make("ext4", 512, {}, "", &why);
        if (!fs_) GTEST_SKIP() << why;
        for (const char* file : {"first.bin", "after1.bin", "after2.bin"}) {
            ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs_->path(file), 4));
        }
        // 1,500 pieces of 128 KiB: moving it takes long enough for a signal to come meanwhile.
        ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs_->path("big.bin"), 1500, 4096, 32));
        bigPieces_ = tessaly::testing::CountExtentsWithFilefrag(fs_->path("big.bin"));
        bigContents_ = ReadAndClose(open(fs_->path("big.bin").c_str(), O_RDONLY));
    }

    // Starts program with args and output to a pipe, waits until text has come out, sends sig to
    // the child (its process group, with ownGroup), and reads the rest.
    static std::pair<int, std::string> StopWhen(const std::string& program, const std::vector<std::string>& args,
                                                const std::string& text, int sig, const StartAs& as = {}) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) return {-1, ""};
        int err = memfd_create("err", 0);
        const pid_t child = Start(args, "", pipeFds[1], err, as, program);
        close(pipeFds[1]);
        std::string out;
        char buffer[4096];
        ssize_t n = 0;
        while (out.find(text) == std::string::npos && (n = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
            out.append(buffer, static_cast<size_t>(n));
        }
        kill(as.ownGroup ? -child : child, sig);
        while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
        close(pipeFds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        close(err);
        return {status, out};
    }

    void ExpectBigWhole() const {
        EXPECT_EQ(ReadAndClose(open(fs_->path("big.bin").c_str(), O_RDONLY)), bigContents_);
        const int pieces = tessaly::testing::CountExtentsWithFilefrag(fs_->path("big.bin"));
        EXPECT_LE(pieces, bigPieces_);  // moved, into fewer pieces, or left as it was
    }

    std::unique_ptr<LoopFs> fs_;
    int bigPieces_ = 0;
    std::string bigContents_;
};

TEST_F(DefragSignals, TheFileUnderWayFinishesAndTheRunEndsByTheSignal) {
    struct Case {
        int sig;
        bool ignored;
    };
    for (const Case c : {Case{SIGINT, false}, Case{SIGTERM, false}, Case{SIGINT, true}}) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.ignored ? ", ignored at start" : ""));
        StartAs as;
        as.ignoreSigint = c.ignored;
        // Each case from the first file: the resume point a stopped case keeps is not asked.
        const auto [status, out] = StopWhen(TESSALY_DEFRAG_PROGRAM,
                                            {"--format=json", "--no-resume", fs_->path("first.bin"),
                                             fs_->path("big.bin"), fs_->path("after1.bin"), fs_->path("after2.bin")},
                                            "\"status\"", c.sig, as);
        const Json document = Json::parse(out);
        auto entries = EntriesByPath(document);
        if (c.ignored) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_FALSE(document["summary"]["cancelled"].get<bool>());
            EXPECT_EQ(entries.size(), 4u) << out;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "status " << status;
            EXPECT_TRUE(document["summary"]["cancelled"].get<bool>());
            EXPECT_EQ(entries.count(fs_->path("after2.bin")), 0u) << out;
        }
        ExpectBigWhole();
        // Each case starts from the same file: a moved one is fragmented again.
        ASSERT_EQ(unlink(fs_->path("big.bin").c_str()), 0);
        ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs_->path("big.bin"), 1500, 4096, 32));
        bigPieces_ = tessaly::testing::CountExtentsWithFilefrag(fs_->path("big.bin"));
        for (const char* file : {"first.bin", "after1.bin", "after2.bin"}) {
            ASSERT_EQ(unlink(fs_->path(file).c_str()), 0);
            ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs_->path(file), 4));
        }
    }
}

// Ctrl+C at a terminal reaches the shell and the program: a loop around the program stops.
TEST_F(DefragSignals, CtrlCStopsAShellLoopAroundIt) {
    StartAs as;
    as.ownGroup = true;
    const auto [status, out] = StopWhen("/bin/bash",
                                        {"-c", R"(for i in 1 2; do "$0" "$1" "$2"; done; echo "after the loop")",
                                         TESSALY_DEFRAG_PROGRAM, fs_->path("first.bin"), fs_->path("big.bin")},
                                        fs_->path("first.bin") + ": ", SIGINT, as);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << "\n" << out;
    EXPECT_NE(out.find("Files defragmented: "), std::string::npos) << out;  // the summary
    EXPECT_EQ(out.find(fs_->path("first.bin") + ": "), out.rfind(fs_->path("first.bin") + ": ")) << out;
    EXPECT_EQ(out.find("after the loop"), std::string::npos) << out;
    ExpectBigWhole();
}

std::string Hex(const std::string& bytes) {
    std::string text;
    char two[3];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        text += two;
    }
    return text;
}

std::vector<std::string> PathsInOrder(const Json& document) {
    std::vector<std::string> paths;
    for (const Json& entry : document["files"]) paths.push_back(entry["path"].get<std::string>());
    return paths;
}

// A run stopped by its time limit says what is left and where the next one starts; the next goes
// on there and round to the start; --no-resume, or a point written for another file system,
// starts at the beginning; a run that gave every file its turn leaves no point behind. The limit
// is two seconds, the rate 1 KiB a second: the first file alone needs sixteen.
TEST_F(DefragSignals, TheTimeLimitLeavesAResumePointTheNextRunUses) {
    const TemporaryFolder base;
    const std::string state = base.path + "/tessaly";
    const StartAs as{{"STATE_DIRECTORY=" + state}};
    const std::string contents = ReadAndClose(open(fs_->path("after1.bin").c_str(), O_RDONLY));
    Ran ran = RunDefrag({"--format=json", "--time-limit=2s", "--max-rate=1K", fs_->root()}, "", as);
    EXPECT_EQ(ran.status, 0) << ran.err;
    Json document = Json::parse(ran.out);
    ASSERT_EQ(document["files"].size(), 1u) << ran.out;
    EXPECT_EQ(document["files"][0]["path"], fs_->path("after1.bin"));
    EXPECT_EQ(document["files"][0]["status"], "time-limit");
    const Json& summary = document["summary"];
    EXPECT_TRUE(summary["timeLimitReached"].get<bool>());
    EXPECT_FALSE(summary["cancelled"].get<bool>());
    EXPECT_EQ(summary["notStarted"], 3);
    struct stat big {};
    ASSERT_EQ(stat(fs_->path("big.bin").c_str(), &big), 0);
    EXPECT_GE(summary["notStartedBytes"].get<uint64_t>(), static_cast<uint64_t>(big.st_size));
    EXPECT_EQ(summary["resumeAt"]["path"], fs_->path("after1.bin"));
    EXPECT_EQ(ReadAndClose(open(fs_->path("after1.bin").c_str(), O_RDONLY)), contents);
    ASSERT_EQ(std::distance(std::filesystem::directory_iterator(state), std::filesystem::directory_iterator()), 1);
    const std::string point = std::filesystem::directory_iterator(state)->path();
    const Json kept = Json::parse(ReadAndClose(open(point.c_str(), O_RDONLY)));

    auto writePoint = [&](Json changed) {
        ASSERT_TRUE(tessaly::testing::WriteFile(point, changed.dump()));
        ASSERT_EQ(chmod(point.c_str(), 0600), 0);
    };
    const std::vector<std::string> fromStart{fs_->path("after1.bin"), fs_->path("after2.bin"), fs_->path("big.bin"),
                                             fs_->path("first.bin")};
    // Placed at the last file in order: the run starts there and goes round.
    Json changed = kept;
    changed["next"] = Hex(fs_->path("first.bin"));
    writePoint(changed);
    ran = RunDefrag({"-n", "--format=json", fs_->root()}, "", as);
    document = Json::parse(ran.out);
    EXPECT_EQ(PathsInOrder(document),
              (std::vector<std::string>{fromStart[3], fromStart[0], fromStart[1], fromStart[2]}))
        << ran.out;
    EXPECT_EQ(document["summary"]["resumedFrom"]["path"], fs_->path("first.bin"));
    EXPECT_NE(ran.err.find("going on where the last run stopped: " + fs_->path("first.bin")), std::string::npos)
        << ran.err;
    // -q leaves the note to the document, as it leaves the progress line out.
    ran = RunDefrag({"-n", "-q", "--format=json", fs_->root()}, "", as);
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(Json::parse(ran.out)["summary"]["resumedFrom"]["path"], fs_->path("first.bin"));
    ran = RunDefrag({"-n", "--no-resume", "--format=json", fs_->root()}, "", as);
    EXPECT_EQ(PathsInOrder(Json::parse(ran.out)), fromStart) << ran.out;
    EXPECT_EQ(ran.err, "");
    changed["volumes"] = Json::array({"00000000deadbeef"});
    writePoint(changed);
    ran = RunDefrag({"-n", "--format=json", fs_->root()}, "", as);
    EXPECT_EQ(PathsInOrder(Json::parse(ran.out)), fromStart) << ran.out;
    EXPECT_NE(ran.err.find(": written for another file system than the one mounted there now"), std::string::npos)
        << ran.err;
    // Said in words too, and the dry runs left the point as it was.
    writePoint(kept);
    ran = RunDefrag({"--time-limit=2s", "--max-rate=1K", fs_->root()}, "", as);
    EXPECT_NE(ran.out.find("Stopped at the time limit: 3 files not started\n"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("The next run starts at: " + fs_->path("after1.bin") + "\n"), std::string::npos) << ran.out;
    // Every file had its turn: nothing is left to go on from.
    ran = RunDefrag({"--format=json", fs_->root()}, "", as);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(PathsInOrder(Json::parse(ran.out)).front(), fs_->path("after1.bin")) << ran.out;
    EXPECT_TRUE(Json::parse(ran.out)["summary"]["resumeAt"].is_null());
    EXPECT_FALSE(std::filesystem::exists(point));
}

// The I/O class: idle for a run no terminal is attached to, as a timer starts it; the run's own
// priority from a terminal (a pseudo-terminal here, through script); what --ionice says
// otherwise; and a class the user may not take is an error before any work.
TEST_F(DefragSignals, TheIoPriorityFollowsWhetherAnyoneWatches) {
    auto priority = [&](const std::vector<std::string>& args) {
        std::vector<std::string> line{"-n", "--format=json"};
        line.insert(line.end(), args.begin(), args.end());
        line.push_back(fs_->path("first.bin"));
        const Ran ran = RunDefrag(line);
        EXPECT_EQ(ran.status, 0) << ran.err;
        return Json::parse(ran.out)["ioPriority"].get<std::string>();
    };
    EXPECT_EQ(priority({}), "idle");
    EXPECT_EQ(priority({"--ionice=best-effort:3"}), "best-effort:3");
    EXPECT_EQ(priority({"--ionice=idle", "--ionice=2:6"}), "best-effort:6");  // the last counts
    if (tessaly::testing::HasTool("script")) {
        const std::string command = std::string(TESSALY_DEFRAG_PROGRAM) + " -n --format=json " + fs_->path("first.bin");
        int out = memfd_create("out", 0), err = memfd_create("err", 0);
        const pid_t child = Start({"-qec", command, "/dev/null"}, "", out, err, {}, "/usr/bin/script");
        waitpid(child, nullptr, 0);
        const std::string said = ReadAndClose(out);
        close(err);
        EXPECT_EQ(said.find("\"ioPriority\": \"idle\""), std::string::npos) << said;
        // And the progress line, by bytes, on the terminal's standard error.
        EXPECT_NE(said.find("Checking: 0 of 16K (0%); file 1 / 1: first.bin"), std::string::npos) << said;
        EXPECT_NE(said.find("\"ioPriority\": \""), std::string::npos) << said;
    }
    int out = memfd_create("out", 0), err = memfd_create("err", 0);
    const pid_t child = Start({"--reuid=65534", "--regid=65534", "--clear-groups", TESSALY_DEFRAG_PROGRAM,
                               "--ionice=realtime", fs_->path("first.bin")},
                              "", out, err, {}, "/usr/bin/setpriv");
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(ReadAndClose(out), "");
    EXPECT_EQ(ReadAndClose(err),
              std::string("tessaly-defrag: cannot set the I/O priority realtime:4: ") + std::strerror(EPERM) + "\n");
}

// The run that pkexec starts as root for the desktop, started here as root with pkexec's
// PKEXEC_UID naming nobody, as pkexec names the user who asked:
//   pub/ (0755): a.bin 6 pieces, b.bin 9, pipe (a FIFO), link -> a.bin; via -> pub
//   secret/ (0700, root's): inner.bin 5 pieces; shadow (0600): a password line
class ElevatedRun : public ::testing::Test {
protected:
    void SetUp() override {
        TESSALY_REQUIRE_ROOT();
        std::string why;
        fs_ = LoopFs::Make("ext4", 128, {}, "", &why);
        if (!fs_) GTEST_SKIP() << why;
        // The user reaches the volume, as a user reaches their own disks.
        std::string above = fs_->root();
        above.pop_back();
        ASSERT_EQ(chmod(above.substr(0, above.rfind('/')).c_str(), 0755), 0);
        ASSERT_EQ(mkdir(fs_->path("pub").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(fs_->path("secret").c_str(), 0700), 0);
        for (const auto& [file, pieces] :
             std::map<std::string, unsigned>{{"pub/a.bin", 6}, {"pub/b.bin", 9}, {"secret/inner.bin", 5}}) {
            ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs_->path(file), pieces));
        }
        ASSERT_EQ(mkfifo(fs_->path("pub/pipe").c_str(), 0666), 0);
        ASSERT_EQ(symlink("a.bin", fs_->path("pub/link").c_str()), 0);
        ASSERT_EQ(symlink("pub", fs_->path("via").c_str()), 0);
        ASSERT_TRUE(tessaly::testing::WriteFile(fs_->path("shadow"), "root:$6$salt$SECRETHASH:19000:0:99999:7:::\n"));
        ASSERT_EQ(chmod(fs_->path("shadow").c_str(), 0600), 0);
    }

    // The desktop's command line; extra after it.
    [[nodiscard]] std::vector<std::string> Shape(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args{"--elevated", "--format=json", "--quiet", "--volume=" + fs_->root(),
                                      "--files0-from=-"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    const std::vector<std::string> files_{"pub/a.bin", "pub/b.bin", "secret/inner.bin"};
    const StartAs nobody_{{"PKEXEC_UID=65534"}};
    std::unique_ptr<LoopFs> fs_;
};

// Anything but the one shape is a usage error before standard input is read, and nothing read
// from a file is ever echoed.
TEST_F(ElevatedRun, EveryOtherCommandLineIsAUsageErrorBeforeAnythingIsRead) {
    const std::string volume = "--volume=" + fs_->root();
    const std::string shadow = fs_->path("shadow");
    struct Case {
        std::vector<std::string> args;
        std::string err;
        std::vector<std::string> env{"PKEXEC_UID=65534"};
    };
    const std::vector<Case> cases = {
        // The desktop's old command line, without the first argument the policy is chosen by.
        {{"--format=json", "--quiet", volume, "--files0-from=-"}, "run through pkexec: the elevated run takes only"},
        {{"--elevated", "--format=json", "--quiet", volume, "--files0-from=" + shadow}, "is not for"},
        {Shape({"--files0-from=" + shadow}), "is not for"},
        {Shape({"--files0-from=-"}), "'--files0-from=-' is given twice"},
        {Shape({fs_->root()}), "is not for"},
        {Shape({"--", fs_->root()}), "'--' is not for"},
        {Shape({"--all"}), "'--all' is not for"},
        {Shape({"--dry-run"}), "'--dry-run' is not for"},
        {Shape({"--min-fragments=1"}), "is not for"},
        {Shape({"-a"}), "'-a' is not for"},
        {Shape({"--help"}), "'--help' is not for"},
        {Shape({"--volume=" + fs_->root()}), "is given twice"},
        {{"--elevated", "--format=text", "--quiet", volume, "--files0-from=-"}, "is not for"},
        {{"--elevated", "--format=json", "--quiet", "--files0-from=-"}, "the elevated run takes only"},
        {{"--elevated", "--format=json", "--quiet", volume}, "the elevated run takes only"},
        {{"--elevated", "--format=json", "--quiet", "--vol=" + fs_->root(), "--files0-from=-"}, "is not for"},
        {{"--elevated", "--format=json", "--quiet", "--volume", fs_->root(), "--files0-from=-"}, "is not for"},
        {{"--elevated", "--format", "json", "--quiet", volume, "--files0-from=-"}, "is not for"},
        {{"--elevated", "--format=json", "--quiet", "--volume=" + fs_->path("pub"), "--files0-from=-"},
         "is not the mount point of a local disk file system"},
        {{"--elevated", "--format=json", "--quiet", "--volume=relative", "--files0-from=-"},
         "--volume needs an absolute path"},
        {Shape(), "PKEXEC_UID is not a user id", {"PKEXEC_UID=nobody"}},
        {Shape(), "PKEXEC_UID is not a user id", {"PKEXEC_UID="}},
        // Without pkexec, the elevated run is still asked for by its first argument only.
        {{"--format=json", "--elevated", volume, "--files0-from=-"}, "--elevated comes first", {}},
    };
    const auto before = Pieces(*fs_, files_);
    const std::string list = fs_->path("pub/a.bin") + '\0' + fs_->path("secret/inner.bin") + '\0';
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& arg : c.args) shown += arg + " ";
        SCOPED_TRACE(shown);
        int in = -1;
        StartAs as{c.env};
        as.inFd = &in;
        int out = memfd_create("out", 0);
        int err = memfd_create("err", 0);
        const pid_t child = Start(c.args, list, out, err, as);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_EQ(lseek(in, 0, SEEK_CUR), 0) << "standard input was read";
        close(in);
        const std::string said = ReadAndClose(out) + ReadAndClose(err);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << said;
        EXPECT_NE(said.find(c.err), std::string::npos) << said;
        EXPECT_EQ(said.find("SECRETHASH"), std::string::npos) << said;
    }
    EXPECT_EQ(Pieces(*fs_, files_), before);
}

// Each path of the list: only a regular file, beneath the volume, reached through folders the
// user may search, is defragmented; a name in a folder the user cannot search gets the answer a
// missing one gets, word for word.
TEST_F(ElevatedRun, OnlyRegularFilesTheUserCanReachAreTaken) {
    const std::string root = fs_->root();
    const std::string volume = root.substr(0, root.size() - 1);
    struct Case {
        std::string path;
        std::string error;  // "" for the one file that is defragmented
    };
    const std::vector<Case> cases = {
        {volume, "is not a regular file"},
        {fs_->path("pub"), "is not a regular file"},
        {fs_->path("pub/pipe"), "is not a regular file"},  // opened for reading, it would wait here
        {fs_->path("pub/link"), "is not a regular file"},
        {fs_->path("via/a.bin"), "refused: not a plain absolute path, or a symbolic link on the way"},
        {fs_->path("pub/../pub/a.bin"), "refused: not a plain absolute path, or a symbolic link on the way"},
        {fs_->path("pub//a.bin"), "refused: not a plain absolute path, or a symbolic link on the way"},
        {fs_->path("pub/a.bin/"), "refused: not a plain absolute path, or a symbolic link on the way"},
        {"/etc/hostname", "refused: not on the volume " + root},
        {fs_->path("pub/missing.bin"), "does not exist"},
        {fs_->path("secret/inner.bin"), "does not exist"},
        {fs_->path("secret/missing.bin"), "does not exist"},
        {fs_->path("secret"), "is not a regular file"},  // listed in a folder the user may search
        {fs_->path("pub/b.bin"), ""},
    };
    std::string list;
    for (const Case& c : cases) list += c.path + '\0';
    const std::string tooLong = fs_->path("pub/") + std::string(5000, 'x');
    list += tooLong + '\0' + '\0';  // and an empty name
    const auto before = Pieces(*fs_, files_);

    Ran ran = RunDefrag(Shape(), list, nobody_);
    EXPECT_EQ(ran.status, 1) << ran.err;
    const Json document = Json::parse(ran.out);
    auto entries = EntriesByPath(document);
    ASSERT_EQ(entries.size(), 1u) << ran.out;
    EXPECT_EQ(entries[fs_->path("pub/b.bin")]["status"], "done") << ran.out;
    const Json& errors = document["pathErrors"];
    ASSERT_EQ(errors.size(), cases.size() + 1) << ran.out;  // the long name; the empty one
    for (size_t i = 0; i + 1 < cases.size(); ++i) {
        EXPECT_EQ(errors[i]["path"], cases[i].path);
        EXPECT_EQ(errors[i]["error"], cases[i].error) << cases[i].path;
    }
    EXPECT_NE(errors[cases.size() - 1]["error"].get<std::string>().find("file name too long: 5,0"), std::string::npos);
    EXPECT_EQ(errors[cases.size()]["error"], "invalid zero-length file names in -: 1");
    EXPECT_EQ(ran.out.find(std::string(300, 'x')), std::string::npos) << "the long name is shown whole";
    EXPECT_EQ(ran.err.find(std::string(300, 'x')), std::string::npos) << "the long name is shown whole";
    // Standard error says the same of the hidden name as of the missing one.
    EXPECT_NE(ran.err.find(fs_->path("secret/inner.bin") + ": does not exist\n"), std::string::npos) << ran.err;
    const auto after = Pieces(*fs_, files_);
    EXPECT_EQ(after.at("pub/a.bin"), before.at("pub/a.bin"));  // not through its folder, link or ".."
    EXPECT_EQ(after.at("secret/inner.bin"), before.at("secret/inner.bin"));
    EXPECT_LT(after.at("pub/b.bin"), 3);

    // Root's own elevated run (no PKEXEC_UID: the real user) may search every folder.
    ran = RunDefrag(Shape(), fs_->path("secret/inner.bin") + '\0');
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(EntriesByPath(Json::parse(ran.out))[fs_->path("secret/inner.bin")]["status"], "done") << ran.out;
}

// One run takes a bounded number of paths; those beyond are not read, and say so.
TEST_F(ElevatedRun, PathsBeyondTheBoundAreNotRead) {
    constexpr size_t kBound = size_t{1} << 20;
    const int pieces = tessaly::testing::CountExtentsWithFilefrag(fs_->path("pub/a.bin"));
    // Zero-length names count as names: the path is the one beyond the bound.
    Ran ran = RunDefrag(Shape(), std::string(kBound, '\0') + fs_->path("pub/a.bin") + '\0', nobody_);
    EXPECT_EQ(ran.status, 1);
    EXPECT_NE(ran.err.find("tessaly-defrag: -: more than 1048576 paths in one run: the rest were not read\n"),
              std::string::npos)
        << ran.err;
    EXPECT_TRUE(Json::parse(ran.out)["files"].empty()) << ran.out;
    EXPECT_EQ(tessaly::testing::CountExtentsWithFilefrag(fs_->path("pub/a.bin")), pieces);
}

}  // namespace
