// SPDX-License-Identifier: GPL-2.0-or-later
// The walk with many jobs against the walk with one, on a real tree.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/arguments.h"
#include "engine/analysis.h"
#include "engine/volumes.h"
#include "support/loopfs.h"
#include "text/list_texts.h"

namespace tessaly::cli {
namespace {

using testing::LoopFs;

AnalysisOptions Readers(unsigned readers) {
    AnalysisOptions options;
    options.readers = readers;
    return options;
}

// Everything the model holds after a walk, one line per folder and per record, in walk order.
std::vector<std::string> Snapshot(const std::vector<FolderNode*>& folders) {
    std::vector<std::string> lines;
    for (const FolderNode* folder : folders) {
        lines.push_back(folder->GetPath() + " files=" + std::to_string(folder->GetFileCount()) +
                        " state=" + std::to_string(folder->GetState()));
        for (const auto& r : folder->GetFiles()) {
            std::string line = "  " + r->name + "|" + RecordSizeText(*r) + "|" + FragPercentText(*r) + "|" +
                               FragmentsText(*r) + "|" + FileTimeText(r->modified) + "|" + CreatedText(*r) + "|" +
                               FileTimeText(r->accessed) + "|" + std::to_string(r->sizeKb) + "|" +
                               std::to_string(r->totalClusters) + "|" + std::to_string(r->allocatedClusters) + "|" +
                               (r->isFolder ? "folder" : "file") + "|" +
                               (r->folder == folder ? "owner" : "OTHER OWNER");
            for (const Extent& e : r->extents) {
                line += " " + std::to_string(e.startVcn) + "-" + std::to_string(e.endVcn) + "@" +
                        std::to_string(e.lcn) + (e.isVirtual ? "v" : "") + (e.isFragmented ? "f" : "");
            }
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(ReportWalk, ManyJobsLeaveTheModelAsOneJobDoes) {
    TESSALY_REQUIRE_ROOT();
    auto fs = LoopFs::Make("ext4", 64, {"-b", "4096"});
    ASSERT_TRUE(fs);
    // 46 folders, three levels deep, many more than the workers so that they overtake each other: fragmented
    // files in every third folder, so folders end in all three states; a sparse file here and there.
    for (int i = 0; i < 15; ++i) {
        std::string top = fs->path("t" + std::to_string(i));
        ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
        for (int j = 0; j < 2; ++j) {
            std::string below = top + "/s" + std::to_string(j);
            ASSERT_EQ(mkdir(below.c_str(), 0755), 0);
            ASSERT_TRUE(testing::MakeContiguousFile(below + "/plain", 5000));
            if ((i + j) % 3 == 0) {
                ASSERT_TRUE(testing::MakeFragmentedFile(below + "/frag", 2 + i % 5));
            }
            if (i % 4 == 1) {
                ASSERT_TRUE(testing::MakeSparseFile(below + "/holes", 1 << 20, {{0, 4096}, {65536, 8192}}));
            }
        }
        ASSERT_TRUE(testing::MakeContiguousFile(top + "/plain", 100));
    }

    Lookup lookup = LookUp(fs->root());
    ASSERT_TRUE(lookup.folder) << lookup.error;
    std::vector<FolderNode*> counted = AnalyseTree(lookup.folder, Readers(1)).folders;
    std::vector<std::string> oneJob = Snapshot(counted);
    ASSERT_GT(counted.size(), 40u);

    // Back to a model that has never been analysed.
    lookup.folder->Release();
    lookup.folder->SetState(0);
    for (unsigned jobs : {3u, 8u, 16u}) {
        SCOPED_TRACE(jobs);
        std::vector<FolderNode*> again = AnalyseTree(lookup.folder, Readers(jobs)).folders;
        EXPECT_EQ(Snapshot(again), oneJob);
        lookup.folder->Release();
        lookup.folder->SetState(0);
    }

    std::string all;
    for (const auto& line : oneJob) all += line + "\n";
    EXPECT_NE(all.find("state=2"), std::string::npos) << all;
    EXPECT_NE(all.find("state=1"), std::string::npos) << all;
    EXPECT_NE(all.find("state=0"), std::string::npos) << all;
    g_volumes.DeleteRoots();  // no folder tree here to own them
}

}  // namespace
}  // namespace tessaly::cli
