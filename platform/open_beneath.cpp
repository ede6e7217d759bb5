// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/open_beneath.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>

namespace tessaly::platform {

namespace {

// Opens a path relative to a folder descriptor and reads a descriptor's mount id. OpenBeneath
// hands the whole path to the kernel in one openat2 call, and walks it part by part only when that
// call reports ENOSYS. The walk checks links and ".." but not mounts, which is why a caller also
// needs MountIdOf.
long OpenAt2(int dirFd, const char* path, uint64_t flags, uint64_t resolve) {
    open_how how{};
    how.flags = flags;
    how.resolve = resolve;
    return syscall(SYS_openat2, dirFd, path, &how, sizeof how);
}

constexpr uint64_t kBeneathNoLinks = RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_BENEATH;

// OPENAT2_REGULAR: open_how's flags above the 32 bits of open(2), where no header names it yet.
constexpr uint64_t kRegularOnly = uint64_t{1} << 32;

// Whether the kernel knows kRegularOnly: asked once of "/", a folder, which it then refuses with
// EFTYPE; an older kernel refuses the flag itself (EINVAL), one before openat2 the call (ENOSYS).
// Asked on every file's open: a plain load, not a guarded static's call.
std::atomic<int> g_regularOnly{-1};  // -1: not asked yet

[[gnu::noinline]] bool AskRegularOnly() {
    const long fd = OpenAt2(AT_FDCWD, "/", O_RDONLY | O_CLOEXEC | kRegularOnly, 0);
    const bool known = fd < 0 && errno == EFTYPE;
    if (fd >= 0) close(static_cast<int>(fd));
    g_regularOnly.store(known ? 1 : 0, std::memory_order_relaxed);
    return known;
}

inline bool KernelOpensRegularOnly() {
    const int known = g_regularOnly.load(std::memory_order_relaxed);
    return known >= 0 ? known != 0 : AskRegularOnly();
}

// This thread's /proc/thread-self/fd, opened once per thread for the kernels without
// kRegularOnly: the reopen of each mapped file then looks up one name instead of four (10.3
// against 11.5 us a file, measured on ext4, where its open and map alone cost 5.2). The thread's
// own, not the process's: a reader of the walk has a table of descriptors of its own
// (TakePrivateDescriptorTable), and /proc/self/fd shows the main thread's, where the same number
// is another file. A forked child would reach its parent's descriptors through it, so it gives
// it up.
struct ThreadFds {
    int fd = -1;
    ~ThreadFds() {
        if (fd >= 0) close(fd);
    }
};
thread_local ThreadFds t_procFds;

void ForgetProcFds() {
    // In the child, the one thread left is the one that forked: its descriptor is the parent's.
    if (t_procFds.fd >= 0) close(t_procFds.fd);
    t_procFds.fd = -1;
}

int ProcFds() {
    if (t_procFds.fd >= 0) return t_procFds.fd;
    static const bool forgetInChild = pthread_atfork(nullptr, nullptr, ForgetProcFds) == 0;
    if (!forgetInChild) return -1;
    t_procFds.fd = open("/proc/thread-self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return t_procFds.fd;
}

// Opens what an O_PATH descriptor reached, which the caller found a regular file: what it reached
// cannot change, and the open goes through /proc/self/fd, never by the name again.
int ReopenReached(int pathFd, int flags) {
    const int fds = ProcFds();
    char path[40] = "/proc/thread-self/fd/";
    char* name = fds >= 0 ? path : path + 21;
    *std::to_chars(name, path + sizeof path - 1, pathFd).ptr = '\0';
    // The entry is a link: O_NOFOLLOW would refuse it.
    flags = (flags & ~O_NOFOLLOW) | O_CLOEXEC;
    return fds >= 0 ? openat(fds, name, flags) : open(path, flags);
}

// reached: an O_PATH descriptor, or -1 with errno; closed here.
int OpenIfRegular(int reached, int flags) {
    if (reached < 0) return -1;
    struct statx sx;  // not cleared, for every file: a statx that succeeds writes all of it
    int fd = -1;
    int error = EFTYPE;
    if (statx(reached, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE, &sx) != 0) {
        error = errno;
    } else if (S_ISREG(sx.stx_mode)) {
        fd = ReopenReached(reached, flags);
        error = errno;
    }
    close(reached);
    errno = error;
    return fd;
}

}  // namespace

int OpenBeneath(int dirFd, const std::string& path, int flags) {
    // The kernel takes at most PATH_MAX bytes of a path, and the files of a deep tree lie further
    // down: the folders are passed in pieces, each opened beneath the one the piece before reached.
    if (path.size() >= PATH_MAX) {
        const size_t cut = path.rfind('/', PATH_MAX - 1);
        if (cut == std::string::npos || cut == 0) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int folder = OpenBeneath(dirFd, path.substr(0, cut), O_PATH | O_DIRECTORY);
        if (folder < 0) return -1;
        const int fd = OpenBeneath(folder, path.substr(cut + 1), flags);
        const int error = errno;
        close(folder);
        errno = error;
        return fd;
    }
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

int OpenRegularBeneath(int dirFd, const std::string& path, int flags) {
    if (path.size() >= PATH_MAX || !KernelOpensRegularOnly()) {
        return OpenIfRegular(OpenBeneath(dirFd, path, O_PATH | O_NOFOLLOW), flags);
    }
    return static_cast<int>(
        OpenAt2(dirFd, path.c_str(), static_cast<uint64_t>(flags) | O_CLOEXEC | kRegularOnly, kBeneathNoLinks));
}

int OpenRegularAtReaching(int dirFd, const char* name, int flags) {
    return OpenIfRegular(openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC), flags);
}

int OpenRegularAt(int dirFd, const char* name, int flags) {
    if (!KernelOpensRegularOnly()) return OpenRegularAtReaching(dirFd, name, flags);
    return static_cast<int>(
        OpenAt2(dirFd, name, static_cast<uint64_t>(flags) | O_NOFOLLOW | O_CLOEXEC | kRegularOnly, 0));
}

bool TakePrivateDescriptorTable() { return unshare(CLONE_FILES) == 0; }

MountId MountOf(int fd) {
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) != 0) return {};
    if (!(sx.stx_mask & STATX_MNT_ID)) return {};
    return {sx.stx_mnt_id, true};
}

bool OnOtherMount(MountId volume, MountId entry) { return !volume.known || !entry.known || entry.id != volume.id; }

}  // namespace tessaly::platform
