#pragma once

#include "common/err_info.h"
#include "config/json_serializable.h"
#include "dsp/analysis/level_analyzer.h"
#include "peer/device_version.h"
#include "peer/peer_types.h"
#include "storage/value_base.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quillon {

// The service's own settings, stored once under "AppConfig". A new record and one read from JSON that
// lacks a member differ in "AudioSampleRate" (16000 against 48000) and "ModuleVersion" (2 against 0).
class AppConfig : public IJsonSerializable
{
public:
    struct PeakAndSilenceAnalyzerSettings
    {
        bool Enabled = false;
        dsp::PeakAndSilenceAnalyzerThresholds Thresholds;
    };
    struct RestServerSettings
    {
        bool TLSEnabled = true;  // also the auxiliary HTTP server's TLS switch
        bool Enabled = true;
        std::vector<std::wstring> Addresses{L"127.0.0.1"};  // one listener per address
        uint16_t Port = 9992;
    };
    struct HttpServerSettings
    {
        bool Enabled = true;
        std::vector<std::wstring> Addresses{L"127.0.0.1"};
        uint16_t Port = 8081;
    };

    std::wstring Id;
    uint32_t Channels = 16;
    uint32_t ProcThreadsCount = 0;  // 0: one per hardware thread
    uint32_t BurstThreadsCount = 0;
    uint32_t AudioCycleTime = 1;  // ms
    uint32_t AudioSampleRate = 16000;
    PeakAndSilenceAnalyzerSettings PeakAndSilenceAnalyzer;
    Velorum::Core::DeviceVersion DeviceVersion;
    uint32_t ModuleVersion = 2;
    RestServerSettings RestServer;
    HttpServerSettings HttpServer;
    Velorum::Core::ServiceType AppServiceType = Velorum::Core::ServiceType::Undefined;

    // Replaces out with the whole record.
    void GetToJson(JSON::Value& out) const override;
    // Members missing or not convertible take the reading defaults. Raises JSON::Exception when
    // "PeakAndSilenceAnalyzer", "RestServer", "HttpServer" or either "Addresses" is missing, or a server
    // member is not an object; the fields read before keep their new values. A port outside 0..65535
    // reads as the default and is logged. A missing "DeviceVersion" leaves the version as it was.
    bool SetFromJson(const JSON::Value& in) override;

    // A new identity: "QUILLON#" and 8 upper-case hexadecimal digits of a fresh identifier.
    void InitForNew();
};

// Fits the settings, in place, to what a start runs by: on every start the audio cycle ("AudioCycleTime"
// 1 to kMaxDriverFrameLengthMs ms, "AudioSampleRate" 1 to kMaxDriverSampleRate Hz, at least one whole
// sample per cycle) and, with defaultPair, also what the default pair of drivers is made of ("Channels"
// 1 to kMaxDriverChannels, an "AppServiceType" this service runs a driver of). A 0 cycle time, rate or
// channel count stands for the default of a new record: it is replaced, with one text in corrections
// saying what is used instead. Any other value out of range is an error naming the member; the settings
// and corrections are then left as they were.
ErrInfo FitAppConfigToStart(AppConfig& config, bool defaultPair, std::vector<std::wstring>& corrections);

inline constexpr wchar_t AppConfigTypeId[] = L"AppConfig";
using AppConfigValue = Storage::Value<AppConfig, AppConfigTypeId, true>;

}  // namespace quillon
