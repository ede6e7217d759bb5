// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/extents.h"

#include <memory>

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
    bool previousDiscontiguous = false;
    bool expectedLcnSet = false;
    int64_t expectedLcn = 0;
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
            if (run.isVirtual) {
                previousDiscontiguous = false;
            } else {
                // Runs are split by their flags (written and unwritten parts of one extent): a run
                // that goes on where the one before it ended is the same piece, and the piece keeps
                // its mark for the run that follows.
                const bool continues = expectedLcnSet && run.lcn == expectedLcn;
                run.isFragmented = i != 0 && expectedLcnSet && !continues;
                if (run.isFragmented || (previousDiscontiguous && !continues)) ++counts.fragments;
                if (!continues) previousDiscontiguous = run.isFragmented;
                expectedLcn = run.lcn + static_cast<int64_t>(run.clusterCount);
                expectedLcnSet = true;
                counts.allocatedClusters += run.clusterCount;
            }
            if (run.flags & platform::run_flags::kShared) counts.shared = true;
            if (run.flags & platform::run_flags::kEstimated) counts.exact = false;
            extents.push_back(run);
            counts.totalClusters += run.clusterCount;
            nextVcn = run.endVcn;
        }
        if (status == FsStatus::Success) break;
    }

    // FIEMAP does not report a hole at the end of a file. It matters only for the clusters of
    // an entry that will be shown, so only a fragmented entry pays the stat that finds it.
    if (counts.fragments > 1) {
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
