// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/read_probe.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

namespace tessaly::platform {

namespace {

// O_DIRECT wants the buffer, the offset and the length aligned to the logical block; 4 KiB is
// a multiple of every one in use.
constexpr uint64_t kAlign = 4096;
constexpr uint64_t kChunk = uint64_t{1} << 20;

struct FreeDeleter {
    void operator()(void* memory) const { std::free(memory); }
};

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// A fixed spread, not a random one: the same places each time, so that two probes compare.
// Steps of the golden ratio cover [0, 1) evenly for any count.
uint64_t Place(int i, uint64_t span) {
    const double fraction = std::fmod(static_cast<double>(i) * 0.6180339887498949, 1.0);
    return static_cast<uint64_t>(fraction * static_cast<double>(span)) / kAlign * kAlign;
}

}  // namespace

int OpenForProbe(const char* path) { return open(path, O_RDONLY | O_DIRECT | O_NOFOLLOW | O_CLOEXEC); }

uint64_t ProbeableBytes(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return 0;
    if (S_ISBLK(status.st_mode)) {
        uint64_t bytes = 0;
        return ioctl(fd, BLKGETSIZE64, &bytes) == 0 ? bytes : 0;
    }
    return S_ISREG(status.st_mode) ? static_cast<uint64_t>(status.st_size) : 0;
}

ReadProbe ProbeReads(int fd, uint64_t bytes, int accesses, uint64_t sequentialBytes) {
    ReadProbe probe;
    sequentialBytes = std::min(sequentialBytes, bytes / 2 / kChunk * kChunk);
    if (bytes < 2 * kChunk || sequentialBytes == 0 || accesses < 1) {
        probe.error = EINVAL;
        return probe;
    }
    std::unique_ptr<void, FreeDeleter> buffer(std::aligned_alloc(kAlign, kChunk));
    if (!buffer) {
        probe.error = ENOMEM;
        return probe;
    }
    // Sequential first: it also tells the block's own share of an access.
    const uint64_t start = bytes / 4 / kAlign * kAlign;
    double begun = Now();
    for (uint64_t done = 0; done < sequentialBytes; done += kChunk) {
        if (pread(fd, buffer.get(), kChunk, static_cast<off_t>(start + done)) != static_cast<ssize_t>(kChunk)) {
            probe.error = errno ? errno : EIO;
            return probe;
        }
    }
    const double sequential = Now() - begun;
    probe.bytesPerSecond = sequential > 0 ? static_cast<double>(sequentialBytes) / sequential : 0;

    std::vector<double> times;
    times.reserve(static_cast<size_t>(accesses));
    const uint64_t span = bytes - kAlign;
    for (int i = 1; i <= accesses; ++i) {
        const uint64_t offset = Place(i, span);
        begun = Now();
        if (pread(fd, buffer.get(), kAlign, static_cast<off_t>(offset)) != static_cast<ssize_t>(kAlign)) {
            probe.error = errno ? errno : EIO;
            return probe;
        }
        times.push_back(Now() - begun);
    }
    // The median: one access that met another program's burst says nothing of the device.
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    const double access = times[times.size() / 2];
    const double ownBytes = probe.bytesPerSecond > 0 ? static_cast<double>(kAlign) / probe.bytesPerSecond : 0;
    probe.secondsPerAccess = std::max(0.0, access - ownBytes);
    return probe;
}

}  // namespace tessaly::platform
