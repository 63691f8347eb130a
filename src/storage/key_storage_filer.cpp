#include "storage/key_storage_filer.h"

#include "common/clock.h"
#include "common/debug_log.h"
#include "common/environment.h"
#include "common/fs/dir_list.h"
#include "common/fs/file_system.h"
#include "common/fs/paths.h"
#include "common/fs/whole_file.h"
#include "common/json/json_value.h"
#include "common/string_format.h"
#include "common/text_convert.h"
#include "runtime/statistics/dur_statistic.h"
#include "runtime/statistics/minute_detector.h"
#include "runtime/statistics/val_statistic.h"
#include "storage/archiver.h"
#include "storage/key_rules.h"
#include "storage/key_storage.h"
#include "storage/operation_info.h"
#include "storage/storage_file_io.h"
#include "storage/value_base.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

namespace Storage {

namespace {

constexpr char kMarkerOn[] = "{ \"transaction\": true }";
constexpr char kMarkerOff[] = "{ \"transaction\": false }";
constexpr wchar_t kValueFilePattern[] = L".*\\.json$";
constexpr wchar_t kOldCopyPattern[] = L".*\\.json.copy$";
constexpr wchar_t kTempFilePattern[] = L".*\\.json\\.tmp$";
constexpr wchar_t kLogPrefix[] = L"KvsFiler: ";

DateTime::UnpackedValue SystemUtcNow()
{
    DateTime::UnpackedValue now;
    now.SetCurrentUtcTime();
    return now;
}

// Seconds since 1970, or 0 for a time never set (or before 1970).
uint64_t SecondsOf(const DateTime::UnpackedValue& time)
{
    if (time.year < 1970) {
        return 0;
    }
    try {
        return time.GetTotalSecondsAsInteger();
    } catch (const std::exception&) {
        return 0;
    }
}

bool IsMarkerOn(const JSON::Value& marker)
{
    if (marker.Type() != JSON::ObjectType_t::Object) {
        return false;
    }
    const JSON::Value* member = marker.FindEx(L"transaction").second;
    if (!member) {
        return false;
    }
    switch (member->Type()) {
    case JSON::ObjectType_t::Literal:
        return member->Literal() == JSON::LiteralValue_t::True;
    case JSON::ObjectType_t::Integer:
    case JSON::ObjectType_t::Double:
        return static_cast<double>(*member) != 0.0;
    default:
        return false;
    }
}

}  // namespace

const std::wstring& DbgLogNl()
{
    static const std::wstring text = L"\r\n" + std::wstring(37, L' ');
    return text;
}

class KeyStorageFiler final : public IKeyStorageFiler
{
public:
    struct QueueItemKey
    {
        std::shared_ptr<const std::wstring> folder;
        std::wstring typeId;
        std::wstring key;

        bool operator<(const QueueItemKey& other) const
        {
            if (const int c = folder->compare(*other.folder)) {
                return c < 0;
            }
            if (const int c = typeId.compare(other.typeId)) {
                return c < 0;
            }
            return key < other.key;
        }
    };
    using Queue = std::map<QueueItemKey, std::shared_ptr<const ValueBase>>;
    using Entry = std::pair<QueueItemKey, std::shared_ptr<const ValueBase>>;

    struct StorageRef
    {
        std::shared_ptr<IKeyStorage> storage;
        std::shared_ptr<IKeyStorage> editStorage;
        std::shared_ptr<const std::wstring> folder;
        uint64_t subscriptionId = 0;
        DateTime::UnpackedValue lastChange;
        std::shared_ptr<const std::wstring> backupFolder;
        DateTime::UnpackedValue lastBackup;
        bool backupPending = false;
        DateTime::UnpackedValue pendingSince;
        std::shared_ptr<const std::wstring> editFolder;
        bool editFolderExists = false;
        // Replaced, never changed in place: notifications read it without the storages lock.
        std::shared_ptr<const std::set<std::wstring>> memoryOnlyTypes;
        // Set while the filer itself empties the storage before reading it back: those deletions must
        // not reach the files that are about to be read.
        bool ignoreChanges = false;
        // Edits wait until the folder has been read once.
        bool readDone = false;
    };

    struct ValueToWrite
    {
        std::wstring mainPath;
        std::wstring copyPath;
        std::string data;
        bool remove = false;
        Entry entry;
    };
    struct ValuesToWrite
    {
        std::wstring folder;
        std::vector<ValueToWrite> items;
    };

    explicit KeyStorageFiler(KeyStorageFilerSeams seams);
    ~KeyStorageFiler() override;

    int64_t AddKeyStorage(std::shared_ptr<IKeyStorage> storage, const wchar_t* folder,
                          const wchar_t* backupFolder, const wchar_t* editFolder,
                          std::shared_ptr<IKeyStorage> editStorage) override;
    void RemoveKeyStorage(int64_t index) override;
    void SetArchiver(std::shared_ptr<IArchiver> archiver) override;
    void InitBackup(const KeyStorageBackupInfo& settings) override;
    void SetItemsMemoryOnlyByType(int64_t index, const std::wstring& typeId) override;
    void ClearAllKeyStorages() override;
    bool ClearKeyStorage(int64_t index) override { return _ClearWholeKeyStorage(index); }
    bool ClearAndReadAllKeyStorages() override;
    bool ClearAndReadKeyStorage(int64_t index) override { return _ClrRdWholeKeyStorage(index); }
    void WriteAllKeyStorages() override;
    bool WriteKeyStorage(int64_t index) override { return _WriteWholeKeyStorage(index); }
    bool WaitSync() override;

    std::wstring _MakeFileName(const std::wstring& prefix, const std::wstring& key) const
    {
        return MakeValueFileName(prefix, key);
    }

private:
    DateTime::UnpackedValue _Now() const { return _seams.utcNow ? _seams.utcNow() : SystemUtcNow(); }
    void _Log(std::wstring text) const
    {
        if (_log) {
            _log->LogRecord(std::move(text));
        }
    }
    // True the first time this text is reported; repeats are kept out of the log.
    bool _FirstReport(std::set<std::wstring>& reported, const std::wstring& what)
    {
        return reported.insert(what).second;
    }

    // Change subscription and queue.
    void _ValuesChangedNotification(size_t index, const std::vector<NotifyStruct>& changes);
    bool _EnqueueLocked(const std::shared_ptr<const std::wstring>& folder, const std::wstring& typeId,
                        const std::wstring& key, std::shared_ptr<const ValueBase> value);
    void _RequeueLocked(const Entry& entry);
    bool _WriteWholeKeyStorage(int64_t index);

    // Worker.
    void _WorkerFunc();
    void _StatisticsStep();
    bool _WriteStep(std::unique_lock<std::mutex>& lock);
    bool _FlushQueueNow();
    void _WriteValues(const Queue& values, std::vector<Entry>& failed);
    bool _WriteValues(ValuesToWrite& group);
    // Writes the main files or the copies of a group; false after the first failure.
    bool _WritePhase(const ValuesToWrite& group, bool copies);
    // One file outside a batch (repairs at reading): replaced whole, or deleted for empty data.
    ErrInfo _WriteValue(const std::wstring& path, const std::string& data);
    void _ReportItemFailure(ErrInfo& error, const ValueToWrite& item);
    void _MaintenancePass();

    // Reading and repair.
    bool _ClrRdWholeKeyStorage(int64_t index);
    bool _ReadKeyValuesFromFolderToStorage(const std::wstring& folder, IKeyStorage& storage);
    bool _ReadKeyValueFromFileToStorage(const std::wstring& first, const std::wstring& second,
                                        const std::wstring& folder, IKeyStorage& storage);
    bool _ReadKeyValueFromStringToStorage(const std::wstring& path, const std::string& text,
                                          const std::wstring& folder, IKeyStorage& storage);
    bool _ReadTextFromFromFile(const std::wstring& path, std::string& text) const;
    static std::wstring _MakeErrFilePath(const std::wstring& path) { return path + L".err"; }
    void _WriteMarkerOff(const std::wstring& marker);
    void _DeleteMatching(const std::wstring& folder, const wchar_t* pattern);
    bool _ClearWholeKeyStorage(int64_t index);
    void _DeleteAllValueFiles(const std::wstring& folder);

    // Edit folder and backups.
    int _EditKeyStorage(int64_t index);
    void _EditAllKeyStorages();
    bool _BackupKeyStorage(int64_t index);
    void _BackupAllKeyStorages();
    void _DeleteFilesBefore(const std::wstring& folder, int64_t dayLimit);

    KeyStorageFilerSeams _seams;

    std::mutex _storagesLock;
    std::vector<StorageRef> _storages;
    std::thread _worker;

    std::mutex _queueLock;
    std::condition_variable _queueSignal;
    std::condition_variable _syncSignal;
    std::unique_ptr<Queue> _queue = std::make_unique<Queue>();
    bool _running = true;
    bool _stop = false;
    bool _writing = false;
    // Every queued change counts up; a batch records the count it took, so WaitSync knows whether what
    // was queued before it has been written or has failed.
    uint64_t _enqueueSeq = 0;
    uint64_t _syncedSeq = 0;
    uint64_t _failedSeq = 0;
    uint64_t _failedBatches = 0;
    // Per storage folder: which key owns each file name.
    std::map<std::wstring, FileNameOwners> _owners;
    std::set<std::wstring> _refusedReported;

    std::mutex _backupLock;
    std::shared_ptr<IArchiver> _archiver;
    KeyStorageBackupInfo _backupInfo;

    std::shared_ptr<IDebugLog> _log;
    bool _statisticsOn = true;
    MinuteDetector _minuteDetector{1};
    ValStatistic<unsigned long> _queueLen{L"STATISTICS: KvsFiler: WriteQueueLen   ", 1.0, 0};
    DurStatistic _writeTotal{L"STATISTICS: KvsFiler: WriteTotal (mks)"};
    DurStatistic _serialize{L"STATISTICS: KvsFiler: Serialize (mks) "};
    DurStatistic _writeFile{L"STATISTICS: KvsFiler: WriteFile (mks) "};
    DurStatistic _delFile{L"STATISTICS: KvsFiler: DelFile (mks)   "};

    // Worker thread only: failures already in the log, so that retries do not repeat them.
    std::set<std::wstring> _failureReported;
    // Edit files whose value was applied but which could not be deleted, with the bytes applied.
    std::map<std::wstring, std::string> _appliedEdits;
    std::set<std::wstring> _editReported;
};

KeyStorageFiler::KeyStorageFiler(KeyStorageFilerSeams seams) : _seams(std::move(seams))
{
    if (!_seams.fileIo) {
        _seams.fileIo = CreateDurableFileIo();
    }
    Environment environment;
    _log = environment->DebugLog();
    if (_log) {
        _statisticsOn = _log->GetLogStreamState(L"KvsFilerStatistics") != LogStreamState::Off;
    }
    const double scale = 1000000.0 / static_cast<double>(hrt::GetClockFreq());
    _writeTotal.Init(1, scale);
    _serialize.Init(1, scale);
    _writeFile.Init(1, scale);
    _delFile.Init(1, scale);
}

KeyStorageFiler::~KeyStorageFiler()
{
    // The owner should have removed its storages; stop the worker anyway rather than let it run on a
    // destroyed filer.
    std::vector<StorageRef> left;
    {
        std::lock_guard lock(_storagesLock);
        left.swap(_storages);
    }
    for (auto& slot : left) {
        if (slot.storage) {
            slot.storage->UnsubscribeValueChanged(slot.subscriptionId);
        }
    }
    if (_worker.joinable()) {
        {
            std::lock_guard lock(_queueLock);
            _stop = true;
            _queueSignal.notify_all();
        }
        _worker.join();
    }
}

int64_t KeyStorageFiler::AddKeyStorage(std::shared_ptr<IKeyStorage> storage, const wchar_t* folder,
                                       const wchar_t* backupFolder, const wchar_t* editFolder,
                                       std::shared_ptr<IKeyStorage> editStorage)
{
    if (!storage || !folder || !*folder || !backupFolder || !*backupFolder || !editFolder || !*editFolder) {
        return -1;
    }
    std::wstring folderText = folder;
    fs::EnsureNormalizedFilePath(folderText);
    fs::EnsureTrailingSlash(folderText);
    fs::FsPointer fileSystem;
    fileSystem->CreateDir(fs::JoinPaths(folderText, std::wstring(CopyFolderPath)).c_str());

    const std::wstring editText = editFolder;
    bool editExists = false;
    try {
        Dir::List<Dir::AddByRegexFilter, Dir::VectorContainerWrapper> parent(
            fs::GetFileParentPathW(editText), L"^" + fs::GetLastName(editText) + L"$", Dir::ListFolders);
        editExists = parent.GetContainer()->size() == 1;
    } catch (const std::exception&) {
        // A folder name that is no valid expression: treated as absent.
        editExists = false;
    }
    std::wstring backupText = backupFolder;
    fs::EnsureNormalizedFilePath(backupText);
    fs::EnsureTrailingSlash(backupText);
    std::wstring editNormal = editText;
    fs::EnsureNormalizedFilePath(editNormal);
    fs::EnsureTrailingSlash(editNormal);

    std::lock_guard lock(_storagesLock);
    const bool wasEmpty = _storages.empty();
    size_t index = 0;
    while (index < _storages.size() && _storages[index].storage) {
        ++index;
    }
    if (index == _storages.size()) {
        _storages.emplace_back();
    }
    StorageRef& slot = _storages[index];
    slot = StorageRef{};
    slot.storage = storage;
    slot.editStorage = std::move(editStorage);
    slot.folder = std::make_shared<const std::wstring>(folderText);
    slot.subscriptionId =
        storage->SubscribeAnyValueChanged([this, index](const std::vector<NotifyStruct>& changes) {
            _ValuesChangedNotification(index, changes);
        });
    slot.backupFolder = std::make_shared<const std::wstring>(backupText);
    slot.lastBackup = _Now();
    slot.editFolder = std::make_shared<const std::wstring>(editNormal);
    slot.editFolderExists = editExists;
    if (wasEmpty) {
        {
            std::lock_guard queueLock(_queueLock);
            _running = true;
        }
        _worker = std::thread([this] { _WorkerFunc(); });
    }
    return static_cast<int64_t>(index);
}

void KeyStorageFiler::RemoveKeyStorage(int64_t index)
{
    bool none = false;
    {
        std::lock_guard lock(_storagesLock);
        if (_storages.empty()) {
            return;
        }
        if (index >= 0 && static_cast<size_t>(index) < _storages.size() && _storages[index].storage) {
            _storages[index].storage->UnsubscribeValueChanged(_storages[index].subscriptionId);
            _storages[index] = StorageRef{};
        }
        while (!_storages.empty() && !_storages.back().storage) {
            _storages.pop_back();
        }
        none = _storages.empty();
    }
    if (!none || !_worker.joinable()) {
        return;
    }
    {
        std::lock_guard lock(_queueLock);
        _stop = true;
        _queueSignal.notify_all();
    }
    _worker.join();
    std::lock_guard lock(_queueLock);
    _stop = false;
}

void KeyStorageFiler::SetArchiver(std::shared_ptr<IArchiver> archiver)
{
    // Under the backup lock, which the backup pass holds while it reads the archiver.
    std::lock_guard lock(_backupLock);
    _archiver = std::move(archiver);
}

void KeyStorageFiler::InitBackup(const KeyStorageBackupInfo& settings)
{
    std::lock_guard lock(_backupLock);
    _backupInfo = settings;
    if (_backupInfo.periodHours == 0) {
        _backupInfo.periodHours = 1;
    }
}

void KeyStorageFiler::SetItemsMemoryOnlyByType(int64_t index, const std::wstring& typeId)
{
    std::lock_guard lock(_storagesLock);
    if (index < 0 || static_cast<size_t>(index) >= _storages.size() || !_storages[index].storage) {
        return;
    }
    auto& types = _storages[index].memoryOnlyTypes;
    auto copy =
        types ? std::make_shared<std::set<std::wstring>>(*types) : std::make_shared<std::set<std::wstring>>();
    copy->insert(typeId);
    types = std::move(copy);
}

void KeyStorageFiler::_ValuesChangedNotification(size_t index, const std::vector<NotifyStruct>& changes)
{
    std::shared_ptr<const std::wstring> folder;
    std::shared_ptr<const std::set<std::wstring>> memoryOnly;
    {
        std::lock_guard lock(_storagesLock);
        if (index >= _storages.size()) {
            return;
        }
        StorageRef& slot = _storages[index];
        slot.lastChange = _Now();
        if (slot.ignoreChanges) {
            return;
        }
        folder = slot.folder;
        memoryOnly = slot.memoryOnlyTypes;
    }
    if (!folder) {
        return;
    }
    bool queued = false;
    std::lock_guard lock(_queueLock);
    for (const NotifyStruct& change : changes) {
        if ((change.newValue && !change.newValue->IsPermanent()) ||
            (change.oldValue && !change.oldValue->IsPermanent())) {
            continue;
        }
        if (memoryOnly && memoryOnly->count(change.typeId)) {
            continue;
        }
        if (!_EnqueueLocked(folder, change.typeId, change.key, change.newValue)) {
            continue;
        }
        queued = true;
        // A value that changed its type leaves the file named after the old type behind; it would come
        // back at the next start.
        if (change.oldValue && change.newValue &&
            change.oldValue->GetTypeId() != change.newValue->GetTypeId() &&
            !(memoryOnly && memoryOnly->count(change.oldValue->GetTypeId()))) {
            _EnqueueLocked(folder, change.oldValue->GetTypeId(), change.key, nullptr);
        }
    }
    if (queued) {
        _queueSignal.notify_all();
    }
}

bool KeyStorageFiler::_EnqueueLocked(const std::shared_ptr<const std::wstring>& folder,
                                     const std::wstring& typeId, const std::wstring& key,
                                     std::shared_ptr<const ValueBase> value)
{
    const std::wstring name = MakeValueFileName(typeId, key);
    ErrInfo check = CheckValueFileName(name);
    if (!check.IsOk()) {
        if (_FirstReport(_refusedReported, *folder + name)) {
            check.AddError(std::wstring(kLogPrefix) + L"value not persisted: type " + typeId);
        } else {
            check.Silent();
        }
        return false;
    }
    FileNameOwners& owners = _owners[*folder];
    const FileNameOwners::Owner owner{typeId, key};
    if (value) {
        FileNameOwners::Owner previous;
        switch (owners.Acquire(name, owner, &previous)) {
        case FileNameOwners::Claim::Refused: {
            const FileNameOwners::Owner* holder = owners.Find(name);
            if (holder && _FirstReport(_refusedReported, *folder + name + L"\n" + typeId + L"\n" + key)) {
                _Log(std::wstring(kLogPrefix) + L"value not persisted: file name " + name + L" of type '" +
                     typeId + L"' key '" + key + L"' belongs to type '" + holder->first + L"' key '" +
                     holder->second + L"'");
            }
            return false;
        }
        case FileNameOwners::Claim::Taken: {
            // The earlier owner's deletion would remove the file this write puts in place.
            auto it = _queue->find(QueueItemKey{folder, previous.first, previous.second});
            if (it != _queue->end() && !it->second) {
                _queue->erase(it);
            }
            break;
        }
        case FileNameOwners::Claim::Granted:
            break;
        }
    } else {
        const FileNameOwners::Owner* holder = owners.Find(name);
        if (holder && *holder != owner) {
            // Another key's file: this key never had it.
            return false;
        }
        owners.Release(name, owner);
    }
    (*_queue)[QueueItemKey{folder, typeId, key}] = std::move(value);
    ++_enqueueSeq;
    return true;
}

void KeyStorageFiler::_RequeueLocked(const Entry& entry)
{
    if (_queue->count(entry.first)) {
        return;  // a newer change of the key supersedes the failed one
    }
    const std::wstring name = MakeValueFileName(entry.first.typeId, entry.first.key);
    const FileNameOwners::Owner* holder = _owners[*entry.first.folder].Find(name);
    const FileNameOwners::Owner owner{entry.first.typeId, entry.first.key};
    if (entry.second ? !(holder && *holder == owner) : (holder && *holder != owner)) {
        return;  // the name has changed hands since
    }
    _queue->insert(entry);
}

bool KeyStorageFiler::_WriteWholeKeyStorage(int64_t index)
{
    std::shared_ptr<const std::wstring> folder;
    std::shared_ptr<IKeyStorage> storage;
    std::shared_ptr<const std::set<std::wstring>> memoryOnly;
    {
        std::lock_guard lock(_storagesLock);
        if (index < 0 || static_cast<size_t>(index) >= _storages.size()) {
            return false;
        }
        folder = _storages[index].folder;
        storage = _storages[index].storage;
        memoryOnly = _storages[index].memoryOnlyTypes;
    }
    if (storage && folder) {
        std::lock_guard lock(_queueLock);
        storage->ForEach([&](const std::wstring& key, const std::shared_ptr<const ValueBase>& value) {
            if (value && value->IsPermanent() && !(memoryOnly && memoryOnly->count(value->GetTypeId()))) {
                _EnqueueLocked(folder, value->GetTypeId(), key, value);
            }
            return true;
        });
        _queueSignal.notify_all();
    }
    return true;
}

void KeyStorageFiler::WriteAllKeyStorages()
{
    for (int64_t i = 0; _WriteWholeKeyStorage(i); ++i) {
    }
}

bool KeyStorageFiler::WaitSync()
{
    std::unique_lock lock(_queueLock);
    const uint64_t target = _enqueueSeq;
    // Only an attempt made after this call can fail it: a disk that has recovered gets its chance.
    const uint64_t failuresBefore = _failedBatches;
    for (;;) {
        if ((_queue->empty() && !_writing) || _syncedSeq >= target) {
            return true;
        }
        if ((_failedBatches != failuresBefore && _failedSeq >= target) || !_running) {
            return false;
        }
        _syncSignal.wait(lock);
    }
}

void KeyStorageFiler::_WorkerFunc()
{
    std::unique_lock lock(_queueLock);
    _running = true;
    std::chrono::steady_clock::time_point retryAt{};
    for (;;) {
        _StatisticsStep();
        if (!_queue->empty()) {
            // After a failed batch the disk gets a pause before the next attempt, unless we are leaving.
            if (!_stop && std::chrono::steady_clock::now() < retryAt) {
                _queueSignal.wait_until(lock, retryAt);
                continue;
            }
            if (_WriteStep(lock)) {
                retryAt = {};
            } else if (_stop) {
                _Log(std::wstring(kLogPrefix) + L"stopping with " + std::to_wstring(_queue->size()) +
                     L" changes that could not be written");
                break;
            } else {
                retryAt = std::chrono::steady_clock::now() + _seams.idleInterval;
            }
            continue;
        }
        if (_stop) {
            break;
        }
        const auto deadline = std::chrono::steady_clock::now() + _seams.idleInterval;
        _queueSignal.wait_until(lock, deadline);
        if (_queue->empty() && !_stop && std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            _MaintenancePass();
            lock.lock();
        }
    }
    _running = false;
    _syncSignal.notify_all();
}

void KeyStorageFiler::_StatisticsStep()
{
    if (!_statisticsOn || !_minuteDetector.CheckMinue()) {
        return;
    }
    const bool any = !_queueLen.IsEmpty() || _writeTotal.ReadStatData().steps > 0 ||
                     _serialize.ReadStatData().steps > 0 || _writeFile.ReadStatData().steps > 0 ||
                     _delFile.ReadStatData().steps > 0;
    if (!any) {
        _queueLen.Clear();
        _writeTotal.Clear();
        _serialize.Clear();
        _writeFile.Clear();
        _delFile.Clear();
        _Log(L"STATISTICS: KvsFiler: No events");
        return;
    }
    const std::wstring& nl = _log ? _log->lineBreak : DbgLogNl();
    std::wostringstream out;
    out << _writeTotal << nl;
    _queueLen.GetStatData(true).ToStream(out);
    out << nl << _serialize << nl << _writeFile << nl << _delFile;
    _Log(out.str());
}

bool KeyStorageFiler::_WriteStep(std::unique_lock<std::mutex>& lock)
{
    _queueLen.AddVal(static_cast<unsigned long>(_queue->size()));
    std::unique_ptr<Queue> taken = std::move(_queue);
    _queue = std::make_unique<Queue>();
    const uint64_t seq = _enqueueSeq;
    _writing = true;
    lock.unlock();
    std::vector<Entry> failed;
    _WriteValues(*taken, failed);
    taken.reset();
    lock.lock();
    _writing = false;
    for (const auto& entry : failed) {
        _RequeueLocked(entry);
    }
    if (failed.empty()) {
        _syncedSeq = seq;
    } else {
        _failedSeq = seq;
        ++_failedBatches;
    }
    _syncSignal.notify_all();
    return failed.empty();
}

bool KeyStorageFiler::_FlushQueueNow()
{
    std::unique_lock lock(_queueLock);
    return _queue->empty() || _WriteStep(lock);
}

void KeyStorageFiler::_WriteValues(const Queue& values, std::vector<Entry>& failed)
{
    if (_statisticsOn) {
        _writeTotal.Begin(static_cast<long>(hrt::GetClock()));
    }
    ValuesToWrite group;
    auto flush = [&] {
        if (!group.items.empty() && !_WriteValues(group)) {
            for (auto& item : group.items) {
                failed.push_back(item.entry);
            }
        }
        group.items.clear();
    };
    for (const auto& entry : values) {
        const std::wstring& folder = *entry.first.folder;
        if (folder != group.folder) {
            flush();
            group.folder = folder;
        }
        ValueToWrite item;
        const std::wstring name = MakeValueFileName(entry.first.typeId, entry.first.key);
        item.mainPath = fs::JoinPaths(folder, name);
        item.copyPath = fs::JoinPaths(folder, std::wstring(CopyFolderPath), name);
        item.entry = entry;
        if (entry.second) {
            const uint64_t start = hrt::GetClock();
            item.data = entry.second->Serialize(&entry.first.key);
            if (_statisticsOn) {
                _serialize.AddStep(static_cast<long>(start), static_cast<long>(hrt::GetClock()));
            }
            // Only the text up to a NUL byte would be written.
            item.data.resize(std::min(item.data.size(), item.data.find('\0')));
            if (item.data.empty()) {
                // Empty text is a failed serialisation, never a deletion: the files keep the last state.
                _Log(std::wstring(kLogPrefix) + L"cannot serialise the value of type '" + entry.first.typeId +
                     L"' key '" + entry.first.key + L"'; its files are kept");
                continue;
            }
        } else {
            item.remove = true;
        }
        group.items.push_back(std::move(item));
    }
    flush();
    if (_statisticsOn) {
        _writeTotal.End(static_cast<long>(hrt::GetClock()));
    }
}

bool KeyStorageFiler::_WriteValues(ValuesToWrite& group)
{
    IStorageFileIo& io = *_seams.fileIo;
    const std::wstring copyFolder = fs::JoinPaths(group.folder, std::wstring(CopyFolderPath));
    const std::wstring marker = fs::JoinPaths(copyFolder, std::wstring(TransactionStateFileName));
    auto markerFailure = [&](ErrInfo& error, const wchar_t* text) {
        if (_FirstReport(_failureReported, marker)) {
            error.AddError(text);
        } else {
            error.Silent();
        }
    };

    // Phase 1: the marker says the main files are in flux; the copies hold the last complete state.
    ErrInfo error = io.WriteFile(marker, kMarkerOn);
    if (error.IsOk()) {
        error = io.SyncFolder(copyFolder);
    }
    if (!error.IsOk()) {
        markerFailure(error, L"Error writing transaction state file (on)");
        return false;
    }
    if (!_WritePhase(group, false)) {
        // The marker stays on and the copies untouched: a restart rolls back to them.
        return false;
    }
    error = io.SyncFolder(group.folder);
    if (error.IsOk()) {
        error = io.WriteFile(marker, kMarkerOff);
        if (error.IsOk()) {
            error = io.SyncFolder(copyFolder);
        }
        if (!error.IsOk()) {
            markerFailure(error, L"Error writing transaction state file (off)");
            return false;
        }
    } else {
        markerFailure(error, L"Error writing Storage item");
        return false;
    }
    // Phase 2: the main files are complete; bring the copies up to them.
    if (!_WritePhase(group, true)) {
        return false;
    }
    error = io.SyncFolder(copyFolder);
    if (!error.IsOk()) {
        markerFailure(error, L"Error writing Storage item");
        return false;
    }
    _failureReported.erase(marker);
    for (const auto& item : group.items) {
        _failureReported.erase(item.mainPath);
    }
    return true;
}

bool KeyStorageFiler::_WritePhase(const ValuesToWrite& group, bool copies)
{
    std::vector<IStorageFileIo::Change> changes;
    changes.reserve(group.items.size());
    bool anyWrite = false;
    for (const auto& item : group.items) {
        changes.push_back({copies ? item.copyPath : item.mainPath, item.remove ? nullptr : &item.data});
        anyWrite = anyWrite || !item.remove;
    }
    const uint64_t start = hrt::GetClock();
    size_t failed = 0;
    ErrInfo result = _seams.fileIo->ApplyChanges(changes, failed);
    if (_statisticsOn) {
        (anyWrite ? _writeFile : _delFile)
            .AddStep(static_cast<long>(start), static_cast<long>(hrt::GetClock()));
    }
    if (result.IsOk()) {
        return true;
    }
    const ValueToWrite& item = group.items[std::min(failed, group.items.size() - 1)];
    if (item.remove) {
        result.AddError(L"Error deleting Storage item: " + changes[failed].path);
    } else {
        result.AddError(L"Error writing Storage item");
    }
    _ReportItemFailure(result, item);
    return false;
}

ErrInfo KeyStorageFiler::_WriteValue(const std::wstring& path, const std::string& data)
{
    return data.empty() ? _seams.fileIo->DeleteFile(path) : _seams.fileIo->WriteFile(path, data);
}

void KeyStorageFiler::_ReportItemFailure(ErrInfo& error, const ValueToWrite& item)
{
    // One record per key for as long as its writes keep failing.
    if (!_FirstReport(_failureReported, item.mainPath)) {
        error.Silent();
    }
}

void KeyStorageFiler::_MaintenancePass()
{
    _BackupAllKeyStorages();
    _EditAllKeyStorages();
}

bool KeyStorageFiler::ClearAndReadAllKeyStorages()
{
    for (int64_t i = 0;; ++i) {
        {
            std::lock_guard lock(_storagesLock);
            if (static_cast<size_t>(i) >= _storages.size()) {
                return true;
            }
        }
        if (!_ClrRdWholeKeyStorage(i)) {
            return false;
        }
    }
}

bool KeyStorageFiler::_ClrRdWholeKeyStorage(int64_t index)
{
    std::shared_ptr<IKeyStorage> storage;
    std::shared_ptr<const std::wstring> folder;
    auto setIgnore = [&](bool ignore) {
        std::lock_guard lock(_storagesLock);
        if (static_cast<size_t>(index) < _storages.size() && _storages[index].storage == storage) {
            _storages[index].ignoreChanges = ignore;
        }
    };
    {
        std::lock_guard lock(_storagesLock);
        if (index < 0 || static_cast<size_t>(index) >= _storages.size()) {
            return false;
        }
        storage = _storages[index].storage;
        folder = _storages[index].folder;
        _storages[index].lastChange = _Now();
    }
    if (!storage) {
        return true;
    }
    // The files are what is read back: emptying the storage first must not delete them.
    setIgnore(true);
    storage->DeleteAllValues();
    setIgnore(false);
    if (!folder) {
        return true;
    }
    {
        // Changes still queued for the folder are superseded by the files; a batch being written is let
        // finish first.
        std::unique_lock lock(_queueLock);
        _syncSignal.wait(lock, [&] { return !_writing || !_running; });
        for (auto it = _queue->begin(); it != _queue->end();) {
            it = *it->first.folder == *folder ? _queue->erase(it) : std::next(it);
        }
        _owners.erase(*folder);
    }
    const bool result = _ReadKeyValuesFromFolderToStorage(*folder, *storage);
    std::lock_guard lock(_storagesLock);
    if (static_cast<size_t>(index) < _storages.size() && _storages[index].storage == storage) {
        _storages[index].readDone = true;
    }
    return result;
}

void KeyStorageFiler::_DeleteMatching(const std::wstring& folder, const wchar_t* pattern)
{
    Dir::List<Dir::AddByRegexFilter, Dir::VectorContainerWrapper> list(folder, pattern, Dir::ListFiles);
    for (const auto& path : *list.GetContainer()) {
        _seams.fileIo->DeleteFile(path);
    }
}

void KeyStorageFiler::_WriteMarkerOff(const std::wstring& marker)
{
    ErrInfo error = _seams.fileIo->WriteFile(marker, kMarkerOff);
    if (!error.IsOk()) {
        error.AddError(L"Error restoring transaction state file (off)");
    }
}

bool KeyStorageFiler::_ReadKeyValuesFromFolderToStorage(const std::wstring& folder, IKeyStorage& storage)
{
    std::wstring a = folder;
    fs::EnsureTrailingSlash(a);
    std::wstring b = fs::JoinPaths(a, std::wstring(CopyFolderPath));
    fs::EnsureTrailingSlash(b);
    const std::wstring copyFolder = b;
    const std::wstring mainFolder = a;
    const std::wstring marker = fs::JoinPaths(b, std::wstring(TransactionStateFileName));

    // Temporary files of a write that was cut off never became a value.
    _DeleteMatching(a, kTempFilePattern);
    _DeleteMatching(b, kTempFilePattern);

    bool markerOn = false;
    JSON::Value markerJson;
    if (JSON::Value::ParseFile(marker, markerJson)) {
        markerOn = IsMarkerOn(markerJson);
        if (markerOn) {
            std::swap(a, b);
        }
    } else {
        _WriteMarkerOff(marker);
        _DeleteMatching(b, kOldCopyPattern);
    }

    using SortedList = Dir::List<Dir::AddByRegexFilter, Dir::SetContainerWrapper>;
    SortedList listA(a, kValueFilePattern, Dir::ListFiles);
    SortedList listB(b, kValueFilePattern, Dir::ListFiles);
    std::set<std::wstring> namesA;
    bool result = true;
    for (const auto& pathA : *listA.GetContainer()) {
        const std::wstring name = fs::GetLastName(pathA);
        namesA.insert(name);
        if (!_ReadKeyValueFromFileToStorage(pathA, fs::JoinPaths(b, name), folder, storage)) {
            result = false;
        }
    }
    for (const auto& pathB : *listB.GetContainer()) {
        if (!namesA.count(fs::GetLastName(pathB))) {
            _seams.fileIo->DeleteFile(pathB);
        }
    }
    _seams.fileIo->SyncFolder(mainFolder);
    _seams.fileIo->SyncFolder(copyFolder);
    if (markerOn) {
        // Only once the main files are back at the copies' state: a crash during the repair repeats it.
        _WriteMarkerOff(marker);
        _seams.fileIo->SyncFolder(copyFolder);
    }
    return result;
}

bool KeyStorageFiler::_ReadKeyValueFromFileToStorage(const std::wstring& first, const std::wstring& second,
                                                     const std::wstring& folder, IKeyStorage& storage)
{
    std::string firstText;
    std::string secondText;
    const bool firstRead = _ReadTextFromFromFile(first, firstText);
    const bool secondRead = _ReadTextFromFromFile(second, secondText);
    const bool same = firstRead && secondRead && firstText == secondText;
    // The readable file wins and the other is made equal to it.
    auto take = [&](const std::string& text, const std::wstring& other, const wchar_t* failure) {
        if (!same) {
            ErrInfo error = _WriteValue(other, text);
            if (!error.IsOk()) {
                error.Silent();
                _Log(failure + fs::GetLastName(first) + L" err:" + error.GetErrorTextShort());
            }
        }
        return true;
    };
    if (firstRead && _ReadKeyValueFromStringToStorage(first, firstText, folder, storage)) {
        return take(firstText, second, L"Error restoring Storage file copy. file:");
    }
    if (secondRead && _ReadKeyValueFromStringToStorage(second, secondText, folder, storage)) {
        return take(secondText, first, L"Error restoring Storage file from copy. file:");
    }
    _Log(L"Error reading Storage file and file copy. file:" + fs::GetLastName(first));
    return false;
}

bool KeyStorageFiler::_ReadTextFromFromFile(const std::wstring& path, std::string& text) const
{
    ErrInfo result("_ReadTextFromFromFile", __FILE__, __LINE__);
    result = fs::ReadStringFromFile(path.c_str(), text);
    if (!result.IsOk()) {
        return false;
    }
    if (!text.empty()) {
        return true;
    }
    const std::wstring errPath = _MakeErrFilePath(path);
    ErrInfo errWrite = fs::WriteStringToFile(errPath.c_str(), std::string());
    if (errWrite.IsOk()) {
        fs::FsPointer fileSystem;
        fileSystem->DelFile(path.c_str());
    } else {
        errWrite.Silent();
        _Log(L"Error writing empty storage error file. file:" + fs::GetLastName(errPath) + L" err:" +
             errWrite.GetErrorTextShort());
    }
    result.StrError(L"Cannot parse JSON file '" + path + L"' because its empty, removing it'");
    return false;
}

bool KeyStorageFiler::_ReadKeyValueFromStringToStorage(const std::wstring& path, const std::string& text,
                                                       const std::wstring& folder, IKeyStorage& storage)
{
    ErrInfo result("_ReadKeyValueFromStringToStorage", __FILE__, __LINE__);
    std::wstring key;
    std::shared_ptr<const ValueBase> value(ValueBase::CreateNewValueFromString(text, &key));
    if (value) {
        storage.SetAnyTypeValueWithoutNotification(key, value);
        std::lock_guard lock(_queueLock);
        _owners[folder].Acquire(MakeValueFileName(value->GetTypeId(), key), {value->GetTypeId(), key});
        return true;
    }
    result.StrError(L"Cannot parse JSON file '" + path + L"' because it contains syntax errors'");
    const std::wstring errPath = _MakeErrFilePath(path);
    ErrInfo errWrite = fs::WriteStringToFile(errPath.c_str(), text);
    if (!errWrite.IsOk()) {
        errWrite.Silent();
        _Log(L"Error writing Storage error file. file:" + fs::GetLastName(errPath) + L" err:" +
             errWrite.GetErrorTextShort());
    }
    return false;
}

void KeyStorageFiler::ClearAllKeyStorages()
{
    for (int64_t i = 0;; ++i) {
        {
            std::lock_guard lock(_storagesLock);
            if (static_cast<size_t>(i) >= _storages.size()) {
                return;
            }
        }
        _ClearWholeKeyStorage(i);
    }
}

bool KeyStorageFiler::_ClearWholeKeyStorage(int64_t index)
{
    std::shared_ptr<IKeyStorage> storage;
    std::shared_ptr<const std::wstring> folder;
    {
        std::lock_guard lock(_storagesLock);
        if (index < 0 || static_cast<size_t>(index) >= _storages.size()) {
            return false;
        }
        storage = _storages[index].storage;
        folder = _storages[index].folder;
        _storages[index].lastChange = _Now();
    }
    if (storage) {
        storage->DeleteAllValues();
    }
    WaitSync();
    if (folder) {
        _DeleteAllValueFiles(*folder);
        std::lock_guard lock(_queueLock);
        _owners.erase(*folder);
    }
    return true;
}

void KeyStorageFiler::_DeleteAllValueFiles(const std::wstring& folder)
{
    _DeleteMatching(folder, kValueFilePattern);
    _seams.fileIo->SyncFolder(folder);
}

void KeyStorageFiler::_EditAllKeyStorages()
{
    for (int64_t j = 0; _EditKeyStorage(j) >= 0; ++j) {
    }
}

int KeyStorageFiler::_EditKeyStorage(int64_t index)
{
    std::shared_ptr<IKeyStorage> editStorage;
    std::shared_ptr<const std::wstring> editFolder;
    bool exists = false;
    bool readDone = false;
    {
        std::lock_guard lock(_storagesLock);
        if (index < 0 || static_cast<size_t>(index) >= _storages.size()) {
            return -1;
        }
        const StorageRef& slot = _storages[index];
        editStorage = slot.editStorage;
        editFolder = slot.editFolder;
        exists = slot.editFolderExists;
        readDone = slot.readDone;
    }
    // Edits wait for the start-up read, or the read would overwrite them.
    if (!exists || !editStorage || !editFolder || !readDone) {
        return 1;
    }
    Dir::List<Dir::AddByRegexFilter, Dir::VectorContainerWrapper> list(*editFolder, kValueFilePattern,
                                                                       Dir::ListFiles);
    if (list.GetContainer()->empty()) {
        return 1;
    }
    auto refuse = [&](const std::wstring& path, const std::wstring& why) {
        if (_FirstReport(_editReported, path + L"\n" + why)) {
            _Log(std::wstring(kLogPrefix) + L"edit file not applied: " + path + L": " + why);
        }
        return 1;
    };
    for (const auto& path : *list.GetContainer()) {
        std::string bytes;
        ErrInfo read = fs::ReadWholeFile(path.c_str(), bytes);
        if (!read.IsOk()) {
            if (!_FirstReport(_editReported, path + L"\nread")) {
                read.Silent();
            }
            return 1;
        }
        auto applied = _appliedEdits.find(path);
        if (applied != _appliedEdits.end() && applied->second == bytes) {
            continue;  // applied before; only its deletion failed
        }
        JSON::Value json;
        if (!JSON::Value::Parse(std::string_view(bytes), json)) {
            return refuse(path, L"not valid JSON");
        }
        const JSON::Value* keyMember =
            json.Type() == JSON::ObjectType_t::Object ? json.FindEx(L"key").second : nullptr;
        if (!keyMember || keyMember->Type() != JSON::ObjectType_t::String) {
            return refuse(path, L"no \"key\"");
        }
        // Checked here, before the value is built, so that a bad key is reported once, not every pass.
        ErrInfo valid =
            CheckKey(static_cast<const std::wstring&>(*keyMember), "_EditKeyStorage", __FILE__, __LINE__);
        if (!valid.IsOk()) {
            valid.Silent();
            return refuse(path, valid.GetErrorStr());
        }
        std::wstring key;
        std::shared_ptr<const ValueBase> value(ValueBase::CreateNewValueFromJson(json, &key));
        if (!value) {
            return refuse(path, L"not a stored value of a known type");
        }
        auto info = OperationInfo::Create();
        info->operationName = L"StorageEdit";
        info->description = wstring_format(L"Editing storage %ls from file: %ls", key.c_str(), path.c_str());
        editStorage->SetAnyTypeValue(key, value, info);
        // The edit file goes only once its value is on disk.
        if (!_FlushQueueNow()) {
            return refuse(path, L"its value could not be written");
        }
        fs::FsPointer fileSystem;
        if (fileSystem->DelFile(path.c_str())) {
            _appliedEdits.erase(path);
        } else {
            _appliedEdits[path] = bytes;
            refuse(path, L"applied, but the file cannot be deleted");
        }
    }
    return 0;
}

void KeyStorageFiler::_BackupAllKeyStorages()
{
    for (int64_t i = 0; _BackupKeyStorage(i); ++i) {
    }
}

bool KeyStorageFiler::_BackupKeyStorage(int64_t index)
{
    std::shared_ptr<IKeyStorage> editStorage;
    std::shared_ptr<const std::wstring> backupFolder;
    std::shared_ptr<const std::set<std::wstring>> memoryOnly;
    std::shared_ptr<IArchiver> archiver;
    uint32_t retention = 0;
    const DateTime::UnpackedValue now = _Now();
    {
        std::scoped_lock lock(_storagesLock, _backupLock);
        if (index < 0 || static_cast<size_t>(index) >= _storages.size()) {
            return false;
        }
        if (!_archiver || !_backupInfo.enabled) {
            return true;
        }
        StorageRef& slot = _storages[index];
        if (!slot.storage) {
            return true;
        }
        const uint64_t nowSeconds = SecondsOf(now);
        if (!slot.backupPending) {
            const uint64_t last = SecondsOf(slot.lastBackup);
            const uint64_t period = _backupInfo.periodHours == 0 ? 1 : _backupInfo.periodHours;
            const bool due = last / 86400 < nowSeconds / 86400 ||
                             static_cast<uint64_t>(slot.lastBackup.hour) / period < now.hour / period;
            if (!due) {
                return true;
            }
            slot.backupPending = true;
            slot.pendingSince = now;
        }
        const uint64_t lastChange = SecondsOf(slot.lastChange);
        const uint64_t since = SecondsOf(slot.pendingSince);
        const bool quiet = nowSeconds > lastChange + 10 || nowSeconds > since + 60;
        if (!quiet) {
            return true;
        }
        editStorage = slot.editStorage;
        backupFolder = slot.backupFolder;
        memoryOnly = slot.memoryOnlyTypes;
        slot.backupPending = false;
        slot.lastBackup = now;
        slot.pendingSince = DateTime::UnpackedValue();
        retention = _backupInfo.retentionDays;
        archiver = _archiver;
    }
    if (!editStorage || !backupFolder) {
        return true;
    }
    wchar_t stamp[DateTime::UnpackedValue::kFormatBufferSize];
    now.FormatDateTimeCompact(stamp);
    const std::wstring path = fs::JoinPaths(*backupFolder, std::wstring(stamp) + L".zip");
    const uint64_t start = hrt::GetClock();
    std::unique_ptr<IArchive> archive = archiver->CreateArchive();
    if (!archive) {
        _Log(std::wstring(kLogPrefix) + L"the archiver made no archive for " + path);
        return true;
    }
    archive->Open(path);
    struct Item
    {
        std::wstring typeId;
        std::wstring key;
        std::shared_ptr<const ValueBase> value;
    };
    std::vector<Item> items;
    editStorage->ForEach([&](const std::wstring& key, const std::shared_ptr<const ValueBase>& value) {
        if (value && !(memoryOnly && memoryOnly->count(value->GetTypeId()))) {
            items.push_back({value->GetTypeId(), key, value});
        }
        return true;
    });
    for (const auto& item : items) {
        const std::string data = item.value->Serialize(&item.key);
        archive->AddFile(data.data(), data.size(), _MakeFileName(item.typeId, item.key));
    }
    archive->Close();
    const uint64_t written = hrt::GetClock();
    _Log(L"Backup to " + path + L" elapsed: " + std::to_wstring((written - start) / 1000000) + L" ms");
    int64_t today = 0;
    try {
        today = now.GetDateAsInteger();
    } catch (const std::exception&) {
        return true;
    }
    _DeleteFilesBefore(*backupFolder, today - static_cast<int64_t>(retention));
    _Log(L"Cleanup in " + *backupFolder + L" elapsed: " +
         std::to_wstring((hrt::GetClock() - written) / 1000000) + L" ms");
    return true;
}

void KeyStorageFiler::_DeleteFilesBefore(const std::wstring& folder, int64_t dayLimit)
{
    Dir::List<Dir::AddByRegexFilter, Dir::VectorContainerWrapper> list(folder, L".*\\.zip$", Dir::ListFiles);
    const auto& files = *list.GetContainer();
    if (files.size() <= 1) {
        return;
    }
    fs::FsPointer fileSystem;
    for (const auto& path : files) {
        DateTime::UnpackedValue date;
        if (!date.SetDateFromCompactString(fs::GetLastName(path))) {
            continue;
        }
        try {
            if (static_cast<int64_t>(date.GetDateAsInteger()) < dayLimit) {
                fileSystem->DelFile(path.c_str());
            }
        } catch (const std::exception&) {
            // A date before 1970 has no day number: the file stays.
        }
    }
}

std::shared_ptr<IKeyStorageFiler> CreateKeyStorageFiler()
{
    return std::make_shared<KeyStorageFiler>(KeyStorageFilerSeams{});
}

std::shared_ptr<IKeyStorageFiler> CreateKeyStorageFiler(KeyStorageFilerSeams seams)
{
    return std::make_shared<KeyStorageFiler>(std::move(seams));
}

}  // namespace Storage
