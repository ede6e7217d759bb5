// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include "engine/defrag.h"
#include "text/defrag_texts.h"
#include "text/keyed_text.h"
#include "text/list_texts.h"

namespace tessaly {
namespace {

TEST(FillIn, PutsEachValueWhereItsNumberStands) {
    struct Case {
        const char* format;
        std::initializer_list<std::string_view> values;
        const char* expected;
    };
    const Case cases[] = {
        {"Folders %1 / %2", {"3", "10"}, "Folders 3 / 10"},
        {"%2 von %1", {"a", "b"}, "b von a"},  // a translation may reorder
        {"%1%1", {"x"}, "xx"},                 // and repeat
        {"50 % of %1", {"it"}, "50 % of it"},  // a lone % stays
        {"%3 and %", {"a"}, "%3 and %"},       // no such value: left as written
        {"", {"a"}, ""},
        {"%1", {"%2"}, "%2"},  // values are not read again
    };
    for (const Case& c : cases) EXPECT_EQ(FillIn(c.format, c.values), c.expected) << c.format;
}

// Every word of the texts the desktop shows comes through the lookup; without one they are English.
TEST(KeyedTexts, SummaryAndProgressAreBuiltOfLookedUpParts) {
    const TextLookup marked = [](const char* english) { return std::string("<") + english + ">"; };
    EXPECT_EQ(FolderProgressText(3, 10), "Folders 3 / 10");
    EXPECT_EQ(FolderProgressText(3, 10, marked), "<Folders 3 / 10>");

    DefragSummary summary;
    summary.defragmented = 1;
    summary.fragmentsBefore = 1200;
    summary.fragmentsAfter = 1;
    summary.skipped[DefragStatus::NotEnoughSpace] = 2;
    summary.cancelled = true;
    summary.notStarted = 1;
    EXPECT_EQ(DefragSummaryText(summary),
              "Files defragmented: 1 of 1\n"
              "Fragments in those files: 1,200 before, 1 after\n"
              "Not defragmented: 2 files\n"
              "  2: not enough free space\n"
              "Cancelled: 1 file not started\n");
    EXPECT_EQ(DefragSummaryText(summary, marked),
              "<Files defragmented: 1 of 1>\n"
              "<Fragments in those files: 1,200 before, 1 after>\n"
              "<Not defragmented: <2 files>>\n"
              "  2: <not enough free space>\n"
              "<Cancelled: <1 file> not started>\n");
}

// A run's status names what the kernel says it is: a run without clusters by its kind, a real
// run by its place and sharing. Every front end shows this text.
TEST(ExtentStatus, NamesEachKindOfRun) {
    namespace f = platform::run_flags;
    struct Case {
        bool isVirtual, fragmented;
        uint8_t flags;
        const char* text;
    };
    const Case cases[] = {
        {true, false, 0, "Hole"},
        {true, false, f::kEncoded, "Compressed"},
        {true, false, f::kEncoded | f::kEstimated | f::kShared, "Compressed"},
        {true, false, f::kUnwritten, "Unwritten"},
        {true, false, f::kDelayed, "Delayed"},
        {true, false, f::kDelayed | f::kUnwritten, "Delayed"},
        {true, false, f::kInline, "Inline"},
        {true, false, f::kInline | f::kEncoded, "Inline"},  // btrfs's compressed inline data
        {false, false, 0, ""},
        {false, false, f::kUnwritten, ""},
        {false, true, f::kUnwritten, "Fragmented"},
        {false, false, f::kEncoded, ""},
        {false, true, 0, "Fragmented"},
        {false, false, f::kShared, "Shared"},
        {false, true, f::kShared | f::kEncoded, "Fragmented, shared"},
    };
    for (const Case& c : cases) {
        Extent run{0, 4, c.isVirtual ? kVirtualLcn : 100, 4, c.isVirtual, c.fragmented, c.flags};
        EXPECT_STREQ(ExtentStatusText(run), c.text) << "virtual " << c.isVirtual << ", flags " << int(c.flags);
    }
}

}  // namespace
}  // namespace tessaly
