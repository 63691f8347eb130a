// Every level of the scattering families against a model written straight from the index arithmetic,
// for all 36 type pairs on random shapes, offsets, masks and null entries.
#include "dsp/channel_select_test_util.h"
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

// The model on the runs as the test made them: a null entry receives nothing.
void ScatterModel(const std::vector<void*>& dst, Format df, In src, const Shape& sh, Family fam, bool planar)
{
    // With no frames or no channels the model writes nothing, so the expected runs stay equal to
    // the initial ones.
    if (sh.frames == 0 || sh.ch == 0) {
        return;
    }
    // Copies one channel into one run. The source offset counts frames when interleaved but single
    // elements when planar. With 3 channels, 4 frames and offset 2, frame 0 of channel 1 is
    // element (2 + 0) * 3 + 1 = 7 interleaved, but 2 + 1 * 4 + 0 = 6 planar.
    auto take = [&](void* run, unsigned int c, std::size_t dOff, std::size_t sOff, dsp::NanRule rule) {
        const ConvertOneFn convert = ScalarRule(df, src.f, rule);
        const Out d{df, static_cast<std::uint8_t*>(run)};
        // The null test sits in the loop condition, so a null run ends the loop before At() does
        // arithmetic on the pointer or the rule writes through it.
        for (std::size_t f = 0; run != nullptr && f < sh.frames; ++f) {
            const std::size_t at = planar ? sOff + c * sh.frames + f : (sOff + f) * sh.ch + c;
            convert(d.At(dOff + f), src.At(at));
        }
    };
    if (fam == Family::Plain) {
        // For the plain families the layout alone picks the NaN rule. A single interleaved channel
        // still counts as strided here, unlike in the masked families below.
        const auto rule = planar ? dsp::NanRule::Contiguous : dsp::NanRule::Strided;
        for (unsigned int c = 0; c < sh.ch; ++c) {
            take(dst[c], c, sh.dstOffset, sh.srcOffset, rule);
        }
        return;
    }
    const unsigned int effective = dsp::EffectiveChannelMask(sh.ch, sh.mask);
    // Masked interleaved reads are strided only from two channels up; one channel is treated as a
    // contiguous run.
    const auto rule = !planar && sh.ch >= 2 ? dsp::NanRule::Strided : dsp::NanRule::Contiguous;
    std::size_t k = 0;
    // A mask has 32 bits. The bound also keeps the shift below the width of unsigned int, where it
    // would be undefined.
    for (unsigned int c = 0; c < sh.ch && c < 32; ++c) {
        if ((effective >> c & 1u) != 0) {
            // Destinations are compact: k moves on once per selected channel, not per source
            // channel. With 4 channels and mask 0b1010, channel 1 goes to dst[0] and channel 3 to
            // dst[1]. A null entry still uses up its place, because take skips it only after k has
            // advanced.
            take(dst[k++], c, 0, 0, rule);
        }
    }
}

// The levels of a family that name a type, for one pair: they take the runs as the test made them and
// build their own pointer arrays.
struct ScatterLevels
{
    // Both types are fixed at compile time, so no pair can be unsupported and there is no result
    // to return.
    void (*typed)(Runs& dst, const void* src, const Shape& sh);
    // The source format comes at run time; false reports one that names no sample type.
    bool (*dstTyped)(Runs& dst, const void* src, const Shape& sh, Format sf);
    // The mirror case: the destination format comes at run time, so the runs are passed as void
    // pointers.
    bool (*srcTyped)(Runs& dst, Format df, const void* src, const Shape& sh);
};
using ScatterEntry = bool (*)(void** dst, Format df, const void* src, const Shape& sh, Format sf);

// Every pair's levels, in the order of ForEachTypePair; the only code compiled once per pair.
template <class Typed, class DstTyped, class SrcTyped>
std::vector<ScatterLevels> ScatterTable(Typed, DstTyped, SrcTyped)
{
    // Only the types of the three callables matter, which is why the parameters have no names.
    // They must be captureless lambdas, since each table entry default-constructs its own copy.
    std::vector<ScatterLevels> table;
    ForEachTypePair([&](auto dt, auto st) {
        using D = typename decltype(dt)::type;
        using S = typename decltype(st)::type;
        // These lambdas capture nothing, so they convert to the plain function pointers of
        // ScatterLevels. D and S reach them as types, not as captured values.
        table.push_back({
            [](Runs& dst, const void* src, const Shape& sh) {
                Typed{}(Pointers<D, D*>(dst).data(), static_cast<const S*>(src), sh);
            },
            [](Runs& dst, const void* src, const Shape& sh, Format sf) {
                return DstTyped{}(Pointers<D, D*>(dst).data(), src, sh, sf);
            },
            [](Runs& dst, Format df, const void* src, const Shape& sh) {
                return SrcTyped{}(Pointers<void, void*>(dst).data(), df, static_cast<const S*>(src), sh);
            },
        });
    });
    return table;
}

// Runs one family through all pairs and compares four call levels with the model. Not being a
// template, it is compiled once; what depends on a type is reached through the function pointers
// in levels.
void CheckScatterFamily(const char* family, Family fam, bool planar, const std::vector<ScatterLevels>& levels,
                        ScatterEntry entry)
{
    // The fixed seed repeats the same shapes and samples in each run, so a failure can be
    // reproduced.
    std::mt19937 rng(5678);
    std::size_t pair = 0;
    for (const Format df : kAllFormats) {
        for (const Format sf : kAllFormats) {
            // The index relies on kAllFormats having the same order as ForEachSampleType,
            // destination outside and source inside. For kS16 from kF32 it is 1 * 6 + 4 = 10.
            // Reordering just one of the two lists would pair a format with the wrong types.
            const ScatterLevels& level = levels[pair++];
            for (int i = 0; i < kShapesPerPair; ++i) {
                Shape sh = RandomShape(rng);
                if (fam == Family::Masked) {
                    // The masked functions take no offsets, so both are cleared before the buffer
                    // sizes and the model use them.
                    sh.dstOffset = sh.srcOffset = 0;
                }
                // The size follows the meaning of the offset: with offset 2, 3 channels and 4
                // frames, planar needs 2 + 12 = 14 samples and interleaved (2 + 4) * 3 = 18.
                const std::size_t srcSize =
                    planar ? sh.srcOffset + sh.ch * sh.frames : (sh.srcOffset + sh.frames) * sh.ch;
                const Bytes src = RandomSamples(sf, srcSize + kSlack, rng);
                const Runs initial =
                    MakeRuns(df, Entries(fam, sh), sh.dstOffset + sh.frames, rng() % 2 == 0, rng);
                // The model writes into a copy of the initial runs, so comparing whole buffers
                // also catches a write before the offset, past the last frame or into a run that
                // should be skipped.
                Runs expected = initial;
                ScatterModel(Pointers<void, void*>(expected), df, In{sf, src.data()}, sh, fam, planar);
                const std::string what = std::string(family) + " " + Describe(df, sf, sh);

                // Each level starts again from the initial runs; otherwise a level that wrote
                // nothing could pass on the output of the one before.
                Runs out = initial;
                level.typed(out, src.data(), sh);
                EXPECT_EQ(out.buffers, expected.buffers) << what << " typed";
                out = initial;
                EXPECT_TRUE(level.dstTyped(out, src.data(), sh, sf)) << what;
                EXPECT_EQ(out.buffers, expected.buffers) << what << " destination-typed";
                out = initial;
                EXPECT_TRUE(level.srcTyped(out, df, src.data(), sh)) << what;
                EXPECT_EQ(out.buffers, expected.buffers) << what << " source-typed";
                out = initial;
                EXPECT_TRUE(entry(Pointers<void, void*>(out).data(), df, src.data(), sh, sf)) << what;
                EXPECT_EQ(out.buffers, expected.buffers) << what << " entry";
                // A bad format is tried on either side at each level that takes one at run time.
                // The four calls can share one copy because none of them may write.
                for (const Format bad : kBadFormats) {
                    out = initial;
                    EXPECT_FALSE(level.dstTyped(out, src.data(), sh, bad)) << what;
                    EXPECT_FALSE(level.srcTyped(out, bad, src.data(), sh)) << what;
                    EXPECT_FALSE(entry(Pointers<void, void*>(out).data(), bad, src.data(), sh, sf)) << what;
                    EXPECT_FALSE(entry(Pointers<void, void*>(out).data(), df, src.data(), sh, bad)) << what;
                    EXPECT_EQ(out.buffers, initial.buffers) << what << " unsupported pair";
                }
            }
        }
    }
}

// Turns the callables into a table and passes it to the overload above. The entry is no template
// parameter, so its captureless lambda converts to ScatterEntry at the call.
template <class Typed, class DstTyped, class SrcTyped>
void CheckScatterFamily(const char* family, Family fam, bool planar, Typed typed, DstTyped dstTyped,
                        SrcTyped srcTyped, ScatterEntry entry)
{
    CheckScatterFamily(family, fam, planar, ScatterTable(typed, dstTyped, srcTyped), entry);
}

// Expands to four lambdas separated by commas, which fill typed, dstTyped, srcTyped and entry in
// that order. The second gets D back by stripping both pointer levels from the type of dst.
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

// The same four lambdas for the masked families, with a mask and no offsets. The argument order
// differs between levels: the destination-typed call takes the source format after the channel
// count, the entry takes it right after the source pointer.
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

// The Family and planar arguments must fit the function named in the macro, as they choose the
// model's index arithmetic and NaN rule.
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
