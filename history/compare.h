// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What changed between two scans of one folder: each entry new, worse, better, unchanged, mended
// or gone, with its pieces before and after, and the totals' change.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "history/store.h"

namespace tessaly::history {

enum class Change : uint8_t {
    New,     // fragmented now, not before
    Worse,   // more pieces than before
    Better,  // fewer pieces, still fragmented
    Same,
    Mended,  // fragmented before, there now in one piece
    Gone,    // fragmented before, no longer there
};
inline constexpr Change kAllChanges[] = {Change::New,  Change::Worse,  Change::Better,
                                         Change::Same, Change::Mended, Change::Gone};
// "new", "worse", "better", "same", "mended", "gone": as JSON and CSV carry it.
[[nodiscard]] const char* ChangeName(Change change);

struct EntryChange {
    std::string path;
    Change change = Change::Same;
    uint64_t piecesBefore = 0;  // 0: not fragmented (or not there) then
    uint64_t piecesAfter = 0;   // 0: not fragmented (or not there) now
};

// The comparison as a later scan goes: each of its entries is given as it comes, and what is
// left of the earlier scan at the end was mended or is gone.
class Comparer {
public:
    explicit Comparer(std::span<const SavedEntry> before);
    // The change of an entry fragmented now (each path once).
    Change Of(std::string_view path, uint64_t pieces, uint64_t* piecesBefore = nullptr);
    // The earlier scan's entries not given to Of, in its order: mended where stillThere says the
    // path still names something, else gone.
    std::vector<EntryChange> Left(const std::function<bool(std::string_view path)>& stillThere);
    [[nodiscard]] uint64_t Count(Change change) const { return counts_[static_cast<int>(change)]; }

private:
    std::span<const SavedEntry> before_;
    std::unordered_map<std::string_view, size_t> index_;  // path -> position in before_
    std::vector<bool> seen_;
    uint64_t counts_[std::size(kAllChanges)] = {};
};

struct Comparison {
    // The entries of the later scan in its order, then those only the earlier one had.
    std::vector<EntryChange> entries;
    uint64_t counts[std::size(kAllChanges)] = {};  // by Change
    int64_t fragmentedChange = 0;
    int64_t fragmentedBytesChange = 0;
    int64_t unreadableChange = 0;
    [[nodiscard]] uint64_t Count(Change change) const { return counts[static_cast<int>(change)]; }
};

// Two saved scans compared by path.
Comparison Compare(const ScanHeader& earlier, std::span<const SavedEntry> before, const ScanHeader& later,
                   std::span<const SavedEntry> after, const std::function<bool(std::string_view path)>& stillThere);

}  // namespace tessaly::history
