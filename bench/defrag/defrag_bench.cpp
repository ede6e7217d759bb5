// SPDX-License-Identifier: GPL-2.0-or-later
// Builds a fragmented tree (many small files in 2-20 pieces and a few large ones in thousands)
// on a fresh loop-mounted file system of each kind, analyses it, defragments it with the job the
// Defrag Folder command runs, and analyses it again (needs root); first, without a disk, the
// job's pacing on a fake file of a million extents.
//   defrag_bench [--files N] [--large N] [--fs ext4,xfs,btrfs] [--huge-extents N] [--extent-us F]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bench/common/bench_tree.h"
#include "engine/defrag.h"
#include "engine/records.h"
#include "platform/defrag_internal.h"
#include "support/loopfs.h"
#include "text/defrag_texts.h"

using namespace tessaly;

namespace {

// Totals of one pass over a folder tree. RunOn takes one before the job and one after it, so the
// two differ only by what the job changed on disk.
struct TreeCount {
    uint64_t fragmentedFiles = 0;
    uint64_t fragments = 0;
};

// Adds up a folder's own records, then those of each subfolder by recursion, so the call depth
// follows the depth of the tree. Each record counts as one fragmented file without a look at its
// fragments; the figure therefore rests on ScanFiles(true) leaving only fragmented entries in the
// list.
TreeCount Analyse(FolderNode& folder) {
    TreeCount count;
    // Must come before GetFiles, which hands out the records that this scan leaves in the folder.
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

// Returns 1 only when a large file cannot be built. A file system that cannot be made here is
// reported as skipped and returns 0, so a missing kind does not fail the whole run.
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
        if (!tessaly::testing::MakeFragmentedFile(tree + "large-" + std::to_string(i) + ".bin", 4096, 4096, 4))
            return 1;
        // Keeps step with the arguments above: 4,096 pieces of 4 blocks of 4,096 bytes are 64 MiB.
        // Change one and the other must follow, or the MiB/s figure is off.
        largeBytes += 64ull << 20;
    }
    // With delayed allocation, written data may have no place on disk until it is flushed, so the
    // flush comes before the first analysis reads the extents. It also keeps this writeback out of
    // the timed job.
    tessaly::testing::Run("sync");

    // The job only borrows this descriptor through the callback below, so it stays open until Run
    // has returned.
    int volumeFd = open(fs->root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FolderNode root(type, fs->root(), nullptr);
    const TreeCount before = Analyse(root);

    // The callback ignores its folder because every target lies on the one image, so a single
    // descriptor serves them all.
    DefragJob job(TargetsOfFolderTree(&root), {}, [volumeFd](const FolderNode*) {
        return VolumeInfo{volumeFd, false};
    });
    std::atomic<bool> cancel{false};
    // Only Run is timed; collecting the targets and setting up the job happen before the clock
    // starts.
    const auto start = std::chrono::steady_clock::now();
    DefragSummary summary = job.Run(cancel);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // A second model, so that the analysis lists and maps the tree anew instead of starting from
    // what root already holds. Root itself is still needed: the summary's targets point to its
    // folders.
    FolderNode fresh(type, fs->root(), nullptr);
    const TreeCount after = Analyse(fresh);
    // The size of the whole tree, not of what the job moved. With the default 4 large files, 256
    // MiB of it is theirs.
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
    // Being set is enough, whatever the value. Files that were defragmented are passed over, which
    // leaves those with another outcome.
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
    // Comes after the verbose list, which still reads folder paths through the targets.
    root.Release();
    fresh.Release();
    close(volumeFd);
    return 0;
}

// A file of a million extents, which no test image can make in reasonable time: the job's own
// piece runner and progress gate over a fake kernel call that costs a fixed time per extent (or
// per call, for a million ranges between holes). Prints how often Cancel was read and progress
// passed on, and how soon a Cancel pressed half way stopped the work.
void HugeFile(const char* shape, uint64_t extents, bool rangeEach, double microsPerExtent) {
    using Clock = std::chrono::steady_clock;
    using platform::detail::ByteRange;
    constexpr uint64_t kBlock = 4096;
    std::vector<ByteRange> ranges;
    if (rangeEach) {
        ranges.reserve(extents);
        // Every second block: ranges start at 0, 8,192, 16,384 and so on, each 4,096 bytes long,
        // so a hole of one block parts each from the next and no two touch.
        for (uint64_t i = 0; i < extents; ++i) ranges.push_back({2 * i * kBlock, kBlock});
    } else {
        ranges.push_back({0, extents * kBlock});
    }
    // Spins instead of sleeping, since a sleep of a few microseconds would overrun by more than
    // the cost it stands for.
    auto spin = [](double micros) {
        const Clock::time_point until = Clock::now() + std::chrono::nanoseconds(static_cast<int64_t>(micros * 1000));
        while (Clock::now() < until) {
        }
    };
    uint64_t calls = 0;
    // Charges for the extents in the call, one per block: at 2 us, a call of 32 MiB covers 8,192
    // extents and takes about 16.4 ms, one of a single block 2 us. It reports the full length as
    // done and 0 as success.
    auto call = [&](uint64_t, uint64_t length, uint64_t& done) {
        ++calls;
        spin(static_cast<double>(length / kBlock) * microsPerExtent);
        done = length;
        return 0;
    };
    std::atomic<bool> cancel{false};
    uint64_t forwards = 0;
    Clock::time_point lastForward{};
    double closestForwards = 1e9;
    FileProgressGate gate(cancel, [&](uint64_t, uint64_t) {
        const Clock::time_point now = Clock::now();
        // The first call has no earlier one to measure from, so gaps start with the second; the
        // report prints 0.0 where there was no gap.
        if (forwards++ > 0)
            closestForwards =
                std::min(closestForwards, std::chrono::duration<double, std::milli>(now - lastForward).count());
        lastForward = now;
    });
    uint64_t reads = 0;
    Clock::time_point lastRead = Clock::now();
    double widestRead = 0;
    Clock::time_point cancelledAt{};
    // Wraps the gate to time every call made to it, including those it does not pass on, and
    // returns its answer unchanged so that a cancel still reaches the piece runner.
    auto progress = [&](uint64_t done, uint64_t all) {
        const Clock::time_point now = Clock::now();
        widestRead = std::max(widestRead, std::chrono::duration<double, std::milli>(now - lastRead).count());
        lastRead = now;
        ++reads;
        return gate(done, all);
    };
    // Cancel pressed from another thread, as the dialog's button does, about half way.
    std::thread pressing([&] {
        // Half of the extents' cost alone: 1,000,000 extents at 2 us give 1 s. Overhead between
        // calls is not counted, so the press falls slightly before the real middle.
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(extents * microsPerExtent / 2)));
        // Noted before the flag is raised, so the work cannot see the cancel earlier than this
        // time. The main thread reads it only after the join, which makes the plain variable free
        // of a data race.
        cancelledAt = Clock::now();
        cancel = true;
    });
    const Clock::time_point start = Clock::now();
    const auto outcome = platform::detail::RunInPieces(ranges, kBlock, 32ull << 20, call, progress);
    // Taken before the join, so that waiting for the other thread does not count as work.
    const Clock::time_point end = Clock::now();
    pressing.join();
    std::printf("huge   %s: %lu extents at %.1f us each, cancelled half way: stopped=%d after %.2f s\n", shape,
                static_cast<unsigned long>(extents), microsPerExtent, outcome.stopped ? 1 : 0,
                std::chrono::duration<double>(end - start).count());
    std::printf(
        "       %lu kernel calls, Cancel read %lu times, widest gap between reads %.1f ms, "
        "stop %.1f ms after Cancel\n",
        static_cast<unsigned long>(calls), static_cast<unsigned long>(reads), widestRead,
        std::chrono::duration<double, std::milli>(end - cancelledAt).count());
    std::printf("       progress passed on %lu times, closest two %.1f ms apart\n",
                static_cast<unsigned long>(forwards), forwards > 1 ? closestForwards : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned files = 4000;
    unsigned large = 4;
    std::string kinds = "ext4,xfs,btrfs";
    uint64_t hugeExtents = 1000000;
    double extentMicros = 2.0;
    // Options come as name and value, hence the step of two and the bound that keeps argv[i + 1] a
    // real argument.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--files"))
            files = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--huge-extents"))
            hugeExtents = std::strtoull(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--extent-us"))
            extentMicros = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--large"))
            large = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--fs"))
            kinds = argv[i + 1];
        else {
            std::fprintf(stderr,
                         "usage: %s [--files N] [--large N] [--fs ext4,xfs,btrfs] [--huge-extents N] [--extent-us F]\n",
                         argv[0]);
            return 2;
        }
    }
    // Runs before the check for root because it touches no disk, so an ordinary user still gets
    // these figures. --huge-extents 0 leaves them out.
    if (hugeExtents > 0) {
        HugeFile("one range", hugeExtents, false, extentMicros);
        HugeFile("a range each (holes between)", hugeExtents, true, extentMicros);
    }
    if (!tessaly::testing::IsRoot()) {
        std::fprintf(stderr, "defrag_bench needs root for the real images (loop-mounted)\n");
        return 2;
    }
    // Kinds run in the order given. A failure in one is kept in the exit status by the OR, and the
    // rest still run.
    std::stringstream list(kinds);
    std::string type;
    int status = 0;
    while (std::getline(list, type, ',')) status |= RunOn(type, files, large);
    return status;
}
