#pragma once

#include "common/err_info.h"
#include "common/time/date_time.h"
#include "storage/storage_file_names.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace JSON {
class Value;
}

class IArchiver;

namespace Storage {

class IKeyStorage;
class IStorageFileIo;
class ValueBase;

// Backup settings of a filer: backups run only with an archiver set.
struct KeyStorageBackupInfo
{
    bool enabled = true;
    uint32_t periodHours = 1;     // a backup falls due when the UTC hour divided by this changes
    uint32_t retentionDays = 30;  // older archives are deleted after each backup
};

// Persists every permanent value of registered key storages as one JSON file per key, with a mirror in the
// "copy" subfolder and a transaction marker, so that a crash at any moment leaves each value at its old or
// its new state. Changes are written by one worker thread; a storage must be removed before the filer dies.
class IKeyStorageFiler
{
public:
    virtual ~IKeyStorageFiler() = default;

    // Returns the storage index, or -1 for a null storage or an empty folder.
    virtual int64_t AddKeyStorage(std::shared_ptr<IKeyStorage> storage, const wchar_t* folder,
                                  const wchar_t* backupFolder, const wchar_t* editFolder,
                                  std::shared_ptr<IKeyStorage> editStorage) = 0;
    // Writes what is queued for the storage before the last one goes and the worker stops.
    virtual void RemoveKeyStorage(int64_t index) = 0;
    virtual void SetArchiver(std::shared_ptr<IArchiver> archiver) = 0;
    virtual void InitBackup(const KeyStorageBackupInfo& settings) = 0;
    // Values of the type are not written for that storage from the next change on.
    virtual void SetItemsMemoryOnlyByType(int64_t index, const std::wstring& typeId) = 0;
    virtual void ClearAllKeyStorages() = 0;
    virtual bool ClearKeyStorage(int64_t index) = 0;
    virtual bool ClearAndReadAllKeyStorages() = 0;
    // Loads the storage from its folder, repairing an interrupted write; false when a value was lost.
    virtual bool ClearAndReadKeyStorage(int64_t index) = 0;
    virtual void WriteAllKeyStorages() = 0;
    virtual bool WriteKeyStorage(int64_t index) = 0;
    // Returns true once everything queued before the call is on disk; false when the worker has stopped
    // with writes left or the last attempt to write them failed.
    virtual bool WaitSync() = 0;
    // The changes queued so far, as a point to wait for. Taken on the thread that made the changes, after
    // them, it covers them and whatever other callers queued before.
    virtual uint64_t GetSyncPoint() = 0;
    // OK once every change of the storage queued before the point is on disk; changes of other storages
    // that failed do not count. Otherwise a system error: the one that failed the write holding them
    // (ENOSPC for a full disk), ETIMEDOUT when the time ran out first, or ESHUTDOWN when the worker
    // stopped with them unwritten. Failed changes stay queued and are written when the disk lets them,
    // unless a later change of their key replaces them first.
    virtual ErrInfo WaitSyncPoint(int64_t index, uint64_t point, std::chrono::milliseconds timeout) = 0;
    // Whether the storage's folder takes a change now: OK unless its last write failed for want of space
    // and a small write of the filer's own fails too, whose system error (ENOSPC) it then returns. Writes
    // a file: not on a thread that the worker may wait for.
    virtual ErrInfo CheckSpace(int64_t index) = 0;
    // OK when a value of the type under the key gets a file of its own in the storage's folder; otherwise
    // why not: the name is too long, or another key's value holds a file of that name.
    virtual ErrInfo CheckFileName(int64_t index, const std::wstring& typeId, const std::wstring& key) = 0;
    // Decides whether an edit-folder file may be applied: OK, or the reason it is refused. key and value
    // are the file's, current is what the storage holds under the key (null when nothing); the check may
    // replace value by what is to be stored in its stead (a repaired form). A refused file is renamed to
    // its name with ".err" appended.
    using EditCheck = std::function<ErrInfo(const std::wstring& key, std::shared_ptr<const ValueBase>& value,
                                            const std::shared_ptr<const ValueBase>& current)>;
    virtual void SetEditCheck(EditCheck check) = 0;
    // Decides what becomes of a stored file, read at start, that is JSON but not a value its type's
    // reader takes (or of a type without a reader): why it is left out, when it is (the file stays as it
    // is, the key stays absent and the read goes on), or an empty text for the refusal of a file that
    // can not be read. typeId and key are the file's, value its "value" member (null when missing).
    using ReadRefusalCheck = std::function<std::wstring(const std::wstring& typeId, const std::wstring& key,
                                                        const JSON::Value* value)>;
    virtual void SetReadRefusalCheck(ReadRefusalCheck check) = 0;
};

// What a filer takes from its surroundings; tests replace parts to fail writes or move the clock.
struct KeyStorageFilerSeams
{
    std::shared_ptr<IStorageFileIo> fileIo;           // durable files when empty
    std::function<DateTime::UnpackedValue()> utcNow;  // the wall clock (UTC) when empty
    // How long the queue must stay empty before the backup and edit passes run.
    std::chrono::milliseconds idleInterval{1000};
    // Called on the worker thread the moment a batch is acknowledged to WaitSync, before its copies are
    // written.
    std::function<void()> acknowledged;
};

std::shared_ptr<IKeyStorageFiler> CreateKeyStorageFiler();
std::shared_ptr<IKeyStorageFiler> CreateKeyStorageFiler(KeyStorageFilerSeams seams);

// The process log's line-continuation text: CR LF and 37 spaces.
const std::wstring& DbgLogNl();

}  // namespace Storage
