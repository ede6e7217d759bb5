// SPDX-License-Identifier: GPL-2.0-or-later
// tessaly-defrag as administrators and scripts run it: options, the dry run, a real run and
// Ctrl+C on loop-mounted ext4, xfs and btrfs, and the checks of a run given paths on standard input.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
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

struct Ran {
    int status = -1;
    std::string out, err;
};

// Starts tessaly-defrag with args, input on standard input, standard output on outFd (a pipe,
// for a test that watches it) or a memory file; returns the child.
pid_t Start(const std::vector<std::string>& args, const std::string& input, int outFd, int errFd) {
    std::vector<std::string> words{TESSALY_DEFRAG_PROGRAM};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int in = memfd_create("in", 0);
    if (write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return -1;
    lseek(in, 0, SEEK_SET);
    pid_t child = fork();
    if (child == 0) {
        dup2(in, 0);
        dup2(outFd, 1);
        dup2(errFd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in);
    return child;
}

Ran RunDefrag(const std::vector<std::string>& args, const std::string& input = "") {
    int out = memfd_create("out", 0);
    int err = memfd_create("err", 0);
    pid_t child = Start(args, input, out, err);
    Ran ran;
    int status = 0;
    waitpid(child, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.out = ReadAndClose(out);
    ran.err = ReadAndClose(err);
    return ran;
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
        {{"--format=xml", "/"}, 2, "invalid --format value 'xml': text or json"},
        {{"--min-fragments", "-1", "/"}, 2, "invalid --min-fragments value '-1'"},
        {{"--min-fragments", "18446744073709551616", "/"}, 2, "invalid --min-fragments value"},
        {{"--min-fragments", "3x", "/"}, 2, "invalid --min-fragments value '3x'"},
        {{"--dry-run=yes", "/"}, 2, "option '--dry-run' doesn't allow an argument"},
        {{"--volume", "relative", "/"}, 2, "--volume needs an absolute path"},
        {{"--files0-from", "/nonexistent/list"}, 2, "cannot read '/nonexistent/list'"},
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
    for (const char* option : {"--dry-run", "--min-fragments=N", "--all", "--allow-unshare", "--format=FORMAT",
                               "--files0-from=FILE", "--volume=DIR", "Exit status:"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    EXPECT_EQ(help.find("UINT"), std::string::npos);
    EXPECT_EQ(RunDefrag({"--version"}).out, "tessaly-defrag " TESSALY_VERSION "\n");
}

// The pieces of each file, by filefrag's count.
std::map<std::string, int> Pieces(const LoopFs& fs, const std::vector<std::string>& files) {
    std::map<std::string, int> pieces;
    for (const std::string& file : files) pieces[file] = tessaly::testing::CountExtentsWithFilefrag(fs.path(file));
    return pieces;
}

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
        fs_ = LoopFs::Make(type, type == "xfs" ? 320 : 128, {}, "", &why);
        if (!fs_) GTEST_SKIP() << why;
        for (const char* folder : {"sub", "locked"}) ASSERT_EQ(mkdir(fs_->path(folder).c_str(), 0755), 0);
        for (const auto& [file, pieces] : std::map<std::string, unsigned>{
                 {"a.bin", 6}, {"sub/b.bin", 9}, {"sub/c.bin", 3}, {"sub/.hidden.bin", 4}, {"locked/d.bin", 5}}) {
            ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs_->path(file), pieces));
        }
        ASSERT_TRUE(tessaly::testing::MakeContiguousFile(fs_->path("plain.bin"), 40000));
        ASSERT_EQ(tessaly::testing::Run("chattr +i " + fs_->path("locked/d.bin")), 0);
    }
    void TearDown() override {
        if (fs_) tessaly::testing::Run("chattr -i " + fs_->path("locked/d.bin") + " 2>/dev/null");
    }

    const std::vector<std::string> files_{"a.bin", "sub/b.bin", "sub/c.bin", "sub/.hidden.bin", "locked/d.bin",
                                          "plain.bin"};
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
    EXPECT_EQ(entries.size(), 4u) << ran.out;  // neither the hidden file nor the contiguous one
    for (const char* moved : {"a.bin", "sub/b.bin", "sub/c.bin"}) {
        EXPECT_EQ(entries[fs_->path(moved)]["status"], "done") << moved;
    }
    EXPECT_EQ(entries[fs_->path("locked/d.bin")]["status"], "immutable");
    EXPECT_EQ(document["summary"]["defragmented"], 3);

    const std::string text = RunDefrag({"--dry-run", fs_->root()}).out;
    EXPECT_NE(text.find(fs_->path("a.bin") + ": would be defragmented, 6 fragments"), std::string::npos) << text;
    EXPECT_NE(text.find("Nothing was changed (dry run).\nFiles that would be defragmented: 3 of 4\n"),
              std::string::npos) << text;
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
              std::string::npos) << ran.out;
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
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 0) << ReadAndClose(err);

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
    ASSERT_EQ(symlink("sub", fs_->path("via").c_str()), 0);
    const std::string list = fs_->path("a.bin") + '\0' + fs_->path("via/b.bin") + '\0' + fs_->path("sub/../sub/c.bin") +
                             '\0' + "/etc/hostname" + '\0';
    const auto before = Pieces(*fs_, files_);
    Ran ran = RunDefrag({"--format", "json", "--volume", fs_->root(), "--files0-from", "-"}, list);
    EXPECT_EQ(ran.status, 1);
    const Json document = Json::parse(ran.out);
    auto entries = EntriesByPath(document);
    ASSERT_EQ(entries.size(), 1u) << ran.out;
    EXPECT_EQ(entries[fs_->path("a.bin")]["status"], "done");
    ASSERT_EQ(document["pathErrors"].size(), 3u) << ran.out;
    EXPECT_EQ(document["pathErrors"][0]["path"], fs_->path("via/b.bin"));
    EXPECT_EQ(document["pathErrors"][2]["path"], "/etc/hostname");
    const auto after = Pieces(*fs_, files_);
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
        EXPECT_NE(ran.out.find("\nFiles defragmented: 2 of 2\n"), std::string::npos) << ran.out;
    }
    rmdir(bind.c_str());
    rmdir(base);
    const auto after = Pieces(*fs_, files_);
    EXPECT_LT(after.at("sub/b.bin"), 3);
    EXPECT_LT(after.at("sub/c.bin"), 3);
    EXPECT_EQ(after.at("sub/.hidden.bin"), 4) << "hidden files only with --all";
    EXPECT_EQ(ReadAndClose(open(fs_->path("sub/b.bin").c_str(), O_RDONLY)), contents);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, DefragTree, ::testing::Values("ext4", "xfs", "btrfs"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
