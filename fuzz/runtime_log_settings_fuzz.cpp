// libFuzzer target: any JSON object as a program's log settings file, read by a new log that then writes
// and rotates a few records. So that the fuzzer never writes outside its own folder, "LogFolderPath" is
// made a path below that folder ("logs/" + the given text with ".." taken apart), and input that is not a
// JSON object is left out (the reader would fall back to the system log folder). Nothing may crash or
// hang, and "LoggingLevel" must read as the setting says: its integer, or 2 when it is not an integer of
// the signed 32-bit range.
#include "common/debug_log.h"
#include "common/json/json_value.h"
#include "common/text/text_convert.h"
#include "fuzz_environment.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace {

namespace stdfs = std::filesystem;

std::wstring BelowLogs(std::wstring path)
{
    for (size_t at = path.find(L".."); at != std::wstring::npos; at = path.find(L"..", at)) {
        path.replace(at, 2, L"._");
    }
    return L"logs/" + path;
}

int ExpectedLevel(const JSON::Value& settings)
{
    const JSON::Value* level = settings.Find(L"LoggingLevel");
    if (level == nullptr || level->Type() != JSON::ObjectType_t::Integer) {
        return 2;
    }
    const auto value = static_cast<int64_t>(*level);
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        return 2;
    }
    return static_cast<int>(value);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsupport::MakeEnvironmentKeepingCrashHandlers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const stdfs::path& root = fuzzsupport::ScratchFolder();
    JSON::Value settings;
    if (!JSON::Value::Parse(std::string_view(reinterpret_cast<const char*>(data), size), settings) ||
        settings.Type() != JSON::ObjectType_t::Object) {
        return 0;
    }
    const JSON::Value* folder = settings.Find(L"LogFolderPath");
    settings[L"LogFolderPath"] = BelowLogs(folder != nullptr && folder->Type() == JSON::ObjectType_t::String
                                               ? static_cast<const std::wstring&>(*folder)
                                               : std::wstring());
    stdfs::remove_all(root / "logs");
    stdfs::create_directories(root / "logs");
    std::ofstream(root / "fz.log_settings.json", std::ios::binary | std::ios::trunc)
        << text::UTF16_UTF8(settings.GetString());

    std::shared_ptr<IDebugLog> log = IDebugLog::Create(L"fz", root.wstring().c_str());
    Check(log->GetLogLevel() == ExpectedLevel(settings));
    log->EnumerateLogStreamIds([&](const std::wstring& id) { (void)log->GetLogStreamState(id); });
    (void)log->IsLogEnabled(L"TestLogStreamId");
    for (int i = 0; i < 20; ++i) {
        log->LogRecord(std::wstring(static_cast<size_t>(i) * 50, L'x'), i % 6);
        log->LogRecord(std::string_view("plain record"));
    }
    (void)log->ProceedToWriteNextLogFile();
    log->LogRecord(std::string_view("after the rotation"));
    log.reset();
    return 0;
}
