// SPDX-License-Identifier: GPL-2.0-or-later
#include "history/compare.h"

#include <unordered_map>

namespace tessaly::history {

Comparison Compare(const ScanHeader& earlier, std::span<const SavedEntry> before, const ScanHeader& later,
                   std::span<const SavedEntry> after, const std::function<bool(std::string_view path)>& stillThere) {
    Comparison result;
    std::unordered_map<std::string_view, const SavedEntry*> previous;
    previous.reserve(before.size());
    for (const SavedEntry& entry : before) previous.emplace(entry.path, &entry);

    auto add = [&](std::string path, Change change, uint64_t was, uint64_t is) {
        ++result.counts[static_cast<int>(change)];
        result.entries.push_back({std::move(path), change, was, is});
    };
    for (const SavedEntry& entry : after) {
        auto found = previous.find(entry.path);
        if (found == previous.end()) {
            add(entry.path, Change::New, 0, entry.fragments);
            continue;
        }
        uint64_t was = found->second->fragments;
        previous.erase(found);
        add(entry.path,
            entry.fragments > was   ? Change::Worse
            : entry.fragments < was ? Change::Better
                                    : Change::Same,
            was, entry.fragments);
    }
    // In the earlier scan's order, so that the output does not depend on the hash.
    for (const SavedEntry& entry : before)
        if (previous.contains(entry.path))
            add(entry.path, stillThere(entry.path) ? Change::Mended : Change::Gone, entry.fragments, 0);

    result.fragmentedChange = static_cast<int64_t>(later.fragmented) - static_cast<int64_t>(earlier.fragmented);
    result.fragmentedBytesChange =
        static_cast<int64_t>(later.fragmentedBytes) - static_cast<int64_t>(earlier.fragmentedBytes);
    result.unreadableChange = static_cast<int64_t>(later.unreadable) - static_cast<int64_t>(earlier.unreadable);
    return result;
}

}  // namespace tessaly::history
