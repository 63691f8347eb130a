// libFuzzer target: the files a service start finds in its storage folders, read by a new key-storage
// filer. The input is up to four texts separated by "\n--\n": a value file in the main folder, the same
// name in the "copy" folder, the transaction marker and a file in the storage-edit folder; an empty or
// missing text writes no file. The value files take the name the main text's own "type" and "key" give
// (the name a service writes), or a fixed name when it has none. The service's stored records are known.
// Nothing may crash or hang; every value read writes a text that reads back to the same text; a second
// start on what the first left reads the same values (the first read's repairs are final); an edit file
// ends applied, set aside or refused in the log.
#include "common/debug_log.h"
#include "common/environment.h"
#include "common/json/json_value.h"
#include "common/text/text_convert.h"
#include "config/config_value_types.h"
#include "core/base_brain_config.h"
#include "fuzz_environment.h"
#include "fuzz_support.h"
#include "storage/key_storage.h"
#include "storage/key_storage_filer.h"
#include "storage/storage_file_io.h"
#include "storage/storage_file_names.h"
#include "storage/value_base.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

std::vector<std::string> Split(std::string_view input)
{
    constexpr std::string_view kSeparator = "\n--\n";
    std::vector<std::string> parts;
    while (parts.size() < 3) {
        const size_t at = input.find(kSeparator);
        if (at == std::string_view::npos) {
            break;
        }
        parts.emplace_back(input.substr(0, at));
        input.remove_prefix(at + kSeparator.size());
    }
    parts.emplace_back(input);
    parts.resize(4);
    return parts;
}

void Put(const stdfs::path& path, const std::string& text)
{
    if (text.empty()) {
        return;
    }
    std::ofstream(path, std::ios::binary) << text;
}

// The name the service gives the file of the text's value; a fixed one when the text names none.
std::wstring FileNameFor(const std::string& text)
{
    JSON::Value json;
    if (JSON::Value::Parse(std::string_view(text), json) && json.Type() == JSON::ObjectType_t::Object) {
        std::wstring type;
        std::wstring key;
        Storage::ValueBase::ExtractEmptyJsonValue(json, type, key);
        const std::wstring name = Storage::MakeValueFileName(type, key);
        if (!type.empty() && Storage::CheckValueFileName(name).Silent().IsOk()) {
            return name;
        }
    }
    return L"AppConfig-AppConfig.json";
}

// Every value of the storage by key, as the text it writes; each text must read back to itself.
std::map<std::wstring, std::string> Contents(const Storage::IKeyStorage& storage)
{
    std::map<std::wstring, std::string> contents;
    storage.ForEach([&](const std::wstring& key, const std::shared_ptr<const Storage::ValueBase>& value) {
        const std::string text = value->Serialize(&key);
        Check(!text.empty());
        std::wstring readKey;
        std::unique_ptr<Storage::ValueBase> back(
            Storage::ValueBase::CreateNewValueFromString(text, &readKey));
        Check(back != nullptr && readKey == key && back->Serialize(&key) == text);
        contents[key] = text;
        return true;
    });
    return contents;
}

// Records of the process log that name a path, so that an edit pass can be waited for.
class PathRecords : public IDebugLogCallbackSniffer
{
public:
    explicit PathRecords(std::wstring path) : _path(std::move(path)) {}
    void OnLogRecord(const IDebugLog::LogItem& item) override
    {
        if (item.text.find(_path) != std::wstring::npos) {
            std::lock_guard lock(_mutex);
            _seen = true;
        }
    }
    bool Seen()
    {
        std::lock_guard lock(_mutex);
        return _seen;
    }

private:
    const std::wstring _path;
    std::mutex _mutex;
    bool _seen = false;
};

struct Start
{
    explicit Start(const stdfs::path& root)
    {
        Storage::KeyStorageFilerSeams seams;
        seams.fileIo = Storage::CreateDurableFileIo(false);
        seams.idleInterval = std::chrono::milliseconds(1);
        storage = Storage::CreateKeyStorage();
        filer = Storage::CreateKeyStorageFiler(seams);
        index = filer->AddKeyStorage(storage, (root / "storage").wstring().c_str(),
                                     (root / "backup").wstring().c_str(), (root / "edit").wstring().c_str(),
                                     storage);
        Check(index == 0);
        filer->ClearAndReadKeyStorage(index);
    }
    ~Start() { filer->RemoveKeyStorage(index); }

    std::shared_ptr<Storage::IKeyStorage> storage;
    std::shared_ptr<Storage::IKeyStorageFiler> filer;
    int64_t index = -1;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The edit pass is waited for by its record.
    fuzzsupport::MakeEnvironmentKeepingCrashHandlers(true);
    quillon::RegisterConfigValueTypes();
    (void)Core::BaseBrainConfigValue::GetStaticTypeId();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const stdfs::path& root = fuzzsupport::ScratchFolder();
    static uint64_t inputs = 0;
    const std::vector<std::string> parts = Split(std::string_view(reinterpret_cast<const char*>(data), size));

    stdfs::remove_all(root / "storage");
    stdfs::remove_all(root / "edit");
    stdfs::create_directories(root / "storage" / "copy");
    stdfs::create_directories(root / "edit");
    stdfs::create_directories(root / "backup");
    const std::wstring name = FileNameFor(parts[0].empty() ? parts[1] : parts[0]);
    Put(root / "storage" / name, parts[0]);
    Put(root / "storage" / "copy" / name, parts[1]);
    Put(root / "storage" / "copy" / "_transaction.state", parts[2]);
    // A new name each time: the filer reports a refused edit file once per name.
    const stdfs::path edit = root / "edit" / ("e" + std::to_string(++inputs) + ".json");
    Put(edit, parts[3]);

    std::map<std::wstring, std::string> first;
    {
        auto log = Environment()->DebugLog();
        PathRecords records(edit.wstring());
        const uint64_t sniffer = log ? log->AddCallbackSniffer(&records) : 0;
        {
            Start start(root);
            if (!parts[3].empty()) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (stdfs::exists(edit) && !records.Seen()) {
                    // A pass that never ends is a hang.
                    Check(std::chrono::steady_clock::now() < deadline);
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
            Check(start.filer->WaitSync());
        }
        if (log) {
            log->RemoveCallbackSniffer(sniffer);
        }
    }
    {
        // Edits are not read again: the first start applied or refused them.
        stdfs::remove_all(root / "edit");
        stdfs::create_directories(root / "edit");
        Start again(root);
        first = Contents(*again.storage);
    }
    {
        Start third(root);
        Check(Contents(*third.storage) == first);
    }
    return 0;
}
