// SPDX-License-Identifier: GPL-2.0-or-later
#include <limits>

#include <gtest/gtest.h>

#include "engine/record_order.h"
#include "engine/records.h"
#include "text/text.h"

namespace tessaly {
namespace {

TEST(Text, FormatThousands) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {5242880, "5,242,880"},
        {std::numeric_limits<uint64_t>::max(), "18,446,744,073,709,551,615"},
    };
    for (const auto& [value, expected] : cases) {
        std::string text = "old";
        EXPECT_EQ(FormatThousands(value, text), expected);
    }
    // The separator the front end writes: German's point, French's narrow no-break space.
    std::string text;
    EXPECT_EQ(FormatThousands(20014, text, "."), "20.014");
    EXPECT_EQ(FormatThousands(1234567, text, "\u202f"), "1\u202f234\u202f567");
    EXPECT_EQ(FormatThousands(999, text, "."), "999");
}

TEST(Text, FragmentationPercent) {
    struct Case {
        uint64_t fragments, clusters, percent;
    };
    for (const Case& c : {Case{2, 1000, 1}, Case{3, 7, 42}, Case{2, 2, 100}, Case{5, 0, 1}}) {
        EXPECT_EQ(FragmentationPercent(c.fragments, c.clusters), c.percent) << c.fragments << "/" << c.clusters;
    }
}

TEST(Text, EscapeForDisplayKeepsEveryNameDistinct) {
    EXPECT_EQ(EscapeForDisplay("plain.txt"), "plain.txt");
    EXPECT_EQ(EscapeForDisplay("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(EscapeForDisplay("bad\xff\xfename"), "bad\\xff\\xfename");
    EXPECT_EQ(EscapeForDisplay("a\\xffb"), "a\\\\xffb") << "a real backslash cannot pass for an escape";
    EXPECT_EQ(EscapeForDisplay("tab\tnew\nline"), "tab\\x09new\\x0aline");
    EXPECT_EQ(EscapeForDisplay("\xc0\xaf"), "\\xc0\\xaf") << "overlong forms are not UTF-8";
    EXPECT_EQ(EscapeForDisplay("csi\xc2\x9b"
                               "2J"),
              "csi\\xc2\\x9b2J")
        << "C1 controls reach no terminal";
    EXPECT_EQ(EscapeForDisplay("\xc2\xa0nbsp"), "\xc2\xa0nbsp");
}

TEST(Text, EscapeForDisplayShowsCharactersThatChangeHowANameReads) {
    struct Case {
        const char* name;
        const char* shown;
    };
    const Case cases[] = {
        // A right-to-left override makes "invoice\u202Egpj.exe" read as "invoiceexe.jpg".
        {"invoice\xe2\x80\xaegpj.exe", "invoice\\xe2\\x80\\xaegpj.exe"},
        {"a\xe2\x81\xa6z", "a\\xe2\\x81\\xa6z"},                // U+2066 left-to-right isolate
        {"\xd8\x9cx", "\\xd8\\x9cx"},                           // U+061C Arabic letter mark
        {"zero\xe2\x80\x8bwidth", "zero\\xe2\\x80\\x8bwidth"},  // U+200B zero width space
        {"soft\xc2\xadhyphen", "soft\\xc2\\xadhyphen"},         // U+00AD, invisible when unbroken
        {"bom\xef\xbb\xbf", "bom\\xef\\xbb\\xbf"},              // U+FEFF
        {"tag\xf3\xa0\x80\x81", "tag\\xf3\\xa0\\x80\\x81"},     // U+E0001 language tag
        // Visible letters of any script, and marks that combine with one, stay as they are.
        {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},
        {"e\xcc\x81", "e\xcc\x81"},
    };
    for (const Case& c : cases) EXPECT_EQ(EscapeForDisplay(c.name), c.shown) << c.name;
}

TEST(Text, DisplayWidthCountsTerminalColumns) {
    struct Case {
        const char* text;
        size_t width;
    };
    const Case cases[] = {
        {"", 0},
        {"plain", 5},
        {"caf\xc3\xa9", 4},
        {"e\xcc\x81", 1},                 // a combining accent takes no column
        {"\xe6\x97\xa5\xe6\x9c\xac", 4},  // two CJK ideographs, two columns each
        {"\xf0\x9f\x98\x80", 2},          // an emoji
        {"\\xff", 4},                     // an escape shows as its four characters
    };
    for (const Case& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;
    EXPECT_TRUE(IsValidUtf8("caf\xc3\xa9"));
    EXPECT_FALSE(IsValidUtf8("caf\xe9"));
    EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));  // a surrogate
}

TEST(Text, NamesCompareWithoutCase) {
    EXPECT_EQ(CompareNamesNoCase("Report.TXT", "report.txt"), 0);
    EXPECT_LT(CompareNamesNoCase("_build", "alpha"), 0) << "letters fold to lower case, after '_'";
    EXPECT_LT(CompareNamesNoCase("_build", "Alpha"), 0);
    EXPECT_LT(CompareNamesNoCase("abc", "abcd"), 0);
    EXPECT_GT(CompareNamesNoCase("b", "A"), 0);
}

}  // namespace
}  // namespace tessaly
