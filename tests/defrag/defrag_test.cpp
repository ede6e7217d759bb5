// SPDX-License-Identifier: GPL-2.0-or-later
// Defragmentation on real ext4, xfs and btrfs images: what moves, what stays, and why.

#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/defrag.h"
#include "engine/fragstate.h"
#include "defrag_fixture.h"
#include "platform/defrag_internal.h"
#include "text/defrag_texts.h"
#include "text/text.h"

namespace tessaly {
namespace {

using testing::CountExtentsWithFilefrag;
using testing::MakeFragmentedFile;
using Shell = int (*)(const std::string&);
constexpr Shell Sh = &testing::Run;

class DefragOnEachFs : public ::testing::TestWithParam<const char*> {};

// A fragmented file with a second name, an owner, a mode, an xattr and an old mtime comes out in
// fewer pieces with all of them, and with the same bytes, on each file system.
TEST_P(DefragOnEachFs, FewerPiecesSameFile) {
    TESSALY_REQUIRE_ROOT();
    auto volume = TestVolume::Make(GetParam(), 256);
    if (!volume) GTEST_SKIP() << GetParam() << " cannot be mounted here";
    const std::string path = volume->path("data.bin");
    ASSERT_TRUE(MakeFragmentedFile(path, 600));
    ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(setxattr(path.c_str(), "user.tessaly", "kept", 4, 0), 0);
    SetOldMtime(path);
    ASSERT_EQ(mkdir(volume->path("elsewhere").c_str(), 0755), 0);
    const std::string secondName = volume->path("elsewhere/second-name");
    ASSERT_EQ(link(path.c_str(), secondName.c_str()), 0);
    // Few extents too: xfs keeps 13-20 of them in btree form, which a donor without the file's
    // attribute fork cannot take (SWAPEXT refused these until the donor was made like the file).
    // In 2-block pieces, which the 1-block holes the first file's filler left cannot take, so
    // they interleave on fresh space and come out in exactly that many pieces.
    for (unsigned extents : {13u, 16u, 20u}) {
        ASSERT_TRUE(MakeFragmentedFile(volume->path("small-" + std::to_string(extents) + ".bin"), extents, 4096, 2));
    }
    const FileFacts before = FileFacts::Of(path);
    const auto entriesBefore = FolderEntries(volume->fs->root());
    const auto rootTimesBefore = FolderTimes(volume->fs->root());
    const auto elsewhereTimesBefore = FolderTimes(volume->path("elsewhere"));
    // Any name made in either folder, even for a moment, shows as a creation.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, volume->fs->root().c_str(), IN_CREATE | IN_MOVED_TO), 0);
    ASSERT_GE(inotify_add_watch(watch, volume->path("elsewhere").c_str(), IN_CREATE | IN_MOVED_TO), 0);

    DefragSummary summary = volume->DefragRecords(volume->root.get());
    std::vector<std::string> created;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            created.emplace_back(event->len ? event->name : "");
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    close(watch);
    // The donor never has a name, not even for the 13-20-extent files on xfs, whose donors need
    // an attribute fork like the file's; so no folder's times change either.
    EXPECT_EQ(created, std::vector<std::string>{});
    EXPECT_EQ(FolderTimes(volume->fs->root()), rootTimesBefore);
    EXPECT_EQ(FolderTimes(volume->path("elsewhere")), elsewhereTimesBefore);
    ASSERT_EQ(summary.files.size(), 4u);
    const DefragFileResult* file = nullptr;
    for (const DefragFileResult& each : summary.files) {
        EXPECT_EQ(each.reason, DefragStatus::Done) << each.target.name << ": " << DefragStatusText(each.reason);
        if (each.target.name == "data.bin") file = &each;
    }
    ASSERT_TRUE(file);
    EXPECT_EQ(file->reason, DefragStatus::Done) << DefragStatusText(file->reason) << " errno " << file->error;
    EXPECT_GE(file->fragmentsBefore, 500u);
    EXPECT_LT(file->fragmentsAfter, file->fragmentsBefore / 10);
    EXPECT_LT(CountExtentsWithFilefrag(path), 60);

    EXPECT_EQ(FileFacts::Of(path), before);
    EXPECT_EQ(FileFacts::Of(secondName), before);
    EXPECT_EQ(FolderEntries(volume->fs->root()), entriesBefore);
    EXPECT_EQ(summary.defragmented, 4u);
    uint64_t fragmentsBefore = 0, fragmentsAfter = 0;
    for (const DefragFileResult& each : summary.files) {
        fragmentsBefore += each.fragmentsBefore;
        fragmentsAfter += each.fragmentsAfter;
    }
    EXPECT_EQ(summary.fragmentsBefore, fragmentsBefore);
    EXPECT_EQ(summary.fragmentsAfter, fragmentsAfter);
}

// The file's allocation is its own: holes stay holes (only allocated ranges are moved, so it
// takes no more space), and space preallocated past the end (fallocate --keep-size) is still
// there afterwards (xfs exchanges the whole data fork, so its donor must carry the same).
TEST_P(DefragOnEachFs, KeepsItsAllocation) {
    TESSALY_REQUIRE_ROOT();
    struct Case {
        const char* what;
        std::function<void(int fd)> arrange;
        bool keepsAll;  // else: may shrink, never grow
    };
    const std::vector<Case> cases = {
        {"sparse",
         [](int fd) {
             for (off_t block = 5; block < 400; block += 10) {
                 ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, block * 4096, 3 * 4096), 0);
             }
             ASSERT_EQ(ftruncate(fd, 64 << 20), 0);  // and a long hole at the end
         },
         false},
        {"preallocated past the end",
         [](int fd) { ASSERT_EQ(fallocate(fd, FALLOC_FL_KEEP_SIZE, 400 * 4096, 32 << 20), 0); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto volume = TestVolume::Make(GetParam(), 256);
        if (!volume) GTEST_SKIP() << GetParam() << " cannot be mounted here";
        const std::string path = volume->path("data.bin");
        ASSERT_TRUE(MakeFragmentedFile(path, 400));
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        c.arrange(fd);
        fsync(fd);
        close(fd);
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        const FileFacts facts = FileFacts::Of(path);

        DefragSummary summary = volume->DefragRecords(volume->root.get());
        ASSERT_EQ(summary.files.size(), 1u);
        EXPECT_EQ(summary.files[0].reason, DefragStatus::Done) << DefragStatusText(summary.files[0].reason);
        EXPECT_LT(summary.files[0].fragmentsAfter, summary.files[0].fragmentsBefore / 4);
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        // 512-byte units; the slack is the extent tree blocks that fewer pieces no longer need.
        EXPECT_LE(after.st_blocks, before.st_blocks + (c.keepsAll ? 64 : 0))
            << before.st_blocks << " -> " << after.st_blocks;
        if (c.keepsAll) {
            EXPECT_GE(after.st_blocks + 64, before.st_blocks) << before.st_blocks << " -> " << after.st_blocks;
        }
        EXPECT_EQ(FileFacts::Of(path), facts);
    }
}

// Another process appends to the file all through the work: every byte it wrote is there, in
// order, after the original contents, whether the move happened or the kernel refused it.
TEST_P(DefragOnEachFs, ConcurrentAppenderLosesNothing) {
    TESSALY_REQUIRE_ROOT();
    auto volume = TestVolume::Make(GetParam(), 256);
    if (!volume) GTEST_SKIP() << GetParam() << " cannot be mounted here";
    const std::string path = volume->path("log.bin");
    ASSERT_TRUE(MakeFragmentedFile(path, 800));
    const std::string original = ReadAll(path);
    volume->root->ScanFiles(true);
    ASSERT_EQ(volume->root->GetFiles().size(), 1u);

    constexpr int kRecords = 3000;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        char one = 1;
        if (fd < 0 || write(ready[1], &one, 1) != 1) _exit(2);
        for (int i = 0; i < kRecords; ++i) {
            std::string record = AppendRecord(i);
            if (write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) _exit(3);
            if (i % 50 == 0) fsync(fd);
            usleep(300);
        }
        _exit(0);
    }
    char one;
    ASSERT_EQ(read(ready[0], &one, 1), 1);
    close(ready[0]);
    close(ready[1]);
    // The writer's open is seen and the file left alone; it may open between that look and the
    // move, which is what this asks of the move itself.
    DefragOptions options;
    options.skipOpenForWriting = false;
    DefragJob job(TargetsOfRecords(RecordsOf(*volume->root)), options, volume->Lookup());
    std::atomic<bool> cancel{false};
    DefragSummary summary = job.Run(cancel);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    ASSERT_EQ(summary.files.size(), 1u);
    const DefragStatus reason = summary.files[0].reason;
    EXPECT_TRUE(reason == DefragStatus::Done || reason == DefragStatus::InUse)
        << DefragStatusText(reason) << " " << summary.files[0].fragmentsBefore << " -> "
        << summary.files[0].fragmentsAfter;
    std::string expected = original;
    for (int i = 0; i < kRecords; ++i) expected += AppendRecord(i);
    const std::string after = ReadAll(path);
    ASSERT_EQ(after.size(), expected.size());
    EXPECT_TRUE(after == expected) << "contents differ after defragmentation with a writer";
}

// A kill in the middle of a large file leaves the file's bytes as they were and no donor behind:
// the donor never had a name, and the kernel frees its blocks with the process.
TEST_P(DefragOnEachFs, KilledMidFileLeavesFileIntact) {
    TESSALY_REQUIRE_ROOT();
    auto volume = TestVolume::Make(GetParam(), 768);
    if (!volume) GTEST_SKIP() << GetParam() << " cannot be mounted here";
    const std::string path = volume->path("large.bin");
    ASSERT_TRUE(MakeFragmentedFile(path, 2048, 4096, 32));  // 256 MiB in 2,048 pieces
    const FileFacts before = FileFacts::Of(path);
    const auto entriesBefore = FolderEntries(volume->fs->root());
    const uint64_t freeBefore = platform::FreeBytesFor(volume->fd);
    volume->root->ScanFiles(true);
    auto targets = TargetsOfRecords(RecordsOf(*volume->root));
    ASSERT_EQ(targets.size(), 1u);

    int started[2];
    ASSERT_EQ(pipe(started), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        DefragJob job(targets, {}, volume->Lookup());
        bool told = false;
        job.SetProgress([&](size_t, size_t, const DefragTarget&, uint64_t done, uint64_t total) {
            // Told once the kernel's work on the file is under way (the first chunk moved or
            // copied, or the in-place rewrite called), so the kill lands with most of it to go.
            if (!told && total > 0 && done < total) {
                char one = 1;
                told = write(started[1], &one, 1) == 1;
            }
        });
        std::atomic<bool> cancel{false};
        job.Run(cancel);
        _exit(0);
    }
    close(started[1]);
    char one;
    bool midFile = read(started[0], &one, 1) == 1;
    kill(child, SIGKILL);
    close(started[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(midFile) << "the job ended before it reported progress within the file";
    EXPECT_TRUE(WIFSIGNALED(status));

    Sh("sync -f '" + path + "'");
    EXPECT_EQ(FileFacts::Of(path), before);
    EXPECT_EQ(FolderEntries(volume->fs->root()), entriesBefore);
    // The donor's preallocation (256 MiB) is given back; allow a little metadata slack.
    EXPECT_GE(platform::FreeBytesFor(volume->fd) + (16u << 20), freeBefore);
}

// A user without privileges gets its own file moved on each file system, by no path that needs
// root, and a file it cannot write left alone even in a folder it owns.
TEST_P(DefragOnEachFs, UnprivilegedUserMovesOnlyWhatItMayWrite) {
    TESSALY_REQUIRE_ROOT();
    auto volume = TestVolume::Make(GetParam(), 256);
    if (!volume) GTEST_SKIP() << GetParam() << " cannot be mounted here";
    OpenUpForOthers(*volume);
    ASSERT_EQ(mkdir(volume->path("mine").c_str(), 0755), 0);
    ASSERT_TRUE(MakeFragmentedFile(volume->path("mine/mine.bin"), 300));
    ASSERT_TRUE(MakeFragmentedFile(volume->path("mine/roots.bin"), 300));
    // On xfs its donor needs an attribute fork like the file's, which takes no privilege either.
    ASSERT_TRUE(MakeFragmentedFile(volume->path("mine/few.bin"), 16, 4096, 2));
    ASSERT_EQ(chmod(volume->path("mine/roots.bin").c_str(), 0644), 0);
    for (const char* name : {"mine", "mine/mine.bin", "mine/few.bin"}) {
        ASSERT_EQ(chown(volume->path(name).c_str(), 65534, 65534), 0);
    }
    const FileFacts before = FileFacts::Of(volume->path("mine/roots.bin"));
    const auto mapBefore = PhysicalMap(volume->path("mine/roots.bin"));
    FolderNode* mine = ChildNamed(*volume->root, "mine");
    ASSERT_TRUE(mine);
    mine->ScanFiles(true);
    auto targets = TargetsOfRecords(RecordsOf(*mine));
    ASSERT_EQ(targets.size(), 3u);

    int result[2];
    ASSERT_EQ(pipe(result), 0);
    pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        DefragJob job(targets, {}, volume->Lookup());
        std::atomic<bool> cancel{false};
        std::string line;
        for (const DefragFileResult& file : job.Run(cancel).files) {
            line += file.target.name + "=" + DefragStatusText(file.reason) + ";";
        }
        _exit(write(result[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 3);
    }
    close(result[1]);
    char text[512] = {};
    ASSERT_GT(read(result[0], text, sizeof text - 1), 0);
    close(result[0]);
    waitpid(child, nullptr, 0);
    const std::string line = text;
    EXPECT_NE(line.find("mine.bin=" + std::string(DefragStatusText(DefragStatus::Done))), std::string::npos) << line;
    EXPECT_NE(line.find("few.bin=" + std::string(DefragStatusText(DefragStatus::Done))), std::string::npos) << line;
    EXPECT_NE(line.find("roots.bin=" + std::string(DefragStatusText(DefragStatus::NoWritePermission))),
              std::string::npos)
        << line;
    EXPECT_EQ(FileFacts::Of(volume->path("mine/roots.bin")), before);
    EXPECT_EQ(PhysicalMap(volume->path("mine/roots.bin")), mapBefore);
}

INSTANTIATE_TEST_SUITE_P(RealFs, DefragOnEachFs, ::testing::Values("ext4", "xfs", "btrfs"),
                         [](const auto& info) { return std::string(info.param); });

// ext4's move answers how many blocks it moved, which may be fewer than asked without an error:
// none at all once a writer cut the file short and wrote it long again after the donor was
// made (what is left is a hole there). Work that moved nothing is never called done; the file
// holds what its writer left.
TEST(DefragExt4, MovesThatMoveNothingAreNotCalledDone) {
    TESSALY_REQUIRE_ROOT();
    auto volume = TestVolume::Make("ext4", 64);
    if (!volume) GTEST_SKIP() << "ext4 cannot be mounted here";
    const std::string path = volume->path("cut.bin");
    ASSERT_TRUE(MakeFragmentedFile(path, 64));
    const int writer = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string kept = ReadAll(path).substr(0, 16 * 4096);

    platform::DefragFile file;
    ASSERT_EQ(file.Open(platform::IdentifyVolume(volume->fd), "", "cut.bin"), DefragStatus::Done);
    ASSERT_EQ(file.MakeDonor(false), DefragStatus::Done);
    bool cut = false;
    const DefragStatus status = file.Commit(false, [&](uint64_t, uint64_t) {
        if (!cut) cut = ftruncate(writer, 16 * 4096) == 0 && ftruncate(writer, 64 * 4096) == 0;
        return true;
    });
    close(writer);
    file.Close();
    ASSERT_TRUE(cut);
    EXPECT_NE(status, DefragStatus::Done) << "errno " << file.error();
    const std::string now = ReadAll(path);
    ASSERT_EQ(now.size(), 64u * 4096);
    EXPECT_TRUE(now.compare(0, kept.size(), kept) == 0) << "the writer's first 16 blocks";
    EXPECT_EQ(now.find_first_not_of('\0', kept.size()), std::string::npos) << "and the hole after them";
}  // What the work refuses, on ext4, leaves the file byte for byte and block for block as it was,
// with a reason that says why.
TEST(DefragRefusals, EachLeavesTheFileAsItWas) {
    TESSALY_REQUIRE_ROOT();
    struct Case {
        const char* what;
        std::function<void(TestVolume&, const std::string& path)> arrange;
        DefragStatus expected;
        std::function<void(TestVolume&, const std::string& path)> undo;
    };
    int lockFd = -1;
    const std::vector<Case> cases = {
        {"read-only mount", [](TestVolume& v, const std::string&) { v.fs->Remount("ro"); }, DefragStatus::ReadOnlyMount,
         [](TestVolume& v, const std::string&) { v.fs->Remount("rw"); }},
        {"immutable", [](TestVolume&, const std::string& p) { Sh("chattr +i '" + p + "'"); }, DefragStatus::Immutable,
         [](TestVolume&, const std::string& p) { Sh("chattr -i '" + p + "'"); }},
        {"append-only", [](TestVolume&, const std::string& p) { Sh("chattr +a '" + p + "'"); }, DefragStatus::Immutable,
         [](TestVolume&, const std::string& p) { Sh("chattr -a '" + p + "'"); }},
        {"read lease held by another open",
         [&](TestVolume&, const std::string& p) {
             signal(SIGIO, SIG_IGN);  // the break notice the open starts goes to the holder: us
             lockFd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
             ASSERT_EQ(fcntl(lockFd, F_SETLEASE, F_RDLCK), 0) << std::strerror(errno);
         },
         DefragStatus::InUse,
         [&](TestVolume&, const std::string&) {
             close(lockFd);
             signal(SIGIO, SIG_DFL);
         }},
        {"open for writing by another program, which appends to it now and then",
         [&](TestVolume&, const std::string& p) { lockFd = open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC); },
         DefragStatus::OpenForWriting, [&](TestVolume&, const std::string&) { close(lockFd); }},
        {"locked by another program",
         [&](TestVolume&, const std::string& p) {
             lockFd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
             struct flock lock {};
             lock.l_type = F_RDLCK;
             lock.l_whence = SEEK_SET;
             ASSERT_EQ(fcntl(lockFd, F_OFD_SETLK, &lock), 0);
         },
         DefragStatus::InUse, [&](TestVolume&, const std::string&) { close(lockFd); }},
        {"nearly full file system", [](TestVolume& v, const std::string&) { FillLeaving(v, 3u << 20); },
         DefragStatus::NotEnoughSpace, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto volume = TestVolume::Make("ext4", 64);
        ASSERT_TRUE(volume);
        const std::string path = volume->path("kept.bin");
        ASSERT_TRUE(MakeFragmentedFile(path, 1500));  // 6 MiB
        volume->root->ScanFiles(true);
        auto targets = TargetsOfRecords(RecordsOf(*volume->root));
        ASSERT_EQ(targets.size(), 1u);
        const auto mapBefore = PhysicalMap(path);
        c.arrange(*volume, path);
        // Taken after the arrangement and compared before its undoing: chattr changes the ctime.
        const FileFacts before = FileFacts::Of(path);

        DefragJob job(targets, {}, volume->Lookup());
        std::atomic<bool> cancel{false};
        DefragSummary summary = job.Run(cancel);
        const FileFacts after = FileFacts::Of(path);
        if (c.undo) c.undo(*volume, path);

        ASSERT_EQ(summary.files.size(), 1u);
        EXPECT_EQ(summary.files[0].reason, c.expected) << DefragStatusText(summary.files[0].reason);
        EXPECT_EQ(summary.defragmented, 0u);
        EXPECT_EQ(summary.skipped.at(c.expected), 1u);
        EXPECT_NE(DefragSummaryText(summary).find(DefragStatusText(c.expected)), std::string::npos)
            << DefragSummaryText(summary);
        EXPECT_EQ(after, before);
        EXPECT_EQ(PhysicalMap(path), mapBefore);
    }
}

// xfs: a donor carries the file's space preallocated past its end as well, so the free space it
// needs counts that space too. A file whose preallocation the free space cannot hold again is
// refused before any donor is made: one made would fill the disk before the kernel refused, and
// other writers would fail meanwhile.
std::atomic<int> g_donorSteps{0};

TEST(DefragXfs, PreallocationCountsInTheFreeSpaceNeeded) {
    TESSALY_REQUIRE_ROOT();
    auto volume = TestVolume::Make("xfs", 320);
    if (!volume) GTEST_SKIP() << "xfs cannot be mounted here";
    const std::string path = volume->path("reserved.bin");
    ASSERT_TRUE(MakeFragmentedFile(path, 200));
    {
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const uint64_t free = platform::FreeBytesFor(volume->fd);
        const off_t reserve = static_cast<off_t>(free / 5 * 3 / 4096 * 4096);
        ASSERT_EQ(fallocate(fd, FALLOC_FL_KEEP_SIZE, 200 * 4096, reserve), 0);
        fsync(fd);
        close(fd);
        // The fixture: the file's data fits the free space, data and preallocation do not.
        ASSERT_LT(200u * 4096, platform::FreeBytesFor(volume->fd));
        ASSERT_GT(200u * 4096 + static_cast<uint64_t>(reserve), platform::FreeBytesFor(volume->fd));
    }
    const FileFacts before = FileFacts::Of(path);
    const auto mapBefore = PhysicalMap(path);

    g_donorSteps = 0;
    platform::DefragFile file;
    file.SetStepHook([](platform::DonorStep) { ++g_donorSteps; });
    ASSERT_EQ(file.Open(platform::IdentifyVolume(volume->fd), "", "reserved.bin"), DefragStatus::Done);
    const DefragStatus status = file.MakeDonor(false);
    file.Close();
    EXPECT_EQ(status, DefragStatus::NotEnoughSpace) << DefragStatusText(status);
    EXPECT_EQ(g_donorSteps.load(), 0) << "a donor was made";
    EXPECT_EQ(FileFacts::Of(path), before);
    EXPECT_EQ(PhysicalMap(path), mapBefore);
}
// A name swapped after the analysis for a symlink, or a folder swapped for a symlink or covered
// by a mount, is never followed: the file it leads to keeps its blocks where they were.
TEST(DefragRefusals, SwappedNamesAreNotFollowed) {
    TESSALY_REQUIRE_ROOT();
    struct Case {
        const char* what;
        std::function<void(TestVolume&)> swap;
        DefragStatus expected;
    };
    std::unique_ptr<testing::ScopedMount> mount;
    const std::vector<Case> cases = {
        {"file swapped for a symlink",
         [](TestVolume& v) {
             ASSERT_EQ(unlink(v.path("a/f.bin").c_str()), 0);
             ASSERT_EQ(symlink(v.path("other/f.bin").c_str(), v.path("a/f.bin").c_str()), 0);
         },
         DefragStatus::NotRegular},
        {"folder swapped for a symlink",
         [](TestVolume& v) {
             ASSERT_EQ(rename(v.path("a").c_str(), v.path("a-old").c_str()), 0);
             ASSERT_EQ(symlink("other", v.path("a").c_str()), 0);
         },
         DefragStatus::Vanished},
        {"folder covered by a bind mount",
         [&](TestVolume& v) {
             mount = std::make_unique<testing::ScopedMount>(v.path("other"), v.path("a"), "bind");
             ASSERT_TRUE(mount->ok());
         },
         DefragStatus::Vanished},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto volume = TestVolume::Make("ext4", 64);
        ASSERT_TRUE(volume);
        for (const char* folder : {"a", "other"}) ASSERT_EQ(mkdir(volume->path(folder).c_str(), 0755), 0);
        ASSERT_TRUE(MakeFragmentedFile(volume->path("a/f.bin"), 300));
        ASSERT_TRUE(MakeFragmentedFile(volume->path("other/f.bin"), 300));
        FolderNode* a = ChildNamed(*volume->root, "a");
        ASSERT_TRUE(a);
        a->ScanFiles(true);
        auto targets = TargetsOfRecords(RecordsOf(*a));
        ASSERT_EQ(targets.size(), 1u);
        const auto mapBefore = PhysicalMap(volume->path("other/f.bin"));
        c.swap(*volume);

        std::atomic<bool> cancel{false};
        DefragSummary summary = DefragJob(targets, {}, volume->Lookup()).Run(cancel);
        ASSERT_EQ(summary.files.size(), 1u);
        EXPECT_EQ(summary.files[0].reason, c.expected) << DefragStatusText(summary.files[0].reason);
        EXPECT_EQ(PhysicalMap(volume->path("other/f.bin")), mapBefore);
        mount.reset();
    }
}

// Enough free space, but only in one-block pieces: a donor would be in more pieces than the file's
// two, so the file is left where it is, with the reason.
TEST(DefragRefusals, FreeSpaceOnlyInSmallPieces) {
    TESSALY_REQUIRE_ROOT();
    auto volume = TestVolume::Make("ext4", 64);
    ASSERT_TRUE(volume);
    const std::string path = volume->path("two-pieces.bin");
    ASSERT_TRUE(MakeFragmentedFile(path, 2, 4096, 1000));
    FillLeaving(*volume, 0);
    int filler = open(volume->path("filler").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    for (off_t block = 0; block < 2 * 2600; block += 2) {
        ASSERT_EQ(fallocate(filler, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, block * 4096, 4096), 0);
    }
    fsync(filler);
    close(filler);
    ASSERT_GT(platform::FreeBytesFor(volume->fd), 2000u * 4096);
    const auto mapBefore = PhysicalMap(path);
    volume->root->ScanFiles(true);
    std::vector<DefragTarget> targets;
    for (const auto& target : TargetsOfRecords(RecordsOf(*volume->root))) {
        if (target.name == "two-pieces.bin") targets.push_back(target);
    }
    ASSERT_EQ(targets.size(), 1u);

    DefragJob job(targets, {}, volume->Lookup());
    std::atomic<bool> cancel{false};
    DefragSummary summary = job.Run(cancel);
    ASSERT_EQ(summary.files.size(), 1u);
    EXPECT_EQ(summary.files[0].reason, DefragStatus::NoContiguousSpace) << DefragStatusText(summary.files[0].reason);
    EXPECT_EQ(PhysicalMap(path), mapBefore);
}

// Nobody but a writer of the file may have it moved: a user without write permission gets the
// reason, and the file is not touched.
TEST(DefragRefusals, NoWritePermission) {
    TESSALY_REQUIRE_ROOT();
    auto volume = TestVolume::Make("ext4", 64);
    ASSERT_TRUE(volume);
    OpenUpForOthers(*volume);
    const std::string path = volume->path("roots.bin");
    ASSERT_TRUE(MakeFragmentedFile(path, 400));
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    volume->root->ScanFiles(true);
    auto targets = TargetsOfRecords(RecordsOf(*volume->root));
    const auto mapBefore = PhysicalMap(path);

    int result[2];
    ASSERT_EQ(pipe(result), 0);
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        DefragJob job(targets, {}, volume->Lookup());
        std::atomic<bool> cancel{false};
        DefragSummary summary = job.Run(cancel);
        auto reason = static_cast<char>(summary.files.empty() ? 0xff : static_cast<int>(summary.files[0].reason));
        _exit(write(result[1], &reason, 1) == 1 ? 0 : 3);
    }
    close(result[1]);
    char reason = 0;
    ASSERT_EQ(read(result[0], &reason, 1), 1);
    close(result[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(static_cast<DefragStatus>(reason), DefragStatus::NoWritePermission);
    EXPECT_EQ(PhysicalMap(path), mapBefore);
}

// A file system without a defragmentation interface (tmpfs here; vfat, exfat and ntfs3 are not
// built into this kernel) is named before the work starts, and each file gets the reason.
TEST(DefragRefusals, FileSystemWithoutInterface) {
    TESSALY_REQUIRE_ROOT();
    char base[] = "/tmp/tessaly-tmpfs-XXXXXX";
    ASSERT_TRUE(mkdtemp(base));
    ASSERT_EQ(mount("tmpfs", base, "tmpfs", 0, "size=16m"), 0);
    const std::string root = std::string(base) + "/";
    ASSERT_TRUE(testing::WriteFile(root + "plain.txt", std::string(1 << 20, 'p')));
    const std::string contents = ReadAll(root + "plain.txt");
    {
        FolderNode folder("tmpfs", root, nullptr);
        int fd = open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::vector<DefragTarget> targets = {{&folder, "plain.txt", false, 2}, {&folder, "sub", true, 3}};
        DefragJob job(targets, {}, [fd](const FolderNode*) { return VolumeInfo{fd, false}; });
        EXPECT_EQ(job.NoInterfaceType(), "tmpfs");
        std::atomic<bool> cancel{false};
        DefragSummary summary = job.Run(cancel);
        ASSERT_EQ(summary.files.size(), 2u);
        EXPECT_EQ(summary.files[0].reason, DefragStatus::NoInterface);
        EXPECT_EQ(summary.files[1].reason, DefragStatus::Folder);
        close(fd);
    }
    EXPECT_EQ(ReadAll(root + "plain.txt"), contents);
    umount2(base, MNT_DETACH);
    rmdir(base);
}

// Reflinked extents are never unshared unless the user agreed: the preflight counts them, the
// work leaves both copies sharing; with consent the file is rewritten and both keep their bytes.
TEST(DefragShared, ReflinksNeedConsent) {
    TESSALY_REQUIRE_ROOT();
    for (const char* type : {"btrfs", "xfs"}) {
        SCOPED_TRACE(type);
        auto volume = TestVolume::Make(type, 256);
        if (!volume) continue;
        const std::string path = volume->path("original.bin");
        ASSERT_TRUE(MakeFragmentedFile(path, 300));
        ASSERT_EQ(Sh("cp --reflink=always '" + path + "' '" + volume->path("copy.bin") + "'"), 0);
        testing::SyncFile(path);
        const FileFacts before = FileFacts::Of(path);
        const auto mapBefore = PhysicalMap(path);
        volume->root->ScanFiles(true);
        std::vector<DefragTarget> targets;
        for (const auto& t : TargetsOfRecords(RecordsOf(*volume->root))) {
            if (t.name == "original.bin") targets.push_back(t);
        }
        ASSERT_EQ(targets.size(), 1u);

        DefragJob refused(targets, {}, volume->Lookup());
        std::atomic<bool> cancel{false};
        EXPECT_EQ(refused.CountSharedFiles(cancel), 1u);
        DefragSummary summary = refused.Run(cancel);
        // btrfs rewrites only what shares nothing, and here everything is shared.
        const bool btrfs = std::string(type) == "btrfs";
        EXPECT_EQ(summary.files.at(0).reason, btrfs ? DefragStatus::SharedExtentsKept : DefragStatus::SharedExtents);
        EXPECT_EQ(PhysicalMap(path), mapBefore);

        DefragJob agreed(targets, DefragOptions{true}, volume->Lookup());
        summary = agreed.Run(cancel);
        EXPECT_EQ(summary.files.at(0).reason, DefragStatus::Done) << DefragStatusText(summary.files.at(0).reason);
        EXPECT_EQ(FileFacts::Of(path), before);
        EXPECT_EQ(ReadAll(volume->path("copy.bin")), ReadAll(path));
    }
}

// A btrfs subvolume has a device number of its own but is the same mount: its files are
// defragmented; once a snapshot shares all their extents, nothing of them is rewritten without
// consent.
TEST(DefragShared, BtrfsSubvolumeAndSnapshot) {
    TESSALY_REQUIRE_ROOT();
    auto volume = TestVolume::Make("btrfs", 256);
    if (!volume) GTEST_SKIP() << "btrfs cannot be mounted here";
    ASSERT_EQ(Sh("btrfs -q subvolume create '" + volume->path("sv") + "' >/dev/null"), 0);
    ASSERT_TRUE(MakeFragmentedFile(volume->path("sv/moved.bin"), 300));
    ASSERT_TRUE(MakeFragmentedFile(volume->path("sv/snapped.bin"), 300));
    FolderNode* sv = ChildNamed(*volume->root, "sv");
    ASSERT_TRUE(sv);
    sv->ScanFiles(true);
    std::vector<DefragTarget> moved, snapped;
    for (const auto& target : TargetsOfRecords(RecordsOf(*sv)))
        (target.name == "moved.bin" ? moved : snapped).push_back(target);
    ASSERT_EQ(moved.size() + snapped.size(), 2u);
    std::atomic<bool> cancel{false};

    DefragSummary summary = DefragJob(moved, {}, volume->Lookup()).Run(cancel);
    EXPECT_EQ(summary.files.at(0).reason, DefragStatus::Done) << DefragStatusText(summary.files.at(0).reason);

    ASSERT_EQ(Sh("btrfs -q subvolume snapshot '" + volume->path("sv") + "' '" + volume->path("snap") + "' >/dev/null"),
              0);
    Sh("sync -f '" + volume->path("sv") + "'");
    const auto mapBefore = PhysicalMap(volume->path("sv/snapped.bin"));
    summary = DefragJob(snapped, {}, volume->Lookup()).Run(cancel);
    EXPECT_EQ(summary.files.at(0).reason, DefragStatus::SharedExtentsKept)
        << DefragStatusText(summary.files.at(0).reason);
    EXPECT_EQ(PhysicalMap(volume->path("sv/snapped.bin")), mapBefore);
}

// A compressed btrfs file stays compressed: the rewrite asks for no change of compression. The
// kernel leaves compressed pieces at their largest size (128 KiB) alone, and the reason says so
// instead of blaming the free space.
TEST(DefragBtrfs, CompressedFileStaysCompressed) {
    TESSALY_REQUIRE_ROOT();
    auto volume = TestVolume::Make("btrfs", 256);
    if (!volume) GTEST_SKIP() << "btrfs cannot be mounted here";
    volume->fs->Remount("compress=zstd");
    const std::string path = volume->path("text.log");
    {
        // Written in turn with another file, so its compressed pieces lie apart.
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        int other = open(volume->path("other.log").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_TRUE(fd >= 0 && other >= 0);
        for (int i = 0; i < 40; ++i) {
            std::string chunk;
            while (chunk.size() < (128u << 10)) chunk += AppendRecord(i * 4096 + static_cast<int>(chunk.size()));
            ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
            ASSERT_EQ(write(other, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
            fsync(fd);
            fsync(other);
        }
        close(fd);
        close(other);
    }
    unlink(volume->path("other.log").c_str());
    Sh("sync -f '" + volume->path("") + "'");
    auto encoded = [&] { return Sh("filefrag -v '" + path + "' | grep -q encoded"); };
    ASSERT_EQ(encoded(), 0) << "the file was not compressed";
    const FileFacts before = FileFacts::Of(path);

    DefragSummary summary = volume->DefragRecords(volume->root.get());
    ASSERT_EQ(summary.files.size(), 1u);
    const DefragFileResult& file = summary.files[0];
    EXPECT_TRUE(file.reason == DefragStatus::Done || file.reason == DefragStatus::Compressed)
        << DefragStatusText(file.reason) << " " << file.fragmentsBefore << " -> " << file.fragmentsAfter;
    EXPECT_EQ(encoded(), 0) << "compression was lost";
    EXPECT_EQ(FileFacts::Of(path), before);
}

// What the user reads at the end: no fragment figures when nothing moved, each reason with its
// count under the number left, and one file called one file.
TEST(DefragSummaryText, ReadsRightForEachOutcome) {
    DefragSummary nothingMoved;
    nothingMoved.files.resize(3);
    nothingMoved.skipped = {{DefragStatus::InUse, 2}, {DefragStatus::Folder, 1}};
    DefragSummary cancelled;
    cancelled.files.resize(1);
    cancelled.defragmented = 1;
    cancelled.fragmentsBefore = 1234;
    cancelled.fragmentsAfter = 1;
    cancelled.cancelled = true;
    cancelled.notStarted = 1;
    DefragSummary sharedKept;
    sharedKept.files.resize(2);
    sharedKept.defragmented = 1;
    sharedKept.fragmentsBefore = 600;
    sharedKept.fragmentsAfter = 501;
    sharedKept.partly = {{DefragStatus::SharedExtentsKept, 1}};
    sharedKept.skipped = {{DefragStatus::SharedExtentsKept, 1}};
    const std::pair<const DefragSummary*, std::string> cases[] = {
        {&nothingMoved, std::string("Files defragmented: 0 of 3\nNot defragmented: 3 files\n  1: ") +
                            DefragStatusText(DefragStatus::Folder) + "\n  2: " + DefragStatusText(DefragStatus::InUse) +
                            "\n"},
        {&cancelled,
         "Files defragmented: 1 of 2\nFragments in those files: 1,234 before, 1 after\n"
         "Cancelled: 1 file not started\n"},
        // One file rewritten where it shared nothing, one shared all through and left.
        {&sharedKept, std::string("Files defragmented: 1 of 2\nFragments in those files: 600 before, 501 after\n"
                                  "Defragmented in part: 1 file\n  1: ") +
                          DefragStatusText(DefragStatus::SharedExtentsKept) + "\nNot defragmented: 1 file\n  1: " +
                          DefragStatusText(DefragStatus::SharedExtentsKept) + "\n"},
    };
    for (const auto& [summary, expected] : cases) EXPECT_EQ(DefragSummaryText(*summary), expected);
}

// Cancel stops between two of the kernel's calls, here before the second file's first one; the
// folders touched are measured again and then hold the same records and states as a fresh
// analysis of the same tree.
TEST(DefragCancel, StopsBetweenKernelCallsAndStatesMatchFreshAnalysis) {
    TESSALY_REQUIRE_ROOT();
    auto volume = TestVolume::Make("ext4", 256);
    ASSERT_TRUE(volume);
    ASSERT_EQ(mkdir(volume->path("a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(volume->path("a/b").c_str(), 0755), 0);
    for (const char* name : {"a/one.bin", "a/two.bin", "a/b/three.bin", "a/b/four.bin"}) {
        ASSERT_TRUE(MakeFragmentedFile(volume->path(name), 300));
    }
    AnalyseTree(*volume->root);
    FolderNode* a = ChildNamed(*volume->root, "a");
    ASSERT_TRUE(a);
    ASSERT_EQ(a->GetState(), kHoldsFragmented);

    std::atomic<bool> cancel{false};
    DefragJob job(TargetsOfFolderTree(a), {}, volume->Lookup());
    ASSERT_EQ(job.targets().size(), 4u);
    job.SetProgress([&](size_t index, size_t, const DefragTarget&, uint64_t done, uint64_t) {
        if (index == 1 && done == 0) cancel = true;  // pressed while the second file starts
    });
    DefragSummary summary = job.Run(cancel);
    EXPECT_TRUE(summary.cancelled);
    ASSERT_EQ(summary.files.size(), 2u);
    EXPECT_EQ(summary.notStarted, 2u);
    EXPECT_EQ(summary.defragmented, 1u);
    // Stopped before the kernel's first call on it: whole and as it was.
    EXPECT_EQ(summary.files[1].reason, DefragStatus::Cancelled);
    EXPECT_NE(DefragSummaryText(summary).find("2 files not started"), std::string::npos) << DefragSummaryText(summary);

    for (FolderNode* folder : summary.TouchedFolders()) folder->ScanFiles(true);
    auto fresh = volume->FreshModel();
    AnalyseTree(*fresh);
    EXPECT_EQ(Describe(*volume->root), Describe(*fresh));
    EXPECT_EQ(a->GetFiles().size(), 1u);
    EXPECT_EQ(ChildNamed(*a, "b")->GetFiles().size(), 2u);
}

// The donor's life, stopped by a kill at each of its steps, on the file systems that use one: no
// name is left in the folder, the folder's times never change, and the file is as it was.
// The 16-extent file takes, on xfs, the donor that needs an attribute fork like the file's.
std::atomic<int> g_killAt{-1};

TEST(DefragDonor, KilledAtEachStepLeavesNoTrace) {
    TESSALY_REQUIRE_ROOT();
    using platform::DonorStep;
    for (const char* type : {"ext4", "xfs"}) {
        SCOPED_TRACE(type);
        auto volume = TestVolume::Make(type, 256);
        if (!volume) continue;
        const std::string path = volume->path("small.bin");
        ASSERT_TRUE(MakeFragmentedFile(path, 16, 4096, 2));
        const FileFacts before = FileFacts::Of(path);
        const auto entriesBefore = FolderEntries(volume->fs->root());
        const auto timesBefore = FolderTimes(volume->fs->root());
        volume->root->ScanFiles(true);
        const auto targets = TargetsOfRecords(RecordsOf(*volume->root));
        ASSERT_EQ(targets.size(), 1u);
        const bool copies = std::string(type) == "xfs";
        for (DonorStep step :
             {DonorStep::Made, DonorStep::Prepared, DonorStep::Allocated, DonorStep::Copied, DonorStep::Exchanged}) {
            if (!copies && (step == DonorStep::Copied || step == DonorStep::Exchanged)) continue;
            SCOPED_TRACE(static_cast<int>(step));
            g_killAt = static_cast<int>(step);
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                DefragOptions options;
                options.donorStep = [](DonorStep reached) {
                    if (static_cast<int>(reached) == g_killAt.load()) raise(SIGKILL);
                };
                DefragJob job(targets, options, volume->Lookup());
                std::atomic<bool> cancel{false};
                job.Run(cancel);
                _exit(0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFSIGNALED(status)) << "the step never came";
            EXPECT_EQ(FolderEntries(volume->fs->root()), entriesBefore);
            EXPECT_EQ(FolderTimes(volume->fs->root()), timesBefore);
            if (step != DonorStep::Exchanged) {
                EXPECT_EQ(FileFacts::Of(path), before);
            }
        }
        // And the whole life, to the end: moved (on xfs already by the exchange the last kill
        // followed), and still no trace in the folder.
        std::atomic<bool> cancel{false};
        DefragSummary summary = DefragJob(targets, {}, volume->Lookup()).Run(cancel);
        EXPECT_EQ(summary.files.at(0).reason, copies ? DefragStatus::NoLongerFragmented : DefragStatus::Done)
            << DefragStatusText(summary.files.at(0).reason);
        EXPECT_LE(CountExtentsWithFilefrag(path), 2);
        EXPECT_EQ(FolderEntries(volume->fs->root()), entriesBefore);
        EXPECT_EQ(FolderTimes(volume->fs->root()), timesBefore);
        EXPECT_EQ(FileFacts::Of(path), before);
    }
}

// ext4: a writer truncates the file (and writes it long again) between two moves; the next move
// finds no extent where it was to go on (ENODATA), which is the file changing under the move.
TEST(DefragRefusals, TruncatedDuringTheMoveIsInUse) {
    TESSALY_REQUIRE_ROOT();
    auto volume = TestVolume::Make("ext4", 256);
    if (!volume) GTEST_SKIP() << "ext4 cannot be mounted here";
    const std::string path = volume->path("log.bin");
    ASSERT_TRUE(MakeFragmentedFile(path, 64));
    const int writer = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // Two allocated ranges, so the work makes at least two moves.
    ASSERT_EQ(fallocate(writer, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 32 * 4096, 2 * 4096), 0);
    fsync(writer);

    platform::DefragFile file;
    ASSERT_EQ(file.Open(platform::IdentifyVolume(volume->fd), "", "log.bin"), DefragStatus::Done);
    ASSERT_EQ(file.MakeDonor(false), DefragStatus::Done);
    bool truncated = false;
    const DefragStatus status = file.Commit(false, [&](uint64_t done, uint64_t) {
        if (done > 0 && !truncated) {
            truncated = ftruncate(writer, 16 * 4096) == 0 && ftruncate(writer, 64 * 4096) == 0;
        }
        return true;
    });
    close(writer);
    ASSERT_TRUE(truncated);
    EXPECT_EQ(status, DefragStatus::InUse) << DefragStatusText(status) << " errno " << file.error();
}

// A file's name swapped for a FIFO or a device after the checks by name, just before the file is
// opened to be defragmented or asked about shared data: neither is ever opened (a device acts on
// its open: a tape rewinds), and the file is said not to be a regular file.
TEST(DefragRefusals, FifoOrDeviceInAFilesPlaceIsNeverOpened) {
    TESSALY_REQUIRE_ROOT();
    auto volume = TestVolume::Make("ext4", 64);
    if (!volume) GTEST_SKIP() << "ext4 cannot be mounted here";
    ASSERT_EQ(mkdir(volume->path("spare").c_str(), 0755), 0);
    for (const char* node : {"fifo", "device"}) {
        for (const bool sharedQuestion : {false, true}) {
            SCOPED_TRACE(std::string(node) + (sharedQuestion ? ", shared data asked" : ", defragmented"));
            ASSERT_TRUE(testing::MakeSpecialNodes(volume->path("spare")));
            ASSERT_TRUE(MakeFragmentedFile(volume->path("log.bin"), 8));
            testing::OpenWatch watch;
            ASSERT_TRUE(watch.Add(volume->path("spare/fifo")));
            ASSERT_TRUE(watch.Add(volume->path("spare/device")));
            const std::string spare = volume->path(std::string("spare/") + node);
            bool swapped = false;
            auto swap = [&] { swapped = rename(spare.c_str(), volume->path("log.bin").c_str()) == 0; };
            const platform::VolumeIdentity identity = platform::IdentifyVolume(volume->fd);
            if (sharedQuestion) {
                EXPECT_FALSE(platform::FileHasSharedExtents(identity, "", "log.bin", swap));
            } else {
                platform::DefragFile file;
                EXPECT_EQ(file.Open(identity, "", "log.bin", swap), DefragStatus::NotRegular);
            }
            EXPECT_TRUE(swapped);
            EXPECT_EQ(watch.Opens(), 0) << "the " << node << " put in the file's place was opened";
            unlink(volume->path("log.bin").c_str());
            unlink(volume->path("spare/fifo").c_str());
            unlink(volume->path("spare/device").c_str());
        }
    }
}

// A file 5,534 bytes down a tree, longer than a path the kernel takes (PATH_MAX): its folder is
// reached below the volume in pieces, and it is defragmented like any other, not "vanished".
TEST(DefragDeep, FileBeyondPathMaxIsDefragmented) {
    TESSALY_REQUIRE_ROOT();
    auto volume = TestVolume::Make("ext4", 64);
    if (!volume) GTEST_SKIP() << "ext4 cannot be mounted here";
    // Folders of 200 bytes and a file name that make the path exactly 5,534 bytes.
    const std::string fileName(40, 'f');
    const size_t folderLength = 5534 - volume->fs->root().size() - fileName.size();
    int fd = dup(volume->fd);
    FolderNode* folder = volume->root.get();
    std::vector<std::unique_ptr<FolderNode>> chain;
    for (size_t length = 0; length < folderLength;) {
        const size_t size = std::min<size_t>(200, folderLength - length - 1);
        const std::string name =
            std::to_string(chain.size()) + std::string(size - std::to_string(chain.size()).size(), 'd');
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(next, 0);
        close(fd);
        fd = next;
        length += name.size() + 1;
        chain.push_back(std::make_unique<FolderNode>(name, folder->GetPath() + name + "/", folder));
        folder = chain.back().get();
    }
    ASSERT_EQ(folder->GetPath().size() + fileName.size(), 5534u);
    // In pieces: the file's blocks and a filler's written in turn, the filler then removed.
    const int file = openat(fd, fileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const int filler = openat(fd, "filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    for (off_t i = 0; i < 16; ++i) {
        ASSERT_EQ(pwrite(file, block.data(), block.size(), i * 4096), 4096);
        fsync(file);
        ASSERT_EQ(pwrite(filler, block.data(), block.size(), i * 4096), 4096);
        fsync(filler);
    }
    close(file);
    close(filler);
    ASSERT_EQ(unlinkat(fd, "filler", 0), 0);
    close(fd);

    const DefragSummary summary = volume->DefragRecords(folder);
    ASSERT_EQ(summary.files.size(), 1u);
    EXPECT_EQ(summary.files[0].reason, DefragStatus::Done) << DefragStatusText(summary.files[0].reason);
    EXPECT_GT(summary.files[0].fragmentsBefore, 1u);
    EXPECT_LT(summary.files[0].fragmentsAfter, summary.files[0].fragmentsBefore);
}

// btrfs: the files of a read-only snapshot cannot be touched; they say so, and the question about
// shared data leaves them out, though their extents are shared with the subvolume's.
TEST(DefragShared, ReadOnlySnapshotIsSaidAndNotAsked) {
    TESSALY_REQUIRE_ROOT();
    auto volume = TestVolume::Make("btrfs", 256);
    if (!volume) GTEST_SKIP() << "btrfs cannot be mounted here";
    ASSERT_EQ(Sh("btrfs -q subvolume create '" + volume->path("sv") + "' >/dev/null"), 0);
    ASSERT_TRUE(MakeFragmentedFile(volume->path("sv/data.bin"), 300));
    ASSERT_EQ(
        Sh("btrfs -q subvolume snapshot -r '" + volume->path("sv") + "' '" + volume->path("snap") + "' >/dev/null"), 0);
    Sh("sync");
    auto model = volume->FreshModel();
    FolderNode* snap = ChildNamed(*model, "snap");
    ASSERT_TRUE(snap);
    snap->ScanFiles(true);
    const auto targets = TargetsOfRecords(RecordsOf(*snap));
    ASSERT_EQ(targets.size(), 1u);
    const auto mapBefore = PhysicalMap(volume->path("snap/data.bin"));

    DefragJob job(targets, DefragOptions{true}, volume->Lookup());
    std::atomic<bool> cancel{false};
    EXPECT_EQ(job.CountSharedFiles(cancel), 0u);
    DefragSummary summary = job.Run(cancel);
    EXPECT_EQ(summary.files.at(0).reason, DefragStatus::ReadOnlySnapshot)
        << DefragStatusText(summary.files.at(0).reason);
    EXPECT_NE(DefragSummaryText(summary).find("read-only snapshot"), std::string::npos) << DefragSummaryText(summary);
    EXPECT_EQ(PhysicalMap(volume->path("snap/data.bin")), mapBefore);
}

// The dry run says what the real run then does, for every rule that needs no write: shared
// extents (btrfs keeps them and rewrites the rest, xfs leaves the file), immutable, a read-only
// snapshot, too little free space, compressed pieces btrfs leaves alone, one piece already; and
// the dry run changes nothing.
TEST(DefragDryRun, SaysWhatTheRealRunDoes) {
    TESSALY_REQUIRE_ROOT();
    struct Case {
        const char* what;
        const char* type;
        // Makes the file and returns its path below the root ("folder/name").
        std::function<std::string(TestVolume&)> arrange;
        DefragStatus reason;
        DefragStatus partly;
    };
    auto fragmented = [](TestVolume& v) {
        EXPECT_TRUE(MakeFragmentedFile(v.path("data.bin"), 300));
        return std::string("data.bin");
    };
    auto reflinked = [&](TestVolume& v) {
        fragmented(v);
        EXPECT_EQ(Sh("cp --reflink=always '" + v.path("data.bin") + "' '" + v.path("copy.bin") + "'"), 0);
        return std::string("data.bin");
    };
    auto nearlyFull = [&](TestVolume& v) {
        fragmented(v);
        FillLeaving(v, 256u << 10);  // less than the file's 1.2 MiB
        return std::string("data.bin");
    };
    const std::vector<Case> cases = {
        {"btrfs, nothing shared", "btrfs", fragmented, DefragStatus::Done, DefragStatus::Done},
        {"btrfs, all shared", "btrfs", reflinked, DefragStatus::SharedExtentsKept, DefragStatus::Done},
        {"btrfs, shared in part", "btrfs",
         [&](TestVolume& v) {
             reflinked(v);
             // The last 50 blocks rewritten one by one: pieces of the file's own.
             const int fd = open(v.path("data.bin").c_str(), O_RDWR | O_CLOEXEC);
             std::vector<char> block(4096, 'z');
             for (off_t b = 300; b-- > 250;) {
                 EXPECT_EQ(pwrite(fd, block.data(), block.size(), b * 4096), 4096);
                 fsync(fd);
             }
             close(fd);
             return std::string("data.bin");
         },
         DefragStatus::Done, DefragStatus::SharedExtentsKept},
        {"xfs, all shared", "xfs", reflinked, DefragStatus::SharedExtents, DefragStatus::Done},
        {"btrfs, immutable", "btrfs",
         [&](TestVolume& v) {
             fragmented(v);
             EXPECT_EQ(Sh("chattr +i '" + v.path("data.bin") + "'"), 0);
             return std::string("data.bin");
         },
         DefragStatus::Immutable, DefragStatus::Done},
        {"btrfs, read-only snapshot", "btrfs",
         [](TestVolume& v) {
             EXPECT_EQ(Sh("btrfs -q subvolume create '" + v.path("sv") + "' >/dev/null"), 0);
             EXPECT_TRUE(MakeFragmentedFile(v.path("sv/data.bin"), 300));
             EXPECT_EQ(Sh("btrfs -q subvolume snapshot -r '" + v.path("sv") + "' '" + v.path("snap") + "' >/dev/null"),
                       0);
             return std::string("snap/data.bin");
         },
         DefragStatus::ReadOnlySnapshot, DefragStatus::Done},
        {"btrfs, too little free space", "btrfs", nearlyFull, DefragStatus::NotEnoughSpace, DefragStatus::Done},
        {"ext4, too little free space", "ext4", nearlyFull, DefragStatus::NotEnoughSpace, DefragStatus::Done},
        {"btrfs, compressed in pieces of the largest size", "btrfs",
         [](TestVolume& v) {
             // Two compressed files written in turn, 128 KiB at a time: each piece is as large as
             // btrfs makes a compressed one, with the other file's between.
             int fds[2];
             for (int f = 0; f < 2; ++f) {
                 const std::string name = v.path(f == 0 ? "data.bin" : "other.bin");
                 fds[f] = open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                 EXPECT_GE(fds[f], 0);
                 EXPECT_EQ(Sh("chattr +c '" + name + "'"), 0);
             }
             std::string chunk;
             for (int line = 0; chunk.size() < (128u << 10); ++line)
                 chunk += "line " + std::to_string(line) + " of a log\n";
             chunk.resize(128u << 10);
             for (off_t piece = 0; piece < 8; ++piece) {
                 for (int fd : fds) {
                     EXPECT_EQ(pwrite(fd, chunk.data(), chunk.size(), piece * chunk.size()),
                               static_cast<ssize_t>(chunk.size()));
                     fsync(fd);
                 }
             }
             for (int fd : fds) close(fd);
             return std::string("data.bin");
         },
         DefragStatus::Compressed, DefragStatus::Done},
        {"btrfs, one piece already", "btrfs",
         [](TestVolume& v) {
             EXPECT_TRUE(testing::MakeContiguousFile(v.path("data.bin"), 1u << 20));
             return std::string("data.bin");
         },
         DefragStatus::NoLongerFragmented, DefragStatus::Done},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto volume = TestVolume::Make(c.type, 256);
        if (!volume) continue;
        const std::string relative = c.arrange(*volume);
        Sh("sync");
        const std::string path = volume->path(relative);
        const size_t slash = relative.rfind('/');
        auto model = volume->FreshModel();
        FolderNode* folder = slash == std::string::npos ? model.get() : ChildNamed(*model, relative.substr(0, slash));
        ASSERT_TRUE(folder);
        const std::vector<DefragTarget> targets = {{folder, relative.substr(slash + 1), false, 2}};
        const FileFacts before = FileFacts::Of(path);
        const auto mapBefore = PhysicalMap(path);
        std::atomic<bool> cancel{false};

        DefragOptions dryRun;
        dryRun.dryRun = true;
        const DefragSummary dry = DefragJob(targets, dryRun, volume->Lookup()).Run(cancel);
        EXPECT_EQ(FileFacts::Of(path), before);
        EXPECT_EQ(PhysicalMap(path), mapBefore);
        const DefragSummary real = DefragJob(targets, {}, volume->Lookup()).Run(cancel);
        Sh("chattr -i '" + path + "' 2>/dev/null");

        ASSERT_EQ(dry.files.size(), 1u);
        ASSERT_EQ(real.files.size(), 1u);
        EXPECT_EQ(dry.files[0].reason, c.reason) << "dry run: " << DefragStatusText(dry.files[0].reason);
        EXPECT_EQ(real.files[0].reason, c.reason) << "real run: " << DefragStatusText(real.files[0].reason);
        EXPECT_EQ(dry.files[0].partly, c.partly) << "dry run: " << DefragStatusText(dry.files[0].partly);
        EXPECT_EQ(real.files[0].partly, c.partly) << "real run: " << DefragStatusText(real.files[0].partly);
    }
}

// btrfs rewrites in place and cannot be asked first: with its free space in one-block holes, a
// file of 16 pieces comes back in hundreds, which is said as it is, with the figure.
TEST(DefragBtrfs, MorePiecesThanBeforeAreSaid) {
    TESSALY_REQUIRE_ROOT();
    auto volume = TestVolume::Make("btrfs", 256);
    if (!volume) GTEST_SKIP() << "btrfs cannot be mounted here";
    const std::string path = volume->path("data.bin");
    ASSERT_TRUE(MakeFragmentedFile(path, 16, 4096, 16));  // 1 MiB
    // 2,048 one-block extents side by side, the rest of the disk filled, then every other one of
    // those blocks freed: 4 MiB free, nowhere more than one block in a row.
    const int holes = open(volume->path("holes").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(holes, 0);
    for (off_t block = 0; block < 2048; ++block) ASSERT_EQ(fallocate(holes, 0, block * 4096, 4096), 0);
    fsync(holes);
    const int filler = open(volume->path("filler").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(filler, 0);
    off_t filled = 0;
    for (off_t size = 64 << 20; size >= 4096; size /= 4) {
        while (fallocate(filler, 0, filled, size) == 0) filled += size;
    }
    fsync(filler);
    close(filler);
    for (off_t block = 0; block < 2048; block += 2) {
        ASSERT_EQ(fallocate(holes, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, block * 4096, 4096), 0);
    }
    fsync(holes);
    close(holes);
    Sh("sync");
    ASSERT_GT(platform::FreeBytesFor(volume->fd), 1u << 20);
    const FileFacts before = FileFacts::Of(path);
    volume->root->ScanFiles(true);
    std::vector<DefragTarget> targets;
    for (const auto& target : TargetsOfRecords(RecordsOf(*volume->root))) {
        if (target.name == "data.bin") targets.push_back(target);
    }
    ASSERT_EQ(targets.size(), 1u);

    std::atomic<bool> cancel{false};
    const DefragSummary summary = DefragJob(targets, {}, volume->Lookup()).Run(cancel);
    ASSERT_EQ(summary.files.size(), 1u);
    const DefragFileResult& result = summary.files[0];
    EXPECT_EQ(result.reason, DefragStatus::MorePieces) << DefragStatusText(result.reason);
    EXPECT_GT(result.fragmentsAfter, result.fragmentsBefore);
    std::string pieces;
    FormatThousands(result.fragmentsAfter, pieces);
    EXPECT_EQ(DefragReasonText(result), "the file system left it in " + pieces + " pieces, more than before");
    EXPECT_NE(DefragSummaryText(summary).find("1: the file system left it in more pieces than before"),
              std::string::npos)
        << DefragSummaryText(summary);
    EXPECT_EQ(FileFacts::Of(path), before);
    std::printf("btrfs left a file of %llu pieces in %llu\n", static_cast<unsigned long long>(result.fragmentsBefore),
                static_cast<unsigned long long>(result.fragmentsAfter));
}

// A file's FIEMAP records: logical and physical start, length, flags.
struct Record {
    uint64_t logical, physical, length;
    uint32_t flags;
};
std::vector<Record> FiemapRecords(const std::string& path) {
    std::vector<Record> records;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return records;
    constexpr uint32_t kSlots = 4096;
    std::vector<uint64_t> storage((sizeof(fiemap) + kSlots * sizeof(fiemap_extent)) / 8 + 1);
    auto* map = reinterpret_cast<fiemap*>(storage.data());
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kSlots;
    if (ioctl(fd, FS_IOC_FIEMAP, map) == 0) {
        for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& e = map->fm_extents[i];
            records.push_back({e.fe_logical, e.fe_physical, e.fe_length, e.fe_flags});
        }
    }
    close(fd);
    return records;
}
// Pieces of [from, to) by the records that do not continue each other, counting shared ones.
size_t PiecesIn(const std::vector<Record>& records, uint64_t from, uint64_t to, bool shared) {
    size_t pieces = 0;
    const Record* last = nullptr;
    for (const Record& r : records) {
        if (r.logical < from || r.logical >= to || ((r.flags & FIEMAP_EXTENT_SHARED) != 0) != shared) continue;
        if (!last || last->logical + last->length != r.logical || last->physical + last->length != r.physical) ++pieces;
        last = &r;
    }
    return pieces;
}
uint64_t ExclusiveBytes(const std::string& path) {
    std::string out;
    if (FILE* pipe = popen(("btrfs filesystem du --raw '" + path + "' 2>/dev/null | tail -1").c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof line, pipe)) out += line;
        pclose(pipe);
    }
    unsigned long long total = 0, exclusive = 0;
    return std::sscanf(out.c_str(), "%llu %llu", &total, &exclusive) == 2 ? exclusive : ~0ull;
}
std::string Sha256(const std::string& path) {
    std::string out;
    if (FILE* pipe = popen(("sha256sum '" + path + "'").c_str(), "r")) {
        char line[512];
        if (fgets(line, sizeof line, pipe)) out = line;
        pclose(pipe);
    }
    return out.substr(0, 64);
}

// btrfs without consent to unshare: a file whose first 500 blocks are shared with a reflinked
// copy or a snapshot, and whose last 100 were rewritten one by one (100 pieces of its own), is
// defragmented in those 100 only. The other copy keeps its extents, shared, in the same places;
// the file's own part comes out in fewer pieces; the bytes are the same; exclusive space grows
// by no more than the rewritten part.
TEST(DefragShared, BtrfsRewritesOnlyWhatSharesNothing) {
    TESSALY_REQUIRE_ROOT();
    constexpr uint64_t kBlock = 4096, kShared = 500, kOwn = 100;
    for (const bool snapshot : {false, true}) {
        SCOPED_TRACE(snapshot ? "snapshot" : "reflink");
        auto volume = TestVolume::Make("btrfs", 256);
        if (!volume) GTEST_SKIP() << "btrfs cannot be mounted here";
        ASSERT_EQ(Sh("btrfs -q subvolume create '" + volume->path("sv") + "' >/dev/null"), 0);
        const std::string path = volume->path("sv/data.bin");
        ASSERT_TRUE(MakeFragmentedFile(path, kShared + kOwn));
        const std::string other = volume->path(snapshot ? "snap/data.bin" : "sv/copy.bin");
        if (snapshot) {
            ASSERT_EQ(Sh("btrfs -q subvolume snapshot -r '" + volume->path("sv") + "' '" + volume->path("snap") +
                         "' >/dev/null"),
                      0);
        } else {
            ASSERT_EQ(Sh("cp --reflink=always '" + path + "' '" + other + "'"), 0);
        }
        // The last blocks rewritten from the end backwards, each on its own: pieces of the file's own.
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::vector<char> block(kBlock, 'z');
        for (uint64_t b = kShared + kOwn; b-- > kShared;) {
            ASSERT_EQ(pwrite(fd, block.data(), block.size(), static_cast<off_t>(b * kBlock)),
                      static_cast<ssize_t>(kBlock));
            fsync(fd);
        }
        close(fd);
        Sh("sync");
        const auto recordsBefore = FiemapRecords(path);
        const auto otherBefore = FiemapRecords(other);
        ASSERT_GE(PiecesIn(recordsBefore, kShared * kBlock, (kShared + kOwn) * kBlock, false), kOwn / 2);
        const std::string hash = Sha256(path);
        const uint64_t exclusiveBefore = ExclusiveBytes(volume->path("sv")) + ExclusiveBytes(other);

        auto model = volume->FreshModel();
        FolderNode* sv = ChildNamed(*model, "sv");
        ASSERT_TRUE(sv);
        sv->ScanFiles(true);
        std::vector<DefragTarget> targets;
        for (const auto& t : TargetsOfRecords(RecordsOf(*sv))) {
            if (t.name == "data.bin") targets.push_back(t);
        }
        ASSERT_EQ(targets.size(), 1u);
        std::atomic<bool> cancel{false};
        DefragSummary summary = DefragJob(targets, {}, volume->Lookup()).Run(cancel);
        const DefragFileResult& result = summary.files.at(0);
        EXPECT_EQ(result.reason, DefragStatus::Done) << DefragStatusText(result.reason);
        EXPECT_EQ(result.partly, DefragStatus::SharedExtentsKept);
        EXPECT_LT(result.fragmentsAfter, result.fragmentsBefore);
        EXPECT_NE(DefragSummaryText(summary).find("shared extents kept"), std::string::npos)
            << DefragSummaryText(summary);
        Sh("sync");

        const auto recordsAfter = FiemapRecords(path);
        const auto otherAfter = FiemapRecords(other);
        EXPECT_LE(PiecesIn(recordsAfter, kShared * kBlock, (kShared + kOwn) * kBlock, false), 3u);
        // The shared part: the same places in both files, flagged shared in both.
        auto sharedPart = [&](const std::vector<Record>& records) {
            std::vector<std::pair<uint64_t, uint64_t>> places;
            for (const Record& r : records) {
                if (r.logical >= kShared * kBlock) continue;
                EXPECT_TRUE(r.flags & FIEMAP_EXTENT_SHARED) << "at " << r.logical;
                places.emplace_back(r.logical, r.physical);
            }
            return places;
        };
        EXPECT_EQ(sharedPart(recordsAfter), sharedPart(recordsBefore));
        EXPECT_EQ(sharedPart(otherAfter), sharedPart(otherBefore));
        EXPECT_EQ(sharedPart(otherAfter), sharedPart(recordsAfter));
        EXPECT_EQ(Sha256(path), hash);
        const uint64_t exclusiveAfter = ExclusiveBytes(volume->path("sv")) + ExclusiveBytes(other);
        EXPECT_LE(exclusiveAfter, exclusiveBefore + kOwn * kBlock)
            << "before " << exclusiveBefore << ", after " << exclusiveAfter;
    }
}

// Without a disk: the work goes through its ranges in pieces, asks between every two calls, stops
// there when told, asks again after EINTR, and never spins on a call that finishes nothing.
TEST(DefragPieces, AskedBetweenCallsAndStoppedThere) {
    using platform::detail::ByteRange;
    using platform::detail::RunInPieces;
    const std::vector<ByteRange> ranges{{0, 40}, {100, 20}};
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    int interrupted = 1;
    auto call = [&](uint64_t offset, uint64_t length, uint64_t& done) {
        calls.emplace_back(offset, length);
        if (interrupted-- > 0) {
            done = 5;  // part done, then interrupted
            return EINTR;
        }
        done = length;
        return 0;
    };
    size_t asked = 0;
    auto outcome = RunInPieces(ranges, 5, 10, call, [&](uint64_t, uint64_t) { return ++asked > 0; });
    EXPECT_EQ(outcome.error, 0);
    EXPECT_EQ(outcome.done, 60u);
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::pair<uint64_t, uint64_t>{0, 10}));
    EXPECT_EQ(calls[1].first, 5u);       // on from where the interrupted call got to
    EXPECT_EQ(asked, calls.size() + 1);  // before every call, and once at the end

    calls.clear();
    interrupted = 0;
    outcome = RunInPieces(ranges, 5, 10, call, [&](uint64_t done, uint64_t) { return done < 20; });
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(outcome.done, 20u);

    // No errno is made up for it: the kernel gave none.
    outcome = RunInPieces(
        ranges, 5, 10,
        [](uint64_t, uint64_t, uint64_t& done) {
            done = 0;
            return 0;
        },
        nullptr);
    EXPECT_TRUE(outcome.stalled);
    EXPECT_EQ(outcome.error, 0);
}

// Without a disk: a move's refusal is named by a second look at the file, then by the errno.
// A truncated file is in use whether the kernel says ENODATA (older kernels) or moves nothing
// and says nothing (7.3); EPERM is immutable or append-only only when the attributes say so
// (ext4 on a root file system answered it for a file whose only attribute is "e").
TEST(DefragRefusals, NamedByASecondLookAtTheFile) {
    using platform::detail::NameRefusal;
    using platform::detail::SecondLook;
    const SecondLook changed{true, true, FS_EXTENT_FL};
    const SecondLook extentsOnly{false, true, FS_EXTENT_FL};
    const SecondLook immutable{false, true, FS_EXTENT_FL | FS_IMMUTABLE_FL};
    const SecondLook appendOnly{false, true, FS_APPEND_FL};
    const SecondLook noAttributes{false, false, 0};
    struct Case {
        const char* what;
        DefragStatus byErrno;
        int error;
        SecondLook look;
        DefragStatus expected;
    };
    const Case cases[] = {
        {"truncated, moved nothing, no error", DefragStatus::Failed, 0, changed, DefragStatus::InUse},
        {"truncated, ENODATA", DefragStatus::InUse, ENODATA, changed, DefragStatus::InUse},
        {"changed, EPERM", DefragStatus::Immutable, EPERM, changed, DefragStatus::InUse},
        {"changed, EIO", DefragStatus::Failed, EIO, changed, DefragStatus::InUse},
        {"unchanged, moved nothing, no error", DefragStatus::Failed, 0, extentsOnly, DefragStatus::Refused},
        {"EPERM with only the e attribute", DefragStatus::Immutable, EPERM, extentsOnly, DefragStatus::Refused},
        {"EPERM, attributes unknown", DefragStatus::Immutable, EPERM, noAttributes, DefragStatus::Refused},
        {"EPERM, immutable", DefragStatus::Immutable, EPERM, immutable, DefragStatus::Immutable},
        {"EPERM, append-only", DefragStatus::Immutable, EPERM, appendOnly, DefragStatus::Immutable},
        {"unchanged, EBUSY", DefragStatus::InUse, EBUSY, extentsOnly, DefragStatus::InUse},
        {"unchanged, EIO", DefragStatus::Failed, EIO, extentsOnly, DefragStatus::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(NameRefusal(c.byErrno, c.error, c.look), c.expected)
            << DefragStatusText(NameRefusal(c.byErrno, c.error, c.look));
    }
    // And the words the user reads: the kernel's own, or that it gave none.
    DefragFileResult refused;
    refused.reason = DefragStatus::Refused;
    refused.error = EPERM;
    EXPECT_EQ(DefragReasonText(refused), std::string("the kernel refused the move (") + std::strerror(EPERM) + ")");
    refused.error = 0;
    EXPECT_EQ(DefragReasonText(refused), "the kernel refused the move (it moved nothing and reported no error)");
}

// The job's gate: Cancel read at every call, the bytes passed on the first time and then at most
// once per interval.
TEST(DefragPieces, GateReadsCancelEveryTimeAndThinsProgress) {
    std::atomic<bool> cancel{false};
    size_t forwarded = 0;
    FileProgressGate gate(
        cancel, [&](uint64_t, uint64_t) { ++forwarded; }, std::chrono::hours(1));
    for (int i = 0; i < 100000; ++i) ASSERT_TRUE(gate(static_cast<uint64_t>(i), 100000));
    EXPECT_EQ(forwarded, 1u);
    cancel = true;
    EXPECT_FALSE(gate(0, 1));
}

}  // namespace
}  // namespace tessaly

namespace tessaly {
namespace {

// The budget's clock and wait belong to the test: time passes only when the test or a wait
// moves it, so where the work stops and how long it waits come out the same on any machine.
struct FakeTime {
    static inline DefragPace::Clock::time_point now{};
    static inline DefragPace::Clock::duration waited{};
    static void Reset() {
        now = {};
        waited = {};
    }
    static DefragPace::Now Now() {
        return [] { return now; };
    }
    static DefragPace::Wait Wait() {
        return [](DefragPace::Clock::duration span) {
            now += span;
            waited += span;
        };
    }
};

double Seconds(DefragPace::Clock::duration span) { return std::chrono::duration<double>(span).count(); }

TEST(DefragPace, WaitsToKeepTheRateAndNeverPastTheLimit) {
    using std::chrono::seconds;
    constexpr uint64_t kMiB = 1u << 20;
    const std::atomic<bool> going{false};

    // Ten MiB at a MiB a second: ten seconds, less the half second that may go at once.
    FakeTime::Reset();
    DefragPace capped(DefragPace::Clock::duration::zero(), kMiB, FakeTime::Now(), FakeTime::Wait());
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(capped.Between(kMiB, going));
    EXPECT_GE(Seconds(FakeTime::waited), 9.5);
    EXPECT_LE(Seconds(FakeTime::waited), 10.0);
    EXPECT_EQ(capped.bytes(), 10 * kMiB);
    EXPECT_EQ(capped.MostPerCall(), kMiB / 4);
    // A minute without bytes (an analysis) is no credit for a burst after it.
    FakeTime::now += seconds(60);
    FakeTime::waited = {};
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(capped.Between(kMiB, going));
    EXPECT_GE(Seconds(FakeTime::waited), 3.5);

    // With a limit of 5 s the waits stop at the limit itself, not a moment after.
    FakeTime::Reset();
    DefragPace limited(seconds(5), kMiB, FakeTime::Now(), FakeTime::Wait());
    int passed = 0;
    while (limited.Between(kMiB, going)) ++passed;
    EXPECT_TRUE(limited.OutOfTime());
    EXPECT_EQ(FakeTime::now, DefragPace::Clock::time_point{} + seconds(5));
    EXPECT_GE(passed, 4);
    EXPECT_LE(passed, 6);

    // Cancel is seen in the wait too; without a cap nothing waits.
    const std::atomic<bool> cancelled{true};
    EXPECT_FALSE(limited.Between(0, cancelled));
    FakeTime::Reset();
    DefragPace free(DefragPace::Clock::duration::zero(), 0, FakeTime::Now(), FakeTime::Wait());
    EXPECT_TRUE(free.Between(100 * kMiB, going));
    EXPECT_EQ(FakeTime::waited, DefragPace::Clock::duration::zero());
    EXPECT_EQ(free.MostPerCall(), 0u);
    EXPECT_FALSE(free.OutOfTime());
}

void PastTheLimitOnRelease(platform::DonorStep step) {
    if (step == platform::DonorStep::Released) FakeTime::now += std::chrono::hours(1);
}

// On real ext4: the limit, reached as one file finishes, stops the job before the next; reached
// between two of the kernel's calls within a file, it stops there, the file whole and in no more
// pieces; a cap on the rate makes the job wait for the bytes it moves.
TEST(DefragPace, TimeLimitStopsBetweenFilesAndBetweenCallsOnARealDisk) {
    TESSALY_REQUIRE_ROOT();
    auto volume = TestVolume::Make("ext4", 256);
    ASSERT_TRUE(volume);
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) ASSERT_TRUE(MakeFragmentedFile(volume->path(name), 300));
    // 1,500 pieces of 64 KiB: ext4 moves it in calls from 1 MiB up.
    ASSERT_TRUE(MakeFragmentedFile(volume->path("big.bin"), 1500, 4096, 16));
    volume->root->ScanFiles(true);
    std::vector<DefragTarget> small, big;
    for (const DefragTarget& target : TargetsOfRecords(RecordsOf(*volume->root)))
        (target.name == "big.bin" ? big : small).push_back(target);
    ASSERT_EQ(small.size(), 3u);
    ASSERT_EQ(big.size(), 1u);
    EXPECT_EQ(big[0].bytes, 1500u * 16 * 4096);
    std::atomic<bool> cancel{false};

    FakeTime::Reset();
    DefragPace between(std::chrono::minutes(10), 0, FakeTime::Now(), FakeTime::Wait());
    DefragOptions options;
    options.pace = &between;
    options.donorStep = &PastTheLimitOnRelease;
    DefragJob files(small, options, volume->Lookup());
    DefragSummary summary = files.Run(cancel);
    ASSERT_EQ(summary.files.size(), 1u);
    EXPECT_EQ(summary.files[0].reason, DefragStatus::Done);
    EXPECT_TRUE(summary.timeLimitReached);
    EXPECT_FALSE(summary.cancelled);
    EXPECT_EQ(summary.notStarted, 2u);
    EXPECT_NE(DefragSummaryText(summary).find("Stopped at the time limit: 2 files not started"), std::string::npos)
        << DefragSummaryText(summary);

    const std::string path = volume->path("big.bin");
    const FileFacts before = FileFacts::Of(path);
    const int piecesBefore = CountExtentsWithFilefrag(path);
    FakeTime::Reset();
    DefragPace within(std::chrono::minutes(10), 0, FakeTime::Now(), FakeTime::Wait());
    options = {};
    options.pace = &within;
    DefragJob one(big, options, volume->Lookup());
    // The first bytes moved: the limit passes before the next call.
    one.SetProgress([](size_t, size_t, const DefragTarget&, uint64_t done, uint64_t) {
        if (done > 0) FakeTime::now += std::chrono::hours(1);
    });
    summary = one.Run(cancel);
    ASSERT_EQ(summary.files.size(), 1u);
    EXPECT_EQ(summary.files[0].reason, DefragStatus::TimeLimit) << DefragStatusText(summary.files[0].reason);
    EXPECT_TRUE(summary.timeLimitReached);
    EXPECT_EQ(FileFacts::Of(path), before);
    EXPECT_LE(CountExtentsWithFilefrag(path), piecesBefore);

    // 1.2 MiB at 256 KiB a second: about five seconds of the test's clock.
    const uint64_t bytes = small[1].bytes;
    FakeTime::Reset();
    DefragPace capped(DefragPace::Clock::duration::zero(), 256u << 10, FakeTime::Now(), FakeTime::Wait());
    options = {};
    options.pace = &capped;
    DefragJob paced({small[1]}, options, volume->Lookup());
    summary = paced.Run(cancel);
    ASSERT_EQ(summary.files.size(), 1u);
    EXPECT_EQ(summary.files[0].reason, DefragStatus::Done) << DefragStatusText(summary.files[0].reason);
    EXPECT_GE(Seconds(FakeTime::waited), double(bytes) / (256u << 10) - 0.6);
    EXPECT_GE(capped.bytes(), bytes - 4096);
}

}  // namespace
}  // namespace tessaly

namespace tessaly {
namespace {

// The cap on each file system's own way of moving: ext4's moves, xfs's copy and remap (each byte
// counted as it is copied and again as it is remapped), btrfs's rewrite; the file whole.
class DefragPaceOnEachFs : public ::testing::TestWithParam<const char*> {};

TEST_P(DefragPaceOnEachFs, TheCapMakesTheJobWaitForTheBytesItMoves) {
    TESSALY_REQUIRE_ROOT();
    auto volume = TestVolume::Make(GetParam(), 256);
    if (!volume) GTEST_SKIP() << GetParam() << " cannot be mounted here";
    const std::string path = volume->path("paced.bin");
    ASSERT_TRUE(MakeFragmentedFile(path, 64, 4096, 8));  // 2 MiB in 64 pieces
    const FileFacts before = FileFacts::Of(path);
    volume->root->ScanFiles(true);
    FakeTime::Reset();
    constexpr uint64_t kRate = 512u << 10;
    DefragPace pace(DefragPace::Clock::duration::zero(), kRate, FakeTime::Now(), FakeTime::Wait());
    DefragOptions options;
    options.pace = &pace;
    DefragJob job(TargetsOfRecords(RecordsOf(*volume->root)), options, volume->Lookup());
    std::atomic<bool> cancel{false};
    const DefragSummary summary = job.Run(cancel);
    ASSERT_EQ(summary.files.size(), 1u);
    EXPECT_EQ(summary.files[0].reason, DefragStatus::Done) << DefragStatusText(summary.files[0].reason);
    EXPECT_EQ(FileFacts::Of(path), before);
    // Two MiB at half a MiB a second: at least four seconds of the test's clock, less the burst.
    EXPECT_GE(pace.bytes(), 2u << 20);
    EXPECT_GE(Seconds(FakeTime::waited), double(pace.bytes()) / kRate - 0.6);
}

INSTANTIATE_TEST_SUITE_P(RealFs, DefragPaceOnEachFs, ::testing::Values("ext4", "xfs", "btrfs"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tessaly
