// SPDX-License-Identifier: GPL-2.0-or-later
// btrfs: BTRFS_IOC_DEFRAG_RANGE, the kernel rewrites the file's data in place.

#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/defrag.h"
#include "platform/defrag_internal.h"
#include "platform/defrag_kernel.h"

namespace tessaly::platform {

namespace {

using detail::ErrnoStatus;

constexpr ErrnoStatus kBtrfsErrors[] = {
    {EPERM, DefragStatus::NoWritePermission},
    {EACCES, DefragStatus::NoWritePermission},
    {ENOSPC, DefragStatus::NotEnoughSpace},
    {ETXTBSY, DefragStatus::InUse},
    {EROFS, DefragStatus::ReadOnlyMount},
    {EINVAL, DefragStatus::NotMovable},
    {EOPNOTSUPP, DefragStatus::NotMovable},
};

// btrfs-progs' default: extents below this size are rewritten.
constexpr uint32_t kBtrfsExtentThreshold = 32u << 20;

}  // namespace

DefragStatus DefragFile::CommitBtrfs(const ByteProgress& progress) {
    const uint64_t size = static_cast<uint64_t>(st_.st_size);
    if (static_cast<uint64_t>(st_.st_blocks) * 512 > FreeBytesFor(fd_)) return Fail(DefragStatus::NotEnoughSpace, ENOSPC);
    if (progress) progress(0, size);
    btrfs_ioctl_defrag_range_args args{};
    args.start = 0;
    args.len = ~0ull;
    // No COMPRESS/NOCOMPRESS flag: compressed extents stay compressed, as the user set them.
    args.flags = BTRFS_DEFRAG_RANGE_START_IO;
    args.extent_thresh = kBtrfsExtentThreshold;
    if (ioctl(fd_, BTRFS_IOC_DEFRAG_RANGE, &args) != 0) {
        int error = errno;
        return Fail(detail::StatusOfErrno(kBtrfsErrors, error), error);
    }
    // START_IO only starts writeback; the new extents are final once it is on disk.
    if (fsync(fd_) != 0) return Fail(DefragStatus::Failed, errno);
    if (progress) progress(size, size);
    return DefragStatus::Done;
}

}  // namespace tessaly::platform
