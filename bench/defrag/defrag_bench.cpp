// SPDX-License-Identifier: GPL-2.0-or-later
// Builds a fragmented tree (many small files in 2-20 pieces and a few large ones in thousands)
// on a fresh loop-mounted file system of each kind, analyses it, defragments it with the job the
// Defrag Folder command runs, and analyses it again. Needs root.
//   defrag_bench [--files N] [--large N] [--fs ext4,xfs,btrfs]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bench/common/bench_tree.h"
#include "engine/defrag.h"
#include "engine/records.h"
#include "support/loopfs.h"

using namespace tessaly;

namespace {

struct TreeCount {
    uint64_t fragmentedFiles = 0;
    uint64_t fragments = 0;
};

TreeCount Analyse(FolderNode& folder) {
    TreeCount count;
    folder.ScanFiles(true);
    for (const auto& record : folder.GetFiles()) {
        ++count.fragmentedFiles;
        count.fragments += record->fragments;
    }
    for (const auto& child : folder.GetSubfolders()) {
        TreeCount below = Analyse(*child);
        count.fragmentedFiles += below.fragmentedFiles;
        count.fragments += below.fragments;
    }
    return count;
}

int RunOn(const std::string& type, unsigned files, unsigned large) {
    std::string why;
    auto fs = tessaly::testing::LoopFs::Make(type, 2048, {}, "", &why);
    if (!fs) {
        std::printf("%-6s skipped: %s\n", type.c_str(), why.c_str());
        return 0;
    }
    const std::string tree = fs->path("tree/");
    mkdir(tree.c_str(), 0755);
    bench::BenchTreeStats stats = bench::MakeBenchTree(tree, files, files / 20, 30, 1);
    uint64_t largeBytes = 0;
    for (unsigned i = 0; i < large; ++i) {
        // 64 MiB in 4,096 pieces of 16 KiB each.
        if (!tessaly::testing::MakeFragmentedFile(tree + "large-" + std::to_string(i) + ".bin", 4096, 4096, 4)) return 1;
        largeBytes += 64ull << 20;
    }
    tessaly::testing::Run("sync");

    int volumeFd = open(fs->root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FolderNode root(type, fs->root(), nullptr);
    const TreeCount before = Analyse(root);

    DefragJob job(TargetsOfFolderTree(&root), {}, [volumeFd](const FolderNode*) { return VolumeInfo{volumeFd, false}; });
    std::atomic<bool> cancel{false};
    const auto start = std::chrono::steady_clock::now();
    DefragSummary summary = job.Run(cancel);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    FolderNode fresh(type, fs->root(), nullptr);
    const TreeCount after = Analyse(fresh);
    const double mib = static_cast<double>(stats.dataBytes + largeBytes) / (1 << 20);
    std::printf("%-6s tree: %u files (%u fragmented by the build) + %u large, %.0f MiB\n", type.c_str(), stats.files,
                stats.fragmented, large, mib);
    std::printf("       analysis before: %lu fragmented files, %lu fragments\n",
                static_cast<unsigned long>(before.fragmentedFiles), static_cast<unsigned long>(before.fragments));
    std::printf("       job: %zu defragmented, fragments %lu -> %lu, %.2f s (%.0f MiB/s of tree data)\n",
                summary.defragmented, static_cast<unsigned long>(summary.fragmentsBefore),
                static_cast<unsigned long>(summary.fragmentsAfter), seconds, mib / seconds);
    for (const auto& [reason, count] : summary.skipped) {
        std::printf("       skipped %zu: %s\n", count, DefragStatusText(reason));
    }
    if (std::getenv("DEFRAG_BENCH_VERBOSE")) {
        for (const DefragFileResult& file : summary.files) {
            if (file.reason == DefragStatus::Done) continue;
            std::printf("         %s%s: %lu fragments, %s (errno %d)\n", file.target.folder->GetPath().c_str(),
                        file.target.name.c_str(), static_cast<unsigned long>(file.fragmentsBefore),
                        DefragStatusText(file.reason), file.error);
        }
    }
    std::printf("       analysis after: %lu fragmented files, %lu fragments\n",
                static_cast<unsigned long>(after.fragmentedFiles), static_cast<unsigned long>(after.fragments));
    root.Release();
    fresh.Release();
    close(volumeFd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned files = 4000;
    unsigned large = 4;
    std::string kinds = "ext4,xfs,btrfs";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--files")) files = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--large")) large = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--fs")) kinds = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: %s [--files N] [--large N] [--fs ext4,xfs,btrfs]\n", argv[0]);
            return 2;
        }
    }
    if (!tessaly::testing::IsRoot()) {
        std::fprintf(stderr, "defrag_bench needs root (loop-mounted images)\n");
        return 2;
    }
    std::stringstream list(kinds);
    std::string type;
    int status = 0;
    while (std::getline(list, type, ',')) status |= RunOn(type, files, large);
    return status;
}
