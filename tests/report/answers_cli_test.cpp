// SPDX-License-Identifier: GPL-2.0-or-later
// What tessaly-report answers beyond the counts (the verdict and its figures, the free space) and
// tessaly-defrag --worth-it, as users run them on a real ext4 image.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <vector>

#include "support/loopfs.h"

namespace {

using Json = nlohmann::json;
using tessaly::testing::Capture;
using tessaly::testing::LoopFs;

// Runs the two programs through the shell and checks their output against files whose layout is
// known: one of 200 single-block pieces and one of 1 MiB in one piece. The suite makes its image
// once, as root, and the tests share it without writing to it, so figures from separate runs can
// be compared. Verdicts for the fragmented file depend on the machine's device, so exact ones are
// expected only for the file in one piece. Paths are put in single quotes for the shell and must
// not contain one.
std::string Quoted(const std::string& word) { return "'" + word + "'"; }

class Answers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Only returns here, leaving the image null; SetUp then skips each test with the reason.
        if (!tessaly::testing::IsRoot()) return;
        // Blocks of 4096 bytes are asked for because the expected piece sizes below are worked out
        // from them.
        fs_ = LoopFs::Make("ext4", 64, {"-b", "4096"}).release();
        if (!fs_) return;
        ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs_->path("many"), 200));
        ASSERT_TRUE(tessaly::testing::MakeContiguousFile(fs_->path("whole"), 1 << 20));
        // ext4 may put off choosing blocks until data is written out, so the files are flushed
        // before their pieces are looked at.
        tessaly::testing::Run("sync");
    }
    static void TearDownTestSuite() {
        delete fs_;
        fs_ = nullptr;
    }
    void SetUp() override {
        // Asked before the image, which is also missing without root, so that the skip names the
        // real cause.
        TESSALY_REQUIRE_ROOT();
        if (!fs_) GTEST_SKIP() << "no ext4 image here";
    }
    static std::string Report(const std::string& args) {
        // Error output is dropped to leave clean JSON or text to parse, and the exit status is
        // lost too. Tests that need either call Capture themselves.
        return Capture(std::string(TESSALY_REPORT_PROGRAM) + " " + args + " 2>/dev/null");
    }
    static LoopFs* fs_;
};
LoopFs* Answers::fs_ = nullptr;

TEST_F(Answers, JsonGivesEachEntryItsVerdictAndFigures) {
    // The folder and one file in it are both named: the folder's fragmented entries come under
    // folders, the file under namedFiles even though it is in one piece.
    const Json doc = Json::parse(Report("--format=json " + Quoted(fs_->root()) + " " + Quoted(fs_->path("whole"))));
    const Json& named = doc["namedFiles"];
    ASSERT_EQ(named.size(), 1u);
    // In one piece: nothing to gain, whatever the device.
    EXPECT_EQ(named[0]["verdict"], "not-worth-it");
    EXPECT_EQ(named[0]["reasons"], Json::array({"no-avoidable-pieces"}));
    EXPECT_EQ(named[0]["extraReadSeconds"], 0.0);
    EXPECT_EQ(named[0]["slowdown"], 1.0);
    EXPECT_EQ(named[0]["averagePieceBytes"], 1 << 20);
    EXPECT_EQ(named[0]["advice"], "none");

    const Json& entries = doc["folders"][0]["entries"];
    // The file in one piece is not listed among the folder's entries, which leaves the fragmented
    // one.
    ASSERT_EQ(entries.size(), 1u);
    const Json& many = entries[0];
    EXPECT_EQ(many["averagePieceBytes"], 4096);  // 200 pieces of one block
    // 1 GiB in pieces of 4096 bytes: 2^30 / 2^12 = 2^18 = 262144.
    EXPECT_NEAR(many["piecesPerGiB"].get<double>(), 262144.0, 1e-6);
    EXPECT_GT(many["extraReadSeconds"].get<double>(), 0);
    EXPECT_GT(many["slowdown"].get<double>(), 1);
    EXPECT_TRUE(many["reasons"].is_array());
    // Its verdict follows this machine's device (the rules have their own table of cases).
    EXPECT_TRUE(many["verdict"].is_string());
    EXPECT_EQ(many["nature"], "ordinary");

    // The FOLDER's sums over the entries shown.
    const Json& answers = doc["folders"][0]["answers"];
    // Which of the three it falls under depends on the device, but one entry has to be counted
    // exactly once.
    EXPECT_EQ(answers["worthIt"].get<int>() + answers["marginal"].get<int>() + answers["notWorthIt"].get<int>(), 1);
    // With a single entry the folder's sum is that entry's own figure.
    EXPECT_EQ(answers["extraReadSeconds"], many["extraReadSeconds"]);
    EXPECT_EQ(answers["averagePieceBytes"], 4096);
    EXPECT_EQ(answers["fragmentAgain"], 0);
}

TEST_F(Answers, ColumnsOnRequestAndMetrics) {
    const std::string text = Report("-o path,fragments,verdict,avgpiece,slowdown,extra " + Quoted(fs_->root()));
    EXPECT_NE(text.find("Verdict"), std::string::npos) << text;
    EXPECT_NE(text.find("Avg piece"), std::string::npos) << text;
    EXPECT_NE(text.find("4.0K"), std::string::npos) << text;
    // With an answer column, the FOLDER's summary counts them on a line of its own.
    std::smatch m;
    // The pattern is tied to the end of the text, so the summary has to be the last line.
    ASSERT_TRUE(std::regex_search(
        text, m, std::regex(R"(\n(\d+) worth mending, (\d+) marginal, (\d+) not; .+ of extra read time\n$)")))
        << text;
    EXPECT_EQ(std::stoi(m[1]) + std::stoi(m[2]) + std::stoi(m[3]), 1);
    // The usual columns stay the usual five.
    EXPECT_EQ(Report(Quoted(fs_->root())).find("Verdict"), std::string::npos);

    const std::string csv = Report("--format=csv -o path,verdict,avgpiece " + Quoted(fs_->path("whole")));
    // The commas on both sides make these whole fields; 1048576 is the 1 MiB of the file in one
    // piece.
    EXPECT_NE(csv.find(",not-worth-it,1048576,"), std::string::npos) << csv;

    const std::string metrics = Report("--format=prometheus " + Quoted(fs_->root()));
    // Each sample carries the FOLDER's path and its mount's labels.
    const auto sample = [&](const std::string& name) {
        // Gives the sample's value as text, or "missing", so that a metric that is not there fails
        // the comparison by name. The mount's labels differ by machine and are skipped.
        std::smatch found;
        return std::regex_search(metrics, found,
                                 std::regex("\n" + name + "\\{path=\"" + fs_->root() + "\"[^}]*\\} (\\S+)\n"))
                   ? found[1].str()
                   : std::string("missing");
    };
    EXPECT_EQ(sample("tessaly_average_piece_bytes"), "4096") << metrics;
    EXPECT_EQ(sample("tessaly_entries_fragmenting_again"), "0") << metrics;
    EXPECT_NE(metrics.find("# TYPE tessaly_entries_by_verdict gauge"), std::string::npos);
}

TEST_F(Answers, FreeSpaceInEachFormat) {
    const Json doc = Json::parse(Report("--free-space --format=json " + Quoted(fs_->root())));
    ASSERT_EQ(doc["freeSpace"].size(), 1u);
    const Json& volume = doc["freeSpace"][0];
    uint64_t pieces = 0, bytes = 0;
    for (const Json& bucket : volume["histogram"]) {
        pieces += bucket["pieces"].get<uint64_t>();
        bytes += bucket["bytes"].get<uint64_t>();
    }
    // The buckets must cover each free piece once: their sums have to give the totals reported
    // beside them.
    EXPECT_EQ(pieces, volume["pieces"].get<uint64_t>());
    EXPECT_EQ(bytes, volume["freeBytes"].get<uint64_t>());
    EXPECT_GT(volume["largestPieceBytes"].get<uint64_t>(), 1u << 20);
    EXPECT_LE(volume["largestPieceBytes"].get<uint64_t>(), bytes);

    const std::string text = Report("--free-space " + Quoted(fs_->root()));
    EXPECT_NE(text.find("can be written in one piece"), std::string::npos) << text;
    const std::string metrics = Report("--free-space --format=prometheus " + Quoted(fs_->root()));
    // The count comes from another run than the JSON, and agrees because nothing writes to the
    // image in between.
    EXPECT_NE(
        metrics.find("tessaly_free_piece_bytes_count{path=\"" + fs_->root() + "\"} " + std::to_string(pieces) + "\n"),
        std::string::npos)
        << metrics;

    // Nothing to save or compare: a usage error, not an option left unheard.
    const std::string both =
        Capture(std::string(TESSALY_REPORT_PROGRAM) + " --free-space --save=/nowhere.db / 2>&1; echo status $?");
    // The shell's echo puts the exit status into the captured text. It is 2 for options that do
    // not go together, and 1 below, where the request was valid but the file system could not
    // answer it.
    EXPECT_NE(both.find("--free-space analyses no entries"), std::string::npos) << both;
    EXPECT_NE(both.find("status 2"), std::string::npos) << both;

    // A file system without the map: said, and the status says it.
    const std::string refused =
        Capture(std::string(TESSALY_REPORT_PROGRAM) + " --free-space /proc 2>&1; echo status $?");
    EXPECT_NE(refused.find("no free-space map"), std::string::npos) << refused;
    EXPECT_NE(refused.find("status 1"), std::string::npos) << refused;
}

TEST_F(Answers, DefragWorthItLeavesTheOthers) {
    const std::string run =
        Capture(std::string(TESSALY_DEFRAG_PROGRAM) + " --worth-it -n " + Quoted(fs_->path("whole")) + " 2>&1");
    // The file in one piece is used because its verdict is the same on any device; the fragmented
    // one might be worth mending on some.
    EXPECT_NE(run.find("1 file not worth mending left as it is"), std::string::npos) << run;
}

}  // namespace
