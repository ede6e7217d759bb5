// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Opening a path below a folder descriptor without leaving it: no symbolic link followed, no
// mount crossed, no ".." above it.

#include <cerrno>
#include <cstdint>
#include <string>

// The kernel's answer to an open of anything but the regular file asked for (7.2 and later); the
// C library may not name it yet. asm-generic's number.
#ifndef EFTYPE
#define EFTYPE 134
#endif

namespace tessaly::platform {

// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV; kernels before 5.6 get a
// component-by-component walk with O_NOFOLLOW, whose mount the caller checks (OnOtherMount).
// O_CLOEXEC is added. -1 with errno on failure.
int OpenBeneath(int dirFd, const std::string& path, int flags);

// Opens path below dirFd as OpenBeneath does, but only a regular file: a name can be swapped for
// a FIFO or a device after any check by name, and opening a device acts on it (a tape rewinds).
// Anything else fails with EFTYPE, unopened. The kernel refuses it in the open itself since 7.2
// (OPENAT2_REGULAR); older ones reach the name with O_PATH, which opens nothing, read the type on
// what was reached, and only then open that, through /proc/self/fd.
int OpenRegularBeneath(int dirFd, const std::string& path, int flags);
// The same for a name of dirFd with O_NOFOLLOW and no other check on the way (the walk's files,
// whose mount the caller checks).
int OpenRegularAt(int dirFd, const char* name, int flags);
// OpenRegularAt as kernels before 7.2 do it, on any kernel (tests).
int OpenRegularAtReaching(int dirFd, const char* name, int flags);

// Gives the calling thread a table of descriptors of its own, a copy of the process's at the
// call: opens and closes on several threads then no longer wait for each other on the one
// table's lock (alloc_fd, file_close_fd: about half of 8 threads' time, measured). What the
// thread opens afterwards exists in its table only, and what another thread opens afterwards is
// not in it. False, changing nothing, when the kernel refuses.
bool TakePrivateDescriptorTable();

// A mount id as statx gives it (STATX_MNT_ID): known only where the kernel says, from 5.8 on.
struct MountId {
    uint64_t id = 0;
    bool known = false;
};
// The mount of fd; not known when the kernel does not say.
MountId MountOf(int fd);

// The one test of whether what a walk or a defragmentation reached (entry, by its own statx) lies
// on another mount than its volume. An id not known on either side counts as another mount: a walk
// must never leave its volume, and what cannot be told to be on it may be another disk, whose
// extents are not the volume's, or /proc; so it is neither entered nor mapped nor changed.
[[nodiscard]] bool OnOtherMount(MountId volume, MountId entry);

}  // namespace tessaly::platform
