// SPDX-License-Identifier: GPL-2.0-or-later
// tessaly-report: the analysis of Tessaly for terminals and scripts.

#include <unistd.h>

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "engine/analysis.h"
#include "engine/list_texts.h"
#include "engine/record_order.h"
#include "engine/text.h"
#include "engine/volumes.h"
#include "report/output.h"
#include "report/walk.h"

namespace {

using namespace tessaly;
using namespace tessaly::report;

// "Folders n / m" and the percentage, as the Analyse dialog shows them, on one line that is
// rewritten in place; only for a person watching a terminal.
class ProgressLine {
public:
    ProgressLine() : enabled_(isatty(STDERR_FILENO) == 1) {}

    void Show(int done, int counted) {
        if (!enabled_) return;
        int percent = done > 0 && counted > 0 ? static_cast<int>(int64_t{done} * 100 / counted) : -1;
        auto now = std::chrono::steady_clock::now();
        // At most ten redraws a second, so a fast walk does not wait on the terminal.
        if (percent == percent_ && now - drawn_ < std::chrono::milliseconds(100)) return;
        percent_ = percent;
        drawn_ = now;
        std::string line = "\r" + FolderProgressText(done, counted);
        if (percent >= 0) line += " (" + std::to_string(percent) + "%)";
        line += "\x1b[K";
        std::fputs(line.c_str(), stderr);
        shown_ = true;
    }

    void Clear() {
        if (shown_) std::fputs("\r\x1b[K", stderr);
        shown_ = false;
        percent_ = -2;
    }

private:
    bool enabled_;
    bool shown_ = false;
    int percent_ = -2;
    std::chrono::steady_clock::time_point drawn_{};
};

// FOLDER is required, but checked after parsing (see Run); the usage line says so all the same.
class UsageFormatter : public CLI::Formatter {
public:
    std::string make_option_usage(const CLI::Option* option) const override {
        return option->get_name() == "FOLDER" ? "FOLDER..." : CLI::Formatter::make_option_usage(option);
    }
};

int Run(int argc, char** argv) {
    CLI::App app{"Analyses each FOLDER and every folder below it on the same disk, and lists the entries\n"
                 "whose clusters lie in more than one piece, with a summary per FOLDER.",
                 "tessaly-report"};
    app.set_version_flag("--version", "tessaly-report " TESSALY_VERSION);
    app.formatter(std::make_shared<UsageFormatter>());

    std::vector<std::string> folders;
    unsigned jobs = DefaultReaders();
    std::string sort = "name";
    bool reverse = false;
    bool extents = false;
    bool all = false;
    std::string format = "text";
    uint64_t minFragments = 0;
    bool sharedOnly = false;

    app.add_option("-j,--jobs", jobs, "Folders read at the same time (default: the number of cores, at most 8)")
        ->check(CLI::Range(1u, 256u))
        ->capture_default_str();
    app.add_option("--sort", sort, "Order of the list, by the file list's columns")
        ->check(CLI::IsMember({"name", "size", "frag", "fragments", "date"}))
        ->capture_default_str();
    app.add_flag("-r,--reverse", reverse, "Descending order");
    app.add_flag("--extents", extents, "Also list each entry's runs");
    app.add_flag("-a,--all", all, "Also analyse entries whose names begin with \".\"");
    app.add_option("--format", format, "Output format")
        ->check(CLI::IsMember({"text", "csv", "json"}))
        ->capture_default_str();
    app.add_option("--min-fragments", minFragments, "List only entries of at least N fragments")
        ->type_name("N")
        // The conversion would take "-1" as the largest number and list nothing.
        ->check(CLI::Validator(
            [](const std::string& value) {
                return value.find('-') == std::string::npos ? std::string{}
                                                            : "Value " + value + " is below 0";
            },
            "NONNEGATIVE"));
    app.add_flag("--shared", sharedOnly, "List only entries with extents shared with another file or a snapshot");
    // Required, but checked after parsing: CLI11 checks requirements before unknown options, and
    // "--bogus" alone would be answered with "FOLDER is required".
    app.add_option("FOLDER", folders, "Folder to analyse (one or more, required)");
    app.footer("Exit status: 0 when every FOLDER was analysed, 1 when one could not be, 2 for a usage error.");

    try {
        app.parse(argc, argv);
        if (folders.empty()) throw CLI::RequiredError("FOLDER");
        SetHiddenEntries(all);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            // Through Output, so that help which cannot be written is no success either.
            std::ostringstream text;
            app.exit(e, text, text);
            Output out;
            out.Write(text.str());
            out.Flush();
            return 0;
        }
        std::fprintf(stderr, "tessaly-report: %s\nTry 'tessaly-report --help' for more information.\n", e.what());
        return 2;
    }

    const SortOrder order{sort == "size"        ? kColumnSize
                          : sort == "frag"      ? kColumnFrag
                          : sort == "fragments" ? kColumnFragments
                          : sort == "date"      ? kColumnDate
                                                : kColumnName,
                          reverse};
    const Format outputFormat = format == "csv" ? Format::Csv : format == "json" ? Format::Json : Format::Text;

    // Without a folder tree to own them, the root nodes are ours to delete, however Run ends.
    struct RootsOwner {
        ~RootsOwner() { g_volumes.DeleteRoots(); }
    } rootsOwner;
    Output out;
    ProgressLine progress;
    auto showProgress = [&](int done, int counted) { progress.Show(done, counted); };
    using Json = nlohmann::ordered_json;
    Json document = {{"version", TESSALY_VERSION}, {"folders", Json::array()}};
    if (outputFormat == Format::Csv) WriteCsvHeader(out, extents);

    int status = 0;
    bool first = true;
    for (const std::string& argument : folders) {
        FolderLookup lookup = FindFolderNode(argument);
        if (!lookup.node) {
            out.Flush();
            std::fprintf(stderr, "tessaly-report: %s: %s\n", EscapeForDisplay(argument).c_str(), lookup.error.c_str());
            status = 1;
            continue;
        }
        AnalysisOptions analysis;
        analysis.readers = jobs;
        analysis.counting = [&](int counted) { showProgress(0, counted); };
        analysis.scanning = showProgress;
        std::vector<FolderNode*> counted = AnalyseTree(lookup.node, analysis).folders;
        progress.Clear();

        TreeReport report = BuildTreeReport(*lookup.node, counted, minFragments, order, sharedOnly);
        switch (outputFormat) {
        case Format::Text:
            if (!first) out.Write("\n");
            WriteText(out, report, extents);
            break;
        case Format::Csv:
            WriteCsv(out, report, extents);
            break;
        case Format::Json:
            document["folders"].push_back(ToJson(report, extents));
            break;
        }
        out.Flush();
        first = false;
        // Printed: the records are not needed again, and memory stays with one FOLDER's results.
        lookup.node->Release();
    }
    if (outputFormat == Format::Json) {
        out.Write(document.dump(2, ' ', false, Json::error_handler_t::replace));
        out.Write("\n");
    }
    out.Flush();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Dates in the user's own format, as the desktop program shows them.
    std::setlocale(LC_ALL, "");
    // A closed pipe ends the program quietly, as it ends any filter; a parent may have ignored it.
    std::signal(SIGPIPE, SIG_DFL);
    try {
        return Run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("\ntessaly-report: out of memory\n", stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "\ntessaly-report: %s\n", e.what());
    }
    return 1;
}
