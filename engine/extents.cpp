// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/extents.h"

#include <algorithm>
#include <utility>

namespace tessaly {

bool OneUnitAtMost(const platform::ExtentSource& source, uint64_t allocatedBytes, uint32_t clusterSize) {
    return clusterSize != 0 && allocatedBytes <= clusterSize && source.OneClusterIsOnePiece();
}

bool BoundEstimatedRuns(ExtentList& extents, std::span<const int64_t> runStarts, ExtentCounts& counts) {
    using platform::run_flags::kEstimated;
    bool changed = false;
    ExtentList bounded;
    std::vector<bool> firstOfRequest;  // as the map's requests began, which the count needs
    bool cut = false;                  // the last run in is the rest of a payload cut short
    for (size_t i = 0; i < extents.size(); ++i) {
        Extent run = extents[i];
        const bool first = FragmentCounter::BeginsRequest(i);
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
        Extent rest{run.startVcn + static_cast<int64_t>(kept),
                    run.endVcn,
                    kVirtualLcn,
                    run.clusterCount - kept,
                    true,
                    false,
                    run.flags};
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

namespace {

// Makes the model's runs of the source's, counting them as they come.
class CountingSink final : public platform::RunSink {
public:
    CountingSink(ExtentCounts& counts, ExtentList& extents) : counts_(counts), extents_(extents) {}

    void Add(const platform::ExtentRun& run) override {
        Extent& extent = extents_.emplace_back();
        extent.startVcn = run.logical;
        extent.endVcn = run.logical + run.length;
        extent.lcn = run.physical;
        extent.clusterCount = static_cast<uint64_t>(run.length);
        extent.isVirtual = run.physical == platform::kNoPhysical;
        extent.flags = run.flags;
        counter_.Add(extent, FragmentCounter::BeginsRequest(extents_.size() - 1), counts_);
    }

    [[nodiscard]] int64_t endVcn() const { return extents_.empty() ? 0 : extents_.back().endVcn; }

private:
    ExtentCounts& counts_;
    ExtentList& extents_;
    FragmentCounter counter_;
};

// The hole at a file's end, which no map reports: a virtual run from nextVcn to endVcn.
void AddEndHole(int64_t nextVcn, int64_t endVcn, ExtentCounts& counts, ExtentList& extents) {
    if (endVcn <= nextVcn) return;
    Extent tail{nextVcn, endVcn, kVirtualLcn, static_cast<uint64_t>(endVcn - nextVcn), true, false};
    extents.push_back(tail);
    counts.totalClusters += tail.clusterCount;
}

}  // namespace

bool QueryOpenedExtents(const platform::ExtentSource& source, const platform::FileHandle& file, ExtentCounts& counts,
                        ExtentList& extents, platform::EntryAttributes* attributes) {
    counts = ExtentCounts{};
    extents.clear();
    if (!file.valid()) return false;
    CountingSink sink(counts, extents);
    if (!source.ReadRuns(file, sink)) return false;
    const int64_t nextVcn = sink.endVcn();

    // FIEMAP does not report a hole at the end of a file. It matters only for the clusters of
    // an entry that will be shown, so only a fragmented entry pays the stat that finds it, and
    // one whose count is estimated, which may turn out fragmented once the walk is done.
    if (counts.fragments > 1 || !counts.exact) {
        AddEndHole(nextVcn, platform::FileEndVcn(file, attributes), counts, extents);
    }
    return counts.fragments > 1;
}

platform::InodeAnswer QueryInodeExtents(const platform::InodeExtents& maps, uint64_t inode, int fd,
                                        uint32_t clusterSize, bool withSharing, int64_t endVcn, ExtentCounts& counts,
                                        ExtentList& extents) {
    counts = ExtentCounts{};
    extents.clear();
    CountingSink sink(counts, extents);
    const platform::InodeAnswer answer = maps.ReadRuns(inode, clusterSize, withSharing, fd, sink);
    if (answer != platform::InodeAnswer::Runs) return answer;
    AddEndHole(sink.endVcn(), endVcn, counts, extents);
    return answer;
}

bool QueryFileExtents(const std::string& path, uint64_t& fragments, uint64_t& totalClusters,
                      uint64_t& allocatedClusters, ExtentList& extents, const platform::ExtentSource& source) {
    ExtentCounts counts;
    extents.clear();
    platform::FileHandle file = platform::OpenEntry(path);
    bool fragmented = QueryOpenedExtents(source, file, counts, extents);
    platform::CloseEntry(file);
    fragments = counts.fragments;
    totalClusters = counts.totalClusters;
    allocatedClusters = counts.allocatedClusters;
    return fragmented;
}

}  // namespace tessaly
