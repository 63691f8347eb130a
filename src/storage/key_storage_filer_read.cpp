/*
 * Empties storages and fills them again from their value files, or empties them together with the
 * files. A reload clears the storage with the slot silenced, waits for a batch under way, discards
 * what is still queued for the folder and then reads, so the files and not the queue decide the
 * result. Values read claim their file names anew in _owners. Text that yields no value is left
 * alone if the installed check gives a reason, else it is copied to an error file.
 */
#include "storage/key_storage_filer_impl.h"

#include "common/fs/dir_list.h"
#include "common/fs/paths.h"
#include "common/fs/whole_file.h"
#include "common/json/json_value.h"
#include "storage/value_base.h"

#include <iterator>

namespace Storage {

// Stops at the first slot whose read fails; the slots after it keep their present values.
bool KeyStorageFiler::ClearAndReadAllKeyStorages()
{
    for (int64_t i = 0; _HasSlot(i); ++i) {
        if (!_ClrRdWholeKeyStorage(i)) {
            return false;
        }
    }
    return true;
}

// Both pointers are copied under the lock, so the storage stays alive for the caller even if the
// slot is changed afterwards. False means that the index has no slot.
bool KeyStorageFiler::_TakeForRewrite(int64_t index, std::shared_ptr<IKeyStorage>& storage,
                                      std::shared_ptr<const std::wstring>& folder)
{
    std::lock_guard lock(_storagesLock);
    if (index < 0 || static_cast<size_t>(index) >= _storages.size()) {
        return false;
    }
    storage = _storages[index].storage;
    folder = _storages[index].folder;
    _storages[index].lastChange = _Now();
    return true;
}

bool KeyStorageFiler::_ClrRdWholeKeyStorage(int64_t index)
{
    std::shared_ptr<IKeyStorage> storage;
    std::shared_ptr<const std::wstring> folder;
    auto setIgnore = [&](bool ignore) {
        std::lock_guard lock(_storagesLock);
        // The lock was released in between, so the slot may hold another storage by now, whose
        // flag must not be touched.
        if (static_cast<size_t>(index) < _storages.size() && _storages[index].storage == storage) {
            _storages[index].ignoreChanges = ignore;
        }
    };
    if (!_TakeForRewrite(index, storage, folder)) {
        return false;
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
        // Waits on _busy and not on _writing: _busy also spans the copies, and the worker uses
        // _pendingCopies without the lock while it writes them. With no worker running it goes on
        // at once.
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

// The outcome of the single deletions is not looked at, and making the removal durable with
// SyncFolder is left to the caller.
void KeyStorageFiler::_DeleteMatching(const std::wstring& folder, const wchar_t* pattern)
{
    Dir::List<Dir::AddByRegexFilter, Dir::VectorContainerWrapper> list(folder, pattern, Dir::ListFiles);
    for (const auto& path : *list.GetContainer()) {
        _seams.fileIo->DeleteFile(path);
    }
}

// True for non-empty text alone. An empty file is set aside on request: an empty error file is
// written first, and the original is deleted once that has worked.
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

KeyStorageFiler::ReadOutcome KeyStorageFiler::_ReadKeyValueFromStringToStorage(const std::wstring& path,
                                                                               const std::string& text,
                                                                               const std::wstring& folder,
                                                                               IKeyStorage& storage)
{
    ErrInfo result("_ReadKeyValueFromStringToStorage", __FILE__, __LINE__);
    std::wstring key;
    JSON::Value json;
    const bool parsed = ValueBase::_StringToJsonValue(text, json);
    std::shared_ptr<const ValueBase> value(parsed ? ValueBase::CreateNewValueFromJson(json, &key) : nullptr);
    if (value) {
        // A notification would queue the value for writing to the very file it has just come from.
        storage.SetAnyTypeValueWithoutNotification(key, value);
        std::lock_guard lock(_queueLock);
        // The claimed name is built from the type and key inside the text, not from the path the
        // text was read from.
        _owners[folder].Acquire(MakeValueFileName(value->GetTypeId(), key), {value->GetTypeId(), key});
        return ReadOutcome::Read;
    }
    if (parsed) {
        // JSON that a record's reader refuses is no torn write: the check may leave it for its owner to
        // correct, in place of failing the whole read.
        ReadRefusalCheck check;
        {
            std::lock_guard lock(_editCheckLock);
            // Copied here and called after the lock is released, so that the check's own code does
            // not run under _editCheckLock.
            check = _readRefusalCheck;
        }
        std::wstring typeId;
        ValueBase::ExtractEmptyJsonValue(json, typeId, key);
        const JSON::Value* member = json.IsObject() ? json.FindEx(json_key_value).second : nullptr;
        if (std::wstring why = check ? check(typeId, key, member) : std::wstring(); !why.empty()) {
            _Log(std::wstring(kLogPrefix) + L"Storage file '" + fs::GetLastName(path) +
                 L"' is left as it is and not read: " + why);
            return ReadOutcome::LeftOut;
        }
    }
    result.StrError(L"Cannot parse JSON file '" + path + L"' because it contains syntax errors'");
    const std::wstring errPath = _MakeErrFilePath(path);
    // This writes a second file with the refused text; the file at path is not touched here.
    ErrInfo errWrite = _seams.fileIo->WriteFile(errPath, text);
    if (!errWrite.IsOk()) {
        errWrite.Silent();
        _Log(L"Error writing Storage error file. file:" + fs::GetLastName(errPath) + L" err:" +
             errWrite.GetErrorTextShort());
    }
    return ReadOutcome::Refused;
}

void KeyStorageFiler::ClearAllKeyStorages()
{
    for (int64_t i = 0; _HasSlot(i); ++i) {
        _ClearWholeKeyStorage(i);
    }
}

bool KeyStorageFiler::_ClearWholeKeyStorage(int64_t index)
{
    std::shared_ptr<IKeyStorage> storage;
    std::shared_ptr<const std::wstring> folder;
    if (!_TakeForRewrite(index, storage, folder)) {
        return false;
    }
    if (storage) {
        storage->DeleteAllValues();
    }
    // Lets writes queued earlier finish before the files are removed by pattern. The result is not
    // used, because that removal goes by the files it finds and not by the queue.
    WaitSync();
    if (folder) {
        _DeleteAllValueFiles(*folder);
        std::lock_guard lock(_queueLock);
        // With the files gone, their names are free for other keys to claim.
        _owners.erase(*folder);
    }
    return true;
}

void KeyStorageFiler::_DeleteAllValueFiles(const std::wstring& folder)
{
    _DeleteMatching(folder, kValueFilePattern);
    _seams.fileIo->SyncFolder(folder);
}

}  // namespace Storage
