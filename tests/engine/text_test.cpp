// SPDX-License-Identifier: GPL-2.0-or-later
#include <limits>

#include <gtest/gtest.h>

#include "engine/text.h"

namespace tessaly {
namespace {

TEST(Text, FormatThousands) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {5242880, "5,242,880"},
        {std::numeric_limits<uint64_t>::max(), "18,446,744,073,709,551,615"},
    };
    for (const auto& [value, expected] : cases) {
        std::string text = "old";
        EXPECT_EQ(FormatThousands(value, text), expected);
    }
}

TEST(Text, FragmentationPercent) {
    struct Case { uint64_t fragments, clusters, percent; };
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
    EXPECT_EQ(EscapeForDisplay("csi\xc2\x9b" "2J"), "csi\\xc2\\x9b2J") << "C1 controls reach no terminal";
    EXPECT_EQ(EscapeForDisplay("\xc2\xa0nbsp"), "\xc2\xa0nbsp");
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
