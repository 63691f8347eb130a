#pragma once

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

inline constexpr wchar_t AppConfigTypeId[] = L"AppConfig";
using AppConfigValue = Storage::Value<AppConfig, AppConfigTypeId, true>;

}  // namespace quillon
