// tests/storage/storage_test_support.h
#pragma once

#include "common/debug_log.h"
#include "common/environment.h"
#include "runtime/test_support.h"
#include "storage/key_storage.h"

#include <memory>
#include <string>
#include <vector>

namespace storage_test {

// Every batch one subscription received, in order.
struct Received
{
    // The outer vector has one entry per call of the callback, the inner one the changes of that
    // call.
    std::vector<std::vector<Storage::NotifyStruct>> batches;

    // The callback keeps a pointer to this object, so the object must stay in place and outlive
    // the last change the subscription can receive. A copy of it would get no further batches.
    Storage::IKeyStorage::ValueChangedCallback Callback()
    {
        return [this](const std::vector<Storage::NotifyStruct>& batch) { batches.push_back(batch); };
    }
    std::vector<std::wstring> Keys(size_t batch) const
    {
        std::vector<std::wstring> keys;
        // at() throws std::out_of_range when that batch never came, so a missing call fails the
        // test instead of reading past the end.
        for (const auto& change : batches.at(batch)) {
            keys.push_back(change.key);
        }
        return keys;
    }
};

inline std::vector<std::wstring> KeysInOrder(const Storage::IKeyStorage& storage)
{
    std::vector<std::wstring> keys;
    storage.ForEach([&](const std::wstring& key, const std::shared_ptr<const Storage::ValueBase>&) {
        keys.push_back(key);
        return true;
    });
    return keys;
}

// The records of the process log while it lives.
class ProcessLog
{
public:
    ProcessLog() : _log(Environment()->DebugLog()), _collector(*_log) {}

    std::vector<IDebugLog::LogItem> Items() { return _collector.Items(); }
    // Records whose text contains part.
    std::vector<IDebugLog::LogItem> Containing(const std::wstring& part)
    {
        std::vector<IDebugLog::LogItem> found;
        for (auto& item : Items()) {
            if (item.text.find(part) != std::wstring::npos) {
                found.push_back(item);
            }
        }
        return found;
    }

private:
    // Must be declared before the collector: members are built in this order and destroyed in
    // reverse, so the log exists when the collector is built from it and is still held when the
    // collector goes.
    std::shared_ptr<IDebugLog> _log;
    testing_support::Collector _collector;
};

}  // namespace storage_test
