// src/storage/key_storage_filer_impl.h
// The filer behind CreateKeyStorageFiler; only its own sources include this. Its jobs live in one source
// each: registration (key_storage_filer.cpp), the change queue, the worker's transactions, reading,
// repair, the edit folder and backups.
#pragma once

#include "common/debug_log.h"
#include "common/err_info.h"
#include "common/time/date_time.h"
#include "runtime/statistics/dur_statistic.h"
#include "runtime/statistics/minute_detector.h"
#include "runtime/statistics/val_statistic.h"
#include "storage/key_storage.h"
#include "storage/key_storage_filer.h"
#include "storage/storage_file_io.h"
#include "storage/storage_file_names.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>
namespace Storage {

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
        // The system error of the folder's first failure; 0 while none.
        uint32_t failureCode = 0;
        std::wstring failureText;
    };
    // How the writes of one storage folder went, for the callers waiting for them.
    struct FolderOutcome
    {
        uint64_t syncedSeq = 0;  // every change of the folder queued up to here is on disk
        uint64_t failedSeq = 0;  // the last batch whose write of the folder failed
        uint32_t failedCode = 0;
        std::wstring failedText;
        bool outOfSpace = false;  // its last write failed for want of space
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
    uint64_t GetSyncPoint() override;
    ErrInfo WaitSyncPoint(int64_t index, uint64_t point, std::chrono::milliseconds timeout) override;
    ErrInfo CheckSpace(int64_t index) override;
    ErrInfo CheckFileName(int64_t index, const std::wstring& typeId, const std::wstring& key) override;
    void SetEditCheck(EditCheck check) override;
    void SetReadRefusalCheck(ReadRefusalCheck check) override;

    std::wstring _MakeFileName(const std::wstring& prefix, const std::wstring& key) const
    {
        return MakeValueFileName(prefix, key);
    }

private:
    // Shared by the jobs below (key_storage_filer.cpp).
    static constexpr char kMarkerOn[] = "{ \"transaction\": true }";
    static constexpr char kMarkerOff[] = "{ \"transaction\": false }";
    static constexpr wchar_t kValueFilePattern[] = L".*\\.json$";
    static constexpr wchar_t kLogPrefix[] = L"KvsFiler: ";

    DateTime::UnpackedValue _Now() const;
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
    // Whether a storage slot (empty or not) has this index.
    bool _HasSlot(int64_t index);
    // The folder of the storage with this index; null when there is none.
    std::shared_ptr<const std::wstring> _FolderOf(int64_t index);
    // Applies the changes in as few calls, and so flushes, as failures allow: after a failure the changes
    // behind it get a call of their own. applied(i) follows each change that went through (its created
    // flag set); failed(i, error) is told of each failure and returns the position to go on from (above i).
    static void _ApplyAll(IStorageFileIo& io, std::vector<IStorageFileIo::Change>& changes,
                          const std::function<void(size_t)>& applied,
                          const std::function<size_t(size_t, ErrInfo&)>& failed);

    // Change subscription, queue and waits for it (key_storage_filer_queue.cpp).
    void _ValuesChangedNotification(size_t index, const std::vector<NotifyStruct>& changes);
    bool _EnqueueLocked(const std::shared_ptr<const std::wstring>& folder, const std::wstring& typeId,
                        const std::wstring& key, std::shared_ptr<const ValueBase> value);
    void _RequeueLocked(const Entry& entry);
    bool _WriteWholeKeyStorage(int64_t index);

    // The worker and its transactions (key_storage_filer_write.cpp).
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
    // Writes a folder's pending copies; false when some are still pending. A failure fails the group.
    bool _FlushPendingCopies(const std::wstring& folder, ValuesToWrite* group = nullptr);
    // Logs the failure only the first time for the file, until it is written again; the group, when
    // given, is failed with it.
    void _ReportFailure(ErrInfo& error, const std::wstring& path, ValuesToWrite* group = nullptr);
    // Records how each folder's part of the batch that took the changes up to seq went.
    void _RecordOutcomesLocked(const std::vector<ValuesToWrite>& groups, uint64_t seq);
    void _MaintenancePass();

    // Reading a storage back and clearing it (key_storage_filer_read.cpp).
    // The slot's storage and folder, its change time stamped so that a backup waits for the rewrite;
    // false when there is no such slot.
    bool _TakeForRewrite(int64_t index, std::shared_ptr<IKeyStorage>& storage,
                         std::shared_ptr<const std::wstring>& folder);
    bool _ClrRdWholeKeyStorage(int64_t index);
    enum class ReadOutcome
    {
        Read,
        LeftOut,  // JSON the read-refusal check leaves out: logged, the file kept, the key absent
        Refused,
    };
    ReadOutcome _ReadKeyValueFromStringToStorage(const std::wstring& path, const std::string& text,
                                                 const std::wstring& folder, IKeyStorage& storage);
    // An empty file is set aside as an error file when setAsideEmpty is true.
    bool _ReadTextFromFromFile(const std::wstring& path, std::string& text, bool setAsideEmpty) const;
    static std::wstring _MakeErrFilePath(const std::wstring& path) { return path + L".err"; }
    void _DeleteMatching(const std::wstring& folder, const wchar_t* pattern);
    bool _ClearWholeKeyStorage(int64_t index);
    void _DeleteAllValueFiles(const std::wstring& folder);

    // Repair of a folder's main files and copies as it is read (key_storage_filer_repair.cpp).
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
    void _WriteMarkerOff(const std::wstring& marker);

    // The edit folder (key_storage_filer_edit.cpp).
    int _EditKeyStorage(int64_t index);
    // Builds the value of an edit file; the reason it is refused, or empty.
    std::wstring _ReadEditFile(int64_t index, const std::string& bytes, const EditCheck& check,
                               IKeyStorage& editStorage,
                               const std::shared_ptr<const std::set<std::wstring>>& memoryOnly,
                               std::wstring& key, std::shared_ptr<const ValueBase>& value);
    void _EditAllKeyStorages();

    // Backups (key_storage_filer_backup.cpp).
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
    // The system error of the last failed batch, for the callers waiting for it.
    uint32_t _failedCode = 0;
    std::wstring _failedText;
    // Attempts are numbered as they start; the number of the last one that failed.
    uint64_t _attemptsStarted = 0;
    uint64_t _failedAttempt = 0;
    // By storage folder; a folder not listed has had nothing to write in any batch so far.
    std::map<std::wstring, FolderOutcome> _outcomes;
    // The changes taken by the last finished batch.
    uint64_t _finishedSeq = 0;
    // One space probe at a time: the callers behind it use its result.
    std::mutex _probeLock;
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
    // Worker thread only: the first failure of the batch being written; code 0 while none.
    uint32_t _batchFailureCode = 0;
    std::wstring _batchFailureText;
    // Edit files whose value was applied but which could not be deleted, with the bytes applied.
    std::map<std::wstring, std::string> _appliedEdits;
    std::set<std::wstring> _editReported;
    // Empty edit files and when a pass first found them so: a writer may not have written yet.
    std::map<std::wstring, std::chrono::steady_clock::time_point> _emptyEdits;
    std::mutex _editCheckLock;
    EditCheck _editCheck;
    ReadRefusalCheck _readRefusalCheck;  // under _editCheckLock
};

}  // namespace Storage
