// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The kernel's reverse map of a file system (FS_IOC_GETFSMAP, CAP_SYS_ADMIN): who owns each
// range of the device. On xfs made with rmapbt=1 every data extent names its inode and its place
// in the file, so that every file's map can be made from one read of it, no file opened.

#include <linux/fsmap.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/extent_source.h"

namespace tessaly::platform {

// Hands each record of the map of the file system fd lives on to visit, in the kernel's order
// (by device, then place), recordsPerCall at a time; visit returns false to stop. 0, or the
// errno of the refusal: ENOTTY or EOPNOTSUPP where there is no such map, EPERM without the right.
int ReadFsmap(int fd, const std::function<bool(const struct fsmap&)>& visit, uint32_t recordsPerCall = 1024);

// The data extents of every file of an xfs volume, from its reverse map.
class XfsReverseMap final : public InodeExtents {
public:
    // 0, or an errno: ENOTTY off xfs, EOPNOTSUPP where the map does not name the owners (no
    // rmapbt) or file data lies on a realtime device, EPERM without the right.
    int Read(int fd);
    // Whether fd lies on a volume whose reverse map Read reads (xfs), by one statfs; errno says
    // why not (ENOTTY: another file system).
    [[nodiscard]] static bool ReadsVolumeOf(int fd);

    [[nodiscard]] size_t extents() const { return extents_.size(); }

    // The runs FIEMAP gives the inode's data: unwritten extents flagged, and with sharing each
    // extent cut where another file's (or another place of the same file's) data begins or ends
    // over it, shared where it does, as FIEMAP cuts it.
    InodeAnswer ReadRuns(uint64_t inode, uint32_t clusterSize, bool withSharing, int fd, RunSink& sink) const override;

private:
    struct DataExtent {
        uint64_t inode, logical, physical, length;
        bool unwritten;
    };
    struct Range {
        uint64_t start, end;  // bytes on the device
    };
    // By inode, then by place in the file; the files of one extent only in onePiece_, which is
    // all their count needs.
    std::vector<DataExtent> extents_;
    std::vector<uint64_t> onePiece_;
    std::vector<Range> shared_;  // in order, apart from each other
};

}  // namespace tessaly::platform
