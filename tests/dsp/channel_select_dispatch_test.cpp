// Every level of the selection and insertion families against a model written straight from the index
// arithmetic, for all 36 type pairs on random shapes and masks (0 and 1 frame included).
#include "dsp/channel_select_test_util.h"
#include "dsp/channels/channel_select.h"
#include "dsp/channels/gather.h"
#include "dsp/channels/scatter.h"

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

// ---- by-mask selection and insertion between two buffers

struct ByMaskLayout
{
    bool srcPlanar;
    bool dstPlanar;
    // True: the source holds all channels and the destination the selected ones packed together.
    // False: the packed side is the source, and its channels are spread into their places among
    // all channels.
    bool select;
};

// Walks frame by frame over the channels and computes both sample positions from the layout. It is
// slow but has no special cases per layout, so one model serves all the families.
void ByMaskModel(Out dst, In src, const Shape& sh, ByMaskLayout l)
{
    // The frames and the channel count alone decide this; the buffer is then left as it was, which
    // is also what the tested routines must do.
    if (sh.frames == 0 || sh.ch == 0 || sh.ch > 32) {
        return;
    }
    // One conversion is chosen for the pair and used for all layouts, so NaN has to come out the
    // same whether the samples lie side by side or a stride apart.
    const ConvertOneFn convert = ScalarRule(dst.f, src.f, dsp::NanRule::Contiguous);
    const unsigned int effective = dsp::EffectiveChannelMask(sh.ch, sh.mask);
    // The number of packed channels, which is also the step between frames of the packed
    // interleaved side. It has to agree with the number of bits visited below, or the frames would
    // overlap.
    const std::size_t n = dsp::MaskToNumChannels(sh.ch, sh.mask);
    const bool fullPlanar = l.select ? l.srcPlanar : l.dstPlanar;
    const bool compactPlanar = l.select ? l.dstPlanar : l.srcPlanar;
    for (std::size_t f = 0; f < sh.frames; ++f) {
        std::size_t j = 0;
        for (unsigned int c = 0; c < sh.ch; ++c) {
            // Skipped without advancing j, so the packed side has no gaps. For insertion this
            // leaves the unselected destination channels with their old contents.
            if ((effective >> c & 1u) == 0) {
                continue;
            }
            // With 4 channels, mask 10 and 5 frames, frame 1 of channel 3 is the second packed
            // channel (j = 1). Interleaved it lies at 1 * 4 + 3 = 7 in the full buffer and 1 * 2 +
            // 1 = 3 in the packed one; planar at 3 * 5 + 1 = 16 and 1 * 5 + 1 = 6.
            const std::size_t full = fullPlanar ? c * sh.frames + f : f * sh.ch + c;
            const std::size_t compact = compactPlanar ? j * sh.frames + f : f * n + j;
            ++j;
            if (l.select) {
                convert(dst.At(compact), src.At(full));
            } else {
                convert(dst.At(full), src.At(compact));
            }
        }
    }
}

// The levels of a family that name a type, for one pair, with the types erased.
struct ByMaskLevels
{
    // Both types are known at compile time, so there is no format to refuse and no result. The
    // other two take one side as bits and float flag and return false when that names no sample
    // type.
    void (*typed)(void* dst, const void* src, const Shape& sh);
    bool (*dstTyped)(void* dst, const void* src, const Shape& sh, Format sf);
    bool (*srcTyped)(void* dst, Format df, const void* src, const Shape& sh);
};
using ByMaskEntry = bool (*)(void* dst, Format df, const void* src, const Shape& sh, Format sf);

// Every pair's levels, in the order of ForEachTypePair; the only code compiled once per pair.
template <class Typed, class DstTyped, class SrcTyped>
std::vector<ByMaskLevels> ByMaskTable(Typed, DstTyped, SrcTyped)
{
    // The parameters are unnamed because their types are all that is used: the entries create the
    // lambdas anew from those types. This works as long as the lambdas capture nothing, which is
    // also what lets the entries become plain function pointers.
    std::vector<ByMaskLevels> table;
    ForEachTypePair([&](auto dt, auto st) {
        using D = typename decltype(dt)::type;
        using S = typename decltype(st)::type;
        table.push_back({
            [](void* dst, const void* src, const Shape& sh) {
                Typed{}(static_cast<D*>(dst), static_cast<const S*>(src), sh);
            },
            [](void* dst, const void* src, const Shape& sh, Format sf) {
                return DstTyped{}(static_cast<D*>(dst), src, sh, sf);
            },
            [](void* dst, Format df, const void* src, const Shape& sh) {
                return SrcTyped{}(dst, df, static_cast<const S*>(src), sh);
            },
        });
    });
    return table;
}

// Runs every level of one by-mask family (the typed one when `hasTyped`) on the same inputs and
// compares each destination with the model's.
void CheckByMaskFamily(const char* family, ByMaskLayout layout, const std::vector<ByMaskLevels>& levels,
                       ByMaskEntry entry, bool hasTyped)
{
    // The fixed seed makes a failing shape come back on the next run, and every family starts from
    // the same sequence.
    std::mt19937 rng(1234);
    std::size_t pair = 0;
    for (const Format df : kAllFormats) {
        for (const Format sf : kAllFormats) {
            // Relies on ForEachTypePair visiting destination types in the outer loop and source
            // types in the inner one, both in the order of kAllFormats. If the orders drifted
            // apart, buffers would be read as the wrong type.
            const ByMaskLevels& level = levels[pair++];
            for (int i = 0; i < kShapesPerPair; ++i) {
                const Shape sh = RandomShape(rng);
                const std::size_t n = dsp::MaskToNumChannels(sh.ch, sh.mask);
                const std::size_t full = sh.frames * sh.ch;
                const std::size_t compact = sh.frames * n;
                // The slack lies behind the last sample a routine may use. The buffers are
                // compared whole, so a write that runs past the end of the destination into the
                // slack shows up as a difference.
                const Bytes src = RandomSamples(sf, (layout.select ? full : compact) + kSlack, rng);
                // Random contents instead of zeros, so an unselected channel that was cleared by
                // mistake cannot pass as untouched.
                const Bytes initial = RandomSamples(df, (layout.select ? compact : full) + kSlack, rng);
                Bytes expected = initial;
                ByMaskModel(Out{df, expected.data()}, In{sf, src.data()}, sh, layout);
                const std::string what = std::string(family) + " " + Describe(df, sf, sh);

                if (hasTyped) {
                    Bytes out = initial;
                    level.typed(out.data(), src.data(), sh);
                    EXPECT_EQ(out, expected) << what << " typed";
                }
                Bytes out = initial;
                // True is expected for every shape, also with 0 frames or an empty mask: having
                // nothing to move is not a failure.
                EXPECT_TRUE(level.dstTyped(out.data(), src.data(), sh, sf)) << what;
                EXPECT_EQ(out, expected) << what << " destination-typed";
                // Restored before each level; otherwise one that wrote nothing would pass on the
                // result of the level before.
                out = initial;
                EXPECT_TRUE(level.srcTyped(out.data(), df, src.data(), sh)) << what;
                EXPECT_EQ(out, expected) << what << " source-typed";
                out = initial;
                EXPECT_TRUE(entry(out.data(), df, src.data(), sh, sf)) << what;
                EXPECT_EQ(out, expected) << what << " entry";
                // The planar dispatchers look at the mask before the type: nothing to move is a success.
                const bool maskFirst = layout.srcPlanar && layout.dstPlanar;
                const bool badResult =
                    maskFirst && (sh.frames == 0 || dsp::EffectiveChannelMask(sh.ch, sh.mask) == 0);
                for (const Format bad : kBadFormats) {
                    out = initial;
                    EXPECT_EQ(level.dstTyped(out.data(), src.data(), sh, bad), badResult) << what;
                    EXPECT_EQ(level.srcTyped(out.data(), bad, src.data(), sh), badResult) << what;
                    // The entry refuses a bad destination format in all cases, even for an empty
                    // planar request, while a bad source format is excused when there is nothing
                    // to move. That is why this line expects false and the next one badResult.
                    EXPECT_FALSE(entry(out.data(), bad, src.data(), sh, sf)) << what;
                    EXPECT_EQ(entry(out.data(), df, src.data(), sh, bad), badResult) << what;
                    // Whatever the return value, a call with an unsupported format must leave the
                    // destination alone.
                    EXPECT_EQ(out, initial) << what << " unsupported pair";
                }
            }
        }
    }
}

template <class Typed, class DstTyped, class SrcTyped>
void CheckByMaskFamily(const char* family, ByMaskLayout layout, Typed typed, DstTyped dstTyped,
                       SrcTyped srcTyped, ByMaskEntry entry, bool hasTyped)
{
    // The template ends here: it builds the table and passes it to the plain function, so the long
    // checking loops are compiled once and not for each family.
    CheckByMaskFamily(family, layout, ByMaskTable(typed, dstTyped, srcTyped), entry, hasTyped);
}

// The levels of a family as lambdas over (buffers, shape, formats); the template names stay visible so
// that both the explicit and the deduced forms are exercised.
#define BY_MASK_LEVELS(Name)                                                                                 \
    [](auto* dst, const auto* src, const Shape& sh) { dsp::Name(dst, src, sh.frames, sh.ch, sh.mask); },     \
        [](auto* dst, const void* src, const Shape& sh, Format sf) {                                         \
            using D = std::remove_pointer_t<decltype(dst)>;                                                  \
            return dsp::Name<D>(dst, src, sh.frames, sh.ch, sh.mask, sf.bits, sf.isFloat);                   \
        },                                                                                                   \
        [](void* dst, Format df, const auto* src, const Shape& sh) {                                         \
            return dsp::Name(dst, df.bits, df.isFloat, src, sh.frames, sh.ch, sh.mask);                      \
        },                                                                                                   \
        [](void* dst, Format df, const void* src, const Shape& sh, Format sf) {                              \
            return dsp::Name(dst, df.bits, df.isFloat, src, sh.frames, sh.ch, sh.mask, sf.bits, sf.isFloat); \
        }

// The planar-to-planar families have no typed level.
#define BY_MASK_DISPATCH_LEVELS(Name)                                                                        \
    [](auto*, const auto*, const Shape&) {},                                                                 \
        [](auto* dst, const void* src, const Shape& sh, Format sf) {                                         \
            using D = std::remove_pointer_t<decltype(dst)>;                                                  \
            return dsp::Name<D>(dst, src, sh.frames, sh.ch, sh.mask, sf.bits, sf.isFloat);                   \
        },                                                                                                   \
        [](void* dst, Format df, const auto* src, const Shape& sh) {                                         \
            return dsp::Name(dst, df.bits, df.isFloat, src, sh.frames, sh.ch, sh.mask);                      \
        },                                                                                                   \
        [](void* dst, Format df, const void* src, const Shape& sh, Format sf) {                              \
            return dsp::Name(dst, df.bits, df.isFloat, src, sh.frames, sh.ch, sh.mask, sf.bits, sf.isFloat); \
        }

TEST(ChannelSelectDispatch, InterleavedSelectionAndInsertionMatchModelAtEveryLevel)
{
    // The layout reads source planar, destination planar, select. The pair of calls differs in the
    // last flag, which swaps the full and the packed side.
    CheckByMaskFamily("InterleavedSel", {false, false, true},
                      BY_MASK_LEVELS(CopyConvertInterleavedChannelsSelByMask), true);
    CheckByMaskFamily("InterleavedIns", {false, false, false},
                      BY_MASK_LEVELS(CopyConvertInterleavedChannelsInsByMask), true);
}

TEST(ChannelSelectDispatch, PlanarSelectionAndInsertionMatchModelAtEveryLevel)
{
    // The typed level is an empty placeholder for these families, and the final false keeps it
    // from being called and compared.
    CheckByMaskFamily("PlanarSel", {true, true, true},
                      BY_MASK_DISPATCH_LEVELS(CopyConvertPlanarChannelsSelByMask), false);
    CheckByMaskFamily("PlanarIns", {true, true, false},
                      BY_MASK_DISPATCH_LEVELS(CopyConvertPlanarChannelsInsByMask), false);
}

TEST(ChannelSelectDispatch, CrossLayoutSelectionAndInsertionMatchModelAtEveryLevel)
{
    // Source and destination layouts differ in these four, so a mix-up of the two strides would
    // put samples in the wrong places as soon as there are several frames and channels.
    CheckByMaskFamily("InterleavedToPlanarSel", {false, true, true},
                      BY_MASK_LEVELS(CopyConvertInterleavedChannelsToPlanarSelByMask), true);
    CheckByMaskFamily("InterleavedToPlanarIns", {false, true, false},
                      BY_MASK_LEVELS(CopyConvertInterleavedChannelsToPlanarInsByMask), true);
    CheckByMaskFamily("PlanarToInterleavedSel", {true, false, true},
                      BY_MASK_LEVELS(CopyConvertPlanarChannelsToInterleavedSelByMask), true);
    CheckByMaskFamily("PlanarToInterleavedIns", {true, false, false},
                      BY_MASK_LEVELS(CopyConvertPlanarChannelsToInterleavedInsByMask), true);
}

// Explicit template arguments name the same routines as deduction, also with a const source type.
TEST(ChannelSelectDispatch, TypedRoutinesAcceptExplicitTemplateArguments)
{
    const float in[4] = {0.5f, -1.0f, 0.25f, 1.0f};
    // Two runs of two samples each, gathered into two planes that lie one behind the other in the
    // output.
    const float* runs[2] = {in, in + 2};
    short a[4] = {};
    short b[4] = {};
    dsp::ConvertGatherChannelsToPlanar<short, float const>(a, 0, runs, 0, 2, 2);
    dsp::ConvertGatherChannelsToPlanar(b, 0, runs, 0, 2, 2);
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
    // 0.5 * 32768 = 16384, and -1.0 reaches the lowest short exactly.
    EXPECT_EQ(a[0], 16384);
    EXPECT_EQ(a[1], -32768);

    double planes[2][2] = {};
    double* outs[2] = {planes[0], planes[1]};
    dsp::ConvertScatterPlanarChannels<double, float const>(outs, 0, in, 0, 2, 2);
    // The second plane begins with the third input sample. 0.25 is exact in float and in double,
    // so plain equality is enough.
    EXPECT_EQ(planes[1][0], 0.25);
    // Mask 2 picks channel 1 from the frames {0.5 -1.0} and {0.25 1.0}. 1.0 would be 32768, one
    // more than a short holds, so it saturates at 32767.
    dsp::CopyConvertInterleavedChannelsSelByMask<short, float>(a, in, 2, 2, 2);
    EXPECT_EQ(a[0], -32768);
    EXPECT_EQ(a[1], 32767);
}

}  // namespace
