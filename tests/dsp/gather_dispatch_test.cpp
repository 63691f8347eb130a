// Every level of the gathering families against a model written straight from the index arithmetic,
// for all 36 type pairs on random shapes, offsets, masks and null entries.
#include "dsp/channel_select_test_util.h"
#include "dsp/channels/gather.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

using namespace dsptest;

namespace {

// The model on the runs as the test made them: a null entry moves nothing.
void GatherModel(Out dst, const std::vector<const void*>& src, Format sf, const Shape& sh, Family fam,
                 bool planar)
{
    // With no frames or no channels the expected bytes stay as the caller filled them, and the
    // source table is not read.
    if (sh.frames == 0 || sh.ch == 0) {
        return;
    }
    // Interleaved output of two or more channels puts a channel's samples ch apart, so the strided
    // NaN rule applies. A single interleaved channel is an unbroken run, just like a plane, and
    // takes the contiguous rule; without the ch >= 2 test the model would expect the wrong result
    // for NaN there.
    const auto rule = !planar && sh.ch >= 2 ? dsp::NanRule::Strided : dsp::NanRule::Contiguous;
    const ConvertOneFn convert = ScalarRule(dst.f, sf, rule);
    // Moves one channel's run. dOff counts frames when interleaved but elements when planar: with
    // c = 1, ch = 3, frames = 4, dOff = 2 and f = 0 the target is (2 + 0) * 3 + 1 = 7 interleaved,
    // or 2 + 1 * 4 + 0 = 6 in planes.
    auto put = [&](unsigned int c, const void* run, std::size_t dOff, std::size_t sOff) {
        const In s{sf, static_cast<const std::uint8_t*>(run)};
        // The null test is part of the loop condition, so a null run ends the loop before a sample
        // address is formed from it.
        for (std::size_t f = 0; run != nullptr && f < sh.frames; ++f) {
            const std::size_t at = planar ? dOff + c * sh.frames + f : (dOff + f) * sh.ch + c;
            convert(dst.At(at), s.At(sOff + f));
        }
    };
    // Plain families index the table by channel number and honour both offsets.
    if (fam == Family::Plain) {
        for (unsigned int c = 0; c < sh.ch; ++c) {
            put(c, src[c], sh.dstOffset, sh.srcOffset);
        }
        return;
    }
    // The table is compact here: k advances on selected channels alone. With an effective mask of
    // 0b1010, channel 1 reads src[0] and channel 3 reads src[1].
    const unsigned int effective = dsp::EffectiveChannelMask(sh.ch, sh.mask);
    std::size_t k = 0;
    // The c < 32 bound keeps the shift below the width of the 32-bit mask; shifting by the full
    // width is undefined.
    for (unsigned int c = 0; c < sh.ch && c < 32; ++c) {
        if ((effective >> c & 1u) != 0) {
            // k moves on before put looks at the pointer, so a null entry still uses up its place
            // and later channels keep their own source.
            put(c, src[k++], 0, 0);
        }
    }
}

// The levels of a family that name a type, for one pair: the typed ones take the runs as the test made
// them and build their own typed pointer arrays.
struct GatherLevels
{
    // Returns nothing: both types are fixed at compile time, which leaves no format to refuse.
    void (*typed)(void* dst, Runs& src, const Shape& sh);
    // The source format arrives at run time, so the result tells whether it was accepted.
    bool (*dstTyped)(void* dst, const void** src, const Shape& sh, Format sf);
    // The mirror case: the destination format is checked at run time and the source type is built
    // into the function.
    bool (*srcTyped)(void* dst, Format df, Runs& src, const Shape& sh);
};
using GatherEntry = bool (*)(void* dst, Format df, const void** src, const Shape& sh, Format sf);

// Every pair's levels, in the order of ForEachTypePair; the only code compiled once per pair.
template <class Typed, class DstTyped, class SrcTyped>
std::vector<GatherLevels> GatherTable(Typed, DstTyped, SrcTyped)
{
    std::vector<GatherLevels> table;
    ForEachTypePair([&](auto dt, auto st) {
        using D = typename decltype(dt)::type;
        using S = typename decltype(st)::type;
        // These lambdas must capture nothing in order to convert to the plain function pointers of
        // GatherLevels. That is why each one rebuilds its level with Typed{} and the like from the
        // type alone, which needs the default-constructible captureless lambdas of C++20.
        table.push_back({
            [](void* dst, Runs& src, const Shape& sh) {
                // The temporary pointer array lives until the end of the full expression, so
                // data() stays valid for the whole call.
                Typed{}(static_cast<D*>(dst), Pointers<const S, const S*>(src).data(), sh);
            },
            [](void* dst, const void** src, const Shape& sh, Format sf) {
                return DstTyped{}(static_cast<D*>(dst), src, sh, sf);
            },
            [](void* dst, Format df, Runs& src, const Shape& sh) {
                return SrcTyped{}(dst, df, Pointers<const S, const S*>(src).data(), sh);
            },
        });
    });
    return table;
}

// Runs one family over every format pair. For each random shape the model produces the expected
// bytes once, then all four levels must reproduce them from the same starting buffer.
void CheckGatherFamily(const char* family, Family fam, bool planar, const std::vector<GatherLevels>& levels,
                       GatherEntry entry)
{
    // The fixed seed repeats the same engine sequence on every run. One engine serves all pairs,
    // so an added or removed draw changes the shapes and data of everything after it.
    std::mt19937 rng(4321);
    std::size_t pair = 0;
    for (const Format df : kAllFormats) {
        for (const Format sf : kAllFormats) {
            // The running index works only while these nested loops, destination outside and
            // source inside, visit the pairs in the order in which GatherTable pushed them.
            const GatherLevels& level = levels[pair++];
            for (int i = 0; i < kShapesPerPair; ++i) {
                Shape sh = RandomShape(rng);
                // The masked functions take no offsets. Clearing them here keeps the buffer sizes
                // and the failure text in line with what is really called.
                if (fam == Family::Masked) {
                    sh.dstOffset = sh.srcOffset = 0;
                }
                // The offset is in elements for planes and in frames for interleaved output: 3
                // channels, 4 frames and offset 2 need 2 + 12 = 14 samples in planes but (2 + 4) *
                // 3 = 18 interleaved.
                const std::size_t dstSize =
                    planar ? sh.dstOffset + sh.ch * sh.frames : (sh.dstOffset + sh.frames) * sh.ch;
                Runs runs = MakeRuns(sf, Entries(fam, sh), sh.srcOffset + sh.frames, rng() % 2 == 0, rng);
                auto erasedSrc = Pointers<const void, const void*>(runs);
                // Random contents plus kSlack samples beyond the needed size let the whole-buffer
                // comparisons catch a write past the end or into a skipped channel.
                const Bytes initial = RandomSamples(df, dstSize + kSlack, rng);
                Bytes expected = initial;
                GatherModel(Out{df, expected.data()}, erasedSrc, sf, sh, fam, planar);
                const std::string what = std::string(family) + " " + Describe(df, sf, sh);

                // The buffer is put back to its initial contents before each level; otherwise a
                // level that wrote nothing would pass on its predecessor's result.
                Bytes out = initial;
                level.typed(out.data(), runs, sh);
                EXPECT_EQ(out, expected) << what << " typed";
                out = initial;
                EXPECT_TRUE(level.dstTyped(out.data(), erasedSrc.data(), sh, sf)) << what;
                EXPECT_EQ(out, expected) << what << " destination-typed";
                out = initial;
                EXPECT_TRUE(level.srcTyped(out.data(), df, runs, sh)) << what;
                EXPECT_EQ(out, expected) << what << " source-typed";
                out = initial;
                EXPECT_TRUE(entry(out.data(), df, erasedSrc.data(), sh, sf)) << what;
                EXPECT_EQ(out, expected) << what << " entry";
                // Each bad format goes into every place that takes one at run time. The four
                // refused calls can share one reset, because none of them may change a byte.
                for (const Format bad : kBadFormats) {
                    out = initial;
                    EXPECT_FALSE(level.dstTyped(out.data(), erasedSrc.data(), sh, bad)) << what;
                    EXPECT_FALSE(level.srcTyped(out.data(), bad, runs, sh)) << what;
                    EXPECT_FALSE(entry(out.data(), bad, erasedSrc.data(), sh, sf)) << what;
                    EXPECT_FALSE(entry(out.data(), df, erasedSrc.data(), sh, bad)) << what;
                    EXPECT_EQ(out, initial) << what << " unsupported pair";
                }
            }
        }
    }
}

// Builds the table from the lambdas' types and passes on to the overload above; the number of
// arguments selects between the two.
template <class Typed, class DstTyped, class SrcTyped>
void CheckGatherFamily(const char* family, Family fam, bool planar, Typed typed, DstTyped dstTyped,
                       SrcTyped srcTyped, GatherEntry entry)
{
    CheckGatherFamily(family, fam, planar, GatherTable(typed, dstTyped, srcTyped), entry);
}

// Expands to four lambdas separated by commas, which fill the last four parameters of the
// CheckGatherFamily template. It has to be a macro because an overloaded function name cannot be
// handed over as one argument. Offsets are passed in the functions' own units, and the
// destination-typed level names D explicitly since its source is void.
#define GATHER_LEVELS(Name)                                                                                  \
    [](auto* dst, const auto** src, const Shape& sh) {                                                       \
        dsp::Name(dst, sh.dstOffset, src, sh.srcOffset, sh.frames, sh.ch);                                   \
    },                                                                                                       \
        [](auto* dst, const void** src, const Shape& sh, Format sf) {                                        \
            using D = std::remove_pointer_t<decltype(dst)>;                                                  \
            return dsp::Name<D>(dst, sh.dstOffset, src, sf.bits, sf.isFloat, sh.srcOffset, sh.frames,        \
                                sh.ch);                                                                      \
        },                                                                                                   \
        [](void* dst, Format df, const auto** src, const Shape& sh) {                                        \
            return dsp::Name(dst, df.bits, df.isFloat, sh.dstOffset, src, sh.srcOffset, sh.frames, sh.ch);   \
        },                                                                                                   \
        [](void* dst, Format df, const void** src, const Shape& sh, Format sf) {                             \
            return dsp::Name(dst, df.bits, df.isFloat, sh.dstOffset, src, sf.bits, sf.isFloat, sh.srcOffset, \
                             sh.frames, sh.ch);                                                              \
        }

// The same four levels for the masked functions, with a mask in place of the offsets. Mind the
// argument order: the destination-typed form takes the source format after the channel count,
// while the fully erased form takes it right after src.
#define GATHER_INS_LEVELS(Name)                                                                              \
    [](auto* dst, const auto** src, const Shape& sh) { dsp::Name(dst, src, sh.frames, sh.ch, sh.mask); },    \
        [](auto* dst, const void** src, const Shape& sh, Format sf) {                                        \
            using D = std::remove_pointer_t<decltype(dst)>;                                                  \
            return dsp::Name<D>(dst, src, sh.frames, sh.ch, sf.bits, sf.isFloat, sh.mask);                   \
        },                                                                                                   \
        [](void* dst, Format df, const auto** src, const Shape& sh) {                                        \
            return dsp::Name(dst, df.bits, df.isFloat, src, sh.frames, sh.ch, sh.mask);                      \
        },                                                                                                   \
        [](void* dst, Format df, const void** src, const Shape& sh, Format sf) {                             \
            return dsp::Name(dst, df.bits, df.isFloat, src, sf.bits, sf.isFloat, sh.frames, sh.ch, sh.mask); \
        }

TEST(GatherDispatch, FamiliesMatchModelAtEveryLevel)
{
    // The planar flag must agree with the function named in the macro, as it decides the model's
    // index arithmetic, its NaN rule and the buffer size.
    CheckGatherFamily("GatherInterleave", Family::Plain, false,
                      GATHER_LEVELS(ConvertGatherChannelsToInterleave));
    CheckGatherFamily("GatherPlanar", Family::Plain, true, GATHER_LEVELS(ConvertGatherChannelsToPlanar));
    CheckGatherFamily("GatherInterleaveIns", Family::Masked, false,
                      GATHER_INS_LEVELS(ConvertGatherChannelsToInterleaveIns));
    CheckGatherFamily("GatherPlanarIns", Family::Masked, true,
                      GATHER_INS_LEVELS(ConvertGatherChannelsToPlanarIns));
}

}  // namespace
