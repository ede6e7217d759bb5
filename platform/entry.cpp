// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/entry.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include <linux/openat2.h>

#include "platform/open_beneath.h"

namespace tessaly::platform {

namespace {

constexpr int kBaseOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

EntryType TypeFromMode(mode_t mode) {
    if (S_ISREG(mode)) return EntryType::File;
    if (S_ISDIR(mode)) return EntryType::Folder;
    return EntryType::Other;
}

// Out of line, so that the listing of names whose type is known sets up no stat's room.
[[gnu::noinline]] bool TypeByStat(int folderFd, const char* name, EntryType& type) {
    struct stat st {};
    if (fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    type = TypeFromMode(st.st_mode);
    return true;
}

// The type the listing gives, or, where the file system leaves it out (ext4 without filetype,
// old xfs), the entry's own. False when the entry has vanished since the listing.
bool TypeOfListed(int folderFd, const char* name, unsigned char listedType, EntryType& type) {
    switch (listedType) {
        case DT_REG:
            type = EntryType::File;
            return true;
        case DT_DIR:
            type = EntryType::Folder;
            return true;
        case DT_UNKNOWN:
            return TypeByStat(folderFd, name, type);
        default:
            type = EntryType::Other;
            return true;
    }
}

bool IsDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

FileTime ToFileTime(const struct statx_timestamp& t) {
    return FileTime(std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_nsec / 1000));
}

struct LinuxDirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// One name below dirFd: the name itself, no link, no other mount. Kernels before openat2 take the
// component walk of OpenBeneath.
int OpenOneBeneath(int dirFd, const char* name, int flags) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_BENEATH;
    long fd = syscall(SYS_openat2, dirFd, name, &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    return OpenBeneath(dirFd, name, flags);
}

// Large enough for a few hundred entries per call, so a small folder takes one read and the
// one that says the end.
constexpr long kListingBuffer = 32 * 1024;

// The buffer of the last listing a thread ended, kept for its next one: a walk lists every
// folder, and 32 KiB taken from the heap and given back for each one cost as much as reading a
// small folder.
thread_local std::unique_ptr<char[]> t_spareListingBuffer;

}  // namespace

EntryReader::EntryReader(int folderFd)
    : fd_(folderFd), buffer_(t_spareListingBuffer ? t_spareListingBuffer.release() : new char[kListingBuffer]) {}

EntryReader::~EntryReader() {
    if (!t_spareListingBuffer)
        t_spareListingBuffer.reset(buffer_);
    else
        delete[] buffer_;
}

bool EntryReader::Next(DirEntry& entry) {
    for (;;) {
        if (offset_ >= size_) {
            if (end_ || fd_ < 0) return false;
            long n = syscall(SYS_getdents64, fd_, buffer_, kListingBuffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                end_ = true;
                if (n < 0) error_ = errno;
                return false;
            }
            size_ = n;
            offset_ = 0;
        }
        const auto* d = reinterpret_cast<const LinuxDirent64*>(buffer_ + offset_);
        offset_ += d->d_reclen;
        const char* name = d->d_name;
        if (IsDotOrDotDot(name)) continue;
        if (!TypeOfListed(fd_, name, d->d_type, entry.type)) continue;  // vanished
        // The kernel pads a record to 8 bytes after the name's NUL: the name ends in its last 8.
        constexpr size_t kNameAt = offsetof(LinuxDirent64, d_name);
        size_t length = d->d_reclen > kNameAt + 8 ? d->d_reclen - kNameAt - 8 : 0;
        while (name[length] != '\0') ++length;
        entry.name = std::string_view(name, length);
        entry.inode = d->d_ino;
        return true;
    }
}

int OpenFolderAt(int parentFd, const char* name, bool& tryNoAtime, bool passOnly) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
    if (passOnly) return OpenOneBeneath(parentFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (tryNoAtime) {
        int fd = OpenOneBeneath(parentFd, name, kFlags | O_NOATIME);
        if (fd >= 0 || errno != EPERM) return fd;
        tryNoAtime = false;
    }
    return OpenOneBeneath(parentFd, name, kFlags);
}

int OpenFolderBeneath(int topFd, const std::string& path, bool& tryNoAtime) {
    if (path.size() < PATH_MAX) return OpenFolderAt(topFd, path.c_str(), tryNoAtime);
    // The kernel takes at most PATH_MAX bytes: OpenBeneath passes the path in pieces.
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
    if (tryNoAtime) {
        int fd = OpenBeneath(topFd, path, kFlags | O_NOATIME);
        if (fd >= 0 || errno != EPERM) return fd;
        tryNoAtime = false;
    }
    return OpenBeneath(topFd, path, kFlags);
}

int OpenFolderPath(const std::string& path, bool& tryNoAtime, bool passOnly) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // A final "/" would make the kernel follow a link in the last place despite O_NOFOLLOW.
    std::string name = path;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (passOnly) return open(name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (tryNoAtime) {
        int fd = open(name.c_str(), kFlags | O_NOATIME);
        if (fd >= 0 || errno != EPERM) return fd;
        tryNoAtime = false;
    }
    return open(name.c_str(), kFlags);
}

bool StatFolderAt(int dirFd, const char* name, FolderAttributes& attributes) {
    struct statx sx;  // not cleared, for every folder: a statx that succeeds writes all of it
    if (statx(dirFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC,
              STATX_TYPE | STATX_NLINK | STATX_BLOCKS | STATX_MNT_ID, &sx) != 0) {
        return false;
    }
    attributes.isFolder = S_ISDIR(sx.stx_mode);
    attributes.linkCount = sx.stx_nlink;
    if (sx.stx_mask & STATX_BLOCKS) attributes.allocatedBytes = sx.stx_blocks * 512;
    if (sx.stx_mask & STATX_MNT_ID) attributes.mount = {sx.stx_mnt_id, true};
    return true;
}

void RaiseOpenFileLimit() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct rlimit limit {};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    });
}

FileHandle OpenEntryAt(int dirFd, const char* name, EntryType type, uint32_t clusterSize) {
    FileHandle file;
    if (type != EntryType::File && type != EntryType::Folder) return file;
    const int flags = kBaseOpenFlags | (type == EntryType::Folder ? O_DIRECTORY : 0);
    // Below a folder, a folder entry is opened only on the folder's own mount.
    const int fd = type == EntryType::File ? OpenRegularAt(dirFd, name, flags)
                   : dirFd != AT_FDCWD     ? OpenOneBeneath(dirFd, name, flags)
                                           : openat(dirFd, name, flags);
    if (fd < 0) return file;
    file.fd = fd;
    file.clusterSize = clusterSize ? clusterSize : ClusterSizeOf(fd);
    return file;
}

FileHandle OpenEntry(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return {};
    return OpenEntryAt(AT_FDCWD, path.c_str(), TypeFromMode(st.st_mode), 0);
}

void CloseEntry(FileHandle& file) {
    if (file.fd >= 0) close(file.fd);
    file.fd = -1;
}

uint32_t ClusterSizeOf(int fd) {
    int size = 0;
    if (ioctl(fd, FIGETBSZ, &size) != 0 || size <= 0) return 0;
    return static_cast<uint32_t>(size);
}

uint64_t FolderLinkCount(const std::string& folderPath) {
    struct statx sx {};
    if (statx(AT_FDCWD, folderPath.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_NLINK, &sx) != 0) return 0;
    return sx.stx_nlink;
}

int64_t FileEndVcn(const FileHandle& file, EntryAttributes* attributes) {
    if (!file.valid() || file.clusterSize == 0) return -1;
    uint64_t size = static_cast<uint64_t>(file.size);
    if (file.size < 0 && attributes != nullptr) {
        if (!StatOpenedEntry(file.fd, *attributes)) return -1;
        size = attributes->size;
    } else if (file.size < 0) {
        struct statx sx {};
        if (statx(file.fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_SIZE, &sx) != 0) return -1;
        size = sx.stx_size;
    }
    return static_cast<int64_t>((size + file.clusterSize - 1) / file.clusterSize);
}

namespace {
bool StatEntry(int dirFd, const char* name, int flags, EntryAttributes& attributes) {
    struct statx sx;  // not cleared: a statx that succeeds writes all of it, what was not asked as zero
    constexpr unsigned kMask =
        STATX_TYPE | STATX_INO | STATX_SIZE | STATX_BLOCKS | STATX_MTIME | STATX_ATIME | STATX_BTIME | STATX_MNT_ID;
    if (statx(dirFd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, kMask, &sx) != 0) {
        return false;
    }
    attributes.size = sx.stx_size;
    attributes.type = sx.stx_mask & STATX_TYPE ? TypeFromMode(sx.stx_mode) : EntryType::Other;
    // Unknown counts as "many": the caller then maps the file.
    attributes.allocatedBytes = sx.stx_mask & STATX_BLOCKS ? sx.stx_blocks * 512 : UINT64_MAX;
    attributes.modified = ToFileTime(sx.stx_mtime);
    attributes.accessed = ToFileTime(sx.stx_atime);
    attributes.hasCreated = sx.stx_mask & STATX_BTIME;
    attributes.created = attributes.hasCreated ? ToFileTime(sx.stx_btime) : FileTime{};
    if (sx.stx_mask & STATX_MNT_ID) attributes.mount = {sx.stx_mnt_id, true};
    attributes.inode = sx.stx_mask & STATX_INO ? sx.stx_ino : 0;
    return true;
}
}  // namespace

// Never the trigger of an automount: a folder entry is stat'ed before it is opened.
bool StatEntryAt(int dirFd, const char* name, EntryAttributes& attributes) {
    return StatEntry(dirFd, name, 0, attributes);
}

bool StatOpenedEntry(int fd, EntryAttributes& attributes) { return StatEntry(fd, "", AT_EMPTY_PATH, attributes); }

const std::string& LocalTimeText(FileTime time) {
    using namespace std::chrono;
    const auto seconds = floor<std::chrono::seconds>(time).time_since_epoch().count();
    // The files of one folder mostly share their times to the second, and the three times of
    // one file often agree: the last one is kept, as the zone and the locale's conversion cost
    // more than the rest of the row.
    thread_local struct {
        bool known = false;
        int64_t seconds = 0;
        std::string text;
    } last;
    if (last.known && last.seconds == seconds) return last.text;
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr) {
        last.known = false;
        last.text.clear();
        return last.text;
    }
    char text[128];
    size_t n = strftime(text, sizeof text, "%x %X", &local);
    last.known = true;
    last.seconds = seconds;
    last.text.assign(text, n);
    return last.text;
}

}  // namespace tessaly::platform
