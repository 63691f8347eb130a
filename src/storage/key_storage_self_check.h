// src/storage/key_storage_self_check.h
#pragma once

#include "storage/key_storage.h"

#include <atomic>
#include <memory>
#include <thread>

namespace Storage {

// A key storage that checks every call comes from the one thread that owns it. A call from another
// thread writes a level-0 ASSERT record to the process log and is then carried out all the same.
// Reach it behind its IKeyStorage pointer with a dynamic cast to set the thread.
class KeyStorageSelfCheck final : public IKeyStorage
{
public:
    KeyStorageSelfCheck();

    // The default id switches the check off.
    void SetStorageQueueThreadId(std::thread::id id)
    {
        _storageQueueThreadId.store(id, std::memory_order_relaxed);
    }
    void SelfCheck() const;

    // The guard refers to the wrapped storage, so its removal is not checked.
    ContextAutoRemover SetScopedContext(std::shared_ptr<OperationInfo> info) override;
    std::shared_ptr<OperationInfo> GetContext() const override;
    bool SetContext(std::shared_ptr<OperationInfo> info) override;
    void RemoveContext() override;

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
    uint64_t GetSize() const override;
    bool IsEmpty() const override;
    void DeleteEverything() override;
    void DeleteAllValues() override;
    void ForEach(EnumerateCallback callback) const override;
    void ForEachWithType(const std::wstring& typeId, EnumerateCallback callback) const override;

private:
    std::shared_ptr<IKeyStorage> _storage;
    // Written by the owner while other threads may be checking, hence atomic.
    std::atomic<std::thread::id> _storageQueueThreadId{};
};

// A new wrapper over a new empty storage, with no thread set.
std::shared_ptr<IKeyStorage> CreateKeyStorageSelfCheck();

}  // namespace Storage
