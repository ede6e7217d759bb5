// SPDX-License-Identifier: GPL-2.0-or-later
#include "history/compare.h"

namespace tessaly::history {

// Classifies entries by looking up each later path among the earlier ones and comparing piece
// counts. Comparer marks the earlier entries that Of matches; Left then sorts the unmarked ones
// into mended and gone, so it must run after the last Of. Compare drives both steps over two saved
// scans and adds the differences of their totals.
const char* ChangeName(Change change) {
    switch (change) {
        case Change::New:
            return "new";
        case Change::Worse:
            return "worse";
        case Change::Better:
            return "better";
        case Change::Same:
            return "same";
        case Change::Mended:
            return "mended";
        case Change::Gone:
            return "gone";
    }
    // Reached only by a value outside the enum.
    return "";
}

// The index keys are views into the paths of before, which must outlive the comparer unchanged. Of
// two entries with one path, emplace indexes the first.
Comparer::Comparer(std::span<const SavedEntry> before) : before_(before), seen_(before.size()) {
    index_.reserve(before.size());
    for (size_t i = 0; i < before.size(); ++i) index_.emplace(before[i].path, i);
}

Change Comparer::Of(std::string_view path, uint64_t pieces, uint64_t* piecesBefore) {
    Change change = Change::New;
    uint64_t was = 0;
    // A path given a second time counts as new, with 0 pieces before. Otherwise 3 pieces then and
    // 5 now is worse, 5 then and 3 now better.
    if (auto found = index_.find(path); found != index_.end() && !seen_[found->second]) {
        seen_[found->second] = true;
        was = before_[found->second].fragments;
        change = pieces > was ? Change::Worse : pieces < was ? Change::Better : Change::Same;
    }
    ++counts_[static_cast<int>(change)];
    if (piecesBefore) *piecesBefore = was;
    return change;
}

std::vector<EntryChange> Comparer::Left(const std::function<bool(std::string_view path)>& stillThere) {
    std::vector<EntryChange> left;
    for (size_t i = 0; i < before_.size(); ++i) {
        if (seen_[i]) continue;
        // Marked here too, so a second call returns nothing and counts nothing twice.
        seen_[i] = true;
        Change change = stillThere(before_[i].path) ? Change::Mended : Change::Gone;
        ++counts_[static_cast<int>(change)];
        left.push_back({before_[i].path, change, before_[i].fragments, 0});
    }
    return left;
}

Comparison Compare(const ScanHeader& earlier, std::span<const SavedEntry> before, const ScanHeader& later,
                   std::span<const SavedEntry> after, const std::function<bool(std::string_view path)>& stillThere) {
    Comparison result;
    Comparer comparer(before);
    for (const SavedEntry& entry : after) {
        uint64_t was = 0;
        Change change = comparer.Of(entry.path, entry.fragments, &was);
        result.entries.push_back({entry.path, change, was, entry.fragments});
    }
    for (EntryChange& left : comparer.Left(stillThere)) result.entries.push_back(std::move(left));
    // Read after Left, which adds the mended and gone counts.
    for (Change change : kAllChanges) result.counts[static_cast<int>(change)] = comparer.Count(change);
    // Casting before subtracting lets a fall from 5 to 3 give -2.
    result.fragmentedChange = static_cast<int64_t>(later.fragmented) - static_cast<int64_t>(earlier.fragmented);
    result.fragmentedBytesChange =
        static_cast<int64_t>(later.fragmentedBytes) - static_cast<int64_t>(earlier.fragmentedBytes);
    result.unreadableChange = static_cast<int64_t>(later.unreadable) - static_cast<int64_t>(earlier.unreadable);
    return result;
}

}  // namespace tessaly::history
