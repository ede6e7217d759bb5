// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// An entry's cluster map as runs, and its fragment count.
//
// The model's words, which File Information shows, for the platform's (ExtentRun):
// - cluster: the allocation unit, the file system's block size (FIGETBSZ); every count below is
//   in clusters, where FIEMAP counts bytes.
// - VCN (virtual cluster number): a cluster's place within the file, the run's logical place.
// - LCN (logical cluster number): a cluster's place on the volume, the run's physical place. A run
//   without clusters on disk (a hole, data not placed yet, inline data, the part of a compressed
//   extent's logical length beyond its payload) has the LCN -1 and is called virtual.
// - request: kRunsPerRequest runs in file order; the count starts each one afresh.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/entry.h"
#include "platform/extent_source.h"

namespace tessaly {

// The LCN of a virtual run.
inline constexpr int64_t kVirtualLcn = platform::kNoPhysical;

struct Extent {
    int64_t startVcn = 0;
    int64_t endVcn = 0;  // exclusive: the next run's startVcn
    int64_t lcn = 0;     // kVirtualLcn for a run without clusters
    uint64_t clusterCount = 0;
    bool isVirtual = false;
    bool isFragmented = false;  // discontiguous with the real run before it; never set on a virtual run
    uint8_t flags = 0;          // platform::run_flags: shared, compressed, unwritten, delayed, ...
};

using ExtentList = std::vector<Extent>;

// The count has always taken a map in requests of this many runs and started each afresh: the
// first run of a request is never counted apart, so that counts stay what users compared before.
inline constexpr uint32_t kRunsPerRequest = 5120;

struct ExtentCounts {
    uint64_t fragments = 1;
    uint64_t totalClusters = 0;
    uint64_t allocatedClusters = 0;
    bool shared = false;  // some run is shared with another file or a snapshot
    bool exact = true;    // false when a compressed payload's on-disk length had to be estimated
};

// The fragment count of a map, run by run in file order: a run that is not where the last real
// run ended starts a fragment, and so does the next real run that does not go on from it; a run
// that goes on from the last real run never does, whatever its flags, as the kernel splits one
// piece on disk into records that lie end to end where its flags change (written, unwritten) and
// at the longest extent a record holds (32,768 blocks on ext4, 2^21 - 1 on xfs). The first run of
// each request of kRunsPerRequest runs is never counted apart. Sets each run's isFragmented.
// The second clause is what still counts a request's first run, which is never marked, when the
// piece before it lay apart; a virtual run between them ends that.
class FragmentCounter {
public:
    // Inline: it runs for every run of every file mapped.
    void Add(Extent& run, bool firstOfRequest, ExtentCounts& counts);
    // Whether the run at this place in its file's map begins a request.
    static bool BeginsRequest(size_t index) { return index % kRunsPerRequest == 0; }

private:
    bool previousDiscontiguous_ = false;
    bool expectedLcnSet_ = false;
    int64_t expectedLcn_ = 0;
};

inline void FragmentCounter::Add(Extent& run, bool firstOfRequest, ExtentCounts& counts) {
    if (run.isVirtual) {
        previousDiscontiguous_ = false;
    } else {
        // Runs are split by their flags (written and unwritten parts of one extent): a run that
        // goes on where the one before it ended is the same piece, and the piece keeps its mark
        // for the run that follows.
        const bool continues = expectedLcnSet_ && run.lcn == expectedLcn_;
        run.isFragmented = !firstOfRequest && expectedLcnSet_ && !continues;
        if (run.isFragmented || (previousDiscontiguous_ && !continues)) ++counts.fragments;
        if (!continues) previousDiscontiguous_ = run.isFragmented;
        expectedLcn_ = run.lcn + static_cast<int64_t>(run.clusterCount);
        expectedLcnSet_ = true;
        counts.allocatedClusters += run.clusterCount;
    }
    if (run.flags & platform::run_flags::kShared) counts.shared = true;
    if (run.flags & platform::run_flags::kEstimated) counts.exact = false;
    counts.totalClusters += run.clusterCount;
}

// A payload whose length on disk is estimated reaches up to the file's next payload, over
// whatever lies between. runStarts: where runs of the analysed files begin on disk, sorted. Each
// estimated real run ends at the first of them inside it, the rest going to the virtual run
// after it, and the counts are made again. False, with nothing changed, where none lies inside.
bool BoundEstimatedRuns(ExtentList& extents, std::span<const int64_t> runStarts, ExtentCounts& counts);

// Whether an entry of this many allocated bytes (delayed allocation included) can be told
// unfragmented without its map: at most one allocation unit cannot lie in two pieces, where the
// source's maps obey that (the kernel's do).
bool OneUnitAtMost(const platform::ExtentSource& source, uint64_t allocatedBytes, uint32_t clusterSize);

// Reads the runs of an opened entry from source, counts fragments and clusters; true when
// fragmented. extents is cleared first and keeps its capacity, so a caller that reuses one list
// allocates nothing for entries that turn out contiguous.
// A fragmented entry whose size the handle does not give is stat'ed for the hole at its end;
// where attributes is given, that stat fills them as well (see platform::FileEndVcn).
bool QueryOpenedExtents(const platform::ExtentSource& source, const platform::FileHandle& file, ExtentCounts& counts,
                        ExtentList& extents, platform::EntryAttributes* attributes = nullptr);

// The same of an inode's runs from maps read whole before the walk (fd: any descriptor on the
// volume, for what the maps ask the kernel). endVcn, where not -1, is the first VCN after the
// file's last byte, for the hole at its end. Runs only when the maps could tell them.
platform::InodeAnswer QueryInodeExtents(const platform::InodeExtents& maps, uint64_t inode, int fd,
                                        uint32_t clusterSize, bool withSharing, int64_t endVcn, ExtentCounts& counts,
                                        ExtentList& extents);

// Full path, without a trailing slash.
bool QueryFileExtents(const std::string& path, uint64_t& fragments, uint64_t& totalClusters,
                      uint64_t& allocatedClusters, ExtentList& extents,
                      const platform::ExtentSource& source = platform::KernelExtents());

}  // namespace tessaly
