/*
 * Stores the driver settings shared by the driver kinds, and passes the same JSON object to
 * DriverInfoVar for the part that depends on the kind.
 */
#include "config/driver_config.h"

namespace quillon {

void DriverConfig::GetToJson(JSON::Value& out) const
{
    out[L"NestedId"] = NestedId;
    out[L"UseGainAdjuster"] = UseGainAdjuster;
    if (PeakAndSilenceMeter) {
        PeakAndSilenceMeter->GetToJson(out[L"PeakAndSilenceMeter"]);
    }
    // Added after the meter has written itself, because the period lives inside the meter's
    // object.
    if (LevelCallbackPeriodSamples) {
        out[L"PeakAndSilenceMeter"][L"LevelCallbackPeriodSamples"] = *LevelCallbackPeriodSamples;
    }
    DriverInfoVar::GetToJson(out);
}

bool DriverConfig::SetFromJson(const JSON::Value& in)
{
    NestedId = in.TryGet<std::wstring>(L"NestedId", {});
    UseGainAdjuster = in.TryGet<bool>(L"UseGainAdjuster", false);
    // Without this member, the meter and period already held stay as they are.
    if (const JSON::Value* meter = in.FindEx(L"PeakAndSilenceMeter").second) {
        PeakAndSilenceMeter.emplace();
        PeakAndSilenceMeter->SetFromJson(*meter);
        const JSON::Value* period = meter->FindEx(L"LevelCallbackPeriodSamples").second;
        // Cleared before the conversion, so a value that fails to convert leaves no period instead
        // of the previous one.
        LevelCallbackPeriodSamples.reset();
        if (period != nullptr) {
            try {
                LevelCallbackPeriodSamples = static_cast<unsigned int>(*period);
            } catch (const JSON::Exception&) {
                // Not a period: the analyser reports at its own pace.
            }
        }
    }
    return DriverInfoVar::SetFromJson(in);
}

}  // namespace quillon
