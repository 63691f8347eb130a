/*
 * Checks small shared helpers one by one: the concurrent queue, two-way lookup tables, a holder of
 * either a value or an error, live-object counts and a few type properties. The tests are
 * independent of each other. Usage counts are read through a static call per type, so they outlive
 * the objects and must return to zero.
 */
#include "common/component_info.h"
#include "common/fs/file_destination.h"
#include "common/no_copyable.h"
#include "common/text/bimap.h"
#include "common/threads/concurrent_queue.h"
#include "common/usage_counter.h"
#include "common/value_or_err_info.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

TEST(ConcurrentQueue, KeepsOrderAndDropsPushesWhileClosed)
{
    ConcurrentQueue<std::shared_ptr<int>> queue;
    // For pointer elements, an empty queue answers with null.
    EXPECT_EQ(queue.TryPopFront(), nullptr);
    queue.PushBack(std::make_shared<int>(1));
    std::vector<std::shared_ptr<int>> more{std::make_shared<int>(2), std::make_shared<int>(3)};
    queue.PushBack(more.begin(), more.end());
    queue.PushFront(std::make_shared<int>(0));
    EXPECT_EQ(queue.Size(), 4u);
    EXPECT_EQ(*queue.TryPopFront(), 0);
    EXPECT_EQ(*queue.TryPopBack(), 3);

    queue.Close();
    // Close discards what is still queued, here 1 and 2. Pushes are then refused with false until
    // Open is called.
    EXPECT_TRUE(queue.Empty());
    EXPECT_FALSE(queue.PushBack(std::make_shared<int>(9)));
    EXPECT_TRUE(queue.Empty());
    queue.Open();
    EXPECT_TRUE(queue.PushBack(std::make_shared<int>(4)));
    int value = 0;
    ConcurrentQueue<int> ints;
    // An int has no null to stand for "empty", so this form returns a flag and delivers the value
    // through the argument.
    EXPECT_FALSE(ints.TryPopFront(value));
    ints.PushBack(5);
    EXPECT_TRUE(ints.TryPopFront(value));
    EXPECT_EQ(value, 5);
}

TEST(ConcurrentQueue, ProducersAndConsumerOnSeveralThreads)
{
    ConcurrentQueue<int> queue;
    constexpr int kPerThread = 10000;
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&queue, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // The value encodes its producer: 25003 comes from thread 2, since 25003 / 10000 =
                // 2.
                queue.PushBack(t * kPerThread + i);
            }
        });
    }
    long long sum = 0;
    int received = 0;
    std::vector<int> last(4, -1);
    // The loop ends on the number received, not on an empty queue, because the consumer can run
    // ahead of the producers.
    while (received < 4 * kPerThread) {
        int v;
        if (queue.TryPopFront(v)) {
            int producer = v / kPerThread;
            EXPECT_GT(v, last[producer]);  // each producer's values leave in order
            last[producer] = v;
            sum += v;
            ++received;
        } else {
            std::this_thread::yield();
        }
    }
    for (auto& p : producers) {
        p.join();
    }
    long long n = 4LL * kPerThread;
    // The values are 0 to 39999, so a lost or repeated one would normally shift the sum from
    // 799980000.
    EXPECT_EQ(sum, n * (n - 1) / 2);
}

TEST(Bimap, DefaultsAndLaterRowWinsInReverse)
{
    // The arguments after the rows are the key and value returned when nothing matches. Keys 1 and
    // 3 share a value, and the reverse lookup gives the later one, 3.
    cmn::Bimap<int, std::wstring> table({{1, L"Rtp"}, {2, L"Json"}, {3, L"Rtp"}}, 0, L"None");
    EXPECT_EQ(table.GetValue(2), L"Json");
    EXPECT_EQ(table.GetValue(7), L"None");
    EXPECT_EQ(table.GetKey(L"Rtp"), 3);
    EXPECT_EQ(table.GetKey(L"x"), 0);

    cmn::StrictBimap<int, unsigned> rates({{0, 0}, {2, 16000}, {3, 24000}, {4, 32000}, {5, 40000}}, 0, 0);
    EXPECT_EQ(rates.GetValue(4), 32000u);
    EXPECT_EQ(rates.GetValue(1), 0u);
    EXPECT_EQ(rates.GetKey(40000), 5);
    EXPECT_EQ(rates.GetKey(1), 0);
    using Strict = cmn::StrictBimap<int, int>;
    // The strict table rejects a repeated value at construction, where the plain one accepts it.
    EXPECT_THROW(Strict({{1, 5}, {2, 5}}, 0, 0), std::invalid_argument);
}

TEST(ValueOrErrInfoBase, HoldsValueOrError)
{
    cmn::ValueOrErrInfoBase<std::wstring> good(std::wstring(L"cfg"));
    EXPECT_TRUE(good.HasValue());
    EXPECT_EQ(good.GetValue(), L"cfg");
    EXPECT_TRUE(good.GetError().IsOk());

    ErrInfo err("Parse", __FILE__, __LINE__);
    err.StrError(L"bad driver").Silent();
    cmn::ValueOrErrInfoBase<std::wstring> bad(err);
    bad.GetError().Silent();
    EXPECT_FALSE(bad.HasValue());
    EXPECT_FALSE(bad.GetError().IsOk());
    EXPECT_EQ(bad.GetError().GetErrorStr(), L"bad driver");
    // Asking for the value when an error is held throws, so callers check HasValue first.
    EXPECT_THROW(bad.GetValue(), std::logic_error);
}

// Holding the counter as a member is enough: it is built, copied, moved and destroyed together
// with its owner.
struct Counted
{
    cmn::UsageCounter<Counted> counter{"Counted"};
};

TEST(UsageCounter, CountsLiveObjectsInTheRegistry)
{
    {
        Counted a;
        Counted b(a);
        // A moved-from object is still alive, so b keeps counting and the total is 3.
        Counted c(std::move(b));
        EXPECT_EQ(cmn::UsageCounter<Counted>::GetCount(), 3u);
        cmn::UsageCounter<Counted> empty;  // without a registry: counts nothing
        (void)empty;
    }
    EXPECT_EQ(cmn::UsageCounter<Counted>::GetCount(), 0u);
}

TEST(SmallTypes, ShapesAsDeclared)
{
    struct Owner : NoCopyable
    {};
    EXPECT_FALSE(std::is_copy_constructible_v<Owner>);
    EXPECT_FALSE(std::is_copy_assignable_v<Owner>);
    ComponentInfo info{L"SyncManager"};
    EXPECT_EQ(info.name, L"SyncManager");
    // A virtual destructor lets an implementation be deleted through a pointer to the interface.
    EXPECT_TRUE(std::has_virtual_destructor_v<cmn::IFileDestination>);
}

}  // namespace
