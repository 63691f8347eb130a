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

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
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

// Creates the folder (when create is set) with mode 0700, or takes the rights of others from one that
// exists. Returns true when it made the folder.
bool MakePrivateFolder(const std::wstring& folder, bool create = true)
{
    const std::string path = text::UTF16_UTF8(folder);
    if (create && ::mkdir(path.c_str(), 0700) == 0) {
        return true;
    }
    struct stat info = {};
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & 077) != 0) {
        ::chmod(path.c_str(), info.st_mode & 07700);
    }
    return false;
}

// Applies the changes in as few calls, and so flushes, as failures allow: after a failure the changes
// behind it get a call of their own. applied(i) follows each change that went through (its created flag
// set); failed(i, error) is told of each failure and returns the position to go on from (above i).
void ApplyAll(IStorageFileIo& io, std::vector<IStorageFileIo::Change>& changes,
              const std::function<void(size_t)>& applied,
              const std::function<size_t(size_t, ErrInfo&)>& failed)
{
    for (size_t from = 0; from < changes.size();) {
        std::vector<IStorageFileIo::Change> part(changes.begin() + static_cast<std::ptrdiff_t>(from),
                                                 changes.end());
        size_t failure = part.size();
        ErrInfo error = io.ApplyChanges(part, failure);
        const size_t done = error.IsOk() ? part.size() : failure;
        for (size_t i = 0; i < done; ++i) {
            changes[from + i].created = part[i].created;
            applied(from + i);
        }
        if (error.IsOk()) {
            return;
        }
        from = std::max(failed(from + failure, error), from + failure + 1);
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
        bool ok = true;  // no phase of the transaction has failed for the folder
    };
    // Copies still to be brought up to their main files, by path; a null text deletes the copy.
    using PendingCopies = std::map<std::wstring, std::shared_ptr<const std::string>>;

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
    std::vector<ValuesToWrite> _MakeGroups(const Queue& values);
    // The transaction up to its acknowledgement: marker on, main files, marker off, each durable before
    // the next begins. Groups that fail are marked and left out of the later phases.
    void _WriteValues(std::vector<ValuesToWrite>& groups);
    // Sets the marker of every group still ok; a group whose marker cannot be written is no longer ok.
    void _WriteMarkers(std::vector<ValuesToWrite>& groups, bool on);
    // The main files of every group still ok.
    void _WriteMainFiles(std::vector<ValuesToWrite>& groups);
    // After the acknowledgement: brings the copies up to the main files, and any copies left from an
    // earlier failure. Copies that cannot be written wait in _pendingCopies.
    void _WriteCopies(const std::vector<ValuesToWrite>& groups);
    // Writes a folder's pending copies; false when some are still pending.
    bool _FlushPendingCopies(const std::wstring& folder);
    // Logs the failure only the first time for the file, until it is written again.
    void _ReportFailure(ErrInfo& error, const std::wstring& path);
    void _MaintenancePass();

    // Reading and repair.
    bool _ClrRdWholeKeyStorage(int64_t index);
    bool _ReadKeyValuesFromFolderToStorage(const std::wstring& folder, IKeyStorage& storage);
    // A file the read puts right once it has read every pair.
    struct Repair
    {
        std::wstring path;
        std::shared_ptr<const std::string> text;  // null: delete the file
        const wchar_t* failure;                   // the record's start when the write fails; null: none
        std::wstring firstName;
    };
    bool _ReadKeyValueFromFileToStorage(const std::wstring& first, const std::wstring& second,
                                        const std::wstring& folder, IKeyStorage& storage,
                                        std::vector<Repair>& repairs);
    void _ApplyRepairs(std::vector<Repair>& repairs);
    bool _ReadKeyValueFromStringToStorage(const std::wstring& path, const std::string& text,
                                          const std::wstring& folder, IKeyStorage& storage);
    // An empty file is set aside as an error file when setAsideEmpty is true.
    bool _ReadTextFromFromFile(const std::wstring& path, std::string& text, bool setAsideEmpty) const;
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
    // A taken batch is not yet acknowledged.
    bool _writing = false;
    // The worker is writing files, copies included.
    bool _busy = false;
    // Every queued change counts up; a batch records the count it took, so WaitSync knows whether what
    // was queued before it has been written or has failed.
    uint64_t _enqueueSeq = 0;
    uint64_t _syncedSeq = 0;
    uint64_t _failedSeq = 0;
    // Attempts are numbered as they start; the number of the last one that failed.
    uint64_t _attemptsStarted = 0;
    uint64_t _failedAttempt = 0;
    // Per storage folder: which key owns each file name.
    std::map<std::wstring, FileNameOwners> _owners;
    // Per storage folder; the worker changes it only while busy, the reader only while it is not.
    std::map<std::wstring, PendingCopies> _pendingCopies;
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
    // The folders hold every setting, credentials among them: for the service's user only. A folder made
    // here is made durable, so that the first values written into it do not lose their way.
    const std::wstring copyText = fs::JoinPaths(folderText, std::wstring(CopyFolderPath));
    if (MakePrivateFolder(folderText)) {
        _seams.fileIo->SyncFolder(
            fs::GetFileParentPathW(fs::EnsureNoTrailingSlash(std::wstring(folderText))));
    }
    if (MakePrivateFolder(copyText)) {
        _seams.fileIo->SyncFolder(folderText);
    }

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
    MakePrivateFolder(backupText, false);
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
    // Only an attempt started after this call can fail it: a disk that has recovered gets its chance,
    // also while an attempt begun before it is still failing.
    const uint64_t startedBefore = _attemptsStarted;
    for (;;) {
        if ((_queue->empty() && !_writing) || _syncedSeq >= target) {
            return true;
        }
        if ((_failedAttempt > startedBefore && _failedSeq >= target) || !_running) {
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
        const bool copiesDue = !_pendingCopies.empty() && std::chrono::steady_clock::now() >= retryAt;
        if (!_queue->empty() || copiesDue) {
            // After a failed batch the disk gets a pause before the next attempt, unless we are leaving.
            if (!copiesDue && !_stop && std::chrono::steady_clock::now() < retryAt) {
                _queueSignal.wait_until(lock, retryAt);
                continue;
            }
            if (_WriteStep(lock) && _pendingCopies.empty()) {
                retryAt = {};
            } else if (_stop && (!_queue->empty() || copiesDue)) {
                size_t copies = 0;
                for (const auto& [folder, pending] : _pendingCopies) {
                    copies += pending.size();
                }
                _Log(std::wstring(kLogPrefix) + L"stopping with " + std::to_wstring(_queue->size()) +
                     L" changes and " + std::to_wstring(copies) + L" copies that could not be written");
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
    // Everything queued, from every storage and caller, is one transaction: concurrent writers share it.
    if (!_queue->empty()) {
        _queueLen.AddVal(static_cast<unsigned long>(_queue->size()));
    }
    std::unique_ptr<Queue> taken = std::move(_queue);
    _queue = std::make_unique<Queue>();
    const uint64_t seq = _enqueueSeq;
    const uint64_t attempt = ++_attemptsStarted;
    _writing = true;
    _busy = true;
    lock.unlock();

    if (_statisticsOn) {
        _writeTotal.Begin(static_cast<long>(hrt::GetClock()));
    }
    std::vector<ValuesToWrite> groups = _MakeGroups(*taken);
    _WriteValues(groups);
    std::vector<Entry> failed;
    for (const auto& group : groups) {
        if (!group.ok) {
            for (const auto& item : group.items) {
                failed.push_back(item.entry);
            }
        }
    }

    lock.lock();
    _writing = false;
    for (const auto& entry : failed) {
        _RequeueLocked(entry);
    }
    if (failed.empty()) {
        _syncedSeq = seq;
    } else {
        _failedSeq = seq;
        _failedAttempt = attempt;
    }
    _syncSignal.notify_all();
    lock.unlock();
    if (_seams.acknowledged && !taken->empty()) {
        _seams.acknowledged();
    }

    _WriteCopies(groups);
    if (_statisticsOn) {
        _writeTotal.End(static_cast<long>(hrt::GetClock()));
    }
    taken.reset();
    lock.lock();
    _busy = false;
    _syncSignal.notify_all();
    return failed.empty();
}

bool KeyStorageFiler::_FlushQueueNow()
{
    std::unique_lock lock(_queueLock);
    return _queue->empty() || _WriteStep(lock);
}

std::vector<KeyStorageFiler::ValuesToWrite> KeyStorageFiler::_MakeGroups(const Queue& values)
{
    std::vector<ValuesToWrite> groups;
    for (const auto& entry : values) {
        const std::wstring& folder = *entry.first.folder;
        if (groups.empty() || groups.back().folder != folder) {
            groups.emplace_back();
            groups.back().folder = folder;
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
        groups.back().items.push_back(std::move(item));
    }
    std::erase_if(groups, [](const ValuesToWrite& group) { return group.items.empty(); });
    return groups;
}

void KeyStorageFiler::_WriteValues(std::vector<ValuesToWrite>& groups)
{
    if (groups.empty()) {
        return;
    }
    // Copies left over from a failure must be complete before a marker says they are the last state.
    for (auto& group : groups) {
        group.ok = _FlushPendingCopies(group.folder);
    }
    // The marker says the main files are in flux; the copies hold the last complete state.
    _WriteMarkers(groups, true);
    _WriteMainFiles(groups);
    // The main files are complete: from the marker's "false" on they are the state a restart reads.
    _WriteMarkers(groups, false);
}

void KeyStorageFiler::_WriteMarkers(std::vector<ValuesToWrite>& groups, bool on)
{
    std::vector<IStorageFileIo::Change> changes;
    std::vector<ValuesToWrite*> owners;
    static const std::string markerOn = kMarkerOn;
    static const std::string markerOff = kMarkerOff;
    for (auto& group : groups) {
        if (group.ok) {
            changes.push_back({fs::JoinPaths(group.folder, std::wstring(CopyFolderPath),
                                             std::wstring(TransactionStateFileName)),
                               on ? &markerOn : &markerOff});
            owners.push_back(&group);
        }
    }
    // Failures of either marker write are reported once each: the other one succeeding says nothing.
    auto reportKey = [on](const std::wstring& path) { return path + (on ? L" (on)" : L" (off)"); };
    const wchar_t* failureText =
        on ? L"Error writing transaction state file (on)" : L"Error writing transaction state file (off)";
    ApplyAll(
        *_seams.fileIo, changes,
        [&](size_t i) {
            if (changes[i].created) {
                // The marker's name must be there before any main file changes.
                ErrInfo synced = _seams.fileIo->SyncFolder(fs::GetFileParentPathW(changes[i].path));
                if (!synced.IsOk()) {
                    synced.AddError(failureText);
                    _ReportFailure(synced, reportKey(changes[i].path));
                    owners[i]->ok = false;
                    return;
                }
            }
            _failureReported.erase(reportKey(changes[i].path));
        },
        [&](size_t i, ErrInfo& error) {
            error.AddError(failureText);
            _ReportFailure(error, reportKey(changes[i].path));
            owners[i]->ok = false;
            return i + 1;
        });
}

void KeyStorageFiler::_WriteMainFiles(std::vector<ValuesToWrite>& groups)
{
    std::vector<IStorageFileIo::Change> changes;
    std::vector<std::pair<ValuesToWrite*, const ValueToWrite*>> owners;
    bool anyWrite = false;
    for (auto& group : groups) {
        if (!group.ok) {
            continue;
        }
        for (const auto& item : group.items) {
            changes.push_back({item.mainPath, item.remove ? nullptr : &item.data});
            owners.emplace_back(&group, &item);
            anyWrite = anyWrite || !item.remove;
        }
    }
    const uint64_t start = hrt::GetClock();
    std::set<ValuesToWrite*> namesChanged;
    ApplyAll(
        *_seams.fileIo, changes,
        [&](size_t i) {
            if (changes[i].created || !changes[i].data) {
                namesChanged.insert(owners[i].first);
            }
        },
        [&](size_t i, ErrInfo& error) {
            // The group's marker stays on and its copies untouched: a restart rolls back to them. The
            // other folders' files go on.
            const auto& [group, item] = owners[i];
            error.AddError(item->remove ? L"Error deleting Storage item: " + item->mainPath
                                        : std::wstring(L"Error writing Storage item"));
            _ReportFailure(error, item->mainPath);
            group->ok = false;
            while (i < owners.size() && owners[i].first == group) {
                ++i;
            }
            return i;
        });
    if (_statisticsOn && !changes.empty()) {
        (anyWrite ? _writeFile : _delFile)
            .AddStep(static_cast<long>(start), static_cast<long>(hrt::GetClock()));
    }
    // New and deleted names must be durable before the marker's "false" makes the main files the state.
    for (ValuesToWrite* group : namesChanged) {
        if (!group->ok) {
            continue;
        }
        ErrInfo error = _seams.fileIo->SyncFolder(group->folder);
        if (!error.IsOk()) {
            error.AddError(L"Error writing Storage item");
            _ReportFailure(error, group->folder);
            group->ok = false;
        }
    }
    for (const auto& group : groups) {
        if (group.ok) {
            for (const auto& item : group.items) {
                _failureReported.erase(item.mainPath);
            }
        }
    }
}

void KeyStorageFiler::_WriteCopies(const std::vector<ValuesToWrite>& groups)
{
    for (const auto& group : groups) {
        if (!group.ok) {
            continue;
        }
        PendingCopies& pending = _pendingCopies[group.folder];
        for (const auto& item : group.items) {
            pending[item.copyPath] = item.remove ? nullptr : std::make_shared<const std::string>(item.data);
        }
    }
    std::vector<std::wstring> folders;
    for (const auto& [folder, pending] : _pendingCopies) {
        folders.push_back(folder);
    }
    for (const auto& folder : folders) {
        _FlushPendingCopies(folder);
    }
}

bool KeyStorageFiler::_FlushPendingCopies(const std::wstring& folder)
{
    auto found = _pendingCopies.find(folder);
    if (found == _pendingCopies.end()) {
        return true;
    }
    PendingCopies& pending = found->second;
    std::vector<IStorageFileIo::Change> changes;
    for (const auto& [path, data] : pending) {
        changes.push_back({path, data.get()});
    }
    const uint64_t start = hrt::GetClock();
    size_t failed = changes.size();
    ErrInfo error = _seams.fileIo->ApplyChanges(changes, failed);
    if (_statisticsOn) {
        _writeFile.AddStep(static_cast<long>(start), static_cast<long>(hrt::GetClock()));
    }
    const size_t done = error.IsOk() ? changes.size() : failed;
    bool namesChanged = false;
    for (size_t i = 0; i < done; ++i) {
        namesChanged = namesChanged || changes[i].created || !changes[i].data;
    }
    if (!error.IsOk()) {
        error.AddError(changes[failed].data ? std::wstring(L"Error writing Storage item")
                                            : L"Error deleting Storage item: " + changes[failed].path);
        _ReportFailure(error, changes[failed].path);
    }
    // Copies written so far are durable; their new or deleted names become so here.
    const std::wstring copyFolder = fs::JoinPaths(folder, std::wstring(CopyFolderPath));
    if (namesChanged) {
        ErrInfo synced = _seams.fileIo->SyncFolder(copyFolder);
        if (!synced.IsOk()) {
            synced.AddError(L"Error writing Storage item");
            _ReportFailure(synced, copyFolder);
            return false;
        }
        _failureReported.erase(copyFolder);
    }
    for (size_t i = 0; i < done; ++i) {
        _failureReported.erase(changes[i].path);
        pending.erase(changes[i].path);
    }
    if (!pending.empty()) {
        return false;
    }
    _pendingCopies.erase(found);
    return true;
}

void KeyStorageFiler::_ReportFailure(ErrInfo& error, const std::wstring& path)
{
    // One record per file for as long as its writes keep failing.
    if (!_FirstReport(_failureReported, path)) {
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
        _syncSignal.wait(lock, [&] { return !_busy || !_running; });
        for (auto it = _queue->begin(); it != _queue->end();) {
            it = *it->first.folder == *folder ? _queue->erase(it) : std::next(it);
        }
        _owners.erase(*folder);
        // The read brings the copies up to the main files itself.
        _pendingCopies.erase(*folder);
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
    if (error.IsOk()) {
        error = _seams.fileIo->SyncFolder(fs::GetFileParentPathW(marker));
    }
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

    // What a killed writer left in the page cache may not be on the disk: the decisions below must rest
    // on durable files, or a power loss after them could bring back a state they did not expect.
    _seams.fileIo->SyncFileSystem(mainFolder);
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
    std::vector<Repair> repairs;
    bool result = true;
    for (const auto& pathA : *listA.GetContainer()) {
        const std::wstring name = fs::GetLastName(pathA);
        namesA.insert(name);
        if (!_ReadKeyValueFromFileToStorage(pathA, fs::JoinPaths(b, name), folder, storage, repairs)) {
            result = false;
        }
    }
    for (const auto& pathB : *listB.GetContainer()) {
        if (!namesA.count(fs::GetLastName(pathB))) {
            repairs.push_back({pathB, nullptr, nullptr, {}});
        }
    }
    _ApplyRepairs(repairs);
    _seams.fileIo->SyncFolder(mainFolder);
    _seams.fileIo->SyncFolder(copyFolder);
    if (markerOn) {
        // Only once the main files are back at the copies' state: a crash during the repair repeats it.
        _WriteMarkerOff(marker);
    }
    return result;
}

void KeyStorageFiler::_ApplyRepairs(std::vector<Repair>& repairs)
{
    std::vector<IStorageFileIo::Change> changes;
    for (const auto& repair : repairs) {
        changes.push_back({repair.path, repair.text.get()});
    }
    // All in one call, so that the files are flushed together; a failure is logged and the rest go on.
    ApplyAll(
        *_seams.fileIo, changes, [](size_t) {},
        [&](size_t i, ErrInfo& error) {
            if (repairs[i].failure) {
                error.Silent();
                _Log(repairs[i].failure + repairs[i].firstName + L" err:" + error.GetErrorTextShort());
            }
            return i + 1;
        });
}

bool KeyStorageFiler::_ReadKeyValueFromFileToStorage(const std::wstring& first, const std::wstring& second,
                                                     const std::wstring& folder, IKeyStorage& storage,
                                                     std::vector<Repair>& repairs)
{
    // The readable file wins and the other is made equal to it. The losing file is only overwritten, never
    // set aside: an interrupted write leaves that side torn, and the pair repairs it.
    std::string firstText;
    std::string secondText;
    const bool firstRead = _ReadTextFromFromFile(first, firstText, true);
    const bool firstParsed = firstRead && _ReadKeyValueFromStringToStorage(first, firstText, folder, storage);
    const bool secondRead = _ReadTextFromFromFile(second, secondText, !firstParsed);
    auto repair = [&](const std::wstring& path, const std::string& text, const wchar_t* failure) {
        if (!(firstRead && secondRead && firstText == secondText)) {
            repairs.push_back(
                {path, std::make_shared<const std::string>(text), failure, fs::GetLastName(first)});
        }
        return true;
    };
    if (firstParsed) {
        return repair(second, firstText, L"Error restoring Storage file copy. file:");
    }
    if (secondRead && _ReadKeyValueFromStringToStorage(second, secondText, folder, storage)) {
        return repair(first, secondText, L"Error restoring Storage file from copy. file:");
    }
    _Log(L"Error reading Storage file and file copy. file:" + fs::GetLastName(first));
    return false;
}

bool KeyStorageFiler::_ReadTextFromFromFile(const std::wstring& path, std::string& text,
                                            bool setAsideEmpty) const
{
    ErrInfo result("_ReadTextFromFromFile", __FILE__, __LINE__);
    result = fs::ReadStringFromFile(path.c_str(), text);
    if (!result.IsOk()) {
        return false;
    }
    if (!text.empty()) {
        return true;
    }
    if (!setAsideEmpty) {
        return false;
    }
    const std::wstring errPath = _MakeErrFilePath(path);
    ErrInfo errWrite = _seams.fileIo->WriteFile(errPath, std::string());
    if (errWrite.IsOk()) {
        _seams.fileIo->DeleteFile(path);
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
    ErrInfo errWrite = _seams.fileIo->WriteFile(errPath, text);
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
