// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/read_probe.h"

#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/fs.h>
#include <sys/syscall.h>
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

// The kernel's own asynchronous reads (io_submit), which O_DIRECT serves without threads; the C
// library has no wrapper for them.
namespace platform_aio {

using Control = struct iocb;

Control Read(int fd, void* buffer, size_t length, uint64_t offset) {
    Control control{};
    control.aio_fildes = static_cast<uint32_t>(fd);
    control.aio_lio_opcode = IOCB_CMD_PREAD;
    control.aio_buf = reinterpret_cast<uint64_t>(buffer);
    control.aio_nbytes = length;
    control.aio_offset = static_cast<int64_t>(offset);
    return control;
}

double TimeBatch(std::vector<Control*>& controls, int& error) {
    aio_context_t context = 0;
    if (syscall(SYS_io_setup, controls.size(), &context) != 0) {
        error = errno;
        return 0;
    }
    std::vector<struct io_event> events(controls.size());
    const double begun = Now();
    long submitted = syscall(SYS_io_submit, context, static_cast<long>(controls.size()), controls.data());
    long done = 0;
    if (submitted != static_cast<long>(controls.size())) {
        error = submitted < 0 ? errno : EAGAIN;
    }
    while (submitted > 0 && done < submitted) {
        const long n = syscall(SYS_io_getevents, context, 1L, submitted - done, events.data() + done, nullptr);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        for (long i = done; i < done + n; ++i) {
            if (events[static_cast<size_t>(i)].res != static_cast<int64_t>(kAlign) && error == 0) error = EIO;
        }
        done += n;
    }
    const double took = Now() - begun;
    syscall(SYS_io_destroy, context);
    return took;
}

}  // namespace platform_aio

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

ReadProbe ProbeReads(int fd, uint64_t bytes, int accesses, uint64_t sequentialBytes, int batches) {
    ReadProbe probe;
    sequentialBytes = std::min(sequentialBytes, bytes / 2 / kChunk * kChunk);
    if (bytes < 2 * kChunk || sequentialBytes == 0 || accesses < 1 || batches < 1) {
        probe.error = EINVAL;
        return probe;
    }
    std::unique_ptr<void, FreeDeleter> buffer(std::aligned_alloc(kAlign, kChunk));
    if (!buffer) {
        probe.error = ENOMEM;
        return probe;
    }
    // Sequential first: it also tells the block's own share of an access, which the access cost
    // leaves out. The median read's rate: a pause of a few milliseconds in one of them would
    // lower the whole run's, and so raise the block's share to the whole of an access.
    const uint64_t start = bytes / 4 / kAlign * kAlign;
    std::vector<double> reads;
    for (uint64_t done = 0; done < sequentialBytes; done += kChunk) {
        const double begun = Now();
        if (pread(fd, buffer.get(), kChunk, static_cast<off_t>(start + done)) != static_cast<ssize_t>(kChunk)) {
            probe.error = errno ? errno : EIO;
            return probe;
        }
        reads.push_back(Now() - begun);
    }
    std::nth_element(reads.begin(), reads.begin() + static_cast<std::ptrdiff_t>(reads.size() / 2), reads.end());
    const double median = reads[reads.size() / 2];
    probe.bytesPerSecond = median > 0 ? static_cast<double>(kChunk) / median : 0;

    // The blocks at once, as a large read of a file in many pieces sends one request per piece
    // before it waits: what one more piece costs is the device's time for one more request
    // among many, not the latency of one alone (measured here: 6 us a piece in a read of a file
    // in 10,000 pieces, 52 us for one block read by itself).
    std::vector<platform_aio::Control> controls(static_cast<size_t>(accesses));
    std::unique_ptr<void, FreeDeleter> blocks(std::aligned_alloc(kAlign, kAlign * controls.size()));
    if (!blocks) {
        probe.error = ENOMEM;
        return probe;
    }
    const uint64_t span = bytes - kAlign;
    // One batch lasts about a millisecond on flash, as long as another program's burst of I/O on
    // a shared machine: one batch alone gave from 1 to 18 us an access on the same file, the
    // median of five stays within a quarter of its own median. Each batch reads places no batch
    // read before, which no cache below can hold yet.
    std::vector<double> perAccess;
    for (int batch = 0; batch < batches; ++batch) {
        std::vector<platform_aio::Control*> pointers;
        for (size_t i = 0; i < controls.size(); ++i) {
            const int place = batch * accesses + static_cast<int>(i) + 1;
            controls[i] =
                platform_aio::Read(fd, static_cast<char*>(blocks.get()) + i * kAlign, kAlign, Place(place, span));
            pointers.push_back(&controls[i]);
        }
        const double took = platform_aio::TimeBatch(pointers, probe.error);
        if (probe.error != 0) return probe;
        perAccess.push_back(took / static_cast<double>(controls.size()));
    }
    std::nth_element(perAccess.begin(), perAccess.begin() + batches / 2, perAccess.end());
    const double ownBytes = probe.bytesPerSecond > 0 ? static_cast<double>(kAlign) / probe.bytesPerSecond : 0;
    probe.secondsPerAccess = std::max(0.0, perAccess[static_cast<size_t>(batches / 2)] - ownBytes);
    return probe;
}

}  // namespace tessaly::platform
