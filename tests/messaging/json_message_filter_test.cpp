#include "messaging/json_message_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

using Network::CreateJsonMessageFilter;
using Network::IJsonMessageFilter;

namespace {

constexpr uint64_t kMs = 1000000;

// A filter of 1000 ms and 10 entries on a clock the test moves.
struct FakeClockFilter
{
    FakeClockFilter() : filter(CreateJsonMessageFilter(1000, 10, [this] { return now; })) {}

    uint64_t now = 5 * kMs;
    std::shared_ptr<IJsonMessageFilter> filter;
};

}  // namespace

TEST(JsonMessageFilter, SecondCopyIsTheDuplicateAndThenTheIdIsForgotten)
{
    FakeClockFilter f;
    EXPECT_FALSE(f.filter->CheckMessageId(7));
    EXPECT_TRUE(f.filter->CheckMessageId(7));
    EXPECT_FALSE(f.filter->CheckMessageId(7));
    EXPECT_FALSE(f.filter->CheckMessageId(0));
    EXPECT_TRUE(f.filter->CheckMessageId(0));
}

TEST(JsonMessageFilter, LifetimeExpiresIdsOnlyWhenAnExpiryRuns)
{
    // Seen at 5 ms; the lifetime ends at 1005 ms, the entry going at exactly that clock value.
    const struct
    {
        uint64_t idleAt;  // 0: no expiry run in between
        uint64_t againAt;
        bool duplicate;
    } cases[] = {
        {0, 1004 * kMs, true},          {0, 5000 * kMs, true},  // the expiry runs after the lookup
        {1004 * kMs, 1010 * kMs, true}, {1005 * kMs, 1010 * kMs, false}, {2000 * kMs, 2000 * kMs, false},
    };
    for (const auto& c : cases) {
        FakeClockFilter f;
        EXPECT_FALSE(f.filter->CheckMessageId(42));
        if (c.idleAt != 0) {
            f.now = c.idleAt;
            f.filter->IdleCycle();
        }
        f.now = c.againAt;
        EXPECT_EQ(f.filter->CheckMessageId(42), c.duplicate) << c.idleAt / kMs << " " << c.againAt / kMs;
        if (c.duplicate) {
            // Forgotten at its second copy.
            EXPECT_FALSE(f.filter->CheckMessageId(42));
        }
    }

    // Another id's check runs the expiry as well.
    FakeClockFilter f;
    EXPECT_FALSE(f.filter->CheckMessageId(1));
    f.now += 1500 * kMs;
    EXPECT_FALSE(f.filter->CheckMessageId(2));
    EXPECT_FALSE(f.filter->CheckMessageId(1));
}

TEST(JsonMessageFilter, AnExpiringEntryTakesItsIdEvenWhenSeenAgainSince)
{
    FakeClockFilter f;
    EXPECT_FALSE(f.filter->CheckMessageId(9));  // entry at 5 ms
    EXPECT_TRUE(f.filter->CheckMessageId(9));
    f.now = 600 * kMs;
    EXPECT_FALSE(f.filter->CheckMessageId(9));  // second entry at 600 ms
    f.now = 1005 * kMs;
    f.filter->IdleCycle();  // the first entry expires and takes 9 out of the set
    EXPECT_FALSE(f.filter->CheckMessageId(9));
}

TEST(JsonMessageFilter, HistoryLengthBoundsWhatIsRemembered)
{
    FakeClockFilter f;
    for (uint32_t id = 1; id <= 11; ++id) {
        EXPECT_FALSE(f.filter->CheckMessageId(id));
    }
    EXPECT_TRUE(f.filter->CheckMessageId(2));
    EXPECT_FALSE(f.filter->CheckMessageId(1));

    auto none = CreateJsonMessageFilter(1000, 0, [] { return uint64_t{0}; });
    EXPECT_FALSE(none->CheckMessageId(3));
    EXPECT_FALSE(none->CheckMessageId(3));
}

TEST(JsonMessageFilter, ClearAllForgetsEverything)
{
    FakeClockFilter f;
    f.filter->IdleCycle();
    for (uint32_t id = 1; id <= 5; ++id) {
        f.filter->CheckMessageId(id);
    }
    f.filter->ClearAll();
    for (uint32_t id = 1; id <= 5; ++id) {
        EXPECT_FALSE(f.filter->CheckMessageId(id)) << id;
    }
}

TEST(JsonMessageFilter, EveryIdPassesOnceWhenTwoThreadsRaceWithCopies)
{
    // Two links deliver the same ids on two threads; exactly one copy of each must pass.
    auto filter = CreateJsonMessageFilter(60000, 100000);
    constexpr uint32_t kIds = 20000;
    std::atomic<uint32_t> passed{0};
    auto link = [&] {
        for (uint32_t id = 1; id <= kIds; ++id) {
            if (!filter->CheckMessageId(id)) {
                ++passed;
            }
            if (id % 1000 == 0) {
                filter->IdleCycle();
            }
        }
    };
    std::thread a(link);
    std::thread b(link);
    a.join();
    b.join();
    EXPECT_EQ(passed.load(), kIds);
}
