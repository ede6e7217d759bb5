// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/extents.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace tessaly {

platform::FsControlFn g_NtFsControlFile = nullptr;
platform::WaitFn g_WaitForFsControl = nullptr;

void ResolveFsControl() {
    g_NtFsControlFile = &platform::FiemapRetrievalPointers;
    g_WaitForFsControl = &platform::WaitForFsControl;
}

bool OneUnitAtMost(uint64_t allocatedBytes, uint32_t clusterSize) {
    return g_NtFsControlFile == &platform::FiemapRetrievalPointers && clusterSize != 0 &&
           allocatedBytes <= clusterSize;
}

namespace {
// Before any other global object of the engine is built: the registry and the application
// rely on the request being there.
[[maybe_unused]] const bool g_fsControlResolved = (ResolveFsControl(), true);
}  // namespace

void FragmentCounter::Add(Extent& run, bool firstOfRequest, ExtentCounts& counts) {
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

bool BoundEstimatedRuns(ExtentList& extents, std::span<const int64_t> runStarts, ExtentCounts& counts) {
    using platform::run_flags::kEstimated;
    bool changed = false;
    ExtentList bounded;
    std::vector<bool> firstOfRequest;  // as the map's requests began, which the count needs
    bool cut = false;                  // the last run in is the rest of a payload cut short
    for (size_t i = 0; i < extents.size(); ++i) {
        Extent run = extents[i];
        const bool first = i % platform::kRunsPerRequest == 0;
        if (std::exchange(cut, false) && run.isVirtual && run.flags == bounded.back().flags) {
            // The virtual run that held the rest of the payload's logical length already.
            bounded.back().endVcn = run.endVcn;
            bounded.back().clusterCount += run.clusterCount;
            continue;
        }
        const auto inside = std::upper_bound(runStarts.begin(), runStarts.end(), run.lcn);
        const auto end = run.lcn + static_cast<int64_t>(run.clusterCount);
        if (run.isVirtual || !(run.flags & kEstimated) || inside == runStarts.end() || *inside >= end) {
            bounded.push_back(run);
            firstOfRequest.push_back(first);
            continue;
        }
        // Data of an analysed file begins inside the guess: the payload ends before it.
        changed = true;
        const auto kept = static_cast<uint64_t>(*inside - run.lcn);
        Extent rest{run.startVcn + static_cast<int64_t>(kept), run.endVcn, platform::kVirtualLcn, run.clusterCount - kept,
                    true, false, run.flags};
        run.endVcn = rest.startVcn;
        run.clusterCount = kept;
        bounded.push_back(run);
        firstOfRequest.push_back(first);
        bounded.push_back(rest);
        firstOfRequest.push_back(false);
        cut = true;
    }
    if (!changed) return false;
    counts = ExtentCounts{};
    FragmentCounter counter;
    for (size_t i = 0; i < bounded.size(); ++i) counter.Add(bounded[i], firstOfRequest[i], counts);
    extents = std::move(bounded);
    return true;
}

bool QueryOpenedExtents(const platform::FileHandle& file, ExtentCounts& counts, ExtentList& extents,
                        platform::EntryAttributes* attributes) {
    using platform::FsStatus;
    counts = ExtentCounts{};
    extents.clear();
    if (!file.valid() || g_NtFsControlFile == nullptr) return false;

    // One buffer per thread, made once on the heap and never cleared: building its 5,120 runs for
    // every entry cost more than the entry's own request, as thread storage it would be cleared
    // for every thread made, whether it maps anything or not, and cleared once it still cost each
    // reader 120 KiB of pages that most files never reach.
    thread_local const auto storage = std::make_unique_for_overwrite<platform::RetrievalPointersBuffer>();
    platform::RetrievalPointersBuffer& buffer = *storage;
    int64_t nextVcn = 0;
    FragmentCounter counter;
    for (;;) {
        platform::IoStatusBlock ioStatus;
        FsStatus status = g_NtFsControlFile(file, ioStatus, nextVcn, buffer);
        if (status == FsStatus::Pending) {
            if (g_WaitForFsControl == nullptr ||
                g_WaitForFsControl(file, 1000) == platform::WaitResult::Timeout) {
                return false;
            }
            status = ioStatus.status;
        }
        if (status != FsStatus::Success && status != FsStatus::BufferOverflow) return false;

        for (uint32_t i = 0; i < buffer.extentCount; ++i) {
            Extent run;
            run.startVcn = nextVcn;
            run.endVcn = buffer.runs[i].nextVcn;
            run.lcn = buffer.runs[i].lcn;
            run.clusterCount = static_cast<uint64_t>(run.endVcn - run.startVcn);
            run.isVirtual = run.lcn == platform::kVirtualLcn;
            run.flags = buffer.runs[i].flags;
            counter.Add(run, i == 0, counts);
            extents.push_back(run);
            nextVcn = run.endVcn;
        }
        if (status == FsStatus::Success) break;
    }

    // FIEMAP does not report a hole at the end of a file. It matters only for the clusters of
    // an entry that will be shown, so only a fragmented entry pays the stat that finds it, and
    // one whose count is estimated, which may turn out fragmented once the walk is done.
    if (counts.fragments > 1 || !counts.exact) {
        int64_t endVcn = platform::FileEndVcn(file, attributes);
        if (endVcn > nextVcn) {
            Extent tail{nextVcn, endVcn, platform::kVirtualLcn, static_cast<uint64_t>(endVcn - nextVcn), true, false};
            extents.push_back(tail);
            counts.totalClusters += tail.clusterCount;
        }
    }
    return counts.fragments > 1;
}

bool QueryFileExtents(const std::string& path, uint64_t& fragments, uint64_t& totalClusters,
                      uint64_t& allocatedClusters, ExtentList& extents) {
    ExtentCounts counts;
    extents.clear();
    platform::FileHandle file = platform::OpenEntry(path);
    bool fragmented = QueryOpenedExtents(file, counts, extents);
    platform::CloseEntry(file);
    fragments = counts.fragments;
    totalClusters = counts.totalClusters;
    allocatedClusters = counts.allocatedClusters;
    return fragmented;
}

}  // namespace tessaly
