// SPDX-License-Identifier: GPL-2.0-or-later
// What a scheduled tessaly-defrag reads and keeps: durations, rates and I/O classes as
// administrators write them, the time left, and the resume point's folder and its checks.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command_line.h"
#include "cli/defrag_schedule.h"

namespace tessaly::cli {
namespace {

TEST(DefragSchedule, DurationsRatesAndClassesAsAdministratorsWriteThem) {
    const std::pair<const char*, int64_t> durations[] = {
        {"90", 90}, {"90s", 90}, {"10m", 600}, {"2h", 7200}, {"1h30m", 5400}, {"2m30s", 150}, {"1h0m5s", 3605},
    };
    for (const auto& [text, seconds] : durations) EXPECT_EQ(ParseDuration("-t", text).count(), seconds) << text;
    // The longest: beyond it a steady clock's nanoseconds would overflow, and the run stop at once.
    EXPECT_EQ(ParseDuration("-t", "596523h14m8s").count(), int64_t{1} << 31);
    for (const char* bad : {"", "0", "0s", "s", "m5", "1h30", "30m1h", "1h1h", "1.5h", "-5", "5 m", "1d", "10M",
                            "596523h14m9s", "10000000000", "99999999999999999999", "2147483649"}) {
        EXPECT_THROW(ParseDuration("--time-limit", bad), UsageError) << bad;
    }

    const std::pair<const char*, uint64_t> rates[] = {
        {"4096", 4096},     {"500K", 500u << 10}, {"20M", 20u << 20},   {"20MiB", 20u << 20}, {"20MB", 20000000},
        {"1G", 1ull << 30}, {"2T", 2ull << 40},   {"20M/s", 20u << 20}, {"100B/s", 100},      {"1KB", 1000},
    };
    for (const auto& [text, bytes] : rates) EXPECT_EQ(ParseByteCount("--max-rate", text, true), bytes) << text;
    for (const char* bad :
         {"", "0", "0M", "M", "20X", "2.5M", "-1M", "20m", "/s", "99999999999999999999", "20000000T"}) {
        EXPECT_THROW(ParseByteCount("--max-rate", bad, true), UsageError) << bad;
    }
    EXPECT_THROW(ParseByteCount("-t", "32M/s", false), UsageError);  // a size is no rate

    struct Class {
        const char* text;
        int ioClass;
        int level;
    };
    const Class classes[] = {
        {"idle", IoPriority::Idle, 4},
        {"3", IoPriority::Idle, 4},
        {"best-effort", IoPriority::BestEffort, 4},
        {"best-effort:0", IoPriority::BestEffort, 0},
        {"2:7", IoPriority::BestEffort, 7},
        {"realtime:1", IoPriority::Realtime, 1},
        {"none", IoPriority::None, 4},
    };
    for (const Class& c : classes) {
        const IoPriority priority = ParseIoPriority("--ionice", c.text);
        EXPECT_EQ(priority.ioClass, c.ioClass) << c.text;
        EXPECT_EQ(priority.level, c.level) << c.text;
    }
    for (const char* bad :
         {"", "Idle", "fast", "idle:0", "none:1", "best-effort:8", "best-effort:", "4", "realtime:-1"}) {
        EXPECT_THROW(ParseIoPriority("--ionice", bad), UsageError) << bad;
    }
    EXPECT_EQ(IoPriorityName(ParseIoPriority("--ionice", "2:3")), "best-effort:3");
}

TEST(DefragSchedule, TheTimeLeftAtTheRateSoFar) {
    using std::chrono::seconds;
    constexpr uint64_t kMiB = 1u << 20;
    EXPECT_FALSE(SecondsLeft(0, 100 * kMiB, seconds(10)));            // nothing moved yet
    EXPECT_FALSE(SecondsLeft(kMiB / 2, 100 * kMiB, seconds(0)));      // too soon to tell
    EXPECT_EQ(SecondsLeft(10 * kMiB, 100 * kMiB, seconds(10)), 90u);  // a MiB a second
    EXPECT_EQ(SecondsLeft(100 * kMiB, 100 * kMiB, seconds(10)), 0u);
    EXPECT_FALSE(SecondsLeft(101 * kMiB, 100 * kMiB, seconds(10)));  // a file that grew
    const std::pair<uint64_t, const char*> shown[] = {
        {0, "0 s"},       {59, "59 s"},         {60, "1 min"},        {89, "1 min"},          {90, "2 min"},
        {3599, "60 min"}, {3600, "1 h 00 min"}, {5430, "1 h 31 min"}, {90000, "25 h 00 min"},
    };
    for (const auto& [value, text] : shown) EXPECT_EQ(ShortDuration(value), text) << value;
}

// Sets a variable for the scope, restoring what was there.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedVariable() { old_.empty() ? unsetenv(name_) : setenv(name_, old_.c_str(), 1); }

private:
    const char* name_;
    std::string old_;
};

TEST(DefragSchedule, ResumePointsLiveWhereTheSystemKeepsState) {
    ScopedVariable state("STATE_DIRECTORY", nullptr);
    ScopedVariable xdg("XDG_STATE_HOME", nullptr);
    ScopedVariable home("HOME", "/home/ann");
    EXPECT_EQ(StateFolder(0), "/var/lib/tessaly");
    EXPECT_EQ(StateFolder(1000), "/home/ann/.local/state/tessaly");
    {
        ScopedVariable set("XDG_STATE_HOME", "/srv/state");
        EXPECT_EQ(StateFolder(1000), "/srv/state/tessaly");
        EXPECT_EQ(StateFolder(0), "/var/lib/tessaly");
    }
    {
        ScopedVariable relative("XDG_STATE_HOME", "state");  // not absolute: no value, by the XDG rule
        EXPECT_EQ(StateFolder(1000), "/home/ann/.local/state/tessaly");
    }
    ScopedVariable unit("STATE_DIRECTORY", "/var/lib/tessaly-timer:/var/lib/other");
    EXPECT_EQ(StateFolder(0), "/var/lib/tessaly-timer");
    EXPECT_EQ(StateFolder(1000), "/var/lib/tessaly-timer");
}

class ResumePointTest : public ::testing::Test {
protected:
    void SetUp() override {
        char base[] = "/tmp/tessaly-resume-XXXXXX";
        ASSERT_NE(mkdtemp(base), nullptr);
        base_ = base;
        folder_ = base_ + "/state/tessaly";  // made by the first save, as mkdir -p makes it
    }
    void TearDown() override { std::filesystem::remove_all(base_); }

    [[nodiscard]] ResumePoint Point(std::vector<std::string> paths = {"/srv/media", "/home"},
                                    std::vector<std::string> volumes = {"aa01", "bb02"}) const {
        return ResumePoint(folder_, geteuid(), std::move(paths), std::move(volumes));
    }

    std::string base_, folder_;
};

TEST_F(ResumePointTest, KeptAtomicallyAndUsedOnlyByTheSameRun) {
    std::string note, error;
    EXPECT_FALSE(Point().Load(note));
    EXPECT_EQ(note, "");  // none yet: nothing to say

    // A name that is not UTF-8 comes back byte for byte.
    const ResumePosition at{1, "/home/ann/\xff\xfe odd\nname.iso"};
    ASSERT_TRUE(Point().Save(at, error)) << error;
    struct stat status {};
    ASSERT_EQ(stat(folder_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(Point().file().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0077, 0u);
    auto loaded = Point().Load(note);
    ASSERT_TRUE(loaded) << note;
    EXPECT_EQ(loaded->argument, 1u);
    EXPECT_EQ(loaded->next, at.next);
    // Nothing but the point itself is left in the folder: the temporary file was renamed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_), std::filesystem::directory_iterator()), 1);

    // Other paths have a point of their own; the same paths on another file system get none.
    EXPECT_NE(Point({"/srv/media"}).file(), Point().file());
    EXPECT_FALSE(Point({"/home", "/srv/media"}).Load(note));
    EXPECT_FALSE(Point({"/srv/media", "/home"}, {"aa01", "cc03"}).Load(note));
    EXPECT_EQ(note, "written for another file system than the one mounted there now");

    // A point for other paths under this one's name (hand-made, or the rare same hash).
    ASSERT_TRUE(Point({"/srv/other", "/home"}).Save(at, error));
    std::filesystem::copy_file(Point({"/srv/other", "/home"}).file(), Point().file(),
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_FALSE(Point().Load(note));
    EXPECT_EQ(note, "written for other paths");

    Point().Remove();
    EXPECT_FALSE(Point().Load(note));
    EXPECT_EQ(note, "");
}

TEST_F(ResumePointTest, AForeignOrBrokenOneIsSaidAndLeftUnused) {
    std::string note, error;
    ASSERT_TRUE(Point().Save({0, "/srv/media/a"}, error)) << error;
    const std::string file = Point().file();
    struct Case {
        const char* what;
        std::string contents;  // empty: keep the saved one
        mode_t mode;
        const char* note;
    };
    const Case cases[] = {
        {"writable by others", "", 0666, "not a file of this user that only this user may change"},
        {"not JSON", "argument 0 next /srv\n", 0600, "not a resume point of this program"},
        {"another program's", R"({"program":"xfs_fsr","resumeVersion":1})", 0600, "not a resume point of this program"},
        {"a later layout",
         R"({"program":"tessaly-defrag","resumeVersion":2,"paths":[],"volumes":[],"argument":0,"next":""})", 0600,
         "not a resume point of this program"},
        {"an argument beyond the paths",
         R"({"program":"tessaly-defrag","resumeVersion":1,"paths":["2f7372762f6d65646961","2f686f6d65"],"volumes":["aa01","bb02"],"argument":2,"next":""})",
         0600, "not a resume point of this program"},
    };
    const std::string saved = [&] {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(file, std::ios::trunc) << (c.contents.empty() ? saved : c.contents);
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        EXPECT_FALSE(Point().Load(note));
        EXPECT_EQ(note, c.note);
    }
    // A link in its place is not followed.
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", file.c_str()), 0);
    EXPECT_FALSE(Point().Load(note));
    EXPECT_NE(note.find("cannot be read"), std::string::npos) << note;
    // And a folder that cannot be made is an error, said, not a crash.
    ResumePoint nowhere("/proc/tessaly/state", geteuid(), {"/srv"}, {"aa"});
    EXPECT_FALSE(nowhere.Save({0, ""}, error));
    EXPECT_NE(error.find("cannot make /proc/tessaly"), std::string::npos) << error;
}

}  // namespace
}  // namespace tessaly::cli
