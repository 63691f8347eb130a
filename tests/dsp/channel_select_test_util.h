// tests/dsp/channel_select_test_util.h
// Random shapes, buffers and a few helpers shared by the channel-mapping property tests.
#pragma once

#include "dsp/channels/channel_mask.h"
#include "dsp/sample_test_util.h"
#include "dsp/sample_types.h"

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

// A random shape: channel counts around the vector widths and beyond 32, lengths from 0 frames to several
// scratch blocks, masks empty, full, single and random.
Shape RandomShape(std::mt19937& rng);

std::string Describe(Format d, Format s, const Shape& sh);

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

Runs MakeRuns(Format f, std::size_t entries, std::size_t length, bool withNulls, std::mt19937& rng);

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
