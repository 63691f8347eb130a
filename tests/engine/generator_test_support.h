#pragma once

// Test-signal subscribers and the measures their audio is checked with: a tone's amplitude at one
// frequency, a noise's level and spectral slope, and the reference noise a fresh source gives. Used by
// the tests and the soak program; no test framework here.
#include "common/json/json_value.h"
#include "config/abonent_setup.h"
#include "config/driver_info.h"
#include "media/buffers/audio_buffer.h"
#include "processors/audio_stream_generator.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace generator_test {

using GenInfo = quillon::GeneratorDriverInfo;

// Subscriber settings as storage and peers give them: read from JSON, so a record without
// "StreamFormat" and "BlockSize" is what the reader makes of it. extra is added verbatim.
inline GenInfo Subscriber(const std::wstring& consumer, bool active, unsigned type, double gain,
                          unsigned hz = 1000, const std::wstring& extra = {})
{
    std::wstring text = L"{\"Type\":\"Generator\",\"Format\":{},\"Active\":" +
                        std::wstring(active ? L"true" : L"false") + L",\"ConsumerId\":\"" + consumer +
                        L"\",\"GeneratorType\":" + std::to_wstring(type) + L",\"GainFactor\":" +
                        std::to_wstring(gain) + L",\"Frequency\":" + std::to_wstring(hz) + extra + L"}";
    JSON::Value json;
    GenInfo info;
    if (JSON::Value::Parse(text, json)) {
        info.SetFromJson(json);
    }
    return info;
}

inline quillon::AbonentSetup SubscriberSetup(const GenInfo& settings)
{
    quillon::AbonentSetup setup(Velorum::Core::ServiceType::Generator);
    setup.ConsumerId = settings.ConsumerId;
    *setup.Settings.GetIf<GenInfo>() = settings;
    return setup;
}

// Channel c of n samples of an interleaved signal, from frame `from`.
inline std::vector<float> Channel(const std::vector<float>& interleaved, unsigned channels, unsigned c,
                                  size_t from = 0, size_t n = SIZE_MAX)
{
    std::vector<float> out;
    for (size_t f = from; (f + 1) * channels <= interleaved.size() && out.size() < n; ++f) {
        out.push_back(interleaved[f * channels + c]);
    }
    return out;
}

// Amplitude of the component at hz (a whole number of periods in the samples gives the exact value).
inline double Amplitude(const std::vector<float>& x, double hz, unsigned rate)
{
    double re = 0, im = 0;
    const double step = 2 * std::numbers::pi * hz / rate;
    for (size_t i = 0; i < x.size(); ++i) {
        re += x[i] * std::cos(step * double(i));
        im += x[i] * std::sin(step * double(i));
    }
    return x.empty() ? 0 : 2 * std::hypot(re, im) / double(x.size());
}

inline double Rms(const std::vector<float>& x)
{
    double sum = 0;
    for (float v : x) {
        sum += double(v) * v;
    }
    return x.empty() ? 0 : std::sqrt(sum / double(x.size()));
}

// Power density at hz in dB, averaged over Hann-windowed blocks of 1024 samples.
inline double PowerDb(const std::vector<float>& x, double hz, unsigned rate)
{
    constexpr size_t kBlock = 1024;
    const double step = 2 * std::numbers::pi * hz / rate;
    double sum = 0;
    size_t blocks = 0;
    for (size_t at = 0; at + kBlock <= x.size(); at += kBlock / 2, ++blocks) {
        double re = 0, im = 0;
        for (size_t i = 0; i < kBlock; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / kBlock);
            re += w * x[at + i] * std::cos(step * double(i));
            im += w * x[at + i] * std::sin(step * double(i));
        }
        sum += re * re + im * im;
    }
    return blocks == 0 ? -300 : 10 * std::log10(sum / double(blocks) + 1e-30);
}

// Spectral slope in dB per octave between 250 Hz and 8 kHz, each end averaged over nearby frequencies:
// about -3 for pink noise, 0 for white.
inline double SlopeDbPerOctave(const std::vector<float>& x, unsigned rate)
{
    const auto band = [&](double hz) {
        double sum = 0;
        for (double k = 0.9; k <= 1.11; k += 0.05) {
            sum += PowerDb(x, hz * k, rate);
        }
        return sum / 5;
    };
    return (band(8000) - band(250)) / 5;
}

// n samples of a fresh mono source of the type and gain at the rate: the level a subscriber's noise
// must have.
inline std::vector<float> Reference(media::AudioGeneratorType type, float gain, unsigned rate, size_t n)
{
    media::AudioStreamGeneratorInfo info;
    info.format = std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM32Float, rate, 1);
    info.blockSize = static_cast<media::SampleCounter>(n);
    info.gain = gain;
    auto source = media::CreateAudioStreamGenerator(type, &info);
    std::vector<float> out(n);
    if (source) {
        const media::MediaBuffer block = source->GetMediaData();
        if (block.audioBuffer) {
            block.audioBuffer->CopyAudioFromBufferToMemory<float>(out.data(), 1, true);
        }
    }
    return out;
}

// The checks of a noise channel against a fresh source's: level within 1 dB, slope within 1 dB per
// octave. Empty when it passes, otherwise what failed.
inline std::optional<std::string> NoiseMismatch(const std::vector<float>& x, media::AudioGeneratorType type,
                                                float gain, unsigned rate)
{
    const auto reference = Reference(type, gain, rate, x.size());
    const double level = 20 * std::log10(Rms(x) / Rms(reference));
    const double slope = SlopeDbPerOctave(x, rate), wanted = SlopeDbPerOctave(reference, rate);
    if (std::fabs(level) <= 1 && std::fabs(slope - wanted) <= 1) {
        return std::nullopt;
    }
    char text[160];
    std::snprintf(text, sizeof text,
                  "level %+.2f dB against a fresh source, slope %.2f dB/octave (wanted %.2f)", level, slope,
                  wanted);
    return std::string(text);
}

}  // namespace generator_test
