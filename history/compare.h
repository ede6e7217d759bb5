// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What changed between two scans of one folder: each entry new, worse, better, unchanged, mended
// or gone, with its pieces before and after, and the totals' change.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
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

struct EntryChange {
    std::string path;
    Change change = Change::Same;
    uint64_t piecesBefore = 0;  // 0: not fragmented (or not there) then
    uint64_t piecesAfter = 0;   // 0: not fragmented (or not there) now
};

struct Comparison {
    // The entries of the later scan in its order, then those only the earlier one had.
    std::vector<EntryChange> entries;
    uint64_t counts[6] = {};  // by Change
    int64_t fragmentedChange = 0;
    int64_t fragmentedBytesChange = 0;
    int64_t unreadableChange = 0;
    [[nodiscard]] uint64_t Count(Change change) const { return counts[static_cast<int>(change)]; }
};

// Compares by path. stillThere tells, for an entry only the earlier scan holds, whether the path
// still names something (mended) or not (gone); for two saved scans, ask the later scan's walk.
Comparison Compare(const ScanHeader& earlier, std::span<const SavedEntry> before, const ScanHeader& later,
                   std::span<const SavedEntry> after, const std::function<bool(std::string_view path)>& stillThere);

}  // namespace tessaly::history
