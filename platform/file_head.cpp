// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/file_head.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/open_beneath.h"

namespace tessaly::platform {

namespace {
// Both branches leave the reason for a failure in errno, which ReadFileHead reads to choose its
// second try.
int Open(const std::string& path, bool folder, int flags) {
    if (folder) return open(path.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return OpenRegularAt(AT_FDCWD, path.c_str(), flags);
}
}  // namespace

FileHead ReadFileHead(const std::string& path, bool folder) {
    FileHead head;
    // O_NOATIME is the owner's or root's: reading the head must not mark the file read.
    int fd = Open(path, folder, O_RDONLY | O_NOATIME | O_NONBLOCK);
    // Only EPERM, the refusal of O_NOATIME to a non-owner, earns a second try; errno then tells of
    // that one.
    if (fd < 0 && errno == EPERM) fd = Open(path, folder, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        head.error = errno;
        return head;
    }
    struct stat status {};
    // From here on a failed call leaves its field's default, and error stays 0.
    if (fstat(fd, &status) == 0) head.device = status.st_dev;
    if (!folder) {
        const ssize_t n = pread(fd, head.bytes, sizeof head.bytes, 0);
        // A failed pread gives -1, which cast to size_t would be a huge length; it counts as 0
        // bytes, like an empty file.
        head.length = n > 0 ? static_cast<size_t>(n) : 0;
    }
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) head.noCopyOnWrite = (flags & FS_NOCOW_FL) != 0;
    close(fd);
    return head;
}

}  // namespace tessaly::platform
