// src/core/key_storage_proxy.h
#pragma once

#include "storage/key_storage.h"

#include <memory>

namespace Core {
class BaseBrain;
}

namespace Storage {

// The key storage for threads other than the brain thread: every value, subscription and enumeration
// call runs on the brain thread (through DoVoidFuncSync) while the caller waits for its result.
// Subscription callbacks and visitors therefore run on the brain thread. A context can never be set
// on it: a caller that needs an operation info passes it to the setter.
class KeyStorageProxy final : public IKeyStorage
{
public:
    KeyStorageProxy(std::shared_ptr<IKeyStorage> storage, Core::BaseBrain& brain)
        : _brain(brain), _storage(std::move(storage))
    {}

    ContextAutoRemover SetScopedContext(std::shared_ptr<OperationInfo> info) override;
    std::shared_ptr<OperationInfo> GetContext() const override;
    bool SetContext(std::shared_ptr<OperationInfo> info) override;
    void RemoveContext() override;

    std::shared_ptr<const ValueBase> GetAnyTypeValue(const std::wstring& key) const override;
    bool GetAnyTypeValuesByTypeId(std::vector<std::shared_ptr<const ValueBase>>& out,
                                  const std::wstring& typeId) const override;
    bool GetValuesByTypeId(std::vector<SetValuesArgItem>& out, const std::wstring& typeId) const override;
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
    template <typename Block, typename Op>
    std::shared_ptr<Block> _Run(Block block, bool callerBound, Op op) const;

    Core::BaseBrain& _brain;
    const std::shared_ptr<IKeyStorage> _storage;
};

std::shared_ptr<IKeyStorage> CreateKeyStorageProxy(std::shared_ptr<IKeyStorage> storage,
                                                   Core::BaseBrain& brain);

}  // namespace Storage
