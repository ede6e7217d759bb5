// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// An entry's cluster map as runs, and its fragment count.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/entry.h"
#include "platform/fscontrol.h"

namespace tessaly {

struct Extent {
    int64_t startVcn = 0;
    int64_t endVcn = 0;  // exclusive: the next run's startVcn
    int64_t lcn = 0;     // platform::kVirtualLcn for a run without clusters
    uint64_t clusterCount = 0;
    bool isVirtual = false;
    bool isFragmented = false;  // discontiguous with the real run before it; never set on a virtual run
    uint8_t flags = 0;          // platform::run_flags: shared, compressed, unwritten, delayed, ...
};

using ExtentList = std::vector<Extent>;

// The process-wide retrieval-pointer request and the wait for a pending one; set once during
// static initialisation, replaced only by tests that put a fake file system underneath.
extern platform::FsControlFn g_NtFsControlFile;
extern platform::WaitFn g_WaitForFsControl;
void ResolveFsControl();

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
class FragmentCounter {
public:
    void Add(Extent& run, bool firstOfRequest, ExtentCounts& counts);

private:
    bool previousDiscontiguous_ = false;
    bool expectedLcnSet_ = false;
    int64_t expectedLcn_ = 0;
};

// A payload whose length on disk is estimated reaches up to the file's next payload, over
// whatever lies between. runStarts: where runs of the analysed files begin on disk, sorted. Each
// estimated real run ends at the first of them inside it, the rest going to the virtual run
// after it, and the counts are made again. False, with nothing changed, where none lies inside.
bool BoundEstimatedRuns(ExtentList& extents, std::span<const int64_t> runStarts, ExtentCounts& counts);

// Whether an entry of this many allocated bytes (delayed allocation included) can be told
// unfragmented without its map: at most one allocation unit cannot lie in two pieces. Only the
// kernel's own maps obey that; a request replaced by a test answers what it likes.
bool OneUnitAtMost(uint64_t allocatedBytes, uint32_t clusterSize);

// Reads the runs of an opened entry, counts fragments and clusters; true when fragmented.
// extents is cleared first and keeps its capacity, so a caller that reuses one list allocates
// nothing for entries that turn out contiguous.
// A fragmented entry whose size the handle does not give is stat'ed for the hole at its end;
// where attributes is given, that stat fills them as well (see platform::FileEndVcn).
bool QueryOpenedExtents(const platform::FileHandle& file, ExtentCounts& counts, ExtentList& extents,
                        platform::EntryAttributes* attributes = nullptr);

// Full path, without a trailing slash.
bool QueryFileExtents(const std::string& path, uint64_t& fragments, uint64_t& totalClusters,
                      uint64_t& allocatedClusters, ExtentList& extents);

}  // namespace tessaly
