// src/storage/key_storage.h
#pragma once

#include "storage/operation_info.h"
#include "storage/value_base.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Storage {

// One item of a batch; an empty value deletes the key.
struct SetValuesArgItem
{
    std::wstring key;
    std::shared_ptr<const ValueBase> value;
};

// One change as subscribers see it.
struct NotifyStruct
{
    // Of the new value, or of the old one when the key was deleted.
    std::wstring typeId;
    std::wstring key;
    // Empty when the key was new.
    std::shared_ptr<const ValueBase> oldValue;
    // Empty when the key was deleted.
    std::shared_ptr<const ValueBase> newValue;
    // The context in force during the change; may be empty.
    std::shared_ptr<OperationInfo> operationInfo;
};

class ContextAutoRemover;

// The one context slot of a storage. A context offered while another is in force is ignored.
class IKeyStorageContext
{
public:
    virtual ~IKeyStorageContext() = default;

    // The guard removes the context at the end of its scope only when this call set it.
    [[nodiscard]] virtual ContextAutoRemover SetScopedContext(std::shared_ptr<OperationInfo> info) = 0;
    virtual std::shared_ptr<OperationInfo> GetContext() const = 0;
    // False, changing nothing, when a context is set already or info is empty.
    virtual bool SetContext(std::shared_ptr<OperationInfo> info) = 0;
    virtual void RemoveContext() = 0;
};

// Removes the context of the storage it refers to when it ends, if its flag says that it set it.
class ContextAutoRemover
{
public:
    ContextAutoRemover(IKeyStorageContext& storage, bool remove) : _storage(storage), _remove(remove) {}
    ContextAutoRemover(ContextAutoRemover&& other) noexcept : _storage(other._storage), _remove(other._remove)
    {
        other._remove = false;
    }
    ContextAutoRemover(const ContextAutoRemover&) = delete;
    ContextAutoRemover& operator=(const ContextAutoRemover&) = delete;
    ContextAutoRemover& operator=(ContextAutoRemover&&) = delete;
    ~ContextAutoRemover()
    {
        if (_remove) {
            _storage.RemoveContext();
        }
    }

private:
    IKeyStorageContext& _storage;
    bool _remove;
};

// The typed key storage. It has no lock: every call must come from the one thread that owns it, and
// subscribers are called on that thread inside the changing call.
class IKeyStorage : protected IKeyStorageContext
{
public:
    using ValueChangedCallback = std::function<void(const std::vector<NotifyStruct>&)>;
    using EnumerateCallback =
        std::function<bool(const std::wstring&, const std::shared_ptr<const ValueBase>&)>;

    template <typename P> struct GetValuesRetItem
    {
        std::wstring key;
        P value;
    };

    ~IKeyStorage() override = default;

    using IKeyStorageContext::GetContext;
    using IKeyStorageContext::RemoveContext;
    using IKeyStorageContext::SetContext;
    using IKeyStorageContext::SetScopedContext;

    virtual std::shared_ptr<const ValueBase> GetAnyTypeValue(const std::wstring& key) const = 0;
    // Appends; false when the type id has no values.
    virtual bool GetAnyTypeValuesByTypeId(std::vector<std::shared_ptr<const ValueBase>>& out,
                                          const std::wstring& typeId) const = 0;
    // Appends {key, value} of every value of the type id; true when out is not empty afterwards.
    virtual bool GetValuesByTypeId(std::vector<SetValuesArgItem>& out, const std::wstring& typeId) const;
    // An empty value deletes the key. A key that IsValidKey refuses is logged and not applied.
    virtual void SetAnyTypeValue(const std::wstring& key, std::shared_ptr<const ValueBase> value,
                                 std::shared_ptr<OperationInfo> info) = 0;
    // Applies every item, then notifies once. Items with a key that IsValidKey refuses are logged and
    // left out.
    virtual void SetValues(std::vector<SetValuesArgItem> items, std::shared_ptr<OperationInfo> info) = 0;
    // Loads a value without telling anybody; an empty value does nothing.
    virtual void SetAnyTypeValueWithoutNotification(const std::wstring& key,
                                                    std::shared_ptr<const ValueBase> value) = 0;
    virtual uint64_t SubscribeValueChangedByKey(const std::wstring& key, ValueChangedCallback callback) = 0;
    virtual uint64_t SubscribeValueChangedByType(const std::wstring& typeId,
                                                 ValueChangedCallback callback) = 0;
    virtual uint64_t SubscribeAnyValueChanged(ValueChangedCallback callback) = 0;
    virtual bool UnsubscribeValueChanged(uint64_t id) = 0;
    virtual uint64_t GetSize() const = 0;
    virtual bool IsEmpty() const = 0;
    // Forgets values and subscriptions without notifying.
    virtual void DeleteEverything() = 0;
    // Deletes every value and notifies the deletions.
    virtual void DeleteAllValues() = 0;
    // Stops after the first callback that returns false.
    virtual void ForEach(EnumerateCallback callback) const = 0;
    virtual void ForEachWithType(const std::wstring& typeId, EnumerateCallback callback) const = 0;

    template <typename V> typename V::ConstPtr GetValue(const std::wstring& key) const
    {
        return V::Cast(GetAnyTypeValue(key));
    }

    template <typename P> void SetValue(const std::wstring& key, P value, std::shared_ptr<OperationInfo> info)
    {
        SetAnyTypeValue(key, std::shared_ptr<const ValueBase>(std::move(value)), std::move(info));
    }

    // The callback's result both stops or continues the walk and becomes the result; true when no
    // callback ran.
    template <typename V>
    bool EnumerateValues(
        const std::function<bool(const std::wstring&, const typename V::ConstPtr&)>& callback) const
    {
        bool result = true;
        ForEachWithType(V::GetStaticTypeId(),
                        [&](const std::wstring& key, const std::shared_ptr<const ValueBase>& value) {
                            auto typed = V::Cast(value);
                            if (!typed) {
                                return true;
                            }
                            result = callback(key, typed);
                            return result;
                        });
        return result;
    }

    template <typename V> std::vector<GetValuesRetItem<typename V::ConstPtr>> GetValues() const
    {
        std::vector<GetValuesRetItem<typename V::ConstPtr>> out;
        EnumerateValues<V>([&](const std::wstring& key, const typename V::ConstPtr& value) {
            out.push_back({key, value});
            return true;
        });
        return out;
    }
};

// A new empty in-memory storage.
std::shared_ptr<IKeyStorage> CreateKeyStorage();

}  // namespace Storage
