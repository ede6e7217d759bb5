// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/estimates.h"

#include <algorithm>
#include <utility>

namespace tessaly {

namespace {

// Shortens guessed run lengths once the mapped files show where other data begins. Take gathers,
// folder by folder, the files that seemed whole and the run starts of others; Apply joins these
// with the starts in the folders' own records, sorts them into one list and cuts each guess
// against it. BoundEstimatedRecords does the same for a plain set of records and keeps nothing
// between calls.
void AddRunStarts(const FileRecord& record, std::vector<int64_t>& starts) {
    for (const Extent& run : record.extents) {
        if (!run.isVirtual) starts.push_back(run.lcn);
    }
}

void SortStarts(std::vector<int64_t>& starts) {
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
}

// True when the record's estimate changed.
bool Bound(FileRecord& record, const std::vector<int64_t>& starts) {
    ExtentCounts counts;
    // A run's own start is in the list too, but only a start strictly after it cuts the run.
    if (!BoundEstimatedRuns(record.extents, starts, counts)) return false;
    record.SetCounts(counts);
    return true;
}

}  // namespace

void EstimateBounds::Take(FolderNode* folder, FolderScanResult& scan) {
    anyEstimate_ = anyEstimate_ || std::any_of(scan.files.begin(), scan.files.end(),
                                               [](const auto& record) { return !record->exactCounts; });
    for (EstimatedWhole& entry : scan.estimatedWhole) whole_.push_back({folder, std::move(entry)});
    scan.estimatedWhole.clear();
    starts_.insert(starts_.end(), scan.runStarts.begin(), scan.runStarts.end());
    scan.runStarts = {};
}

size_t EstimateBounds::Apply(std::span<FolderNode* const> folders, const StateChanged& changed) {
    estimated_ = 0;
    if (!anyEstimate_ && whole_.empty()) return 0;
    std::vector<int64_t> starts = std::move(starts_);
    starts_ = {};
    for (const FolderNode* folder : folders) {
        for (const auto& record : folder->GetFiles()) AddRunStarts(*record, starts);
    }
    for (const Whole& whole : whole_) AddRunStarts(*whole.entry.record, starts);
    SortStarts(starts);

    // Runs before the insertion below, so that added records are neither bounded nor counted
    // twice.
    for (const FolderNode* folder : folders) {
        for (const auto& record : folder->GetFiles()) {
            if (record->exactCounts) continue;
            ++estimated_;
            Bound(*record, starts);
        }
    }
    size_t added = 0;
    for (size_t i = 0; i < whole_.size();) {
        FolderNode* folder = whole_[i].folder;
        std::vector<EstimatedWhole> found;
        for (; i < whole_.size() && whole_[i].folder == folder; ++i) {
            EstimatedWhole& entry = whole_[i].entry;
            // A guess of 100 clusters at 1000 followed by a run at 1100 counts as one piece; a
            // start at 1040 cuts it to 40 clusters, and the run at 1100 becomes a second fragment.
            if (Bound(*entry.record, starts) && entry.record->fragments > 1) found.push_back(std::move(entry));
        }
        added += found.size();
        folder->InsertRecords(std::move(found), changed);
    }
    whole_.clear();
    anyEstimate_ = false;
    estimated_ += added;
    return added;
}

void BoundEstimatedRecords(std::span<FileRecord* const> records) {
    if (std::all_of(records.begin(), records.end(), [](const FileRecord* record) { return record->exactCounts; })) {
        return;
    }
    std::vector<int64_t> starts;
    // Exact records give their starts as well, since these can end another record's guess.
    for (const FileRecord* record : records) AddRunStarts(*record, starts);
    SortStarts(starts);
    for (FileRecord* record : records) {
        if (!record->exactCounts) Bound(*record, starts);
    }
}

}  // namespace tessaly
