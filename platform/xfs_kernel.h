// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The xfs ioctls, which Debian 12 ships only with xfslibs-dev (and COMMIT_RANGE not at all), laid
// out as the kernel reads them, with their request numbers checked.

#include <linux/ioctl.h>

#include <cstdint>

namespace tessaly::platform::kernel {

// The extent map (XFS_IOC_GETBMAPX): an array whose first element asks (offsets and lengths in
// 512-byte units) and whose others answer.
struct GetBmapX {
    int64_t offset;
    int64_t block;  // -1 a hole, -2 delayed allocation
    int64_t length;
    int32_t count;
    int32_t entries;
    int32_t inFlags;
    int32_t outFlags;
    int32_t unused[2];
};
static_assert(sizeof(GetBmapX) == 48);
constexpr unsigned long kXfsGetBmapX = _IOWR('X', 56, unsigned char[32]);  // sized by struct getbmap
static_assert(kXfsGetBmapX == 0xC0205838);
constexpr int32_t kBmapPrealloc = 0x4, kBmapDelalloc = 0x8, kBmapNoHoles = 0x10;
constexpr int32_t kBmapOutPrealloc = 0x1, kBmapOutDelalloc = 0x2, kBmapOutLast = 0x4, kBmapOutShared = 0x8;
constexpr int64_t kBasicBlock = 512;

// Defragmentation: the swap of a file's extents with a donor's, and the exchange of ranges.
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

// XFS_IOC_FSGEOMETRY (v5): only the feature flags are read.
struct XfsFsopGeom {
    uint32_t head[8];    // blocksize ... imaxpct
    uint64_t counts[4];  // datablocks ... logstart
    unsigned char uuid[16];
    uint32_t sunit;
    uint32_t swidth;
    int32_t version;
    uint32_t flags;
    uint32_t tail[4];  // logsectsize ... logsunit
    uint32_t sick;
    uint32_t checked;
    uint64_t reserved[17];
};
static_assert(sizeof(XfsFsopGeom) == 256);
constexpr unsigned long kXfsFsGeometry = _IOR('X', 126, XfsFsopGeom);
static_assert(kXfsFsGeometry == 0x8100587E);
constexpr uint32_t kXfsGeomFlagRmapbt = 1u << 19;

}  // namespace tessaly::platform::kernel
