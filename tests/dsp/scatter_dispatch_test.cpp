// Every level of the scattering families against a model written straight from the index arithmetic,
// for all 36 type pairs on random shapes, offsets, masks and null entries.
#include "dsp/channel_select_test_util.h"
#include "dsp/scatter.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

using namespace dsptest;

namespace {

template <class D, class S>
void ScatterModel(std::vector<D*>& dst, const S* src, const Shape& sh, Family fam, bool planar)
{
    if (sh.frames == 0 || sh.ch == 0) {
        return;
    }
    auto take = [&](D* d, unsigned int c, std::size_t dOff, std::size_t sOff, dsp::NanRule rule) {
        for (std::size_t f = 0; d != nullptr && f < sh.frames; ++f) {
            const std::size_t at = planar ? sOff + c * sh.frames + f : (sOff + f) * sh.ch + c;
            d[dOff + f] = Conv<D>(src[at], rule);
        }
    };
    if (fam == Family::Plain) {
        const auto rule = planar ? dsp::NanRule::Contiguous : dsp::NanRule::Strided;
        for (unsigned int c = 0; c < sh.ch; ++c) {
            take(dst[c], c, sh.dstOffset, sh.srcOffset, rule);
        }
        return;
    }
    const unsigned int effective = dsp::EffectiveChannelMask(sh.ch, sh.mask);
    const auto rule = !planar && sh.ch >= 2 ? dsp::NanRule::Strided : dsp::NanRule::Contiguous;
    std::size_t k = 0;
    for (unsigned int c = 0; c < sh.ch && c < 32; ++c) {
        if ((effective >> c & 1u) != 0) {
            take(dst[k++], c, 0, 0, rule);
        }
    }
}

template <class Typed, class DstTyped, class SrcTyped, class Entry>
void CheckScatterFamily(const char* family, Family fam, bool planar, Typed typed, DstTyped dstTyped,
                        SrcTyped srcTyped, Entry entry)
{
    std::mt19937 rng(5678);
    ForEachTypePair([&](auto dt, auto st) {
        using D = typename decltype(dt)::type;
        using S = typename decltype(st)::type;
        const Format df = FormatOf<D>();
        const Format sf = FormatOf<S>();
        for (int i = 0; i < kShapesPerPair; ++i) {
            Shape sh = RandomShape(rng);
            if (fam == Family::Masked) {
                sh.dstOffset = sh.srcOffset = 0;
            }
            const std::size_t srcSize =
                planar ? sh.srcOffset + sh.ch * sh.frames : (sh.srcOffset + sh.frames) * sh.ch;
            const Bytes src = RandomSamples(sf, srcSize + kSlack, rng);
            const Runs initial =
                MakeRuns(df, Entries(fam, sh), sh.dstOffset + sh.frames, rng() % 2 == 0, rng);
            Runs expected = initial;
            auto expectedPtrs = Pointers<D, D*>(expected);
            ScatterModel(expectedPtrs, As<S>(src), sh, fam, planar);
            const std::string what = std::string(family) + " " + Describe(df, sf, sh);

            Runs out = initial;
            typed(Pointers<D, D*>(out).data(), As<S>(src), sh);
            EXPECT_EQ(out.buffers, expected.buffers) << what << " typed";
            out = initial;
            EXPECT_TRUE(dstTyped(Pointers<D, D*>(out).data(), src.data(), sh, sf)) << what;
            EXPECT_EQ(out.buffers, expected.buffers) << what << " destination-typed";
            out = initial;
            EXPECT_TRUE(srcTyped(Pointers<void, void*>(out).data(), df, As<S>(src), sh)) << what;
            EXPECT_EQ(out.buffers, expected.buffers) << what << " source-typed";
            out = initial;
            EXPECT_TRUE(entry(Pointers<void, void*>(out).data(), df, src.data(), sh, sf)) << what;
            EXPECT_EQ(out.buffers, expected.buffers) << what << " entry";
            for (const Format bad : kBadFormats) {
                out = initial;
                EXPECT_FALSE(dstTyped(Pointers<D, D*>(out).data(), src.data(), sh, bad)) << what;
                EXPECT_FALSE(srcTyped(Pointers<void, void*>(out).data(), bad, As<S>(src), sh)) << what;
                EXPECT_FALSE(entry(Pointers<void, void*>(out).data(), bad, src.data(), sh, sf)) << what;
                EXPECT_FALSE(entry(Pointers<void, void*>(out).data(), df, src.data(), sh, bad)) << what;
                EXPECT_EQ(out.buffers, initial.buffers) << what << " unsupported pair";
            }
        }
    });
}

#define SCATTER_LEVELS(Name)                                                                                 \
    [](auto** dst, const auto* src, const Shape& sh) {                                                       \
        dsp::Name(dst, sh.dstOffset, src, sh.srcOffset, sh.frames, sh.ch);                                   \
    },                                                                                                       \
        [](auto** dst, const void* src, const Shape& sh, Format sf) {                                        \
            using D = std::remove_pointer_t<std::remove_pointer_t<decltype(dst)>>;                           \
            return dsp::Name<D>(dst, sh.dstOffset, src, sf.bits, sf.isFloat, sh.srcOffset, sh.frames,        \
                                sh.ch);                                                                      \
        },                                                                                                   \
        [](void** dst, Format df, const auto* src, const Shape& sh) {                                        \
            return dsp::Name(dst, df.bits, df.isFloat, sh.dstOffset, src, sh.srcOffset, sh.frames, sh.ch);   \
        },                                                                                                   \
        [](void** dst, Format df, const void* src, const Shape& sh, Format sf) {                             \
            return dsp::Name(dst, df.bits, df.isFloat, sh.dstOffset, src, sf.bits, sf.isFloat, sh.srcOffset, \
                             sh.frames, sh.ch);                                                              \
        }

#define SCATTER_SEL_LEVELS(Name)                                                                             \
    [](auto** dst, const auto* src, const Shape& sh) { dsp::Name(dst, src, sh.frames, sh.ch, sh.mask); },    \
        [](auto** dst, const void* src, const Shape& sh, Format sf) {                                        \
            using D = std::remove_pointer_t<std::remove_pointer_t<decltype(dst)>>;                           \
            return dsp::Name<D>(dst, src, sh.frames, sh.ch, sf.bits, sf.isFloat, sh.mask);                   \
        },                                                                                                   \
        [](void** dst, Format df, const auto* src, const Shape& sh) {                                        \
            return dsp::Name(dst, df.bits, df.isFloat, src, sh.frames, sh.ch, sh.mask);                      \
        },                                                                                                   \
        [](void** dst, Format df, const void* src, const Shape& sh, Format sf) {                             \
            return dsp::Name(dst, df.bits, df.isFloat, src, sf.bits, sf.isFloat, sh.frames, sh.ch, sh.mask); \
        }

TEST(ScatterDispatch, FamiliesMatchModelAtEveryLevel)
{
    CheckScatterFamily("ScatterInterleaved", Family::Plain, false,
                       SCATTER_LEVELS(ConvertScatterInterleavedChannels));
    CheckScatterFamily("ScatterPlanar", Family::Plain, true, SCATTER_LEVELS(ConvertScatterPlanarChannels));
    CheckScatterFamily("ScatterInterleavedSel", Family::Masked, false,
                       SCATTER_SEL_LEVELS(ConvertScatterInterleavedChannelsSel));
    CheckScatterFamily("ScatterPlanarSel", Family::Masked, true,
                       SCATTER_SEL_LEVELS(ConvertScatterPlanarChannelsSel));
}

}  // namespace
