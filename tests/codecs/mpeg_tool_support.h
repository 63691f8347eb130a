// The test signal of the MPEG file tests, its SNR after a round trip, and the standard tools' views of a
// file (ffprobe, any command's output).
#pragma once

#include "codecs/mpeg_test_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace mpegtest {

// 1 kHz and 440 Hz, the latter shifted between channels.
inline std::vector<double> TwoTone(int rate, int channels, double seconds)
{
    const std::size_t frames = static_cast<std::size_t>(seconds * rate);
    std::vector<double> out(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        for (int c = 0; c < channels; ++c) {
            out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                0.4 * std::sin(2 * std::numbers::pi * 1000 * t) +
                0.4 * std::sin(2 * std::numbers::pi * 440 * t + c);
        }
    }
    return out;
}

// SNR of decoded against input over the middle of the signal, at the delay (0 up to maxLag frames; 0 means
// one period of the two tones, 1/40 s) that lines them up best. The correlation has near-equal peaks a
// period apart; the SNR decides between them.
inline double AlignedSnrDb(const std::vector<double>& input, const Decoded& decoded, int channels,
                           std::size_t maxLag = 0)
{
    const auto ch = static_cast<std::size_t>(channels);
    const std::size_t frames = std::min(input.size() / ch, decoded.Frames());
    const std::size_t begin = frames / 4, end = frames * 3 / 4;
    const std::size_t lags = maxLag > 0 ? maxLag + 1 : static_cast<std::size_t>(decoded.rate / 40 + 2);
    std::vector<double> correlation;
    for (std::size_t lag = 0; lag < lags && end + lag < decoded.Frames(); ++lag) {
        double sum = 0;
        for (std::size_t i = begin; i < begin + 2048; ++i) {
            sum += input[i * ch] * decoded.samples[(i + lag) * ch];
        }
        correlation.push_back(sum);
    }
    if (correlation.empty()) {
        return -1e300;
    }
    const double peak = *std::max_element(correlation.begin(), correlation.end());
    double best = -1e300;
    for (std::size_t lag = 0; lag < correlation.size(); ++lag) {
        if (correlation[lag] < 0.98 * peak) {
            continue;
        }
        double signal = 0, noise = 0;
        for (std::size_t i = begin; i < end; ++i) {
            for (std::size_t c = 0; c < ch; ++c) {
                const double x = input[i * ch + c];
                const double e = decoded.samples[(i + lag) * ch + c] - x;
                signal += x * x;
                noise += e * e;
            }
        }
        best = std::max(best, 10 * std::log10(signal / noise));
    }
    return best;
}

// Runs a shell command; its standard output.
inline std::string RunCommand(const std::string& command)
{
    std::string output;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[1 << 16];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    pclose(pipe);
    return output;
}

// ffprobe's view of the first audio stream: codec_name, sample_rate, channels, bit_rate, start_time,
// duration.
inline std::map<std::string, std::string> Probe(const std::string& path)
{
    std::map<std::string, std::string> values;
    std::istringstream lines(RunCommand("ffprobe -v error -select_streams a:0 -show_entries "
                                        "stream=codec_name,sample_rate,channels,bit_rate,start_time,duration "
                                        "-of default=nw=1 '" +
                                        path + "'"));
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) {
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return values;
}

// A probed value as a number; -1 when it is missing.
inline double Number(const std::map<std::string, std::string>& values, const std::string& key)
{
    const auto it = values.find(key);
    return it == values.end() ? -1 : std::atof(it->second.c_str());
}

}  // namespace mpegtest
