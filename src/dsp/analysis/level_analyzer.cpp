/*
 * Measures signal levels in two separate ways. The peak search walks interleaved samples of a
 * format chosen at run time and gives one level in decibels per channel. The analyzer instead
 * reduces a block to a single absolute maximum and feeds it to a state machine that switches
 * between silent and active, using two thresholds and a count of quiet blocks. That state compares
 * linear amplitudes, so thresholds given in decibels are converted when they are set.
 */
#include "dsp/analysis/level_analyzer.h"

#include "dsp/sample_types.h"

#include <cmath>
#include <utility>

namespace dsp {

namespace {

// Magnitude of the largest sample of channel c, as a fraction of full scale.
template <SampleType T> double ChannelPeak(const T* data, unsigned frames, unsigned channels, unsigned c)
{
    const size_t stride = channels;
    if constexpr (SampleIsFloat<T>) {
        double m = 0.0;
        for (size_t f = 0, i = c; f < frames; ++f, i += stride) {
            const double a = std::fabs(static_cast<double>(data[i]));
            // A NaN sample fails this comparison and is passed over; values beyond 1.0 are kept,
            // so a float peak can lie above 0 dB.
            if (a > m)
                m = a;
        }
        return m;
    } else {
        // Integer magnitudes: -32768 counts as 32768 and -2^31 as 2^31; a negative 24-bit value
        // counts by its one's complement (-x - 1).
        int64_t m = 0;
        for (size_t f = 0, i = c; f < frames; ++f, i += stride) {
            int64_t a;
            if constexpr (std::same_as<T, unsigned char>) {
                // Unsigned samples are centred on 128: 0 becomes 128, which is full scale, and 255
                // becomes 127.
                a = static_cast<int64_t>(data[i]) - 128;
                a = a < 0 ? -a : a;
            } else if constexpr (std::same_as<T, Sample24>) {
                const int64_t x = data[i].ToInt();
                // So -8388608 gives 8388607, the same as the largest positive value, and -1 gives
                // 0.
                a = x >= 0 ? x : -x - 1;
            } else {
                // Widened before the negation, because -2^31 has no positive counterpart in 32
                // bits.
                const int64_t x = data[i];
                a = x < 0 ? -x : x;
            }
            if (a > m)
                m = a;
        }
        double scale;
        if constexpr (std::same_as<T, unsigned char>)
            scale = 0x1p-7;
        else if constexpr (std::same_as<T, short>)
            scale = 0x1p-15;
        else if constexpr (std::same_as<T, Sample24>)
            scale = 0x1p-23;
        else
            scale = 0x1p-31;
        // For example, a 16-bit peak of -16384 gives 16384 / 32768 = 0.5.
        return static_cast<double>(m) * scale;
    }
}

}  // namespace

bool PlainPeakSearch(std::vector<double>& levels, const void* data, unsigned frames, unsigned channels,
                     unsigned bits, bool isFloat, bool keepMaximum)
{
    // Only newly added channels get the floor; existing levels survive, which keepMaximum needs to
    // hold a maximum across calls.
    levels.resize(channels, min_Db_value);
    return VisitSampleType(bits, isFloat, false, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* samples = static_cast<const T*>(data);
        for (unsigned c = 0; c < channels; ++c) {
            // A call without frames counts as silence: it lowers the levels to the floor unless
            // keepMaximum is set.
            const double m = frames == 0 ? 0.0 : ChannelPeak(samples, frames, channels, c);
            const double level = m > 0.0 ? 20.0 * std::log10(m) : min_Db_value;
            if (!keepMaximum || level > levels[c])
                levels[c] = level;
        }
        return true;
    });
}

void PeakAndSilenceAnalyzerThresholds::GetToJson(JSON::Value& json) const
{
    json[L"SignalActivationLevel"] = static_cast<double>(signalActivationLevel);
    json[L"SignalDeactivationLevel"] = static_cast<double>(signalDeactivationLevel);
    json[L"SignalDeactivationCount"] = signalDeactivationCount;
}

bool PeakAndSilenceAnalyzerThresholds::SetFromJson(const JSON::Value& json)
{
    // A missing key sets its field to the default, not to the value held before.
    const PeakAndSilenceAnalyzerThresholds defaults;
    signalActivationLevel = json.TryGet<float>(L"SignalActivationLevel", defaults.signalActivationLevel);
    signalDeactivationLevel =
        json.TryGet<float>(L"SignalDeactivationLevel", defaults.signalDeactivationLevel);
    signalDeactivationCount =
        json.TryGet<unsigned int>(L"SignalDeactivationCount", defaults.signalDeactivationCount);
    return true;
}

bool PeakAndSilenceAnalyzerThresholds::operator==(const PeakAndSilenceAnalyzerThresholds& other) const
{
    return signalDeactivationCount == other.signalDeactivationCount &&
           signalActivationLevel == other.signalActivationLevel &&
           signalDeactivationLevel == other.signalDeactivationLevel;
}

PeakAndSilenceAnalyzer::PeakAndSilenceAnalyzer() : PeakAndSilenceAnalyzer(PeakAndSilenceAnalyzerInfo{}) {}

PeakAndSilenceAnalyzer::PeakAndSilenceAnalyzer(const PeakAndSilenceAnalyzerInfo& info)
    : _callback(info.callback), _id(info.id)
{
    _state.SetThresholds(info.thresholds);
}

void PeakAndSilenceAnalyzer::Analyze(float value)
{
    // A transition is always reported; an unchanged state only once after a (re)start.
    if (_state.ProcessNewLocalAbsMax(value) || !_reported) {
        _reported = true;
        if (_callback)
            _callback(_id, _state.silent);
    }
}

void PeakAndSilenceAnalyzer::Analyze(const float* samples, unsigned long count, float gain)
{
    // An empty block must not pass for silence: its maximum of 0 would advance the quiet count.
    if (count == 0)
        return;
    Analyze(GetLocalAbsMax(samples, count, gain));
}

float PeakAndSilenceAnalyzer::GetLocalAbsMax(const float* samples, unsigned long count, float gain)
{
    float m = 0.0f;
    for (unsigned long i = 0; i < count; ++i) {
        const float a = std::fabs(samples[i]);
        if (a > m)
            m = a;
    }
    // Scaling the maximum once equals scaling every sample, provided the gain is not negative.
    return m * gain;
}

// Reading resets the peak, so each call covers the time since the previous one and two readers
// would take values from each other.
float PeakAndSilenceAnalyzer::GetAudioLevel()
{
    return std::exchange(_state.peak, 0.0f);
}

// Keeps thresholds, id and callback; the next analyzed value is reported even if the state stays
// silent.
void PeakAndSilenceAnalyzer::ClearState()
{
    _state.peak = 0.0f;
    _state.counter = 0;
    _state.silent = true;
    _reported = false;
}

void PeakAndSilenceAnalyzer::ClearBuffer(float* buffer, unsigned long count)
{
    for (unsigned long i = 0; i < count; ++i)
        buffer[i] = 0.0f;
}

void PeakAndSilenceAnalyzer::SetId(std::wstring id)
{
    _id = std::move(id);
}

void PeakAndSilenceAnalyzer::SetSignalActivationLevel(double dB)
{
    _state.activationLevel = static_cast<float>(DbToValue(dB));
}

void PeakAndSilenceAnalyzer::SetSignalDeactivationLevel(double dB)
{
    _state.deactivationLevel = static_cast<float>(DbToValue(dB));
}

void PeakAndSilenceAnalyzer::SetSignalDeactivationCount(unsigned count)
{
    _state.deactivationCount = count;
}

void PeakAndSilenceAnalyzerState::SetThresholds(const PeakAndSilenceAnalyzerThresholds& thresholds)
{
    activationLevel = DbToValue(thresholds.signalActivationLevel);
    deactivationLevel = DbToValue(thresholds.signalDeactivationLevel);
    deactivationCount = thresholds.signalDeactivationCount;
}

bool PeakAndSilenceAnalyzerState::ProcessNewLocalAbsMax(float value)
{
    // The peak is tracked in both states, independently of the switching below.
    if (value > peak)
        peak = value;
    if (silent) {
        // A single value above the threshold is enough to become active, while going silent takes
        // a run of quiet ones.
        if (value > activationLevel) {
            silent = false;
            counter = 0;
            return true;
        }
        return false;
    }
    if (value > deactivationLevel) {
        // One louder value restarts the count, so the quiet values must be consecutive.
        counter = 0;
        return false;
    }
    ++counter;
    // With a count of 3, the third quiet value in a row switches to silent; 0 and 1 both switch on
    // the first. The counter is zeroed on the next activation.
    if (counter >= deactivationCount) {
        silent = true;
        return true;
    }
    return false;
}

}  // namespace dsp
