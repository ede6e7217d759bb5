// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Opening a path below a folder descriptor without leaving it: no symbolic link followed, no
// mount crossed, no ".." above it.

#include <cstdint>
#include <string>

namespace tessaly::platform {

// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV; kernels before 5.6 get a
// component-by-component walk with O_NOFOLLOW, whose mount the caller checks (MountIdOf).
// O_CLOEXEC is added. -1 with errno on failure.
int OpenBeneath(int dirFd, const std::string& path, int flags);

// Opens for reading or writing what an O_PATH descriptor reached, through /proc/self/fd and never
// by its name again. An O_PATH open acts on nothing (no device's driver is called, no FIFO gets a
// reader) and what it reached cannot change, so a type read on it (fstat, statx AT_EMPTY_PATH)
// holds for this open: the caller opens only what it found a regular file. flags must not hold
// O_NOFOLLOW (the fd entry is a link); O_CLOEXEC is added. -1 with errno on failure.
int ReopenReached(int pathFd, int flags);

// The mount id of fd's mount (statx STATX_MNT_ID); false when the kernel does not say.
bool MountIdOf(int fd, uint64_t& id);

}  // namespace tessaly::platform
