/*
 * Checks how a statistics tree is edited by path and rendered as JSON text followed by a time
 * stamp. Get caches its text and rebuilds it when the changed flag is set; AddNode and DelNode set
 * that flag on success, while direct writes to the tree leave it to the caller. A pinned clock
 * makes the stamp predictable.
 */
#include "runtime/statistics/statistic_collector.h"
#include "statistics_test_support.h"

#include <gtest/gtest.h>

namespace {

// The fixed instant lies 42 ms past a whole second, hence the suffix.
const std::wstring kStamp = LocalText(kSomeInstant, L"%Y/%m/%d %H:%M:%S") + L".042";

}  // namespace

TEST(StatisticCollector, RendersTheTreeWithATimeStamp)
{
    PinnedClock clock(kSomeInstant);
    auto collector = CreateStatisticCollector();
    EXPECT_TRUE(collector->AddNode(L"a/b/c", L"x"));
    EXPECT_EQ(collector->Get(), L"{\"a\":{\"b\":{\"c\":{\"name\":\"x\"}}}}" + kStamp);

    // Cached until the tree changes, time stamp included.
    clock.Advance(kSecond);
    EXPECT_EQ(collector->Get(), L"{\"a\":{\"b\":{\"c\":{\"name\":\"x\"}}}}" + kStamp);
    // A direct write bypasses the flag, so the next Get still returns the old text without val.
    collector->tree.At(L"a/b/c", L'/')[L"val"] = 7u;
    EXPECT_EQ(collector->Get(), L"{\"a\":{\"b\":{\"c\":{\"name\":\"x\"}}}}" + kStamp);
    collector->changed = true;
    EXPECT_NE(collector->Get().find(L"{\"name\":\"x\",\"val\":7}"), std::wstring::npos);

    // A new name replaces the old one and keeps the other members.
    EXPECT_TRUE(collector->AddNode(L"a/b/c", L"y"));
    // The clock has moved on a second since kStamp, so the comparison stops before the stamp.
    EXPECT_TRUE(collector->Get().starts_with(L"{\"a\":{\"b\":{\"c\":{\"name\":\"y\",\"val\":7}}}}"));
}

TEST(StatisticCollector, EmptyTreeAndUnnamedNodesRenderAsEmptyObjects)
{
    PinnedClock clock(kSomeInstant);
    StatisticCollector collector;
    EXPECT_EQ(collector.Get(), L"{}" + kStamp);
    EXPECT_TRUE(collector.AddNode(L"Core/CPU", std::nullopt));
    EXPECT_EQ(collector.Get(), L"{\"Core\":{\"CPU\":{}}}" + kStamp);

    // An undefined value written straight into the tree renders the same way.
    collector.tree[L"Core"][L"Memory"];
    collector.changed = true;
    EXPECT_EQ(collector.Get(), L"{\"Core\":{\"CPU\":{},\"Memory\":{}}}" + kStamp);
}

TEST(StatisticCollector, RefusesEmptyAndBlockedPaths)
{
    StatisticCollector collector;
    // Get clears the flag, so finding it still false below shows that the refused call did not
    // touch it.
    collector.Get();
    EXPECT_FALSE(collector.AddNode(L"", L"x"));
    EXPECT_FALSE(collector.changed);

    ASSERT_TRUE(collector.AddNode(L"Core/CPU/min", L"min"));
    collector.tree.At(L"Core/CPU/min", L'/')[L"val"] = 3u;
    // val already holds the number 3, which cannot have children, so the path is blocked there.
    EXPECT_FALSE(collector.AddNode(L"Core/CPU/min/val/deeper", L"x"));
}

TEST(StatisticCollector, DeletesNodes)
{
    PinnedClock clock(kSomeInstant);
    StatisticCollector collector;
    collector.AddNode(L"Core/CPU", L"CPU");
    collector.AddNode(L"Core/Memory", L"Memory");
    collector.Get();

    // Core exists but Disk does not; a failed delete leaves the cached text valid.
    EXPECT_FALSE(collector.DelNode(L"Core/Disk/free"));
    EXPECT_FALSE(collector.changed);
    EXPECT_TRUE(collector.DelNode(L"Core/CPU"));
    EXPECT_TRUE(collector.changed);
    EXPECT_EQ(collector.Get(), L"{\"Core\":{\"Memory\":{\"name\":\"Memory\"}}}" + kStamp);
    EXPECT_FALSE(StatisticCollector().DelNode(L"Core"));

    // The returned value is independent of the tree: Core survives in it after being deleted from
    // the collector.
    const JSON::Value copy = collector.GetValue();
    collector.DelNode(L"Core");
    EXPECT_NE(copy.Find(L"Core"), nullptr);
}
