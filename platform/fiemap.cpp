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
struct ThreadStorage {
    alignas(struct fiemap) unsigned char bytes[kFiemapBufferSize];
};
[[gnu::noinline]] ThreadStorage* NewThreadBuffer() {
    thread_local std::unique_ptr<ThreadStorage> storage(new ThreadStorage);
    return storage.get();
}
struct fiemap& ThreadBuffer() {
    // A plain pointer: the owner above, whose destructor needs a guard, is met once per thread.
    thread_local ThreadStorage* buffer = nullptr;
    if (buffer == nullptr) [[unlikely]]
        buffer = NewThreadBuffer();
    return *reinterpret_cast<struct fiemap*>(buffer->bytes);
}

constexpr uint32_t kNoPlaceFlags =
    FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL;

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

// Builds the runs in file order, joining what continues the last run; a run goes to the sink
// once nothing can join it any more.
class RunWriter {
public:
    explicit RunWriter(RunSink& sink) : sink_(sink) {}

    [[nodiscard]] int64_t end() const { return end_; }

    // Clusters from first up to end; the part before end() is already in (btrfs returns an
    // extent that began before the requested start whole) and is dropped, a real run's place
    // moving with it.
    void Add(int64_t first, int64_t end, int64_t physical, uint8_t flags, bool joinable) {
        if (end <= end_) return;
        if (first < end_ && physical != kNoPhysical) physical += end_ - first;
        if (have_ && lastJoinable_ && joinable && last_.flags == flags &&
            (physical == kNoPhysical ? last_.physical == kNoPhysical
                                     : last_.physical != kNoPhysical && last_.physical + last_.length == physical)) {
            last_.length = end - last_.logical;
            end_ = end;
            return;
        }
        Flush();
        last_ = ExtentRun{end_, physical, end - end_, flags};
        have_ = true;
        lastJoinable_ = joinable;
        end_ = end;
    }

    void Flush() {
        if (have_) sink_.Add(last_);
        have_ = false;
    }

private:
    RunSink& sink_;
    ExtentRun last_{};
    int64_t end_ = 0;
    bool have_ = false;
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
    Translator(RunSink& sink, uint64_t cluster, const Payload& payloadLength)
        : runs_(sink), cluster_(cluster), payloadLength_(payloadLength) {}

    void Feed(const fiemap_extent& e) {
        if (e.fe_length == 0) return;
        if (havePending_) {
            havePending_ = false;
            Place(pending_, &e);
        }
        if (IsCompressed(e)) {
            pending_ = e;
            havePending_ = true;
            return;
        }
        Place(e, nullptr);
    }
    void Finish() {
        if (havePending_) Place(pending_, nullptr);
        havePending_ = false;
        runs_.Flush();
    }

private:
    // Encrypted data (which FIEMAP also calls encoded) takes as much room as it holds.
    static bool IsCompressed(const fiemap_extent& e) {
        return (e.fe_flags & FIEMAP_EXTENT_ENCODED) && !(e.fe_flags & (kNoPlaceFlags | FIEMAP_EXTENT_DATA_ENCRYPTED));
    }

    void Place(const fiemap_extent& e, const fiemap_extent* next) {
        const int64_t first = static_cast<int64_t>(e.fe_logical / cluster_);
        const int64_t end = static_cast<int64_t>((e.fe_logical + e.fe_length + cluster_ - 1) / cluster_);
        if (end <= runs_.end()) return;  // already covered by an earlier record
        const uint8_t flags = RunFlagsOf(e.fe_flags);
        if (first > runs_.end()) runs_.Add(runs_.end(), first, kNoPhysical, 0, true);
        if (e.fe_flags & kNoPlaceFlags) return runs_.Add(first, end, kNoPhysical, flags, true);
        const int64_t physical = static_cast<int64_t>(e.fe_physical / cluster_);
        if (!IsCompressed(e)) return runs_.Add(first, end, physical, flags, true);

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
        runs_.Add(first, first + stored, physical, payload, false);
        runs_.Add(first + stored, end, kNoPhysical, payload, false);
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

// One FIEMAP answer from byte start into request; 0 or an errno.
template <typename Ask>
int AskFrom(const Ask& ask, struct fiemap& request, uint64_t start, uint32_t requestFlags) {
    int error;
    do {
        // Only the header needs zeroing: the kernel fills exactly fm_mapped_extents records.
        request = {};
        request.fm_start = start;
        request.fm_length = FIEMAP_MAX_OFFSET - start;
        request.fm_flags = requestFlags;
        request.fm_extent_count = kRecordsPerCall;
    } while ((error = ask(request)) == EINTR);
    return error;
}

// Visits the records of the answer in request, which was asked from start, and of the answers
// after it.
template <typename Ask, typename Visit>
bool VisitAnswers(const Ask& ask, struct fiemap& request, uint64_t start, uint32_t requestFlags, const Visit& visit) {
    for (;;) {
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
        if (const int error = AskFrom(ask, request, start, requestFlags); error != 0) {
            errno = error;
            return false;
        }
    }
}

template <typename Ask, typename Visit>
bool ReadRecords(const Ask& ask, uint64_t start, uint32_t requestFlags, const Visit& visit) {
    struct fiemap& request = ThreadBuffer();
    if (const int error = AskFrom(ask, request, start, requestFlags); error != 0) {
        errno = error;
        return false;
    }
    return VisitAnswers(ask, request, start, requestFlags, visit);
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

// Most files are one plain record from their start to their end: the one run the translator
// would make of it, made without it.
bool OneWholeRun(const struct fiemap& answer, uint32_t clusterSize, RunSink& sink) {
    if (answer.fm_mapped_extents == 0) return false;
    const fiemap_extent& e = answer.fm_extents[0];
    if (e.fe_flags != FIEMAP_EXTENT_LAST || e.fe_logical != 0 || e.fe_length == 0) return false;
    const uint64_t length = (e.fe_length + clusterSize - 1) / clusterSize;
    sink.Add(ExtentRun{0, static_cast<int64_t>(e.fe_physical / clusterSize), static_cast<int64_t>(length), 0});
    return true;
}

// The runs of the first answer, in request, and of the answers after it, through the translator:
// apart from the one whole run, so that the call for most files stays short.
template <typename Ask, typename Payload>
[[gnu::noinline]] bool TranslateAnswers(const Ask& ask, struct fiemap& request, uint32_t clusterSize, RunSink& sink,
                                        const Payload& payloadLength) {
    Translator<Payload> translator(sink, clusterSize, payloadLength);
    const auto feed = [&translator](const fiemap_extent& e) {
        translator.Feed(e);
        return true;
    };
    if (!VisitAnswers(ask, request, 0, 0, feed)) return false;
    translator.Finish();
    return true;
}

// The runs of the first answer, in request, and of the answers after it.
template <typename Ask, typename Payload>
bool RunsOfAnswers(const Ask& ask, struct fiemap& request, uint32_t clusterSize, RunSink& sink,
                   const Payload& payloadLength) {
    return OneWholeRun(request, clusterSize, sink) || TranslateAnswers(ask, request, clusterSize, sink, payloadLength);
}

// The runs of one file; 0 or why they could not be read.
template <typename Ask, typename Payload>
int Translate(const Ask& ask, uint32_t clusterSize, RunSink& sink, const Payload& payloadLength) {
    if (clusterSize == 0) return EINVAL;
    struct fiemap& request = ThreadBuffer();
    if (const int error = AskFrom(ask, request, 0, 0); error != 0) return error;
    return RunsOfAnswers(ask, request, clusterSize, sink, payloadLength) ? 0 : errno;
}

// Payload lengths from btrfs's extent items: only a file with compressed extents searches the
// tree, from its first one on.
class TreePayloadLength {
public:
    explicit TreePayloadLength(int fd) : fd_(fd) {}
    bool operator()(const fiemap_extent& record, uint64_t& diskBytes) const {
        if (!items_) items_.emplace(fd_, record.fe_logical);
        CompressedExtent item;
        if (!items_->Find(record.fe_logical, record.fe_physical, item)) return false;
        diskBytes = item.diskBytes;
        return true;
    }

private:
    int fd_;
    mutable std::optional<BtrfsCompressedExtents> items_;
};

class KernelSource final : public ExtentSource {
public:
    bool ReadRuns(const FileHandle& file, RunSink& sink) const override {
        int error = file.valid() ? 0 : EBADF;
        if (error == 0 && file.clusterSize == 0) error = EINVAL;
        struct fiemap& request = ThreadBuffer();
        if (error == 0) error = AskFrom(KernelAsk{file.fd}, request, 0, 0);
        if (error == 0) {
            return OneWholeRun(request, file.clusterSize, sink) ||
                   TranslateAnswers(KernelAsk{file.fd}, request, file.clusterSize, sink, TreePayloadLength(file.fd));
        }
        // xfs folders: their extents come through GETBMAPX.
        if (error == EOPNOTSUPP) error = Translate(XfsBmapAsk{file.fd}, file.clusterSize, sink, NoPayloadLength{});
        if (error != 0) errno = error;
        return error == 0;
    }
};

}  // namespace

bool FiemapRuns(const FiemapCall& ask, uint32_t clusterSize, RunSink& sink, const PayloadLength& payloadLength) {
    const int error = Translate(ask, clusterSize, sink, payloadLength);
    if (error != 0) errno = error;
    return error == 0;
}

bool RecordRuns(std::span<const struct fiemap_extent> records, uint32_t clusterSize, RunSink& sink,
                const PayloadLength& payloadLength) {
    if (clusterSize == 0) {
        errno = EINVAL;
        return false;
    }
    Translator<PayloadLength> translator(sink, clusterSize, payloadLength);
    for (const fiemap_extent& e : records) translator.Feed(e);
    translator.Finish();
    return true;
}

const ExtentSource& KernelExtents() {
    static const KernelSource kernel;
    return kernel;
}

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
