// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The one FIEMAP loop, and the translation of its records into runs.
//
// Words used from here up, in FIEMAP terms:
// - cluster: the allocation unit, the file system's block size (FIGETBSZ); every count below is
//   in clusters, where FIEMAP counts bytes.
// - VCN (virtual cluster number): a cluster's place within the file, fe_logical / cluster.
// - LCN (logical cluster number): a cluster's place on the volume, fe_physical / cluster. A run
//   without clusters on disk (a hole, data not placed yet, inline data, the part of a compressed
//   extent's logical length beyond its payload) has the LCN -1 and is called virtual.
// - run: clusters that follow each other both in the file and on disk, from one FIEMAP record or
//   several (ext4 splits an extent between records differently from call to call, xfs at 8 GiB),
//   with the same flags. A run is given by where the next one starts (its NextVcn) and its LCN.
// - request (chunk): up to kRunsPerRequest runs, beginning at a VCN; the next request starts where
//   the last run of a full one ended.

#include <linux/fiemap.h>

#include <cstdint>
#include <functional>

#include "platform/fscontrol.h"

namespace tessaly::platform {

// Asks for one FIEMAP answer into `request` (header filled in, room for fm_extent_count
// records); 0 or an errno. The kernel's is an ioctl; tests answer with canned records.
using FiemapCall = std::function<int(struct fiemap& request)>;

FiemapCall KernelFiemap(int fd);

// xfs keeps a folder's blocks in extents too, but answers FIEMAP for folders with EOPNOTSUPP;
// XFS_IOC_GETBMAPX reports them. This asks it and answers as FIEMAP would.
FiemapCall XfsBmapAsFiemap(int fd);

// Reads the records from byte `start` to the end of the file in calls of up to 292 records, as
// e2fsprogs' filefrag does: one 16 KiB buffer per thread, EINTR retried, done at the record
// flagged LAST, at an answer without records, or at an answer that does not get past the last
// one. visit returns false to stop early. False, with errno set, when a request failed.
bool ReadFiemapRecords(const FiemapCall& ask, uint64_t start, uint32_t requestFlags,
                       const std::function<bool(const struct fiemap_extent&)>& visit);
bool ReadFiemapRecords(int fd, uint64_t start, uint32_t requestFlags,
                       const std::function<bool(const struct fiemap_extent&)>& visit);

// The on-disk length of a compressed record's payload, when it can be known; the kernel's reads
// btrfs's extent items.
using PayloadLength = std::function<bool(const struct fiemap_extent& record, uint64_t& diskBytes)>;

// One request of runs from startingVcn: exactly kRunsPerRequest runs and BufferOverflow while
// more follow, each run complete (records continuing it are read ahead, across FIEMAP answers if
// need be); Success with the rest at the end of the records. A compressed payload is a real run
// of its on-disk length and the rest of its logical length a virtual run; where payloadLength
// does not know that length, the distance to the next payload bounds it and both runs are
// flagged estimated.
FsStatus TranslateFiemap(const FiemapCall& ask, uint32_t clusterSize, int64_t startingVcn,
                         RetrievalPointersBuffer& out, const PayloadLength& payloadLength = {});

}  // namespace tessaly::platform
