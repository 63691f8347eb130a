/*
 * Calls the brain's storage proxy from test threads and checks that each operation reaches the
 * real storage on the brain thread and brings its result back. Where the two must agree, the real
 * storage is read directly inside DoVoidFuncSync and compared with the proxy's answer. Further
 * tests cover the refused context, the thread that callbacks and visitors run on, and the default
 * results given when the brain thread is blocked beyond the reply timeout. BrainRig gives each
 * test its own brain and temporary folder.
 */
#include "core/key_storage_proxy.h"
#include "core_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace core_test;

namespace {

// Keeps the order of the items, so comparing two key lists also compares the order in which the
// storage returned them.
std::vector<std::wstring> Keys(const std::vector<Storage::SetValuesArgItem>& items)
{
    std::vector<std::wstring> keys;
    for (const auto& item : items) {
        keys.push_back(item.key);
    }
    return keys;
}

}  // namespace

TEST(KeyStorageProxy, ForwardsEveryOperationFromAnotherThreadAndReturnsItsResult)
{
    BrainRig rig;
    rig.InitAndStart();
    Storage::IKeyStorage& proxy = *rig.brain->GetProxyStorage();
    const uint64_t configOnly = proxy.GetSize();  // "BaseBrainConfig"
    EXPECT_EQ(configOnly, 1u);
    EXPECT_FALSE(proxy.IsEmpty());

    // Plain ints are enough here: the callbacks run on the brain thread while the proxy call that
    // caused them is still waiting for its reply.
    int byKey = 0;
    int byType = 0;
    int any = 0;
    const uint64_t keySubscription = proxy.SubscribeValueChangedByKey(L"a", [&](const auto&) { ++byKey; });
    const uint64_t typeSubscription =
        proxy.SubscribeValueChangedByType(L"Num", [&](const auto&) { ++byType; });
    const uint64_t anySubscription = proxy.SubscribeAnyValueChanged([&](const auto&) { ++any; });
    EXPECT_NE(keySubscription, 0u);
    EXPECT_NE(typeSubscription, 0u);
    EXPECT_NE(anySubscription, 0u);

    proxy.SetAnyTypeValue(L"a", MakeNumber(1), Storage::OperationInfo::CreateSystem(L"Test"));
    proxy.SetValues({{L"b", MakeNumber(2)}, {L"c", MakeNumber(3)}}, nullptr);
    proxy.SetAnyTypeValueWithoutNotification(L"d", MakeNumber(4));
    EXPECT_EQ(NumberOf(proxy, L"a"), 1);
    EXPECT_EQ(NumberOf(proxy, L"d"), 4);
    EXPECT_EQ(proxy.GetAnyTypeValue(L"none"), nullptr);
    EXPECT_EQ(proxy.GetSize(), configOnly + 4);
    // The change of a fires all three subscriptions. The batch of b and c is a single
    // notification, so it adds one, not two, to byType and any, and d is silent. That gives 1, 2
    // and 2.
    EXPECT_EQ((std::vector<int>{byKey, byType, any}), (std::vector<int>{1, 2, 2}));

    std::vector<std::shared_ptr<const Storage::ValueBase>> values{nullptr};  // appended to
    EXPECT_TRUE(proxy.GetAnyTypeValuesByTypeId(values, L"Num"));
    // The initial null entry plus the four numbers a to d make five.
    EXPECT_EQ(values.size(), 5u);
    std::vector<Storage::SetValuesArgItem> items;
    EXPECT_TRUE(proxy.GetValuesByTypeId(items, L"Num"));
    std::vector<std::wstring> direct;
    // Reads the storage on its own thread, bypassing the proxy, to get the reference order for the
    // comparisons below.
    rig.brain->DoVoidFuncSync([&] {
        std::vector<Storage::SetValuesArgItem> fromStorage;
        rig.brain->GetKeyStorage()->GetValuesByTypeId(fromStorage, L"Num");
        direct = Keys(fromStorage);
    });
    EXPECT_EQ(Keys(items), direct);
    EXPECT_FALSE(proxy.GetValuesByTypeId(items, L"Missing"));

    std::vector<std::wstring> walked;
    proxy.ForEachWithType(L"Num", [&](const std::wstring& key, const auto&) {
        walked.push_back(key);
        return walked.size() < 2;  // stops after the second
    });
    EXPECT_EQ(walked, std::vector<std::wstring>(direct.begin(), direct.begin() + 2));
    int all = 0;
    // The condition is true at every step, so the walk is never cut short and counts the config
    // entry plus four numbers.
    proxy.ForEach([&](const std::wstring&, const auto&) { return ++all > 0; });
    EXPECT_EQ(all, static_cast<int>(configOnly + 4));

    EXPECT_TRUE(proxy.UnsubscribeValueChanged(keySubscription));
    // The id is used up by the first removal. With this subscription gone, byKey stays at 1 even
    // when a is deleted below.
    EXPECT_FALSE(proxy.UnsubscribeValueChanged(keySubscription));

    // DeleteAllValues tells the subscribers; DeleteEverything forgets them silently.
    proxy.DeleteAllValues();
    EXPECT_TRUE(proxy.IsEmpty());
    EXPECT_EQ(byKey, 1);
    // Removing all five values arrives as one notification, which takes any from 2 to 3. Storing e
    // makes it 4, and f no longer counts because DeleteEverything has dropped the subscription.
    EXPECT_EQ(any, 3);
    proxy.SetAnyTypeValue(L"e", MakeNumber(5), nullptr);
    EXPECT_EQ(any, 4);
    proxy.DeleteEverything();
    EXPECT_EQ(proxy.GetSize(), 0u);
    proxy.SetAnyTypeValue(L"f", MakeNumber(6), nullptr);
    EXPECT_EQ(any, 4);
    EXPECT_FALSE(proxy.UnsubscribeValueChanged(anySubscription));
}

TEST(KeyStorageProxy, ContextCanNeverBeSetOnIt)
{
    BrainRig rig;
    rig.InitAndStart();
    auto& proxy = *rig.brain->GetProxyStorage();
    const auto info = Storage::OperationInfo::CreateSystem(L"Outer");
    // The context is placed on the real storage from the brain thread, so that there is something
    // the proxy could wrongly expose, replace or remove.
    rig.brain->DoVoidFuncSync([&] { rig.brain->GetKeyStorage()->SetContext(info); });

    EXPECT_FALSE(proxy.SetContext(Storage::OperationInfo::CreateSystem(L"Mine")));
    EXPECT_EQ(proxy.GetContext(), nullptr);
    {
        auto guard = proxy.SetScopedContext(Storage::OperationInfo::CreateSystem(L"Scoped"));
        EXPECT_EQ(proxy.GetContext(), nullptr);
    }
    proxy.RemoveContext();
    std::shared_ptr<Storage::OperationInfo> still;
    rig.brain->DoVoidFuncSync([&] { still = rig.brain->GetKeyStorage()->GetContext(); });
    // Compares the pointers, so even an equal context in a different object would fail.
    EXPECT_EQ(still, info);  // the storage's own context was never touched
}

TEST(KeyStorageProxy, CallbacksAndVisitorsRunOnTheBrainThreadAndBrainThreadCallsRunInline)
{
    BrainRig rig;
    // Only Init has run at this point, so there is no brain thread to hand the call to.
    ASSERT_TRUE(rig.brain->Init().IsOk());
    auto& proxy = *rig.brain->GetProxyStorage();
    // Before Start the call runs on the calling thread.
    std::thread::id visitedOn;
    proxy.ForEach([&](const std::wstring&, const auto&) {
        visitedOn = std::this_thread::get_id();
        return false;
    });
    EXPECT_EQ(visitedOn, std::this_thread::get_id());

    ASSERT_TRUE(rig.brain->Start().IsOk());
    std::thread::id brainThread;
    rig.brain->DoVoidFuncSync([&] { brainThread = std::this_thread::get_id(); });

    std::thread::id notifiedOn;
    // The subscribing thread has ended before the value changes, so the callback cannot depend on
    // the thread that registered it.
    std::thread subscriber([&] {
        proxy.SubscribeValueChangedByKey(L"k", [&](const auto&) { notifiedOn = std::this_thread::get_id(); });
    });
    subscriber.join();
    proxy.SetAnyTypeValue(L"k", MakeNumber(1), nullptr);
    proxy.ForEach([&](const std::wstring&, const auto&) {
        visitedOn = std::this_thread::get_id();
        return false;
    });
    EXPECT_EQ(notifiedOn, brainThread);
    EXPECT_EQ(visitedOn, brainThread);

    // On the brain thread the call runs inline: a queued job would wait for this very thread.
    long inside = -1;
    rig.brain->DoVoidFuncSync([&] { inside = NumberOf(proxy, L"k"); });
    EXPECT_EQ(inside, 1);
}

TEST(KeyStorageProxy, AJobHeldPastTheTimeoutGivesTheDefaultsAndRunsHarmlesslyLater)
{
    BrainRig rig([](Core::BaseBrainInfo&, Core::BaseBrainSeams& seams) {
        // Each blocked call below waits out this timeout, so the eleven of them cost a little over
        // half a second.
        seams.replyTimeout = std::chrono::milliseconds(50);
    });
    rig.InitAndStart();
    ProcessLog log;
    auto& proxy = *rig.brain->GetProxyStorage();
    Gate gate;
    rig.brain->DoVoidFuncAsync([&] { gate.Wait(); });
    // The brain thread must already be held in the gate; otherwise the first calls could still be
    // answered in time.
    ASSERT_TRUE(gate.WaitForSomeone());

    int called = 0;
    {
        // Every argument and result lives in this scope only; the jobs outlive it.
        std::wstring key = L"late";
        std::vector<std::shared_ptr<const Storage::ValueBase>> values;
        std::vector<Storage::SetValuesArgItem> items;
        proxy.SetAnyTypeValue(key, MakeNumber(7), nullptr);
        proxy.SetValues({{L"batch", MakeNumber(8)}}, nullptr);
        EXPECT_EQ(proxy.GetAnyTypeValue(key), nullptr);
        EXPECT_EQ(proxy.GetSize(), 0u);
        EXPECT_TRUE(proxy.IsEmpty());
        // A value of this type does exist, so false and an empty list can only come from the
        // timeout. The same goes for the size of 0 above.
        EXPECT_FALSE(proxy.GetAnyTypeValuesByTypeId(values, L"BaseBrainConfig"));
        EXPECT_TRUE(values.empty());
        EXPECT_FALSE(proxy.GetValuesByTypeId(items, L"BaseBrainConfig"));
        // 0 is never the id of a successful subscription in these tests, so it tells the caller
        // that nothing usable was registered.
        EXPECT_EQ(proxy.SubscribeValueChangedByKey(key, [&](const auto&) { ++called; }), 0u);
        EXPECT_EQ(proxy.SubscribeAnyValueChanged([&](const auto&) { ++called; }), 0u);
        EXPECT_FALSE(proxy.UnsubscribeValueChanged(1));
        proxy.ForEach([&](const std::wstring&, const auto&) { return ++called > 0; });
    }
    // One record for each proxy call in the scope above: two setters, five getters, two
    // subscriptions, one removal and one walk. Adding or removing a call there changes this
    // number.
    EXPECT_EQ(log.Containing(L"Reply timeout").size(), 11u);
    gate.Open();
    // The short reply timeout applies to this wait too, which is why Drain repeats until the
    // queued jobs are through.
    rig.Drain();
    // The setters ran late; the callback and the visitor, bound to their callers, never did.
    rig.brain->DoVoidFuncSync([&] {
        EXPECT_EQ(NumberOf(*rig.brain->GetKeyStorage(), L"late"), 7);
        EXPECT_EQ(NumberOf(*rig.brain->GetKeyStorage(), L"batch"), 8);
        // Changes a key that both late subscriptions would cover, so a callback that had stayed
        // active would raise called.
        rig.brain->GetKeyStorage()->SetAnyTypeValue(L"late", MakeNumber(9), nullptr);
    });
    EXPECT_EQ(called, 0);
}
