// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What the per-file-system parts of DefragFile share: the extent read its checks use, and the
// shape of each part's errno table.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/defrag_status.h"

namespace tessaly::platform::detail {

struct RawExtent {
    uint64_t logical;
    uint64_t length;
    uint32_t flags;  // FIEMAP_EXTENT_*
};

// The file's FIEMAP records from offset 0 to the end; sync asks the kernel to flush first.
// False with errno when the kernel refuses.
bool ReadFiemap(int fd, bool sync, std::vector<RawExtent>& out);
bool AnyExtentFlagged(int fd, uint32_t flag);

// How one file system's refusals read: the errno of a call, and the status it means there.
struct ErrnoStatus {
    int error;
    DefragStatus status;
};
template <size_t N>
DefragStatus StatusOfErrno(const ErrnoStatus (&table)[N], int error) {
    for (const ErrnoStatus& entry : table) {
        if (entry.error == error) return entry.status;
    }
    return DefragStatus::Failed;
}

}  // namespace tessaly::platform::detail
