// SPDX-License-Identifier: GPL-2.0-or-later
// A file's name swapped for a FIFO or a device after the listing and the stat that found it a
// file, just before the scan opens it: neither is ever opened, whether the scan stats first or
// maps first.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "engine/records.h"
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
        ASSERT_EQ(scan.unreadable.size(), 1u);
        EXPECT_EQ(scan.unreadable[0].path, fs->path("victim"));
        EXPECT_EQ(scan.unreadable[0].reason, UnreadableReason::Replaced);

        unlink(fs->path("victim").c_str());
        unlink(fs->path("spare/fifo").c_str());
        unlink(fs->path("spare/device").c_str());
    }
}

}  // namespace
}  // namespace tessaly
