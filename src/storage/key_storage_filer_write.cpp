/*
 * Runs the worker that brings queued changes to disk so that a crash leaves a folder with one
 * complete state to read. A batch takes the whole queue, groups it by folder, sets the markers on,
 * changes the main files, sets the markers off and wakes the waiters; the copies follow after
 * that. While a marker is on, a restart reads the copies, so they must be complete before it is
 * set. Folders that failed go back into the queue for a later attempt, and unwritten copies wait
 * in _pendingCopies.
 */
#include "storage/key_storage_filer_impl.h"

#include "common/fs/paths.h"
#include "common/time/clock.h"
#include "storage/value_base.h"

#include <algorithm>
#include <cerrno>
#include <sstream>

namespace Storage {

void KeyStorageFiler::_WorkerFunc()
{
    std::unique_lock lock(_queueLock);
    _running = true;
    // A zero time lies in the past and so means no pause.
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
            // The result of _WriteStep does not cover the copies written at its end, so they are
            // asked about separately. If either part failed, the next try waits for idleInterval;
            // when stopping, a failed try with work left ends the loop instead of repeating.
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
        // Maintenance needs a full interval without queued work; a wake-up before the deadline
        // just goes round again. The lock is dropped so that changes can be queued meanwhile.
        if (_queue->empty() && !_stop && std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            _MaintenancePass();
            lock.lock();
        }
    }
    // Waiters test _running, so they must be woken here or they would go on waiting for a worker
    // that has left.
    _running = false;
    _syncSignal.notify_all();
}

// Called on each turn of the worker with _queueLock held. A span without events is logged as one
// short line.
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

// Entered and left with the lock held, which is released for the file access in between. The
// result is false when a folder failed before its marker was off again. With an empty queue the
// step still flushes pending copies.
bool KeyStorageFiler::_WriteStep(std::unique_lock<std::mutex>& lock)
{
    // Everything queued, from every storage and caller, is one transaction: concurrent writers share it.
    if (!_queue->empty()) {
        _queueLen.AddVal(static_cast<unsigned long>(_queue->size()));
    }
    std::unique_ptr<Queue> taken = std::move(_queue);
    _queue = std::make_unique<Queue>();
    // The batch covers the changes up to this number. If it is 12, change 13 arriving during the
    // write goes into the new queue, and its waiter is not released when _syncedSeq becomes 12.
    const uint64_t seq = _enqueueSeq;
    const uint64_t attempt = ++_attemptsStarted;
    // _writing ends when the outcome of the main files is known, _busy after the copies. Waiters
    // for a change watch the first, a reload of a folder the second.
    _writing = true;
    _busy = true;
    lock.unlock();
    _batchFailureCode = 0;
    _batchFailureText.clear();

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
    // The lock is kept until the failed entries are back and the outcome is recorded. Otherwise a
    // waiter could find the queue empty with no write under way and take the failed batch for
    // written.
    _writing = false;
    for (const auto& entry : failed) {
        _RequeueLocked(entry);
    }
    _RecordOutcomesLocked(groups, seq);
    if (failed.empty()) {
        _syncedSeq = seq;
    } else {
        _failedSeq = seq;
        _failedAttempt = attempt;
        _failedCode = _batchFailureCode != 0 ? _batchFailureCode : EIO;
        _failedText = _batchFailureText;
    }
    _syncSignal.notify_all();
    lock.unlock();
    // Called without the lock and before the copies are written, also after a failed batch; a step
    // that just flushes copies does not call it.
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

// After a failure syncedSeq keeps its old number, so WaitSyncPoint finds failedSeq ahead of it.
void KeyStorageFiler::_RecordOutcomesLocked(const std::vector<ValuesToWrite>& groups, uint64_t seq)
{
    std::set<std::wstring> inBatch;
    for (const auto& group : groups) {
        inBatch.insert(group.folder);
        FolderOutcome& outcome = _outcomes[group.folder];
        if (group.ok) {
            outcome.syncedSeq = seq;
            outcome.outOfSpace = false;
            continue;
        }
        outcome.failedSeq = seq;
        outcome.failedCode = group.failureCode != 0 ? group.failureCode : EIO;
        outcome.failedText = group.failureText;
        // Worked out anew at each failure: an EIO after an ENOSPC clears the flag, and CheckSpace
        // then no longer probes the folder.
        outcome.outOfSpace = outcome.failedCode == ENOSPC || outcome.failedCode == EDQUOT;
    }
    // The batch took the whole queue: a folder with no part in it has nothing of its own left to write.
    for (auto& [folder, outcome] : _outcomes) {
        // A folder synced at 5 without a part in a batch numbered 9 moves to 9, so a wait for
        // point 7 on it ends.
        if (!inBatch.count(folder)) {
            outcome.syncedSeq = seq;
        }
    }
    _finishedSeq = seq;
}

// Makes one write attempt on the calling thread. It must not run beside another _WriteStep, as
// both would use _pendingCopies and the batch failure fields without a lock.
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
        // Relies on the queue's order to put entries of one folder next to each other. The
        // folder's text is compared, not the shared pointer.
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
            // The cut above has to come first: 10 bytes with a NUL at offset 4 become 4 bytes, but
            // text that begins with a NUL becomes empty and must be caught here.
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
        group.ok = _FlushPendingCopies(group.folder, &group);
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
        // Folders that failed earlier are passed over. Switching the marker off after a failed
        // main file would make a half-written state the one a restart reads.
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
    _ApplyAll(
        *_seams.fileIo, changes,
        [&](size_t i) {
            if (changes[i].created) {
                // The marker's name must be there before any main file changes.
                ErrInfo synced = _seams.fileIo->SyncFolder(fs::GetFileParentPathW(changes[i].path));
                if (!synced.IsOk()) {
                    synced.AddError(failureText);
                    _ReportFailure(synced, reportKey(changes[i].path), owners[i]);
                    return;
                }
            }
            _failureReported.erase(reportKey(changes[i].path));
        },
        [&](size_t i, ErrInfo& error) {
            // A failed "off" fails the folder although its main files are complete: a restart
            // would still read the copies, so the changes have to go through another batch.
            error.AddError(failureText);
            _ReportFailure(error, reportKey(changes[i].path), owners[i]);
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
    _ApplyAll(
        *_seams.fileIo, changes,
        [&](size_t i) {
            // A created or deleted file changes the folder's list of names, which needs a flush of
            // its own; overwriting an existing file does not.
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
            _ReportFailure(error, item->mainPath, group);
            // Skips the rest of the failed folder: with files owned by A, A, A, B, a failure at
            // index 1 returns 3, the first file of B.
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
            _ReportFailure(error, group->folder, group);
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
        // The copies of a failed folder must stay at the last complete state, because a restart
        // may have to read them.
        if (!group.ok) {
            continue;
        }
        PendingCopies& pending = _pendingCopies[group.folder];
        for (const auto& item : group.items) {
            pending[item.copyPath] = item.remove ? nullptr : std::make_shared<const std::string>(item.data);
        }
    }
    // The names are collected first because _FlushPendingCopies can erase the folder's entry,
    // which would invalidate the iterator of a direct loop over the map.
    std::vector<std::wstring> folders;
    for (const auto& [folder, pending] : _pendingCopies) {
        folders.push_back(folder);
    }
    for (const auto& folder : folders) {
        // No group is passed: the waiters have had their answer, so a failed copy stays pending
        // and fails no change.
        _FlushPendingCopies(folder);
    }
}

// Returns true when nothing is left pending for the folder. The changes point at text owned by the
// pending entries, so these are erased after the disk work is done.
bool KeyStorageFiler::_FlushPendingCopies(const std::wstring& folder, ValuesToWrite* group)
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
    // On failure the index tells how far the changes got: with five of them and failed at 2,
    // changes 0 and 1 are done while 2 to 4 stay pending.
    const size_t done = error.IsOk() ? changes.size() : failed;
    bool namesChanged = false;
    for (size_t i = 0; i < done; ++i) {
        namesChanged = namesChanged || changes[i].created || !changes[i].data;
    }
    if (!error.IsOk()) {
        error.AddError(changes[failed].data ? std::wstring(L"Error writing Storage item")
                                            : L"Error deleting Storage item: " + changes[failed].path);
        _ReportFailure(error, changes[failed].path, group);
    }
    // Copies written so far are durable; their new or deleted names become so here.
    const std::wstring copyFolder = fs::JoinPaths(folder, std::wstring(CopyFolderPath));
    if (namesChanged) {
        ErrInfo synced = _seams.fileIo->SyncFolder(copyFolder);
        if (!synced.IsOk()) {
            synced.AddError(L"Error writing Storage item");
            _ReportFailure(synced, copyFolder, group);
            // Leaves before anything is erased: without the folder flush, copies already written
            // still count as pending and are written again next time.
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

// Keeps the first failure of the batch and of the group for the waiters. Code 0 means that none is
// recorded yet, and an error that is no system error is stored as EIO.
void KeyStorageFiler::_ReportFailure(ErrInfo& error, const std::wstring& path, ValuesToWrite* group)
{
    const uint32_t code = error.GetErrorType() == ErrInfo::kSystem ? error.GetErrorCode() : EIO;
    if (_batchFailureCode == 0) {
        _batchFailureCode = code;
        _batchFailureText = error.GetErrorStr();
    }
    if (group) {
        if (group->failureCode == 0) {
            group->failureCode = code;
            group->failureText = error.GetErrorStr();
        }
        group->ok = false;
    }
    // One record per file for as long as its writes keep failing.
    if (!_FirstReport(_failureReported, path)) {
        error.Silent();
    }
}

// Runs on the worker's own thread without _queueLock, so changes queued meanwhile are picked up by
// the worker's loop after it returns.
void KeyStorageFiler::_MaintenancePass()
{
    _BackupAllKeyStorages();
    _EditAllKeyStorages();
}

}  // namespace Storage
