#pragma once

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/file_fixtures.h"
#include "common/json/json_value.h"
#include "common/text/text_convert.h"
#include "storage/archiver.h"
#include "storage/key_storage.h"
#include "storage/key_storage_filer.h"
#include "storage/storage_file_io.h"
#include "storage/value_base.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace filer_test {

namespace stdfs = std::filesystem;

// A record with one number; GetToJson throws when broken is set, which makes serialisation fail.
struct Number
{
    long number = 0;
    bool broken = false;

    void GetToJson(JSON::Value& out) const
    {
        if (broken) {
            throw std::runtime_error("broken record");
        }
        out[L"n"] = number;
    }
    bool SetFromJson(const JSON::Value& in)
    {
        const JSON::Value* n = in.Type() == JSON::ObjectType_t::Object ? in.FindEx(L"n").second : nullptr;
        if (!n || n->Type() != JSON::ObjectType_t::Integer) {
            return false;
        }
        number = static_cast<long>(*n);
        return true;
    }
};

inline constexpr wchar_t kNumberType[] = L"Num";
inline constexpr wchar_t kOtherType[] = L"Other";
inline constexpr wchar_t kOddType[] = L"A:b/c";
inline constexpr wchar_t kScratchType[] = L"Scratch";
using NumberValue = Storage::Value<Number, kNumberType, true>;
using OtherValue = Storage::Value<Number, kOtherType, true>;
using OddValue = Storage::Value<Number, kOddType, true>;
using ScratchValue = Storage::Value<Number, kScratchType, false>;

template <typename V = NumberValue>
std::shared_ptr<const Storage::ValueBase> Make(long number, bool broken = false)
{
    return V::CreateNewValue(Number{number, broken});
}

// The number stored under key, or -1 when the key is absent or of another type.
inline long NumberOf(const Storage::IKeyStorage& storage, const std::wstring& key)
{
    auto value = storage.GetAnyTypeValue(key);
    const auto* number = dynamic_cast<const Number*>(value.get());
    return number ? number->number : -1;
}

using file_fixtures::ReadFile;
using file_fixtures::TempFolder;
using file_fixtures::WriteFile;

// The names of the files (not folders) of a folder, sorted.
inline std::set<std::string> FileNames(const stdfs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            names.insert(entry.path().filename().string());
        }
    }
    return names;
}

inline constexpr char kMarkerOn[] = "{ \"transaction\": true }";
inline constexpr char kMarkerOff[] = "{ \"transaction\": false }";

using quillon_test::LogCapture;

// Real files, with hooks: a failure switch, a gate that holds writes, and a count per path.
class HookedFileIo : public Storage::IStorageFileIo
{
public:
    // Picks the writes that fail: the path, and the new content (null for a deletion).
    using Filter = std::function<bool(const std::wstring& path, const std::string* data)>;

    ErrInfo ApplyChanges(std::vector<Change>& changes, std::size_t& failed) override
    {
        for (std::size_t i = 0; i < changes.size(); ++i) {
            Pass(changes[i].path);
            if (changes[i].data && (_fail.load() || Filtered(changes[i].path, changes[i].data))) {
                // What came before the failing file is written, as a real disk would have it.
                std::vector<Change> before(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(i));
                std::size_t ignored = 0;
                ErrInfo done = _real->ApplyChanges(before, ignored);
                std::copy(before.begin(), before.end(), changes.begin());
                failed = i;
                ErrInfo error("HookedFileIo::ApplyChanges", __FILE__, __LINE__);
                return error.ApiError(static_cast<uint32_t>(_failCode.load()),
                                      L"write error: file \"" + changes[i].path + L"\"");
            }
        }
        return _real->ApplyChanges(changes, failed);
    }
    ErrInfo SyncFolder(const std::wstring& folder) override { return _real->SyncFolder(folder); }
    ErrInfo SyncFileSystem(const std::wstring& folder) override { return _real->SyncFileSystem(folder); }

    void SetFailing(bool fail) { _fail = fail; }
    // The system error of the failing writes; ENOSPC unless set.
    void SetFailCode(int code) { _failCode = code; }
    // An empty filter fails none.
    void SetFailFilter(Filter filter)
    {
        std::lock_guard lock(_mutex);
        _filter = std::move(filter);
    }
    // While closed, every file operation waits at the gate.
    void CloseGate()
    {
        std::lock_guard lock(_mutex);
        _gateOpen = false;
    }
    void OpenGate()
    {
        std::lock_guard lock(_mutex);
        _gateOpen = true;
        _changed.notify_all();
    }
    // Waits until some operation waits at the closed gate.
    bool WaitForSomeoneAtGate()
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(10), [&] { return _waiting > 0; });
    }
    int Operations(const std::wstring& path)
    {
        std::lock_guard lock(_mutex);
        return _counts[path];
    }

private:
    bool Filtered(const std::wstring& path, const std::string* data)
    {
        std::lock_guard lock(_mutex);
        return _filter && _filter(path, data);
    }
    void Pass(const std::wstring& path)
    {
        std::unique_lock lock(_mutex);
        ++_counts[path];
        ++_waiting;
        _changed.notify_all();
        _changed.wait(lock, [&] { return _gateOpen; });
        --_waiting;
    }

    // Unflushed: a test process that loses the machine loses its folders anyway.
    std::shared_ptr<Storage::IStorageFileIo> _real = Storage::CreateDurableFileIo(false);
    std::atomic<bool> _fail{false};
    std::atomic<int> _failCode{28};  // ENOSPC
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _gateOpen = true;
    int _waiting = 0;
    std::map<std::wstring, int> _counts;
    Filter _filter;
};

// Writes each archive as a folder-free listing file and keeps what it was given.
class TestArchiver : public IArchiver
{
public:
    struct Archive
    {
        std::wstring path;
        std::map<std::wstring, std::string> entries;
        bool closed = false;
    };

    std::unique_ptr<IArchive> CreateArchive() override { return std::make_unique<Writer>(*this); }

    std::vector<Archive> WaitForArchives(size_t count)
    {
        std::unique_lock lock(_mutex);
        _changed.wait_for(lock, std::chrono::seconds(10), [&] { return _done.size() >= count; });
        return _done;
    }
    std::vector<Archive> Archives()
    {
        std::lock_guard lock(_mutex);
        return _done;
    }

private:
    class Writer : public IArchive
    {
    public:
        explicit Writer(TestArchiver& owner) : _owner(owner) {}
        ErrInfo Open(const std::wstring& path) override
        {
            _archive.path = path;
            filer_test::WriteFile(text::UTF16_UTF8(path), "");
            return {};
        }
        ErrInfo AddFile(const void* data, size_t size, const std::wstring& name) override
        {
            _archive.entries[name] = std::string(static_cast<const char*>(data), size);
            return {};
        }
        ErrInfo Close() override
        {
            _archive.closed = true;
            std::lock_guard lock(_owner._mutex);
            _owner._done.push_back(_archive);
            _owner._changed.notify_all();
            return {};
        }

    private:
        TestArchiver& _owner;
        Archive _archive;
    };

    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Archive> _done;
};

// A storage registered with a filer over a fresh folder: <temp>/storage, its "backup" and <temp>/edit.
class FilerRig
{
public:
    explicit FilerRig(bool withEditFolder = false, Storage::KeyStorageFilerSeams seams = {})
    {
        stdfs::create_directories(temp / "storage" / "backup");
        if (withEditFolder) {
            stdfs::create_directories(temp / "edit");
        }
        if (!seams.fileIo) {
            seams.fileIo = io;
        }
        seams.idleInterval = std::chrono::milliseconds(30);
        _seams = seams;
    }
    ~FilerRig() { Stop(); }

    void Start(bool read = true)
    {
        storage = Storage::CreateKeyStorage();
        filer = Storage::CreateKeyStorageFiler(_seams);
        index = filer->AddKeyStorage(storage, temp.Wide("storage").c_str(),
                                     temp.Wide("storage/backup").c_str(), temp.Wide("edit").c_str(), storage);
        ASSERT_EQ(index, 0);
        if (read) {
            readResult = filer->ClearAndReadKeyStorage(index);
        }
    }
    void Stop()
    {
        if (filer) {
            filer->RemoveKeyStorage(index);
            filer.reset();
        }
    }
    void Restart()
    {
        Stop();
        Start();
    }
    // Lets the worker finish what follows the acknowledgement, the copies: removing the storage joins the
    // worker, adding it again starts a new one.
    void Quiesce()
    {
        filer->RemoveKeyStorage(index);
        index = filer->AddKeyStorage(storage, temp.Wide("storage").c_str(),
                                     temp.Wide("storage/backup").c_str(), temp.Wide("edit").c_str(), storage);
        ASSERT_EQ(index, 0);
    }
    void Set(const std::wstring& key, std::shared_ptr<const Storage::ValueBase> value)
    {
        storage->SetAnyTypeValue(key, std::move(value), nullptr);
    }

    stdfs::path Main(const std::string& name) const { return temp / "storage" / name; }
    stdfs::path Copy(const std::string& name) const { return temp / "storage" / "copy" / name; }
    std::string Marker() const { return ReadFile(Copy("_transaction.state")); }

    TempFolder temp;
    std::shared_ptr<HookedFileIo> io = std::make_shared<HookedFileIo>();
    std::shared_ptr<Storage::IKeyStorage> storage;
    std::shared_ptr<Storage::IKeyStorageFiler> filer;
    int64_t index = -1;
    bool readResult = false;

private:
    Storage::KeyStorageFilerSeams _seams;
};

}  // namespace filer_test
