// SPDX-License-Identifier: GPL-2.0-or-later
#include "history/compare.h"

#include <gtest/gtest.h>

#include <set>

namespace tessaly::history {
namespace {

// Only the path and the piece count are set, so a test's outcome can't hinge on the other fields.
SavedEntry Entry(const char* path, uint64_t pieces) {
    SavedEntry entry;
    entry.path = path;
    entry.fragments = pieces;
    return entry;
}

TEST(Compare, NamesEachEntrysChangeAndTheTotals) {
    ScanHeader earlier, later;
    earlier.fragmented = 5;
    earlier.fragmentedBytes = 1000;
    earlier.unreadable = 2;
    later.fragmented = 4;
    later.fragmentedBytes = 1500;
    later.unreadable = 2;
    // Paths pair the two lists: /a goes from 3 pieces to 30 and is Worse, /b from 10 to 4 and is
    // Better.
    std::vector<SavedEntry> before = {Entry("/a", 3), Entry("/b", 10), Entry("/c", 4), Entry("/mended", 2),
                                      Entry("/gone", 7)};
    std::vector<SavedEntry> after = {Entry("/new", 2), Entry("/a", 30), Entry("/b", 4), Entry("/c", 4)};
    // /mended and /gone are both absent from the later list; only this lookup tells them apart, as
    // a path still there is Mended and otherwise Gone.
    std::set<std::string_view> there = {"/mended"};
    auto result = Compare(earlier, before, later, after, [&](std::string_view path) { return there.contains(path); });

    struct Want {
        const char* path;
        Change change;
        uint64_t before, after;
    };
    // Order counts too: the later scan's entries as listed there, then those only the earlier one
    // had, with 0 pieces after.
    const Want want[] = {{"/new", Change::New, 0, 2}, {"/a", Change::Worse, 3, 30},      {"/b", Change::Better, 10, 4},
                         {"/c", Change::Same, 4, 4},  {"/mended", Change::Mended, 2, 0}, {"/gone", Change::Gone, 7, 0}};
    // Stops the test here on a mismatch, since the loop indexes entries by want's length.
    ASSERT_EQ(result.entries.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(want[i].path);
        EXPECT_EQ(result.entries[i].path, want[i].path);
        EXPECT_EQ(result.entries[i].change, want[i].change);
        EXPECT_EQ(result.entries[i].piecesBefore, want[i].before);
        EXPECT_EQ(result.entries[i].piecesAfter, want[i].after);
    }
    for (Change change : {Change::New, Change::Worse, Change::Better, Change::Same, Change::Mended, Change::Gone})
        EXPECT_EQ(result.Count(change), 1u);
    // Differences are signed, later minus earlier: 4 - 5 = -1 files and 1500 - 1000 = 500 bytes.
    EXPECT_EQ(result.fragmentedChange, -1);
    EXPECT_EQ(result.fragmentedBytesChange, 500);
    EXPECT_EQ(result.unreadableChange, 0);
}

TEST(Compare, AgainstNothingEverythingIsNew) {
    auto result = Compare({}, {}, {}, std::vector<SavedEntry>{Entry("/x", 2)}, [](std::string_view) { return true; });
    ASSERT_EQ(result.entries.size(), 1u);
    EXPECT_EQ(result.entries[0].change, Change::New);
}

}  // namespace
}  // namespace tessaly::history
