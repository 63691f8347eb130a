/*
 * Writes zip backups of the storages' values and deletes archives past their retention. A pass
 * walks the storage slots; for one that is due and quiet it copies what it needs under the locks,
 * then serializes, archives and cleans up without them. The values come from the slot's edit
 * storage in memory, not from the files on disk. An archive's name carries its UTC time, which the
 * cleanup later reads back as its age.
 */
#include "storage/key_storage_filer_impl.h"

#include "common/fs/dir_list.h"
#include "common/fs/file_system.h"
#include "common/fs/paths.h"
#include "common/time/clock.h"
#include "storage/archiver.h"
#include "storage/value_base.h"

#include <exception>

namespace Storage {

namespace {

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

}  // namespace

// A null archiver turns backups off. A backup already under way holds its own reference and
// finishes with the old one.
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
    // The period is a divisor in the due test, so zero becomes one hour.
    if (_backupInfo.periodHours == 0) {
        _backupInfo.periodHours = 1;
    }
}

void KeyStorageFiler::_BackupAllKeyStorages()
{
    for (int64_t i = 0; _BackupKeyStorage(i); ++i) {
    }
}

// Returns false only for an index outside the slots, which ends the caller's loop; a slot that is
// empty, not due or still busy returns true so that the ones after it get their turn.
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
            // Periods are counted from midnight: with 6 hours, a backup at 05:50 makes the next
            // due at 06:00 (0 < 1). A period of 24 or more leaves only the day change.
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
        // Waits for more than 10 seconds without changes, but under steady changes no longer than
        // about a minute after falling due.
        const bool quiet = nowSeconds > lastChange + 10 || nowSeconds > since + 60;
        if (!quiet) {
            return true;
        }
        editStorage = slot.editStorage;
        backupFolder = slot.backupFolder;
        memoryOnly = slot.memoryOnlyTypes;
        // The slot counts as backed up before the archive exists, so a pass that makes none is not
        // repeated until the next period.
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
    // The shared pointers keep the collected values alive, so serializing and archiving run after
    // the walk over the storage has ended.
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
    // Signed arithmetic lets a retention longer than the day number give a negative limit, which
    // deletes nothing. On day 20000 with 30 days, day 19970 stays and 19969 goes.
    _DeleteFilesBefore(*backupFolder, today - static_cast<int64_t>(retention));
    _Log(L"Cleanup in " + *backupFolder + L" elapsed: " +
         std::to_wstring((hrt::GetClock() - written) / 1000000) + L" ms");
    return true;
}

void KeyStorageFiler::_DeleteFilesBefore(const std::wstring& folder, int64_t dayLimit)
{
    Dir::List<Dir::AddByRegexFilter, Dir::VectorContainerWrapper> list(folder, L".*\\.zip$", Dir::ListFiles);
    const auto& files = *list.GetContainer();
    // A lone archive is kept whatever its age.
    if (files.size() <= 1) {
        return;
    }
    fs::FsPointer fileSystem;
    for (const auto& path : files) {
        DateTime::UnpackedValue date;
        // Zip files whose names do not start as a backup date are left alone.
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

}  // namespace Storage
