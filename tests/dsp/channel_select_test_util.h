// tests/dsp/channel_select_test_util.h
// Random shapes, buffers and a few helpers shared by the channel-mapping property tests.
#pragma once

#include "dsp/channel_mask.h"
#include "dsp/element_conversion.h"
#include "dsp/sample_test_util.h"
#include "dsp/sample_types.h"

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace dsptest {

inline constexpr std::size_t kSlack = 3;  // samples after every buffer that nothing may touch
inline constexpr int kShapesPerPair = 24;

struct Shape
{
    unsigned int ch;
    std::size_t frames;
    unsigned int mask;
    std::size_t dstOffset;
    std::size_t srcOffset;
};

inline Shape RandomShape(std::mt19937& rng)
{
    static constexpr unsigned int kChannels[] = {0, 1, 1, 2, 2, 3, 4, 5, 6, 8, 9, 16, 31, 32, 32, 33, 40};
    std::uniform_int_distribution<std::size_t> pick(0, 1000);
    Shape s{};
    s.ch = kChannels[pick(rng) % std::size(kChannels)];
    const std::size_t f = pick(rng) % 8;
    s.frames = f < 2 ? f : f < 4 ? 1 + pick(rng) % 4 : 5 + pick(rng) % 60;
    // now and then long enough for several scratch blocks of a layout change
    if (s.ch >= 2 && pick(rng) % 16 == 0) {
        s.frames = 16384 / std::min(s.ch, 32u) + pick(rng) % 9;
    }
    const unsigned int full = s.ch >= 32 ? 0xFFFFFFFFu : (1u << s.ch) - 1u;
    const unsigned int random = static_cast<unsigned int>(rng());
    switch (pick(rng) % 7) {
    case 0:
        s.mask = 0;
        break;
    case 1:
        s.mask = 0xFFFFFFFFu;
        break;
    case 2:
        s.mask = full;
        break;
    case 3:
        s.mask = 1u << (pick(rng) % 32);
        break;
    case 4:
        s.mask = random & full;
        break;
    default:
        s.mask = random;
        break;
    }
    s.dstOffset = pick(rng) % 6;
    s.srcOffset = pick(rng) % 6;
    return s;
}

inline std::string Describe(Format d, Format s, const Shape& sh)
{
    return Name(d) + "<-" + Name(s) + " ch=" + std::to_string(sh.ch) +
           " frames=" + std::to_string(sh.frames) + " mask=" + std::to_string(sh.mask) +
           " dOff=" + std::to_string(sh.dstOffset) + " sOff=" + std::to_string(sh.srcOffset);
}

template <class T> T* As(Bytes& b)
{
    return reinterpret_cast<T*>(b.data());
}

template <class T> const T* As(const Bytes& b)
{
    return reinterpret_cast<const T*>(b.data());
}

template <class D, class S> D Conv(const S& x, dsp::NanRule rule)
{
    return rule == dsp::NanRule::Strided ? dsp::ConvertSampleStrided<D, S>(x) : dsp::ConvertSample<D, S>(x);
}

// ---- gathering and scattering: one side is an array of per-channel runs, some of them null

enum class Family
{
    Plain,
    Masked,
};

// Per-channel runs of `length` samples each, one block per run; with nulls, about every third entry null
// (without, neighbouring channels form the groups that move in register tiles).
struct Runs
{
    std::vector<Bytes> buffers;
    std::vector<bool> null;
};

inline Runs MakeRuns(Format f, std::size_t entries, std::size_t length, bool withNulls, std::mt19937& rng)
{
    Runs r;
    for (std::size_t i = 0; i < entries; ++i) {
        r.buffers.push_back(RandomSamples(f, length + kSlack, rng));
        r.null.push_back(withNulls && rng() % 3 == 0);
    }
    return r;
}

template <class T, class P> std::vector<P> Pointers(Runs& r)
{
    std::vector<P> p;
    for (std::size_t i = 0; i < r.buffers.size(); ++i) {
        p.push_back(r.null[i] ? nullptr : reinterpret_cast<T*>(r.buffers[i].data()));
    }
    p.push_back(nullptr);  // keeps data() valid for 0 entries
    return p;
}

// Number of entries of the per-channel side: one per channel, or one per selected channel.
inline std::size_t Entries(Family fam, const Shape& sh)
{
    return fam == Family::Plain ? sh.ch : dsp::MaskToNumChannels(sh.ch, sh.mask);
}

}  // namespace dsptest
