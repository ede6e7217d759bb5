// SPDX-License-Identifier: GPL-2.0-or-later
// A file's name swapped for a FIFO or a device after the listing and the stat that found it a
// file, just before the scan opens it: neither is ever opened, whether the scan stats first or
// maps first.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "engine/records.h"
#include "platform/open_beneath.h"
#include "support/loopfs.h"

namespace tessaly {
namespace {

using testing::LoopFs;

TEST(SpecialSwap, ScanNeverOpensAFifoOrADevicePutInAFilesPlace) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto fs = LoopFs::Make("ext4", 64, {}, "", &why);
    if (!fs) GTEST_SKIP() << why;
    ASSERT_EQ(mkdir(fs->path("spare").c_str(), 0755), 0);
    struct Case {
        const char* node;
        bool mapFirst;
    };
    for (const Case& c : {Case{"fifo", false}, Case{"fifo", true}, Case{"device", false}, Case{"device", true}}) {
        SCOPED_TRACE(std::string(c.node) + (c.mapFirst ? ", mapped first" : ", stat'ed first"));
        ASSERT_TRUE(testing::MakeSpecialNodes(fs->path("spare")));
        // More than one block, so that neither way leaves it unopened on its stat.
        ASSERT_TRUE(testing::MakeFragmentedFile(fs->path("victim"), 4));
        testing::OpenWatch watch;
        ASSERT_TRUE(watch.Add(fs->path("spare/fifo")));
        ASSERT_TRUE(watch.Add(fs->path("spare/device")));
        const std::string spare = fs->path(std::string("spare/") + c.node);

        FolderNode root("ext4", fs->root(), nullptr);
        ScanContext context;
        context.mapFirstMayPay = c.mapFirst;
        for (int i = 0; c.mapFirst && i < 64; ++i) context.mapped.Add(true);
        int swaps = 0;
        context.beforeOpen = [&](int folderFd, const char* name) {
            if (std::string(name) == "victim" && renameat(AT_FDCWD, spare.c_str(), folderFd, name) == 0) ++swaps;
        };
        const int fd = root.OpenFolder(context);
        ASSERT_GE(fd, 0);
        FolderScanResult scan = root.CollectScanAt(fd, context);
        close(fd);
        EXPECT_EQ(swaps, 1);
        EXPECT_EQ(watch.Opens(), 0) << "the " << c.node << " put in the file's place was opened";
        for (const auto& record : scan.files) EXPECT_NE(record->name, "victim");
        // Left out as the listing leaves a FIFO or a device: no fault of reading.
        EXPECT_TRUE(scan.unreadable.empty());

        unlink(fs->path("victim").c_str());
        unlink(fs->path("spare/fifo").c_str());
        unlink(fs->path("spare/device").c_str());
    }
}

// Whichever way the kernel allows: in the open itself (7.2 and later) or by the type of what an
// O_PATH open reached. Only a regular file is opened, as asked (here for writing).
TEST(SpecialSwap, OnlyARegularFileIsOpened) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto fs = LoopFs::Make("ext4", 64, {}, "", &why);
    if (!fs) GTEST_SKIP() << why;
    ASSERT_TRUE(testing::MakeSpecialNodes(fs->path("")));
    ASSERT_EQ(mkdir(fs->path("folder").c_str(), 0755), 0);
    ASSERT_EQ(symlink("fifo", fs->path("link").c_str()), 0);
    ASSERT_TRUE(testing::WriteFile(fs->path("file"), "data"));
    testing::OpenWatch watch;
    ASSERT_TRUE(watch.Add(fs->path("fifo")));
    ASSERT_TRUE(watch.Add(fs->path("device")));
    const int root = open(fs->root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    using Open = int (*)(int, const char*, int);
    const Open beneath = [](int folder, const char* name, int flags) {
        return platform::OpenRegularBeneath(folder, name, flags);
    };
    for (const Open open : {Open{platform::OpenRegularAt}, beneath, Open{platform::OpenRegularAtReaching}}) {
        for (const char* name : {"fifo", "device", "folder", "link"}) {
            SCOPED_TRACE(std::string(name) + (open == platform::OpenRegularAt ? ""
                                              : open == beneath               ? ", beneath"
                                                                              : ", reached first"));
            errno = 0;
            const int fd = open(root, name, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
            const int error = errno;
            EXPECT_LT(fd, 0);
            if (fd >= 0) close(fd);
            EXPECT_EQ(error, EFTYPE);
        }
        const int fd = open(root, "file", O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, "DATA", 4, 0), 4);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        close(fd);
    }
    close(root);
    EXPECT_EQ(watch.Opens(), 0) << "a FIFO or a device was opened";
}

}  // namespace
}  // namespace tessaly
