// Helpers of the tests against real RTP peers: raw source files, and measures of what came back (tone
// quality, where the blocks of a noise source lie).
#pragma once

#include "support/reserved_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <string>
#include <unordered_map>
#include <vector>

namespace peer_test {

constexpr unsigned kRate = 48000;

// Interleaved float samples written as raw little-endian integers of 2 or 3 bytes; the values written
// are quantised exactly as they are read back.
inline std::vector<float> WriteRaw(const std::string& path, const std::vector<float>& samples, unsigned bytes)
{
    std::ofstream file(path, std::ios::binary);
    std::vector<float> quantised(samples.size());
    const double scale = bytes == 2 ? 32768.0 : 8388608.0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto v = static_cast<int32_t>(std::lround(std::clamp(samples[i], -0.99f, 0.99f) * scale));
        quantised[i] = static_cast<float>(v / scale);
        const char b[3] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                           static_cast<char>((v >> 16) & 0xFF)};
        file.write(b, bytes);
    }
    return quantised;
}

// Deterministic noise: every frame distinct, so that the lag is unambiguous.
inline std::vector<float> Noise(unsigned channels, size_t frames)
{
    std::vector<float> out(frames * channels);
    uint32_t state = 12345;
    for (float& v : out) {
        state = state * 1664525u + 1013904223u;
        v = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.6f;
    }
    return out;
}

// Least-squares fit of a sine at frequency hz to x: the residual's power. The sine and cosine run by
// rotation, which keeps the fits cheap enough for a sanitizer build.
inline double FitResidual(const float* x, size_t n, double hz, unsigned rate, double* amplitude = nullptr)
{
    const double step = 2 * std::numbers::pi * hz / rate;
    const double cosStep = std::cos(step), sinStep = std::sin(step);
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0, xx = 0;
    double s = 0, c = 1;
    for (size_t i = 0; i < n; ++i) {
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += x[i] * s;
        xc += x[i] * c;
        xx += double{x[i]} * x[i];
        const double next = s * cosStep + c * sinStep;
        c = c * cosStep - s * sinStep;
        s = next;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    // The residual of a least-squares fit: what the fitted sine leaves of the power.
    const double residual = std::max(0.0, xx - a * xs - b * xc);
    if (amplitude != nullptr) {
        *amplitude = std::sqrt(a * a + b * b);
    }
    return residual / double(n);
}

struct ToneReport
{
    double thdnDb = 0;  // over every block
    double worstBlockDb = -200;
    double minHz = 1e9, maxHz = 0;
    size_t blocks = 0;
};

// Channel 0 of the output in 100-ms blocks from 1 s after the tone starts to the end of the tone (seconds
// long at 48 kHz): per block the frequency that fits best and the residual beside it.
inline ToneReport MeasureTone(const std::vector<float>& out, unsigned channels, double hz, double seconds)
{
    std::vector<float> mono(out.size() / channels);
    for (size_t i = 0; i < mono.size(); ++i) {
        mono[i] = out[i * channels];
    }
    size_t start = 0;
    while (start < mono.size() && std::fabs(mono[start]) < 0.05f) {
        ++start;
    }
    ToneReport report;
    const size_t block = kRate / 10;
    double residualSum = 0, powerSum = 0;
    for (size_t at = start + kRate;
         at + block <= start + size_t(seconds * kRate) - block && at + block <= mono.size(); at += block) {
        const float* x = mono.data() + at;
        auto residualAt = [&](double f) { return FitResidual(x, block, f, kRate); };
        double lo = hz - 5, hi = hz + 5;
        for (int i = 0; i < 30; ++i) {
            const double m1 = lo + (hi - lo) / 3, m2 = hi - (hi - lo) / 3;
            if (residualAt(m1) < residualAt(m2)) {
                hi = m2;
            } else {
                lo = m1;
            }
        }
        const double f = (lo + hi) / 2;
        double amplitude = 0;
        const double residual = FitResidual(x, block, f, kRate, &amplitude);
        const double power = amplitude * amplitude / 2;
        report.minHz = std::min(report.minHz, f);
        report.maxHz = std::max(report.maxHz, f);
        report.worstBlockDb = std::max(report.worstBlockDb, 10 * std::log10(residual / power));
        residualSum += residual;
        powerSum += power;
        ++report.blocks;
    }
    report.thdnDb = powerSum > 0 ? 10 * std::log10(residualSum / powerSum) : 0;
    return report;
}

// Where each 64-frame block of a stereo source lies in the output: the output frame of its first frame, or
// -1 when the block is not found whole (every sample within one step of `scale`). Blocks are found by
// their first two frames, which the noise sources make unique.
inline std::vector<long> LocateBlocks(const std::vector<float>& out, const std::vector<float>& src,
                                      double scale)
{
    auto level = [scale](float v) { return static_cast<int64_t>(std::lround(double(v) * scale)); };
    auto key = [&](const std::vector<float>& x, size_t frame) {
        return (level(x[frame * 2]) & 0xFFFFFF) << 40 | (level(x[frame * 2 + 1]) & 0xFFFFFF) << 16 |
               (level(x[frame * 2 + 2]) & 0xFFFF);
    };
    const size_t blocks = src.size() / 2 / 64;
    std::unordered_map<int64_t, size_t> starts;
    for (size_t b = 0; b < blocks; ++b) {
        starts.emplace(key(src, b * 64), b);
    }
    std::vector<long> where(blocks, -1);
    for (size_t o = 0; o + 64 <= out.size() / 2; ++o) {
        const auto found = starts.find(key(out, o));
        if (found == starts.end() || where[found->second] >= 0) {
            continue;
        }
        const size_t f = found->second * 64;
        bool whole = true;
        for (size_t i = 0; i < 128 && whole; ++i) {
            whole = std::fabs(out[o * 2 + i] - src[f * 2 + i]) <= 1.01 / scale;
        }
        if (whole) {
            where[found->second] = static_cast<long>(o);
        }
    }
    return where;
}

// Checks that the found blocks come out in source order; answers how often the distance between
// source and output changes from one found block to the next (a bypass buffer's correction after the
// machine stalled a thread for longer than the buffer's delay).
inline size_t CountShifts(const std::vector<long>& where)
{
    size_t shifts = 0;
    long previous = -1;
    size_t previousBlock = 0;
    for (size_t b = 0; b < where.size(); ++b) {
        if (where[b] < 0) {
            continue;
        }
        if (previous >= 0) {
            EXPECT_GT(where[b], previous) << "block " << b << " out of order";
            shifts += where[b] - previous != long(64 * (b - previousBlock));
        }
        previous = where[b];
        previousBlock = b;
    }
    return shifts;
}

// ffmpeg sending a raw stereo 48-kHz file in real time as RTP to 127.0.0.1:port, packetBytes of payload
// per packet.
inline std::string FfmpegPcm(const std::string& source, const char* inFormat, const char* codec, unsigned pt,
                             unsigned packetBytes, uint16_t port)
{
    return "ffmpeg -nostdin -hide_banner -loglevel error -re -f " + std::string(inFormat) +
           " -ar 48000 -ac 2 -i '" + source + "' -c:a " + codec + " -payload_type " + std::to_string(pt) +
           " -f rtp 'rtp://127.0.0.1:" + std::to_string(port) + "?" + test_ports::FfmpegRtpSenderPorts() +
           "&pkt_size=" + std::to_string(12 + packetBytes) + "'";
}

}  // namespace peer_test
