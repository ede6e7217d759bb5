// SPDX-License-Identifier: GPL-2.0-or-later
// tessaly-report as users run it: options, formats, orders, errors and exit statuses, on a small
// real ext4 tree.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/output.h"
#include "support/loopfs.h"
#include "text/text.h"

namespace {

using tessaly::testing::LoopFs;

struct RunResult {
    int status = -1;  // exit status, or -1 when a signal ended the program
    int signal = 0;
    std::string out, err;
};

struct RunOptions {
    uid_t uid = 0;      // run as this user instead (0: as we are)
    int stdoutFd = -1;  // instead of a captured file
    int stderrFd = -1;
    const char* program = TESSALY_REPORT_PROGRAM;
};

RunResult RunReport(const std::vector<std::string>& args, const RunOptions& options = {}) {
    std::vector<std::string> words{options.program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int out = options.stdoutFd >= 0 ? -1 : memfd_create("out", 0);
    int err = options.stderrFd >= 0 ? -1 : memfd_create("err", 0);

    pid_t child = fork();
    if (child == 0) {
        int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, 0);
        dup2(options.stdoutFd >= 0 ? options.stdoutFd : out, 1);
        dup2(options.stderrFd >= 0 ? options.stderrFd : err, 2);
        if (options.uid != 0 && (setgroups(0, nullptr) != 0 || setgid(options.uid) != 0 || setuid(options.uid) != 0)) {
            _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    RunResult result;
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    if (out >= 0) result.out = tessaly::testing::ReadAndClose(out);
    if (err >= 0) result.err = tessaly::testing::ReadAndClose(err);
    return result;
}

// A terminal for the program's standard output or error: what the program wrote to it, read while
// it runs (a terminal holds only a few KB, and a writer blocks on a full one).
class Terminal {
public:
    Terminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        side_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        reader_ = std::thread([this] {
            char buffer[4096];
            ssize_t n;
            while ((n = read(master_, buffer, sizeof buffer)) > 0) shown_.append(buffer, static_cast<size_t>(n));
        });
    }
    ~Terminal() {
        if (side_ >= 0) close(side_);
        if (reader_.joinable()) reader_.join();
        if (master_ >= 0) close(master_);
    }
    [[nodiscard]] int fd() const { return side_; }
    // Once the program has ended: the last writer gone, the reader gets EIO. Line ends as written.
    std::string Shown() {
        close(side_);
        side_ = -1;
        reader_.join();
        std::string text;
        for (size_t i = 0; i < shown_.size(); ++i) {
            if (shown_[i] == '\r' && i + 1 < shown_.size() && shown_[i + 1] == '\n') continue;  // the tty's own
            text += shown_[i];
        }
        return text;
    }

private:
    int master_ = -1;
    int side_ = -1;
    std::string shown_;
    std::thread reader_;
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Columns of the text output are separated by two blanks or more; single blanks stay inside
// a cell ("12 KB", a date).
std::vector<std::string> Cells(const std::string& line) {
    static const std::regex separator(" {2,}");
    std::vector<std::string> cells;
    for (std::sregex_token_iterator it(line.begin(), line.end(), separator, -1), end; it != end; ++it) {
        if (!it->str().empty()) cells.push_back(*it);
    }
    return cells;
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Entry rows of a text report: path -> its cells.
std::map<std::string, std::vector<std::string>> TextRows(const std::string& out) {
    std::map<std::string, std::vector<std::string>> rows;
    for (const std::string& line : Lines(out)) {
        std::vector<std::string> cells = Cells(line);
        if (cells.size() == 5 && cells[0] != "Path") rows[cells[0]] = cells;
    }
    return rows;
}

std::vector<std::string> PrintedNames(const std::string& out) {
    std::vector<std::string> names;
    for (const std::string& line : Lines(out)) {
        std::vector<std::string> cells = Cells(line);
        if (cells.size() == 5 && cells[0] != "Path") names.push_back(BaseName(cells[0]));
    }
    return names;
}

std::vector<std::string> CsvFields(const std::string& line) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            fields.back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.emplace_back();
        } else if (c != '\r') {
            fields.back() += c;
        }
    }
    return fields;
}

TEST(ReportOutput, Base64AndBinaryUnits) {
    using tessaly::cli::Base64;
    using tessaly::cli::HumanSize;
    // RFC 4648's test vectors, and a byte that is not UTF-8.
    const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                           {"f", "Zg=="},
                                                           {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},
                                                           {"foob", "Zm9vYg=="},
                                                           {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"},
                                                           {"\xff", "/w=="}};
    for (const auto& [bytes, encoded] : vectors) EXPECT_EQ(Base64(bytes), encoded) << bytes;
    // As du -h and ls -h: rounded up, one decimal below 10.
    const std::pair<uint64_t, const char*> sizes[] = {
        {0, "0"},          {1023, "1023"},    {1024, "1.0K"},       {1025, "1.1K"},
        {1536, "1.5K"},    {10239, "10K"},    {12288, "12K"},       {1048575, "1.0M"},
        {1048576, "1.0M"}, {2516582, "2.4M"}, {1ull << 40, "1.0T"}, {UINT64_MAX, "16E"},
    };
    for (const auto& [bytes, shown] : sizes) EXPECT_EQ(HumanSize(bytes), shown) << bytes;
}

TEST(ReportOutput, UtcTimesAsTheCLibraryWritesThem) {
    using namespace std::chrono;
    const tessaly::FileTime epoch{};
    const tessaly::FileTime times[] = {
        epoch,
        epoch - microseconds(1),                            // before 1970: the second it falls in
        epoch + seconds(951782400) + microseconds(999999),  // 2000-02-29, the leap day
        epoch + seconds(2147483648),                        // past 2038
        epoch + seconds(253402300799),                      // 9999-12-31T23:59:59Z, the last of four digits
        epoch + seconds(253402300800),                      // the year 10000
        epoch - seconds(62167219201),                       // the year -1
    };
    for (const tessaly::FileTime time : times) {
        const std::time_t t = floor<seconds>(time).time_since_epoch().count();
        std::tm parts{};
        ASSERT_NE(gmtime_r(&t, &parts), nullptr);
        char expected[40];
        ASSERT_NE(std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%SZ", &parts), 0u);
        EXPECT_EQ(tessaly::cli::UtcText(time), expected) << t;
    }
}

TEST(ReportOutput, JsonStringsAreWrittenAsNlohmannWritesThem) {
    std::string everyControl;
    for (char c = 1; c < 0x20; ++c) everyControl += c;
    const std::string names[] = {"",
                                 "plain.txt",
                                 "say \"hi\"",
                                 "back\\slash",
                                 everyControl,
                                 std::string("nul\0in", 6),
                                 "del\x7f",
                                 "caf\xc3\xa9",
                                 "\xe2\x80\xae"
                                 "gpj.exe",
                                 "\xf0\x9f\x98\x80 emoji",
                                 "\"",
                                 "\\first",
                                 "last\n",
                                 "\"\"\\\\",
                                 "a\tb\rc"};  // escapes at the ends and in a row
    for (const std::string& name : names) {
        std::string written;
        tessaly::cli::AppendJsonString(written, name);
        EXPECT_EQ(written, nlohmann::json(name).dump()) << name;
    }
}

TEST(ReportOptions, UsageErrorsHelpAndVersion) {
    struct Case {
        std::vector<std::string> args;
        const char* inErr;  // what the message must name
    };
    const Case cases[] = {
        {{}, "no FOLDER or FILE named"},
        {{"--bogus", "/"}, "unrecognized option '--bogus'"},
        {{"--bogus"}, "unrecognized option '--bogus'"},  // named, not taken for a missing FOLDER
        {{"--format"}, "option '--format' requires an argument"},
        {{"/", "-j"}, "option requires an argument -- 'j'"},
        {{"-h"}, "no FOLDER or FILE named"},  // -h is --human, as in du and df
        {{"--sort", "colour", "/"}, "--sort: 'colour' is not one of name, size, frag, fragments, date, path"},
        {{"--format", "xml", "/"}, "--format: 'xml' is not one of text, csv, json, prometheus"},
        {{"--jobs", "0", "/"}, "--jobs: '0' is out of range (1 to 256)"},
        {{"--jobs=257", "/"}, "--jobs: '257' is out of range (1 to 256)"},
        {{"-j", "many", "/"}, "--jobs: 'many' is not a whole number"},
        {{"--min-fragments", "-1", "/"}, "--min-fragments: '-1' is not a whole number"},
        {{"--min-fragments", "18446744073709551616", "/"},
         "--min-fragments: '18446744073709551616' is out of range (0 to 18446744073709551615)"},
        {{"--min-fragments", "", "/"}, "--min-fragments: empty value"},
        {{"-o", "path,colour", "/"}, "--output: 'colour' is not one of path, size, frag, fragments, date"},
        {{"-o", "", "/"}, "--output: empty value"},
        {{"-o", "path,", "/"}, "--output: '' is not one of"},
        {{"-b", "-h", "/"}, "--bytes and --human cannot be used together"},
        {{"--refresh", "/"}, "--refresh needs --since"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& arg : c.args) line += arg + " ";
        SCOPED_TRACE(line);
        RunResult run = RunReport(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err.rfind("tessaly-report: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.inErr), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("Try 'tessaly-report --help' for more information."), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }

    RunResult help = RunReport({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: tessaly-report [OPTION]... PATH...\n", 0), 0u) << help.out;
    for (const char* option :
         {"-a, --all", "-b, --bytes", "-h, --human", "--extents", "--format=FORMAT", "-j, --jobs=N",
          "--min-fragments=N", "-n, --noheadings", "-o, --output=COLUMNS", "-q, --quiet", "-r, --reverse", "--shared",
          "--sort=KEY", "--help", "--version", "Exit status:"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    for (const std::string& line : Lines(help.out)) EXPECT_LE(line.size(), 79u) << line;  // an 80-column terminal
    // GNU help, without a parser's type tags.
    for (const char* tag : {"UINT", "TEXT", "[1 - 256]", "OPTIONS]"})
        EXPECT_EQ(help.out.find(tag), std::string::npos) << tag;
    EXPECT_EQ(help.err, "");

    // Help that could not be written is no success.
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    for (const char* option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        RunResult lost = RunReport({option}, {0, full});
        EXPECT_EQ(lost.status, 1);
        EXPECT_EQ(lost.err, "tessaly-report: cannot write the output: No space left on device\n");
    }
    close(full);
}

// The small tree the rest of the tests read. Seven fragmented files with distinct keys, so that
// every order is fully determined, except the two pairs that test the tie-breaks:
//
//   file            pieces x blocks  size      frag   fragments  modified
//   frag3.bin       3 x 1            12 KB     100 %  3          day 1
//   a/frag5.bin     5 x 1            20 KB     100 %  5          day 2
//   a/big.bin       6 x 100          2,400 KB  1 %    6          day 3
//   b/Frag9.bin     9 x 2            72 KB     50 %   9          day 4
//   b/c/_under.bin  7 x 1            28 KB     100 %  7          day 5
//   b/c/pair4.bin   4 x 1            16 KB     100 %  4          day 6   same size as pair2
//   b/pair2.bin     2 x 2            16 KB     50 %   2          day 7   same frag as Frag9; in 2400
//
// and what is never listed: a contiguous file, a fragmented dot-file, a fragmented file in a
// dot-folder, a file with holes only, a FIFO (never opened) and a link to a folder (not followed).
class ReportTree : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!tessaly::testing::IsRoot()) return;
        fs_ = LoopFs::Make("ext4", 64, {"-b", "4096"}).release();
        ASSERT_NE(fs_, nullptr);
        for (const char* folder : {"a", "b", "b/c", ".dotdir"}) ASSERT_EQ(mkdir(fs_->path(folder).c_str(), 0755), 0);
        struct Made {
            const char* path;
            unsigned pieces, blocks;
        };
        const Made made[] = {{"frag3.bin", 3, 1},   {"a/frag5.bin", 5, 1},    {"a/big.bin", 6, 100},
                             {"b/Frag9.bin", 9, 2}, {"b/c/_under.bin", 7, 1}, {"b/c/pair4.bin", 4, 1},
                             {"b/pair2.bin", 2, 2}};
        int day = 1;
        for (const Made& m : made) {
            ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs_->path(m.path), m.pieces, 4096, m.blocks));
            // 2020-01-0N 12:00 UTC; the last one 380 years on, past what 64 bits of nanoseconds hold.
            const time_t modified = 1577880000 + day * 86400 + (day == 7 ? 11991628800 : 0);
            ++day;
            timespec times[2] = {{0, UTIME_OMIT}, {modified, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, fs_->path(m.path).c_str(), times, 0), 0);
        }
        ASSERT_TRUE(tessaly::testing::MakeContiguousFile(fs_->path("a/contig.bin"), 10000));
        ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs_->path("a/.hidden.bin"), 3));
        ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs_->path(".dotdir/x.bin"), 3));
        ASSERT_TRUE(tessaly::testing::MakeSparseFile(fs_->path("b/sparse.bin"), 1 << 20, {{65536, 4096}}));
        ASSERT_EQ(mkfifo(fs_->path("b/fifo").c_str(), 0644), 0);
        ASSERT_EQ(symlink("../a", fs_->path("b/link").c_str()), 0);
    }

    static void TearDownTestSuite() {
        delete fs_;
        fs_ = nullptr;
    }

    void SetUp() override {
        TESSALY_REQUIRE_ROOT();
        ASSERT_NE(fs_, nullptr);
    }

    static std::string Summary(const std::string& root, const char* counts) { return root + ": " + counts; }

    static LoopFs* fs_;
};

LoopFs* ReportTree::fs_ = nullptr;

TEST_F(ReportTree, TextListsEachFragmentedEntryWithTheFileListsTexts) {
    RunResult run = RunReport({fs_->root()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");  // no progress line: standard error is not a terminal

    std::vector<std::string> lines = Lines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(Cells(lines.front()), (std::vector<std::string>{"Path", "Size", "Frag", "Fragments", "Date Modified"}));
    EXPECT_EQ(lines.back(), Summary(fs_->root(), "5 folders, 9 files, 7 fragmented entries"));

    auto rows = TextRows(run.out);
    std::vector<std::string> paths;
    for (const auto& [path, cells] : rows) paths.push_back(path.substr(fs_->root().size()));
    EXPECT_EQ(paths, (std::vector<std::string>{"a/big.bin", "a/frag5.bin", "b/Frag9.bin", "b/c/_under.bin",
                                               "b/c/pair4.bin", "b/pair2.bin", "frag3.bin"}));
    const std::vector<std::string>& frag3 = rows[fs_->path("frag3.bin")];
    EXPECT_EQ(std::vector<std::string>(frag3.begin() + 1, frag3.begin() + 4),
              (std::vector<std::string>{"12 KB", "100 %", "3"}));
    const std::vector<std::string>& big = rows[fs_->path("a/big.bin")];
    EXPECT_EQ(std::vector<std::string>(big.begin() + 1, big.begin() + 4),
              (std::vector<std::string>{"2,400 KB", "1 %", "6"}));
    EXPECT_FALSE(big[4].empty());
}

// The modification dates the tree was made with, as ISO 8601 in UTC.
const std::map<std::string, std::string> kMadeUtc = {
    {"frag3.bin", "2020-01-02T12:00:00Z"},  {"frag5.bin", "2020-01-03T12:00:00Z"},
    {"big.bin", "2020-01-04T12:00:00Z"},    {"Frag9.bin", "2020-01-05T12:00:00Z"},
    {"_under.bin", "2020-01-06T12:00:00Z"}, {"pair4.bin", "2020-01-07T12:00:00Z"},
    {"pair2.bin", "2400-01-08T12:00:00Z"},
};

TEST_F(ReportTree, JsonAndCsvHoldWhatTheTextShowsAsValues) {
    RunResult text = RunReport({fs_->root()});
    RunResult json = RunReport({"--format", "json", "--extents", fs_->root()});
    RunResult csv = RunReport({"--format", "csv", fs_->root()});
    for (const RunResult* run : {&text, &json, &csv}) {
        EXPECT_EQ(run->status, 0);
        EXPECT_EQ(run->err, "");
    }
    auto rows = TextRows(text.out);
    auto digits = [](const std::string& cell) {
        std::string kept;
        std::copy_if(cell.begin(), cell.end(), std::back_inserter(kept), ::isdigit);
        return std::stoull(kept);
    };

    nlohmann::json document = nlohmann::json::parse(json.out);  // throws, and fails the test, if invalid
    EXPECT_EQ(document["schemaVersion"], 1);
    EXPECT_EQ(document["version"], "1.8.0");
    EXPECT_EQ(document["namedFiles"], nlohmann::json::array());
    EXPECT_EQ(document["errors"], nlohmann::json::array());
    ASSERT_EQ(document["folders"].size(), 1u);
    const nlohmann::json& folder = document["folders"][0];
    EXPECT_EQ(folder["path"], fs_->root());
    EXPECT_EQ(folder["blockSize"], 4096);
    EXPECT_EQ(folder["folders"], 5);
    EXPECT_EQ(folder["files"], 9);
    EXPECT_EQ(folder["fragmentedEntries"], 7);
    EXPECT_EQ(folder["fragments"], 3 + 5 + 6 + 9 + 7 + 4 + 2);
    EXPECT_EQ(folder["unreadableEntries"], 0);
    EXPECT_EQ(folder["unreadable"], nlohmann::json::array());
    ASSERT_EQ(folder["entries"].size(), rows.size());
    for (const nlohmann::json& entry : folder["entries"]) {
        std::string path = entry["path"];
        SCOPED_TRACE(path);
        ASSERT_EQ(rows.count(path), 1u);
        const std::vector<std::string>& cells = rows[path];
        EXPECT_FALSE(entry.contains("pathBytes"));
        EXPECT_EQ(entry["size"], digits(cells[1]) * 1024);  // the made files are whole KB
        EXPECT_EQ(entry["fragPercent"], digits(cells[2]));
        EXPECT_EQ(entry["fragments"], digits(cells[3]));
        EXPECT_EQ(entry["modified"], kMadeUtc.at(BaseName(path)));
        EXPECT_EQ(entry["folder"], false);
        // One run per piece: the first in place, every later one apart from the one before.
        const nlohmann::json& runs = entry["extents"];
        ASSERT_EQ(runs.size(), entry["fragments"].get<size_t>());
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i]["status"], i == 0 ? "" : "Fragmented");
            EXPECT_EQ(runs[i]["flags"], nlohmann::json::array());
            if (i > 0) {
                EXPECT_EQ(runs[i]["startVcn"], runs[i - 1]["endVcn"]);
            }
        }
    }

    // Values a spreadsheet computes with: bytes, a number, ISO dates, 1 for an exact count.
    std::vector<std::string> csvLines = Lines(csv.out);
    ASSERT_EQ(csvLines.size(), rows.size() + 1);
    EXPECT_EQ(CsvFields(csvLines[0]),
              (std::vector<std::string>{"Path", "Size", "Frag", "Fragments", "Date Modified", "Exact"}));
    for (size_t i = 1; i < csvLines.size(); ++i) {
        std::vector<std::string> fields = CsvFields(csvLines[i]);
        ASSERT_EQ(fields.size(), 6u) << csvLines[i];
        EXPECT_EQ(fields[5], "1") << csvLines[i];
        ASSERT_EQ(rows.count(fields[0]), 1u) << csvLines[i];
        const std::vector<std::string>& cells = rows[fields[0]];
        EXPECT_EQ(fields[1], std::to_string(digits(cells[1]) * 1024)) << csvLines[i];
        EXPECT_EQ(fields[2], std::to_string(digits(cells[2]))) << csvLines[i];
        EXPECT_EQ(fields[3], cells[3]) << csvLines[i];
        EXPECT_EQ(fields[4], kMadeUtc.at(BaseName(fields[0]))) << csvLines[i];
    }
}

TEST_F(ReportTree, ExtentsShowEachRunAsTheFileInformationDialogDoes) {
    RunResult run = RunReport({"--extents", fs_->path("b/c")});
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> lines = Lines(run.out);
    auto entry = std::find_if(lines.begin(), lines.end(),
                              [](const std::string& line) { return line.find("pair4.bin") != std::string::npos; });
    ASSERT_NE(entry, lines.end()) << run.out;
    ASSERT_GE(lines.end() - entry, 6);
    EXPECT_EQ(Cells(entry[1]), (std::vector<std::string>{"Start VCN", "End VCN", "Start LCN", "Status"}));
    for (int i = 0; i < 4; ++i) {
        std::vector<std::string> cells = Cells(entry[2 + i]);
        ASSERT_GE(cells.size(), 3u) << entry[2 + i];
        EXPECT_EQ(cells[0], std::to_string(i));
        EXPECT_EQ(cells[1], std::to_string(i + 1));
        EXPECT_EQ(cells.size() == 4 ? cells[3] : "", i == 0 ? "" : "Fragmented") << entry[2 + i];
    }
}

TEST_F(ReportTree, SortsWithTheFileListsComparisonAndTieBreaks) {
    struct Case {
        const char* key;
        std::vector<std::string> ascending;
    };
    const Case cases[] = {
        // Case folded to lower, so "_" sorts before letters and "Frag9" after "frag5".
        {"name", {"_under.bin", "big.bin", "frag3.bin", "frag5.bin", "Frag9.bin", "pair2.bin", "pair4.bin"}},
        // 16 KB twice: fewer fragments first.
        {"size", {"frag3.bin", "pair2.bin", "pair4.bin", "frag5.bin", "_under.bin", "Frag9.bin", "big.bin"}},
        // 50 % and 100 % several times: fewer fragments first.
        {"frag", {"big.bin", "pair2.bin", "Frag9.bin", "frag3.bin", "pair4.bin", "frag5.bin", "_under.bin"}},
        {"fragments", {"pair2.bin", "frag3.bin", "pair4.bin", "frag5.bin", "big.bin", "_under.bin", "Frag9.bin"}},
        {"date", {"frag3.bin", "frag5.bin", "big.bin", "Frag9.bin", "_under.bin", "pair4.bin", "pair2.bin"}},
    };
    EXPECT_EQ(PrintedNames(RunReport({fs_->root()}).out), cases[0].ascending);  // name is the default
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(PrintedNames(RunReport({"--sort", c.key, fs_->root()}).out), c.ascending);
        // Descending turns the whole result round, tie-breaks included.
        std::vector<std::string> descending(c.ascending.rbegin(), c.ascending.rend());
        EXPECT_EQ(PrintedNames(RunReport({"--sort", c.key, "--reverse", fs_->root()}).out), descending);
    }
}

TEST_F(ReportTree, MinFragmentsKeepsTheCountsOfTheWholeTree) {
    RunResult run = RunReport({"--min-fragments", "6", "--sort", "fragments", fs_->root()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(PrintedNames(run.out), (std::vector<std::string>{"big.bin", "_under.bin", "Frag9.bin"}));
    EXPECT_EQ(Lines(run.out).back(), Summary(fs_->root(), "5 folders, 9 files, 7 fragmented entries, 3 shown"));
}

TEST_F(ReportTree, BadPathsAreNamedAndMakeTheStatusOne) {
    ASSERT_EQ(mkfifo(fs_->path("pipe").c_str(), 0644), 0);
    struct Case {
        std::string path;
        const char* message;
    };
    const Case cases[] = {
        {fs_->path("missing"), "does not exist"},
        {fs_->path("pipe"), "is not a folder or a regular file"},  // never opened: it would block
        // Refused whether or not "/" is a mount point (a chroot, a container): no disk holds it.
        {"/proc/self", "cannot be analysed: it is not on a local disk file system"},
        {"/proc/self/status", "cannot be analysed: it is not on a local disk file system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The good folder after the bad one is still analysed.
        RunResult run = RunReport({c.path, fs_->path("b/c")});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "tessaly-report: " + c.path + ": " + c.message + "\n");
        EXPECT_EQ(Lines(run.out).back(), Summary(fs_->path("b/c/"), "1 folder, 2 files, 2 fragmented entries"));
        RunResult json = RunReport({"--format", "json", c.path});
        EXPECT_EQ(json.status, 1);
        nlohmann::json document = nlohmann::json::parse(json.out);
        ASSERT_EQ(document["errors"].size(), 1u);
        EXPECT_EQ(document["errors"][0]["path"], c.path);
        EXPECT_EQ(document["folders"], nlohmann::json::array());
    }
    unlink(fs_->path("pipe").c_str());
}

// A container's or a chroot's data: a subfolder of the disk bound elsewhere is read on that
// mount as part of its disk, what is named through it too; a mount inside it is not entered.
TEST_F(ReportTree, FolderOnABindMountIsAnalysedAsPartOfItsDisk) {
    char base[] = "/tmp/tessaly-bind-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string bind = std::string(base) + "/data";
    ASSERT_EQ(mkdir(bind.c_str(), 0755), 0);
    {
        tessaly::testing::ScopedMount bound(fs_->path("b"), bind, "bind");
        ASSERT_TRUE(bound.ok());
        RunResult run = RunReport({bind});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        std::vector<std::string> paths;
        for (const auto& [path, cells] : TextRows(run.out)) paths.push_back(path);
        EXPECT_EQ(paths, (std::vector<std::string>{bind + "/Frag9.bin", bind + "/c/_under.bin", bind + "/c/pair4.bin",
                                                   bind + "/pair2.bin"}));
        EXPECT_EQ(Lines(run.out).back(), Summary(bind + "/", "2 folders, 5 files, 4 fragmented entries"));

        // The folder by its two names is analysed once, by the first: no series twice for node_exporter.
        RunResult twice = RunReport({"-s", bind, fs_->path("b")});
        EXPECT_EQ(twice.status, 0) << twice.err;
        EXPECT_EQ(twice.out, Summary(bind + "/", "2 folders, 5 files, 4 fragmented entries\n"));

        RunResult file = RunReport({"--format", "json", bind + "/Frag9.bin"});
        EXPECT_EQ(file.status, 0) << file.err;
        const nlohmann::json document = nlohmann::json::parse(file.out);
        ASSERT_EQ(document["namedFiles"].size(), 1u) << file.out;
        EXPECT_EQ(document["namedFiles"][0]["fragments"], 9);

        tessaly::testing::ScopedMount inside(fs_->path("a"), bind + "/c", "bind");
        ASSERT_TRUE(inside.ok());
        run = RunReport({bind});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(Lines(run.out).back(), Summary(bind + "/", "1 folder, 3 files, 2 fragmented entries"));
    }
    rmdir(bind.c_str());
    rmdir(base);
}

// A folder or file named more than once, however (a link, "/.", no trailing slash), is analysed
// once, where it is first named: in every format, and for the metrics without a series twice.
TEST_F(ReportTree, EachFolderAndFileOnceHoweverNamed) {
    const std::string root = fs_->root();
    const std::vector<std::string> names = {root,
                                            root.substr(0, root.size() - 1),
                                            root + ".",
                                            fs_->path("b/link"),  // -> ../a
                                            fs_->path("a"),
                                            fs_->path("frag3.bin"),
                                            fs_->path("a/../frag3.bin")};
    std::vector<std::string> args = {"-s"};
    args.insert(args.end(), names.begin(), names.end());
    RunResult text = RunReport(args);
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "1 named entry, 1 fragmented\n" + Summary(root, "5 folders, 9 files, 7 fragmented entries\n") +
                            Summary(fs_->path("a/"), "1 folder, 3 files, 2 fragmented entries\n"));

    args = {"--format=prometheus"};
    args.insert(args.end(), names.begin(), names.end());
    RunResult metrics = RunReport(args);
    EXPECT_EQ(metrics.status, 0) << metrics.err;
    std::set<std::string> series;
    for (const std::string& line : Lines(metrics.out)) {
        if (line.empty() || line[0] == '#') continue;
        EXPECT_TRUE(series.insert(line.substr(0, line.rfind(' '))).second) << "twice: " << line;
    }
    EXPECT_NE(metrics.out.find("tessaly_folders{path=\"" + fs_->path("a/") + "\""), std::string::npos) << metrics.out;
}

// Files that come and go: one listed and gone before it is read is no failure to read (du does
// not fail for it either), but the results are partial: status 3, so that a scheduled run still
// writes its metrics, never 1.
TEST(ReportVanished, AnEntryGoneDuringTheWalkMakesTheStatusThree) {
    TESSALY_REQUIRE_ROOT();
    auto fs = LoopFs::Make("ext4", 64, {"-b", "4096"});
    ASSERT_NE(fs, nullptr);
    const std::string churn = fs->path("churn");
    ASSERT_EQ(mkdir(churn.c_str(), 0755), 0);
    constexpr int kFiles = 400;
    for (int i = 0; i < kFiles; ++i)
        ASSERT_TRUE(tessaly::testing::MakeContiguousFile(churn + "/" + std::to_string(i), 10));
    std::atomic<bool> stop{false};
    std::thread churner([&] {
        for (int i = 0; !stop; i = (i + 1) % kFiles) {
            const std::string path = churn + "/" + std::to_string(i);
            unlink(path.c_str());
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) close(fd);
        }
    });
    std::map<int, int> statuses;
    RunResult partial;
    for (int run = 0; run < 200 && statuses[3] < 3; ++run) {
        RunResult result = RunReport({"-j1", churn});
        ++statuses[result.status];
        if (result.status == 3) partial = result;
        if (result.status != 0 && result.status != 3) ADD_FAILURE() << result.status << ": " << result.err;
    }
    stop = true;
    churner.join();
    if (statuses[3] == 0) GTEST_SKIP() << "no entry vanished between its listing and its reading in 200 runs";
    EXPECT_NE(partial.err.find("No such file or directory"), std::string::npos) << partial.err;
    EXPECT_NE(Lines(partial.out).back().find(" vanished"), std::string::npos) << partial.out;
    EXPECT_EQ(Lines(partial.out).back().find(" unreadable"), std::string::npos) << partial.out;
}

// The installed schema describes every document the report writes: entries with and without
// runs, named files, unreadable entries, errors, paths that are not UTF-8.
TEST_F(ReportTree, JsonValidatesAgainstTheInstalledSchema) {
    const uid_t nobody = 65534;
    std::vector<std::string> documents;
    char folder[] = "/tmp/tessaly-store-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string store = std::string(folder) + "/history.sqlite";
    ASSERT_EQ(RunReport({"--save=" + store, fs_->path("b")}).status, 0);
    // Names that are not UTF-8: pathBytes beside path, in entries, named files and errors.
    const std::string odd = fs_->path("odd\xff");
    ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
    ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(odd + "/x\xfe", 2));
    const std::vector<std::vector<std::string>> shapes = {
        {"--since=" + store, fs_->path("b")},
        {odd, odd + "/x\xfe", "/nonexistent\xfd"},
        {fs_->root()},
        {"--extents", "-a", fs_->path("b"), fs_->path("frag3.bin"), fs_->path("a/contig.bin"), "/nonexistent"},
        {"-s", fs_->root(), fs_->path("b/sparse.bin")},
        {"--max-depth=0", fs_->path("b")},
    };
    for (size_t i = 0; i < shapes.size() + 1; ++i) {
        std::vector<std::string> args = {"--format=json"};
        if (i < shapes.size()) args.insert(args.end(), shapes[i].begin(), shapes[i].end());
        RunOptions options;
        if (i == shapes.size()) {
            args.push_back(fs_->root());  // lost+found is root's: an unreadable entry
            options.uid = nobody;
        }
        RunResult run = RunReport(args, options);
        if (run.status == 126) continue;  // cannot run as nobody from this build folder
        char name[] = "/tmp/tessaly-json-XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, run.out.data(), run.out.size()), static_cast<ssize_t>(run.out.size()));
        close(fd);
        documents.push_back(name);
    }
    std::string command = "python3 " TESSALY_VALIDATE_JSON " " TESSALY_JSON_SCHEMA;
    for (const std::string& name : documents) command += " " + name;
    const int status = tessaly::testing::Run(command);
    for (const std::string& name : documents) unlink(name.c_str());
    unlink(store.c_str());
    rmdir(folder);
    unlink((odd + "/x\xfe").c_str());
    rmdir(odd.c_str());
    if (status == 77) GTEST_SKIP() << "python3-jsonschema is not installed";
    EXPECT_EQ(status, 0);
}

// --volume-map's file is opened before the walk; - is standard output, instead of the list; a
// FILE named is a usage error.
TEST_F(ReportTree, VolumeMapOpenedFirstToAFileOrStandardOutput) {
    char folder[] = "/tmp/tessaly-map-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string png = std::string(folder) + "/map.png";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // what standard output begins with
        std::string err;
    };
    const Case cases[] = {
        {{"--volume-map=/nonexistent/map.png", fs_->root()},
         1,
         "",
         "tessaly-report: /nonexistent/map.png: No such file or directory\n"},
        {{"--volume-map=-", fs_->path("b")}, 0, "\x89PNG\r\n\x1a\n", ""},
        {{"--volume-map", png, fs_->path("b")}, 0, "Path ", ""},
        {{"--volume-map", png, fs_->path("frag3.bin")},
         2,
         "",
         "tessaly-report: --volume-map: '" + fs_->path("frag3.bin") +
             "' is not a folder; the map is of a FOLDER's volume\nTry 'tessaly-report --help' for more information.\n"},
    };
    Terminal terminal;
    ASSERT_GE(terminal.fd(), 0);
    RunResult shown = RunReport({"--volume-map=-", fs_->path("b")}, {0, terminal.fd()});
    EXPECT_EQ(shown.status, 2);
    EXPECT_EQ(terminal.Shown(), "");
    EXPECT_NE(shown.err.find("--volume-map=-: a PNG is not written to a terminal"), std::string::npos) << shown.err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        unlink(png.c_str());
        RunResult run = RunReport(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out.substr(0, c.out.size()), c.out);
        if (c.out.empty()) {
            EXPECT_EQ(run.out, "");  // nothing analysed
        }
        EXPECT_EQ(run.err, c.err);
        struct stat written {};
        EXPECT_EQ(stat(png.c_str(), &written) == 0, c.args[1] == png && c.status == 0);
        if (c.args[1] == png && c.status == 0) {
            EXPECT_GT(written.st_size, 1000);
        }
    }
    unlink(png.c_str());
    rmdir(folder);
}

// The PATHs of --files0-from, as du reads them: after those of the command line, each ended by
// NUL; an empty name is said and makes the status 1. A way to list every file, fragmented or not.
TEST_F(ReportTree, Files0FromListsEveryFileNamed) {
    char list[] = "/tmp/tessaly-list-XXXXXX";
    const int fd = mkstemp(list);
    ASSERT_GE(fd, 0);
    const std::string names = fs_->path("a/contig.bin") + '\0' + fs_->path("frag3.bin") + '\0' + '\0' +
                              fs_->path("b/c") + '\0' + fs_->path("a/contig.bin");  // the last without its NUL
    ASSERT_EQ(write(fd, names.data(), names.size()), static_cast<ssize_t>(names.size()));
    close(fd);
    RunResult run = RunReport({"--files0-from", list, "-o", "path,fragments", "-n"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, std::string("tessaly-report: ") + list + ":3: invalid zero-length file name\n");
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : Lines(run.out)) rows.push_back(Cells(line));
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{fs_->path("a/contig.bin"), "1"},
                                                           {fs_->path("frag3.bin"), "3"},
                                                           {fs_->path("b/c/_under.bin"), "7"},
                                                           {fs_->path("b/c/pair4.bin"), "4"}}))
        << run.out;
    unlink(list);
}

// As an ordinary user: a folder it cannot read is named on standard error, as du names it, counted
// and makes the status 1; what it can read, even below a folder it may only pass (0711), is analysed.
TEST_F(ReportTree, UnreadableEntriesAreNamedCountedAndMakeTheStatusOne) {
    const uid_t nobody = 65534;
    if (RunReport({"--version"}, {nobody}).status != 0) {
        GTEST_SKIP() << "the program cannot be run as another user from this build folder";
    }
    // A user without rights: the mount's own folder must let them in first.
    std::string base = fs_->root().substr(0, fs_->root().rfind('/', fs_->root().size() - 2));
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    std::string locked = fs_->path("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
    ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(locked + "/inside.bin", 4));
    std::string passage = fs_->path("passage");
    ASSERT_EQ(mkdir(passage.c_str(), 0711), 0);
    ASSERT_EQ(mkdir((passage + "/open").c_str(), 0755), 0);
    ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(passage + "/open/deep.bin", 3));

    RunResult named = RunReport({locked}, {nobody});
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.err, "tessaly-report: cannot read '" + locked + "': Permission denied\n");

    RunResult through = RunReport({passage + "/open"}, {nobody});
    EXPECT_EQ(through.status, 0) << through.err;
    EXPECT_EQ(through.err, "");
    EXPECT_EQ(TextRows(through.out).count(passage + "/open/deep.bin"), 1u) << through.out;

    RunResult below = RunReport({fs_->root()}, {nobody});
    EXPECT_EQ(below.status, 1);
    // The passage cannot be listed, the locked folder and lost+found cannot be opened: all are named.
    EXPECT_NE(below.err.find("tessaly-report: cannot read '" + locked + "': Permission denied\n"), std::string::npos)
        << below.err;
    EXPECT_NE(below.err.find("tessaly-report: cannot read '" + passage + "': Permission denied\n"), std::string::npos)
        << below.err;
    EXPECT_EQ(below.out.find("inside.bin"), std::string::npos);
    EXPECT_NE(below.out.find("frag3.bin"), std::string::npos) << below.out;
    EXPECT_NE(Lines(below.out).back().find(", 3 unreadable"), std::string::npos) << below.out;

    RunResult quiet = RunReport({"-q", fs_->root()}, {nobody});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, below.out);
    // -q says the same to tessaly-defrag: the entries are not named, the status still tells.
    for (const bool quietly : {false, true}) {
        RunOptions defrag{nobody};
        defrag.program = TESSALY_DEFRAG_PROGRAM;
        std::vector<std::string> args = {"--dry-run", fs_->root()};
        if (quietly) args.insert(args.begin(), "-q");
        RunResult dry = RunReport(args, defrag);
        EXPECT_EQ(dry.status, 1) << dry.err;
        EXPECT_EQ(dry.err.find(locked) == std::string::npos, quietly) << dry.err;
    }

    RunResult json = RunReport({"--format", "json", fs_->root()}, {nobody});
    EXPECT_EQ(json.status, 1);
    nlohmann::json folder = nlohmann::json::parse(json.out)["folders"][0];
    EXPECT_EQ(folder["unreadableEntries"], 3);
    EXPECT_EQ(folder["unreadable"].size(), 3u);
    std::vector<std::string> paths;
    for (const nlohmann::json& item : folder["unreadable"]) {
        EXPECT_EQ(item["reason"], "permission");
        paths.push_back(item["path"]);
    }
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{locked + "/", fs_->path("lost+found/"), passage + "/"}));

    unlink((locked + "/inside.bin").c_str());
    rmdir(locked.c_str());
    unlink((passage + "/open/deep.bin").c_str());
    rmdir((passage + "/open").c_str());
    rmdir(passage.c_str());
}

TEST_F(ReportTree, AnotherDiskMountedBelowIsLeftOutWithoutAnError) {
    const std::string below = fs_->path("b/mounted");
    ASSERT_EQ(mkdir(below.c_str(), 0755), 0);
    ASSERT_EQ(mount("tessaly-test", below.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
    const int fd = open((below + "/on-tmpfs.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    RunResult run = RunReport({fs_->root()});
    umount2(below.c_str(), MNT_DETACH);
    rmdir(below.c_str());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.find("on-tmpfs.bin"), std::string::npos);
    EXPECT_NE(run.out.find("frag3.bin"), std::string::npos) << run.out;
}

TEST_F(ReportTree, ProgressLineOnlyWhenStandardErrorIsATerminal) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    // Read while the program runs: a terminal holds only a few KB, and a writer blocks on a full one.
    std::string shown;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(master, buffer, sizeof buffer)) > 0) shown.append(buffer, static_cast<size_t>(n));
    });
    RunResult run = RunReport({fs_->root()}, {0, -1, terminal});
    RunResult quiet = RunReport({"-q", fs_->root()}, {0, -1, terminal});  // -q: none, as in tessaly-defrag
    close(terminal);                                                      // the last writer gone, the reader gets EIO
    reader.join();
    close(master);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, run.out);

    EXPECT_EQ(run.status, 0);
    EXPECT_NE(shown.find("Folders 0 / "), std::string::npos) << shown;
    EXPECT_NE(shown.find("Folders 5 / 5 (100%)"), std::string::npos) << shown;
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\x1b[K");  // the line is gone when the list comes
    EXPECT_EQ(shown.find("Folders 0 / "), shown.rfind("Folders 0 / ")) << "the quiet run drew it too";
    EXPECT_EQ(run.out.find("Folders"), std::string::npos);

    EXPECT_EQ(RunReport({fs_->root()}).err, "");
}

TEST_F(ReportTree, NamesOfAnyBytesAreShownEscapedAndTheJsonStaysValid) {
    // Not UTF-8, a screen-clearing escape sequence, and a C1 control sequence introducer.
    const std::string odd = fs_->path("odd");
    ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
    const std::string name = odd + "/bad\xff\x1b[2J\xc2\x9bname";
    ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(name, 2));
    const std::string shown = odd + "/bad\\xff\\x1b[2J\\xc2\\x9bname";

    RunResult text = RunReport({odd});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(TextRows(text.out).count(shown), 1u) << text.out;
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos);

    // JSON: the displayed form, and the exact bytes beside it.
    RunResult json = RunReport({"--format", "json", odd});
    nlohmann::json entry = nlohmann::json::parse(json.out)["folders"][0]["entries"][0];
    EXPECT_EQ(entry["path"], shown);
    EXPECT_EQ(entry["pathBytes"], tessaly::cli::Base64(name));  // the vectors of RFC 4648 are checked below
    unlink(name.c_str());
    rmdir(odd.c_str());
}

// Each option as a person runs it on a terminal and as a script runs it through a pipe: the same
// output both ways, and the option's own effect.
TEST_F(ReportTree, EachOptionOnATerminalAndThroughAPipe) {
    const std::string root = fs_->root();
    auto rows = [](const RunResult& run) { return TextRows(run.out); };
    struct Case {
        std::vector<std::string> args;
        std::function<void(const RunResult&)> check;
    };
    const Case cases[] = {
        {{"-b", fs_->path("b")},
         [&](const RunResult& run) {
             EXPECT_EQ(rows(run)[fs_->path("b/Frag9.bin")][1], "73728");
             EXPECT_EQ(rows(run)[fs_->path("b/c/pair4.bin")][1], "16384");
         }},
        {{"--human", fs_->path("a")},
         [&](const RunResult& run) {
             EXPECT_EQ(rows(run)[fs_->path("a/big.bin")][1], "2.4M");
             EXPECT_EQ(rows(run)[fs_->path("a/frag5.bin")][1], "20K");
         }},
        {{"-n", "--extents", fs_->path("b/c")},
         [&](const RunResult& run) {
             EXPECT_EQ(run.out.find("Path"), std::string::npos) << run.out;
             EXPECT_EQ(run.out.find("Start VCN"), std::string::npos) << run.out;
             EXPECT_EQ(Lines(run.out).front().rfind(fs_->path("b/c/"), 0), 0u) << run.out;
         }},
        // What a script wants: the summaries alone, the rows alone, NUL-ended paths as they are.
        {{"-s", root, fs_->path("b")},
         [&](const RunResult& run) {
             EXPECT_EQ(run.out, Summary(root, "5 folders, 9 files, 7 fragmented entries\n") +
                                    Summary(fs_->path("b/"), "2 folders, 5 files, 4 fragmented entries\n"));
         }},
        {{"-n", root},
         [&](const RunResult& run) {
             EXPECT_EQ(Lines(run.out).size(), 7u) << run.out;
             EXPECT_EQ(rows(run).size(), 7u) << run.out;
         }},
        {{"-0", "-n", "-o", "path", fs_->path("b/c")},
         [&](const RunResult& run) {
             EXPECT_EQ(run.out, fs_->path("b/c/_under.bin") + '\0' + fs_->path("b/c/pair4.bin") + '\0');
         }},
        {{"--null", "-s", fs_->path("b/c")},
         [&](const RunResult& run) {
             EXPECT_EQ(run.out, Summary(fs_->path("b/c/"), "1 folder, 2 files, 2 fragmented entries") + '\0');
         }},
        // Left out as du leaves them out: by name, a folder with all below it; each pattern counts.
        {{"--exclude=c", "--exclude", "Frag*", fs_->path("b")},
         [&](const RunResult& run) {
             EXPECT_EQ(PrintedNames(run.out), (std::vector<std::string>{"pair2.bin"})) << run.out;
             EXPECT_EQ(Lines(run.out).back(), Summary(fs_->path("b/"), "1 folder, 2 files, 1 fragmented entry"));
         }},
        // As du's: the rows of at most N levels below, the summary of the whole tree.
        {{"--max-depth=1", root},
         [&](const RunResult& run) {
             EXPECT_EQ(PrintedNames(run.out), (std::vector<std::string>{"frag3.bin"})) << run.out;
             EXPECT_EQ(Lines(run.out).back(), Summary(root, "5 folders, 9 files, 7 fragmented entries, 1 shown"));
         }},
        {{"--max-depth=2", "-o", "path", "-n", root},
         [&](const RunResult& run) {
             EXPECT_EQ(Lines(run.out), (std::vector<std::string>{fs_->path("a/big.bin"), fs_->path("frag3.bin"),
                                                                 fs_->path("a/frag5.bin"), fs_->path("b/Frag9.bin"),
                                                                 fs_->path("b/pair2.bin")}));
         }},
        {{"--si", fs_->path("a")},
         [&](const RunResult& run) {
             EXPECT_EQ(rows(run)[fs_->path("a/big.bin")][1], "2.5M");   // 2,457,600 bytes
             EXPECT_EQ(rows(run)[fs_->path("a/frag5.bin")][1], "21k");  // 20,480
         }},
        // ls's and du's time styles; four-digit years in each, and the default, long-iso.
        {{fs_->path("b/pair2.bin"), fs_->path("frag3.bin")},
         [&](const RunResult& run) {
             EXPECT_EQ(rows(run)[fs_->path("frag3.bin")][4], "2020-01-02 12:00");
             EXPECT_EQ(rows(run)[fs_->path("b/pair2.bin")][4], "2400-01-08 12:00");
         }},
        {{"--time-style=iso", fs_->path("frag3.bin")},
         [&](const RunResult& run) { EXPECT_EQ(rows(run)[fs_->path("frag3.bin")][4], "2020-01-02"); }},
        {{"--time-style=full-iso", "--time-style=iso", fs_->path("frag3.bin")},
         [&](const RunResult& run) { EXPECT_EQ(rows(run)[fs_->path("frag3.bin")][4], "2020-01-02"); }},
        {{"--time-style=full-iso", fs_->path("frag3.bin")},
         [&](const RunResult& run) {
             EXPECT_EQ(rows(run)[fs_->path("frag3.bin")][4], "2020-01-02 12:00:00.000000000 +0000");
         }},
        {{"--time-style=+%Y day %j", fs_->path("frag3.bin")},
         [&](const RunResult& run) { EXPECT_EQ(rows(run)[fs_->path("frag3.bin")][4], "2020 day 002"); }},
        {{"--time-style=locale", fs_->path("frag3.bin")},  // the desktop's: %x %X of the C locale here
         [&](const RunResult& run) { EXPECT_EQ(rows(run)[fs_->path("frag3.bin")][4], "01/02/20 12:00:00"); }},
        {{"-o", "fragments,PATH", fs_->path("b/c")},
         [&](const RunResult& run) {
             std::vector<std::string> lines = Lines(run.out);
             ASSERT_GE(lines.size(), 3u);
             EXPECT_EQ(Cells(lines[0]), (std::vector<std::string>{"Fragments", "Path"}));
             EXPECT_EQ(Cells(lines[1]), (std::vector<std::string>{"7", fs_->path("b/c/_under.bin")}));
             EXPECT_EQ(Cells(lines[2]), (std::vector<std::string>{"4", fs_->path("b/c/pair4.bin")}));
         }},
        {{"--sort", "path", root},
         [&](const RunResult& run) {
             // Byte order of the whole path: "b/Frag9.bin" before "b/c/", and "b/c/" before "b/pair2.bin".
             EXPECT_EQ(PrintedNames(run.out),
                       (std::vector<std::string>{"big.bin", "frag5.bin", "Frag9.bin", "_under.bin", "pair4.bin",
                                                 "pair2.bin", "frag3.bin"}));
         }},
        {{"-a", root},
         [&](const RunResult& run) {
             EXPECT_EQ(rows(run).count(fs_->path("a/.hidden.bin")), 1u) << run.out;
             EXPECT_EQ(rows(run).count(fs_->path(".dotdir/x.bin")), 1u) << run.out;
             EXPECT_EQ(Lines(run.out).back(), Summary(root, "6 folders, 11 files, 9 fragmented entries"));
         }},
        {{fs_->path("frag3.bin"), fs_->path("a/contig.bin"), "--sort", "fragments"},
         [&](const RunResult& run) {
             // Named files as filefrag reports them, fragmented or not, in the list's columns.
             std::vector<std::string> lines = Lines(run.out);
             ASSERT_EQ(lines.size(), 4u) << run.out;
             std::vector<std::string> contiguous = Cells(lines[1]);
             ASSERT_EQ(contiguous.size(), 5u) << lines[1];
             EXPECT_EQ(contiguous[0], fs_->path("a/contig.bin"));
             EXPECT_EQ(contiguous[1], "10 KB");  // 10,000 bytes: KB rounded up, as file managers show them
             EXPECT_EQ(contiguous[2], "0 %");
             EXPECT_EQ(contiguous[3], "1");
             EXPECT_EQ(Cells(lines[2])[3], "3");
             EXPECT_EQ(lines[3], "2 named entries, 1 fragmented");
         }},
        {{"--format", "prometheus", fs_->path("b")},
         [&](const RunResult& run) {
             // The mount's labels as node_exporter gives node_filesystem_*'s, so that the two join.
             const std::string label = "{path=\"" + fs_->path("b/") + "\",mountpoint=\"" +
                                       root.substr(0, root.size() - 1) + "\",device=\"" + fs_->device() +
                                       "\",fstype=\"ext4\"";
             for (const std::string& sample :
                  {"tessaly_folders" + label + "} 2", "tessaly_files" + label + "} 5",
                   "tessaly_fragmented_entries" + label + "} 4", "tessaly_fragments" + label + "} 22",
                   "tessaly_unreadable_entries" + label + "} 0", "tessaly_fragmented_bytes" + label + "} 135168",
                   "tessaly_file_fragments_bucket" + label + ",le=\"1\"} 1",
                   "tessaly_file_fragments_bucket" + label + ",le=\"2\"} 2",
                   "tessaly_file_fragments_bucket" + label + ",le=\"4\"} 3",
                   "tessaly_file_fragments_bucket" + label + ",le=\"8\"} 4",
                   "tessaly_file_fragments_bucket" + label + ",le=\"16\"} 5",
                   "tessaly_file_fragments_bucket" + label + ",le=\"+Inf\"} 5",
                   "tessaly_file_fragments_sum" + label + "} 23", "tessaly_file_fragments_count" + label + "} 5",
                   std::string("# TYPE tessaly_file_fragments histogram")}) {
                 EXPECT_NE(run.out.find("\n" + sample + "\n"), std::string::npos) << sample << "\n" << run.out;
             }
         }},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& arg : c.args) line += arg + " ";
        SCOPED_TRACE(line);
        // The dates below are of UTC; TIME_STYLE is the default the command line overrides.
        setenv("TZ", "UTC0", 1);
        unsetenv("TIME_STYLE");
        RunResult piped = RunReport(c.args);
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(piped.err, "");
        c.check(piped);
        Terminal terminal;
        ASSERT_GE(terminal.fd(), 0);
        RunResult shown = RunReport(c.args, {0, terminal.fd()});
        EXPECT_EQ(shown.status, 0);
        // The same but for the clock's readings.
        static const std::regex clock("(_duration_seconds|_timestamp_seconds)(\\{.*\\}) [0-9.]+");
        EXPECT_EQ(std::regex_replace(terminal.Shown(), clock, "$1$2 T"),
                  std::regex_replace(piped.out, clock, "$1$2 T"));
    }
    // TIME_STYLE as ls takes it ("posix-" included), below the command line.
    setenv("TIME_STYLE", "posix-iso", 1);
    EXPECT_EQ(TextRows(RunReport({fs_->path("frag3.bin")}).out)[fs_->path("frag3.bin")][4], "2020-01-02");
    EXPECT_EQ(TextRows(RunReport({"--time-style=long-iso", fs_->path("frag3.bin")}).out)[fs_->path("frag3.bin")][4],
              "2020-01-02 12:00");
    unsetenv("TIME_STYLE");
}

TEST_F(ReportTree, ColumnsLineUpByDisplayWidth) {
    const std::string wide = fs_->path("wide");
    ASSERT_EQ(mkdir(wide.c_str(), 0755), 0);
    // Three CJK ideographs (two columns each, three bytes each), a combining accent (no column) and ASCII.
    // Folders too: a wide name, and one shown escaped ("\xff", four columns for a byte).
    const std::vector<std::string> folders = {"\xe6\x97\xa5\xe6\x9c\xac", "bad\xff"};
    for (const std::string& folder : folders) ASSERT_EQ(mkdir((wide + "/" + folder).c_str(), 0755), 0);
    const std::vector<std::string> names = {
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.bin", "cafe\xcc\x81.bin",    "plain.bin", folders[0] + "/in.bin",
        folders[0] + "/\xe8\xaa\x9e.bin",           folders[1] + "/in.bin"};
    for (const std::string& name : names) ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(wide + "/" + name, 2));
    RunResult run = RunReport({wide});
    EXPECT_EQ(run.status, 0);
    // Where the Frag column ends, in terminal columns, on the heading and every row.
    std::set<size_t> ends;
    for (const std::string& line : Lines(run.out)) {
        const size_t frag = line.find(line.rfind("Path", 0) == 0 ? "Frag" : "%");
        if (frag == std::string::npos) continue;
        ends.insert(tessaly::DisplayWidth(line.substr(0, frag + 1)) + (line.rfind("Path", 0) == 0 ? 3 : 0));
    }
    EXPECT_EQ(ends.size(), 1u) << run.out;
    EXPECT_EQ(Lines(run.out).size(), names.size() + 2) << "the heading, every entry, the summary";
    for (const std::string& name : names) unlink((wide + "/" + name).c_str());
    for (const std::string& folder : folders) rmdir((wide + "/" + folder).c_str());
    rmdir(wide.c_str());
}

// Rows of one minute share their Date text, and only they do; a style that shows seconds or
// finer tells every row's own, as the rows come in name order from folder after folder.
TEST_F(ReportTree, DatesOfRowsOfOneMinuteAndOfTheNext) {
    const std::string folder = fs_->path("times");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0755), 0);
    // 2020-01-02 12:00:10, 12:00:50.5 (below, between the others by name), 12:01:05 UTC.
    const struct {
        const char* name;
        timespec modified;
    } files[] = {{"a.bin", {1577966410, 0}}, {"sub/b.bin", {1577966450, 500000000}}, {"c.bin", {1577966465, 0}}};
    for (const auto& file : files) {
        const std::string path = folder + "/" + file.name;
        ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(path, 2));
        const timespec times[2] = {{0, UTIME_OMIT}, file.modified};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    const struct {
        const char* style;
        std::vector<std::string> dates;
    } cases[] = {
        {"--time-style=long-iso", {"2020-01-02 12:00", "2020-01-02 12:00", "2020-01-02 12:01"}},
        {"--time-style=full-iso",
         {"2020-01-02 12:00:10.000000000 +0000", "2020-01-02 12:00:50.500000000 +0000",
          "2020-01-02 12:01:05.000000000 +0000"}},
        {"--time-style=+%H:%M:%S", {"12:00:10", "12:00:50", "12:01:05"}},
    };
    for (const auto& c : cases) {
        const RunResult run = RunReport({c.style, folder});
        auto rows = TextRows(run.out);
        ASSERT_EQ(rows.size(), 3u) << run.out;
        EXPECT_EQ((std::vector<std::string>{rows[folder + "/a.bin"][4], rows[folder + "/sub/b.bin"][4],
                                            rows[folder + "/c.bin"][4]}),
                  c.dates)
            << c.style;
    }
    for (const auto& file : files) unlink((folder + "/" + file.name).c_str());
    rmdir((folder + "/sub").c_str());
    rmdir(folder.c_str());
}

// Names of any bytes come back exactly from JSON and CSV: a script reads them with its own
// parser and opens every path.
TEST_F(ReportTree, EveryPathInJsonAndCsvOpens) {
    const std::string names = fs_->path("names");
    ASSERT_EQ(mkdir(names.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((names + "/sub\xff").c_str(), 0755), 0);
    const std::vector<std::string> made = {
        names + "/back\\slash.bin",       names + "/new\nline.bin",  names + "/latin1-\xe9.bin",
        names + "/quote\"comma,.bin",     names + "/cr\rreturn.bin", names + "/rlo\xe2\x80\xaegpj.exe",
        names + "/wide-\xe6\x97\xa5.bin", names + "/sub\xff/in.bin",
    };
    std::set<std::string> expected;
    for (const std::string& path : made) {
        ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(path, 2));
        std::string hex;
        for (unsigned char c : path) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02x", c);
            hex += digits;
        }
        expected.insert(hex);
    }
    for (const char* format : {"json", "csv"}) {
        SCOPED_TRACE(format);
        char savedName[] = "/tmp/tessaly-report-read-back-XXXXXX";
        int file = mkostemp(savedName, O_CLOEXEC);  // a name of its own, never another user's file
        ASSERT_GE(file, 0);
        const std::string saved = savedName;
        // The named file comes with the folder's entries, once.
        RunResult run = RunReport({"--format", format, "--extents", names, made[0]}, {0, file});
        close(file);
        EXPECT_EQ(run.status, 0) << run.err;
        FILE* reader = popen(("python3 " TESSALY_READ_BACK " " + std::string(format) + " " + saved).c_str(), "r");
        ASSERT_NE(reader, nullptr);
        std::set<std::string> opened;
        char line[8192];
        while (std::fgets(line, sizeof line, reader)) opened.insert(std::string(line, std::strcspn(line, "\n")));
        EXPECT_EQ(pclose(reader), 0) << "a path could not be opened";
        EXPECT_EQ(opened, expected);
        unlink(saved.c_str());
    }
    // The text keeps the display escape: one line per entry, nothing a terminal obeys.
    RunResult text = RunReport({names});
    EXPECT_EQ(TextRows(text.out).count(names + "/new\\x0aline.bin"), 1u) << text.out;
    EXPECT_EQ(TextRows(text.out).count(names + "/back\\\\slash.bin"), 1u) << text.out;
    EXPECT_EQ(TextRows(text.out).count(names + "/rlo\\xe2\\x80\\xaegpj.exe"), 1u) << text.out;
    EXPECT_EQ(text.out.find('\r'), std::string::npos);

    for (const std::string& path : made) unlink(path.c_str());
    rmdir((names + "/sub\xff").c_str());
    rmdir(names.c_str());
}

TEST_F(ReportTree, ClosedPipeEndsQuietly) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);  // nobody reads
    RunResult run = RunReport({fs_->root()}, {0, ends[1]});
    close(ends[1]);
    EXPECT_TRUE(run.signal == SIGPIPE || run.status == 128 + SIGPIPE) << run.status << " " << run.signal;
    EXPECT_EQ(run.err, "");
}

// Reflinked copies on the file systems that share extents: each run says whether it is shared,
// each entry whether any of its runs is, and --shared lists only such entries.
class ReportShared : public ::testing::TestWithParam<const char*> {};

TEST_P(ReportShared, SharedExtentsAreShownAndFiltered) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto fs = LoopFs::Make(GetParam(), 300, {}, "", &why);
    ASSERT_TRUE(fs) << why;
    ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs->path("orig"), 6));
    ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs->path("plain"), 4));
    ASSERT_EQ(tessaly::testing::Run("cp --reflink=always '" + fs->path("orig") + "' '" + fs->path("copy") + "'"), 0);
    {
        // The copy's first block rewritten: it moves, and is no longer shared.
        int fd = open(fs->path("copy").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, std::string(4096, 'z').data(), 4096, 0), 4096);
        ASSERT_EQ(fsync(fd), 0);
        close(fd);
    }
    tessaly::testing::SyncFile(fs->path("copy"));

    RunResult all = RunReport({"--format", "json", "--extents", fs->root()});
    ASSERT_EQ(all.status, 0) << all.err;
    std::map<std::string, nlohmann::json> entries;
    const nlohmann::json document = nlohmann::json::parse(all.out);
    for (const nlohmann::json& entry : document["folders"][0]["entries"]) {
        entries[entry["path"].get<std::string>().substr(fs->root().size())] = entry;
    }
    ASSERT_EQ(entries.size(), 3u) << all.out;
    EXPECT_EQ(entries["plain"]["shared"], false);
    EXPECT_EQ(entries["orig"]["shared"], true);
    EXPECT_EQ(entries["copy"]["shared"], true);
    for (const nlohmann::json& run : entries["plain"]["extents"]) EXPECT_EQ(run["shared"], false);
    const nlohmann::json& orig = entries["orig"]["extents"];
    ASSERT_EQ(orig.size(), 6u);
    // The original's first block is its own since the copy's moved.
    for (size_t i = 0; i < orig.size(); ++i) {
        EXPECT_EQ(orig[i]["shared"], i > 0) << i;
        EXPECT_EQ(orig[i]["status"], i == 0 ? "" : "Fragmented, shared") << i;
        EXPECT_EQ(orig[i]["flags"], i == 0 ? nlohmann::json::array() : nlohmann::json::array({"shared"})) << i;
    }
    const nlohmann::json& copy = entries["copy"]["extents"];
    ASSERT_GE(copy.size(), 6u);
    EXPECT_EQ(copy[0]["shared"], false);
    EXPECT_EQ(copy[0]["status"], "");
    EXPECT_EQ(copy.back()["shared"], true);
    EXPECT_EQ(copy.back()["lcn"], orig.back()["lcn"]) << "the same place on disk";

    RunResult shared = RunReport({"--shared", fs->root()});
    ASSERT_EQ(shared.status, 0) << shared.err;
    EXPECT_EQ(PrintedNames(shared.out), (std::vector<std::string>{"copy", "orig"}));
    EXPECT_EQ(Lines(shared.out).back(), fs->root() + ": 1 folder, 3 files, 3 fragmented entries, 2 shown");
}

INSTANTIATE_TEST_SUITE_P(Reflink, ReportShared, ::testing::Values("xfs", "btrfs"));

// Runs without clusters are named by what the kernel says they are, in the text and in JSON:
// the hole of a sparse file, data inline in the file system's records, the space compression
// saved; a preallocated run past the end has its place and no name of its own.
TEST(ReportRunKinds, RunsWithoutClustersAreNamedByWhatTheyAre) {
    TESSALY_REQUIRE_ROOT();
    struct Image {
        const char* type;
        std::vector<std::string> mkfs;
        const char* mount;
    };
    const Image images[] = {{"ext4", {"-b", "4096", "-O", "inline_data"}, ""}, {"btrfs", {}, "compress=zstd"}};
    for (const Image& image : images) {
        SCOPED_TRACE(image.type);
        std::string why;
        auto fs = LoopFs::Make(image.type, 300, image.mkfs, image.mount, &why);
        ASSERT_TRUE(fs) << why;
        const std::string plain(65536, 'p');
        ASSERT_TRUE(tessaly::testing::WriteFile(fs->path("tiny"), "seventeen bytes!\n"));
        ASSERT_TRUE(tessaly::testing::MakeSparseFile(fs->path("sparse"), 2 << 20, {{0, 65536}, {1 << 20, 65536}}));
        ASSERT_TRUE(tessaly::testing::WriteFile(fs->path("reserved"), plain));
        ASSERT_EQ(tessaly::testing::Run("fallocate -n -o 1M -l 64K '" + fs->path("reserved") + "'"), 0);
        tessaly::testing::SyncFile(fs->path("sparse"));

        const std::vector<std::string> names = {fs->path("tiny"), fs->path("sparse"), fs->path("reserved")};
        std::vector<std::string> args = {"--format", "json", "--extents"};
        args.insert(args.end(), names.begin(), names.end());
        RunResult json = RunReport(args);
        ASSERT_EQ(json.status, 0) << json.err;
        std::map<std::string, std::vector<std::string>> statuses;  // name -> each run's status
        std::map<std::string, std::set<std::string>> flags;        // status -> the flags of its runs
        std::vector<std::string> unwritten;                        // the status of each unwritten run
        const nlohmann::json document = nlohmann::json::parse(json.out);
        for (const nlohmann::json& entry : document["namedFiles"]) {
            const std::string name = BaseName(entry["path"]);
            for (const nlohmann::json& run : entry["extents"]) {
                statuses[name].push_back(run["status"]);
                flags[run["status"]].insert(run["flags"].dump());
                if (run["flags"] == nlohmann::json::array({"unwritten"})) {
                    EXPECT_GE(run["lcn"], 0);
                    unwritten.push_back(run["status"]);
                }
            }
        }
        EXPECT_EQ(statuses["tiny"], std::vector<std::string>{"Inline"});
        const bool btrfs = std::string(image.type) == "btrfs";
        if (btrfs) {  // each 64 KiB of the same byte compresses: its payload, then the space saved
            EXPECT_EQ(statuses["sparse"], (std::vector<std::string>{"", "Compressed", "Hole", "", "Compressed"}));
        } else {  // the pieces lie apart, and the hole at the end is shown as well
            EXPECT_EQ(statuses["sparse"], (std::vector<std::string>{"", "Hole", "Fragmented", "Hole"}));
        }
        EXPECT_EQ(flags["Hole"], std::set<std::string>{"[]"});
        ASSERT_EQ(unwritten.size(), 1u) << "the space reserved past the end";
        EXPECT_TRUE(unwritten[0] == "" || unwritten[0] == "Fragmented") << unwritten[0];

        RunResult text = RunReport({"--extents", fs->path("sparse")});
        ASSERT_EQ(text.status, 0) << text.err;
        std::vector<std::string> kinds;
        for (const std::string& line : Lines(text.out)) {
            const std::vector<std::string> cells = Cells(line);
            if (cells.size() == 4 && cells[2] == "-1") kinds.push_back(cells[3]);
        }
        EXPECT_EQ(kinds, btrfs ? (std::vector<std::string>{"Compressed", "Hole", "Compressed"})
                               : (std::vector<std::string>{"Hole", "Hole"}));
    }
}

// A compressed file on btrfs: as root its counts come from the extent items and are exact; as
// another user they are FIEMAP's estimate, and the JSON says so.
TEST(ReportCompressed, CountsSayWhetherTheyAreExact) {
    TESSALY_REQUIRE_ROOT();
    const uid_t nobody = 65534;
    if (RunReport({"--version"}, {nobody}).status != 0) {
        GTEST_SKIP() << "the program cannot be run as another user from this build folder";
    }
    std::string why;
    auto fs = LoopFs::Make("btrfs", 300, {}, "compress=zlib", &why);
    ASSERT_TRUE(fs) << why;
    std::string base = fs->root().substr(0, fs->root().rfind('/', fs->root().size() - 2));
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    std::string text;
    while (text.size() < 131072) text += "the same words again and again, ";
    text.resize(131072);
    // Two files written 128 KiB at a time in turn, then one block of the first rewritten inside
    // its first extent: the file uses both ends of that extent, with the new block between.
    int a = open(fs->path("a").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    int b = open(fs->path("b").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    for (off_t i = 0; i < 8; ++i) {
        ASSERT_EQ(pwrite(a, text.data(), text.size(), i * 131072), 131072);
        ASSERT_EQ(fsync(a), 0);
        ASSERT_EQ(pwrite(b, text.data(), text.size(), i * 131072), 131072);
        ASSERT_EQ(fsync(b), 0);
    }
    ASSERT_EQ(pwrite(a, std::string(4096, 'Q').data(), 4096, 65536), 4096);
    ASSERT_EQ(fsync(a), 0);
    close(a);
    close(b);
    tessaly::testing::SyncFile(fs->path("a"));

    auto entryOf = [&](const RunResult& run, const std::string& name) {
        const nlohmann::json document = nlohmann::json::parse(run.out);
        for (const nlohmann::json& entry : document["folders"][0]["entries"]) {
            if (entry["path"] == fs->path(name)) return entry;
        }
        return nlohmann::json();
    };
    // The flags of the real runs: encoded, and estimated where the length is FIEMAP's guess; none
    // on the rewritten block, which saved nothing compressed and is stored plain.
    auto payloadFlags = [](const nlohmann::json& entry) {
        std::set<nlohmann::json> flags;
        for (const nlohmann::json& run : entry["extents"]) {
            if (run["lcn"] >= 0) flags.insert(run["flags"]);
        }
        return flags;
    };
    RunResult root = RunReport({"--format", "json", "--extents", fs->root()});
    ASSERT_EQ(root.status, 0) << root.err;
    EXPECT_EQ(entryOf(root, "a")["fragments"], 10);
    EXPECT_EQ(entryOf(root, "a")["exact"], true);
    EXPECT_EQ(payloadFlags(entryOf(root, "a")),
              (std::set<nlohmann::json>{nlohmann::json::array(), nlohmann::json::array({"encoded"})}));
    EXPECT_EQ(entryOf(root, "b")["fragments"], 8);
    EXPECT_EQ(entryOf(root, "b")["exact"], true);

    RunResult user = RunReport({"--format", "json", "--extents", fs->root()}, {nobody});
    ASSERT_EQ(user.status, 0) << user.err;
    const nlohmann::json estimated = entryOf(user, "a");
    ASSERT_FALSE(estimated.is_null()) << user.out;
    EXPECT_EQ(estimated["exact"], false);
    EXPECT_EQ(payloadFlags(estimated),
              (std::set<nlohmann::json>{nlohmann::json::array(), nlohmann::json::array({"encoded", "estimated"})}));
    // Each payload's guess reaches up to the file's next one, over the other file's between; the
    // other file's places end it.
    EXPECT_EQ(estimated["fragments"], 10);
    EXPECT_EQ(estimated["allocatedClusters"], entryOf(root, "a")["allocatedClusters"]);
    EXPECT_EQ(entryOf(user, "b")["fragments"], 8);
}

}  // namespace

namespace {

// Files written 128 KiB at a time in turn on btrfs with zstd, each write made to disk before the
// next: pair/a and pair/b; in six/, c and d, then e, f and g, then h between pieces of data that
// do not compress (stored plain, in files of one piece each).
void WriteInTurn(const LoopFs& fs) {
    std::string text;
    while (text.size() < 131072) text += "the same words again and again, ";
    text.resize(131072);
    std::string noise(131072, '\0');
    uint64_t state = 88172645463325252u;
    for (char& c : noise) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        c = static_cast<char>(state);
    }
    auto inTurn = [&](const std::vector<std::string>& names, off_t pieces, bool noiseBetween) {
        std::vector<int> fds;
        for (const std::string& name : names)
            fds.push_back(open(fs.path(name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        for (off_t i = 0; i < pieces; ++i) {
            for (int fd : fds) {
                ASSERT_EQ(pwrite(fd, text.data(), text.size(), i * 131072), 131072);
                ASSERT_EQ(fsync(fd), 0);
            }
            if (!noiseBetween) continue;
            const int fd = open(fs.path("six/noise" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_EQ(write(fd, noise.data(), noise.size()), 131072);
            ASSERT_EQ(fsync(fd), 0);
            close(fd);
        }
        for (int fd : fds) ASSERT_EQ(close(fd), 0);
    };
    ASSERT_EQ(mkdir(fs.path("pair").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(fs.path("six").c_str(), 0755), 0);
    inTurn({"pair/a", "pair/b"}, 8, false);
    inTurn({"six/c", "six/d"}, 8, false);
    inTurn({"six/e", "six/f", "six/g"}, 6, false);
    inTurn({"six/h"}, 6, true);
    tessaly::testing::SyncFile(fs.path("six/h"));
}

}  // namespace

// As a user, btrfs gives compressed payloads only their logical length; each guess reaches up to
// the file's next payload, over the other files' between. Bounded by the other files' places, the
// user sees every file root sees, in as many pieces, each figure marked as estimated, and the
// same whatever the number of readers.
TEST(ReportCompressed, AsAUserOtherFilesBoundEachEstimate) {
    TESSALY_REQUIRE_ROOT();
    const uid_t nobody = 65534;
    if (RunReport({"--version"}, {nobody}).status != 0) {
        GTEST_SKIP() << "the program cannot be run as another user from this build folder";
    }
    std::string why;
    auto fs = LoopFs::Make("btrfs", 300, {}, "compress=zstd", &why);
    ASSERT_TRUE(fs) << why;
    const std::string base = fs->root().substr(0, fs->root().rfind('/', fs->root().size() - 2));
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    WriteInTurn(*fs);

    auto entries = [](const RunResult& run) {
        std::map<std::string, nlohmann::json> byPath;
        const nlohmann::json document = nlohmann::json::parse(run.out);
        for (const nlohmann::json& entry : document["folders"][0]["entries"]) byPath[entry["path"]] = entry;
        return byPath;
    };
    const RunResult root = RunReport({"--format", "json", fs->root()});
    ASSERT_EQ(root.status, 0) << root.err;
    const std::map<std::string, nlohmann::json> exact = entries(root);
    ASSERT_EQ(exact.size(), 8u) << "the fixture: every file written in turn is fragmented\n" << root.out;

    const RunResult user = RunReport({"--format", "json", "-j", "8", fs->root()}, {nobody});
    ASSERT_EQ(user.status, 0) << user.err;
    const std::map<std::string, nlohmann::json> estimated = entries(user);
    for (const auto& [path, entry] : exact) {
        SCOPED_TRACE(path);
        ASSERT_EQ(estimated.count(path), 1u) << user.out;
        const nlohmann::json& guess = estimated.at(path);
        EXPECT_EQ(entry["exact"], true);
        EXPECT_EQ(guess["exact"], false);
        EXPECT_EQ(guess["fragments"], entry["fragments"]);
        EXPECT_EQ(guess["allocatedClusters"], entry["allocatedClusters"]);
        EXPECT_EQ(guess["totalClusters"], entry["totalClusters"]);
    }
    EXPECT_EQ(estimated.size(), exact.size());
    EXPECT_EQ(nlohmann::json::parse(user.out)["folders"][0]["estimatedEntries"], 8);
    EXPECT_EQ(nlohmann::json::parse(root.out)["folders"][0]["estimatedEntries"], 0);
    EXPECT_EQ(RunReport({"--format", "json", "-j", "1", fs->root()}, {nobody}).out, user.out);

    // Named together, the files bound each other too.
    const nlohmann::json named =
        nlohmann::json::parse(RunReport({"--format", "json", fs->path("pair/a"), fs->path("pair/b")}, {nobody}).out);
    ASSERT_EQ(named["namedFiles"].size(), 2u);
    for (const nlohmann::json& entry : named["namedFiles"]) {
        EXPECT_EQ(entry["fragments"], exact.at(entry["path"])["fragments"]) << entry["path"];
    }

    // Every estimated figure says so: "~" and a line under the summary in text, a column in CSV.
    const RunResult text = RunReport({fs->path("pair")}, {nobody});
    const std::vector<std::string> lines = Lines(text.out);
    ASSERT_EQ(lines.size(), 5u) << text.out;
    for (size_t row : {1, 2}) {
        const std::vector<std::string> cells = Cells(lines[row]);
        ASSERT_EQ(cells.size(), 5u) << lines[row];
        EXPECT_EQ(cells[2], "~3 %") << lines[row];
        EXPECT_EQ(cells[3], "~8") << lines[row];
    }
    EXPECT_EQ(lines[4], "2 counts estimated: run as root for exact counts");
    EXPECT_EQ(Lines(RunReport({fs->path("pair")}).out).size(), 4u) << "exact counts say nothing of it";
    const std::vector<std::string> csv = Lines(RunReport({"--format", "csv", fs->path("pair")}, {nobody}).out);
    ASSERT_EQ(csv.size(), 3u);
    EXPECT_EQ(CsvFields(csv[0]).back(), "Exact");
    EXPECT_EQ(CsvFields(csv[1]).back(), "0");
}

// A FOLDER analysed again against the store its earlier scan went to: each entry's change, what
// was mended or is gone, in every format; the store keeps to its bound; a store that cannot be
// used is said before anything is analysed.
TEST(ReportHistory, SavesScansAndSaysWhatChangedSince) {
    TESSALY_REQUIRE_ROOT();
    auto fs = LoopFs::Make("ext4", 64, {"-b", "4096"});
    ASSERT_TRUE(fs);
    ASSERT_EQ(mkdir(fs->path("d").c_str(), 0755), 0);
    for (const char* name : {"same", "mended", "gone", "worse"})
        ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs->path(std::string("d/") + name), 4));
    const std::string store = fs->path("history.sqlite");
    const std::string folder = fs->path("d");

    RunResult first = RunReport({"--save=" + store, folder});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(Cells(Lines(first.out).front()).size(), 5u) << "no Change column without --since";

    // mended: copied into one piece in its place; gone: removed; worse: rewritten in more pieces;
    // new: a file fragmented since.
    ASSERT_EQ(tessaly::testing::Run("cp " + fs->path("d/mended") + " " + fs->path("copy") + " && mv " +
                                    fs->path("copy") + " " + fs->path("d/mended")),
              0);
    ASSERT_EQ(unlink(fs->path("d/gone").c_str()), 0);
    ASSERT_EQ(unlink(fs->path("d/worse").c_str()), 0);
    ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs->path("d/worse"), 7));
    ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs->path("d/new"), 3));

    RunResult text = RunReport({"--since=" + store, folder});
    ASSERT_EQ(text.status, 0) << text.err;
    std::map<std::string, std::vector<std::string>> rows;
    for (const std::string& line : Lines(text.out)) {
        std::vector<std::string> cells = Cells(line);
        if (cells.size() == 6 && cells[0] != "Path") rows[cells[0]] = cells;
    }
    ASSERT_EQ(rows.size(), 3u) << text.out;
    EXPECT_EQ(rows[fs->path("d/same")].back(), "same");
    EXPECT_EQ(rows[fs->path("d/new")].back(), "new");
    EXPECT_EQ(rows[fs->path("d/worse")].back(), "worse, was 4");
    EXPECT_NE(text.out.find(fs->path("d/gone") + ": gone, was 4 fragments\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(fs->path("d/mended") + ": mended, was 4 fragments\n"), std::string::npos);
    EXPECT_NE(text.out.find(": 1 new, 1 worse, 1 mended, 1 gone\n"), std::string::npos) << text.out;

    const nlohmann::json json = nlohmann::json::parse(RunReport({"--format=json", "--since=" + store, folder}).out);
    const nlohmann::json& since = json["folders"][0]["since"];
    EXPECT_EQ(since["new"], 1);
    EXPECT_EQ(since["worse"], 1);
    EXPECT_EQ(since["same"], 1);
    EXPECT_EQ(since["fragmentedEntriesChange"], -1);
    ASSERT_EQ(since["notFragmentedNow"].size(), 2u);
    for (const nlohmann::json& entry : json["folders"][0]["entries"])
        if (entry["path"] == fs->path("d/worse")) {
            EXPECT_EQ(entry["fragmentsBefore"], 4);
        }

    const std::vector<std::string> csv = Lines(RunReport({"--format=csv", "--since=" + store, folder}).out);
    ASSERT_EQ(csv.size(), 6u);  // headings, 3 entries, mended and gone
    EXPECT_EQ(CsvFields(csv[0])[5], "Change");
    std::map<std::string, std::string> csvChanges;
    for (const std::string& line : csv) csvChanges[CsvFields(line)[0]] = CsvFields(line)[5];
    EXPECT_EQ(csvChanges[fs->path("d/gone")], "gone");
    EXPECT_EQ(csvChanges[fs->path("d/mended")], "mended");
    EXPECT_EQ(csvChanges[fs->path("d/worse")], "worse");

    const std::string metrics = RunReport({"--format=prometheus", "--since=" + store, folder}).out;
    EXPECT_NE(metrics.find("tessaly_fragmented_entries_change{path=\"" + folder + "/\",mountpoint=\"" +
                           fs->root().substr(0, fs->root().size() - 1) + "\",device=\"" + fs->device() +
                           "\",fstype=\"ext4\"} -1\n"),
              std::string::npos)
        << metrics;

    // Saved again with a bound of one: only the newest scan stays, and it is the baseline now.
    ASSERT_EQ(RunReport({"--save=" + store, "--keep=1", folder}).status, 0);
    EXPECT_NE(RunReport({"--since=" + store, folder}).out.find("nothing changed"), std::string::npos);
    // Mapping again only what may have changed lists the same (every file here was written within
    // the writeback margin, so each is mapped).
    EXPECT_EQ(RunReport({"--refresh", "--since=" + store, folder}).out, RunReport({"--since=" + store, folder}).out);
    // With -a the scan finds other entries: the scan without it is no baseline.
    RunResult other = RunReport({"-a", "--since=" + store, folder});
    EXPECT_EQ(other.status, 0);
    EXPECT_NE(other.err.find("no earlier scan"), std::string::npos) << other.err;

    // Stores that cannot be used: said, nothing analysed, nothing written, status 1.
    ASSERT_TRUE(tessaly::testing::WriteFile(fs->path("text"), "not a store\n"));
    const uid_t nobody = 65534;
    struct Bad {
        std::vector<std::string> args;
        uid_t uid;
        const char* says;
    };
    const Bad bad[] = {
        {{"--save=" + fs->path("text"), folder}, 0, "not a Tessaly history store"},
        {{"--since=" + fs->path("missing"), folder}, 0, "cannot be opened"},
        {{"--format=json", "--save=" + store, folder}, nobody, "cannot be written"},
    };
    for (const Bad& b : bad) {
        RunResult run = RunReport(b.args, {b.uid});
        EXPECT_EQ(run.status, 1) << b.says;
        EXPECT_EQ(run.out, "") << b.says;
        EXPECT_NE(run.err.find(b.says), std::string::npos) << run.err;
    }
    EXPECT_EQ(RunReport({"-o", "path,change", folder}).status, 2);
}
