/*
 * Converts the service's settings between their stored JSON record and the AppConfig members, and
 * fits them to what a start can run by. Reading goes member by member with fallbacks written in
 * the reader itself, apart from the initialisers a new object gets. It judges only what a single
 * member can show, such as a port's range or an unknown service type name. Whether the audio
 * members agree with each other is left to FitAppConfigToStart, which works on a copy and hands
 * back settings and messages together once the last check has passed.
 */
#include "config/app_config.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/numbers/random.h"
#include "common/text/string_format.h"
#include "config/driver_validation.h"

#include <cstdint>

namespace quillon {

namespace {

// An empty list still leaves an empty array behind, so the member is present when SetFromJson
// indexes it.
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
    // A port written as text, such as "8081", is not an Integer either and takes the default
    // without a log line.
    if (member == nullptr || member->Type() != JSON::ObjectType_t::Integer) {
        return byDefault;
    }
    // Held in a long until the range is checked: 70000 cut to 16 bits at once would read as 4464
    // and pass for a configured port.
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
    // The thresholds go into the same object as "Enabled", and SetFromJson hands that same object
    // back to them. A threshold member must therefore not be called "Enabled".
    PeakAndSilenceAnalyzer.Thresholds.GetToJson(analyzer);

    DeviceVersion.GetToJson(out[L"DeviceVersion"]);
    out[L"ModuleVersion"] = ModuleVersion;

    JSON::Value& rest = out[L"RestServer"];
    rest[L"TLSEnabled"] = RestServer.TLSEnabled;
    rest[L"Enabled"] = RestServer.Enabled;
    // Written even when the list is empty, because the reader raises on a missing "Addresses".
    WriteAddresses(rest[L"Addresses"], RestServer.Addresses);
    rest[L"Port"] = static_cast<unsigned int>(RestServer.Port);

    JSON::Value& http = out[L"HttpServer"];
    http[L"Enabled"] = HttpServer.Enabled;
    WriteAddresses(http[L"Addresses"], HttpServer.Addresses);
    http[L"Port"] = static_cast<unsigned int>(HttpServer.Port);

    out[L"AppServiceType"] = Velorum::Core::ServiceTypeToStr(AppServiceType);
}

// Returns true whenever it returns; failures leave as exceptions. The members are assigned one
// after another, so a caller that must keep its old settings on failure should read into a
// separate object.
bool AppConfig::SetFromJson(const JSON::Value& in)
{
    Id = in.TryGet<std::wstring>(L"Id", {});
    Channels = in.TryGet<unsigned int>(L"Channels", 16);
    ProcThreadsCount = in.TryGet<unsigned int>(L"ProcThreadsCount", 0);
    BurstThreadsCount = in.TryGet<unsigned int>(L"BurstThreadsCount", 0);
    AudioCycleTime = in.TryGet<unsigned int>(L"AudioCycleTime", 1);
    // This fallback serves a missing member only. A stored 0 is read as 0 and later replaced by
    // FitAppConfigToStart with the 16000 of a new object.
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
    // A missing member was read as "Undefined" above, so the second test keeps both it and an
    // explicit "Undefined" out of the log. Just a text that fails to convert is reported.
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

// The order of the steps matters. Zeros are replaced first, so the range checks and the divisions
// by the rate below work on values of at least 1. The driver's bounds come next when a default
// pair is wanted, then those of the clock, then the product of cycle and rate.
ErrInfo FitAppConfigToStart(AppConfig& config, bool defaultPair, std::vector<std::wstring>& corrections,
                            std::vector<std::wstring>& remarks)
{
    ErrInfo result("FitAppConfigToStart", __FILE__, __LINE__);
    const AppConfig defaults;
    // Changes go to this copy, and messages to local lists, so that an error return part way
    // leaves nothing half done for the caller.
    AppConfig fitted = config;
    std::vector<std::wstring> made;
    if (fitted.AudioCycleTime == 0) {
        fitted.AudioCycleTime = defaults.AudioCycleTime;
        made.push_back(wstring_format(
            L"AppConfig \"AudioCycleTime\" 0 ms gives no audio cycle; %u ms is used", fitted.AudioCycleTime));
    }
    // Besides giving a usable rate, this guards the two divisions by AudioSampleRate further down.
    if (fitted.AudioSampleRate == 0) {
        fitted.AudioSampleRate = defaults.AudioSampleRate;
        made.push_back(
            wstring_format(L"AppConfig \"AudioSampleRate\" 0 Hz gives no audio cycle; %u Hz is used",
                           fitted.AudioSampleRate));
    }
    // The default drivers' frame is the cycle, at the cycle's rate: a cycle they are made of keeps to
    // what a driver runs. Drivers already stored run by their own frames and rates.
    if (defaultPair && fitted.AudioCycleTime > kMaxDriverFrameLengthMs) {
        return result.StrError(wstring_format(
            L"AppConfig \"AudioCycleTime\": %u ms is out of range: the audio cycle is 1 to %u ms",
            fitted.AudioCycleTime, kMaxDriverFrameLengthMs));
    }
    if (defaultPair && fitted.AudioSampleRate > kMaxDriverSampleRate) {
        return result.StrError(wstring_format(
            L"AppConfig \"AudioSampleRate\": %u Hz is out of range: the audio cycle's rate is 1 to %u Hz",
            fitted.AudioSampleRate, kMaxDriverSampleRate));
    }
    // Checked after the driver's bounds, so that with defaultPair a cycle beyond both is reported
    // with the limit that applies to drivers.
    if (fitted.AudioCycleTime > kMaxAudioClockValue) {
        return result.StrError(wstring_format(
            L"AppConfig \"AudioCycleTime\": %u ms is out of range: the audio clock runs cycles of 1 to %u ms",
            fitted.AudioCycleTime, kMaxAudioClockValue));
    }
    if (fitted.AudioSampleRate > kMaxAudioClockValue) {
        return result.StrError(wstring_format(
            L"AppConfig \"AudioSampleRate\": %u Hz is out of range: the audio clock runs at 1 to %u Hz",
            fitted.AudioSampleRate, kMaxAudioClockValue));
    }
    // Widened before multiplying: 48000 Hz at 100000 ms is 4800000000, which 32 bits would wrap to
    // 505032704 and let through.
    const uint64_t product = uint64_t{fitted.AudioSampleRate} * fitted.AudioCycleTime;
    if (product > kMaxAudioClockProduct) {
        // The longest cycle is rounded down so that it still fits: at 48000 Hz it is 4294967295 /
        // 48000 = 89478 ms.
        return result.StrError(wstring_format(
            L"AppConfig \"AudioCycleTime\": %u ms at \"AudioSampleRate\" %u Hz is more than the audio clock "
            L"counts: at %u Hz the cycle is at most %u ms",
            fitted.AudioCycleTime, fitted.AudioSampleRate, fitted.AudioSampleRate,
            static_cast<uint32_t>(kMaxAudioClockProduct / fitted.AudioSampleRate)));
    }
    // Hz times ms is a thousand times the sample count, so below 1000 the cycle holds less than
    // one sample: 800 Hz at 1 ms gives 800.
    if (product < 1000) {
        // Only a rate below 1000 Hz gets here, so the shortest cycle that holds a sample is at most 1000 ms.
        const uint32_t shortest = (1000 + fitted.AudioSampleRate - 1) / fitted.AudioSampleRate;
        return result.StrError(wstring_format(
            L"AppConfig \"AudioCycleTime\": %u ms at \"AudioSampleRate\" %u Hz holds no whole sample: "
            L"at %u Hz the cycle is at least %u ms",
            fitted.AudioCycleTime, fitted.AudioSampleRate, fitted.AudioSampleRate, shortest));
    }
    std::vector<std::wstring> noted;
    // With defaultPair such a cycle has already been returned as an error, so this remark and the
    // next arise only for a start on stored drivers.
    if (fitted.AudioCycleTime > kMaxDriverFrameLengthMs) {
        noted.push_back(wstring_format(L"AppConfig \"AudioCycleTime\" %u ms is longer than a driver's audio "
                                       L"frame can be (%u ms); the audio clock runs by it",
                                       fitted.AudioCycleTime, kMaxDriverFrameLengthMs));
    }
    if (fitted.AudioSampleRate > kMaxDriverSampleRate) {
        noted.push_back(wstring_format(L"AppConfig \"AudioSampleRate\" %u Hz is above a driver's highest "
                                       L"rate (%u Hz); the audio clock runs by it",
                                       fitted.AudioSampleRate, kMaxDriverSampleRate));
    }
    // Service type and channel count matter here only as material for the default drivers. Without
    // defaultPair an undefined type or 0 channels passes unchanged and unmentioned.
    if (defaultPair) {
        if (!IsRunnableDriverKind(fitted.AppServiceType)) {
            return result.StrError(L"AppConfig \"AppServiceType\": this service runs no \"" +
                                   Velorum::Core::ServiceTypeToStr(fitted.AppServiceType) + L"\" driver");
        }
        if (fitted.Channels == 0) {
            fitted.Channels = defaults.Channels;
            made.push_back(
                wstring_format(L"AppConfig \"Channels\" 0 gives the default drivers no channel; %u is used",
                               fitted.Channels));
        }
        if (fitted.Channels > kMaxDriverChannels) {
            return result.StrError(wstring_format(
                L"AppConfig \"Channels\": %u is out of range: the default drivers have 1 to %u channels",
                fitted.Channels, kMaxDriverChannels));
        }
    }
    // No check follows this point. The new texts are appended, so entries the caller already had
    // in either list stay in front.
    config = fitted;
    corrections.insert(corrections.end(), made.begin(), made.end());
    remarks.insert(remarks.end(), noted.begin(), noted.end());
    return result;
}

// Replaces Id alone; the other members keep what they hold.
void AppConfig::InitForNew()
{
    Id = L"QUILLON#" + Random::UUIDdata::MakeNewHash32(nullptr, nullptr);
}

}  // namespace quillon
