// src/storage/key_storage_impl.h
// The in-memory storage behind CreateKeyStorage; only its own sources include this.
#pragma once

#include "storage/key_storage.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace Storage {

// Values live in one vector in enumeration order; a deleted item's place is taken by the last item.
// Subscription slots are freed and reused, never shifted, so ids stay valid.
class KeyStorage final : public IKeyStorage
{
public:
    // Shared so that a dispatch can keep a callback alive while the callback unsubscribes itself.
    using CallbackPtr = std::shared_ptr<const ValueChangedCallback>;

    struct MainStorageItem
    {
        std::wstring key;
        std::shared_ptr<const ValueBase> value;
    };

    // A slot whose callback is null is free.
    struct KeySubscription
    {
        CallbackPtr callback;
        std::wstring key;
    };
    struct TypeIdSubscription
    {
        CallbackPtr callback;
        std::wstring typeId;
    };

    KeyStorage() = default;
    KeyStorage(const KeyStorage&) = delete;
    KeyStorage& operator=(const KeyStorage&) = delete;

    ContextAutoRemover SetScopedContext(std::shared_ptr<OperationInfo> info) override;
    std::shared_ptr<OperationInfo> GetContext() const override { return _context; }
    bool SetContext(std::shared_ptr<OperationInfo> info) override;
    void RemoveContext() override { _context.reset(); }

    std::shared_ptr<const ValueBase> GetAnyTypeValue(const std::wstring& key) const override;
    bool GetAnyTypeValuesByTypeId(std::vector<std::shared_ptr<const ValueBase>>& out,
                                  const std::wstring& typeId) const override;
    void SetAnyTypeValue(const std::wstring& key, std::shared_ptr<const ValueBase> value,
                         std::shared_ptr<OperationInfo> info) override;
    void SetValues(std::vector<SetValuesArgItem> items, std::shared_ptr<OperationInfo> info) override;
    void SetAnyTypeValueWithoutNotification(const std::wstring& key,
                                            std::shared_ptr<const ValueBase> value) override;
    uint64_t SubscribeValueChangedByKey(const std::wstring& key, ValueChangedCallback callback) override;
    uint64_t SubscribeValueChangedByType(const std::wstring& typeId, ValueChangedCallback callback) override;
    uint64_t SubscribeAnyValueChanged(ValueChangedCallback callback) override;
    bool UnsubscribeValueChanged(uint64_t id) override;
    uint64_t GetSize() const override { return _items.size(); }
    bool IsEmpty() const override { return _items.empty(); }
    void DeleteEverything() override;
    void DeleteAllValues() override;
    void ForEach(EnumerateCallback callback) const override;
    void ForEachWithType(const std::wstring& typeId, EnumerateCallback callback) const override;

private:
    using SlotList = std::vector<uint64_t>;

    // Subscription kinds, the low two bits of an id.
    static constexpr uint64_t kKindAny = 0;
    static constexpr uint64_t kKindType = 1;
    static constexpr uint64_t kKindKey = 3;

    std::shared_ptr<const ValueBase> _UpdateValueEntry(const std::wstring& key,
                                                       const std::shared_ptr<const ValueBase>& newValue);
    void _RemoveMainELem(uint64_t p);
    void _RebuildIndices();
    void _AddToTypeIndex(const std::wstring& typeId, uint64_t p);
    void _RemoveFromTypeIndex(const std::wstring& typeId, uint64_t p, bool dropEmpty);

    // typeIds: the batch's distinct type ids in ascending order, pointing into the batch.
    using TypeIdList = std::span<const std::wstring* const>;
    void _Dispatch(const std::vector<NotifyStruct>& batch, TypeIdList typeIds);
    void _DispatchCollected(const std::vector<NotifyStruct>& batch);
    void _InvokeKeyNotifiers(const std::vector<NotifyStruct>& batch);
    void _InvokeTypeNotifiers(const std::vector<NotifyStruct>& batch, TypeIdList typeIds);
    void _InvokeNotifiers(const std::vector<NotifyStruct>& batch);
    bool _UnsubscribeAny(uint64_t slot);
    bool _UnsubscribeTyp(uint64_t slot);
    bool _UnsubscribeKey(uint64_t slot);

    std::vector<MainStorageItem> _items;
    std::map<std::wstring, uint64_t, std::less<>> _keyIndex;
    std::map<std::wstring, std::set<uint64_t>, std::less<>> _typeIdIndex;
    std::vector<KeySubscription> _keySubscriptions;
    std::map<std::wstring, SlotList, std::less<>> _keySubscriptionIndex;
    std::vector<TypeIdSubscription> _typeIdSubscriptions;
    std::map<std::wstring, SlotList, std::less<>> _typeIdSubscriptionIndex;
    std::vector<CallbackPtr> _anySubscriptions;
    std::shared_ptr<OperationInfo> _context;
};

}  // namespace Storage
