// src/storage/key_storage_logger.h
#pragma once

#include "common/time/date_time.h"
#include "storage/key_storage.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class IDebugLog;

namespace Storage {

struct KeyStorageLoggerInfo
{
    std::wstring folder;
    std::wstring name;
    uint32_t retentionDays = 365;
    // 0: no limit.
    uint64_t totalBytesLimit = 0;
};

// The audit trail of one storage: changes are grouped by the id of their operation info, and a group
// is written as one record "time @ user @ operation @ description" to a log of its own once no change
// of that operation has come for a second. Changes without an operation info are not logged.
// Destroying the logger writes the groups still open and ends its subscription.
class KeyStorageLogger : public std::enable_shared_from_this<KeyStorageLogger>
{
public:
    struct NotifyLog
    {
        // Local wall-clock time of the group's latest change.
        DateTime::UnpackedValue localTime;
        // System clock, nanoseconds.
        int64_t lastChange = 0;
        std::vector<NotifyStruct> changes;
    };

    KeyStorageLogger() = default;
    KeyStorageLogger(const KeyStorageLogger&) = delete;
    KeyStorageLogger& operator=(const KeyStorageLogger&) = delete;
    ~KeyStorageLogger();

    // Only the first call has an effect: the logger serves one storage.
    void AddKeyStorage(std::shared_ptr<IKeyStorage> storage, const KeyStorageLoggerInfo& info);
    void ValuesChangedNotification(const std::vector<NotifyStruct>& changes);
    // For changes of a storage the logger does not subscribe to.
    void AddExternalStorageLoggingNotify(const std::vector<NotifyStruct>& changes);
    // Wakes the writer at once.
    void SetEvent();
    // The operation log; empty before AddKeyStorage.
    std::shared_ptr<IDebugLog> GetLog() const;

private:
    void NotifyGroupProc();
    // Writes the groups that are complete at now (all of them when all is set) in id order and drops
    // them. Called with _lock held.
    void _WriteGroups(int64_t now, bool all);

    std::shared_ptr<IKeyStorage> _storage;
    std::shared_ptr<IDebugLog> _log;
    uint64_t _subscriptionId = 0;
    mutable std::mutex _lock;
    std::condition_variable _signal;
    std::map<std::wstring, NotifyLog> _groups;
    bool _active = false;
    bool _event = false;
    std::thread _writer;
};

std::shared_ptr<KeyStorageLogger> CreateKeyStorageLogger();

}  // namespace Storage
