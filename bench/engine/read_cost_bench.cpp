// SPDX-License-Identifier: GPL-2.0-or-later
// Checks the read-cost model on this machine: files of the same size in 1, 10, 100, 1,000 and
// 10,000 pieces on a fresh ext4 image, each read whole past every cache (O_DIRECT, the loop
// device in direct I/O), the measured extra time against the model's prediction from a probe of
// the same device. Each round reads every file once and probes once, so that another program's
// burst of I/O falls on all of them alike, each round in another order; a file's extra time is the median over the rounds of
// its read less the one-piece file's read of the same round, and the prediction takes the median
// probe. The last line gives the worst ratio of measured to predicted.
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
    const size_t half = values.size() / 2;
    return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
}

// How far the median of these values may lie from the true one: 1.4826 times the median
// absolute deviation estimates a normal spread's sigma, robust to a few disturbed rounds, and a
// median of n has about 1.25 sigma / sqrt(n) of error.
double MedianError(const std::vector<double>& values) {
    const double median = Median(values);
    std::vector<double> deviations;
    for (double value : values) deviations.push_back(std::fabs(value - median));
    return 1.2533 * 1.4826 * Median(deviations) / std::sqrt(static_cast<double>(values.size()));
}

struct File {
    unsigned asked;
    std::string path;
    uint64_t pieces = 0;
    uint64_t bytes = 0;
    std::vector<double> times;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 21;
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

    std::unique_ptr<void, FreeDeleter> buffer(std::aligned_alloc(4096, kChunk));
    // The device's figures, probed on the file in one piece (where the others' data lies) once a
    // round, between its reads.
    std::vector<double> perPiece, rates;
    for (int round = 0; round < rounds; ++round) {
        // Each round starts with another file: the first read of a round measured up to 1 ms
        // slower than the others, as if every file but the first had fewer pieces.
        for (size_t i = 0; i < files.size(); ++i) {
            File& file = files[(i + static_cast<size_t>(round)) % files.size()];
            const double took = TimedRead(file.path, buffer.get());
            if (took < 0) {
                std::fprintf(stderr, "read_cost_bench: cannot read %s\n", file.path.c_str());
                return 1;
            }
            file.times.push_back(took);
        }
        const int fd = platform::OpenForProbe(files[0].path.c_str());
        const platform::ReadProbe probe = platform::ProbeReads(fd, platform::ProbeableBytes(fd));
        if (fd >= 0) close(fd);
        if (probe.error != 0) {
            std::fprintf(stderr, "read_cost_bench: the probe failed: errno %d\n", probe.error);
            return 1;
        }
        perPiece.push_back(probe.secondsPerAccess);
        rates.push_back(probe.bytesPerSecond);
    }
    const DeviceCost device{Median(perPiece), Median(rates), platform::DeviceKind::Unknown, true};

    std::printf(
        "device: %.1f us per piece (probes from %.1f to %.1f), %.0f MB/s; loop device in direct I/O: %s; "
        "%d rounds\n",
        device.secondsPerPiece * 1e6, *std::min_element(perPiece.begin(), perPiece.end()) * 1e6,
        *std::max_element(perPiece.begin(), perPiece.end()) * 1e6, device.bytesPerSecond / 1e6, direct ? "yes" : "no",
        rounds);
    std::printf("one read of the file in one piece: median %.4f s, from %.4f to %.4f\n", Median(files[0].times),
                *std::min_element(files[0].times.begin(), files[0].times.end()),
                *std::max_element(files[0].times.begin(), files[0].times.end()));
    // A prediction below three times the error of its file's median extra time cannot be told
    // from the noise.
    std::printf("%8s %10s %12s %12s %12s %12s %8s\n", "pieces", "MiB", "read s", "extra s", "noise s", "predicted s",
                "ratio");
    double worst = 1;
    unsigned worstPieces = 0;
    double largestNoise = 0;
    std::vector<std::pair<double, unsigned>> measuredOrder, predictedOrder;
    for (const File& file : files) {
        std::vector<double> extras;
        for (int round = 0; round < rounds; ++round) extras.push_back(file.times[round] - files[0].times[round]);
        const double extra = Median(extras);
        const double noise = MedianError(extras);
        largestNoise = std::max(largestNoise, noise);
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
        std::printf("%8llu %10.1f %12.4f %12.4f %12.4f %12.4f %8s\n", static_cast<unsigned long long>(file.pieces),
                    static_cast<double>(file.bytes) / (1 << 20), Median(file.times), extra, noise, predicted,
                    ratioText);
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
        sameRanking &= std::fabs(other->first - measuredOrder[i].first) <= 3 * largestNoise;
    }
    std::printf("ranking by extra time: %s\n", sameRanking ? "the same as measured" : "differs from measured");
    std::printf("worst ratio measured/predicted: %.2f (%u pieces; target 0.70 to 1.30)\n", worst, worstPieces);
    return 0;
}
