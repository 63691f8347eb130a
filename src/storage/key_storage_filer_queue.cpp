/*
 * Turns value changes into queued file writes and deletions, and lets callers wait for them or ask
 * beforehand whether a write could go through. A change finds its slot's folder under
 * _storagesLock and is queued under _queueLock, where a null value stands for a deletion.
 * _EnqueueLocked raises _enqueueSeq for a change it accepts; the worker moves _syncedSeq,
 * _failedSeq and the folder outcomes up to the number its batch had taken, so waiting is a
 * comparison of numbers. File names have owners per folder, which tells apart two keys that map to
 * the same name.
 */
#include "storage/key_storage_filer_impl.h"

#include "common/fs/paths.h"
#include "storage/key_rules.h"
#include "storage/value_base.h"

#include <cerrno>

namespace Storage {

// The slot's shared pointers are copied and _storagesLock is dropped before _queueLock is taken,
// so the two locks are not nested here. A slot without a folder has nowhere to write and queues
// nothing.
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

// The caller must hold _queueLock. Returns true when the change went into the queue; a bad file
// name, or a name that belongs to another key, gives false and queues nothing.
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
    // Counts changes, not entries: three changes of one key leave a single entry with the newest
    // value but raise the number by 3.
    ++_enqueueSeq;
    return true;
}

// Puts a change of a failed batch back; the caller holds _queueLock. _enqueueSeq stays as it is,
// because the change was counted when first queued.
void KeyStorageFiler::_RequeueLocked(const Entry& entry)
{
    if (_queue->count(entry.first)) {
        return;  // a newer change of the key supersedes the failed one
    }
    const std::wstring name = MakeValueFileName(entry.first.typeId, entry.first.key);
    const FileNameOwners::Owner* holder = _owners[*entry.first.folder].Find(name);
    const FileNameOwners::Owner owner{entry.first.typeId, entry.first.key};
    // A write comes back while its key still holds the name, a deletion unless another key holds
    // it. If the deletion for key X failed and key Y has claimed the name meanwhile, repeating it
    // would remove Y's file.
    if (entry.second ? !(holder && *holder == owner) : (holder && *holder != owner)) {
        return;  // the name has changed hands since
    }
    _queue->insert(entry);
}

// Returns false just for an index outside the slots, which is how WriteAllKeyStorages finds the
// end; a slot without storage or folder still gives true.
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

// Waits until what was queued before the call is written. Copies are not waited for, as the worker
// publishes _syncedSeq before it writes them. If 4 attempts had started at the call, a failure of
// attempt 4 is passed over and one of attempt 5 or later counts.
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

// The numbers are shared by all folders. Take the point after making a change: a batch whose
// number reaches the point has covered that change.
uint64_t KeyStorageFiler::GetSyncPoint()
{
    std::lock_guard lock(_queueLock);
    return _enqueueSeq;
}

// Unlike WaitSync, a failure recorded before the call counts as well, and no retry is awaited.
// With point 7, a folder at synced 6 and failed 9 gives the error at once; at synced 9 and failed
// 8 it gives success, because success is tested first.
ErrInfo KeyStorageFiler::WaitSyncPoint(int64_t index, uint64_t point, std::chrono::milliseconds timeout)
{
    ErrInfo result("WaitSyncPoint", __FILE__, __LINE__);
    const std::shared_ptr<const std::wstring> folder = _FolderOf(index);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(_queueLock);
    for (;;) {
        // The storage's own folder when it has one; every folder else.
        uint64_t synced = _syncedSeq;
        uint64_t failed = _failedSeq;
        uint32_t code = _failedCode;
        const std::wstring* text = &_failedText;
        if (folder) {
            const auto found = _outcomes.find(*folder);
            // No outcome is recorded for this folder yet, so a finished batch had nothing of it to
            // write. If a batch for other folders ended at 9, a point of 7 is met.
            if (found == _outcomes.end()) {
                synced = _finishedSeq;
                failed = 0;
            } else {
                synced = found->second.syncedSeq;
                failed = found->second.failedSeq;
                code = found->second.failedCode;
                text = &found->second.failedText;
            }
        }
        if (synced >= point) {
            return result;
        }
        // A batch that took the point failed, and none has succeeded since.
        if (failed >= point) {
            return result.ApiError(code, L"the change could not be written: " + *text);
        }
        // Nothing left to write: what the point covered was superseded or dropped.
        if (_queue->empty() && !_writing) {
            return result;
        }
        if (!_running) {
            return result.ApiError(ESHUTDOWN, L"the storage stopped before the change was written");
        }
        // Tested last, so an outcome that arrives just at the deadline still wins, and a zero
        // timeout reads the present state once.
        if (std::chrono::steady_clock::now() >= deadline) {
            return result.ApiError(ETIMEDOUT, L"the change was not written in time");
        }
        _syncSignal.wait_until(lock, deadline);
    }
}

// Answers from the folder's outOfSpace flag and touches the disk just while that is set, so the
// usual call costs one lookup.
ErrInfo KeyStorageFiler::CheckSpace(int64_t index)
{
    ErrInfo result("CheckSpace", __FILE__, __LINE__);
    const std::shared_ptr<const std::wstring> folder = _FolderOf(index);
    if (!folder) {
        return result;
    }
    // Takes _queueLock for the lookup alone: the probe's file access below runs without it and
    // does not hold up queueing or the worker.
    const auto outOfSpace = [&] {
        std::lock_guard lock(_queueLock);
        const auto found = _outcomes.find(*folder);
        return found != _outcomes.end() && found->second.outOfSpace;
    };
    if (!outOfSpace()) {
        return result;
    }
    std::lock_guard probing(_probeLock);
    // A probe before this one, or a batch, may have found room meanwhile.
    if (!outOfSpace()) {
        return result;
    }
    // One block, the least a new value file takes.
    static const std::string probe(4096, ' ');
    const std::wstring path = fs::JoinPaths(*folder, std::wstring(SpaceProbeFileName));
    ErrInfo written = _seams.fileIo->WriteFile(path, probe);
    ErrInfo removed = _seams.fileIo->DeleteFile(path);
    if (!removed.IsOk()) {
        removed.AddError(std::wstring(kLogPrefix) + L"cannot delete the space probe");
    }
    if (!written.IsOk()) {
        // The caller answers for it; the failure that set the folder full is in the log already.
        written.Silent();
        const uint32_t code = written.GetErrorType() == ErrInfo::kSystem ? written.GetErrorCode() : EIO;
        return result.ApiError(code, L"the storage folder takes no writes: " + written.GetErrorStr());
    }
    std::lock_guard lock(_queueLock);
    _outcomes[*folder].outOfSpace = false;
    return result;
}

// Tests the form of the name and its present owner without claiming it, so the answer can be out
// of date by the time a value is set. With an unknown index or no folder, the form alone is
// checked.
ErrInfo KeyStorageFiler::CheckFileName(int64_t index, const std::wstring& typeId, const std::wstring& key)
{
    const std::wstring name = MakeValueFileName(typeId, key);
    ErrInfo result = CheckValueFileName(name);
    if (!result.IsOk()) {
        return result;
    }
    std::shared_ptr<const std::wstring> folder;
    {
        std::lock_guard lock(_storagesLock);
        if (index >= 0 && static_cast<size_t>(index) < _storages.size()) {
            folder = _storages[index].folder;
        }
    }
    if (!folder) {
        return result;
    }
    std::lock_guard lock(_queueLock);
    auto owners = _owners.find(*folder);
    const FileNameOwners::Owner* holder = owners == _owners.end() ? nullptr : owners->second.Find(name);
    if (holder && *holder != FileNameOwners::Owner{typeId, key}) {
        result.StrError(L"its file name " + name + L" belongs to type '" + holder->first + L"' key '" +
                        PrintableKey(holder->second) + L"'");
    }
    return result;
}

}  // namespace Storage
