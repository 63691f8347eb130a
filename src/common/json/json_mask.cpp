/*
 * Masks password values in a JSON tree in place. MaskPasswords keeps a work list of containers
 * still to visit: containers found in arrays are pushed, while object members are either masked or
 * pushed. A root that is neither object nor array is skipped, and the result is then false.
 */
#include "common/json/json_mask.h"

#include <string>
#include <string_view>
#include <vector>

namespace JSON {

namespace {

// Folds only A to Z, so the locale plays no part: PassWord matches, password2 fails on length.
bool IsPasswordKey(std::wstring_view key)
{
    constexpr std::wstring_view word = L"password";
    if (key.size() != word.size()) {
        return false;
    }
    for (size_t i = 0; i < word.size(); ++i) {
        wchar_t ch = key[i];
        if (ch >= L'A' && ch <= L'Z') {
            ch = static_cast<wchar_t>(ch - L'A' + L'a');
        }
        if (ch != word[i]) {
            return false;
        }
    }
    return true;
}

bool IsContainer(const Value& value)
{
    return value.Type() == ObjectType_t::Object || value.Type() == ObjectType_t::Array;
}

}  // namespace

// Walks the tree without recursion: a tree built in code may nest deeper than any parsed one.
bool MaskPasswords(Value& root)
{
    bool masked = false;
    std::vector<Value*> pending{&root};
    std::vector<std::wstring> keys;
    while (!pending.empty()) {
        Value* value = pending.back();
        pending.pop_back();
        if (value->Type() == ObjectType_t::Array) {
            const size_t n = value->ArraySize();
            for (size_t i = 0; i < n; ++i) {
                Value& element = (*value)[i];
                if (IsContainer(element)) {
                    pending.push_back(&element);
                }
            }
            continue;
        }
        if (value->Type() != ObjectType_t::Object) {
            continue;
        }
        keys.clear();
        // Members are noted first and changed afterwards, since the enumeration hands them out as
        // const.
        value->EnumSubObjects([&](const std::wstring& key, const Value& member) {
            if (IsPasswordKey(key) || IsContainer(member)) {
                keys.push_back(key);
            }
        });
        for (const std::wstring& key : keys) {
            Value* member = value->FindEx(key).second;
            // The name is tested before the type, so a container under a password key is replaced
            // whole and not queued.
            if (IsPasswordKey(key)) {
                *member = L"***";
                masked = true;
            } else {
                pending.push_back(member);
            }
        }
    }
    return masked;
}

}  // namespace JSON
