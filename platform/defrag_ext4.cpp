// SPDX-License-Identifier: GPL-2.0-or-later
// ext4: EXT4_IOC_MOVE_EXT swaps the file's blocks with a preallocated donor's, a chunk at a time.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/defrag.h"
#include "platform/defrag_internal.h"
#include "platform/defrag_kernel.h"

namespace tessaly::platform {

namespace {

using detail::ErrnoStatus;

constexpr ErrnoStatus kExt4Errors[] = {
    {EBUSY, DefragStatus::InUse},
    {ETXTBSY, DefragStatus::InUse},
    {EPERM, DefragStatus::Immutable},
    {EOPNOTSUPP, DefragStatus::NotMovable},
    {ENOSPC, DefragStatus::NotEnoughSpace},
};

// Big enough that a file of any size needs few calls, small enough that progress moves.
constexpr uint64_t kMoveChunkBytes = 32ull << 20;

}  // namespace

DefragStatus DefragFile::CommitExt4(const ByteProgress& progress) {
    uint64_t total = 0;
    for (const Range& r : ranges_) total += r.length;
    uint64_t done = 0;
    const uint64_t bs = blockSize_;
    const uint64_t chunkBlocks = std::max<uint64_t>(1, kMoveChunkBytes / bs);
    for (const Range& r : ranges_) {
        uint64_t block = r.offset / bs;
        uint64_t left = r.length / bs;
        int busyTries = 0;
        while (left > 0) {
            kernel::MoveExtent move{};
            move.donorFd = static_cast<uint32_t>(donorFd_);
            move.origStart = block;
            move.donorStart = block;
            move.len = std::min(left, chunkBlocks);
            // With the range's pages in the page cache, 6.18 moved 32 MiB in 8 s instead of 0.6 s
            // (e4defrag alike): drop the clean ones first; dirty pages of a writer stay.
            posix_fadvise(fd_, static_cast<off_t>(block * bs), static_cast<off_t>(move.len * bs), POSIX_FADV_DONTNEED);
            int answer = ioctl(fd_, kernel::kExt4MoveExt, &move);
            int error = errno;
            // A call that fails part way still reports what it moved; asking again for those
            // blocks would swap them back out of the file (measured: 798 -> 799 after an EBUSY).
            uint64_t moved = std::min(move.movedLen, move.len);
            block += moved;
            left -= moved;
            done += moved * bs;
            if (moved > 0 && progress) progress(done, total);
            if (answer != 0) {
                if (error == EINTR) continue;
                // Another writer holds pages of the range (EBUSY): try the rest of it again shortly.
                if (error == EBUSY && ++busyTries <= 5) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                if (error == EINVAL) {
                    struct stat now {};
                    // A shorter file than at the start: someone truncated it meanwhile.
                    if (fstat(fd_, &now) == 0 && now.st_size < st_.st_size) return Fail(DefragStatus::InUse, error);
                    return Fail(done == 0 ? DefragStatus::NotMovable : DefragStatus::Failed, error);
                }
                return Fail(detail::StatusOfErrno(kExt4Errors, error), error);
            }
            if (moved == 0) return Fail(DefragStatus::Failed, EIO);  // never spin on no progress
            busyTries = 0;
        }
    }
    if (fsync(fd_) != 0) return Fail(DefragStatus::Failed, errno);
    return DefragStatus::Done;
}

}  // namespace tessaly::platform
