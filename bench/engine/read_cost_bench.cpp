// SPDX-License-Identifier: GPL-2.0-or-later
// Checks the read-cost model on this machine: files of the same size in 1, 10, 100, 1,000 and
// 10,000 pieces on a fresh ext4 image, each read whole past every cache (O_DIRECT, the loop
// device in direct I/O), the measured extra time against the model's prediction from a probe of
// the same device. The last line gives the worst ratio of measured to predicted.
//
// Needs root (a loop-mounted image). Usage: read_cost_bench [ROUNDS]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/extents.h"
#include "engine/read_cost.h"
#include "platform/read_probe.h"
#include "support/loopfs.h"

namespace {

using namespace tessaly;

constexpr unsigned kBlocks = 10000;  // every file: 10,000 blocks of 4 KiB
constexpr size_t kChunk = size_t{1} << 20;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct FreeDeleter {
    void operator()(void* memory) const { std::free(memory); }
};

// A whole read of the file in 1 MiB requests, past the page cache; -1 where a read failed.
double TimedRead(const std::string& path, void* buffer) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) return -1;
    const double begun = Now();
    off_t offset = 0;
    for (;;) {
        const ssize_t n = pread(fd, buffer, kChunk, offset);
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0) break;
        offset += n;
    }
    const double took = Now() - begun;
    close(fd);
    return took;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The least time: the read that other programs' I/O disturbed least.
double Least(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

struct File {
    unsigned asked;
    std::string path;
    uint64_t pieces = 0;
    uint64_t bytes = 0;
    std::vector<double> times;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 11;
    if (!tessaly::testing::IsRoot()) {
        std::fprintf(stderr, "read_cost_bench: needs root (a loop-mounted image)\n");
        return 77;
    }
    std::string why;
    auto fs = tessaly::testing::LoopFs::Make("ext4", 1024, {"-b", "4096"}, "", &why);
    if (!fs) {
        std::fprintf(stderr, "read_cost_bench: %s\n", why.c_str());
        return 77;
    }
    // The loop device reads its image past the page cache too, so every read reaches the disk.
    const bool direct = tessaly::testing::Run("losetup --direct-io=on '" + fs->device() + "' 2>/dev/null") == 0;

    std::vector<File> files;
    for (unsigned pieces : {1u, 10u, 100u, 1000u, 10000u}) {
        File file{pieces, fs->path("f" + std::to_string(pieces)), 0, 0, {}};
        if (!tessaly::testing::MakeFragmentedFile(file.path, pieces, 4096, kBlocks / pieces)) return 1;
        tessaly::testing::SyncFile(file.path);
        uint64_t total = 0, allocated = 0;
        ExtentList extents;
        QueryFileExtents(file.path, file.pieces, total, allocated, extents);
        file.bytes = allocated * 4096;
        files.push_back(std::move(file));
    }

    // The device's figures, measured on the file in one piece: where the others' data lies.
    DeviceCost device;
    {
        const int fd = platform::OpenForProbe(files[0].path.c_str());
        const platform::ReadProbe probe = platform::ProbeReads(fd, platform::ProbeableBytes(fd));
        if (fd >= 0) close(fd);
        if (probe.error != 0) {
            std::fprintf(stderr, "read_cost_bench: the probe failed: errno %d\n", probe.error);
            return 1;
        }
        device = DeviceCost{probe.secondsPerAccess, probe.bytesPerSecond, platform::DeviceKind::Unknown, true};
    }

    std::unique_ptr<void, FreeDeleter> buffer(std::aligned_alloc(4096, kChunk));
    // Interleaved: a burst of another program's I/O spreads over every file alike.
    for (int round = 0; round < rounds; ++round) {
        for (File& file : files) {
            const double took = TimedRead(file.path, buffer.get());
            if (took < 0) {
                std::fprintf(stderr, "read_cost_bench: cannot read %s\n", file.path.c_str());
                return 1;
            }
            file.times.push_back(took);
        }
    }

    std::printf("device: %.1f us per piece, %.0f MB/s (probe); loop device in direct I/O: %s; %d rounds\n",
                device.secondsPerPiece * 1e6, device.bytesPerSecond / 1e6, direct ? "yes" : "no", rounds);
    // The noise of one read: how far the median of the file in one piece lies above its least.
    // A prediction below three times that cannot be told from it.
    const double ideal = Least(files[0].times);
    const double noise = Median(files[0].times) - ideal;
    std::printf("noise of one read: %.4f s\n", noise);
    std::printf("%8s %10s %12s %12s %12s %8s\n", "pieces", "MiB", "read s", "extra s", "predicted s", "ratio");
    double worst = 1;
    unsigned worstPieces = 0;
    std::vector<std::pair<double, unsigned>> measuredOrder, predictedOrder;
    for (const File& file : files) {
        const double read = Least(file.times);
        const double extra = read - ideal;
        const ReadCost cost =
            CostOfRead(file.bytes, file.pieces, FewestPieces(file.bytes, LargestPiece("ext4", 4096, false)), device);
        const double predicted = cost.extraReadSeconds;
        const bool compared = file.pieces > 1 && predicted > 3 * noise && predicted > 0;
        const double ratio = compared ? extra / predicted : 1;
        char ratioText[16] = "-";
        if (compared)
            std::snprintf(ratioText, sizeof ratioText, "%.2f", ratio);
        else if (file.pieces > 1)
            std::snprintf(ratioText, sizeof ratioText, "noise");
        std::printf("%8llu %10.1f %12.4f %12.4f %12.4f %8s\n", static_cast<unsigned long long>(file.pieces),
                    static_cast<double>(file.bytes) / (1 << 20), read, extra, predicted, ratioText);
        measuredOrder.emplace_back(extra, file.asked);
        predictedOrder.emplace_back(predicted, file.asked);
        if (compared && std::fabs(std::log(std::max(ratio, 1e-6))) > std::fabs(std::log(worst))) {
            worst = ratio;
            worstPieces = file.asked;
        }
    }
    std::sort(measuredOrder.begin(), measuredOrder.end());
    std::sort(predictedOrder.begin(), predictedOrder.end());
    // Files whose extra times lie within the noise of each other may come in either order.
    bool sameRanking = true;
    for (size_t i = 0; i < measuredOrder.size(); ++i) {
        if (measuredOrder[i].second == predictedOrder[i].second) continue;
        const auto other = std::find_if(measuredOrder.begin(), measuredOrder.end(),
                                        [&](const auto& m) { return m.second == predictedOrder[i].second; });
        sameRanking &= std::fabs(other->first - measuredOrder[i].first) <= 3 * noise;
    }
    std::printf("ranking by extra time: %s\n", sameRanking ? "the same as measured" : "differs from measured");
    std::printf("worst ratio measured/predicted: %.2f (%u pieces; target 0.70 to 1.30)\n", worst, worstPieces);
    return 0;
}
