// SPDX-License-Identifier: GPL-2.0-or-later
// xfs: the file's data is copied into a preallocated donor, and the kernel then points the file
// at the donor's blocks (FIDEDUPERANGE; without reflink XFS_IOC_COMMIT_RANGE, else
// XFS_IOC_SWAPEXT where that survives a power cut), refusing when the file changed after the copy
// began.

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/defrag.h"
#include "platform/defrag_internal.h"
#include "platform/xfs_kernel.h"

namespace tessaly::platform {

namespace {

using detail::ErrnoStatus;

constexpr ErrnoStatus kXfsErrors[] =
    {
        {EBUSY, DefragStatus::InUse},
        {EFAULT, DefragStatus::InUse},  // SWAPEXT: the file's size no longer matches the donor's
        {ETXTBSY, DefragStatus::InUse},
        {EPERM, DefragStatus::Immutable},
        {ENOSPC, DefragStatus::NotEnoughSpace},
        {EOPNOTSUPP, DefragStatus::NotMovable},
        {EINVAL, DefragStatus::NotMovable},  // the forks still differ, or a layout SWAPEXT cannot take
};

// False with errno 0 when progress said stop.
bool CopyAll(int from, int to, uint64_t offset, uint64_t length, std::vector<char>& buffer, uint64_t& done,
             uint64_t total, const DefragFile::ByteProgress& progress) {
    while (length > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
        ssize_t got = pread(from, buffer.data(), want, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got == 0;  // shrunk meanwhile: the exchange will refuse
        for (ssize_t put = 0; put < got;) {
            ssize_t n =
                pwrite(to, buffer.data() + put, static_cast<size_t>(got - put), static_cast<off_t>(offset) + put);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            put += n;
        }
        offset += static_cast<uint64_t>(got);
        length -= static_cast<uint64_t>(got);
        done += static_cast<uint64_t>(got);
        if (progress && !progress(std::min(done, total), total)) {
            errno = 0;
            return false;
        }
    }
    return true;
}

// xfs only swaps extents when both inodes' attribute forks leave the data fork the same room,
// so the donor gets the file's attributes, as xfs_fsr does. Best effort: the donor is thrown away.
void CopyXattrs(int from, int to) {
    ssize_t size = flistxattr(from, nullptr, 0);
    if (size <= 0) return;
    std::vector<char> names(static_cast<size_t>(size));
    size = flistxattr(from, names.data(), names.size());
    if (size <= 0) return;
    std::vector<char> value;
    for (ssize_t at = 0; at < size;) {
        const char* name = names.data() + at;
        at += static_cast<ssize_t>(std::strlen(name)) + 1;
        ssize_t length = fgetxattr(from, name, nullptr, 0);
        if (length < 0) continue;
        value.resize(static_cast<size_t>(length));
        length = fgetxattr(from, name, value.data(), value.size());
        if (length >= 0) fsetxattr(to, name, value.data(), static_cast<size_t>(length), 0);
    }
}

bool HasAttrFork(int fd) {
    struct fsxattr attributes {};
    return ioctl(fd, FS_IOC_FSGETXATTR, &attributes) == 0 && (attributes.fsx_xflags & FS_XFLAG_HASATTR);
}

bool SameTimes(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec && a.st_size == b.st_size;
}

}  // namespace

// A nameless donor has no attribute fork, while xfs gives one to every inode made by name
// (measured: an empty fork at byte 192 of a 512-byte inode); SWAPEXT refuses (EINVAL) when the
// two data forks then hold different numbers of extents inline, as for files of 13-20 extents.
// As xfs_fsr does for its donor, an attribute of its own grows the donor's fork until the kernel
// takes the exchange: each refusal changes nothing, and 8 more bytes move the fork by one step.
bool DefragFile::GrowXfsDonorAttrFork() {
    constexpr unsigned kMostBytes = 320;  // beyond this the attribute no longer sits in the inode
    if (donorAttrBytes_ >= kMostBytes || !HasAttrFork(fd_)) return false;
    const unsigned next = donorAttrBytes_ == 0 ? 1 : donorAttrBytes_ + 8;
    const std::vector<char> value(next, 'x');
    if (fsetxattr(donorFd_, "user.tessaly-fork", value.data(), value.size(), 0) != 0) return false;
    donorAttrBytes_ = next;
    return true;
}

void DefragFile::PrepareXfsDonor() {
    // With quotas on, xfs swaps only between inodes of one owner.
    if (geteuid() == 0 && fchown(donorFd_, st_.st_uid, st_.st_gid) != 0) { /* quotas off: fine */
    }
    CopyXattrs(fd_, donorFd_);
}

DefragStatus DefragFile::CopyIntoDonor(const ByteProgress& progress) {
    const uint64_t size = static_cast<uint64_t>(st_.st_size);
    // 8 MiB a piece: read and written in a few milliseconds, so Cancel is read often.
    std::vector<char> buffer(static_cast<size_t>(std::max<uint64_t>(PerCall(8u << 20), 1u << 16)));
    uint64_t done = 0;
    // Holes stay holes: only data ranges are read (unwritten ranges read as zeros anyway).
    off_t at = 0;
    while (static_cast<uint64_t>(at) < size) {
        off_t data = lseek(fd_, at, SEEK_DATA);
        if (data < 0) break;  // ENXIO: only a hole is left
        off_t hole = lseek(fd_, data, SEEK_HOLE);
        if (hole < 0) hole = static_cast<off_t>(size);
        if (!CopyAll(fd_, donorFd_, static_cast<uint64_t>(data), static_cast<uint64_t>(hole - data), buffer, done, size,
                     progress)) {
            return errno == 0 ? Fail(DefragStatus::Cancelled, 0) : Fail(DefragStatus::Failed, errno);
        }
        at = hole;
    }
    if (fdatasync(donorFd_) != 0) return Fail(DefragStatus::Failed, errno);
    StepReached(DonorStep::Copied);
    return DefragStatus::Done;
}

// On kernel 7.3 a power cut once XFS_IOC_SWAPEXT of a file whose extents no longer fit in its
// inode has reached the log leaves the volume unmountable: log recovery rejects the donor's inode
// (xfs_dinode_verify, error -117), after an fsync as after a sync (measured 5 of 5, and from 100
// extents up; 8 extents and file systems with the reverse-mapping btree came back). A freeze after
// the swap only narrows that window. FIDEDUPERANGE instead remaps the file, a range at a time,
// onto the donor's blocks with the reflink's own logged steps, and only where the kernel finds the
// bytes equal under its locks, so a writer's change is never replaced; it keeps mtime and ctime.
// A cut at any point came back mounted, whole and clean. A range remapped before a cut holds the
// same bytes as before, so the file is whole however far it got.
DefragStatus DefragFile::DedupeOntoDonorBlocks(const ByteProgress& progress, bool& unsupported) {
    unsupported = false;
    const uint64_t size = static_cast<uint64_t>(st_.st_size);
    std::vector<detail::ByteRange> ranges;
    for (const Range& r : ranges_) {
        // The kernel takes a range's last block only when the range ends at the end of the file.
        const uint64_t to = std::min(r.offset + r.length, size);
        if (to > r.offset) ranges.push_back({r.offset, to - r.offset});
    }
    constexpr int kDiffers = ECANCELED;  // no errno of the call: the bytes differ
    auto dedupe = [&](uint64_t offset, uint64_t length, uint64_t& done) {
        // One target after the header's flexible array.
        alignas(file_dedupe_range) unsigned char storage[sizeof(file_dedupe_range) + sizeof(file_dedupe_range_info)]{};
        auto* request = reinterpret_cast<file_dedupe_range*>(storage);
        request->src_offset = offset;
        request->src_length = length;
        request->dest_count = 1;
        file_dedupe_range_info& info = request->info[0];
        info.dest_fd = fd_;
        info.dest_offset = offset;
        done = 0;
        if (ioctl(donorFd_, FIDEDUPERANGE, request) != 0) return errno;
        if (info.status == FILE_DEDUPE_RANGE_DIFFERS) return kDiffers;
        if (info.status < 0) return -info.status;
        done = info.bytes_deduped;
        return 0;
    };
    // The kernel compares both ranges page by page: 256 MiB at most keeps a call short.
    const detail::PieceOutcome outcome =
        detail::RunInPieces(ranges, blockSize_, PerCall(256ull << 20), dedupe, progress);
    if (outcome.stopped) return Fail(DefragStatus::Cancelled, 0);
    const int error = outcome.error;
    if (error == 0) return DefragStatus::Done;
    // A writer that truncated the file meanwhile makes the kernel refuse the range past the new end.
    struct stat now {};
    if (fstat(fd_, &now) == 0 && now.st_size != st_.st_size) return Fail(DefragStatus::InUse, error);
    if (outcome.done == 0 && (error == EOPNOTSUPP || error == ENOTTY || error == EINVAL || error == EXDEV)) {
        unsupported = true;  // no reflink on this file system
        return DefragStatus::Done;
    }
    if (error == kDiffers) return Fail(DefragStatus::InUse, EBUSY);
    return Fail(detail::StatusOfErrno(kXfsErrors, error), error);
}

DefragStatus DefragFile::CommitXfs(const ByteProgress& progress) {
    // The freshness snapshot is taken before the copy, so any write after it makes the kernel
    // refuse the exchange (EBUSY) and the file stays as the writer left it.
    kernel::XfsCommitRange commit{};
    bool commitRange = ioctl(fd_, kernel::kXfsStartCommit, &commit) == 0;
    struct stat snapshot {};
    if (fstat(fd_, &snapshot) != 0) return Fail(DefragStatus::Failed, errno);
    if (!SameTimes(snapshot, st_)) return Fail(DefragStatus::InUse, EBUSY);

    DefragStatus copied = CopyIntoDonor(progress);
    if (copied != DefragStatus::Done) return copied;
    struct stat now {};
    if (fstat(fd_, &now) != 0) return Fail(DefragStatus::Failed, errno);
    if (!SameTimes(now, snapshot)) return Fail(DefragStatus::InUse, EBUSY);

    bool noReflink = false;
    if (DefragStatus status = DedupeOntoDonorBlocks(progress, noReflink); status != DefragStatus::Done) return status;
    if (!noReflink) return FinishXfs();

    // Without reflink: the exchange-range commit, atomic and with its own freshness check, came
    // back from every cut (it updates mtime and ctime). START_COMMIT answers even without the
    // exchange-range feature (measured on 6.18 with an xfsprogs 6.1 file system); the commit
    // itself then says EOPNOTSUPP.
    int result = -1;
    errno = EOPNOTSUPP;
    if (commitRange) {
        commit.file1Fd = donorFd_;
        commit.file1Offset = 0;
        commit.file2Offset = 0;
        commit.length = static_cast<uint64_t>(st_.st_size);
        commit.flags = kernel::kXfsExchangeToEof;
        result = ioctl(fd_, kernel::kXfsCommitRange, &commit);
    }
    if (result != 0 && errno != EOPNOTSUPP && errno != ENOTTY) {
        int error = errno;
        return Fail(detail::StatusOfErrno(kXfsErrors, error), error);
    }
    if (result == 0) return FinishXfs();

    // SWAPEXT last, and only where its recovery held: with the reverse-mapping btree the kernel
    // swaps extent by extent instead of swapping the forks. It keeps mtime and ctime (measured);
    // its kernel check compares the mtime and ctime snapshot taken before the copy.
    kernel::XfsFsopGeom geometry{};
    if (ioctl(fd_, kernel::kXfsFsGeometry, &geometry) != 0 || !(geometry.flags & kernel::kXfsGeomFlagRmapbt)) {
        return Fail(DefragStatus::NotPowerCutSafe, EOPNOTSUPP);
    }
    kernel::XfsSwapext swap{};
    swap.version = 0;
    swap.fdTarget = fd_;
    swap.fdTmp = donorFd_;
    swap.offset = 0;
    swap.length = st_.st_size;
    swap.stat.ino = snapshot.st_ino;
    swap.stat.size = snapshot.st_size;
    swap.stat.mtime = {snapshot.st_mtim.tv_sec, static_cast<int32_t>(snapshot.st_mtim.tv_nsec)};
    swap.stat.ctime = {snapshot.st_ctim.tv_sec, static_cast<int32_t>(snapshot.st_ctim.tv_nsec)};
    swap.stat.atime = {snapshot.st_atim.tv_sec, static_cast<int32_t>(snapshot.st_atim.tv_nsec)};
    result = ioctl(fd_, kernel::kXfsSwapext, &swap);
    while (result != 0 && errno == EINVAL && GrowXfsDonorAttrFork()) {
        if (progress && !progress(static_cast<uint64_t>(st_.st_size), static_cast<uint64_t>(st_.st_size))) {
            return Fail(DefragStatus::Cancelled, 0);
        }
        result = ioctl(fd_, kernel::kXfsSwapext, &swap);
    }
    if (result != 0) {
        int error = errno;
        return Fail(detail::StatusOfErrno(kXfsErrors, error), error);
    }
    return FinishXfs();
}

DefragStatus DefragFile::FinishXfs() {
    StepReached(DonorStep::Exchanged);
    ReleaseDonor();
    if (fsync(fd_) != 0) return Fail(DefragStatus::Failed, errno);
    return DefragStatus::Done;
}

}  // namespace tessaly::platform
