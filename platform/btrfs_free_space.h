// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The free space of a btrfs's data block groups, from its free-space tree (needs CAP_SYS_ADMIN:
// the tree search). Addresses are the file system's logical ones, as FIEMAP gives them.

#include <cstdint>
#include <functional>

namespace tessaly::platform {

// Hands each free range of the data block groups to each, in address order (ranges of two
// records that touch are given apart). Returns 0, or the errno of the refusal: EPERM without
// the right, ENOTTY off btrfs, ENOENT where the file system keeps no free-space tree.
[[nodiscard]] int ReadBtrfsDataFreeSpace(int fd, const std::function<void(uint64_t start, uint64_t length)>& each);

// The bytes of the btrfs's devices that no block group holds yet (BTRFS_IOC_DEV_INFO), from which
// new block groups are made; 0 off btrfs.
[[nodiscard]] uint64_t BtrfsUnallocatedBytes(int fd);

}  // namespace tessaly::platform
