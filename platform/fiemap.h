// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The one FIEMAP loop, and the runs its records make (see ExtentRun): a gap before a record, and
// a record without a known place on disk, are virtual runs; records that continue each other
// logically and physically, with the same flags, are one run.

#include <linux/fiemap.h>

#include <cstdint>
#include <functional>
#include <span>

#include "platform/extent_source.h"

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

// The runs of the records that ask answers, each handed to sink once complete (records
// continuing it are read ahead, across FIEMAP answers if need be). A compressed payload is a
// real run of its on-disk length and the rest of its logical length a virtual run; where
// payloadLength does not know that length, the distance to the next payload bounds it and both
// runs are flagged estimated. False, with errno set, when a request failed.
bool FiemapRuns(const FiemapCall& ask, uint32_t clusterSize, RunSink& sink, const PayloadLength& payloadLength = {});

// The same of records already read, in file order (the btrfs tree's, made as FIEMAP makes them).
bool RecordRuns(std::span<const struct fiemap_extent> records, uint32_t clusterSize, RunSink& sink,
                const PayloadLength& payloadLength = {});

}  // namespace tessaly::platform
