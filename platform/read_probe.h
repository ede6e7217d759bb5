// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A short measure of a device's reads, past the page cache (O_DIRECT): what one more access
// costs and how fast it reads in one run.

#include <cstdint>

namespace tessaly::platform {

struct ReadProbe {
    // One more small read at a place of its own among many sent at once, less the bytes' own time.
    double secondsPerAccess = 0;
    double bytesPerSecond = 0;  // large reads in one run
    int error = 0;              // 0, or the errno that stopped the probe
};

// Reads fd (a block device or a large file, bytes long) opened with O_DIRECT: sequentialBytes in
// 1 MiB reads from a quarter in, then `batches` times `accesses` reads of one block at places
// spread over it, each batch sent together and at places of its own; the access cost is the
// median batch's. Nothing is written. Takes about a second on a disk at the defaults.
[[nodiscard]] ReadProbe ProbeReads(int fd, uint64_t bytes, int accesses = 256,
                                   uint64_t sequentialBytes = uint64_t{32} << 20, int batches = 3);

// Opens path for the probe (O_RDONLY | O_DIRECT | O_NOFOLLOW); -1 with errno where refused.
[[nodiscard]] int OpenForProbe(const char* path);

// The size of what fd holds: a block device's (BLKGETSIZE64) or a file's; 0 where unknown.
[[nodiscard]] uint64_t ProbeableBytes(int fd);

}  // namespace tessaly::platform
