// SPDX-License-Identifier: GPL-2.0-or-later
// The engine's full analysis of a large tree against a plain walk that only opens, maps and
// closes each entry: what the engine's bookkeeping costs on top of the kernel's work.
//
//   engine_bench [--files N] [--folders N] [--runs N] [--engine-only] [--breakdown]
//
// Needs root (it loop-mounts a cached ext4 image under /var/tmp/tessaly-bench/).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/bench_tree.h"
#include "bench/common/plain_walk.h"
#include "engine/records.h"
#include "engine/volumes.h"
#include "platform/entry.h"
#include "text/text.h"

namespace {

using Clock = std::chrono::steady_clock;

struct EngineTotals {
    uint64_t folders = 0;
    uint64_t files = 0;        // fileCount summed
    uint64_t records = 0;      // fragmented entries
    double countSeconds = 0;   // the GetSubfolders pass
    double scanSeconds = 0;    // the ScanFiles pass
    double relistSeconds = 0;  // within it, GetSubfolders again (a folder without subfolders lists anew)
};

void CountFolders(tessaly::FolderNode& node, EngineTotals& totals) {
    ++totals.folders;
    for (const auto& child : node.GetSubfolders()) CountFolders(*child, totals);
}

// Handles a folder before its subfolders. GetFileCount is read after ScanFiles, and the clock
// around GetSubfolders stops before the recursion, so relistSeconds adds up single calls and does
// not count deeper levels twice.
void ScanAll(tessaly::FolderNode& node, EngineTotals& totals) {
    totals.records += node.ScanFiles(true).size();
    totals.files += static_cast<uint64_t>(node.GetFileCount());
    auto began = Clock::now();
    const tessaly::FolderList& children = node.GetSubfolders();
    totals.relistSeconds += std::chrono::duration<double>(Clock::now() - began).count();
    for (const auto& child : children) ScanAll(*child, totals);
}

// What Analyse does: a fresh model, every folder counted through GetSubfolders, then every folder
// scanned, depth first, pre-order.
EngineTotals EngineAnalysis(const std::string& rootPath) {
    EngineTotals totals;
    auto root = std::make_unique<tessaly::FolderNode>("bench", rootPath, nullptr);
    auto began = Clock::now();
    CountFolders(*root, totals);
    auto counted = Clock::now();
    ScanAll(*root, totals);
    totals.countSeconds = std::chrono::duration<double>(counted - began).count();
    // Both times are taken before root is destroyed at the return. The total that main measures
    // around this function includes that teardown, so it exceeds the sum of the two passes.
    totals.scanSeconds = std::chrono::duration<double>(Clock::now() - counted).count();
    return totals;
}

// Appends pointers in pre-order: A holding B and D, with C inside B, gives A, B, C, D. The
// pointers own nothing and are valid only while the root node lives, so callers keep it beside the
// list.
void CollectFolders(tessaly::FolderNode& node, std::vector<tessaly::FolderNode*>& order) {
    order.push_back(&node);
    for (const auto& child : node.GetSubfolders()) CollectFolders(*child, order);
}

// The same work with the folders kept, in pre-order, from the counting pass: the scan pass then
// asks no folder for its subfolders again (a folder without any would list its directory anew).
void EngineAnalysisFromCountedFolders(const std::string& rootPath) {
    auto root = std::make_unique<tessaly::FolderNode>("bench", rootPath, nullptr);
    std::vector<tessaly::FolderNode*> order;
    CollectFolders(*root, order);
    for (tessaly::FolderNode* folder : order) folder->ScanFiles(true);
}

// Where a folder's own cost goes: the platform calls that each listing makes, timed one kind at
// a time over every folder of the tree.
void PrintListingBreakdown(const std::string& rootPath) {
    auto root = std::make_unique<tessaly::FolderNode>("bench", rootPath, nullptr);
    std::vector<tessaly::FolderNode*> order;
    CollectFolders(*root, order);
    std::vector<std::string> paths;
    for (tessaly::FolderNode* folder : order) paths.push_back(folder->GetPath());
    const double folders = static_cast<double>(paths.size());
    uint64_t entries = 0, childFolders = 0;
    std::vector<std::pair<std::string, std::string>> fragmented;  // folder, name
    for (tessaly::FolderNode* folder : order) {
        for (const auto& record : folder->ScanFiles(true)) fragmented.emplace_back(folder->GetPath(), record->name);
    }

    auto perFolder = [&](auto&& body) {
        auto began = Clock::now();
        for (const std::string& path : paths) body(path);
        return std::chrono::duration<double>(Clock::now() - began).count() * 1e6 / folders;
    };
    const double openOnly = perFolder([](const std::string& path) {
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOATIME);
        if (fd >= 0) close(fd);
    });
    // As the walk lists a folder: the entries by getdents64 and, for each subfolder, the stat
    // that gives its link count and mount (the count's check of a subfolder).
    const auto listFolder = [&](const std::string& path, bool statSubfolders) {
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOATIME);
        if (fd < 0) return;
        {
            tessaly::platform::EntryReader reader(fd);
            tessaly::platform::DirEntry entry;
            while (reader.Next(entry)) {
                ++entries;
                if (!statSubfolders || entry.type != tessaly::platform::EntryType::Folder) continue;
                ++childFolders;
                tessaly::platform::FolderAttributes attributes;
                (void)tessaly::platform::StatFolderAt(fd, entry.name.data(), attributes);
            }
        }
        close(fd);
    };
    const double listing = perFolder([&](const std::string& path) { listFolder(path, false); });
    entries = 0;
    const double withMountChecks = perFolder([&](const std::string& path) { listFolder(path, true); });
    std::printf(
        "per folder (%.0f folders, %.1f entries each): open+close by path %.1f us; listing (open, getdents64, "
        "close) %.1f us; with a stat of each of its %.1f subfolders (links, mount) %.1f us\n",
        folders, static_cast<double>(entries) / folders, openOnly, listing, static_cast<double>(childFolders) / folders,
        withMountChecks);

    // What a fragmented entry's record adds to its query: the stat (its times are formatted only
    // where a row is shown).
    Clock::duration recordTime{};
    for (const auto& [folder, name] : fragmented) {
        int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        auto began = Clock::now();
        tessaly::platform::EntryAttributes attributes;
        tessaly::platform::StatEntryAt(dirFd, name.c_str(), attributes);
        recordTime += Clock::now() - began;
        close(dirFd);
    }
    std::printf("per fragmented entry (%zu): stat %.1f us\n", fragmented.size(),
                fragmented.empty()
                    ? 0.0
                    : std::chrono::duration<double>(recordTime).count() * 1e6 / static_cast<double>(fragmented.size()));
}

struct Figures {
    double median, min, max;
};

// Takes its own copy because it sorts, leaving the caller's times in run order. The list must not
// be empty. Five runs give the third smallest value as median; 1, 2, 3 and 4 give 2.5, the mean of
// the middle two.
Figures Summarise(std::vector<double> seconds) {
    std::sort(seconds.begin(), seconds.end());
    size_t n = seconds.size();
    double median = n % 2 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2;
    return {median, seconds.front(), seconds.back()};
}

// The field is passed with its colon. For "VmHWM:" the number is read from offset 7, past the
// colon and the separator; atol skips further blanks and stops before the unit. Returns -1 if no
// line starts with the field.
long ProcStatusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length + 1);
    }
    return -1;
}

// Resets VmHWM, so that the peak read afterwards is the engine's alone.
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

template <typename Fn>
double Seconds(Fn fn) {
    auto began = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - began).count();
}

}  // namespace

int main(int argc, char** argv) {
    tessaly::bench::BenchImage::Options options;
    int runs = 5;
    bool engineOnly = false;
    bool breakdown = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto next = [&]() { return i + 1 < argc ? std::strtoul(argv[++i], nullptr, 10) : 0UL; };
        if (arg == "--files")
            options.files = static_cast<unsigned>(next());
        else if (arg == "--folders")
            options.folders = static_cast<unsigned>(next());
        else if (arg == "--runs")
            runs = std::max(1, static_cast<int>(next()));
        else if (arg == "--engine-only")
            engineOnly = true;
        else if (arg == "--breakdown")
            breakdown = true;
        else {
            std::fprintf(stderr, "usage: %s [--files N] [--folders N] [--runs N] [--engine-only] [--breakdown]\n",
                         argv[0]);
            return 2;
        }
    }
    if (options.files != 100000 || options.folders != 5000) {
        if (options.folders == 5000) options.folders = std::max(1U, options.files / 20);
        options.name = "ext4-" + std::to_string(options.files) + "-" + std::to_string(options.folders);
        options.sizeMiB = std::max<uint64_t>(256, options.files / 25);
    }

    std::unique_ptr<tessaly::bench::BenchImage> image;
    try {
        image = tessaly::bench::BenchImage::Mount(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "engine_bench: %s\n", e.what());
        return 1;
    }
    const auto& stats = image->stats();
    std::printf("image %s (%s): %u files, %u folders (%u levels), %u fragmented, %u sparse, %.1f MiB data\n",
                image->imagePath().c_str(), image->reused() ? "reused" : "built now", stats.files, stats.folders,
                stats.maxDepth, stats.fragmented, stats.sparse, static_cast<double>(stats.dataBytes) / (1 << 20));
    if (!image->reused()) std::printf("tree built in %.1f s\n", stats.buildSeconds);

    // The registry must know the image's volume, or folders would not be analysed.
    const std::string& rootPath = image->root();
    bool registered = false;
    for (tessaly::FolderNode* root : tessaly::g_volumes.GetRoots()) registered |= root->GetPath() == rootPath;
    if (!registered) {
        std::fprintf(stderr, "engine_bench: %s is not among the registry's roots\n", rootPath.c_str());
        return 1;
    }

    // Warm the caches once with each.
    EngineTotals engine = EngineAnalysis(rootPath);
    tessaly::bench::PlainWalkTotals plain =
        engineOnly ? tessaly::bench::PlainWalkTotals{} : tessaly::bench::PlainWalk(rootPath);
    std::printf(
        "engine: %lu folders, %lu files, %lu fragmented records; plain walk: %lu entries, %lu files, "
        "%lu fragmented\n",
        static_cast<unsigned long>(engine.folders), static_cast<unsigned long>(engine.files),
        static_cast<unsigned long>(engine.records), static_cast<unsigned long>(plain.entries()),
        static_cast<unsigned long>(plain.files), static_cast<unsigned long>(plain.fragmented()));

    std::vector<double> engineTimes, plainTimes, countTimes, scanTimes, relistTimes, keptTimes;
    long enginePeakKb = 0;
    for (int r = 0; r < runs; ++r) {
        ResetPeakRss();
        engineTimes.push_back(Seconds([&] {
            EngineTotals run = EngineAnalysis(rootPath);
            countTimes.push_back(run.countSeconds);
            scanTimes.push_back(run.scanSeconds);
            relistTimes.push_back(run.relistSeconds);
        }));
        enginePeakKb = std::max(enginePeakKb, ProcStatusKb("VmHWM:"));
        if (!engineOnly) plainTimes.push_back(Seconds([&] { tessaly::bench::PlainWalk(rootPath); }));
        keptTimes.push_back(Seconds([&] { EngineAnalysisFromCountedFolders(rootPath); }));
    }

    // Entries the engine opens and maps: every file and every folder below the root.
    const double entries = static_cast<double>(engine.files + engine.folders - 1);
    Figures e = Summarise(engineTimes);
    std::printf("engine analysis: median %.3f s (min %.3f, max %.3f) over %d runs: %.0f entries/s, %.2f us/entry\n",
                e.median, e.min, e.max, runs, entries / e.median, e.median * 1e6 / entries);
    std::printf(
        "  of which folder count (GetSubfolders): median %.3f s; scan pass: median %.3f s, of which\n"
        "  GetSubfolders again (asked anew of folders without subfolders): median %.3f s\n",
        Summarise(countTimes).median, Summarise(scanTimes).median, Summarise(relistTimes).median);
    if (breakdown) PrintListingBreakdown(rootPath);
    Figures k = Summarise(keptTimes);
    std::printf("engine, folders kept from the count: median %.3f s (min %.3f, max %.3f): %.0f entries/s\n", k.median,
                k.min, k.max, entries / k.median);
    std::printf("engine peak RSS: %ld KiB\n", enginePeakKb);
    if (engineOnly) return 0;
    Figures p = Summarise(plainTimes);
    const double plainEntries = static_cast<double>(plain.entries());
    std::printf("plain walk:      median %.3f s (min %.3f, max %.3f) over %d runs: %.0f entries/s, %.2f us/entry\n",
                p.median, p.min, p.max, runs, plainEntries / p.median, p.median * 1e6 / plainEntries);
    std::printf("engine, folders kept from the count/plain-walk: %.2f\n", k.median / p.median);
    std::printf("engine/plain-walk: %.2f\n", e.median / p.median);
    return 0;
}
