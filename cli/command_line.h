// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The command line of both programs, by getopt_long's conventions, as du and ls follow them: a
// long option by any unambiguous prefix of its name, short ones grouped (-an), a value as
// --opt=V, --opt V, -oV or -o V, options and operands in any order until "--"; a flag given a
// value and an empty value are refused, and of a repeated option the last one counts.

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tessaly::cli {

// A wrong command line: main's wrapper says it, with the "Try 'PROGRAM --help'" line, and ends
// the program with status 2.
class UsageError : public std::exception {
public:
    // Empty when getopt_long has said it already, in its own words.
    explicit UsageError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

struct OptionSpec {
    const char* name;  // the long name, without "--"
    char letter;       // the short name; 0 for none
    bool takesValue;
    int id;  // what the option is given back as; not 0, '?' or ':'
    // The value may be left out (-c, --compress), given only joined to the option: -cALGO,
    // --compress=ALGO; takesValue stays false.
    bool optionalValue = false;
};

struct GivenOption {
    int id;
    std::string value;  // never empty for an option that takes one; empty for an optional one left out
};

struct CommandLine {
    std::vector<GivenOption> options;  // in the order given: a later one of the same id overrides
    std::vector<std::string> operands;
};

// What --version writes: "PROGRAM (Tessaly) VERSION", then the copyright, licence and warranty lines.
[[nodiscard]] std::string VersionText(const char* program);

// --help and --version, which every program has, write help or VersionText and end the
// program at once, as GNU programs act on them where they stand on the line.
CommandLine ParseCommandLine(const char* program, const char* help, int argc, char** argv,
                             std::span<const OptionSpec> options);

// A whole number within [low, high], the option named in the message when it is not one.
uint64_t ParseNumber(const std::string& option, const std::string& text, uint64_t low, uint64_t high);

// One of the names, or a usage error that lists them.
template <typename T>
T ParseChoice(const std::string& option, const std::string& text,
              const std::vector<std::pair<const char*, T>>& choices) {
    std::string names;
    for (const auto& [name, value] : choices) {
        if (text == name) return value;
        names += (names.empty() ? "" : ", ") + std::string(name);
    }
    throw UsageError(option + ": '" + text + "' is not one of " + names);
}

// main() of both programs: the user's locale, SIGPIPE's default action (a closed pipe ends the
// program quietly, as it ends any filter, though a parent may have ignored it), and the endings
// every run shares: a usage error (status 2), memory running out or any other failure (status 1),
// each said on standard error.
int RunProgram(const char* program, int argc, char** argv, int (*run)(int argc, char** argv));

}  // namespace tessaly::cli
