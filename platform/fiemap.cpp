// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/fiemap.h"

#include "platform/btrfs_extents.h"
#include "platform/xfs_kernel.h"

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

namespace tessaly::platform {

namespace {

using namespace kernel;  // the xfs map's request

static_assert(sizeof(struct fiemap) == 32 && sizeof(struct fiemap_extent) == 56);
// 16 KiB, as filefrag's: 292 records. Most files need one, and a buffer this small comes from the
// heap each thread already has, where one for 5,120 records was mapped and unmapped with every
// thread; a file of more records takes one call per 292, each starting where the last ended.
constexpr size_t kFiemapBufferSize = 16 * 1024;
constexpr uint32_t kRecordsPerCall = (kFiemapBufferSize - sizeof(struct fiemap)) / sizeof(struct fiemap_extent);
static_assert(kRecordsPerCall == 292);

// One buffer per thread, reused by every request.
struct fiemap& ThreadBuffer() {
    struct Storage {
        alignas(struct fiemap) unsigned char bytes[kFiemapBufferSize];
    };
    thread_local std::unique_ptr<Storage> storage(new Storage);
    return *reinterpret_cast<struct fiemap*>(storage->bytes);
}

constexpr uint32_t kNoPlaceFlags = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC |
                                   FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL;

uint8_t RunFlagsOf(uint32_t fe) {
    constexpr uint32_t kRunFlags = FIEMAP_EXTENT_SHARED | FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_UNWRITTEN |
                                   FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL;
    if ((fe & kRunFlags) == 0) return 0;  // most records: LAST or nothing
    uint8_t flags = 0;
    if (fe & FIEMAP_EXTENT_SHARED) flags |= run_flags::kShared;
    if (fe & FIEMAP_EXTENT_ENCODED) flags |= run_flags::kEncoded;
    if (fe & FIEMAP_EXTENT_UNWRITTEN) flags |= run_flags::kUnwritten;
    if (fe & FIEMAP_EXTENT_DELALLOC) flags |= run_flags::kDelayed;
    if (fe & (FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL)) flags |= run_flags::kInline;
    return flags;
}

// Builds the runs of one request, joining what continues the last run.
class RunWriter {
public:
    RunWriter(RetrievalPointersBuffer& out, int64_t startVcn) : out_(out), endVcn_(startVcn) {
        out_.extentCount = 0;
        out_.startingVcn = startVcn;
    }

    [[nodiscard]] int64_t endVcn() const { return endVcn_; }

    // Clusters up to nextVcn; the part before endVcn() is already in (btrfs returns an extent
    // that began before the requested start whole) and is dropped, a real run's LCN moving with
    // it. False when a new run was needed and the request is full: the runs in are complete.
    bool Add(int64_t startVcn, int64_t nextVcn, int64_t lcn, uint8_t flags, bool joinable) {
        if (nextVcn <= endVcn_) return true;
        if (startVcn < endVcn_ && lcn != kVirtualLcn) lcn += endVcn_ - startVcn;
        if (out_.extentCount > 0 && lastJoinable_ && joinable) {
            RetrievalRun& last = out_.runs[out_.extentCount - 1];
            bool continues = last.flags == flags &&
                             (lcn == kVirtualLcn ? last.lcn == kVirtualLcn
                                                 : last.lcn != kVirtualLcn && last.lcn + (endVcn_ - lastStart_) == lcn);
            if (continues) {
                last.nextVcn = nextVcn;
                endVcn_ = nextVcn;
                return true;
            }
        }
        if (out_.extentCount == kRunsPerRequest) return false;
        lastStart_ = endVcn_;
        out_.runs[out_.extentCount++] = RetrievalRun{nextVcn, lcn, flags};
        endVcn_ = nextVcn;
        lastJoinable_ = joinable;
        return true;
    }

private:
    RetrievalPointersBuffer& out_;
    int64_t endVcn_;
    int64_t lastStart_ = 0;
    bool lastJoinable_ = false;
};

// A payload length asked of a callable, or of a PayloadLength that may be empty.
template <typename Payload>
bool AskPayloadLength(const Payload& payloadLength, const fiemap_extent& e, uint64_t& diskBytes) {
    return payloadLength(e, diskBytes);
}
bool AskPayloadLength(const PayloadLength& payloadLength, const fiemap_extent& e, uint64_t& diskBytes) {
    return payloadLength && payloadLength(e, diskBytes);
}

// Turns records into runs in order. An encoded record waits for the next one, whose place
// bounds its payload. Templates, so that the analysis, which maps every file, calls the kernel
// and reads the records without a std::function made and called per file.
template <typename Payload>
class Translator {
public:
    Translator(RetrievalPointersBuffer& out, int64_t startVcn, uint64_t cluster, const Payload& payloadLength)
        : runs_(out, startVcn), cluster_(cluster), payloadLength_(payloadLength) {}

    // False once the request is full.
    bool Feed(const fiemap_extent& e) {
        if (e.fe_length == 0) return true;
        if (havePending_) {
            havePending_ = false;
            if (!Place(pending_, &e)) return false;
        }
        if (IsCompressed(e)) {
            pending_ = e;
            havePending_ = true;
            return true;
        }
        return Place(e, nullptr);
    }
    bool Finish() {
        if (!havePending_) return true;
        havePending_ = false;
        return Place(pending_, nullptr);
    }

private:
    // Encrypted data (which FIEMAP also calls encoded) takes as much room as it holds.
    static bool IsCompressed(const fiemap_extent& e) {
        return (e.fe_flags & FIEMAP_EXTENT_ENCODED) && !(e.fe_flags & (kNoPlaceFlags | FIEMAP_EXTENT_DATA_ENCRYPTED));
    }

    bool Place(const fiemap_extent& e, const fiemap_extent* next) {
        const int64_t first = static_cast<int64_t>(e.fe_logical / cluster_);
        const int64_t end = static_cast<int64_t>((e.fe_logical + e.fe_length + cluster_ - 1) / cluster_);
        if (end <= runs_.endVcn()) return true;  // already covered by an earlier record
        const uint8_t flags = RunFlagsOf(e.fe_flags);
        if (first > runs_.endVcn() && !runs_.Add(runs_.endVcn(), first, kVirtualLcn, 0, true)) return false;
        if (e.fe_flags & kNoPlaceFlags) return runs_.Add(first, end, kVirtualLcn, flags, true);
        const int64_t lcn = static_cast<int64_t>(e.fe_physical / cluster_);
        if (!IsCompressed(e)) return runs_.Add(first, end, lcn, flags, true);

        // A file that uses only part of a compressed extent still has the whole payload behind
        // it, but a run cannot be longer than the part of the file it maps.
        int64_t stored = end - first;
        uint8_t payload = flags;
        uint64_t diskBytes = 0;
        if (AskPayloadLength(payloadLength_, e, diskBytes)) {
            stored = std::min(stored, static_cast<int64_t>((diskBytes + cluster_ - 1) / cluster_));
        } else {
            // Without the length, the best FIEMAP allows: btrfs writes the payloads of consecutive
            // extents back to back, so the next one's start bounds this one.
            if (next != nullptr && IsCompressed(*next) && next->fe_physical > e.fe_physical) {
                uint64_t gap = (next->fe_physical - e.fe_physical + cluster_ - 1) / cluster_;
                if (gap < static_cast<uint64_t>(stored)) stored = static_cast<int64_t>(gap);
            }
            payload |= run_flags::kEstimated;
        }
        stored = std::max<int64_t>(stored, 1);
        return runs_.Add(first, first + stored, lcn, payload, false) &&
               runs_.Add(first + stored, end, kVirtualLcn, payload, false);
    }

    RunWriter runs_;
    uint64_t cluster_;
    const Payload& payloadLength_;
    fiemap_extent pending_{};
    bool havePending_ = false;
};


int AnswerFromBmap(int fd, struct fiemap& request) {
    // One per thread, as the FIEMAP buffer: room for as many extents as a FIEMAP answer holds.
    thread_local std::unique_ptr<GetBmapX[]> storage(new GetBmapX[kRecordsPerCall + 1]);
    GetBmapX* map = storage.get();
    map[0] = {};
    map[0].offset = static_cast<int64_t>(request.fm_start / kBasicBlock);
    map[0].length = -1;  // to the end
    map[0].count = static_cast<int32_t>(std::min(request.fm_extent_count, kRecordsPerCall) + 1);
    map[0].inFlags = kBmapPrealloc | kBmapDelalloc | kBmapNoHoles;
    if (ioctl(fd, kXfsGetBmapX, map) != 0) return errno;
    const int32_t entries = std::clamp(map[0].entries, 0, map[0].count - 1);
    request.fm_mapped_extents = 0;
    for (int32_t i = 1; i <= entries; ++i) {
        const GetBmapX& b = map[i];
        if (b.block == -1 || b.length <= 0) continue;
        fiemap_extent& e = request.fm_extents[request.fm_mapped_extents++];
        e = {};
        e.fe_logical = static_cast<uint64_t>(b.offset * kBasicBlock);
        e.fe_length = static_cast<uint64_t>(b.length * kBasicBlock);
        if (b.block == -2 || (b.outFlags & kBmapOutDelalloc)) {
            e.fe_flags |= FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN;
        } else {
            e.fe_physical = static_cast<uint64_t>(b.block * kBasicBlock);
        }
        if (b.outFlags & kBmapOutPrealloc) e.fe_flags |= FIEMAP_EXTENT_UNWRITTEN;
        if (b.outFlags & kBmapOutShared) e.fe_flags |= FIEMAP_EXTENT_SHARED;
        if (b.outFlags & kBmapOutLast) e.fe_flags |= FIEMAP_EXTENT_LAST;
    }
    if (entries > 0 && request.fm_mapped_extents > 0 && entries < map[0].count - 1) {
        // Fewer than asked for: that was the end, whether or not the last one says so.
        request.fm_extents[request.fm_mapped_extents - 1].fe_flags |= FIEMAP_EXTENT_LAST;
    }
    return 0;
}

}  // namespace

namespace {

struct KernelAsk {
    int fd;
    int operator()(struct fiemap& request) const { return ioctl(fd, FS_IOC_FIEMAP, &request) == 0 ? 0 : errno; }
};
struct XfsBmapAsk {
    int fd;
    int operator()(struct fiemap& request) const { return AnswerFromBmap(fd, request); }
};
struct NoPayloadLength {
    bool operator()(const fiemap_extent&, uint64_t&) const { return false; }
};

}  // namespace

FiemapCall XfsBmapAsFiemap(int fd) { return XfsBmapAsk{fd}; }

FiemapCall KernelFiemap(int fd) { return KernelAsk{fd}; }

namespace {

template <typename Ask, typename Visit>
bool ReadRecords(const Ask& ask, uint64_t start, uint32_t requestFlags, const Visit& visit) {
    struct fiemap& request = ThreadBuffer();
    for (;;) {
        int error;
        do {
            // Only the header needs zeroing: the kernel fills exactly fm_mapped_extents records.
            request = {};
            request.fm_start = start;
            request.fm_length = FIEMAP_MAX_OFFSET - start;
            request.fm_flags = requestFlags;
            request.fm_extent_count = kRecordsPerCall;
        } while ((error = ask(request)) == EINTR);
        if (error != 0) {
            errno = error;
            return false;
        }
        const uint32_t mapped = std::min(request.fm_mapped_extents, kRecordsPerCall);
        if (mapped == 0) return true;
        for (uint32_t i = 0; i < mapped; ++i) {
            const fiemap_extent& e = request.fm_extents[i];
            if (!visit(e)) return true;
            if (e.fe_flags & FIEMAP_EXTENT_LAST) return true;
        }
        const fiemap_extent& last = request.fm_extents[mapped - 1];
        const uint64_t next = last.fe_logical + last.fe_length;
        if (next <= start || next >= FIEMAP_MAX_OFFSET) return true;  // no progress: never loop on a confused answer
        start = next;
    }
}

}  // namespace

bool ReadFiemapRecords(const FiemapCall& ask, uint64_t start, uint32_t requestFlags,
                       const std::function<bool(const struct fiemap_extent&)>& visit) {
    return ReadRecords(ask, start, requestFlags, visit);
}

bool ReadFiemapRecords(int fd, uint64_t start, uint32_t requestFlags,
                       const std::function<bool(const struct fiemap_extent&)>& visit) {
    return ReadRecords(KernelAsk{fd}, start, requestFlags, visit);
}

namespace {

template <typename Ask, typename Payload>
FsStatus Translate(const Ask& ask, uint32_t clusterSize, int64_t startingVcn, RetrievalPointersBuffer& out,
                   const Payload& payloadLength) {
    out.extentCount = 0;
    out.startingVcn = startingVcn;
    if (clusterSize == 0 || startingVcn < 0) return FsStatus::Failure;
    Translator<Payload> translator(out, startingVcn, clusterSize, payloadLength);
    bool full = false;
    bool first = true;
    const uint64_t start = static_cast<uint64_t>(startingVcn) * clusterSize;
    const auto visit = [&](const fiemap_extent& e) {
        // Most files are one plain record from where the request starts to their end: one run,
        // the one the translator would make of it.
        if (std::exchange(first, false) && e.fe_flags == FIEMAP_EXTENT_LAST && e.fe_logical == start &&
            e.fe_length != 0) {
            const uint64_t end = (e.fe_logical + e.fe_length + clusterSize - 1) / clusterSize;
            out.runs[0] = RetrievalRun{static_cast<int64_t>(end), static_cast<int64_t>(e.fe_physical / clusterSize), 0};
            out.extentCount = 1;
            return false;
        }
        return !(full = !translator.Feed(e));
    };
    if (!ReadRecords(ask, start, 0, visit)) return FsStatus::Failure;
    if (!full) full = !translator.Finish();
    return full ? FsStatus::BufferOverflow : FsStatus::Success;
}

}  // namespace

FsStatus TranslateFiemap(const FiemapCall& ask, uint32_t clusterSize, int64_t startingVcn,
                         RetrievalPointersBuffer& out, const PayloadLength& payloadLength) {
    return Translate(ask, clusterSize, startingVcn, out, payloadLength);
}

FsStatus FiemapRetrievalPointers(const FileHandle& file, IoStatusBlock& ioStatus, int64_t startingVcn,
                                 RetrievalPointersBuffer& out) {
    out.extentCount = 0;
    out.startingVcn = startingVcn;
    if (!file.valid()) return ioStatus.status = FsStatus::Failure;
    // Only a file with compressed extents searches the tree, from where this request begins.
    std::optional<BtrfsCompressedExtents> items;
    const auto fromTree = [&](const fiemap_extent& record, uint64_t& diskBytes) {
        if (!items) items.emplace(file.fd, record.fe_logical);
        CompressedExtent item;
        if (!items->Find(record.fe_logical, record.fe_physical, item)) return false;
        diskBytes = item.diskBytes;
        return true;
    };
    ioStatus.status = Translate(KernelAsk{file.fd}, file.clusterSize, startingVcn, out, fromTree);
    if (ioStatus.status == FsStatus::Failure && errno == EOPNOTSUPP) {
        ioStatus.status = Translate(XfsBmapAsk{file.fd}, file.clusterSize, startingVcn, out, NoPayloadLength{});
    }
    return ioStatus.status;
}

WaitResult WaitForFsControl(const FileHandle&, unsigned) { return WaitResult::Signalled; }

bool HasExtentMap(int fd) {
    struct fiemap probe {};
    probe.fm_start = 0;
    probe.fm_length = FIEMAP_MAX_OFFSET;
    probe.fm_extent_count = 0;  // only counts
    if (ioctl(fd, FS_IOC_FIEMAP, &probe) == 0) return true;
    // xfs folders: their extents come through GETBMAPX.
    GetBmapX map[2] = {};
    map[0].length = -1;
    map[0].count = 2;
    return ioctl(fd, kXfsGetBmapX, map) == 0;
}

}  // namespace tessaly::platform
