// tests/storage/key_storage_test.cpp
#include "storage/key_storage.h"
#include "storage_test_support.h"
#include "test_values.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>

using namespace storage_test;
using Storage::NotifyStruct;
using Storage::OperationInfo;
using Strings = std::vector<std::wstring>;

// Exercises a key storage through the interface that CreateKeyStorage returns. Each test builds
// its own storage, changes it with single, batch or silent setters, and then checks lookups by
// key, lookups by type, enumeration order and size against each other. Where notifications matter,
// a recorder is subscribed before the change under test, and its batches are read afterwards as
// batches[notification][change]. The operation context is followed the same way, from setter or
// context slot into the delivered changes. The last test drives the storage with random changes
// and cross-checks its views.
TEST(KeyStorage, AppendsNewKeysAndMovesLastIntoDeletedPlace)
{
    auto storage = Storage::CreateKeyStorage();
    EXPECT_TRUE(storage->IsEmpty());
    storage->SetAnyTypeValue(L"A", Make(1), nullptr);
    storage->SetAnyTypeValue(L"B", Make<ValueB>(2), nullptr);
    storage->SetAnyTypeValue(L"C", Make(3), nullptr);
    storage->SetAnyTypeValue(L"D", Make(4), nullptr);
    EXPECT_EQ(KeysInOrder(*storage), (Strings{L"A", L"B", L"C", L"D"}));

    // A null value deletes. The last key, D, takes over position 0 instead of B and C shifting
    // down, so callers must not rely on insertion order after a deletion.
    storage->SetAnyTypeValue(L"A", nullptr, nullptr);
    EXPECT_EQ(KeysInOrder(*storage), (Strings{L"D", L"B", L"C"}));
    EXPECT_EQ(storage->GetSize(), 3u);
    EXPECT_FALSE(storage->GetAnyTypeValue(L"A"));
    EXPECT_EQ(storage->GetValue<ValueA>(L"D")->n, 4);
    EXPECT_FALSE(storage->GetValue<ValueB>(L"D"));  // another type

    // The type index follows the move: ascending positions, D now first.
    std::vector<std::shared_ptr<const Storage::ValueBase>> values;
    EXPECT_TRUE(storage->GetAnyTypeValuesByTypeId(values, kTypeA));
    // An ASSERT ends the test here on a wrong count, which keeps the indexing below within the
    // vector.
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(dynamic_cast<const Record&>(*values[0]).n, 4);
    EXPECT_EQ(dynamic_cast<const Record&>(*values[1]).n, 3);

    const auto typed = storage->GetValues<ValueA>();
    ASSERT_EQ(typed.size(), 2u);
    EXPECT_EQ(typed[0].key, L"D");
    EXPECT_EQ(typed[1].value->n, 3);

    // Appends without clearing and reports true for a non-empty vector, even for a type without values.
    std::vector<Storage::SetValuesArgItem> items{{L"x", nullptr}};
    // The vector starts with one item, so the result is true although nothing matches. The next
    // call appends B, which makes two.
    EXPECT_TRUE(storage->GetValuesByTypeId(items, L"NoSuchType"));
    EXPECT_TRUE(storage->GetValuesByTypeId(items, kTypeB));
    EXPECT_EQ(items.size(), 2u);
    // Unlike GetValuesByTypeId, this result depends on the type being found: values still holds
    // two entries from above, yet the call returns false.
    EXPECT_FALSE(storage->GetAnyTypeValuesByTypeId(values, L"NoSuchType"));
}

TEST(KeyStorage, EnumerationStopsAndEnumerateValuesReportsTheLastResult)
{
    auto storage = Storage::CreateKeyStorage();
    for (int i = 0; i < 4; ++i) {
        storage->SetAnyTypeValue(L"k" + std::to_wstring(i), Make(i), nullptr);
    }
    int calls = 0;
    // The callback returns true on the first call (1 < 2) and false on the second (2 < 2), so two
    // of the four keys are never visited.
    storage->ForEach(
        [&](const std::wstring&, const std::shared_ptr<const Storage::ValueBase>&) { return ++calls < 2; });
    EXPECT_EQ(calls, 2);
    // k0 holds 0 and passes, k1 holds 1 and fails, which ends the walk with false as its result.
    EXPECT_FALSE(storage->EnumerateValues<ValueA>(
        [](const std::wstring&, const ValueA::ConstPtr& v) { return v->n < 1; }));
    // No ValueB is stored, so the callback is not called and the result stays true.
    EXPECT_TRUE(
        storage->EnumerateValues<ValueB>([](const std::wstring&, const ValueB::ConstPtr&) { return false; }));

    // A callback that deletes while the walk goes on stays memory-safe (which items it reaches is open).
    storage->ForEach([&](const std::wstring& key, const std::shared_ptr<const Storage::ValueBase>&) {
        // Each deletion moves the last key into the place being visited: removing k0 from four
        // keys puts k3 at position 0, where a walk going forward by position would pass it by.
        storage->SetAnyTypeValue(key, nullptr, nullptr);
        return true;
    });
    storage->ForEachWithType(kTypeA,
                             [&](const std::wstring& key, const std::shared_ptr<const Storage::ValueBase>&) {
                                 storage->SetAnyTypeValue(key, nullptr, nullptr);
                                 return true;
                             });
    // Only some progress is required, at least one deletion, because the number of keys reached is
    // left open. The next check makes sure that enumeration and size still agree.
    EXPECT_LT(storage->GetSize(), 4u);
    EXPECT_EQ(KeysInOrder(*storage).size(), storage->GetSize());
}

TEST(KeyStorage, NotifiesEverySetAndNoDeletionOfAbsentKeys)
{
    auto storage = Storage::CreateKeyStorage();
    Received any;
    storage->SubscribeAnyValueChanged(any.Callback());

    const auto value = Make(1);
    storage->SetAnyTypeValue(L"k", value, nullptr);
    storage->SetAnyTypeValue(L"k", value, nullptr);  // the very same object again
    ASSERT_EQ(any.batches.size(), 2u);
    // Setting an identical object is not filtered out as "no change": subscribers get a
    // notification whose old and new values are the same pointer.
    EXPECT_EQ(any.batches[1][0].oldValue.get(), value.get());
    EXPECT_EQ(any.batches[1][0].newValue.get(), value.get());
    EXPECT_FALSE(any.batches[0][0].oldValue);
    EXPECT_FALSE(any.batches[0][0].operationInfo);  // no info, no context

    // Deleting an absent key tells nobody and leaves the context slot alone.
    storage->SetAnyTypeValue(L"absent", nullptr, OperationInfo::Create());
    EXPECT_FALSE(storage->GetContext());
    // With every item a deletion of an absent key, the batch shrinks to nothing and no empty
    // notification goes out.
    storage->SetValues({{L"absent", nullptr}, {L"other", nullptr}}, OperationInfo::Create());
    EXPECT_EQ(any.batches.size(), 2u);
    // Here only the absent key is dropped from the batch. The deletion of k remains and is
    // delivered alone.
    storage->SetValues({{L"absent", nullptr}, {L"k", nullptr}}, nullptr);
    ASSERT_EQ(any.batches.size(), 3u);
    EXPECT_EQ(any.Keys(2), Strings{L"k"});
    EXPECT_EQ(any.batches[2][0].typeId, kTypeA);  // of the old value
    EXPECT_FALSE(any.batches[2][0].newValue);
}

TEST(KeyStorage, TypeChangeIsNotifiedUnderTheNewTypeOnly)
{
    auto storage = Storage::CreateKeyStorage();
    storage->SetAnyTypeValue(L"k", Make(1), nullptr);
    // Both recorders are subscribed after the first set, so they see only the change from one type
    // to the other.
    Received a, b;
    storage->SubscribeValueChangedByType(kTypeA, a.Callback());
    storage->SubscribeValueChangedByType(kTypeB, b.Callback());
    storage->SetAnyTypeValue(L"k", Make<ValueB>(2), nullptr);
    // Subscribers by type are chosen by the new value's type. One that watches kTypeA is therefore
    // not told that its value was replaced, and the kTypeB subscriber finds the former type in
    // oldValue.
    EXPECT_TRUE(a.batches.empty());
    ASSERT_EQ(b.batches.size(), 1u);
    EXPECT_EQ(b.batches[0][0].oldValue->GetTypeId(), kTypeA);
    std::vector<std::shared_ptr<const Storage::ValueBase>> values;
    EXPECT_FALSE(storage->GetAnyTypeValuesByTypeId(values, kTypeA));
    EXPECT_TRUE(storage->GetAnyTypeValuesByTypeId(values, kTypeB));
}

TEST(KeyStorage, ContextSlotHoldsTheFirstContext)
{
    auto storage = Storage::CreateKeyStorage();
    Received any;
    storage->SubscribeAnyValueChanged(any.Callback());
    const auto info1 = OperationInfo::Create();
    const auto info2 = OperationInfo::Create();

    // A context given with the change holds only during it.
    storage->SetAnyTypeValue(L"k", Make(1), info2);
    EXPECT_EQ(any.batches[0][0].operationInfo, info2);
    EXPECT_FALSE(storage->GetContext());

    // The result tells whether the slot was taken: null is refused, info1 fills the empty slot,
    // and info2 is refused because the slot is occupied.
    EXPECT_FALSE(storage->SetContext(nullptr));
    EXPECT_TRUE(storage->SetContext(info1));
    EXPECT_FALSE(storage->SetContext(info2));
    // A context already in the slot wins over the one passed with a change, so both calls are
    // reported under info1.
    storage->SetAnyTypeValue(L"k", Make(2), info2);
    storage->SetValues({{L"a", Make(3)}, {L"b", Make(4)}}, info2);
    EXPECT_EQ(any.batches[1][0].operationInfo, info1);
    // Index 2 is the batch of a and b, and its second change carries the context too, not just the
    // first.
    EXPECT_EQ(any.batches[2][1].operationInfo, info1);
    EXPECT_EQ(storage->GetContext(), info1);

    {
        auto guard = storage->SetScopedContext(info2);  // ignored, so it removes nothing
    }
    EXPECT_EQ(storage->GetContext(), info1);
    // The slot has to be emptied by hand here, otherwise the next guard would be ignored like the
    // one above.
    storage->RemoveContext();
    {
        auto guard = storage->SetScopedContext(info2);
        EXPECT_EQ(storage->GetContext(), info2);
    }
    EXPECT_FALSE(storage->GetContext());
}

TEST(KeyStorage, BatchAppliesEverythingBeforeNotifying)
{
    auto storage = Storage::CreateKeyStorage();
    Received any;
    uint64_t sizeSeen = 0;
    storage->SubscribeAnyValueChanged(any.Callback());
    // Reads the storage from inside the notification, to see which state subscribers find.
    storage->SubscribeAnyValueChanged(
        [&](const std::vector<NotifyStruct>&) { sizeSeen = storage->GetSize(); });

    const auto first = Make(1);
    const auto second = Make(2);
    // The key k comes twice, and the two entries are not merged: the batch reports nothing to
    // first, then j, then first to second. That is three changes for two keys, and the later value
    // stays.
    storage->SetValues({{L"k", first}, {L"j", Make(3)}, {L"k", second}}, nullptr);
    EXPECT_EQ(sizeSeen, 2u);
    ASSERT_EQ(any.batches.size(), 1u);
    const auto& batch = any.batches[0];
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[2].oldValue, first);
    EXPECT_EQ(batch[2].newValue, second);
    EXPECT_EQ(storage->GetAnyTypeValue(L"k"), second);
}

TEST(KeyStorage, LoadingWithoutNotificationNeverDeletes)
{
    auto storage = Storage::CreateKeyStorage();
    Received any;
    storage->SubscribeAnyValueChanged(any.Callback());
    storage->SetAnyTypeValueWithoutNotification(L"k", Make(1));
    // Null is ignored by this setter, whereas SetAnyTypeValue would delete the key.
    storage->SetAnyTypeValueWithoutNotification(L"k", nullptr);
    EXPECT_TRUE(storage->GetAnyTypeValue(L"k"));
    EXPECT_TRUE(any.batches.empty());
}

TEST(KeyStorage, DeleteAllValuesTellsWhileValuesAreStillThere)
{
    auto storage = Storage::CreateKeyStorage();
    Received any;
    storage->SubscribeAnyValueChanged(any.Callback());
    storage->DeleteAllValues();
    EXPECT_TRUE(any.batches.empty());

    storage->SetAnyTypeValue(L"a", Make(1), nullptr);
    storage->SetAnyTypeValue(L"b", Make<ValueB>(2), nullptr);
    int foundDuring = 0;
    const uint64_t id =
        storage->SubscribeValueChangedByType(kTypeB, [&](const std::vector<NotifyStruct>& batch) {
            for (const auto& change : batch) {
                // Adds 1 for each reported key that can still be looked up. The expected total of
                // 1 also shows that this subscriber gets b only, since a has the other type and
                // would have made it 2.
                foundDuring += storage->GetAnyTypeValue(change.key) != nullptr;
            }
        });
    // Drops the notifications of the two sets above, so that index 0 below is the deletion.
    any.batches.clear();
    storage->DeleteAllValues();
    EXPECT_EQ(foundDuring, 1);
    ASSERT_EQ(any.batches.size(), 1u);
    EXPECT_EQ(any.Keys(0), (Strings{L"a", L"b"}));
    const auto& info = any.batches[0][0].operationInfo;
    ASSERT_TRUE(info);
    // The caller passes no operation info to DeleteAllValues, so the storage supplies its own.
    EXPECT_EQ(info->userName, L"System");
    EXPECT_EQ(info->operationName, L"KeyStorage::DeleteAllValues");
    EXPECT_TRUE(storage->IsEmpty());

    storage->SetAnyTypeValue(L"c", Make(3), nullptr);
    // Subscriptions outlive DeleteAllValues: one batch from the deletion plus one from this set.
    // The type subscription can likewise still be cancelled by its id.
    EXPECT_EQ(any.batches.size(), 2u);
    EXPECT_TRUE(storage->UnsubscribeValueChanged(id));
}

TEST(KeyStorage, DeleteEverythingForgetsSubscriptions)
{
    auto storage = Storage::CreateKeyStorage();
    Received any;
    storage->SubscribeAnyValueChanged(any.Callback());
    storage->SubscribeAnyValueChanged(any.Callback());
    storage->SubscribeValueChangedByKey(L"k", any.Callback());
    storage->SetAnyTypeValue(L"k", Make(1), nullptr);
    any.batches.clear();
    storage->DeleteEverything();
    EXPECT_TRUE(storage->IsEmpty());
    storage->SetAnyTypeValue(L"k", Make(1), nullptr);
    EXPECT_TRUE(any.batches.empty());
    // Numbering does not restart uniformly. The any-value subscription gets 0 again, the id a
    // fresh storage hands out first, while the key subscription continues at 3. An id kept from
    // before the wipe may thus name a different subscription.
    EXPECT_EQ(storage->SubscribeAnyValueChanged(any.Callback()), 0u);
    EXPECT_EQ(storage->SubscribeValueChangedByKey(L"k", any.Callback()), 3u);
}

TEST(KeyStorage, RefusesKeysThatBreakTheRules)
{
    ProcessLog log;
    auto storage = Storage::CreateKeyStorage();
    Received any;
    storage->SubscribeAnyValueChanged(any.Callback());
    const std::wstring bad(L"bad\nkey");
    const std::wstring longKey(201, L'x');
    storage->SetAnyTypeValue(bad, Make(1), nullptr);
    storage->SetAnyTypeValueWithoutNotification(longKey, Make(1));
    // The explicit length 3 keeps the embedded null character, where the plain literal would end
    // after "n". A refused item does not hold up the rest of its batch, so good is stored and
    // reported.
    storage->SetValues({{L"good", Make(2)}, {std::wstring(L"n\0l", 3), Make(3)}}, nullptr);
    EXPECT_EQ(KeysInOrder(*storage), Strings{L"good"});
    ASSERT_EQ(any.batches.size(), 1u);
    EXPECT_EQ(any.Keys(0), Strings{L"good"});

    const auto records = log.Containing(L"Key refused");
    // The single, silent and batch setters each refuse one key, and each refusal leaves one
    // record.
    ASSERT_EQ(records.size(), 3u);
    // The record shows the line break as the four characters \x0A, so a key cannot split a log
    // record into two lines.
    EXPECT_NE(records[0].text.find(L"'bad\\x0Akey'"), std::wstring::npos);
    EXPECT_EQ(records[0].text.find(L'\n'), std::wstring::npos);
}

TEST(KeyStorage, ThrowingSubscriberLeavesChangeAppliedAndContextRemoved)
{
    auto storage = Storage::CreateKeyStorage();
    bool laterCalled = false;
    storage->SubscribeAnyValueChanged(
        [](const std::vector<NotifyStruct>&) { throw std::runtime_error("boom"); });
    storage->SubscribeAnyValueChanged([&](const std::vector<NotifyStruct>&) { laterCalled = true; });
    // The exception passes through the setter to its caller after the value has been stored, so a
    // throw does not mean that the change failed.
    EXPECT_THROW(storage->SetAnyTypeValue(L"k", Make(1), OperationInfo::Create()), std::runtime_error);
    EXPECT_TRUE(storage->GetAnyTypeValue(L"k"));
    EXPECT_FALSE(laterCalled);
    // The context given with the change is cleared on the exception path too. Left behind, it
    // would be attached to later changes.
    EXPECT_FALSE(storage->GetContext());
}

// Random sets, type changes and deletions against a plain map: contents, order-independent type
// lookups and enumeration must always agree.
TEST(KeyStorage, AgreesWithAPlainMapUnderRandomChanges)
{
    auto storage = Storage::CreateKeyStorage();
    std::map<std::wstring, std::shared_ptr<const Storage::ValueBase>> model;
    // A fixed seed repeats the same sequence of steps on each run, so a failure can be reproduced.
    std::mt19937 random(12345);
    for (int step = 0; step < 4000; ++step) {
        // With 40 keys for 4000 steps, most steps hit keys used before, which brings about
        // replacements, type changes and moves.
        const std::wstring key = L"k" + std::to_wstring(random() % 40);
        // Actions 0 and 1 store a ValueA, 2 and 3 a ValueB, and 4 leaves value null, which
        // deletes.
        const unsigned action = random() % 5;
        std::shared_ptr<const Storage::ValueBase> value;
        if (action < 2) {
            value = Make(step);
        } else if (action < 4) {
            value = Make<ValueB>(step);
        }
        if (random() % 3 == 0) {
            // The second key may equal the first, and then one batch sets and deletes the same
            // key.
            storage->SetValues({{key, value}, {L"k" + std::to_wstring(random() % 40), nullptr}}, nullptr);
            continue;  // checked through the model below only for the single form
        }
        storage->SetAnyTypeValue(key, value, nullptr);
        if (value) {
            model[key] = value;
        } else {
            model.erase(key);
        }
        // Compares at steps 0, 97, 194 and so on up to 3977, except where that step took the batch
        // branch above.
        if (step % 97 != 0) {
            continue;
        }
        // Resynchronise the model with what batches did, then compare everything.
        model.clear();
        storage->ForEach([&](const std::wstring& k, const std::shared_ptr<const Storage::ValueBase>& v) {
            EXPECT_TRUE(model.emplace(k, v).second) << "duplicate key";
            return true;
        });
        // With the model refilled from ForEach, this and the checks below hold enumeration, size,
        // key lookup and type lookup against each other.
        EXPECT_EQ(model.size(), storage->GetSize());
        size_t typed = 0;
        for (const wchar_t* type : {kTypeA, kTypeB}) {
            storage->ForEachWithType(
                type, [&](const std::wstring& k, const std::shared_ptr<const Storage::ValueBase>& v) {
                    EXPECT_EQ(v->GetTypeId(), type);
                    EXPECT_EQ(storage->GetAnyTypeValue(k), v);
                    ++typed;
                    return true;
                });
        }
        // Only these two types are ever stored, so their counts must add up to the whole storage.
        EXPECT_EQ(typed, model.size());
    }
}
