// SPDX-License-Identifier: GPL-2.0-or-later
// Naming why a move left a file as it was. The errno alone misleads: a writer that truncates the
// file under an ext4 move gets ENODATA from older kernels and a call that moves nothing and
// returns 0 from 7.3; EPERM came for a file whose only attribute was "e" (extents).
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/defrag_internal.h"

namespace tessaly::platform::detail {

namespace {

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

bool SameLook(const FileLook& a, const FileLook& b) {
    return a.size == b.size && SameTime(a.mtime, b.mtime) && SameTime(a.ctime, b.ctime) && a.data == b.data;
}

bool LookAt(int fd, uint64_t blockSize, uint64_t end, FileLook& look) {
    struct stat st {};
    std::vector<RawExtent> extents;
    if (fstat(fd, &st) != 0 || !ReadFiemap(fd, false, extents)) return false;
    look.size = st.st_size;
    look.mtime = st.st_mtim;
    look.ctime = st.st_ctim;
    look.data = DataRanges(extents, blockSize, 0, end);
    return true;
}

bool ReadAttributes(int fd, unsigned& attributes) {
    int flags = 0;  // the kernel reads and writes an int, whatever the request's type says
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
    attributes = static_cast<unsigned>(flags);
    return true;
}

SecondLook LookAgain(int fd, const FileLook& before, uint64_t blockSize) {
    SecondLook look;
    FileLook now;
    const uint64_t size = before.size > 0 ? static_cast<uint64_t>(before.size) : 0;
    const uint64_t end = (size + blockSize - 1) / blockSize * blockSize;
    // A file the kernel no longer describes is not called changed on that alone.
    look.changed = LookAt(fd, blockSize, end, now) && !SameLook(before, now);
    look.attributesKnown = ReadAttributes(fd, look.attributes);
    return look;
}

DefragStatus NameRefusal(DefragStatus byErrno, int error, const SecondLook& look) {
    if (look.changed) return DefragStatus::InUse;
    if (error == 0) return DefragStatus::Refused;
    if (byErrno == DefragStatus::Immutable) {
        const bool said = look.attributesKnown && (look.attributes & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
        return said ? DefragStatus::Immutable : DefragStatus::Refused;
    }
    return byErrno;
}

}  // namespace tessaly::platform::detail
