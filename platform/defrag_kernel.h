// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The kernel's defragmentation structures that the UAPI headers of Debian 12 lack, laid out as
// the kernel reads them, with their request numbers checked; xfs's are in xfs_kernel.h.

#include <linux/btrfs.h>
#include <linux/ioctl.h>

#include <cstdint>

namespace tessaly::platform::kernel {

// EXT4_IOC_MOVE_EXT is not in the UAPI headers; units are file-system blocks.
struct MoveExtent {
    int32_t reserved;
    uint32_t donorFd;
    uint64_t origStart;
    uint64_t donorStart;
    uint64_t len;
    uint64_t movedLen;
};
static_assert(sizeof(MoveExtent) == 40);
constexpr unsigned long kExt4MoveExt = _IOWR('f', 15, MoveExtent);
static_assert(kExt4MoveExt == 0xC028660F);

static_assert(sizeof(btrfs_ioctl_defrag_range_args) == 48);

}  // namespace tessaly::platform::kernel
