// src/storage/value_base.h
#pragma once

#include "common/json/json_value.h"

#include <map>
#include <memory>
#include <string>

namespace Storage {

// Member names of a value's stored form {"key":…,"type":…,"value":…}.
inline constexpr const wchar_t* json_key_key = L"key";
inline constexpr const wchar_t* json_key_type = L"type";
inline constexpr const wchar_t* json_key_value = L"value";

// The default text for JSON members that are missing.
extern const std::wstring empty_string;

class ValueBase;
using ValueBuilder = ValueBase* (*)();

// Type id → builder. Made by the first registration and never freed, so registrations and removals
// from static initialisation and exit, in any order, always find it. Null until then.
extern std::map<std::wstring, ValueBuilder>* pt_value_builders;

// A stored value: a record with its type id. Values are shared and never changed once stored; a
// writer makes a new value (CreateNewValue, Clone), fills it and sets it.
class ValueBase
{
public:
    virtual ~ValueBase() = default;
    ValueBase(const ValueBase&) = delete;
    ValueBase& operator=(const ValueBase&) = delete;

    const std::wstring& GetTypeId() const { return _typeId; }
    // Only permanent values are written to files.
    virtual bool IsPermanent() const = 0;

    // The full form; "key" only when key is not null.
    void GetJsonValue(JSON::Value& out, const std::wstring* key) const;
    // False for a non-object, another type id, a missing "value" or a record that refuses it.
    bool SetJsonValue(const JSON::Value& json);
    // UTF-8 text of the full form; empty when writing fails.
    std::string Serialize(const std::wstring* key) const;
    bool Deserialize(const std::string& utf8);

    static void _RegisterValueBuilder(const wchar_t* typeId, ValueBuilder builder);
    static void _UnregisterValueBuilder(const wchar_t* typeId);
    // Caller owns the result; null when the type id has no builder.
    static ValueBase* CreateNewValue(const wchar_t* typeId);
    // Caller owns the result; null for an unknown or empty type, a record that refuses its "value", or
    // (when keyOut is given) a "key" that IsValidKey refuses.
    static ValueBase* CreateNewValueFromJson(const JSON::Value& json, std::wstring* keyOut);
    static ValueBase* CreateNewValueFromString(const std::string& utf8, std::wstring* keyOut);
    static void GetEmptyJsonValue(JSON::Value& out, const std::wstring& typeId, const std::wstring& key);
    static void ExtractEmptyJsonValue(const JSON::Value& json, std::wstring& typeIdOut, std::wstring& keyOut);
    static bool IsValueEmpty(const JSON::Value& json);
    static bool _StringToJsonValue(const std::string& utf8, JSON::Value& out);

protected:
    explicit ValueBase(const wchar_t* typeId) : _typeId(typeId) {}

    virtual void _GetUserJsonValue(JSON::Value& out) const = 0;
    virtual bool _SetUserJsonValue(const JSON::Value& in) = 0;

private:
    const std::wstring _typeId;
};

// Makes any record type with GetToJson(JSON::Value&) const and SetFromJson(const JSON::Value&) a
// storable value. Naming CreateNewValue, Clone or Cast of an instantiation anywhere in the program
// registers its type id before main; a type that is only ever read from files must be named once that
// way (or explicitly instantiated).
template <typename T, const wchar_t* TypeId, bool Permanent = true> class Value : public ValueBase, public T
{
public:
    using ConstPtr = std::shared_ptr<const Value>;
    using Ptr = std::shared_ptr<Value>;

    bool IsPermanent() const override { return Permanent; }

    static ValueBase* UserValueBuilder() { return new Value(); }

    static const wchar_t* GetStaticTypeId()
    {
        (void)&_autoRegister;
        return TypeId;
    }

    // A new value holding a copy of record; empty when the type id is not registered.
    static Ptr CreateNewValue(const T& record)
    {
        Ptr made = _Make();
        if (made) {
            static_cast<T&>(*made) = record;
        }
        return made;
    }

    Ptr Clone() const
    {
        Ptr made = _Make();
        if (made) {
            static_cast<T&>(*made) = static_cast<const T&>(*this);
        }
        return made;
    }

    // The same object, typed, when it is of this type id; otherwise empty.
    static ConstPtr Cast(const std::shared_ptr<const ValueBase>& value)
    {
        if (!value || value->GetTypeId() != GetStaticTypeId()) {
            return {};
        }
        return std::dynamic_pointer_cast<const Value>(value);
    }

    struct AutoRegister
    {
        AutoRegister() { ValueBase::_RegisterValueBuilder(TypeId, &UserValueBuilder); }
        ~AutoRegister() { ValueBase::_UnregisterValueBuilder(TypeId); }
        AutoRegister(const AutoRegister&) = delete;
        AutoRegister& operator=(const AutoRegister&) = delete;
    };

protected:
    Value() : ValueBase(TypeId), T() {}

    void _GetUserJsonValue(JSON::Value& out) const override { T::GetToJson(out); }
    bool _SetUserJsonValue(const JSON::Value& in) override { return T::SetFromJson(in); }

private:
    static Ptr _Make()
    {
        // The registered builder may belong to another instantiation with the same type id.
        std::unique_ptr<ValueBase> base(ValueBase::CreateNewValue(GetStaticTypeId()));
        auto* typed = dynamic_cast<Value*>(base.get());
        if (typed == nullptr) {
            return {};
        }
        base.release();
        return Ptr(typed);
    }

    static inline AutoRegister _autoRegister;
};

}  // namespace Storage
