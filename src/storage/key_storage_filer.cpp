/*
 * Ties key storages to their folders on disk and runs one worker thread for them. Adding a storage
 * prepares its folders, puts it into a slot and subscribes to its changes; the first one starts
 * the worker, and removing the last one stops it. The slot's index is the handle callers keep and
 * the subscription reports under, so a slot stays at its index while it is in use. _storagesLock
 * guards the slots and _queueLock the worker's flags; where both are held, _storagesLock is taken
 * first. File changes go through the file interface in the seams, in batches that carry on after a
 * failure.
 */
#include "storage/key_storage_filer_impl.h"

#include "common/environment.h"
#include "common/fs/dir_list.h"
#include "common/fs/paths.h"
#include "common/text/text_convert.h"
#include "common/time/clock.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <exception>

namespace Storage {

namespace {

DateTime::UnpackedValue SystemUtcNow()
{
    DateTime::UnpackedValue now;
    now.SetCurrentUtcTime();
    return now;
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
    // The mask keeps the owner's rights and the special bits: 0755 becomes 0700.
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & 077) != 0) {
        ::chmod(path.c_str(), info.st_mode & 07700);
    }
    return false;
}

}  // namespace

const std::wstring& DbgLogNl()
{
    static const std::wstring text = L"\r\n" + std::wstring(37, L' ');
    return text;
}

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
    // Turns clock ticks into microseconds: at 1,000,000,000 ticks a second the scale is 0.001.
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
        // The slots are taken out under the lock and unsubscribed after it is released.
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
            // Set under the queue lock, so that a worker between testing the flag and waiting can
            // not miss the signal. The join comes after the lock is released, since the worker may
            // need it to finish.
            _stop = true;
            _queueSignal.notify_all();
        }
        _worker.join();
    }
}

// Returns the slot's index, or -1 when the storage or one of the folder names is missing. Call it
// on the thread that owns the storage, because it subscribes there and the storage has no lock.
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
        // A new folder's entry lives in its parent, so the parent is what gets synced. The
        // trailing slash is taken off first, so that the parent is the folder above.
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
    // Not created here; one that exists just loses the rights of others.
    MakePrivateFolder(backupText, false);
    std::wstring editNormal = editText;
    fs::EnsureNormalizedFilePath(editNormal);
    fs::EnsureTrailingSlash(editNormal);

    std::lock_guard lock(_storagesLock);
    const bool wasEmpty = _storages.empty();
    size_t index = 0;
    // The first free slot is used again: with slots 0 to 2 in use and 1 removed, the next storage
    // gets 1.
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
    // The callback holds this filer and the index, so it must be unsubscribed before the filer
    // ends or the slot goes to another storage.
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
        // Assigning to a thread that is still joinable ends the program, so the previous worker
        // must have been joined, as RemoveKeyStorage does with the last storage.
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
        // Free slots are cut off at the end of the list; one in the middle stays so that later
        // indices hold. With 0, 1, 2 in use, removing 1 keeps three slots, and removing 2 then
        // leaves just slot 0.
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
    // Cleared after the join, so that a worker started by a later AddKeyStorage does not stop at
    // once.
    _stop = false;
}

void KeyStorageFiler::SetItemsMemoryOnlyByType(int64_t index, const std::wstring& typeId)
{
    std::lock_guard lock(_storagesLock);
    if (index < 0 || static_cast<size_t>(index) >= _storages.size() || !_storages[index].storage) {
        return;
    }
    auto& types = _storages[index].memoryOnlyTypes;
    // The set is copied and exchanged, not changed in place, so a holder of the earlier pointer
    // goes on reading an unchanged set.
    auto copy =
        types ? std::make_shared<std::set<std::wstring>>(*types) : std::make_shared<std::set<std::wstring>>();
    copy->insert(typeId);
    types = std::move(copy);
}

DateTime::UnpackedValue KeyStorageFiler::_Now() const
{
    return _seams.utcNow ? _seams.utcNow() : SystemUtcNow();
}

bool KeyStorageFiler::_HasSlot(int64_t index)
{
    std::lock_guard lock(_storagesLock);
    return index >= 0 && static_cast<size_t>(index) < _storages.size();
}

std::shared_ptr<const std::wstring> KeyStorageFiler::_FolderOf(int64_t index)
{
    std::lock_guard lock(_storagesLock);
    if (index < 0 || static_cast<size_t>(index) >= _storages.size()) {
        return nullptr;
    }
    // The shared pointer keeps the text alive for the caller even if the slot is removed
    // meanwhile. A freed slot gives null as well.
    return _storages[index].folder;
}

// Applies the changes in order and goes on after a failure. Of five changes with the third
// failing, applied runs for 0 and 1 and failed for 2. If failed returns 4, change 3 is left out;
// if it returns 0, work resumes at 3.
void KeyStorageFiler::_ApplyAll(IStorageFileIo& io, std::vector<IStorageFileIo::Change>& changes,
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
            // ApplyChanges worked on a copy, so its created flag is carried back before applied
            // can look at it.
            changes[from + i].created = part[i].created;
            applied(from + i);
        }
        if (error.IsOk()) {
            return;
        }
        // The maximum moves past the failed change whatever failed returns, so the loop comes to
        // an end.
        from = std::max(failed(from + failure, error), from + failure + 1);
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
