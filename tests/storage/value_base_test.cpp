// tests/storage/value_base_test.cpp
#include "storage/key_rules.h"
#include "storage/key_storage.h"
#include "storage/operation_info.h"
#include "test_values.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace storage_test;
using Storage::ValueBase;

namespace {

// These two builders make values of different types, so the type id of the result tells which of
// them was called.
Storage::ValueBase* BuildA()
{
    return ValueA::UserValueBuilder();
}
Storage::ValueBase* BuildB()
{
    return ValueB::UserValueBuilder();
}

}  // namespace

TEST(StoredValue, SecondRegistrationReplacesAndOneRemovalForgets)
{
    ValueBase::_RegisterValueBuilder(L"Twice", &BuildA);
    ValueBase::_RegisterValueBuilder(L"Twice", &BuildB);
    // CreateNewValue hands over a raw pointer that the caller must delete, hence the unique_ptr.
    std::unique_ptr<ValueBase> made(ValueBase::CreateNewValue(L"Twice"));
    ASSERT_TRUE(made);
    // The name "Twice" only serves to find the builder; the value made keeps the type id of its
    // own class.
    EXPECT_EQ(made->GetTypeId(), kTypeB);

    // The second registration replaced the first instead of stacking on it, so BuildA does not
    // come back after this removal.
    ValueBase::_UnregisterValueBuilder(L"Twice");
    EXPECT_EQ(ValueBase::CreateNewValue(L"Twice"), nullptr);
    ValueBase::_UnregisterValueBuilder(L"Twice");  // absent: nothing happens
    EXPECT_EQ(ValueBase::CreateNewValue(L"NeverRegistered"), nullptr);
}

TEST(StoredValue, SerializesMembersInKeyOrder)
{
    const auto value = Make(7, L"x\"y");
    // With a null key pointer the text has no "key" member at all.
    EXPECT_EQ(value->Serialize(nullptr), R"({"type":"TestA","value":{"n":7,"s":"x\"y"}})");
    const std::wstring key = L"k\u00e9y";
    EXPECT_EQ(value->Serialize(&key),
              "{\"key\":\"k\xc3\xa9y\",\"type\":\"TestA\",\"value\":{\"n\":7,\"s\":\"x\\\"y\"}}");

    JSON::Value empty;
    // The empty form names a key and a type but has no "value" member.
    ValueBase::GetEmptyJsonValue(empty, L"TestA", L"k");
    EXPECT_EQ(empty.GetString(), LR"({"key":"k","type":"TestA"})");
    EXPECT_TRUE(ValueBase::IsValueEmpty(empty));
    std::wstring type, key2;
    ValueBase::ExtractEmptyJsonValue(empty, type, key2);
    EXPECT_EQ(type, L"TestA");
    EXPECT_EQ(key2, L"k");
}

TEST(StoredValue, RoundTripsThroughText)
{
    const std::wstring key = L"drivers/1";
    const std::string text = Make<ValueB>(42, L"name")->Serialize(&key);

    // Starts with some text to show that the call overwrites it.
    std::wstring keyOut = L"stale";
    std::unique_ptr<ValueBase> back(ValueBase::CreateNewValueFromString(text, &keyOut));
    ASSERT_TRUE(back);
    EXPECT_EQ(keyOut, key);
    EXPECT_EQ(back->GetTypeId(), kTypeB);
    const auto& record = dynamic_cast<const Record&>(*back);
    EXPECT_EQ(record.n, 42);
    EXPECT_EQ(record.s, L"name");

    // Without "key" the value is still made, with an empty key.
    std::unique_ptr<ValueBase> keyless(
        ValueBase::CreateNewValueFromString(R"({"type":"TestB","value":{"n":1}})", &keyOut));
    ASSERT_TRUE(keyless);
    // The variable still held "drivers/1" from the call above, so a missing "key" clears it
    // instead of leaving it alone.
    EXPECT_EQ(keyOut, L"");
}

TEST(StoredValue, RefusesBadStoredForms)
{
    const char* cases[] = {
        R"({"key":"k","type":5,"value":{"n":1}})",              // type not a string
        R"({"key":"k","type":"","value":{"n":1}})",             // empty type
        R"({"key":"k","type":"Unknown","value":{"n":1}})",      // unregistered
        R"({"key":"k","type":"TestA"})",                        // no value
        R"({"key":"k","type":"TestA","value":[1]})",            // the record refuses it
        R"({"key":"k","type":"TestA","value":{"n":1})",         // cut off
        R"({"key":"k\u0001","type":"TestA","value":{"n":1}})",  // control character in the key
        "",
        "[1,2]",
    };
    for (const char* text : cases) {
        // A key is asked for in every case. The row with the control character depends on that, as
        // the same text is accepted below when the key pointer is null.
        std::wstring key;
        std::unique_ptr<ValueBase> made(ValueBase::CreateNewValueFromString(text, &key));
        EXPECT_EQ(made, nullptr) << text;
    }
    // The key is only checked when the caller asks for it.
    std::unique_ptr<ValueBase> unchecked(
        ValueBase::CreateNewValueFromString(R"({"key":"k\u0001","type":"TestA","value":{"n":1}})", nullptr));
    EXPECT_TRUE(unchecked);
}

TEST(StoredValue, SetJsonValueLeavesValueAloneOnRefusal)
{
    auto value = ValueA::CreateNewValue(Record{3, L"keep"});
    JSON::Value array;
    array.SetTypeArray();
    EXPECT_FALSE(value->SetJsonValue(array));
    JSON::Value text;
    // A string that contains JSON text is still a string, not an object, so the record refuses it.
    text = L"{}";
    EXPECT_FALSE(value->SetJsonValue(text));
    // The record itself would be acceptable here; the text is refused because it names a different
    // type than the value has.
    EXPECT_FALSE(value->Deserialize(R"({"type":"TestB","value":{"n":9}})"));
    EXPECT_EQ(value->n, 3);
    EXPECT_EQ(value->s, L"keep");
    // The text has no "s", and Record::SetFromJson does not count that as an error: only "n" is
    // required.
    EXPECT_TRUE(value->Deserialize(R"({"type":"TestA","value":{"n":9}})"));
    EXPECT_EQ(value->n, 9);
}

TEST(StoredValue, CloneAndCast)
{
    const auto a = ValueA::CreateNewValue(Record{5, L"a"});
    const auto copy = a->Clone();
    ASSERT_TRUE(copy);
    // A separate object with the same content, not a second pointer to the first.
    EXPECT_NE(copy.get(), a.get());
    EXPECT_EQ(copy->n, 5);
    EXPECT_FALSE(a->IsPermanent() == false);
    // The last template argument of Storage::Value decides this: true for ValueA, false for
    // MemoryValue.
    EXPECT_FALSE(MemoryValue::CreateNewValue(Record{})->IsPermanent());

    std::shared_ptr<const ValueBase> base = a;
    // Cast gives back the same object under its own type, without copying it. Another type or a
    // null pointer gives null.
    EXPECT_EQ(ValueA::Cast(base).get(), a.get());
    EXPECT_FALSE(ValueB::Cast(base));
    EXPECT_FALSE(ValueA::Cast(nullptr));
}

TEST(OperationInfo, IdsAreFreshUuids)
{
    const auto first = Storage::OperationInfo::Create();
    const auto second = Storage::OperationInfo::CreateSystem(L"Op");
    EXPECT_EQ(first->id.size(), 35u);
    EXPECT_EQ(second->id.size(), 35u);
    EXPECT_NE(first->id, second->id);
    EXPECT_EQ(first->userName, L"");
    EXPECT_EQ(second->userName, L"System");
    EXPECT_EQ(second->operationName, L"Op");
    EXPECT_EQ(second->description, L"");
}

namespace {

// Counts the calls of RemoveContext. The other members give empty answers and exist only because
// the interface demands them.
class CountingContext : public Storage::IKeyStorageContext
{
public:
    Storage::ContextAutoRemover SetScopedContext(std::shared_ptr<Storage::OperationInfo>) override
    {
        // The false flag makes a guard that never calls RemoveContext, so it cannot disturb the
        // count.
        return {*this, false};
    }
    std::shared_ptr<Storage::OperationInfo> GetContext() const override { return {}; }
    bool SetContext(std::shared_ptr<Storage::OperationInfo>) override { return false; }
    void RemoveContext() override { ++removed; }

    int removed = 0;
};

}  // namespace

TEST(ContextAutoRemover, RemovesOnlyWhenFlagged)
{
    CountingContext context;
    {
        Storage::ContextAutoRemover guard(context, false);
    }
    EXPECT_EQ(context.removed, 0);
    {
        Storage::ContextAutoRemover guard(context, true);
        // Both guards are destroyed at the end of the block, yet the context is removed once: the
        // move takes the duty away from the first guard.
        Storage::ContextAutoRemover moved(std::move(guard));
    }
    EXPECT_EQ(context.removed, 1);
}

TEST(KeyRules, AcceptsAndRefuses)
{
    // The limit is 200 bytes of UTF-8, not 200 characters: 100 two-byte characters just fit, while
    // 67 three-byte ones make 201 bytes and do not. The last two rows are no valid code points: a
    // lone surrogate, and the first number past the end of Unicode.
    const struct
    {
        std::wstring key;
        bool valid;
    } cases[] = {
        {L"", true},
        {L"AppConfig", true},
        {L"a:b/c\\d", true},
        {std::wstring(200, L'x'), true},
        {std::wstring(201, L'x'), false},
        {std::wstring(100, L'\u00e9'), true},  // 200 bytes of UTF-8
        {std::wstring(67, L'\u20ac'), false},  // 201 bytes
        {std::wstring(L"a\0b", 3), false},
        {L"a\nb", false},
        {L"tab\t", false},
        {L"del\x7f", false},
        {L"c1\x85", false},
        {std::wstring(1, static_cast<wchar_t>(0xD800)), false},
        {std::wstring(1, static_cast<wchar_t>(0x110000)), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Storage::IsValidKey(c.key), c.valid) << Storage::PrintableKey(c.key).size();
        // CheckKey must agree with IsValidKey on each of these keys.
        const ErrInfo err = Storage::CheckKey(c.key, "test", __FILE__, __LINE__).Silent();
        EXPECT_EQ(err.IsOk(), c.valid);
    }
    // Control characters are shown as \x and two hex digits, so the line break, 10, becomes \x0A.
    EXPECT_EQ(Storage::PrintableKey(L"a\nb\x7f"), L"a\\x0Ab\\x7F");
    // Of 70 characters the first 64 are kept and three dots added, 67 in all.
    EXPECT_EQ(Storage::PrintableKey(std::wstring(70, L'k')), std::wstring(64, L'k') + L"...");
}
