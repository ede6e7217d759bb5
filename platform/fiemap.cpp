// SPDX-License-Identifier: GPL-2.0-or-later
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/fscontrol.h"

namespace tessaly::platform {

namespace {

static_assert(sizeof(struct fiemap) == 32 && sizeof(struct fiemap_extent) == 56);
constexpr size_t kFiemapBufferSize = sizeof(struct fiemap) + kRunsPerRequest * sizeof(struct fiemap_extent);

// One buffer per thread, reused by every request: 280 KiB is too much to allocate per entry.
struct fiemap& ThreadBuffer() {
    struct Storage {
        alignas(struct fiemap) unsigned char bytes[kFiemapBufferSize];
    };
    thread_local std::unique_ptr<Storage> storage(new Storage);
    return *reinterpret_cast<struct fiemap*>(storage->bytes);
}

constexpr uint32_t kNoPlaceFlags = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC |
                                   FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL;

// Builds runs into a RetrievalPointersBuffer, merging what continues the last run.
class RunWriter {
public:
    RunWriter(RetrievalPointersBuffer& out, int64_t startVcn) : out_(out) {
        out_.extentCount = 0;
        out_.startingVcn = startVcn;
        state_.endVcn = startVcn;
    }

    [[nodiscard]] int64_t endVcn() const { return state_.endVcn; }
    [[nodiscard]] uint32_t count() const { return out_.extentCount; }

    // False when a new run was needed and the buffer is full.
    bool Add(int64_t nextVcn, int64_t lcn, bool mergeable) {
        if (nextVcn <= state_.endVcn) return true;
        if (out_.extentCount > 0 && state_.lastMergeable && mergeable) {
            RetrievalRun& last = out_.runs[out_.extentCount - 1];
            bool continues = lcn == kVirtualLcn
                                 ? last.lcn == kVirtualLcn
                                 : last.lcn != kVirtualLcn && last.lcn + (state_.endVcn - state_.lastStart) == lcn;
            if (continues) {
                last.nextVcn = nextVcn;
                state_.endVcn = nextVcn;
                return true;
            }
        }
        if (out_.extentCount == kRunsPerRequest) return false;
        state_.lastStart = state_.endVcn;
        out_.runs[out_.extentCount++] = RetrievalRun{nextVcn, lcn};
        state_.endVcn = nextVcn;
        state_.lastMergeable = mergeable;
        return true;
    }

    // A FIEMAP record is never split across two requests: when it does not fit, or when it may
    // merge with records that the next request returns, the writer goes back to where it began
    // and the next request starts there.
    void Mark() {
        mark_ = state_;
        markCount_ = out_.extentCount;
        if (markCount_ > 0) markLast_ = out_.runs[markCount_ - 1];
    }
    bool Rewind() {
        if (markCount_ == 0) return false;
        state_ = mark_;
        out_.extentCount = markCount_;
        out_.runs[markCount_ - 1] = markLast_;
        return true;
    }

private:
    struct State {
        int64_t endVcn = 0;
        int64_t lastStart = 0;
        bool lastMergeable = false;
    };
    RetrievalPointersBuffer& out_;
    State state_;
    State mark_;
    uint32_t markCount_ = 0;
    RetrievalRun markLast_{};
};

}  // namespace

FsStatus FiemapRetrievalPointers(const FileHandle& file, IoStatusBlock& ioStatus, int64_t startingVcn,
                                 RetrievalPointersBuffer& out) {
    ioStatus.status = FsStatus::Failure;
    out.extentCount = 0;
    out.startingVcn = startingVcn;
    if (!file.valid() || file.clusterSize == 0 || startingVcn < 0) return ioStatus.status;
    const uint64_t cluster = file.clusterSize;

    struct fiemap& request = ThreadBuffer();
    // Only the header needs zeroing: the kernel fills exactly fm_mapped_extents records.
    request = {};
    request.fm_start = static_cast<uint64_t>(startingVcn) * cluster;
    request.fm_length = FIEMAP_MAX_OFFSET - request.fm_start;
    request.fm_extent_count = kRunsPerRequest;
    int rc;
    do {
        rc = ioctl(file.fd, FS_IOC_FIEMAP, &request);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return ioStatus.status;

    const uint32_t mapped = request.fm_mapped_extents;
    const struct fiemap_extent* extents = request.fm_extents;
    RunWriter runs(out, startingVcn);
    bool sawLast = mapped == 0;
    bool overflow = false;
    for (uint32_t i = 0; i < mapped && !overflow; ++i) {
        const fiemap_extent& e = extents[i];
        if (e.fe_flags & FIEMAP_EXTENT_LAST) sawLast = true;
        if (e.fe_length == 0) continue;
        int64_t first = static_cast<int64_t>(e.fe_logical / cluster);
        int64_t next = static_cast<int64_t>((e.fe_logical + e.fe_length + cluster - 1) / cluster);
        if (next <= runs.endVcn()) continue;  // already covered by an earlier record
        int64_t lcn = static_cast<int64_t>(e.fe_physical / cluster);
        const bool encoded = e.fe_flags & FIEMAP_EXTENT_ENCODED;
        // btrfs returns an extent that began before the requested start whole; ext4 and xfs clip.
        if (first < runs.endVcn()) {
            if (!encoded) lcn += runs.endVcn() - first;
            first = runs.endVcn();
        }
        runs.Mark();
        bool ok = first == runs.endVcn() || runs.Add(first, kVirtualLcn, true);
        if (e.fe_flags & kNoPlaceFlags) {
            ok = ok && runs.Add(next, kVirtualLcn, true);
        } else if (encoded) {
            // The compressed payload's length is not reported. btrfs writes the payloads of
            // consecutive extents back to back, so the next one's start bounds this one.
            int64_t stored = next - first;
            if (i + 1 < mapped) {
                const fiemap_extent& n = extents[i + 1];
                if ((n.fe_flags & FIEMAP_EXTENT_ENCODED) && n.fe_physical > e.fe_physical) {
                    uint64_t gap = (n.fe_physical - e.fe_physical + cluster - 1) / cluster;
                    if (gap < static_cast<uint64_t>(stored)) stored = static_cast<int64_t>(gap);
                }
            }
            ok = ok && runs.Add(first + stored, lcn, false) && runs.Add(next, kVirtualLcn, false);
        } else {
            ok = ok && runs.Add(next, lcn, true);
        }
        if (!ok) {
            overflow = true;
            runs.Rewind();
        }
    }
    if (!overflow && !sawLast && mapped == kRunsPerRequest) {
        overflow = true;
        runs.Rewind();
    }
    ioStatus.status = overflow ? FsStatus::BufferOverflow : FsStatus::Success;
    return ioStatus.status;
}

WaitResult WaitForFsControl(const FileHandle&, unsigned) { return WaitResult::Signalled; }

bool HasExtentMap(int fd) {
    struct fiemap probe {};
    probe.fm_start = 0;
    probe.fm_length = FIEMAP_MAX_OFFSET;
    probe.fm_extent_count = 0;  // only counts
    return ioctl(fd, FS_IOC_FIEMAP, &probe) == 0;
}

}  // namespace tessaly::platform
