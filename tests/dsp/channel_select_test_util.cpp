// tests/dsp/channel_select_test_util.cpp
#include "dsp/channel_select_test_util.h"

#include <algorithm>
#include <iterator>

namespace dsptest {

Shape RandomShape(std::mt19937& rng)
{
    // Repeated entries raise the odds of 1, 2 and 32 channels.
    static constexpr unsigned int kChannels[] = {0, 1, 1, 2, 2, 3, 4, 5, 6, 8, 9, 16, 31, 32, 32, 33, 40};
    std::uniform_int_distribution<std::size_t> pick(0, 1000);
    Shape s{};
    s.ch = kChannels[pick(rng) % std::size(kChannels)];
    const std::size_t f = pick(rng) % 8;
    // Two of eight draws give 0 or 1 frame, two give 1 to 4, and the other four give 5 to 64.
    s.frames = f < 2 ? f : f < 4 ? 1 + pick(rng) % 4 : 5 + pick(rng) % 60;
    // now and then long enough for several scratch blocks of a layout change
    if (s.ch >= 2 && pick(rng) % 16 == 0) {
        // The length shrinks as channels grow: 2 channels get 8192 to 8200 frames, and 32 or more
        // get 512 to 520.
        s.frames = 16384 / std::min(s.ch, 32u) + pick(rng) % 9;
    }
    // Shifting a 32-bit value by 32 is undefined, so counts from 32 up take the constant. Zero
    // channels give an empty mask.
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
        // The bit may lie at or above ch, which makes a mask that selects nothing.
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

std::string Describe(Format d, Format s, const Shape& sh)
{
    return Name(d) + "<-" + Name(s) + " ch=" + std::to_string(sh.ch) +
           " frames=" + std::to_string(sh.frames) + " mask=" + std::to_string(sh.mask) +
           " dOff=" + std::to_string(sh.dstOffset) + " sOff=" + std::to_string(sh.srcOffset);
}

Runs MakeRuns(Format f, std::size_t entries, std::size_t length, bool withNulls, std::mt19937& rng)
{
    Runs r;
    for (std::size_t i = 0; i < entries; ++i) {
        r.buffers.push_back(RandomSamples(f, length + kSlack, rng));
        // A null entry still owns a filled buffer; only Pointers turns the mark into nullptr.
        r.null.push_back(withNulls && rng() % 3 == 0);
    }
    return r;
}

}  // namespace dsptest
