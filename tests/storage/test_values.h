// tests/storage/test_values.h
// Small record types stored by the storage tests.
#pragma once

#include "storage/value_base.h"

#include <string>

namespace storage_test {

// {"n": number, "s": text}; refuses a "value" that is not an object or lacks "n".
struct Record
{
    int n = 0;
    std::wstring s;

    void GetToJson(JSON::Value& out) const
    {
        out[L"n"] = n;
        out[L"s"] = s;
    }
    bool SetFromJson(const JSON::Value& in)
    {
        if (in.Type() != JSON::ObjectType_t::Object || in.Find(L"n") == nullptr) {
            return false;
        }
        n = in.TryGet<int>(L"n", 0);
        s = in.TryGet<std::wstring>(L"s", L"");
        return true;
    }
};

inline constexpr wchar_t kTypeA[] = L"TestA";
inline constexpr wchar_t kTypeB[] = L"TestB";
inline constexpr wchar_t kTypeMemory[] = L"TestMemory";

using ValueA = Storage::Value<Record, kTypeA, true>;
using ValueB = Storage::Value<Record, kTypeB, true>;
using MemoryValue = Storage::Value<Record, kTypeMemory, false>;

template <typename V = ValueA>
std::shared_ptr<const Storage::ValueBase> Make(int n, const std::wstring& s = L"")
{
    Record r;
    r.n = n;
    r.s = s;
    return V::CreateNewValue(r);
}

}  // namespace storage_test
