// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/defrag.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/f2fs.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

namespace tessaly::platform {

namespace {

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

// The xfs ioctls, which Debian 12 ships only with xfslibs-dev (and COMMIT_RANGE not at all).
struct XfsBstime {
    int64_t tvSec;
    int32_t tvNsec;
};
struct XfsBstat {
    uint64_t ino;
    uint16_t mode;
    uint16_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint32_t rdev;
    int32_t blksize;
    int64_t size;
    XfsBstime atime;
    XfsBstime mtime;
    XfsBstime ctime;
    int64_t blocks;
    uint32_t xflags;
    int32_t extsize;
    int32_t extents;
    uint32_t gen;
    uint16_t projidLo;
    uint16_t forkoff;
    uint16_t projidHi;
    uint16_t sick;
    uint16_t checked;
    unsigned char pad[2];
    uint32_t cowextsize;
    uint32_t dmevmask;
    uint16_t dmstate;
    uint16_t aextents;
};
static_assert(sizeof(XfsBstat) == 136);
struct XfsSwapext {
    int64_t version;
    int64_t fdTarget;
    int64_t fdTmp;
    int64_t offset;
    int64_t length;
    char pad[16];
    XfsBstat stat;
};
static_assert(sizeof(XfsSwapext) == 192);
constexpr unsigned long kXfsSwapext = _IOWR('X', 109, XfsSwapext);
static_assert(kXfsSwapext == 0xC0C0586D);

struct XfsCommitRange {
    int32_t file1Fd;
    uint32_t pad;
    uint64_t file1Offset;
    uint64_t file2Offset;
    uint64_t length;
    uint64_t flags;
    uint64_t file2Freshness[6];
};
static_assert(sizeof(XfsCommitRange) == 88);
constexpr unsigned long kXfsStartCommit = _IOR('X', 130, XfsCommitRange);
constexpr unsigned long kXfsCommitRange = _IOW('X', 131, XfsCommitRange);
static_assert(kXfsStartCommit == 0x80585882 && kXfsCommitRange == 0x40585883);
constexpr uint64_t kXfsExchangeToEof = 1;

constexpr uint32_t kXfsMagic = 0x58465342;
constexpr uint32_t kF2fsMagic = 0xF2F52010;

static_assert(sizeof(btrfs_ioctl_defrag_range_args) == 48);

// Big enough that a file of any size needs few calls, small enough that progress moves.
constexpr uint64_t kMoveChunkBytes = 32ull << 20;
// btrfs-progs' default: extents below this size are rewritten.
constexpr uint32_t kBtrfsExtentThreshold = 32u << 20;

long OpenAt2(int dirFd, const char* path, uint64_t flags, uint64_t resolve) {
    open_how how{};
    how.flags = flags;
    how.resolve = resolve;
    return syscall(SYS_openat2, dirFd, path, &how, sizeof how);
}

constexpr uint64_t kBeneathNoLinks = RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_BENEATH;

// openat2 keeps the walk below dirFd, off symlinks and on one mount; kernels before 5.6 get a
// component-by-component walk with O_NOFOLLOW, whose mount is checked by the caller.
int OpenBeneath(int dirFd, const std::string& path, int flags) {
    long fd = OpenAt2(dirFd, path.c_str(), static_cast<uint64_t>(flags) | O_CLOEXEC, kBeneathNoLinks);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    int current = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    size_t start = 0;
    while (current >= 0) {
        size_t slash = path.find('/', start);
        std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        bool last = slash == std::string::npos;
        if (part == "..") {
            close(current);
            errno = EXDEV;
            return -1;
        }
        int next = openat(current, part.empty() ? "." : part.c_str(),
                          (last ? flags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
        int saved = errno;
        close(current);
        errno = saved;
        current = next;
        if (last) break;
        start = slash + 1;
    }
    return current;
}

bool MountIdOf(int fd, uint64_t& id) {
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) != 0) return false;
    if (!(sx.stx_mask & STATX_MNT_ID)) return false;
    id = sx.stx_mnt_id;
    return true;
}

struct RawExtent {
    uint64_t logical;
    uint64_t length;
    uint32_t flags;
};

// The file's FIEMAP records, continued past a full buffer as e2fsprogs' filefrag does.
bool ReadFiemap(int fd, bool sync, std::vector<RawExtent>& out) {
    constexpr uint32_t kSlots = 512;
    const size_t bytes = sizeof(fiemap) + kSlots * sizeof(fiemap_extent);
    std::unique_ptr<uint64_t[]> storage(new uint64_t[(bytes + 7) / 8]);
    auto* map = reinterpret_cast<fiemap*>(storage.get());
    out.clear();
    uint64_t start = 0;
    for (;;) {
        std::memset(map, 0, bytes);
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_flags = sync ? FIEMAP_FLAG_SYNC : 0;
        map->fm_extent_count = kSlots;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) return false;
        if (map->fm_mapped_extents == 0) return true;
        for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& e = map->fm_extents[i];
            out.push_back({e.fe_logical, e.fe_length, e.fe_flags});
            if (e.fe_flags & FIEMAP_EXTENT_LAST) return true;
        }
        const fiemap_extent& last = map->fm_extents[map->fm_mapped_extents - 1];
        uint64_t next = last.fe_logical + last.fe_length;
        if (next <= start) return true;  // no progress: never loop on a confused answer
        start = next;
    }
}

bool CopyAll(int from, int to, uint64_t offset, uint64_t length, std::vector<char>& buffer,
             uint64_t& done, uint64_t total, const DefragFile::ByteProgress& progress) {
    while (length > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
        ssize_t got = pread(from, buffer.data(), want, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got == 0;  // shrunk meanwhile: the exchange will refuse
        for (ssize_t put = 0; put < got;) {
            ssize_t n = pwrite(to, buffer.data() + put, static_cast<size_t>(got - put),
                               static_cast<off_t>(offset) + put);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            put += n;
        }
        offset += static_cast<uint64_t>(got);
        length -= static_cast<uint64_t>(got);
        done += static_cast<uint64_t>(got);
        if (progress) progress(std::min(done, total), total);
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

// A donor with a name, as e4defrag and xfs_fsr make theirs: hidden, unique, unlinked at once.
// A kill between the two calls leaves an empty file of that name, mode 0600: nothing is written
// to it before the unlink, and one that cannot be unlinked is not used.
int NamedDonor(int folderFd) {
    std::random_device random;
    char name[64];
    std::snprintf(name, sizeof name, ".tessaly-donor-%08x%08x", random(), random());
    int fd = openat(folderFd, name, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 && unlinkat(folderFd, name, 0) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool SameTimes(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
           a.st_size == b.st_size;
}

}  // namespace

DefragMethod DefragMethodOf(int fd) {
    struct statfs info {};
    if (fstatfs(fd, &info) != 0) return DefragMethod::None;
    switch (static_cast<uint32_t>(info.f_type)) {
        case EXT4_SUPER_MAGIC: return DefragMethod::Ext4MoveExtents;  // ext2/3/4 share it
        case kXfsMagic: return DefragMethod::XfsExchange;
        case static_cast<uint32_t>(BTRFS_SUPER_MAGIC): return DefragMethod::BtrfsDefragRange;
        case kF2fsMagic: return DefragMethod::F2fsDefragment;
        default: return DefragMethod::None;
    }
}

const char* DefragMethodName(DefragMethod method) {
    switch (method) {
        case DefragMethod::Ext4MoveExtents: return "EXT4_IOC_MOVE_EXT";
        case DefragMethod::XfsExchange: return "XFS_IOC_COMMIT_RANGE / XFS_IOC_SWAPEXT";
        case DefragMethod::BtrfsDefragRange: return "BTRFS_IOC_DEFRAG_RANGE";
        case DefragMethod::F2fsDefragment: return "F2FS_IOC_DEFRAGMENT";
        case DefragMethod::None: break;
    }
    return "none";
}

std::string FileSystemTypeName(int fd) {
    struct statfs info {};
    if (fstatfs(fd, &info) != 0) return "unknown";
    switch (static_cast<uint32_t>(info.f_type)) {
        case EXT4_SUPER_MAGIC: return "ext4";
        case kXfsMagic: return "xfs";
        case static_cast<uint32_t>(BTRFS_SUPER_MAGIC): return "btrfs";
        case kF2fsMagic: return "f2fs";
        case MSDOS_SUPER_MAGIC: return "vfat";
        case 0x2011BAB0: return "exfat";
        case 0x7366746E: return "ntfs3";
        case FUSE_SUPER_MAGIC: return "fuse";
        case TMPFS_MAGIC: return "tmpfs";
        default: break;
    }
    char text[16];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(info.f_type));
    return text;
}

uint64_t FreeBytesFor(int fd) {
    struct statvfs info {};
    if (fstatvfs(fd, &info) != 0) return 0;
    uint64_t blocks = geteuid() == 0 ? info.f_bfree : info.f_bavail;
    return blocks * info.f_frsize;
}

bool IsReadOnlyMount(int fd) {
    struct statvfs info {};
    return fstatvfs(fd, &info) == 0 && (info.f_flag & ST_RDONLY);
}

VolumeIdentity IdentifyVolume(int volumeFd) {
    VolumeIdentity volume;
    volume.rootFd = volumeFd;
    volume.ok = volumeFd >= 0 && MountIdOf(volumeFd, volume.mountId);
    return volume;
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

DefragStatus DefragFile::Open(const VolumeIdentity& volume, const std::string& relativeFolder,
                              const std::string& name) {
    Close();
    if (!volume.ok) return Fail(DefragStatus::Vanished, EBADF);
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return Fail(DefragStatus::NotRegular, EINVAL);
    }
    folderFd_ = OpenBeneath(volume.rootFd, relativeFolder.empty() ? "." : relativeFolder,
                            O_RDONLY | O_DIRECTORY);
    if (folderFd_ < 0) {
        int error = errno;
        return Fail(error == EACCES ? DefragStatus::NoWritePermission : DefragStatus::Vanished, error);
    }
    uint64_t mountId = 0;
    if (!MountIdOf(folderFd_, mountId) || mountId != volume.mountId) return Fail(DefragStatus::Vanished, EXDEV);

    struct stat before {};
    if (fstatat(folderFd_, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail(DefragStatus::Vanished, errno);
    }
    if (!S_ISREG(before.st_mode)) return Fail(DefragStatus::NotRegular, 0);
    if (IsReadOnlyMount(folderFd_)) return Fail(DefragStatus::ReadOnlyMount, EROFS);
    method_ = DefragMethodOf(folderFd_);
    if (method_ == DefragMethod::None) return Fail(DefragStatus::NoInterface, EOPNOTSUPP);

    // O_NONBLOCK: a lease holder makes the open fail at once instead of waiting for the break.
    fd_ = OpenBeneath(folderFd_, name, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (fd_ < 0) {
        int error = errno;
        switch (error) {
            case EACCES: return Fail(DefragStatus::NoWritePermission, error);
            case EROFS: return Fail(DefragStatus::ReadOnlyMount, error);
            case EPERM: return Fail(DefragStatus::Immutable, error);
            case ETXTBSY:
            case EWOULDBLOCK:
            case EBUSY: return Fail(DefragStatus::InUse, error);
            case ELOOP:
            case ENXIO:
            case EISDIR: return Fail(DefragStatus::NotRegular, error);
            case ENOENT:
            case EXDEV: return Fail(DefragStatus::Vanished, error);
            default: return Fail(DefragStatus::Failed, error);
        }
    }
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    if (fstat(fd_, &st_) != 0) return Fail(DefragStatus::Failed, errno);
    if (!S_ISREG(st_.st_mode)) return Fail(DefragStatus::NotRegular, 0);
    if (!MountIdOf(fd_, mountId) || mountId != volume.mountId) return Fail(DefragStatus::Vanished, EXDEV);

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

namespace {
bool AnyExtentFlagged(int fd, uint32_t flag) {
    std::vector<RawExtent> extents;
    if (!ReadFiemap(fd, false, extents)) return false;
    return std::any_of(extents.begin(), extents.end(), [flag](const RawExtent& e) { return (e.flags & flag) != 0; });
}
}  // namespace

bool DefragFile::HasSharedExtents() const { return AnyExtentFlagged(fd_, FIEMAP_EXTENT_SHARED); }
bool DefragFile::HasCompressedExtents() const { return AnyExtentFlagged(fd_, FIEMAP_EXTENT_ENCODED); }

bool FileHasSharedExtents(const VolumeIdentity& volume, const std::string& relativeFolder,
                          const std::string& name) {
    if (!volume.ok || name.empty() || name.find('/') != std::string::npos) return false;
    int folder = OpenBeneath(volume.rootFd, relativeFolder.empty() ? "." : relativeFolder, O_RDONLY | O_DIRECTORY);
    if (folder < 0) return false;
    // Only a regular file is opened: opening a device or a FIFO can act on it.
    struct stat st {};
    int fd = -1;
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        fd = OpenBeneath(folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    }
    close(folder);
    if (fd < 0) return false;
    bool shared = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && AnyExtentFlagged(fd, FIEMAP_EXTENT_SHARED);
    close(fd);
    return shared;
}

DefragStatus DefragFile::MakeDonor(bool allowUnsharing, bool likeTheFile) {
    if (method_ != DefragMethod::Ext4MoveExtents && method_ != DefragMethod::XfsExchange) {
        return DefragStatus::Done;  // the kernel rewrites in place
    }
    if (donorFd_ >= 0) close(donorFd_);
    donorFd_ = -1;
    donorNamed_ = false;
    if (fsync(fd_) != 0) return Fail(DefragStatus::Failed, errno);
    std::vector<RawExtent> extents;
    if (!ReadFiemap(fd_, true, extents)) return Fail(DefragStatus::NotMovable, errno);

    const uint64_t bs = blockSize_;
    const uint64_t end = (static_cast<uint64_t>(st_.st_size) + bs - 1) / bs * bs;
    ranges_.clear();
    uint64_t allocated = 0;
    bool shared = false;
    for (const RawExtent& e : extents) {
        if (e.flags & (FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_NOT_ALIGNED)) {
            return Fail(DefragStatus::NotMovable, EOPNOTSUPP);
        }
        if (e.flags & FIEMAP_EXTENT_SHARED) shared = true;
        uint64_t from = e.logical / bs * bs;
        uint64_t to = std::min(end, (e.logical + e.length + bs - 1) / bs * bs);
        if (from >= to) continue;  // preallocated beyond EOF: the move leaves it where it is
        if (!ranges_.empty() && ranges_.back().offset + ranges_.back().length >= from) {
            uint64_t rangeEnd = std::max(ranges_.back().offset + ranges_.back().length, to);
            ranges_.back().length = rangeEnd - ranges_.back().offset;
        } else {
            ranges_.push_back({from, to - from});
        }
    }
    for (const Range& r : ranges_) allocated += r.length;
    if (shared && !allowUnsharing) return Fail(DefragStatus::SharedExtents, 0);
    if (allocated == 0) return Fail(DefragStatus::NoLongerFragmented, 0);
    if (allocated > FreeBytesFor(fd_)) return Fail(DefragStatus::NotEnoughSpace, ENOSPC);

    // The donor's blocks come near the folder; O_TMPFILE means no name exists at any moment, so
    // a kill at any point leaves nothing behind.
    if (!likeTheFile) donorFd_ = openat(folderFd_, ".", O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (likeTheFile || (donorFd_ < 0 && errno != EACCES)) {
        donorFd_ = NamedDonor(folderFd_);
        donorNamed_ = donorFd_ >= 0;
    }
    if (donorFd_ < 0) {
        int error = errno;
        return Fail(error == EACCES ? DefragStatus::NoWritePermission : DefragStatus::Failed, error);
    }
    if (method_ == DefragMethod::XfsExchange) {
        // With quotas on, xfs swaps only between inodes of one owner.
        if (geteuid() == 0 && fchown(donorFd_, st_.st_uid, st_.st_gid) != 0) { /* quotas off: fine */ }
        CopyXattrs(fd_, donorFd_);
    }
    for (const Range& r : ranges_) {
        if (fallocate(donorFd_, 0, static_cast<off_t>(r.offset), static_cast<off_t>(r.length)) != 0) {
            int error = errno;
            return Fail(error == ENOSPC || error == EDQUOT ? DefragStatus::NotEnoughSpace : DefragStatus::NotMovable,
                        error);
        }
    }
    if (ftruncate(donorFd_, st_.st_size) != 0) return Fail(DefragStatus::Failed, errno);
    return DefragStatus::Done;
}

DefragStatus DefragFile::Commit(bool allowUnsharing, const ByteProgress& progress) {
    switch (method_) {
        case DefragMethod::Ext4MoveExtents: return donorFd_ < 0 ? Fail(DefragStatus::Failed, EBADF) : CommitExt4(progress);
        case DefragMethod::XfsExchange: return donorFd_ < 0 ? Fail(DefragStatus::Failed, EBADF) : CommitXfs(progress);
        case DefragMethod::BtrfsDefragRange:
            if (!allowUnsharing && HasSharedExtents()) return Fail(DefragStatus::SharedExtents, 0);
            return CommitBtrfs(progress);
        case DefragMethod::F2fsDefragment: return CommitF2fs(progress);
        case DefragMethod::None: break;
    }
    return Fail(DefragStatus::NoInterface, EOPNOTSUPP);
}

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
            MoveExtent move{};
            move.donorFd = static_cast<uint32_t>(donorFd_);
            move.origStart = block;
            move.donorStart = block;
            move.len = std::min(left, chunkBlocks);
            // With the range's pages in the page cache, 6.18 moved 32 MiB in 8 s instead of 0.6 s
            // (e4defrag alike): drop the clean ones first; dirty pages of a writer stay.
            posix_fadvise(fd_, static_cast<off_t>(block * bs), static_cast<off_t>(move.len * bs), POSIX_FADV_DONTNEED);
            int answer = ioctl(fd_, kExt4MoveExt, &move);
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
                switch (error) {
                    case EBUSY:
                    case ETXTBSY: return Fail(DefragStatus::InUse, error);
                    case EPERM: return Fail(DefragStatus::Immutable, error);
                    case EOPNOTSUPP: return Fail(DefragStatus::NotMovable, error);
                    case ENOSPC: return Fail(DefragStatus::NotEnoughSpace, error);
                    case EINVAL: {
                        struct stat now {};
                        // A shorter file than at the start: someone truncated it meanwhile.
                        if (fstat(fd_, &now) == 0 && now.st_size < st_.st_size) return Fail(DefragStatus::InUse, error);
                        return Fail(done == 0 ? DefragStatus::NotMovable : DefragStatus::Failed, error);
                    }
                    default: return Fail(DefragStatus::Failed, error);
                }
            }
            if (moved == 0) return Fail(DefragStatus::Failed, EIO);  // never spin on no progress
            busyTries = 0;
        }
    }
    if (fsync(fd_) != 0) return Fail(DefragStatus::Failed, errno);
    return DefragStatus::Done;
}

DefragStatus DefragFile::CopyIntoDonor(const ByteProgress& progress) {
    const uint64_t size = static_cast<uint64_t>(st_.st_size);
    std::vector<char> buffer(8u << 20);
    uint64_t done = 0;
    // Holes stay holes: only data ranges are read (unwritten ranges read as zeros anyway).
    off_t at = 0;
    while (static_cast<uint64_t>(at) < size) {
        off_t data = lseek(fd_, at, SEEK_DATA);
        if (data < 0) break;  // ENXIO: only a hole is left
        off_t hole = lseek(fd_, data, SEEK_HOLE);
        if (hole < 0) hole = static_cast<off_t>(size);
        if (!CopyAll(fd_, donorFd_, static_cast<uint64_t>(data), static_cast<uint64_t>(hole - data), buffer,
                     done, size, progress)) {
            return Fail(DefragStatus::Failed, errno);
        }
        at = hole;
    }
    if (fdatasync(donorFd_) != 0) return Fail(DefragStatus::Failed, errno);
    return DefragStatus::Done;
}

DefragStatus DefragFile::CommitXfs(const ByteProgress& progress) {
    // The freshness snapshot is taken before the copy, so any write after it makes the kernel
    // refuse the exchange (EBUSY) and the file stays as the writer left it.
    XfsCommitRange commit{};
    bool commitRange = ioctl(fd_, kXfsStartCommit, &commit) == 0;
    struct stat snapshot {};
    if (fstat(fd_, &snapshot) != 0) return Fail(DefragStatus::Failed, errno);
    if (!SameTimes(snapshot, st_)) return Fail(DefragStatus::InUse, EBUSY);

    DefragStatus copied = CopyIntoDonor(progress);
    if (copied != DefragStatus::Done) return copied;
    struct stat now {};
    if (fstat(fd_, &now) != 0) return Fail(DefragStatus::Failed, errno);
    if (!SameTimes(now, snapshot)) return Fail(DefragStatus::InUse, EBUSY);

    // SWAPEXT first: it keeps the file's mtime and ctime (measured), and its kernel check compares
    // the mtime and ctime snapshot taken before the copy. The commit-range exchange updates both
    // times, so it serves only where SWAPEXT is gone. START_COMMIT answers even without the
    // exchange-range feature (measured on 6.18 with an xfsprogs 6.1 file system); the commit
    // itself then says EOPNOTSUPP.
    XfsSwapext swap{};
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
    int result = ioctl(fd_, kXfsSwapext, &swap);
    if (result != 0 && (errno == EOPNOTSUPP || errno == ENOTTY) && commitRange) {
        commit.file1Fd = donorFd_;
        commit.file1Offset = 0;
        commit.file2Offset = 0;
        commit.length = static_cast<uint64_t>(st_.st_size);
        commit.flags = kXfsExchangeToEof;
        result = ioctl(fd_, kXfsCommitRange, &commit);
    }
    if (result != 0) {
        int error = errno;
        switch (error) {
            case EBUSY:
            case EFAULT:  // SWAPEXT: the file's size no longer matches the donor's
            case ETXTBSY: return Fail(DefragStatus::InUse, error);
            case EPERM: return Fail(DefragStatus::Immutable, error);
            case ENOSPC: return Fail(DefragStatus::NotEnoughSpace, error);
            case EINVAL:
                // xfs gives the inodes it creates by name an attribute fork when a security module
                // is loaded, but not O_TMPFILE ones; SWAPEXT refuses (EINVAL) when the two data
                // forks then differ too much for the file's extents (measured: 13-20 extents).
                if (!donorNamed_ && HasAttrFork(fd_)) return Fail(DefragStatus::DonorUnlikeFile, error);
                return Fail(DefragStatus::NotMovable, error);
            case EOPNOTSUPP: return Fail(DefragStatus::NotMovable, error);
            default: return Fail(DefragStatus::Failed, error);
        }
    }
    if (fsync(fd_) != 0) return Fail(DefragStatus::Failed, errno);
    return DefragStatus::Done;
}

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
        switch (error) {
            case EPERM:
            case EACCES: return Fail(DefragStatus::NoWritePermission, error);
            case ENOSPC: return Fail(DefragStatus::NotEnoughSpace, error);
            case ETXTBSY: return Fail(DefragStatus::InUse, error);
            case EROFS: return Fail(DefragStatus::ReadOnlyMount, error);
            case EINVAL:
            case EOPNOTSUPP: return Fail(DefragStatus::NotMovable, error);
            default: return Fail(DefragStatus::Failed, error);
        }
    }
    // START_IO only starts writeback; the new extents are final once it is on disk.
    if (fsync(fd_) != 0) return Fail(DefragStatus::Failed, errno);
    if (progress) progress(size, size);
    return DefragStatus::Done;
}

DefragStatus DefragFile::CommitF2fs(const ByteProgress& progress) {
    const uint64_t bs = blockSize_;
    const uint64_t size = (static_cast<uint64_t>(st_.st_size) + bs - 1) / bs * bs;
    if (progress) progress(0, size);
    f2fs_defragment args{};
    args.start = 0;
    args.len = size;
    if (ioctl(fd_, F2FS_IOC_DEFRAGMENT, &args) != 0) {
        int error = errno;
        switch (error) {
            case EPERM:
            case EACCES: return Fail(DefragStatus::NeedsPrivilege, error);
            case ENOSPC: return Fail(DefragStatus::NotEnoughSpace, error);
            case EROFS: return Fail(DefragStatus::ReadOnlyMount, error);
            case EBUSY:
            case ETXTBSY: return Fail(DefragStatus::InUse, error);
            case EINVAL:
            case EOPNOTSUPP: return Fail(DefragStatus::NotMovable, error);
            default: return Fail(DefragStatus::Failed, error);
        }
    }
    if (fsync(fd_) != 0) return Fail(DefragStatus::Failed, errno);
    if (progress) progress(size, size);
    return DefragStatus::Done;
}

}  // namespace tessaly::platform
