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

// What the audio clock counts: a rate and a cycle length (ms) of at most kMaxAudioClockValue each, and
// their product (the cycle's samples times 1000) of at most kMaxAudioClockProduct.
inline constexpr uint32_t kMaxAudioClockValue = 2147483647;
inline constexpr uint64_t kMaxAudioClockProduct = 4294967295;

// Fits the settings, in place, to what a start runs by. On every start the audio cycle: "AudioCycleTime"
// and "AudioSampleRate" as the audio clock counts them, with at least one whole sample per cycle. With
// defaultPair the default pair of drivers is made of them too, so the cycle keeps to what a driver runs
// ("AudioCycleTime" up to kMaxDriverFrameLengthMs ms, "AudioSampleRate" up to kMaxDriverSampleRate Hz), and
// so do "Channels" (1 to kMaxDriverChannels) and "AppServiceType" (a kind this service runs a driver of). A 0
// cycle time, rate or channel count stands for the default of a new record: it is replaced, with one text in
// corrections saying what is used instead. Without defaultPair a cycle or rate beyond a driver's bounds is
// run as it is, with one text in remarks saying so. Any other value out of range is an error naming the
// member; the settings, corrections and remarks are then left as they were.
ErrInfo FitAppConfigToStart(AppConfig& config, bool defaultPair, std::vector<std::wstring>& corrections,
                            std::vector<std::wstring>& remarks);

inline constexpr wchar_t AppConfigTypeId[] = L"AppConfig";
using AppConfigValue = Storage::Value<AppConfig, AppConfigTypeId, true>;

}  // namespace quillon
