// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The retrieval-pointer request: a file's cluster map in runs of (NextVcn, Lcn), as the
// analysis engine reads it, answered on Linux from FS_IOC_FIEMAP.

#include <cstdint>

namespace tessaly::platform {

inline constexpr uint32_t kRunsPerRequest = 5120;
inline constexpr int64_t kVirtualLcn = -1;

// What FIEMAP says of a run's clusters, kept for the front ends. Records with different flags
// are never joined into one run.
namespace run_flags {
inline constexpr uint8_t kShared = 1;      // shared with another file or a snapshot (reflink)
inline constexpr uint8_t kEncoded = 2;     // stored compressed (or otherwise encoded)
inline constexpr uint8_t kUnwritten = 4;   // allocated, reads as zeros
inline constexpr uint8_t kDelayed = 8;     // data without a place on disk yet
inline constexpr uint8_t kInline = 16;     // data kept in the file system's metadata
inline constexpr uint8_t kEstimated = 32;  // a compressed payload whose on-disk length was guessed
}  // namespace run_flags

struct RetrievalRun {
    int64_t nextVcn;
    int64_t lcn;  // kVirtualLcn: the run holds no clusters on disk (a hole, or data without a place yet)
    uint8_t flags;  // run_flags; no initialiser, so a request's buffer of runs costs nothing to make
};

struct RetrievalPointersBuffer {
    uint32_t extentCount = 0;
    int64_t startingVcn = 0;
    RetrievalRun runs[kRunsPerRequest];
};

enum class FsStatus : uint8_t {
    Success,         // the runs up to the end of the file are in
    BufferOverflow,  // the buffer is full; more runs start at the last run's nextVcn
    Pending,         // not finished yet; wait on the file, then read the status block
    Failure,
};

struct IoStatusBlock {
    FsStatus status = FsStatus::Failure;
};

// An entry opened for the query. clusterSize is the allocation unit that VCNs and LCNs count in.
struct FileHandle {
    int fd = -1;
    uint32_t clusterSize = 0;
    int64_t size = -1;  // bytes, when the opener has just stat'ed it; -1: ask the file
    [[nodiscard]] bool valid() const { return fd >= 0; }
};

enum class WaitResult : uint8_t { Signalled, Timeout };

using FsControlFn = FsStatus (*)(const FileHandle& file, IoStatusBlock& ioStatus,
                                 int64_t startingVcn, RetrievalPointersBuffer& out);
using WaitFn = WaitResult (*)(const FileHandle& file, unsigned milliseconds);

// The Linux request. FIEMAP extents (bytes) become runs in clusters: a gap before an extent, and
// an extent without a known place on disk, are virtual runs; records that continue each other
// logically and physically, with the same flags, are one run. A compressed extent becomes a
// real run of its payload's on-disk length (from btrfs's extent items, which needs
// CAP_SYS_ADMIN) and a virtual run for the rest of its logical length; without the right, the
// distance to the next payload bounds it and the runs say they are estimated. A full request
// holds exactly kRunsPerRequest runs.
FsStatus FiemapRetrievalPointers(const FileHandle& file, IoStatusBlock& ioStatus,
                                 int64_t startingVcn, RetrievalPointersBuffer& out);

// FIEMAP is synchronous: a request never stays pending, so the wait is over at once.
WaitResult WaitForFsControl(const FileHandle& file, unsigned milliseconds);

// True when the file system answers FIEMAP for this descriptor (asks for the count only).
bool HasExtentMap(int fd);

}  // namespace tessaly::platform
