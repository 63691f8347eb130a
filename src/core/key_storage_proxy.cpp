// src/core/key_storage_proxy.cpp
#include "core/key_storage_proxy.h"

#include "core/base_brain.h"

#include <utility>

namespace Storage {

// Runs op(storage, block) on the brain thread. The block holds the call's arguments and result and is
// shared with the job, so a job that runs after the caller gave up still writes into live memory.
// A caller-bound job (a visitor or a callback to subscribe) is never run once its caller has gone.
// Returns the block when the job ran, null when the caller gave up waiting.
template <typename Block, typename Op>
std::shared_ptr<Block> KeyStorageProxy::_Run(Block block, bool callerBound, Op op) const
{
    // The arguments move to the heap here, so nothing the job touches through its block lives on
    // the caller's stack.
    auto shared = std::make_shared<Block>(std::move(block));
    // The job captures this copy instead of the proxy, so the storage stays alive for a late job
    // even if the proxy is destroyed first.
    std::shared_ptr<IKeyStorage> storage = _storage;
    const bool ran = _brain.DoVoidFuncSync([shared, storage, op] { op(*storage, *shared); },
                                           callerBound ? Core::AfterReplyTimeout::Drop
                                                       : Core::AfterReplyTimeout::RunLater);
    // The block is handed out only after the job has run. After a timeout a late job may still be
    // writing to it, so the caller must not read it.
    return ran ? shared : nullptr;
}

// The operation info is dropped, and RemoveContext has an empty body here, so the returned object
// has no context of this proxy to take away.
ContextAutoRemover KeyStorageProxy::SetScopedContext(std::shared_ptr<OperationInfo>)
{
    return ContextAutoRemover(*this, false);
}

std::shared_ptr<OperationInfo> KeyStorageProxy::GetContext() const
{
    return nullptr;
}

// False tells the caller that the info was not taken.
bool KeyStorageProxy::SetContext(std::shared_ptr<OperationInfo>)
{
    return false;
}

void KeyStorageProxy::RemoveContext() {}

// Null is also the answer when the wait timed out, so a caller can't conclude from it that the key
// has no value. The key is copied into the block because a late job may outlive the caller's
// string.
std::shared_ptr<const ValueBase> KeyStorageProxy::GetAnyTypeValue(const std::wstring& key) const
{
    struct Block
    {
        std::wstring key;
        std::shared_ptr<const ValueBase> result;
    };
    auto done = _Run(Block{key, nullptr}, false,
                     [](IKeyStorage& s, Block& b) { b.result = s.GetAnyTypeValue(b.key); });
    return done ? std::move(done->result) : nullptr;
}

// The job fills a vector in the block, not out, since a late job would otherwise write into a
// vector the caller may have destroyed. On a timeout out is left as it was and the result is
// false.
bool KeyStorageProxy::GetAnyTypeValuesByTypeId(std::vector<std::shared_ptr<const ValueBase>>& out,
                                               const std::wstring& typeId) const
{
    struct Block
    {
        std::wstring typeId;
        std::vector<std::shared_ptr<const ValueBase>> values;
        bool result = false;
    };
    auto done = _Run(Block{typeId, {}, false}, false, [](IKeyStorage& s, Block& b) {
        b.result = s.GetAnyTypeValuesByTypeId(b.values, b.typeId);
    });
    if (!done) {
        return false;
    }
    // Appends: if out already holds 2 values and the job found 3, it ends with 5.
    out.insert(out.end(), std::make_move_iterator(done->values.begin()),
               std::make_move_iterator(done->values.end()));
    return done->result;
}

// Works as GetAnyTypeValuesByTypeId does, with whole items instead of bare values: out grows only
// after the job has run, and entries already in it stay.
bool KeyStorageProxy::GetValuesByTypeId(std::vector<SetValuesArgItem>& out, const std::wstring& typeId) const
{
    struct Block
    {
        std::wstring typeId;
        std::vector<SetValuesArgItem> items;
        bool result = false;
    };
    auto done = _Run(Block{typeId, {}, false}, false,
                     [](IKeyStorage& s, Block& b) { b.result = s.GetValuesByTypeId(b.items, b.typeId); });
    if (!done) {
        return false;
    }
    out.insert(out.end(), std::make_move_iterator(done->items.begin()),
               std::make_move_iterator(done->items.end()));
    return done->result;
}

// The caller isn't told about a timeout. The job is queued to run later in that case, so the write
// may still happen after this has returned, and a return alone does not prove that the value is
// stored.
void KeyStorageProxy::SetAnyTypeValue(const std::wstring& key, std::shared_ptr<const ValueBase> value,
                                      std::shared_ptr<OperationInfo> info)
{
    struct Block
    {
        std::wstring key;
        std::shared_ptr<const ValueBase> value;
        std::shared_ptr<OperationInfo> info;
    };
    _Run(Block{key, std::move(value), std::move(info)}, false,
         [](IKeyStorage& s, Block& b) { s.SetAnyTypeValue(b.key, std::move(b.value), std::move(b.info)); });
}

// The whole list travels in one job, so no other job of the brain thread can come between two of
// its items.
void KeyStorageProxy::SetValues(std::vector<SetValuesArgItem> items, std::shared_ptr<OperationInfo> info)
{
    struct Block
    {
        std::vector<SetValuesArgItem> items;
        std::shared_ptr<OperationInfo> info;
    };
    _Run(Block{std::move(items), std::move(info)}, false,
         [](IKeyStorage& s, Block& b) { s.SetValues(std::move(b.items), std::move(b.info)); });
}

void KeyStorageProxy::SetAnyTypeValueWithoutNotification(const std::wstring& key,
                                                         std::shared_ptr<const ValueBase> value)
{
    struct Block
    {
        std::wstring key;
        std::shared_ptr<const ValueBase> value;
    };
    _Run(Block{key, std::move(value)}, false,
         [](IKeyStorage& s, Block& b) { s.SetAnyTypeValueWithoutNotification(b.key, std::move(b.value)); });
}

namespace {

// Shared by the three subscribe calls. keyOrType holds the key for the first, the type id for the
// second, and stays empty for the one that watches any value. A result of 0 is what the caller
// gets when the job did not run.
struct SubscribeBlock
{
    std::wstring keyOrType;
    IKeyStorage::ValueChangedCallback callback;
    uint64_t result = 0;
};

}  // namespace

// Caller-bound because of the id: a subscription made after the caller gave up would have an id
// that nobody received, so it could not be removed again. The other two subscribe calls follow the
// same rule.
uint64_t KeyStorageProxy::SubscribeValueChangedByKey(const std::wstring& key, ValueChangedCallback callback)
{
    auto done =
        _Run(SubscribeBlock{key, std::move(callback), 0}, true, [](IKeyStorage& s, SubscribeBlock& b) {
            b.result = s.SubscribeValueChangedByKey(b.keyOrType, std::move(b.callback));
        });
    return done ? done->result : 0;
}

uint64_t KeyStorageProxy::SubscribeValueChangedByType(const std::wstring& typeId,
                                                      ValueChangedCallback callback)
{
    auto done =
        _Run(SubscribeBlock{typeId, std::move(callback), 0}, true, [](IKeyStorage& s, SubscribeBlock& b) {
            b.result = s.SubscribeValueChangedByType(b.keyOrType, std::move(b.callback));
        });
    return done ? done->result : 0;
}

uint64_t KeyStorageProxy::SubscribeAnyValueChanged(ValueChangedCallback callback)
{
    auto done = _Run(SubscribeBlock{{}, std::move(callback), 0}, true, [](IKeyStorage& s, SubscribeBlock& b) {
        b.result = s.SubscribeAnyValueChanged(std::move(b.callback));
    });
    return done ? done->result : 0;
}

// Needs only the id, so a late run is allowed and wanted. False after a timeout therefore doesn't
// mean that the subscription stays: the queued job can still end it.
bool KeyStorageProxy::UnsubscribeValueChanged(uint64_t id)
{
    struct Block
    {
        uint64_t id;
        bool result = false;
    };
    auto done = _Run(Block{id, false}, false,
                     [](IKeyStorage& s, Block& b) { b.result = s.UnsubscribeValueChanged(b.id); });
    return done ? done->result : false;
}

// Returns 0 on a timeout, the same value as for an empty storage.
uint64_t KeyStorageProxy::GetSize() const
{
    struct Block
    {
        uint64_t result = 0;
    };
    auto done = _Run(Block{}, false, [](IKeyStorage& s, Block& b) { b.result = s.GetSize(); });
    return done ? done->result : 0;
}

// Answers true on a timeout, which agrees with the 0 that GetSize gives in that case.
bool KeyStorageProxy::IsEmpty() const
{
    struct Block
    {
        bool result = true;
    };
    auto done = _Run(Block{}, false, [](IKeyStorage& s, Block& b) { b.result = s.IsEmpty(); });
    return done ? done->result : true;
}

// There is nothing to pass or return, but _Run needs a block type, hence the empty struct. After a
// timeout the deletion still runs later and can then also remove values written in the meantime.
void KeyStorageProxy::DeleteEverything()
{
    struct Block
    {};
    _Run(Block{}, false, [](IKeyStorage& s, Block&) { s.DeleteEverything(); });
}

void KeyStorageProxy::DeleteAllValues()
{
    struct Block
    {};
    _Run(Block{}, false, [](IKeyStorage& s, Block&) { s.DeleteAllValues(); });
}

namespace {

// Carries a visitor to the brain thread. typeId stays empty for ForEach, whose job does not read
// it.
struct WalkBlock
{
    std::wstring typeId;
    IKeyStorage::EnumerateCallback visitor;
};

}  // namespace

// Caller-bound because a visitor often refers to the caller's local variables, which are gone once
// the caller has given up. A timeout isn't reported, so a walk without visits may also mean that
// the job was dropped.
void KeyStorageProxy::ForEach(EnumerateCallback callback) const
{
    _Run(WalkBlock{{}, std::move(callback)}, true,
         [](IKeyStorage& s, WalkBlock& b) { s.ForEach(std::move(b.visitor)); });
}

void KeyStorageProxy::ForEachWithType(const std::wstring& typeId, EnumerateCallback callback) const
{
    _Run(WalkBlock{typeId, std::move(callback)}, true,
         [](IKeyStorage& s, WalkBlock& b) { s.ForEachWithType(b.typeId, std::move(b.visitor)); });
}

// The proxy shares ownership of the storage but keeps only a reference to the brain, which must
// outlive it.
std::shared_ptr<IKeyStorage> CreateKeyStorageProxy(std::shared_ptr<IKeyStorage> storage,
                                                   Core::BaseBrain& brain)
{
    return std::make_shared<KeyStorageProxy>(std::move(storage), brain);
}

}  // namespace Storage
