// A stream whose sender clock drifts from ours, pushed into a soxr stretch buffer and pulled from it on
// simulated clocks: shared by the drift tests and the soak program in bench/.
#pragma once

#include "rtpio/stretch/soxr_stretch_buffer.h"
#include "runtime/metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace soxr_drift {

struct Case
{
    bool onPull = false;
    dsp::AudioResamplerType type = dsp::AudioResamplerType::Bez6;
    double ppm = 100.0;  // how much faster the sender's clock runs
    unsigned pullMs = 1;
    int delay = 5;
    int delayMax = 9;
    double seconds = 300.0;
    double settleSeconds = 20.0;

    std::string Name() const
    {
        const std::string sign = ppm < 0 ? "minus" : "plus";
        return std::string(onPull ? "OnPull" : "OnPush") +
               (type == dsp::AudioResamplerType::Soxr ? "Soxr" : "Bez6") + sign +
               std::to_string(int(std::fabs(ppm))) + "ppm" + std::to_string(pullMs) + "msPulls";
    }
};

// Names a case in test listings instead of its bytes.
inline void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.Name();
}

// Each variant with each resampler at +100, -100 and +200 ppm, pulled by 1 ms (delays 5/9 ms) and by
// 10 ms (delays 20/40 ms: 5/9 ms cannot hold a 10-ms pull), every case the given seconds long.
inline std::vector<Case> AllCases(double seconds)
{
    std::vector<Case> cases;
    for (bool onPull : {false, true}) {
        for (auto type : {dsp::AudioResamplerType::Bez6, dsp::AudioResamplerType::Soxr}) {
            for (double ppm : {100.0, -100.0, 200.0}) {
                for (unsigned pullMs : {1u, 10u}) {
                    Case c;
                    c.onPull = onPull;
                    c.type = type;
                    c.ppm = ppm;
                    c.pullMs = pullMs;
                    c.delay = pullMs == 1 ? 5 : 20;
                    c.delayMax = pullMs == 1 ? 9 : 40;
                    c.seconds = seconds;
                    cases.push_back(c);
                }
            }
        }
    }
    return cases;
}

struct Result
{
    std::uint64_t failedPushes = 0;  // after settling
    std::uint64_t failedPulls = 0;   // after settling
    double worstOffTargetMs = 0.0;   // fill after a pull, after settling
    double finalRatio = 0.0;
    double expectedRatio = 0.0;
    double RatioErrorPpm() const { return (finalRatio - expectedRatio) * 1e6; }
};

constexpr unsigned kRate = 48000;
constexpr unsigned kChannels = 2;
constexpr unsigned kPacketFrames = 48;

// source(frame index at the sender) gives the sample of every channel; pulled receives each pulled
// block (planar: kChannels planes of n frames), its frame count and the local time in seconds.
inline Result Run(const Case& c, const std::function<float(std::uint64_t)>& source = nullptr,
                  const std::function<void(const float*, unsigned, double)>& pulled = nullptr)
{
    Network::StretchBufferContext context;
    context.format.Setup(media::AudioCodecType::PCM32Float, kRate, kChannels, nullptr);
    context.delay = c.delay;
    context.delayMax = c.delayMax;
    context.resampleOnPull = c.onPull;
    context.resamplerType = c.type;
    context.rateMeterEnabled = true;
    context.name = L"Drift";
    metrics::Registry registry;
    auto buffer = Media::SoxrStretchBuffer::Create(registry, {}, L"Drift", context);

    const double packetPeriod = 0.001 / (1.0 + c.ppm * 1e-6);  // local seconds per sender millisecond
    const double pullPeriod = c.pullMs / 1000.0;
    const unsigned pullFrames = kRate / 1000 * c.pullMs;
    const double target = buffer->GetConfiguration().delay;
    const double allowance = c.pullMs == 1 ? 0.0 : double(c.pullMs);  // the saw of long pulls

    std::vector<float> packet(kPacketFrames * kChannels);
    std::vector<float> block(pullFrames * kChannels);
    std::uint64_t pushes = 0;
    std::uint64_t pulls = 0;
    std::uint64_t senderFrame = 0;
    Result result;
    result.expectedRatio = 1.0 + c.ppm * 1e-6;
    for (;;) {
        const double pushAt = pushes * packetPeriod;
        const double pullAt = (pulls + 1) * pullPeriod;
        if (std::min(pushAt, pullAt) > c.seconds) {
            break;
        }
        if (pushAt <= pullAt) {
            for (unsigned f = 0; f < kPacketFrames; ++f, ++senderFrame) {
                const float v = source ? source(senderFrame) : 0.0f;
                for (unsigned ch = 0; ch < kChannels; ++ch) {
                    packet[ch * kPacketFrames + f] = v;
                }
            }
            const bool ok = buffer->PushData(packet.data(), kPacketFrames);
            if (!ok && pushAt >= c.settleSeconds) {
                ++result.failedPushes;
            }
            ++pushes;
        } else {
            const bool ok = buffer->PullData(block.data(), pullFrames);
            ++pulls;
            if (pullAt >= c.settleSeconds) {
                if (!ok) {
                    ++result.failedPulls;
                }
                const double fillMs = double(buffer->GetNumElems()) * 1000.0 / kRate;
                result.worstOffTargetMs =
                    std::max(result.worstOffTargetMs, std::fabs(fillMs - target) - allowance);
            }
            if (pulled) {
                pulled(block.data(), pullFrames, pullAt);
            }
        }
    }
    result.finalRatio = buffer->GetIoRatio();
    return result;
}

// Least-squares fit of a sine near a known frequency per window: the residual over the fitted energy
// (THD+N) and the phase of every window, whose jumps show dropped or repeated frames. Besides sine and
// cosine the fit has both times t (centred on the window), which takes up a small error of frequency,
// as a ratio that is still settling makes.
struct SineFit
{
    double residualDb = 0.0;        // everything the fit does not explain, the ratio's steps included
    double largestPhaseStep = 0.0;  // radians between neighbouring windows
};

inline SineFit FitSine(const std::vector<float>& x, double cyclesPerSample, std::uint64_t firstIndex,
                       unsigned window = 480)
{
    const double pi = 3.14159265358979323846;
    constexpr int K = 4;
    double residual = 0.0;
    double energy = 0.0;
    double previousPhase = 0.0;
    bool first = true;
    SineFit fit;
    std::vector<double> basis(window * K);
    for (size_t start = 0; start + window <= x.size(); start += window) {
        double a[K][K + 1] = {};
        for (unsigned i = 0; i < window; ++i) {
            const double w = 2 * pi * std::fmod(cyclesPerSample * double(firstIndex + start + i), 1.0);
            const double t = (double(i) - window / 2.0) / window;
            double* b = &basis[i * K];
            b[0] = std::sin(w);
            b[1] = std::cos(w);
            b[2] = t * b[0];
            b[3] = t * b[1];
            for (int r = 0; r < K; ++r) {
                for (int col = 0; col < K; ++col) {
                    a[r][col] += b[r] * b[col];
                }
                a[r][K] += b[r] * x[start + i];
            }
        }
        for (int p = 0; p < K; ++p) {  // Gauss-Jordan; the system is well conditioned
            for (int r = 0; r < K; ++r) {
                if (r != p) {
                    const double m = a[r][p] / a[p][p];
                    for (int col = p; col <= K; ++col) {
                        a[r][col] -= m * a[p][col];
                    }
                }
            }
        }
        double coef[K];
        for (int r = 0; r < K; ++r) {
            coef[r] = a[r][K] / a[r][r];
        }
        for (unsigned i = 0; i < window; ++i) {
            const double* b = &basis[i * K];
            const double fitted = coef[0] * b[0] + coef[1] * b[1] + coef[2] * b[2] + coef[3] * b[3];
            const double e = x[start + i] - fitted;
            residual += e * e;
            energy += fitted * fitted;
        }
        const double phase = std::atan2(coef[1], coef[0]);
        if (!first) {
            double step = std::fabs(phase - previousPhase);
            step = std::min(step, 2 * pi - step);
            fit.largestPhaseStep = std::max(fit.largestPhaseStep, step);
        }
        previousPhase = phase;
        first = false;
    }
    fit.residualDb = 10.0 * std::log10(residual / energy);
    return fit;
}

inline void Fft(std::vector<std::complex<double>>& a)
{
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) {
            j ^= bit;
        }
        j ^= bit;
        if (i < j) {
            std::swap(a[i], a[j]);
        }
    }
    const double pi = 3.14159265358979323846;
    for (size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> step = std::polar(1.0, -2 * pi / double(len));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1.0);
            for (size_t k = 0; k < len / 2; ++k) {
                const auto u = a[i + k];
                const auto v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

// THD+N as an analyser measures it: the power outside +-12 Hz of the fundamental over the power inside,
// from 7-term Blackman-Harris windowed blocks of 65536 samples, whose side lobes lie below -180 dB.
inline double ThdNDb(const std::vector<float>& x, double cyclesPerSample)
{
    constexpr size_t N = 65536;
    const double pi = 3.14159265358979323846;
    const double c[] = {0.27105140069342, 0.43329793923448, 0.21812299954311, 0.06592544638803,
                        0.01081174209837, 0.00077658482522, 0.00001388721735};
    const auto fundamentalBin = static_cast<long>(std::lround(cyclesPerSample * N));
    const long guard = long(std::ceil(12.0 / (double(kRate) / N)));
    double inside = 0.0;
    double outside = 0.0;
    std::vector<std::complex<double>> a(N);
    for (size_t start = 0; start + N <= x.size(); start += N) {
        for (size_t i = 0; i < N; ++i) {
            double w = 0.0;
            for (int k = 0; k < 7; ++k) {
                w += (k % 2 ? -1 : 1) * c[k] * std::cos(2 * pi * k * double(i) / N);
            }
            a[i] = w * x[start + i];
        }
        Fft(a);
        for (long bin = 8; bin < long(N / 2); ++bin) {  // DC and its window lobe left out
            const double p = std::norm(a[bin]);
            (std::labs(bin - fundamentalBin) <= guard ? inside : outside) += p;
        }
    }
    return 10.0 * std::log10(outside / inside);
}

}  // namespace soxr_drift
