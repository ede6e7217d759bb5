// SPDX-License-Identifier: GPL-2.0-or-later
// The shapes of a command line, run against both programs: one parser, getopt_long's
// conventions in each (the last of a repeated option counts, a flag given a value and an empty
// value are refused, long options by any unambiguous prefix), and status 2 with the "Try" line
// for each usage error. Only a path that does not exist is named: no disk is needed.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopfs.h"

namespace {

struct Ran {
    int status = -1;
    std::string out, err;
};

Ran RunProgram(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int out = memfd_create("out", 0);
    const int err = memfd_create("err", 0);
    const pid_t child = fork();
    if (child == 0) {
        const int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    Ran ran;
    int status = 0;
    waitpid(child, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.out = tessaly::testing::ReadAndClose(out);
    ran.err = tessaly::testing::ReadAndClose(err);
    return ran;
}

constexpr const char* kMissing = "/nonexistent";
constexpr const char* kElevatedShape =
    "--elevated --format=json --quiet --volume=DIR [--allow-unshare] --files0-from=-";

struct Shape {
    std::vector<std::string> args;
    int status;
    // Status 2: the whole message, which must be the only line before the "Try" line. Otherwise
    // a part of standard error.
    std::string err;
    // What standard output begins with, for each program; null where the shape is not the
    // program's. Nothing at all is written for a usage error.
    const char* reportOut;
    const char* defragOut;
};

TEST(CommandLine, EveryShapeTheSameWayInBothPrograms) {
    const std::string missing = kMissing;
    const std::string doesNotExist = missing + ": does not exist";
    const std::vector<Shape> shapes = {
        // The last of a repeated option counts; an earlier list is not even opened.
        {{"--format=json", "--format=csv", missing}, 1, doesNotExist, "Path,Size", nullptr},
        {{"--format=csv", "--format=json", missing}, 1, doesNotExist, "{", nullptr},
        {{"--format=json", "--format=text", missing}, 1, doesNotExist, nullptr, "Files defragmented: 0 of 0"},
        {{"--format=text", "--format=json", missing}, 1, doesNotExist, "{", "{"},
        {{"--files0-from=/nonexistent/list", "--files0-from=/dev/null"}, 0, "", "", "Files defragmented: 0 of 0"},
        {{"--files0-from=/dev/null", "--files0-from=/nonexistent/list"},
         2,
         "cannot read '/nonexistent/list': No such file or directory",
         "",
         ""},
        // A flag given a value, even by an abbreviation, is refused: "no" is not taken for false.
        {{"--all=no", missing}, 2, "option '--all' doesn't allow an argument", "", ""},
        {{"--qui=1", missing}, 2, "option '--quiet' doesn't allow an argument", "", ""},
        {{"--shared=yes", missing}, 2, "option '--shared' doesn't allow an argument", "", nullptr},
        {{"--dry-run=yes", missing}, 2, "option '--dry-run' doesn't allow an argument", nullptr, ""},
        // An empty value is named as empty, never taken for the next word or a default.
        {{"--format=", missing}, 2, "--format: empty value", "", ""},
        {{"--format", "", missing}, 2, "--format: empty value", "", ""},
        {{"--format=", "json", missing}, 2, "--format: empty value", "", ""},
        {{"--min-fragments=", missing}, 2, "--min-fragments: empty value", "", ""},
        {{"-j", "", missing}, 2, "--jobs: empty value", "", nullptr},
        {{"--volume-map=", missing}, 2, "--volume-map: empty value", "", nullptr},
        {{"--volume=", missing}, 2, "--volume: empty value", nullptr, ""},
        {{"--files0-from="}, 2, "--files0-from: empty value", nullptr, ""},
        // Long options by any unambiguous prefix; an exact name wins over a longer one.
        {{"--form=json", missing}, 1, doesNotExist, "{", "{"},
        {{"--forma", "json", missing}, 1, doesNotExist, "{", "{"},
        {{"--fo=json", missing}, 1, doesNotExist, "{", nullptr},
        {{"--f=json", missing},
         2,
         "option '--f=json' is ambiguous; possibilities: '--format' '--files0-from' '--free-space'",
         "",
         nullptr},
        {{"--f=json", missing},
         2,
         "option '--f=json' is ambiguous; possibilities: '--format' '--files0-from'",
         nullptr,
         ""},
        {{"--all", missing}, 1, doesNotExist, "", "Files defragmented"},
        {{"--al", missing}, 1, doesNotExist, "", nullptr},
        {{"--al", missing}, 2, "option '--al' is ambiguous; possibilities: '--all' '--allow-unshare'", nullptr, ""},
        {{"--h", missing}, 2, "option '--h' is ambiguous; possibilities: '--human' '--help'", "", nullptr},
        {{"--he"}, 0, "", "Usage: tessaly-report [OPTION]... PATH...\n", "Usage: tessaly-defrag [OPTION]... PATH...\n"},
        {{"--vers"}, 0, "", "tessaly-report ", "tessaly-defrag "},
        // --help acts where it stands, as in GNU programs.
        {{"--help", "--bogus"}, 0, "", "Usage: ", "Usage: "},
        {{"--bogus", "--help"}, 2, "unrecognized option '--bogus'", "", ""},
        // The elevated run's option is never abbreviated, and only the first argument in full.
        {{"--elev", missing}, 2, std::string("--elevated comes first, in full: ") + kElevatedShape, nullptr, ""},
        {{"--elevated", missing}, 2, "unrecognized option '--elevated'", "", nullptr},
        // getopt_long's other shapes: its own words, options after operands, "--", grouped letters.
        {{"--bogus=1", missing}, 2, "unrecognized option '--bogus=1'", "", ""},
        {{"-z", missing}, 2, "invalid option -- 'z'", "", ""},
        {{missing, "--format"}, 2, "option '--format' requires an argument", "", ""},
        {{missing, "-j"}, 2, "option requires an argument -- 'j'", "", nullptr},
        {{missing, "--format=json"}, 1, doesNotExist, "{", "{"},
        {{"--", "--format=json"}, 1, "--format=json: does not exist", "", "Files defragmented"},
        {{"-aqj2", missing}, 1, doesNotExist, "", nullptr},
        {{"-naq", missing}, 1, "", nullptr, "Nothing was changed (dry run)."},
        {{"--min-fragments=x", "--min-fragments=1", missing}, 2, "--min-fragments: 'x' is not a whole number", "", ""},
    };
    for (const Shape& shape : shapes) {
        for (const auto& [program, out] :
             {std::pair{"tessaly-report", shape.reportOut}, std::pair{"tessaly-defrag", shape.defragOut}}) {
            if (!out) continue;
            std::string line = program;
            for (const std::string& arg : shape.args) line += " '" + arg + "'";
            SCOPED_TRACE(line);
            const Ran ran = RunProgram(
                std::string(program) == "tessaly-report" ? TESSALY_REPORT_PROGRAM : TESSALY_DEFRAG_PROGRAM, shape.args);
            EXPECT_EQ(ran.status, shape.status) << ran.err;
            if (shape.status == 2) {
                EXPECT_EQ(ran.err, std::string(program) + ": " + shape.err + "\nTry '" + program +
                                       " --help' for more information.\n");
                EXPECT_EQ(ran.out, "");
            } else {
                EXPECT_NE(ran.err.find(shape.err), std::string::npos) << ran.err;
                EXPECT_EQ(ran.out.rfind(out, 0), 0u) << ran.out;
            }
        }
    }
}

// GNU's --version lines and help that fits an 80-column terminal, alike in both programs.
TEST(CommandLine, VersionAndHelpAsGnuProgramsGiveThem) {
    for (const auto& [name, program] :
         {std::pair{"tessaly-report", TESSALY_REPORT_PROGRAM}, std::pair{"tessaly-defrag", TESSALY_DEFRAG_PROGRAM}}) {
        SCOPED_TRACE(name);
        const Ran version = RunProgram(program, {"--version"});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, std::string(name) + " (Tessaly) " TESSALY_VERSION
                                                   "\nCopyright (C) 2026 The Tessaly developers.\n"
                                                   "License GPLv2+: GNU GPL version 2 or later "
                                                   "<https://gnu.org/licenses/gpl.html>.\n"
                                                   "This is free software: you are free to change and "
                                                   "redistribute it.\n"
                                                   "There is NO WARRANTY, to the extent permitted by law.\n");
        const Ran help = RunProgram(program, {"--help"});
        EXPECT_EQ(help.status, 0);
        size_t start = 0;
        for (size_t end; (end = help.out.find('\n', start)) != std::string::npos; start = end + 1) {
            EXPECT_LE(end - start, 79u) << help.out.substr(start, end - start);
        }
        for (const char* option : {"-q, --quiet", "no progress line", "--help", "--version", "Exit status:"}) {
            EXPECT_NE(help.out.find(option), std::string::npos) << option;
        }
    }
}

}  // namespace
