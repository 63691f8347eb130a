#include "storage/key_storage_filer_impl.h"

#include "common/fs/dir_list.h"
#include "common/fs/paths.h"
#include "common/json/json_value.h"

namespace Storage {

namespace {

constexpr wchar_t kOldCopyPattern[] = L".*\\.json.copy$";
constexpr wchar_t kTempFilePattern[] = L".*\\.json\\.tmp$";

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
    // A fresh folder has no marker yet: that is no read error to log.
    if (fs::IsFileSystemPathExists(marker) && JSON::Value::ParseFile(marker, markerJson)) {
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
    _ApplyAll(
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
    const ReadOutcome firstOutcome = firstRead
                                         ? _ReadKeyValueFromStringToStorage(first, firstText, folder, storage)
                                         : ReadOutcome::Refused;
    if (firstOutcome == ReadOutcome::LeftOut) {
        // Left for its owner to correct: neither file is touched, and an older copy does not come back.
        return true;
    }
    const bool firstParsed = firstOutcome == ReadOutcome::Read;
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
    const ReadOutcome secondOutcome =
        secondRead ? _ReadKeyValueFromStringToStorage(second, secondText, folder, storage)
                   : ReadOutcome::Refused;
    if (secondOutcome == ReadOutcome::Read) {
        return repair(first, secondText, L"Error restoring Storage file from copy. file:");
    }
    if (secondOutcome == ReadOutcome::LeftOut && !firstRead) {
        return true;  // the only file there is, left as it is
    }
    _Log(L"Error reading Storage file and file copy. file:" + fs::GetLastName(first));
    return false;
}

}  // namespace Storage
