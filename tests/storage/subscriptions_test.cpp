// tests/storage/subscriptions_test.cpp
#include "storage/key_storage.h"
#include "storage_test_support.h"
#include "test_values.h"

#include <gtest/gtest.h>

using namespace storage_test;
using Storage::NotifyStruct;
using Strings = std::vector<std::wstring>;

namespace {

// For tests that look only at the ids, not at the calls.
void Ignore(const std::vector<NotifyStruct>&) {}

}  // namespace

TEST(Subscriptions, IdsCarryKindAndReuseTheLowestFreeSlot)
{
    auto storage = Storage::CreateKeyStorage();
    // An id is four times the slot plus the kind: 0 for any change, 1 for a type, 3 for a key.
    // Each kind numbers its own slots from 0, so 3, 7 and 11 are key slots 0, 1 and 2, and 5 is
    // type slot 1.
    EXPECT_EQ(storage->SubscribeValueChangedByKey(L"a", Ignore), 3u);
    EXPECT_EQ(storage->SubscribeValueChangedByType(kTypeA, Ignore), 1u);
    EXPECT_EQ(storage->SubscribeAnyValueChanged(Ignore), 0u);
    EXPECT_EQ(storage->SubscribeValueChangedByKey(L"b", Ignore), 7u);
    EXPECT_EQ(storage->SubscribeValueChangedByKey(L"c", Ignore), 11u);
    EXPECT_EQ(storage->SubscribeValueChangedByType(kTypeB, Ignore), 5u);

    EXPECT_TRUE(storage->UnsubscribeValueChanged(7));
    // The slot is free by now, so the same id is refused the second time.
    EXPECT_FALSE(storage->UnsubscribeValueChanged(7));
    EXPECT_FALSE(storage->UnsubscribeValueChanged(4 * 50 + 3));  // no such slot
    EXPECT_FALSE(storage->UnsubscribeValueChanged(4 * 50 + 0));
    // The freed slot goes to the next subscription by key, whatever its key.
    int calls = 0;
    EXPECT_EQ(storage->SubscribeValueChangedByKey(L"z", [&](const std::vector<NotifyStruct>&) { ++calls; }),
              7u);
    // Slot 1 belonged to "b" until it was freed. This change must not reach the new subscriber in
    // that slot, so of the two changes only the one to "z" is counted.
    storage->SetAnyTypeValue(L"b", Make(1), nullptr);
    storage->SetAnyTypeValue(L"z", Make(1), nullptr);
    EXPECT_EQ(calls, 1);
    // The old id now names the new subscription.
    EXPECT_TRUE(storage->UnsubscribeValueChanged(7));
    storage->SetAnyTypeValue(L"z", Make(2), nullptr);
    EXPECT_EQ(calls, 1);

    EXPECT_TRUE(storage->UnsubscribeValueChanged(5));
    // Slots of the type kind are shared by all types: id 5 belonged to a subscription for kTypeB
    // and now goes to one for kTypeA.
    EXPECT_EQ(storage->SubscribeValueChangedByType(kTypeA, Ignore), 5u);
}

TEST(Subscriptions, AnySlotsShrinkPastFreeSlotsAtTheEnd)
{
    auto storage = Storage::CreateKeyStorage();
    for (int i = 0; i < 4; ++i) {
        storage->SubscribeAnyValueChanged(Ignore);  // ids 0, 4, 8, 12
    }
    // Slots 1 and 2 become free while slot 3 is still in use, so they are not at the end yet.
    // Freeing slot 3 leaves three free slots at the end, which go together.
    EXPECT_TRUE(storage->UnsubscribeValueChanged(4));
    EXPECT_TRUE(storage->UnsubscribeValueChanged(8));
    EXPECT_TRUE(storage->UnsubscribeValueChanged(12));  // slots 1 to 3 go
    EXPECT_FALSE(storage->UnsubscribeValueChanged(8));
    // Slot 0 is still taken, so numbering goes on from slot 1, giving ids 4 and 8.
    EXPECT_EQ(storage->SubscribeAnyValueChanged(Ignore), 4u);
    EXPECT_EQ(storage->SubscribeAnyValueChanged(Ignore), 8u);
    // Slot 0 is freed while later slots are in use, so it stays as a gap and is the lowest free
    // slot for the next subscription.
    EXPECT_TRUE(storage->UnsubscribeValueChanged(0));
    EXPECT_EQ(storage->SubscribeAnyValueChanged(Ignore), 0u);
}

TEST(Subscriptions, EachKindGetsItsShareOfABatch)
{
    auto storage = Storage::CreateKeyStorage();
    Received byKey, byA, byB, any;
    storage->SubscribeValueChangedByKey(L"k", byKey.Callback());
    storage->SubscribeValueChangedByType(kTypeA, byA.Callback());
    storage->SubscribeValueChangedByType(kTypeB, byB.Callback());
    storage->SubscribeAnyValueChanged(any.Callback());

    // Five changes in one batch: "k" is set, set again and then removed by the null value, while
    // "x" of the other type and "y" come in between.
    storage->SetValues(
        {{L"k", Make(1)}, {L"x", Make<ValueB>(2)}, {L"k", Make(3)}, {L"y", Make(4)}, {L"k", nullptr}},
        nullptr);
    // By key: one call per change of the key, one change each, in batch order.
    ASSERT_EQ(byKey.batches.size(), 3u);
    EXPECT_EQ(byKey.batches[0].size(), 1u);
    // A stored value is both a ValueBase and a Record, so the cast can cross from one to the
    // other; it throws if the value holds no Record.
    EXPECT_EQ(dynamic_cast<const Record&>(*byKey.batches[1][0].newValue).n, 3);
    EXPECT_FALSE(byKey.batches[2][0].newValue);
    // By type: one call with that type's changes only.
    ASSERT_EQ(byA.batches.size(), 1u);
    // The last "k" is the removal. It carries no new value and still reaches the subscribers of
    // the type that the key held.
    EXPECT_EQ(byA.Keys(0), (Strings{L"k", L"k", L"y", L"k"}));
    ASSERT_EQ(byB.batches.size(), 1u);
    EXPECT_EQ(byB.Keys(0), Strings{L"x"});
    ASSERT_EQ(any.batches.size(), 1u);
    EXPECT_EQ(any.batches[0].size(), 5u);

    // A batch of one type id reaches its subscribers whole.
    storage->SetValues({{L"p", Make<ValueB>(5)}, {L"q", Make<ValueB>(6)}}, nullptr);
    ASSERT_EQ(byB.batches.size(), 2u);
    EXPECT_EQ(byB.Keys(1), (Strings{L"p", L"q"}));
}

TEST(Subscriptions, KindsAreCalledKeyThenTypeThenAny)
{
    auto storage = Storage::CreateKeyStorage();
    std::vector<std::string> order;
    // Subscribed in the reverse of the expected order, so the result cannot come from the order of
    // subscribing.
    storage->SubscribeAnyValueChanged([&](const std::vector<NotifyStruct>&) { order.push_back("any"); });
    storage->SubscribeValueChangedByType(kTypeA,
                                         [&](const std::vector<NotifyStruct>&) { order.push_back("type"); });
    storage->SubscribeValueChangedByKey(L"k",
                                        [&](const std::vector<NotifyStruct>&) { order.push_back("key"); });
    storage->SetAnyTypeValue(L"k", Make(1), nullptr);
    EXPECT_EQ(order, (std::vector<std::string>{"key", "type", "any"}));
}

TEST(Subscriptions, SameKeySubscribersFollowTheirList)
{
    auto storage = Storage::CreateKeyStorage();
    std::string order;
    std::vector<uint64_t> ids;
    for (char name : std::string("123")) {
        // The name is captured by value because the loop variable is gone when the callback runs.
        ids.push_back(storage->SubscribeValueChangedByKey(
            L"k", [&order, name](const std::vector<NotifyStruct>&) { order += name; }));
    }
    storage->SetAnyTypeValue(L"k", Make(1), nullptr);
    EXPECT_EQ(order, "123");
    // Removing the first moves the last into its place in the key's list.
    EXPECT_TRUE(storage->UnsubscribeValueChanged(ids[0]));
    order.clear();
    storage->SetAnyTypeValue(L"k", Make(2), nullptr);
    // The list was 1, 2, 3. The last entry fills the place of the removed first one, which leaves
    // 3, 2.
    EXPECT_EQ(order, "32");
}

TEST(Subscriptions, CallbacksMaySubscribeAndUnsubscribeDuringADispatch)
{
    auto storage = Storage::CreateKeyStorage();
    std::string order;
    uint64_t second = 0;
    uint64_t self = 0;
    storage->SubscribeValueChangedByKey(L"k", [&](const std::vector<NotifyStruct>&) {
        order += "1";
        // Captured by reference, because the id of the second subscription is only known after
        // this callback has been made.
        EXPECT_TRUE(storage->UnsubscribeValueChanged(second));  // not called in this dispatch
    });
    second =
        storage->SubscribeValueChangedByKey(L"k", [&](const std::vector<NotifyStruct>&) { order += "2"; });
    // One that removes itself while it runs; its captured text must stay alive to the end of the call.
    const std::string tag(64, '3');
    self = storage->SubscribeValueChangedByKey(L"k", [&, tag](const std::vector<NotifyStruct>&) {
        // The tag is read after this call, so the storage must keep the running callback alive
        // until it returns, although its subscription is already gone.
        EXPECT_TRUE(storage->UnsubscribeValueChanged(self));
        order += tag.substr(0, 1);
    });
    storage->SetAnyTypeValue(L"k", Make(1), nullptr);
    // The first ran and removed the second before its turn; the third still ran, and removed
    // itself.
    EXPECT_EQ(order, "13");

    // Any-change walk: a free slot that the walk has not reached yet is called, an appended one is not.
    auto fresh = Storage::CreateKeyStorage();
    order.clear();
    fresh->SubscribeAnyValueChanged(Ignore);
    const uint64_t freed = fresh->SubscribeAnyValueChanged(Ignore);
    fresh->SubscribeAnyValueChanged(Ignore);
    EXPECT_TRUE(fresh->UnsubscribeValueChanged(freed));
    const uint64_t first = fresh->SubscribeAnyValueChanged(Ignore);  // takes slot 1 back
    // Slots 0 and 1 are freed while slot 2 stays in use. That keeps both as gaps in front of it,
    // so the subscription below takes slot 0 and leaves slot 1 free for "b".
    EXPECT_TRUE(fresh->UnsubscribeValueChanged(0));
    EXPECT_TRUE(fresh->UnsubscribeValueChanged(first));
    bool added = false;
    EXPECT_EQ(fresh->SubscribeAnyValueChanged([&](const std::vector<NotifyStruct>&) {
        order += "a";
        // Without the flag, each further change would add two more subscribers.
        if (!added) {
            added = true;
            fresh->SubscribeAnyValueChanged(
                [&](const std::vector<NotifyStruct>&) { order += "b"; });  // slot 1
            fresh->SubscribeAnyValueChanged(
                [&](const std::vector<NotifyStruct>&) { order += "c"; });  // appended
        }
    }),
              0u);
    fresh->SetAnyTypeValue(L"k", Make(1), nullptr);
    // The walk is at slot 0 when "b" enters slot 1, so it still comes to "b". "c" finds no gap and
    // goes to slot 3, behind the slots there were when the walk began.
    EXPECT_EQ(order, "ab");
}

TEST(Subscriptions, NestedChangeIsDispatchedInsideTheOuterOne)
{
    auto storage = Storage::CreateKeyStorage();
    std::vector<std::wstring> calls;
    std::shared_ptr<Storage::OperationInfo> nestedInfo;
    storage->SubscribeValueChangedByKey(L"outer", [&](const std::vector<NotifyStruct>&) {
        calls.push_back(L"outer-key");
        // Offers an operation info of its own, but the nested change is told with that of the
        // outer one, as the check of nestedInfo shows.
        storage->SetAnyTypeValue(L"inner", Make(2), Storage::OperationInfo::Create());
    });
    storage->SubscribeValueChangedByKey(L"inner", [&](const std::vector<NotifyStruct>& batch) {
        calls.push_back(L"inner-key");
        nestedInfo = batch[0].operationInfo;
    });
    Received any;
    storage->SubscribeAnyValueChanged(
        [&](const std::vector<NotifyStruct>& batch) { calls.push_back(L"any:" + batch[0].key); });
    const auto outerInfo = Storage::OperationInfo::Create();
    storage->SetAnyTypeValue(L"outer", Make(1), outerInfo);
    // The inner change goes through its key and any-change subscribers before the outer one gets
    // to its any-change step, so "any:inner" comes before "any:outer".
    EXPECT_EQ(calls, (Strings{L"outer-key", L"inner-key", L"any:inner", L"any:outer"}));
    EXPECT_EQ(nestedInfo, outerInfo);
    // The context of the outer change lasts only as long as the call that made it.
    EXPECT_FALSE(storage->GetContext());
}

TEST(Subscriptions, EmptyCallbackHoldsItsSlot)
{
    auto storage = Storage::CreateKeyStorage();
    EXPECT_EQ(storage->SubscribeValueChangedByKey(L"a", nullptr), 3u);
    EXPECT_EQ(storage->SubscribeAnyValueChanged(nullptr), 0u);
    int calls = 0;
    // The id is 7 and not 3, since the empty callback of "a" occupies key slot 0.
    EXPECT_EQ(storage->SubscribeValueChangedByKey(L"b", [&](const std::vector<NotifyStruct>&) { ++calls; }),
              7u);
    // Calling an empty std::function throws std::bad_function_call, so the dispatch has to pass
    // over such slots.
    EXPECT_NO_THROW(storage->SetAnyTypeValue(L"a", Make(1), nullptr));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(storage->UnsubscribeValueChanged(3));
    EXPECT_TRUE(storage->UnsubscribeValueChanged(0));
}
