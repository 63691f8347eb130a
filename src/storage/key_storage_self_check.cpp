// src/storage/key_storage_self_check.cpp
#include "storage/key_storage_self_check.h"

#include "common/debug_log.h"
#include "common/environment.h"

#include <string>

namespace Storage {

namespace {

// Named in the record instead of __FILE__, which depends on where the build ran.
constexpr const wchar_t* kKeyStorageSelfCheckSource = L"src/storage/key_storage_self_check.cpp";

// Writes the failed condition as a log record and returns, so the program goes on. Without a debug
// log the failure leaves no trace.
void LogAssert(const wchar_t* condition, const wchar_t* method, int line)
{
    const auto log = Environment()->DebugLog();
    if (!log) {
        return;
    }
    // The text has the form ASSERT(condition) Method=name File='path' Line=n.
    std::wstring record = L"ASSERT(";
    record += condition;
    record += L") Method=";
    record += method;
    record += L" File='";
    record += kKeyStorageSelfCheckSource;
    record += L"' Line=";
    record += std::to_wstring(line);
    log->LogRecord(std::wstring_view(record), 0);
}

}  // namespace

// The wrapped storage does all the work; the methods below use the pointer without testing it.
KeyStorageSelfCheck::KeyStorageSelfCheck() : _storage(CreateKeyStorage()) {}

std::shared_ptr<IKeyStorage> CreateKeyStorageSelfCheck()
{
    // Handed out as IKeyStorage, so a caller uses it just like the storage from CreateKeyStorage.
    return std::make_shared<KeyStorageSelfCheck>();
}

// Compares the calling thread with the stored owner. A mismatch is only logged: the method that
// asked still forwards its call, so this reports misuse but does not prevent it.
void KeyStorageSelfCheck::SelfCheck() const
{
    // Relaxed order is enough, because the id is only compared and no other data is read on the
    // strength of it.
    const std::thread::id owner = _storageQueueThreadId.load(std::memory_order_relaxed);
    // A default-made id belongs to no running thread and means that no owner is stored, so every
    // thread passes.
    if (owner == std::thread::id()) {
        return;
    }
    const std::thread::id cur_thread_id = std::this_thread::get_id();
    if (owner != cur_thread_id) {
        // The method named is SelfCheck whichever forwarding method was called.
        LogAssert(L"_storageQueueThreadId == cur_thread_id", L"SelfCheck", __LINE__);
    }
}

ContextAutoRemover KeyStorageSelfCheck::SetScopedContext(std::shared_ptr<OperationInfo> info)
{
    // Here and in the methods below the check comes before the forwarded call, so a mismatch is on
    // record even if that call then fails.
    SelfCheck();
    // The remover is made by the wrapped storage and passed on unchanged.
    return _storage->SetScopedContext(std::move(info));
}

std::shared_ptr<OperationInfo> KeyStorageSelfCheck::GetContext() const
{
    SelfCheck();
    return _storage->GetContext();
}

bool KeyStorageSelfCheck::SetContext(std::shared_ptr<OperationInfo> info)
{
    SelfCheck();
    return _storage->SetContext(std::move(info));
}

void KeyStorageSelfCheck::RemoveContext()
{
    SelfCheck();
    _storage->RemoveContext();
}

std::shared_ptr<const ValueBase> KeyStorageSelfCheck::GetAnyTypeValue(const std::wstring& key) const
{
    // Reads are checked as well: KeyStorage has no lock, and a read during a change on another
    // thread would be a data race.
    SelfCheck();
    return _storage->GetAnyTypeValue(key);
}

bool KeyStorageSelfCheck::GetAnyTypeValuesByTypeId(std::vector<std::shared_ptr<const ValueBase>>& out,
                                                   const std::wstring& typeId) const
{
    SelfCheck();
    return _storage->GetAnyTypeValuesByTypeId(out, typeId);
}

void KeyStorageSelfCheck::SetAnyTypeValue(const std::wstring& key, std::shared_ptr<const ValueBase> value,
                                          std::shared_ptr<OperationInfo> info)
{
    SelfCheck();
    _storage->SetAnyTypeValue(key, std::move(value), std::move(info));
}

void KeyStorageSelfCheck::SetValues(std::vector<SetValuesArgItem> items, std::shared_ptr<OperationInfo> info)
{
    // One check covers the whole batch.
    SelfCheck();
    _storage->SetValues(std::move(items), std::move(info));
}

void KeyStorageSelfCheck::SetAnyTypeValueWithoutNotification(const std::wstring& key,
                                                             std::shared_ptr<const ValueBase> value)
{
    SelfCheck();
    _storage->SetAnyTypeValueWithoutNotification(key, std::move(value));
}

uint64_t KeyStorageSelfCheck::SubscribeValueChangedByKey(const std::wstring& key,
                                                         ValueChangedCallback callback)
{
    SelfCheck();
    // The callback is passed on unwrapped and runs on the thread that makes the change. Calls it
    // makes back into this object are checked like any others.
    return _storage->SubscribeValueChangedByKey(key, std::move(callback));
}

uint64_t KeyStorageSelfCheck::SubscribeValueChangedByType(const std::wstring& typeId,
                                                          ValueChangedCallback callback)
{
    SelfCheck();
    return _storage->SubscribeValueChangedByType(typeId, std::move(callback));
}

uint64_t KeyStorageSelfCheck::SubscribeAnyValueChanged(ValueChangedCallback callback)
{
    SelfCheck();
    return _storage->SubscribeAnyValueChanged(std::move(callback));
}

bool KeyStorageSelfCheck::UnsubscribeValueChanged(uint64_t id)
{
    SelfCheck();
    // Ids come from the wrapped storage and go back to it untouched, so its coding of kind and
    // slot holds here too.
    return _storage->UnsubscribeValueChanged(id);
}

uint64_t KeyStorageSelfCheck::GetSize() const
{
    SelfCheck();
    return _storage->GetSize();
}

bool KeyStorageSelfCheck::IsEmpty() const
{
    SelfCheck();
    return _storage->IsEmpty();
}

void KeyStorageSelfCheck::DeleteEverything()
{
    SelfCheck();
    _storage->DeleteEverything();
}

void KeyStorageSelfCheck::DeleteAllValues()
{
    SelfCheck();
    _storage->DeleteAllValues();
}

void KeyStorageSelfCheck::ForEach(EnumerateCallback callback) const
{
    SelfCheck();
    // The thread is checked once for the enumeration, not for each item.
    _storage->ForEach(std::move(callback));
}

void KeyStorageSelfCheck::ForEachWithType(const std::wstring& typeId, EnumerateCallback callback) const
{
    // A new method of the interface should follow this same pattern of check, then forward;
    // without the check its calls from other threads would go unreported.
    SelfCheck();
    _storage->ForEachWithType(typeId, std::move(callback));
}

}  // namespace Storage
