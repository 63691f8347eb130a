// src/storage/key_storage_logger.cpp
#include "storage/key_storage_logger.h"

#include "common/debug_log.h"

#include <pthread.h>

#include <chrono>

namespace Storage {

namespace {

// A group is complete once its latest change is more than this far from now, either way, so that a
// clock set back does not hold groups open.
constexpr int64_t kQuietNs = 999'999'999;

// Signed nanoseconds of the system clock. NotifyLog::lastChange comes from here too, so
// _WriteGroups can subtract one from the other.
int64_t SystemNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::wstring FormatRecord(const KeyStorageLogger::NotifyLog& group)
{
    wchar_t time[DateTime::UnpackedValue::kFormatBufferSize];
    group.localTime.FormatDateTime(time, L'/', L':', L' ');
    static const OperationInfo none;
    // The first change speaks for the whole group: a later change with the same operation id but
    // another description does not alter the record.
    const OperationInfo& info =
        group.changes.front().operationInfo ? *group.changes.front().operationInfo : none;
    // Joined by hand: the format helper gives an empty text beyond 2046 characters.
    std::wstring record = time;
    // An empty field keeps its separator: user "u", operation "o" and no description give "time @
    // u @ o @ ".
    for (const std::wstring* part : {&info.userName, &info.operationName, &info.description}) {
        record += L" @ ";
        record += *part;
    }
    return record;
}

}  // namespace

std::shared_ptr<KeyStorageLogger> CreateKeyStorageLogger()
{
    // Shared ownership is required: AddKeyStorage subscribes through weak_from_this, which is
    // empty for an object no shared_ptr owns, and no change would then get through.
    return std::make_shared<KeyStorageLogger>();
}

KeyStorageLogger::~KeyStorageLogger()
{
    {
        std::lock_guard lock(_lock);
        // Without a successful AddKeyStorage there is no writer to stop and no subscription to
        // end.
        if (!_active) {
            return;
        }
        _active = false;
        // The writer's wait tests only _event, so clearing _active alone would leave it asleep for
        // up to a second.
        _event = true;
        _signal.notify_one();
    }
    // Joined with _lock released, because the writer must take it again to leave its wait.
    if (_writer.joinable()) {
        _writer.join();
    }
    _storage->UnsubscribeValueChanged(_subscriptionId);
    std::lock_guard lock(_lock);
    _WriteGroups(SystemNowNs(), true);
}

void KeyStorageLogger::AddKeyStorage(std::shared_ptr<IKeyStorage> storage, const KeyStorageLoggerInfo& info)
{
    std::lock_guard lock(_lock);
    if (_active || !storage) {
        return;
    }
    _storage = std::move(storage);
    IDebugLog::CreateParameters parameters;
    parameters.folder = info.folder;
    parameters.name = info.name;
    parameters.segmentSize = 50 * parameters.segmentSize;
    parameters.totalBytesLimit = info.totalBytesLimit;
    parameters.maxDaysKeepAlive = info.retentionDays;
    parameters.timeLogging = false;
    parameters.threadIdLogging = false;
    parameters.useFilesFilter = false;
    _log = IDebugLog::Create(parameters, nullptr);
    // Weak, so that a change racing with the logger's end never reaches a dead object.
    std::weak_ptr<KeyStorageLogger> self = weak_from_this();
    _subscriptionId = _storage->SubscribeAnyValueChanged([self](const std::vector<NotifyStruct>& changes) {
        if (auto logger = self.lock()) {
            logger->ValuesChangedNotification(changes);
        }
    });
    _active = true;
    // Started with _lock held, so the writer's loop begins only after this method lets go and
    // finds _active set. The plain this stays valid because the destructor joins the thread.
    _writer = std::thread([this] { NotifyGroupProc(); });
}

void KeyStorageLogger::ValuesChangedNotification(const std::vector<NotifyStruct>& changes)
{
    std::lock_guard lock(_lock);
    for (const NotifyStruct& change : changes) {
        if (!change.operationInfo) {
            continue;
        }
        // One batch can feed several groups: operation ids a, b, a add two changes to group a and
        // one to group b.
        NotifyLog& group = _groups[change.operationInfo->id];
        group.localTime.SetCurrentLocalTime();
        group.lastChange = SystemNowNs();
        group.changes.push_back(change);
    }
    _event = true;
    _signal.notify_one();
}

void KeyStorageLogger::AddExternalStorageLoggingNotify(const std::vector<NotifyStruct>& changes)
{
    ValuesChangedNotification(changes);
}

void KeyStorageLogger::SetEvent()
{
    // Waking early does not force a record out: groups changed within the last second stay open.
    std::lock_guard lock(_lock);
    _event = true;
    _signal.notify_one();
}

std::shared_ptr<IDebugLog> KeyStorageLogger::GetLog() const
{
    std::lock_guard lock(_lock);
    return _log;
}

void KeyStorageLogger::NotifyGroupProc()
{
    // Linux allows 15 characters and the terminator here; this name uses them all.
    pthread_setname_np(pthread_self(), "KvsOperationLog");
    std::unique_lock lock(_lock);
    while (_active) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        // The timeout closes groups when no further event comes. An event raised before the wait
        // begins is not lost, since the predicate is tested first.
        _signal.wait_until(lock, until, [this] { return _event; });
        _event = false;
        if (!_active) {
            break;
        }
        _WriteGroups(SystemNowNs(), false);
    }
}

void KeyStorageLogger::_WriteGroups(int64_t now, bool all)
{
    for (auto it = _groups.begin(); it != _groups.end();) {
        // A change 0.4 s old keeps its group open and one 1.2 s old closes it. After the clock
        // goes back an hour the age is about -3600 s, which closes it too.
        const int64_t age = now - it->second.lastChange;
        if (!all && age <= kQuietNs && age >= -kQuietNs) {
            ++it;
            continue;
        }
        // Without a log the group is still dropped, so groups do not pile up.
        if (_log && !it->second.changes.empty()) {
            _log->LogRecord(FormatRecord(it->second));
        }
        it = _groups.erase(it);
    }
}

}  // namespace Storage
