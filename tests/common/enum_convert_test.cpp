/*
 * Checks cmn::EnumConvert, a table built from value and text pairs that is searched in both
 * directions. A failed lookup raises no error: text that isn't found gives the value 0, and a
 * value that isn't found gives empty text.
 */
#include "common/text/enum_convert.h"

#include <gtest/gtest.h>

namespace {

// Undefined is -1 and Loopback is 0, so a test can tell a zero result from the value called
// "Undefined".
enum class IfaceType : int32_t
{
    Undefined = -1,
    Loopback = 0,
    Ethernet = 1,
};

const cmn::EnumConvert<IfaceType> ifaceTypes({
    {IfaceType::Undefined, L"Undefined"},
    {IfaceType::Loopback, L"Loopback"},
    {IfaceType::Ethernet, L"Ethernet"},
});

}  // namespace

TEST(EnumConvert, ConvertsBothWays)
{
    EXPECT_EQ(ifaceTypes.FromStr(L"Ethernet"), IfaceType::Ethernet);
    EXPECT_EQ(ifaceTypes.FromStr(L"Undefined"), IfaceType::Undefined);
    EXPECT_EQ(ifaceTypes.ToStr(IfaceType::Loopback), L"Loopback");
    EXPECT_EQ(ifaceTypes.ToStr(IfaceType::Undefined), L"Undefined");
}

TEST(EnumConvert, UnknownTextGivesZeroAndUnknownValueGivesEmptyText)
{
    // Zero, not the "Undefined" value.
    EXPECT_EQ(ifaceTypes.FromStr(L"ethernet"), IfaceType::Loopback);
    EXPECT_EQ(ifaceTypes.FromStr(L""), IfaceType::Loopback);
    EXPECT_EQ(ifaceTypes.FromStr(L"Ethernet "), IfaceType::Loopback);
    EXPECT_EQ(ifaceTypes.ToStr(static_cast<IfaceType>(5)), L"");
}

TEST(EnumConvert, SharedTextNamesTheLowestValue)
{
    // Value 2 is listed first, yet "same" maps back to 1, so the order of the pairs doesn't
    // decide.
    const cmn::EnumConvert<int> table({{2, L"same"}, {1, L"same"}, {3, L"other"}});
    EXPECT_EQ(table.FromStr(L"same"), 1);
    EXPECT_EQ(table.ToStr(2), L"same");
    EXPECT_EQ(table.FromStr(L"other"), 3);
}
