// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/fsmap.h"

#include <linux/fiemap.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/fiemap.h"

namespace tessaly::platform {

namespace {
struct FreeDeleter {
    void operator()(void* memory) const { std::free(memory); }
};
}  // namespace

int ReadFsmap(int fd, const std::function<bool(const struct fsmap&)>& visit, uint32_t recordsPerCall) {
    if (recordsPerCall < 2) recordsPerCall = 2;
    std::unique_ptr<struct fsmap_head, FreeDeleter> head(
        static_cast<struct fsmap_head*>(std::calloc(1, fsmap_sizeof(recordsPerCall))));
    if (!head) return ENOMEM;
    // Everything: from the lowest key to the highest.
    head->fmh_keys[1].fmr_device = UINT32_MAX;
    head->fmh_keys[1].fmr_physical = UINT64_MAX;
    head->fmh_keys[1].fmr_owner = UINT64_MAX;
    head->fmh_keys[1].fmr_offset = UINT64_MAX;
    head->fmh_keys[1].fmr_flags = UINT32_MAX;
    head->fmh_count = recordsPerCall;
    for (;;) {
        int rc;
        do {
            rc = ioctl(fd, FS_IOC_GETFSMAP, head.get());
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return errno;
        if (head->fmh_entries == 0) return 0;
        for (uint32_t i = 0; i < head->fmh_entries; ++i) {
            if (!visit(head->fmh_recs[i])) return 0;
        }
        if (head->fmh_recs[head->fmh_entries - 1].fmr_flags & FMR_OF_LAST) return 0;
        // The next call starts after the last record given.
        fsmap_advance(head.get());
    }
}

bool XfsReverseMap::ReadsVolumeOf(int fd) {
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) return false;
    if (fs.f_type == XFS_SUPER_MAGIC) return true;
    errno = ENOTTY;
    return false;
}

int XfsReverseMap::Read(int fd) {
    extents_.clear();
    onePiece_.clear();
    shared_.clear();
    if (!ReadsVolumeOf(fd)) return errno;
    int refusal = 0;
    bool deviceKnown = false;
    uint32_t dataDevice = 0;
    uint64_t furthest = 0;  // the end of the data seen so far, which begins in order
    const int error = ReadFsmap(fd, [&](const struct fsmap& record) {
        if (!deviceKnown) {
            dataDevice = record.fmr_device;  // the data device comes first in the kernel's order
            deviceKnown = true;
        }
        if (record.fmr_flags & FMR_OF_SPECIAL_OWNER) {
            // Space in use whose owner is not named: made without the reverse-mapping tree.
            if (record.fmr_owner == FMR_OWN_UNKNOWN) refusal = EOPNOTSUPP;
            return refusal == 0;
        }
        if (record.fmr_flags & (FMR_OF_ATTR_FORK | FMR_OF_EXTENT_MAP)) return true;
        if (record.fmr_device != dataDevice) {
            refusal = EOPNOTSUPP;  // realtime data, which FIEMAP places on another device
            return false;
        }
        const uint64_t end = record.fmr_physical + record.fmr_length;
        // Data that begins before the end of data already seen lies over it (reflinks): the part
        // up to that end is shared; records come in order of place, so the ranges do too.
        if (record.fmr_physical < furthest) {
            const Range overlap{record.fmr_physical, std::min(end, furthest)};
            if (!shared_.empty() && overlap.start <= shared_.back().end) {
                shared_.back().end = std::max(shared_.back().end, overlap.end);
            } else {
                shared_.push_back(overlap);
            }
        }
        furthest = std::max(furthest, end);
        extents_.push_back({record.fmr_owner, record.fmr_offset, record.fmr_physical, record.fmr_length,
                            (record.fmr_flags & FMR_OF_PREALLOC) != 0});
        return true;
    });
    if (error == 0 && refusal != 0) {
        extents_.clear();
        shared_.clear();
        return refusal;
    }
    if (error != 0) return error;
    std::sort(extents_.begin(), extents_.end(), [](const DataExtent& a, const DataExtent& b) {
        return a.inode != b.inode ? a.inode < b.inode : a.logical < b.logical;
    });
    SetAsideOnePiece(extents_, onePiece_);
    return 0;
}

InodeAnswer XfsReverseMap::ReadRuns(uint64_t inode, uint32_t clusterSize, bool withSharing, int /*fd*/,
                                    RunSink& sink) const {
    std::span<const DataExtent> held;
    if (const InodeAnswer answer = HeldItems(extents_, onePiece_, inode, held); answer != InodeAnswer::Runs) {
        return answer;
    }
    thread_local std::vector<fiemap_extent> records;
    records.clear();
    auto add = [](uint64_t logical, uint64_t physical, uint64_t length, uint32_t flags) {
        fiemap_extent& e = records.emplace_back();
        e = {};
        e.fe_logical = logical;
        e.fe_physical = physical;
        e.fe_length = length;
        e.fe_flags = flags;
    };
    for (const DataExtent& extent : held) {
        const uint32_t flags = extent.unwritten ? FIEMAP_EXTENT_UNWRITTEN : 0;
        if (!withSharing) {
            add(extent.logical, extent.physical, extent.length, flags);
            continue;
        }
        // Cut where sharing begins or ends over it, as FIEMAP does.
        uint64_t at = extent.physical;
        const uint64_t end = extent.physical + extent.length;
        auto range = std::upper_bound(shared_.begin(), shared_.end(), at,
                                      [](uint64_t place, const Range& r) { return place < r.end; });
        while (at < end) {
            const bool inside = range != shared_.end() && range->start <= at;
            const uint64_t next = inside                   ? std::min(end, range->end)
                                  : range != shared_.end() ? std::min(end, range->start)
                                                           : end;
            add(extent.logical + (at - extent.physical), at, next - at, flags | (inside ? FIEMAP_EXTENT_SHARED : 0));
            if (inside) ++range;
            at = next;
        }
    }
    records.back().fe_flags |= FIEMAP_EXTENT_LAST;
    RecordRuns(records, clusterSize, sink);
    return InodeAnswer::Runs;
}

}  // namespace tessaly::platform
