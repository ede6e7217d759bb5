// SPDX-License-Identifier: GPL-2.0-or-later
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/defrag_internal.h"

namespace tessaly::platform::detail {

// Continued past a full buffer as e2fsprogs' filefrag does.
bool ReadFiemap(int fd, bool sync, std::vector<RawExtent>& out) {
    constexpr uint32_t kSlots = 512;
    const size_t bytes = sizeof(fiemap) + kSlots * sizeof(fiemap_extent);
    std::unique_ptr<uint64_t[]> storage(new uint64_t[(bytes + 7) / 8]);
    auto* map = reinterpret_cast<fiemap*>(storage.get());
    out.clear();
    uint64_t start = 0;
    for (;;) {
        std::memset(map, 0, bytes);
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_flags = sync ? FIEMAP_FLAG_SYNC : 0;
        map->fm_extent_count = kSlots;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) return false;
        if (map->fm_mapped_extents == 0) return true;
        for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& e = map->fm_extents[i];
            out.push_back({e.fe_logical, e.fe_length, e.fe_flags});
            if (e.fe_flags & FIEMAP_EXTENT_LAST) return true;
        }
        const fiemap_extent& last = map->fm_extents[map->fm_mapped_extents - 1];
        uint64_t next = last.fe_logical + last.fe_length;
        if (next <= start) return true;  // no progress: never loop on a confused answer
        start = next;
    }
}

bool AnyExtentFlagged(int fd, uint32_t flag) {
    std::vector<RawExtent> extents;
    if (!ReadFiemap(fd, false, extents)) return false;
    return std::any_of(extents.begin(), extents.end(), [flag](const RawExtent& e) { return (e.flags & flag) != 0; });
}

}  // namespace tessaly::platform::detail
