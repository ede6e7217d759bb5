// SPDX-License-Identifier: GPL-2.0-or-later
// What every file system's defragmentation shares: opening the file safely below the volume,
// the donor, and the choice of each file system's part (defrag_ext4.cpp, defrag_xfs.cpp,
// defrag_btrfs.cpp, defrag_f2fs.cpp).
#include "platform/defrag.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>

#include "platform/defrag_internal.h"
#include "platform/defrag_kernel.h"
#include "platform/filesystems.h"
#include "platform/open_beneath.h"

namespace tessaly::platform {

namespace {

using detail::ErrnoStatus;

constexpr ErrnoStatus kOpenErrors[] = {
    {EACCES, DefragStatus::NoWritePermission}, {EROFS, DefragStatus::ReadOnlyMount},
    {EPERM, DefragStatus::Immutable},          {ETXTBSY, DefragStatus::InUse},
    {EWOULDBLOCK, DefragStatus::InUse},        {EBUSY, DefragStatus::InUse},
    {ELOOP, DefragStatus::NotRegular},         {ENXIO, DefragStatus::NotRegular},
    {EISDIR, DefragStatus::NotRegular},        {EFTYPE, DefragStatus::NotRegular},
    {ENOENT, DefragStatus::Vanished},          {EXDEV, DefragStatus::Vanished},
};

// A subvolume snapshotted read-only refuses writes on a writable mount (EROFS on open). Asked of
// any inode in it, and by any user (SUBVOL_GETFLAGS answers only for the subvolume's root).
bool InReadOnlySubvolume(int fd) {
    btrfs_ioctl_get_subvol_info_args info{};
    return ioctl(fd, BTRFS_IOC_GET_SUBVOL_INFO, &info) >= 0 && (info.flags & BTRFS_ROOT_SUBVOL_RDONLY);
}

}  // namespace

DefragMethod DefragMethodOf(int fd) {
    const FileSystem* fs = FileSystemOf(fd);
    return fs ? fs->defrag : DefragMethod::None;
}

const char* DefragMethodName(DefragMethod method) {
    switch (method) {
        case DefragMethod::Ext4MoveExtents:
            return "EXT4_IOC_MOVE_EXT";
        case DefragMethod::XfsExchange:
            return "FIDEDUPERANGE / XFS_IOC_COMMIT_RANGE / XFS_IOC_SWAPEXT";
        case DefragMethod::BtrfsDefragRange:
            return "BTRFS_IOC_DEFRAG_RANGE";
        case DefragMethod::F2fsDefragment:
            return "F2FS_IOC_DEFRAGMENT";
        case DefragMethod::None:
            break;
    }
    return "none";
}

std::string FileSystemTypeName(int fd) {
    struct statfs info {};
    if (fstatfs(fd, &info) != 0) return "unknown";
    if (const FileSystem* fs = FileSystemWithMagic(static_cast<uint32_t>(info.f_type))) return fs->name;
    char text[16];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(info.f_type));
    return text;
}

uint64_t FreeBytesFor(int fd) {
    struct statvfs info {};
    if (fstatvfs(fd, &info) != 0) return 0;
    // btrfs has no blocks reserved for root; its f_bfree counts unallocated space that only
    // metadata can take in the end (measured: 19,256 blocks free, f_bavail 0, with data full).
    struct statfs type {};
    const bool btrfs = fstatfs(fd, &type) == 0 && static_cast<uint32_t>(type.f_type) == BTRFS_SUPER_MAGIC;
    uint64_t blocks = geteuid() == 0 && !btrfs ? info.f_bfree : info.f_bavail;
    return blocks * info.f_frsize;
}

bool IsReadOnlyMount(int fd) {
    struct statvfs info {};
    return fstatvfs(fd, &info) == 0 && (info.f_flag & ST_RDONLY);
}

VolumeIdentity IdentifyVolume(int volumeFd) {
    VolumeIdentity volume;
    volume.rootFd = volumeFd;
    if (volumeFd >= 0) volume.mount = MountOf(volumeFd);
    volume.ok = volume.mount.known;
    return volume;
}

// Closed as soon as the file holds the moved data: xfs then drops the donor's share of the blocks.
void DefragFile::ReleaseDonor() {
    if (donorFd_ < 0) return;
    close(donorFd_);
    donorFd_ = -1;
    StepReached(DonorStep::Released);
}

DefragFile::~DefragFile() { Close(); }

void DefragFile::Close() {
    for (int* fd : {&donorFd_, &fd_, &folderFd_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

DefragStatus DefragFile::Fail(DefragStatus status, int error) {
    errno_ = error;
    return status;
}

DefragStatus DefragFile::Open(const VolumeIdentity& volume, const std::string& relativeFolder, const std::string& name,
                              const std::function<void()>& beforeOpen, bool checkWriters) {
    Close();
    leaseError_ = 0;
    if (!volume.ok) return Fail(DefragStatus::Vanished, EBADF);
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return Fail(DefragStatus::NotRegular, EINVAL);
    }
    folderFd_ = OpenBeneath(volume.rootFd, relativeFolder.empty() ? "." : relativeFolder, O_RDONLY | O_DIRECTORY);
    if (folderFd_ < 0) {
        int error = errno;
        return Fail(error == EACCES ? DefragStatus::NoWritePermission : DefragStatus::Vanished, error);
    }
    if (OnOtherMount(volume.mount, MountOf(folderFd_))) return Fail(DefragStatus::Vanished, EXDEV);

    struct stat before {};
    if (fstatat(folderFd_, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail(DefragStatus::Vanished, errno);
    }
    if (!S_ISREG(before.st_mode)) return Fail(DefragStatus::NotRegular, 0);
    if (IsReadOnlyMount(folderFd_)) return Fail(DefragStatus::ReadOnlyMount, EROFS);
    method_ = DefragMethodOf(folderFd_);
    if (method_ == DefragMethod::None) return Fail(DefragStatus::NoInterface, EOPNOTSUPP);

    if (beforeOpen) beforeOpen();
    if (checkWriters) {
        // The kernel grants a read lease only while no one has the file open for writing: the
        // one sign of a writer, such as a log held open with O_APPEND, between its writes. The
        // lease is let go before our own open for writing, which would break it.
        const int probe = OpenRegularBeneath(folderFd_, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
        if (probe >= 0) {
            if (fcntl(probe, F_SETLEASE, F_RDLCK) == 0) {
                fcntl(probe, F_SETLEASE, F_UNLCK);
            } else if (errno == EAGAIN) {
                close(probe);
                return Fail(DefragStatus::OpenForWriting, EAGAIN);
            } else {
                leaseError_ = errno;  // not the owner without CAP_LEASE, or leases turned off
            }
            close(probe);
        }
    }
    // O_NONBLOCK: a lease holder makes the open fail at once instead of waiting for the break.
    // Only a regular file: the name may have become a FIFO or a device since the check above.
    fd_ = OpenRegularBeneath(folderFd_, name, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (fd_ < 0) {
        int error = errno;
        DefragStatus status = detail::StatusOfErrno(kOpenErrors, error);
        // A read-only open tells more: a btrfs snapshot refuses writes with EROFS, and EPERM
        // means immutable or append-only only when the attributes say so.
        if ((error == EROFS && method_ == DefragMethod::BtrfsDefragRange) || status == DefragStatus::Immutable) {
            int probe = OpenRegularBeneath(folderFd_, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
            if (error == EROFS && probe >= 0 && InReadOnlySubvolume(probe)) status = DefragStatus::ReadOnlySnapshot;
            if (status == DefragStatus::Immutable) {
                detail::SecondLook look;
                look.attributesKnown = probe >= 0 && detail::ReadAttributes(probe, look.attributes);
                status = detail::NameRefusal(status, error, look);
            }
            if (probe >= 0) close(probe);
        }
        return Fail(status, error);
    }
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    if (fstat(fd_, &st_) != 0) return Fail(DefragStatus::Failed, errno);
    if (!S_ISREG(st_.st_mode)) return Fail(DefragStatus::NotRegular, 0);
    if (OnOtherMount(volume.mount, MountOf(fd_))) return Fail(DefragStatus::Vanished, EXDEV);

    // e4defrag leaves alone what another program has locked.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd_, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) return Fail(DefragStatus::InUse, EAGAIN);

    int blockSize = 0;
    if (ioctl(fd_, FIGETBSZ, &blockSize) != 0 || blockSize <= 0) blockSize = static_cast<int>(st_.st_blksize);
    blockSize_ = static_cast<uint32_t>(blockSize);
    return DefragStatus::Done;
}

bool DefragFile::HasSharedExtents() const { return detail::AnyExtentFlagged(fd_, FIEMAP_EXTENT_SHARED); }
bool DefragFile::HasCompressedExtents() const { return detail::AnyExtentFlagged(fd_, FIEMAP_EXTENT_ENCODED); }

bool FileHasSharedExtents(const VolumeIdentity& volume, const std::string& relativeFolder, const std::string& name,
                          const std::function<void()>& beforeOpen) {
    if (!volume.ok || name.empty() || name.find('/') != std::string::npos) return false;
    int folder = OpenBeneath(volume.rootFd, relativeFolder.empty() ? "." : relativeFolder, O_RDONLY | O_DIRECTORY);
    if (folder < 0) return false;
    // Only a regular file is opened: opening a device or a FIFO can act on it.
    struct stat st {};
    int fd = -1;
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        if (beforeOpen) beforeOpen();
        fd = OpenRegularBeneath(folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    }
    close(folder);
    if (fd < 0) return false;
    // A read-only snapshot's files cannot be touched, so there is nothing to agree to for them.
    bool shared = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && detail::AnyExtentFlagged(fd, FIEMAP_EXTENT_SHARED) &&
                  !InReadOnlySubvolume(fd);
    close(fd);
    return shared;
}

DefragStatus DefragFile::MakeDonor(bool allowUnsharing, const ByteProgress& keepGoing) {
    if (method_ != DefragMethod::Ext4MoveExtents && method_ != DefragMethod::XfsExchange) {
        return DefragStatus::Done;  // the kernel rewrites in place
    }
    if (donorFd_ >= 0) close(donorFd_);
    donorFd_ = -1;
    donorAttrBytes_ = 0;
    if (fsync(fd_) != 0) return Fail(DefragStatus::Failed, errno);
    std::vector<detail::RawExtent> extents;
    if (!detail::ReadFiemap(fd_, true, extents)) return Fail(DefragStatus::NotMovable, errno);

    const uint64_t bs = blockSize_;
    const uint64_t end = (static_cast<uint64_t>(st_.st_size) + bs - 1) / bs * bs;
    // xfs exchanges the whole data fork, so space preallocated past the end (fallocate
    // --keep-size) would go with the donor unless the donor has it too; ext4 moves only the
    // blocks asked for and leaves that space where it is.
    const bool keepBeyondEof = method_ == DefragMethod::XfsExchange;
    ranges_.clear();
    beyondEof_.clear();
    bool shared = false;
    for (const detail::RawExtent& e : extents) {
        if (e.flags & (FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_NOT_ALIGNED)) {
            return Fail(DefragStatus::NotMovable, EOPNOTSUPP);
        }
        if (e.flags & FIEMAP_EXTENT_SHARED) shared = true;
    }
    for (const detail::ByteRange& r : detail::DataRanges(extents, bs, 0, end)) ranges_.push_back({r.offset, r.length});
    if (keepBeyondEof) {
        for (const detail::ByteRange& r : detail::DataRanges(extents, bs, end, UINT64_MAX)) {
            beyondEof_.push_back({r.offset, r.length});
        }
    }
    uint64_t allocated = 0;
    for (const Range& r : ranges_) allocated += r.length;
    uint64_t preallocated = 0;
    for (const Range& r : beyondEof_) preallocated += r.length;
    if (shared && !allowUnsharing) return Fail(DefragStatus::SharedExtents, 0);
    if (allocated == 0) return Fail(DefragStatus::NoLongerFragmented, 0);
    if (allocated + preallocated > FreeBytesFor(fd_)) return Fail(DefragStatus::NotEnoughSpace, ENOSPC);

    // The donor's blocks come near the folder; O_TMPFILE means no name exists at any moment, so
    // a kill at any point leaves nothing behind and no folder's times change. A file system
    // that refuses it (EOPNOTSUPP) gets no named stand-in: the file is left with the reason.
    donorFd_ = openat(folderFd_, ".", O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (donorFd_ < 0) {
        int error = errno;
        if (error == EACCES) return Fail(DefragStatus::NoWritePermission, error);
        return Fail(error == EOPNOTSUPP || error == EISDIR ? DefragStatus::NotMovable : DefragStatus::Failed, error);
    }
    StepReached(DonorStep::Made);
    if (method_ == DefragMethod::XfsExchange) PrepareXfsDonor();
    StepReached(DonorStep::Prepared);
    auto reserve = [&](int mode, const Range& r) {
        if (fallocate(donorFd_, mode, static_cast<off_t>(r.offset), static_cast<off_t>(r.length)) == 0) {
            return DefragStatus::Done;
        }
        const int error = errno;
        return Fail(error == ENOSPC || error == EDQUOT ? DefragStatus::NotEnoughSpace : DefragStatus::NotMovable,
                    error);
    };
    // A file of a million ranges between holes makes a million calls: Cancel is read at each.
    for (const Range& r : ranges_) {
        if (keepGoing && !keepGoing(0, 0)) return Fail(DefragStatus::Cancelled, 0);
        if (const DefragStatus status = reserve(0, r); status != DefragStatus::Done) return status;
    }
    if (ftruncate(donorFd_, st_.st_size) != 0) return Fail(DefragStatus::Failed, errno);
    // After the truncate, which would free them again.
    for (const Range& r : beyondEof_) {
        if (const DefragStatus status = reserve(FALLOC_FL_KEEP_SIZE, r); status != DefragStatus::Done) return status;
    }
    StepReached(DonorStep::Allocated);
    return DefragStatus::Done;
}

DefragStatus DefragFile::CheckRewrite(bool allowUnsharing) {
    return method_ == DefragMethod::BtrfsDefragRange ? CheckBtrfs(allowUnsharing) : DefragStatus::Done;
}

DefragStatus DefragFile::Commit(bool allowUnsharing, const ByteProgress& progress) {
    keptShared_ = false;
    switch (method_) {
        case DefragMethod::Ext4MoveExtents:
            return donorFd_ < 0 ? Fail(DefragStatus::Failed, EBADF) : CommitExt4(progress);
        case DefragMethod::XfsExchange:
            return donorFd_ < 0 ? Fail(DefragStatus::Failed, EBADF) : CommitXfs(progress);
        case DefragMethod::BtrfsDefragRange:
            return CommitBtrfs(allowUnsharing, progress);
        case DefragMethod::F2fsDefragment:
            return CommitF2fs(progress);
        case DefragMethod::None:
            break;
    }
    return Fail(DefragStatus::NoInterface, EOPNOTSUPP);
}

}  // namespace tessaly::platform
