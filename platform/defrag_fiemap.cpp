// SPDX-License-Identifier: GPL-2.0-or-later
#include <linux/fiemap.h>

#include <algorithm>

#include "platform/defrag_internal.h"
#include "platform/fiemap.h"

namespace tessaly::platform::detail {

// Through the one FIEMAP loop the analysis reads with too.
bool ReadFiemap(int fd, bool sync, std::vector<RawExtent>& out) {
    out.clear();
    return ReadFiemapRecords(fd, 0, sync ? FIEMAP_FLAG_SYNC : 0, [&out](const fiemap_extent& e) {
        out.push_back({e.fe_logical, e.fe_length, e.fe_flags});
        return true;
    });
}

// Extents must come in ascending logical order, since each is compared only with the last range.
// With 4096-byte blocks, extents 0+5000 and 8192+4096 become [0, 8192) and [8192, 12288), which
// touch and join into one range of 12288 bytes.
std::vector<ByteRange> DataRanges(const std::vector<RawExtent>& extents, uint64_t blockSize, uint64_t from,
                                  uint64_t to) {
    std::vector<ByteRange> ranges;
    for (const RawExtent& e : extents) {
        const uint64_t start = std::max(from, e.logical / blockSize * blockSize);
        const uint64_t end = std::min(to, (e.logical + e.length + blockSize - 1) / blockSize * blockSize);
        // Drops extents outside [from, to) and keeps the unsigned end - start from wrapping.
        if (start >= end) continue;
        if (!ranges.empty() && ranges.back().offset + ranges.back().length >= start) {
            ranges.back().length = std::max(ranges.back().offset + ranges.back().length, end) - ranges.back().offset;
        } else {
            ranges.push_back({start, end - start});
        }
    }
    return ranges;
}

bool AnyExtentFlagged(int fd, uint32_t flag) {
    bool found = false;
    bool ok = ReadFiemapRecords(fd, 0, 0, [&found, flag](const fiemap_extent& e) {
        // The flag is assigned, not accumulated, so the walk must stop at the first match or a
        // later extent would reset it.
        found = (e.fe_flags & flag) != 0;
        return !found;
    });
    // A failed read also gives false.
    return ok && found;
}

}  // namespace tessaly::platform::detail
