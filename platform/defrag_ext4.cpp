// SPDX-License-Identifier: GPL-2.0-or-later
// ext4: EXT4_IOC_MOVE_EXT swaps the file's blocks with a preallocated donor's, a chunk at a time.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/defrag.h"
#include "platform/defrag_internal.h"
#include "platform/defrag_kernel.h"

namespace tessaly::platform {

namespace {

using detail::ErrnoStatus;

constexpr ErrnoStatus kExt4Errors[] = {
    {EBUSY, DefragStatus::InUse},
    {ETXTBSY, DefragStatus::InUse},
    // No extent left where the move was to go on: a writer truncated the file under it (older
    // kernels; 7.3 moves nothing and returns 0).
    {ENODATA, DefragStatus::InUse},
    {EPERM, DefragStatus::Immutable},  // only when the attributes say so (NameRefusal)
    {EOPNOTSUPP, DefragStatus::NotMovable},
    {ENOSPC, DefragStatus::NotEnoughSpace},
};

// Big enough that a file of any size needs few calls, small enough that progress moves.
constexpr uint64_t kMoveChunkBytes = 32ull << 20;

}  // namespace

DefragStatus DefragFile::CommitExt4(const ByteProgress& progress) {
    const uint64_t bs = blockSize_;
    std::vector<detail::ByteRange> ranges;
    for (const Range& r : ranges_) ranges.push_back({r.offset, r.length});
    auto move = [&](uint64_t offset, uint64_t length, uint64_t& done) {
        kernel::MoveExtent call{};
        call.donorFd = static_cast<uint32_t>(donorFd_);
        call.origStart = offset / bs;
        call.donorStart = offset / bs;
        call.len = length / bs;
        // With the range's pages in the page cache, 6.18 moved 32 MiB in 8 s instead of 0.6 s
        // (e4defrag alike): drop the clean ones first; dirty pages of a writer stay.
        posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
        const int answer = ioctl(fd_, kernel::kExt4MoveExt, &call);
        const int error = answer == 0 ? 0 : errno;
        // A call that fails part way still reports what it moved; asking again for those
        // blocks would swap them back out of the file (measured: 798 -> 799 after an EBUSY).
        done = std::min(call.movedLen, call.len) * bs;
        return error;
    };
    const detail::PieceOutcome outcome = detail::RunInPieces(ranges, bs, PerCall(kMoveChunkBytes), move, progress);
    if (outcome.stopped) return Fail(DefragStatus::Cancelled, 0);
    if (const int error = outcome.error; error != 0 || outcome.stalled) {
        // The file as the donor was made for it: the moves change where its data lie, never its
        // size, its times or which ranges hold data, so any difference is a writer's.
        detail::FileLook before;
        before.size = st_.st_size;
        before.mtime = st_.st_mtim;
        before.ctime = st_.st_ctim;
        before.data = ranges;
        DefragStatus byErrno = detail::StatusOfErrno(kExt4Errors, error);
        if (error == EINVAL) byErrno = outcome.done == 0 ? DefragStatus::NotMovable : DefragStatus::Failed;
        return Fail(detail::NameRefusal(byErrno, error, detail::LookAgain(fd_, before, bs)), error);
    }
    StepReached(DonorStep::Exchanged);
    ReleaseDonor();
    if (fsync(fd_) != 0) return Fail(DefragStatus::Failed, errno);
    return DefragStatus::Done;
}

}  // namespace tessaly::platform
