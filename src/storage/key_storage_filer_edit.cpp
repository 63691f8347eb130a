#include "storage/key_storage_filer_impl.h"

#include "common/fs/dir_list.h"
#include "common/fs/file_system.h"
#include "common/fs/paths.h"
#include "common/fs/whole_file.h"
#include "common/json/json_value.h"
#include "common/sys_error.h"
#include "common/text/string_format.h"
#include "common/text/text_convert.h"
#include "storage/key_rules.h"
#include "storage/operation_info.h"
#include "storage/value_base.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string_view>

namespace Storage {

namespace {

constexpr auto kEmptyEditPatience = std::chrono::seconds(2);

}  // namespace

void KeyStorageFiler::SetEditCheck(EditCheck check)
{
    std::lock_guard lock(_editCheckLock);
    _editCheck = std::move(check);
}

void KeyStorageFiler::SetReadRefusalCheck(ReadRefusalCheck check)
{
    std::lock_guard lock(_editCheckLock);
    _readRefusalCheck = std::move(check);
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
    std::shared_ptr<const std::set<std::wstring>> memoryOnly;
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
        memoryOnly = slot.memoryOnlyTypes;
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
    // A file that is not applied for now (the disk, a file that cannot be deleted) is reported once and
    // holds back the files after it; one whose content is refused is set aside, and the pass goes on.
    auto holdBack = [&](const std::wstring& path, const std::wstring& why) {
        if (_FirstReport(_editReported, path + L"\n" + why)) {
            _Log(std::wstring(kLogPrefix) + L"edit file not applied: " + path + L": " + why);
        }
        return 1;
    };
    auto setAside = [&](const std::wstring& path, const std::wstring& why) {
        const std::wstring errPath = _MakeErrFilePath(path);
        if (::rename(text::UTF16_UTF8(path).c_str(), text::UTF16_UTF8(errPath).c_str()) != 0) {
            const int code = errno;
            holdBack(path, why + L" (it cannot be renamed to " + fs::GetLastName(errPath) + L": " +
                               os::SystemErrCodeTextW(code) + L")");
            return false;
        }
        _Log(std::wstring(kLogPrefix) + L"edit file refused: " + path + L": " + why + L"; renamed to " +
             fs::GetLastName(errPath));
        return true;
    };
    EditCheck check;
    {
        std::lock_guard lock(_editCheckLock);
        check = _editCheck;
    }
    const auto& files = *list.GetContainer();
    std::erase_if(_emptyEdits, [&files](const auto& entry) {
        return std::find(files.begin(), files.end(), entry.first) == files.end();
    });
    for (const auto& path : files) {
        std::string bytes;
        ErrInfo read = fs::ReadWholeFile(path.c_str(), bytes);
        if (!read.IsOk()) {
            if (!_FirstReport(_editReported, path + L"\nread")) {
                read.Silent();
            }
            return 1;
        }
        if (bytes.empty()) {
            // Made but not yet written (an editor, or a shell's "echo >"): a later pass reads it. One
            // that stays empty is refused as any other unreadable content.
            const auto now = std::chrono::steady_clock::now();
            const auto first = _emptyEdits.emplace(path, now).first->second;
            if (now - first < kEmptyEditPatience) {
                continue;
            }
        }
        _emptyEdits.erase(path);
        auto applied = _appliedEdits.find(path);
        if (applied != _appliedEdits.end() && applied->second == bytes) {
            continue;  // applied before; only its deletion failed
        }
        std::wstring key;
        std::shared_ptr<const ValueBase> value;
        const std::wstring refusal = _ReadEditFile(index, bytes, check, *editStorage, memoryOnly, key, value);
        if (!refusal.empty()) {
            if (!setAside(path, refusal)) {
                return 1;
            }
            continue;
        }
        auto info = OperationInfo::Create();
        info->operationName = L"StorageEdit";
        info->description = wstring_format(L"Editing storage %ls from file: %ls", key.c_str(), path.c_str());
        editStorage->SetAnyTypeValue(key, value, info);
        // The edit file goes only once its value is on disk.
        if (!_FlushQueueNow()) {
            return holdBack(path, L"its value could not be written");
        }
        fs::FsPointer fileSystem;
        if (fileSystem->DelFile(path.c_str())) {
            _appliedEdits.erase(path);
        } else {
            _appliedEdits[path] = bytes;
            holdBack(path, L"applied, but the file cannot be deleted");
        }
    }
    return 0;
}

std::wstring KeyStorageFiler::_ReadEditFile(int64_t index, const std::string& bytes, const EditCheck& check,
                                            IKeyStorage& editStorage,
                                            const std::shared_ptr<const std::set<std::wstring>>& memoryOnly,
                                            std::wstring& key, std::shared_ptr<const ValueBase>& value)
{
    JSON::Value json;
    if (!JSON::Value::Parse(std::string_view(bytes), json)) {
        return L"not valid JSON";
    }
    const JSON::Value* keyMember =
        json.Type() == JSON::ObjectType_t::Object ? json.FindEx(L"key").second : nullptr;
    if (!keyMember || keyMember->Type() != JSON::ObjectType_t::String) {
        return L"no \"key\"";
    }
    // Checked before the value is built, so that the reason names the key rule.
    ErrInfo valid =
        CheckKey(static_cast<const std::wstring&>(*keyMember), "_EditKeyStorage", __FILE__, __LINE__);
    if (!valid.IsOk()) {
        valid.Silent();
        return valid.GetErrorStr();
    }
    value.reset(ValueBase::CreateNewValueFromJson(json, &key));
    if (!value) {
        return L"not a stored value of a known type";
    }
    // A value whose file could not be written would be applied and lost with the next start.
    if (value->IsPermanent() && !(memoryOnly && memoryOnly->count(value->GetTypeId()))) {
        ErrInfo named = CheckFileName(index, value->GetTypeId(), key);
        if (!named.IsOk()) {
            named.Silent();
            return named.GetErrorStr();
        }
    }
    // The same rules as any other write of the record.
    if (check) {
        ErrInfo allowed = check(key, value, editStorage.GetAnyTypeValue(key));
        if (!allowed.IsOk()) {
            allowed.Silent();
            return allowed.GetErrorStr();
        }
        if (!value) {
            return L"the check left no value";
        }
    }
    return {};
}

}  // namespace Storage
