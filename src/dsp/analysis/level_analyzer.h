#pragma once

#include "common/json/json_value.h"
#include "dsp/analysis/decibel.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dsp {

// The peak level in dB of every channel of an interleaved block of any sample type: levels is
// resized to one entry per channel (new entries -6140), and each entry takes the block's level, or
// with keepMaximum only a greater one. A silent channel, or no frames, gives -6140 dB. False for an
// unsupported (bits, isFloat), after the resize.
bool PlainPeakSearch(std::vector<double>& levels, const void* data, unsigned frames, unsigned channels,
                     unsigned bits, bool isFloat, bool keepMaximum);

// When a stream counts as silent: it becomes active above the activation level and silent after
// the deactivation count of consecutive values at or below the deactivation level.
struct PeakAndSilenceAnalyzerThresholds
{
    uint32_t signalDeactivationCount = 3000;
    float signalActivationLevel = -45.0f;    // dB
    float signalDeactivationLevel = -52.0f;  // dB

    void GetToJson(JSON::Value& json) const;
    // A missing or unconvertible key takes its default; never fails.
    bool SetFromJson(const JSON::Value& json);

    // Levels compare as floats, so a level that is not a number is never equal.
    bool operator==(const PeakAndSilenceAnalyzerThresholds& other) const;
    bool operator!=(const PeakAndSilenceAnalyzerThresholds& other) const { return !(*this == other); }
};

struct PeakAndSilenceAnalyzerInfo
{
    std::wstring id;
    PeakAndSilenceAnalyzerThresholds thresholds;
    // Called with the id and the new silent state; may be empty.
    std::function<void(std::wstring, bool)> callback;
};

// The silence state machine of the analyzer without callback and without the first report.
struct PeakAndSilenceAnalyzerState
{
    uint32_t deactivationCount = 3000;
    float activationLevel = DbToValue(-45.0f);    // linear
    float deactivationLevel = DbToValue(-52.0f);  // linear
    float peak = 0.0f;
    uint32_t counter = 0;
    bool silent = true;

    void SetThresholds(const PeakAndSilenceAnalyzerThresholds& thresholds);
    // True exactly when the silent state changed.
    bool ProcessNewLocalAbsMax(float value);
};

// A peak meter with a hysteresis silence detector fed one level value per block (normally the
// block's largest absolute sample). It starts silent and unreported, so its first Analyze always
// reports the state through the callback, on the calling thread.
class PeakAndSilenceAnalyzer
{
public:
    PeakAndSilenceAnalyzer();
    explicit PeakAndSilenceAnalyzer(const PeakAndSilenceAnalyzerInfo& info);

    void Analyze(float value);
    // Analyze of the largest absolute sample times gain; nothing for no samples.
    void Analyze(const float* samples, unsigned long count, float gain);
    // The largest absolute sample times gain; 0 for no samples.
    static float GetLocalAbsMax(const float* samples, unsigned long count, float gain);

    // The largest value since the last call or ClearState; resets it.
    float GetAudioLevel();
    bool IsAudioStreamSilent() const { return _state.silent; }
    // Back to silent and unreported: the next Analyze reports again.
    void ClearState();
    static void ClearBuffer(float* buffer, unsigned long count);

    void SetId(std::wstring id);
    void SetSignalActivationLevel(double dB);
    void SetSignalDeactivationLevel(double dB);
    void SetSignalDeactivationCount(unsigned count);

private:
    PeakAndSilenceAnalyzerState _state;
    std::function<void(std::wstring, bool)> _callback;
    bool _reported = false;
    std::wstring _id;
};

}  // namespace dsp
