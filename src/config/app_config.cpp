#include "config/app_config.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/numbers/random.h"
#include "config/driver_validation.h"

#include <cstdint>

namespace quillon {

namespace {

void WriteAddresses(JSON::Value& out, const std::vector<std::wstring>& addresses)
{
    out.Clear();
    out.SetTypeArray();
    out.SetArraySize(addresses.size());
    for (size_t i = 0; i < addresses.size(); ++i) {
        out[static_cast<unsigned long>(i)] = addresses[i];
    }
}

// The texts of an array up to its first element that is not one; nothing from a value that is no array.
std::vector<std::wstring> ReadAddresses(const JSON::Value& in)
{
    std::vector<std::wstring> addresses;
    if (in.Type() != JSON::ObjectType_t::Array) {
        return addresses;
    }
    for (size_t i = 0; i < in.ArraySize(); ++i) {
        const JSON::Value& element = in[static_cast<unsigned long>(i)];
        if (element.Type() != JSON::ObjectType_t::String) {
            break;
        }
        addresses.push_back(static_cast<const std::wstring&>(element));
    }
    return addresses;
}

// A port that is not a number of 0..65535 takes the default; one that is a number out of range is logged,
// since cutting it to 16 bits would listen somewhere nobody configured.
uint16_t ReadPort(const JSON::Value& server, const wchar_t* group, uint16_t byDefault)
{
    const JSON::Value* member = server.FindEx(L"Port").second;
    if (member == nullptr || member->Type() != JSON::ObjectType_t::Integer) {
        return byDefault;
    }
    const long port = static_cast<long>(*member);
    if (port >= 0 && port <= 65535) {
        return static_cast<uint16_t>(port);
    }
    if (const auto log = Environment()->DebugLog()) {
        log->LogRecord(std::wstring(L"AppConfig: ") + group + L" Port " + std::to_wstring(port) +
                           L" is outside 0-65535; " + std::to_wstring(byDefault) + L" is used",
                       0);
    }
    return byDefault;
}

}  // namespace

void AppConfig::GetToJson(JSON::Value& out) const
{
    out.Clear();
    out[L"Id"] = Id;
    out[L"Channels"] = Channels;
    out[L"ProcThreadsCount"] = ProcThreadsCount;
    out[L"BurstThreadsCount"] = BurstThreadsCount;
    out[L"AudioCycleTime"] = AudioCycleTime;
    out[L"AudioSampleRate"] = AudioSampleRate;

    JSON::Value& analyzer = out[L"PeakAndSilenceAnalyzer"];
    analyzer[L"Enabled"] = PeakAndSilenceAnalyzer.Enabled;
    PeakAndSilenceAnalyzer.Thresholds.GetToJson(analyzer);

    DeviceVersion.GetToJson(out[L"DeviceVersion"]);
    out[L"ModuleVersion"] = ModuleVersion;

    JSON::Value& rest = out[L"RestServer"];
    rest[L"TLSEnabled"] = RestServer.TLSEnabled;
    rest[L"Enabled"] = RestServer.Enabled;
    WriteAddresses(rest[L"Addresses"], RestServer.Addresses);
    rest[L"Port"] = static_cast<unsigned int>(RestServer.Port);

    JSON::Value& http = out[L"HttpServer"];
    http[L"Enabled"] = HttpServer.Enabled;
    WriteAddresses(http[L"Addresses"], HttpServer.Addresses);
    http[L"Port"] = static_cast<unsigned int>(HttpServer.Port);

    out[L"AppServiceType"] = Velorum::Core::ServiceTypeToStr(AppServiceType);
}

bool AppConfig::SetFromJson(const JSON::Value& in)
{
    Id = in.TryGet<std::wstring>(L"Id", {});
    Channels = in.TryGet<unsigned int>(L"Channels", 16);
    ProcThreadsCount = in.TryGet<unsigned int>(L"ProcThreadsCount", 0);
    BurstThreadsCount = in.TryGet<unsigned int>(L"BurstThreadsCount", 0);
    AudioCycleTime = in.TryGet<unsigned int>(L"AudioCycleTime", 1);
    AudioSampleRate = in.TryGet<unsigned int>(L"AudioSampleRate", 48000);

    const JSON::Value& analyzer = in[L"PeakAndSilenceAnalyzer"];
    PeakAndSilenceAnalyzer.Enabled = analyzer.TryGet<bool>(L"Enabled", false);
    PeakAndSilenceAnalyzer.Thresholds.SetFromJson(analyzer);

    const JSON::Value& rest = in[L"RestServer"];
    RestServer.Enabled = rest.TryGet<bool>(L"Enabled", true);
    RestServer.TLSEnabled = rest.TryGet<bool>(L"TLSEnabled", true);
    RestServer.Port = ReadPort(rest, L"RestServer", 9992);
    RestServer.Addresses = ReadAddresses(rest[L"Addresses"]);

    const JSON::Value& http = in[L"HttpServer"];
    HttpServer.Enabled = http.TryGet<bool>(L"Enabled", true);
    HttpServer.Port = ReadPort(http, L"HttpServer", 8081);
    HttpServer.Addresses = ReadAddresses(http[L"Addresses"]);

    const std::wstring serviceType = in.TryGet<std::wstring>(L"AppServiceType", L"Undefined");
    AppServiceType = Velorum::Core::StrToServiceType(serviceType);
    if (AppServiceType == Velorum::Core::ServiceType::Undefined && serviceType != L"Undefined") {
        // Read as no service type: a fresh storage would get no default drivers, and nothing said why.
        if (const auto log = Environment()->DebugLog()) {
            log->LogRecord(L"AppConfig: AppServiceType \"" + serviceType +
                               L"\" names no service type; \"Undefined\" is used (the names are " +
                               ServiceTypeNamesText() + L")",
                           0);
        }
    }
    if (const JSON::Value* version = in.FindEx(L"DeviceVersion").second) {
        DeviceVersion.SetFromJson(*version);
    }
    ModuleVersion = static_cast<uint32_t>(in.TryGet<int>(L"ModuleVersion", 0));
    return true;
}

void AppConfig::InitForNew()
{
    Id = L"QUILLON#" + Random::UUIDdata::MakeNewHash32(nullptr, nullptr);
}

}  // namespace quillon
