// src/dsp/resample/direct_resampler_engines.h
#pragma once

#include "dsp/resample/oversampler.h"
#include "dsp/resample/poly_approximator.h"

#include <array>
#include <cstdint>

// One engine per channel holds the W + 1 newest samples s[0] (oldest) .. s[W] (newest) and
// interpolates between s[D] and s[D + 1] at a fraction f in [0, 1). Sample differences are taken in
// single precision, everything else in double, and the result is rounded to float.
namespace dsp {

namespace resampler_detail {

// 1/6 as the nearest float, used as a double.
inline constexpr double kCatmullRom = static_cast<double>(1.0f / 6.0f);

inline double CubicBezier(double p0, double p1, double p2, double p3, double t)
{
    const double a = p0 + (p1 - p0) * t;
    const double b = p1 + (p2 - p1) * t;
    const double c = p2 + (p3 - p2) * t;
    const double d = a + (b - a) * t;
    const double e = b + (c - b) * t;
    return d + (e - d) * t;
}

inline double QuadBezier(double p0, double p1, double p2, double t)
{
    const double a = p0 + (p1 - p0) * t;
    const double b = p1 + (p2 - p1) * t;
    return a + (b - a) * t;
}

// The sample window of every engine but Bez3f; shifting a sample in drops the engine's cached
// control points or fit.
template <unsigned Wn, unsigned Dn> class WindowEngine
{
public:
    static constexpr unsigned W = Wn;
    static constexpr unsigned D = Dn;
    static constexpr bool BlockBypassDisabled = false;

    void Reset()
    {
        _s.fill(0.0f);
        _valid = false;
    }
    void Shift(float x)
    {
        for (unsigned i = 0; i < W; ++i) {
            _s[i] = _s[i + 1];
        }
        _s[W] = x;
        _valid = false;
    }
    float Bypass() const { return _s[D]; }

protected:
    std::array<float, W + 1> _s{};
    bool _valid = false;
};

}  // namespace resampler_detail

class AudioResamplerEngineLin : public resampler_detail::WindowEngine<1, 0>
{
public:
    float Interpolate(double f)
    {
        const float d = _s[1] - _s[0];
        return static_cast<float>(_s[0] + d * f);
    }
};

class AudioResamplerEngineBez2 : public resampler_detail::WindowEngine<3, 1>
{
public:
    float Interpolate(double f)
    {
        if (!_valid) {
            _c1 = _s[1] + (_s[2] - _s[0]) * 0.125f;
            _c2 = _s[2] + (_s[1] - _s[3]) * 0.125f;
            _m = _c1 + (_c2 - _c1) * 0.5;
            _valid = true;
        }
        if (f <= 0.5) {
            return static_cast<float>(resampler_detail::QuadBezier(_s[1], _c1, _m, 2.0 * f));
        }
        return static_cast<float>(resampler_detail::QuadBezier(_m, _c2, _s[2], 2.0 * (f - 0.5)));
    }

private:
    double _c1 = 0.0;
    double _c2 = 0.0;
    double _m = 0.0;
};

// The uniform Catmull-Rom curve through s[1] and s[2].
class AudioResamplerEngineBez3 : public resampler_detail::WindowEngine<3, 1>
{
public:
    float Interpolate(double f)
    {
        if (!_valid) {
            const float d20 = _s[2] - _s[0];
            const float d13 = _s[1] - _s[3];
            _c1 = _s[1] + d20 * resampler_detail::kCatmullRom;
            _c2 = _s[2] + d13 * resampler_detail::kCatmullRom;
            _valid = true;
        }
        return static_cast<float>(resampler_detail::CubicBezier(_s[1], _c1, _c2, _s[2], f));
    }

private:
    double _c1 = 0.0;
    double _c2 = 0.0;
};

// Fits the four samples with the cubic through them and evaluates it between the middle two.
template <unsigned N, unsigned M> class AudioResamplerEngineChb : public resampler_detail::WindowEngine<3, 1>
{
    static_assert(N == 4 && M == 4, "the engine interpolates four samples with a cubic");

public:
    AudioResamplerEngineChb()
    {
        _approximator._Init();
        _poly.Bind(&_approximator);
    }
    // The polynomial must point at this engine's own approximator, never the source's.
    AudioResamplerEngineChb(const AudioResamplerEngineChb& other) : WindowEngine(other)
    {
        _approximator._Init();
        _poly.Bind(&_approximator);
        _valid = false;
    }
    AudioResamplerEngineChb& operator=(const AudioResamplerEngineChb& other)
    {
        WindowEngine::operator=(other);
        _valid = false;
        return *this;
    }

    float Interpolate(double f)
    {
        if (!_valid) {
            _poly.Approximate(_s.data(), M);
            _valid = true;
        }
        return _poly.GetValue(static_cast<float>(1.0 + f));
    }

private:
    lsq::DVChebyshevApproximator<float, N, M> _approximator;
    lsq::ApproximatingPolynom<float, N, M> _poly;
};

// Interpolates on the 4x oversampled signal: a Catmull-Rom curve between neighbouring oversampled
// values. Its bypass passes the oversampler's output, so it never takes the block copy.
class AudioResamplerEngineBez3f
{
public:
    static constexpr unsigned W = 3;
    static constexpr unsigned D = 1;
    static constexpr bool BlockBypassDisabled = true;

    void Reset()
    {
        _x4.Reset();
        _ring.fill(0.0);
        _h = 0;
    }
    void Shift(float x)
    {
        _x4.DoOneSampleStep(&_ring[_h], x);
        _h = (_h + 4) & 15;
    }
    // Phase 0 of the input two frames back.
    float Bypass() const { return static_cast<float>(_ring[(_h + 4) & 15]); }
    float Interpolate(double f)
    {
        const unsigned k = f >= 0.75 ? 3 : f >= 0.5 ? 2 : f >= 0.25 ? 1 : 0;
        const double u = 4.0 * (f - k / 4.0);
        const std::uint64_t base = _h + 4 + k;
        const double p0 = _ring[base & 15];
        const double p1 = _ring[(base + 1) & 15];
        const double p2 = _ring[(base + 2) & 15];
        const double p3 = _ring[(base + 3) & 15];
        const double c1 = p1 + (p2 - p0) * resampler_detail::kCatmullRom;
        const double c2 = p2 + (p1 - p3) * resampler_detail::kCatmullRom;
        return static_cast<float>(resampler_detail::CubicBezier(p1, c1, c2, p2, u));
    }

private:
    ResamplerX4 _x4;
    std::array<double, 16> _ring{};
    std::uint64_t _h = 0;
};

// A cubic Bezier between s[2] and s[3] whose control points lean on all six samples.
class AudioResamplerEngineBez6 : public resampler_detail::WindowEngine<5, 2>
{
public:
    float Interpolate(double f)
    {
        if (!_valid) {
            const double d20 = _s[2] - _s[0];
            const double d31 = _s[3] - _s[1];
            const double d42 = _s[4] - _s[2];
            const double d53 = _s[5] - _s[3];
            constexpr double k = resampler_detail::kCatmullRom;
            _c1 = _s[2] + k * (d31 + 0.45 * ((d31 - d20) + (d31 - d42)));
            _c2 = _s[3] - k * (d42 + 0.45 * ((d42 - d53) + (d42 - d31)));
            _valid = true;
        }
        return static_cast<float>(resampler_detail::CubicBezier(_s[2], _c1, _c2, _s[3], f));
    }

private:
    double _c1 = 0.0;
    double _c2 = 0.0;
};

// Lagrange interpolation through six samples at the nodes -2 .. 3 (s[2] at 0, s[3] at 1).
class AudioResamplerEngineLg6 : public resampler_detail::WindowEngine<5, 2>
{
public:
    AudioResamplerEngineLg6()
    {
        for (int i = 0; i < 6; ++i) {
            _x[i] = i - 2.0;
        }
        for (int i = 0; i < 6; ++i) {
            for (int j = 0; j < 6; ++j) {
                _r[i][j] = i == j ? 0.0 : 1.0 / (_x[i] - _x[j]);
            }
        }
    }

    float Interpolate(double f)
    {
        double y = 0.0;
        for (int i = 0; i < 6; ++i) {
            double term = _s[i];
            for (int j = 0; j < 6; ++j) {
                if (j != i) {
                    term *= (f - _x[j]) * _r[i][j];
                }
            }
            y += term;
        }
        return static_cast<float>(y);
    }

private:
    std::array<double, 6> _x{};
    std::array<std::array<double, 6>, 6> _r{};
};

}  // namespace dsp
