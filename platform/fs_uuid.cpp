// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/fs_uuid.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>

#include <cstdio>

// Not yet in every distribution's kernel headers (Debian 12's are 6.1).
#ifndef FS_IOC_GETFSUUID
struct fsuuid2 {
    __u8 len;
    __u8 uuid[16];
};
#define FS_IOC_GETFSUUID _IOR(0x15, 0, struct fsuuid2)
#endif
// _IOR puts the struct's size into the request number, so padding would turn it into another
// request.
static_assert(sizeof(fsuuid2) == 17);

namespace tessaly::platform {

std::string FileSystemUuid(int fd) {
    fsuuid2 uuid{};
    char text[64];
    // The format below prints exactly 16 bytes, so a UUID of another length falls through to
    // statfs's id.
    if (ioctl(fd, FS_IOC_GETFSUUID, &uuid) == 0 && uuid.len == 16) {
        const unsigned char* u = uuid.uuid;
        std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
                      u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
        return text;
    }
    struct statfs info {};
    if (fstatfs(fd, &info) != 0) return {};
    unsigned fsid[2];
    static_assert(sizeof fsid == sizeof info.f_fsid);
    __builtin_memcpy(fsid, &info.f_fsid, sizeof fsid);
    // An id of zeros tells no file system from another, so it counts as no answer.
    if (fsid[0] == 0 && fsid[1] == 0) return {};
    // Zero-padded to eight digits each: 0x1a2b and 0x3c give "fsid:00001a2b0000003c".
    std::snprintf(text, sizeof text, "fsid:%08x%08x", fsid[0], fsid[1]);
    return text;
}

}  // namespace tessaly::platform
