// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/command_line.h"

#include <getopt.h>

#include <charconv>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "cli/output.h"
#include "engine/volumes.h"

namespace tessaly::cli {

namespace {

// getopt_long's answers for long options: past every character a short option can be.
constexpr int kLongBase = 256;

[[noreturn]] void WriteAndExit(const std::string& text) {
    // Through Output, so that help which cannot be written is no success either.
    Output out;
    out.Write(text);
    out.Flush();
    std::exit(0);
}

}  // namespace

std::string VersionText(const char* program) {
    // The GNU lines: the program, its package and version, then copyright, licence and warranty.
    return std::string(program) + " (Tessaly) " TESSALY_VERSION
                                  "\n"
                                  "Copyright (C) 2026 The Tessaly developers.\n"
                                  "License GPLv2+: GNU GPL version 2 or later <https://gnu.org/licenses/gpl.html>.\n"
                                  "This is free software: you are free to change and redistribute it.\n"
                                  "There is NO WARRANTY, to the extent permitted by law.\n";
}

CommandLine ParseCommandLine(const char* program, const char* help, int argc, char** argv,
                             std::span<const OptionSpec> options) {
    const size_t helpIndex = options.size(), versionIndex = options.size() + 1;
    std::vector<option> table;
    std::string letters;
    for (size_t i = 0; i < options.size(); ++i) {
        const OptionSpec& spec = options[i];
        const int argument = spec.optionalValue ? optional_argument : spec.takesValue ? required_argument : no_argument;
        table.push_back({spec.name, argument, nullptr, kLongBase + static_cast<int>(i)});
        if (spec.letter != 0) {
            letters += spec.letter;
            if (spec.takesValue || spec.optionalValue) letters += spec.optionalValue ? "::" : ":";
        }
    }
    table.push_back({"help", no_argument, nullptr, kLongBase + static_cast<int>(helpIndex)});
    table.push_back({"version", no_argument, nullptr, kLongBase + static_cast<int>(versionIndex)});
    table.push_back({nullptr, 0, nullptr, 0});

    // getopt_long names argv[0] in its messages: the program's name, not the path it was run by.
    std::vector<char*> args(argv, argv + argc);
    args[0] = const_cast<char*>(program);
    args.push_back(nullptr);
    optind = 0;  // from the start, whatever a parse before left
    opterr = 1;  // its own words, as du's
    CommandLine line;
    for (;;) {
        const int c = getopt_long(argc, args.data(), letters.c_str(), table.data(), nullptr);
        if (c == -1) break;
        if (c == '?' || c == ':') throw UsageError({});
        size_t index = c >= kLongBase ? static_cast<size_t>(c - kLongBase) : options.size() + 2;
        for (size_t i = 0; c < kLongBase && i < options.size(); ++i) {
            if (options[i].letter == c) index = i;
        }
        if (index == helpIndex) WriteAndExit(help);
        if (index == versionIndex) WriteAndExit(VersionText(program));
        const OptionSpec& spec = options[index];
        if ((spec.takesValue || spec.optionalValue) && optarg && *optarg == '\0')
            throw UsageError(std::string("--") + spec.name + ": empty value");
        if (spec.optionalValue) {
            line.options.push_back({spec.id, optarg ? std::string(optarg) : std::string()});
            continue;
        }
        line.options.push_back({spec.id, spec.takesValue ? std::string(optarg) : std::string()});
    }
    for (int i = optind; i < argc; ++i) line.operands.emplace_back(args[static_cast<size_t>(i)]);
    return line;
}

uint64_t ParseNumber(const std::string& option, const std::string& text, uint64_t low, uint64_t high) {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || stop != end || (error != std::errc() && error != std::errc::result_out_of_range)) {
        throw UsageError(option + ": '" + text + "' is not a whole number");
    }
    if (error == std::errc::result_out_of_range || value < low || value > high) {
        throw UsageError(option + ": '" + text + "' is out of range (" + std::to_string(low) + " to " +
                         std::to_string(high) + ")");
    }
    return value;
}

int RunProgram(const char* program, int argc, char** argv, int (*run)(int argc, char** argv)) {
    // Dates in the user's own format, as the desktop program shows them.
    std::setlocale(LC_ALL, "");
    std::signal(SIGPIPE, SIG_DFL);
    int status = 1;
    try {
        status = run(argc, argv);
    } catch (const UsageError& e) {
        if (*e.what() != '\0') std::fprintf(stderr, "%s: %s\n", program, e.what());
        std::fprintf(stderr, "Try '%s --help' for more information.\n", program);
        status = 2;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "\n%s: out of memory\n", program);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "\n%s: %s\n", program, e.what());
    }
#ifdef TESSALY_SANITIZE
    // The roots and the last FOLDER's records are left to the exit; the leak check is shown them freed.
    g_volumes.DeleteRoots();
#endif
    return status;
}

}  // namespace tessaly::cli
