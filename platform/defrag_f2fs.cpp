// SPDX-License-Identifier: GPL-2.0-or-later
// f2fs: F2FS_IOC_DEFRAGMENT, the kernel relocates the range on writeback.

#include <linux/f2fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/defrag.h"
#include "platform/defrag_internal.h"

namespace tessaly::platform {

namespace {

using detail::ErrnoStatus;

// An errno missing from this table becomes Failed in StatusOfErrno. EPERM and EACCES mean a
// missing privilege here, whereas the btrfs table reads them as no write permission.
constexpr ErrnoStatus kF2fsErrors[] = {
    {EPERM, DefragStatus::NeedsPrivilege},  {EACCES, DefragStatus::NeedsPrivilege},
    {ENOSPC, DefragStatus::NotEnoughSpace}, {EROFS, DefragStatus::ReadOnlyMount},
    {EBUSY, DefragStatus::InUse},           {ETXTBSY, DefragStatus::InUse},
    {EINVAL, DefragStatus::NotMovable},     {EOPNOTSUPP, DefragStatus::NotMovable},
};

}  // namespace

DefragStatus DefragFile::CommitF2fs(const ByteProgress& progress) {
    const uint64_t bs = blockSize_;
    // Rounded up to whole blocks so the tail is included: with 4096-byte blocks, a 10000-byte file
    // gives 12288.
    const uint64_t size = (static_cast<uint64_t>(st_.st_size) + bs - 1) / bs * bs;
    if (progress) progress(0, size);
    f2fs_defragment args{};
    args.start = 0;
    args.len = size;
    if (ioctl(fd_, F2FS_IOC_DEFRAGMENT, &args) != 0) {
        int error = errno;
        return Fail(detail::StatusOfErrno(kF2fsErrors, error), error);
    }
    // The ioctl leaves the relocation to writeback, so the full count is reported only once fsync
    // has succeeded.
    if (fsync(fd_) != 0) return Fail(DefragStatus::Failed, errno);
    if (progress) progress(size, size);
    return DefragStatus::Done;
}

}  // namespace tessaly::platform
