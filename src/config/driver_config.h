#pragma once

#include "common/err_info.h"
#include "common/value_or_err_info.h"
#include "config/driver_info.h"
#include "dsp/analysis/level_analyzer.h"
#include "storage/value_base.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quillon {

// One driver's configuration, stored under its DriverId: the kind's settings plus the options every
// driver shares.
class DriverConfig : public DriverInfoVar
{
public:
    // The settings of a new record are those of service type 0: a new "Undefined#…" id, no kind.
    DriverConfig() : DriverInfoVar(Velorum::Core::ServiceType::Undefined) {}
    explicit DriverConfig(const DriverInfoVar& settings) : DriverInfoVar(settings) {}
    DriverConfig(const DriverConfig&) = default;
    DriverConfig& operator=(const DriverConfig&) = default;
    ~DriverConfig() = default;

    std::wstring NestedId;  // DriverId of the paired driver; empty when none
    bool UseGainAdjuster = false;
    // Present: the driver's output gets a peak-and-silence analyser with these thresholds.
    std::optional<dsp::PeakAndSilenceAnalyzerThresholds> PeakAndSilenceMeter;
    std::optional<uint32_t> LevelCallbackPeriodSamples;  // inside "PeakAndSilenceMeter"

    void GetToJson(JSON::Value& out) const override;
    // The shared options, then the settings; the settings' result (they may raise JSON::Exception).
    bool SetFromJson(const JSON::Value& in) override;

    // The settings alone: the shared options take no part.
    bool operator==(const DriverConfig& other) const
    {
        return static_cast<const DriverInfoVar&>(*this) == static_cast<const DriverInfoVar&>(other);
    }
    bool operator!=(const DriverConfig& other) const { return !(*this == other); }
};

inline constexpr wchar_t DriverConfigTypeId[] = L"DriverConfig";
using DriverConfigValue = Storage::Value<DriverConfig, DriverConfigTypeId, true>;

// A configuration or the error that kept a parser from making one.
using DriverConfigOrError = cmn::ValueOrErrInfoBase<DriverConfig, ErrInfo>;

}  // namespace quillon
