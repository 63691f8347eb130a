// Every level of every conversion family against the typed routine, and the typed routine against a
// plain model of the family, on random shapes (zero and one frame, zero channels and more than 32
// included) for all 36 type pairs.
#include "dsp/convert/block_copy.h"
#include "dsp/convert/convert_offset.h"
#include "dsp/convert/convert_samples.h"
#include "dsp/convert/zero_samples.h"
#include "dsp/sample_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

using namespace dsptest;
using dsp::AudioChannelPlacement;
using dsp::NanRule;

namespace {

// Each random shape costs one call per type pair and level, so a family run at all four levels
// makes 40 * 36 * 4 = 5760 calls. Raising this number lengthens nearly every test here in
// proportion.
constexpr int kShapes = 40;

// The four levels of a conversion family.
enum Level
{
    // The enumerators are unscoped, so a failure message prints them as plain numbers: "level 0"
    // is this one and "level 3" is kEntry. Reordering them changes how those messages read.
    kTyped,
    // The destination type is a template argument, while the source format is passed as bits and
    // isFloat.
    kDstTyped,
    // The mirror case: the source type is fixed at compile time and the destination format travels
    // as bits and isFloat.
    kSrcTyped,
    // Both formats are run-time values and both buffers are untyped pointers.
    kEntry,
};
// The typed level comes first because the comparison loop stops at the first level with wrong
// bytes. An error in the typed routine is then reported once, as level 0, and a higher number
// points at the dispatch above it.
constexpr Level kAllLevels[] = {kTyped, kDstTyped, kSrcTyped, kEntry};

// The shape of one case; each family reads the fields it takes.
struct Params
{
    // The block copies between planes and the placement copy read this as an upper limit on the
    // frames moved. In the layout conversions it is the frame count of the interleaved side.
    unsigned long frames = 0;
    unsigned int ch = 0;
    // The product of frames and ch, filled in by the tests that use it. It sizes the buffers and
    // drives the flat sample loop.
    unsigned long count = 0;
    // planeLength is the distance between the starts of two channels, not just a limit: channel c
    // begins at sample c * planeLength, and planeOffset counts frames from there.
    unsigned long planeOffset = 0, planeLength = 0;
    // Offsets and lengths are in frames, separately for destination and source. For an interleaved
    // side the length is the number of frames in the buffer.
    unsigned long dOff = 0, dLen = 0, sOff = 0, sLen = 0;
    // The two sides may have different channel counts. Surplus source channels are dropped and
    // surplus destination channels become silence.
    unsigned int dCh = 0, sCh = 0;
    // Only the placement test sets and reads these two; the other families have their layout built
    // into the routine.
    AudioChannelPlacement dP = AudioChannelPlacement::Planar, sP = AudioChannelPlacement::Planar;
};

// One pair's levels of a family with the types erased, returning the family's result as unsigned long,
// and the model of the family on buffers of the pair's formats.
using LevelCall = unsigned long (*)(Level level, void* dst, const void* src, const Params& p);
using Reference = unsigned long (*)(Out dst, In src, const Params& p);

// `family` (a lambda template <class D, class S>(Level, D* dst, const S* src, const Params&)) for every
// pair, in the order of ForEachTypePair: the only code compiled once per pair.
template <class Family> std::vector<LevelCall> LevelTable(Family)
{
    std::vector<LevelCall> calls;
    // The table carries no format labels, so the visiting order is the only link between an entry
    // and its pair. It has to match the nested destination and source loops that later consume the
    // table.
    ForEachTypePair([&](auto dt, auto st) {
        using D = typename decltype(dt)::type;
        using S = typename decltype(st)::type;
        // This lambda captures nothing, which is what lets it convert to the plain function
        // pointer LevelCall. D and S are baked in as types, so the casts from void restore exactly
        // the types of this pair.
        calls.push_back([](Level level, void* dst, const void* src, const Params& p) -> unsigned long {
            // The family is rebuilt from its type instead of being captured, so it must be default
            // constructible. A lambda qualifies only while it has no captures; that is why every
            // shape value reaches it through Params.
            return Family{}.template operator()<D, S>(level, static_cast<D*>(dst), static_cast<const S*>(src),
                                                      p);
        });
    });
    return calls;
}

// Runs the family at every level for all 36 pairs on random data, and expects every level to give the
// typed routine's result and destination bytes, and these to equal `reference` run on the same data.
// `levels` narrows the run to some of them (long shapes that only the typed routine needs).
void ExpectLevelsAgree(const std::string& what, std::size_t dstCount, std::size_t srcCount, std::mt19937& rng,
                       const Params& p, const std::vector<LevelCall>& calls, Reference reference,
                       std::span<const Level> levels)
{
    // Steps through the table in lockstep with the two format loops, destination outside and
    // source inside. Calling a different entry would interpret the buffers as the wrong sample
    // types.
    std::size_t next = 0;
    for (const Format df : kAllFormats) {
        for (const Format sf : kAllFormats) {
            const LevelCall call = calls[next++];
            const std::string pair = what + " " + Name(df) + "<-" + Name(sf);
            // One spare sample on each side so that nothing is ever read or written past the buffers.
            const Bytes src = RandomSamples(sf, srcCount + 1, rng);
            // The destination starts with random content rather than zeros, so samples a routine
            // must leave alone, such as those before an offset, are checked too. A stray write
            // into the spare sample also shows up in the comparison.
            const Bytes init = RandomSamples(df, dstCount + 1, rng);
            // The model and every level start from the same bytes; otherwise the untouched samples
            // would differ and each comparison would fail.
            Bytes want = init;
            // The model runs once per pair, and its output and result are the yardstick for all
            // levels.
            const unsigned long wantResult = reference(Out{df, want.data()}, In{sf, src.data()}, p);
            for (const Level level : levels) {
                // A fresh copy for each level keeps the output of one level from hiding a missing
                // write in the next.
                Bytes out = init;
                const unsigned long result = call(level, out.data(), src.data(), p);
                EXPECT_EQ(result, wantResult) << pair << " level " << level;
                // This compares the whole buffer byte for byte, so a NaN with other payload bits
                // or a zero of the other sign counts as a difference, which a comparison of
                // floating-point values would not show.
                EXPECT_TRUE(out == want) << pair << " level " << level;
                // EXPECT does not stop the test, so this leaves the level loop by hand to avoid
                // repeating the same mismatch. The remaining pairs still run, and a wrong result
                // with correct bytes does not end the loop.
                if (out != want) {
                    break;
                }
            }
        }
    }
}

// Front end for the tests: it turns the family into a table and hands over to the overload above,
// so the comparison loop is not compiled again for every family.
template <class Family>
void ExpectLevelsAgree(const std::string& what, std::size_t dstCount, std::size_t srcCount, std::mt19937& rng,
                       const Params& p, Family family, Reference reference,
                       std::span<const Level> levels = kAllLevels)
{
    // The vector argument would also fit this template, but overload resolution prefers the
    // non-template function when both match equally well. Changing the parameter types of the
    // overload above could turn this call into endless recursion.
    ExpectLevelsAgree(what, dstCount, srcCount, rng, p, LevelTable(family), reference, levels);
}

// Draws a frame count weighted towards the edges: 0, 1 and the range 100 to 300 each come up once
// in ten draws, and 2 to 40 in the other seven. The largest value is therefore 300, which the
// block copy tests rely on when they use 1000 as "more than there is".
unsigned long RandomFrames(std::mt19937& rng)
{
    const int pick = std::uniform_int_distribution<int>(0, 9)(rng);
    if (pick == 0) {
        return 0;
    }
    if (pick == 1) {
        return 1;
    }
    if (pick == 2) {
        return std::uniform_int_distribution<unsigned long>(100, 300)(rng);
    }
    return std::uniform_int_distribution<unsigned long>(2, 40)(rng);
}

// Picks a channel count from a fixed list, where repeated entries raise the odds.
unsigned int RandomChannels(std::mt19937& rng)
{
    // Of the eleven entries, 2 appears three times and 1 twice, so stereo comes up in 3 of 11
    // draws. The single 0 exercises the empty case and 40 is the one count above 32.
    static constexpr unsigned int choices[] = {0, 1, 1, 2, 2, 2, 3, 4, 5, 8, 40};
    // The distribution includes both ends, so the upper bound is the last index, 10, and not the
    // size.
    return choices[std::uniform_int_distribution<std::size_t>(0, std::size(choices) - 1)(rng)];
}

// An offset inside the length most of the time, at or beyond it sometimes.
unsigned long RandomOffset(unsigned long length, std::mt19937& rng)
{
    // One draw in eight gives length, length + 1 or length + 2. The value equal to length matters
    // most, as it is the first offset that leaves nothing to copy.
    if (std::uniform_int_distribution<int>(0, 7)(rng) == 0) {
        return length + std::uniform_int_distribution<unsigned long>(0, 2)(rng);
    }
    // Offset 0 gets a third of the remaining draws because some routines treat a whole plane
    // differently from a part of one. A zero length has to leave here too: length - 1 below would
    // wrap to the largest unsigned long.
    if (length == 0 || std::uniform_int_distribution<int>(0, 2)(rng) == 0) {
        return 0;
    }
    return std::uniform_int_distribution<unsigned long>(0, length - 1)(rng);
}

// The models, on buffers of formats named at run time: one copy serves every pair.
void ConvertOrSilence(Out dst, std::size_t at, const In& src, std::size_t from, bool take,
                      ConvertOneFn convert)
{
    // When take is false, the index `from` may lie outside the source, since callers compute it
    // for channels the source does not have. It must not be used before this test.
    if (take) {
        convert(dst.At(at), src.At(from));
    } else {
        // Silence is written according to the destination format instead of filling bytes with
        // zero here, so the model makes no assumption about how a format represents it.
        PutSilence(dst.f, dst.At(at));
    }
}

// Gathers frames from separate planes, starting srcOffset frames into each, and writes them from
// the start of dst. With 2 channels, srcLength 5, srcOffset 3 and dstFrames 4, n is 2, and the
// last sample goes from source index 1 * 5 + 3 + 1 = 9 to destination index 1 * 2 + 1 = 3.
unsigned long ModelPlanarToInterleavedWithOffset(Out dst, unsigned long dstFrames, In src,
                                                 unsigned long srcOffset, unsigned long srcLength,
                                                 unsigned int ch)
{
    // The offset test must come before the subtraction below: these are unsigned, so an offset
    // beyond the length would wrap to a huge frame count. An empty shape writes nothing and
    // returns 0.
    if (ch == 0 || srcLength == 0 || dstFrames == 0 || srcOffset >= srcLength) {
        return 0;
    }
    const unsigned long n = std::min(dstFrames, srcLength - srcOffset);
    // The contiguous rule holds only for a single channel copied as a whole plane. One channel
    // with srcLength 5 and dstFrames 4 gives n = 4, which is not the whole plane, so it takes the
    // strided rule. The bytes are compared exactly, so this choice has to follow the path the
    // typed routine takes.
    const NanRule rule = srcOffset == 0 && n == srcLength && ch == 1 ? NanRule::Contiguous : NanRule::Strided;
    const ConvertOneFn convert = ScalarRule(dst.f, src.f, rule);
    for (unsigned long c = 0; c < ch; ++c) {
        for (unsigned long k = 0; k < n; ++k) {
            // Planes are srcLength apart even when fewer frames are copied, so the stride must not
            // become n.
            convert(dst.At(k * ch + c), src.At(c * srcLength + srcOffset + k));
        }
    }
    return n;
}

// The reverse direction: the offset and the length now belong to the destination planes. Frames
// before dstOffset and after dstOffset + n keep their old content in every plane.
unsigned long ModelInterleavedToPlanarWithOffset(Out dst, unsigned long dstOffset, unsigned long dstLength,
                                                 In src, unsigned long srcFrames, unsigned int ch)
{
    if (ch == 0 || srcFrames == 0 || dstLength == 0 || dstOffset >= dstLength) {
        return 0;
    }
    // Whichever side runs out first sets the count. With dstLength 5, dstOffset 3 and 4 source
    // frames, n is 2 and the last two source frames are ignored.
    const unsigned long n = std::min(srcFrames, dstLength - dstOffset);
    // Unlike the opposite direction, one channel is enough for the contiguous rule here, whatever
    // the offset or the number of frames.
    const NanRule rule = ch == 1 ? NanRule::Contiguous : NanRule::Strided;
    const ConvertOneFn convert = ScalarRule(dst.f, src.f, rule);
    for (unsigned long c = 0; c < ch; ++c) {
        for (unsigned long k = 0; k < n; ++k) {
            // With dstLength 5, dstOffset 3 and 2 channels, the first sample of channel 1 moves
            // from source index 1 to destination index 1 * 5 + 3 = 8.
            convert(dst.At(c * dstLength + dstOffset + k), src.At(k * ch + c));
        }
    }
    return n;
}

// Copies between two sets of planes that may differ in offset, length and channel count. It also
// serves as the model for the conversion with a single channel count, where both counts are equal
// and the silence branch is never taken.
unsigned long ModelPlanarAudio(Out dst, unsigned long dOff, unsigned long dLen, unsigned int dCh, In src,
                               unsigned long sOff, unsigned long sLen, unsigned int sCh, unsigned long frames)
{
    // A request for zero frames is not listed because the minimum below then gives 0 with the same
    // effect. The offsets are checked so that neither subtraction can wrap.
    if (sCh == 0 || dCh == 0 || sLen == 0 || dLen == 0 || dOff >= dLen || sOff >= sLen) {
        return 0;
    }
    // With frames 1000, 6 frames left in the destination and 8 in the source, the result is 6. The
    // braces select the overload of std::min that takes a list of values.
    const unsigned long n = std::min({frames, dLen - dOff, sLen - sOff});
    // Within a plane the samples lie side by side on both ends, so the contiguous rule applies for
    // any channel count or offset.
    const ConvertOneFn convert = ScalarRule(dst.f, src.f, NanRule::Contiguous);
    // Looping over the destination channels settles both mismatches: source channels from dCh
    // upwards are never visited, and destination channels from sCh upwards get silence, though
    // only over the same n frames.
    for (unsigned long c = 0; c < dCh; ++c) {
        for (unsigned long k = 0; k < n; ++k) {
            ConvertOrSilence(dst, c * dLen + dOff + k, src, c * sLen + sOff + k, c < sCh, convert);
        }
    }
    return n;
}

// Copies interleaved frames from the start of both buffers, fitting each frame to the
// destination's channel count.
unsigned long ModelInterleavedAudio(Out dst, unsigned long dFrames, unsigned int dCh, In src,
                                    unsigned long sFrames, unsigned int sCh)
{
    if (sCh == 0 || dCh == 0 || sFrames == 0 || dFrames == 0) {
        return 0;
    }
    const unsigned long n = std::min(dFrames, sFrames);
    // With equal channel counts the frames form one unbroken run of samples. With different counts
    // samples are skipped or inserted in every frame, and the strided rule applies.
    const NanRule rule = sCh == dCh ? NanRule::Contiguous : NanRule::Strided;
    const ConvertOneFn convert = ScalarRule(dst.f, src.f, rule);
    for (unsigned long f = 0; f < n; ++f) {
        for (unsigned long c = 0; c < dCh; ++c) {
            // Each side advances by its own frame size. Going from 2 to 3 channels, frame 1 fills
            // destination samples 3 and 4 from source samples 2 and 3, and sample 5 becomes
            // silence.
            ConvertOrSilence(dst, f * dCh + c, src, f * sCh + c, c < sCh, convert);
        }
    }
    return n;
}

// Spreads interleaved frames over planes, starting dOff frames into each plane and silencing
// planes the source cannot fill.
unsigned long ModelInterleavedToPlanarAudio(Out dst, unsigned long dOff, unsigned long dLen, unsigned int dCh,
                                            In src, unsigned long sFrames, unsigned int sCh)
{
    if (sCh == 0 || dCh == 0 || sFrames == 0 || dLen == 0 || dOff >= dLen) {
        return 0;
    }
    const unsigned long n = std::min(sFrames, dLen - dOff);
    // The source alone decides: single-channel frames are adjacent samples even when the
    // destination has more planes, whose extra channels are silence and convert nothing.
    const NanRule rule = sCh == 1 ? NanRule::Contiguous : NanRule::Strided;
    const ConvertOneFn convert = ScalarRule(dst.f, src.f, rule);
    for (unsigned long c = 0; c < dCh; ++c) {
        for (unsigned long k = 0; k < n; ++k) {
            ConvertOrSilence(dst, c * dLen + dOff + k, src, k * sCh + c, c < sCh, convert);
        }
    }
    return n;
}

// Gathers planes into interleaved frames, starting sOff frames into each source plane and always
// writing from the first destination frame.
unsigned long ModelPlanarToInterleavedAudio(Out dst, unsigned long dFrames, unsigned int dCh, In src,
                                            unsigned long sOff, unsigned long sLen, unsigned int sCh)
{
    if (sCh == 0 || dCh == 0 || sLen == 0 || dFrames == 0 || sOff >= sLen) {
        return 0;
    }
    const unsigned long n = std::min(dFrames, sLen - sOff);
    // The contiguous rule needs a one-channel destination and the complete first source plane.
    // Further source planes do not prevent it, as they are dropped. The test on sCh holds for
    // every shape that gets past the guard above.
    const NanRule rule =
        sOff == 0 && n == sLen && dCh == 1 && sCh >= 1 ? NanRule::Contiguous : NanRule::Strided;
    const ConvertOneFn convert = ScalarRule(dst.f, src.f, rule);
    for (unsigned long f = 0; f < n; ++f) {
        for (unsigned long c = 0; c < dCh; ++c) {
            ConvertOrSilence(dst, f * dCh + c, src, c * sLen + sOff + f, c < sCh, convert);
        }
    }
    return n;
}

}  // namespace

// The flat conversion has no layout, so the sample order is the same on both sides and only the
// product of frames and channels matters.
TEST(DispatchLevels, CopyConvertSamples)
{
    // Each test seeds its own generator with a constant, so a test run alone draws the same shapes
    // as in a full run with the same standard library. Adding or reordering a draw changes every
    // later shape in that test.
    std::mt19937 rng(1);
    for (int i = 0; i < kShapes; ++i) {
        Params p;
        p.frames = RandomFrames(rng);
        p.ch = RandomChannels(rng);
        p.count = p.frames * p.ch;
        ExpectLevelsAgree(
            "frames " + std::to_string(p.frames) + " ch " + std::to_string(p.ch), p.count, p.count, rng, p,
            []<class D, class S>(Level level, D* dst, const S* src, const Params& p) -> unsigned long {
                // The formats are derived from the same D and S that type the pointers, so the
                // bits and isFloat handed to the dispatching levels always describe the real
                // buffers.
                constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                switch (level) {
                // The result of the typed call is not used, so this case returns 1 by hand to line
                // up with the other levels, whose success result becomes 1 as an unsigned long.
                case kTyped:
                    dsp::CopyConvertSamples<D, S>(dst, src, p.count);
                    return 1;
                case kDstTyped:
                    // Only one type is named explicitly, so the position of the format arguments
                    // tells the half-typed forms apart: after src the source format is the
                    // run-time one, after dst, as in the next case, the destination format is.
                    return dsp::CopyConvertSamples<D>(dst, src, p.frames, p.ch, s.bits, s.isFloat);
                case kSrcTyped:
                    return dsp::CopyConvertSamples<S>(dst, d.bits, d.isFloat, src, p.frames, p.ch);
                case kEntry:
                    return dsp::CopyConvertSamples(dst, d.bits, d.isFloat, src, s.bits, s.isFloat, p.frames,
                                                   p.ch);
                }
                // Each of the four levels returns inside the switch; this line only gives the
                // function a value on every path the compiler can see.
                return 0;
            },
            [](Out dst, In src, const Params& p) -> unsigned long {
                const ConvertOneFn convert = ScalarRule(dst.f, src.f, NanRule::Contiguous);
                for (unsigned long k = 0; k < p.count; ++k) {
                    convert(dst.At(k), src.At(k));
                }
                // Success is expected for empty shapes as well: zero frames or zero channels
                // convert nothing but must not be reported as a failure.
                return 1;
            });
    }
}

// These conversions take no offset, so each plane is exactly as long as the frame count and both
// buffers hold the same number of samples.
TEST(DispatchLevels, WholeBufferLayoutConversions)
{
    std::mt19937 rng(2);
    for (int i = 0; i < kShapes; ++i) {
        Params p;
        p.frames = RandomFrames(rng);
        p.ch = RandomChannels(rng);
        p.count = p.frames * p.ch;
        const std::string what = "frames " + std::to_string(p.frames) + " ch " + std::to_string(p.ch);
        // The family lambda and the model stay free of captures because both become plain function
        // pointers. Everything they need from the shape has to travel in p.
        ExpectLevelsAgree(
            "I2P " + what, p.count, p.count, rng, p,
            []<class D, class S>(Level level, D* dst, const S* src, const Params& p) -> unsigned long {
                constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                switch (level) {
                case kTyped:
                    dsp::CopyConvertInterleavedToPlanar(dst, src, p.frames, p.ch);
                    return 1;
                case kDstTyped:
                    return dsp::CopyConvertInterleavedToPlanar<D>(dst, src, p.frames, p.ch, s.bits,
                                                                  s.isFloat);
                case kSrcTyped:
                    return dsp::CopyConvertInterleavedToPlanar<S>(dst, d.bits, d.isFloat, src, p.frames,
                                                                  p.ch);
                case kEntry:
                    return dsp::CopyConvertInterleavedToPlanar(dst, d.bits, d.isFloat, src, p.frames, p.ch,
                                                               s.bits, s.isFloat);
                }
                return 0;
            },
            [](Out dst, In src, const Params& p) -> unsigned long {
                // Only a single channel makes the two layouts identical, and then the conversion
                // is one straight run of samples.
                const NanRule rule = p.ch == 1 ? NanRule::Contiguous : NanRule::Strided;
                const ConvertOneFn convert = ScalarRule(dst.f, src.f, rule);
                for (unsigned long c = 0; c < p.ch; ++c) {
                    for (unsigned long f = 0; f < p.frames; ++f) {
                        // With 3 frames of 2 channels, channel 1 of frame 2 moves from interleaved
                        // index 2 * 2 + 1 = 5 to planar index 1 * 3 + 2 = 5, while channel 1 of
                        // frame 0 moves from index 1 to index 3.
                        convert(dst.At(c * p.frames + f), src.At(f * p.ch + c));
                    }
                }
                return 1;
            });
        ExpectLevelsAgree(
            "P2I " + what, p.count, p.count, rng, p,
            []<class D, class S>(Level level, D* dst, const S* src, const Params& p) -> unsigned long {
                constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                switch (level) {
                case kTyped:
                    dsp::CopyConvertPlanarToInterleaved(dst, src, p.frames, p.ch);
                    return 1;
                case kDstTyped:
                    return dsp::CopyConvertPlanarToInterleaved<D>(dst, src, p.frames, p.ch, s.bits,
                                                                  s.isFloat);
                case kSrcTyped:
                    return dsp::CopyConvertPlanarToInterleaved<S>(dst, d.bits, d.isFloat, src, p.frames,
                                                                  p.ch);
                case kEntry:
                    return dsp::CopyConvertPlanarToInterleaved(dst, d.bits, d.isFloat, src, p.frames, p.ch,
                                                               s.bits, s.isFloat);
                }
                return 0;
            },
            [](Out dst, In src, const Params& p) -> unsigned long {
                const NanRule rule = p.ch == 1 ? NanRule::Contiguous : NanRule::Strided;
                const ConvertOneFn convert = ScalarRule(dst.f, src.f, rule);
                for (unsigned long c = 0; c < p.ch; ++c) {
                    for (unsigned long f = 0; f < p.frames; ++f) {
                        // The same two index formulas as in the model above with source and
                        // destination exchanged, so the pair of conversions are inverses in
                        // layout.
                        convert(dst.At(f * p.ch + c), src.At(c * p.frames + f));
                    }
                }
                return 1;
            });
    }
}

TEST(DispatchLevels, LayoutConversionsAtOffsets)
{
    std::mt19937 rng(3);
    for (int i = 0; i < kShapes; ++i) {
        Params p;
        p.ch = RandomChannels(rng);
        p.planeLength = RandomFrames(rng);
        // The length is drawn first because the offset is chosen relative to it, including values
        // at or just past its end.
        p.planeOffset = RandomOffset(p.planeLength, rng);
        p.frames = RandomFrames(rng);
        const std::string what = "ch " + std::to_string(p.ch) + " len " + std::to_string(p.planeLength) +
                                 " off " + std::to_string(p.planeOffset) + " frames " +
                                 std::to_string(p.frames);
        // The interleaved side holds frames * ch samples and the planar side planeLength * ch.
        // Here the planes are the source; the call for the other direction swaps the two sizes.
        ExpectLevelsAgree(
            "P2I offset " + what, p.frames * p.ch, p.planeLength * p.ch, rng, p,
            []<class D, class S>(Level level, D* dst, const S* src, const Params& p) -> unsigned long {
                constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                switch (level) {
                case kTyped:
                    return dsp::CopyConvertPlanarToInterleavedWithOffset<D, S>(
                        dst, p.frames, src, p.planeOffset, p.planeLength, p.ch);
                case kDstTyped:
                    return dsp::CopyConvertPlanarToInterleavedWithOffset<D>(
                        dst, p.frames, src, s.bits, s.isFloat, p.planeOffset, p.planeLength, p.ch);
                case kSrcTyped:
                    return dsp::CopyConvertPlanarToInterleavedWithOffset<S>(
                        dst, d.bits, d.isFloat, p.frames, src, p.planeOffset, p.planeLength, p.ch);
                case kEntry:
                    return dsp::CopyConvertPlanarToInterleavedWithOffset(dst, d.bits, d.isFloat, p.frames,
                                                                         src, s.bits, s.isFloat,
                                                                         p.planeOffset, p.planeLength, p.ch);
                }
                return 0;
            },
            [](Out dst, In src, const Params& p) {
                return ModelPlanarToInterleavedWithOffset(dst, p.frames, src, p.planeOffset, p.planeLength,
                                                          p.ch);
            });
        // The same shape is used again with the roles exchanged: planeOffset and planeLength now
        // describe the destination, and the rest of each plane has to survive unchanged.
        ExpectLevelsAgree(
            "I2P offset " + what, p.planeLength * p.ch, p.frames * p.ch, rng, p,
            []<class D, class S>(Level level, D* dst, const S* src, const Params& p) -> unsigned long {
                constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                switch (level) {
                case kTyped:
                    return dsp::CopyConvertInterleavedToPlanarWithOffset(dst, p.planeOffset, p.planeLength,
                                                                         src, p.frames, p.ch);
                case kDstTyped:
                    return dsp::CopyConvertInterleavedToPlanarWithOffset<D>(
                        dst, p.planeOffset, p.planeLength, src, s.bits, s.isFloat, p.frames, p.ch);
                case kSrcTyped:
                    return dsp::CopyConvertInterleavedToPlanarWithOffset<S>(
                        dst, d.bits, d.isFloat, p.planeOffset, p.planeLength, src, p.frames, p.ch);
                case kEntry:
                    return dsp::CopyConvertInterleavedToPlanarWithOffset(dst, d.bits, d.isFloat,
                                                                         p.planeOffset, p.planeLength, src,
                                                                         s.bits, s.isFloat, p.frames, p.ch);
                }
                return 0;
            },
            [](Out dst, In src, const Params& p) {
                return ModelInterleavedToPlanarWithOffset(dst, p.planeOffset, p.planeLength, src, p.frames,
                                                          p.ch);
            });
    }
}

TEST(DispatchLevels, PlanarConversionAtOffsets)
{
    std::mt19937 rng(4);
    for (int i = 0; i < kShapes; ++i) {
        Params p;
        p.ch = RandomChannels(rng);
        p.dLen = RandomFrames(rng);
        // Independent draws would rarely produce equal planes. Every fourth shape therefore gets
        // equal lengths and, two lines below, a source offset of 0, while the destination offset
        // stays random.
        p.sLen = i % 4 == 0 ? p.dLen : RandomFrames(rng);
        p.dOff = RandomOffset(p.dLen, rng);
        p.sOff = i % 4 == 0 ? 0 : RandomOffset(p.sLen, rng);
        // Every third shape asks for the full destination length. At i = 0, 12, 24 and 36 this
        // meets the equal lengths above, so a destination offset of 0 then makes it a copy of
        // complete planes.
        p.frames = i % 3 == 0 ? p.dLen : RandomFrames(rng);
        ExpectLevelsAgree(
            "planar offset ch " + std::to_string(p.ch), p.dLen * p.ch, p.sLen * p.ch, rng, p,
            []<class D, class S>(Level level, D* dst, const S* src, const Params& p) -> unsigned long {
                constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                switch (level) {
                case kTyped:
                    return dsp::CopyConvertPlanarWithOffset(dst, p.dOff, p.dLen, src, p.sOff, p.sLen, p.ch,
                                                            p.frames);
                case kDstTyped:
                    return dsp::CopyConvertPlanarWithOffset<D>(dst, p.dOff, p.dLen, src, s.bits, s.isFloat,
                                                               p.sOff, p.sLen, p.ch, p.frames);
                case kSrcTyped:
                    return dsp::CopyConvertPlanarWithOffset<S>(dst, d.bits, d.isFloat, p.dOff, p.dLen, src,
                                                               p.sOff, p.sLen, p.ch, p.frames);
                case kEntry:
                    return dsp::CopyConvertPlanarWithOffset(dst, d.bits, d.isFloat, p.dOff, p.dLen, src,
                                                            s.bits, s.isFloat, p.sOff, p.sLen, p.ch,
                                                            p.frames);
                }
                return 0;
            },
            [](Out dst, In src, const Params& p) {
                // Passing one channel count for both sides means every destination channel has a
                // source channel.
                return ModelPlanarAudio(dst, p.dOff, p.dLen, p.ch, src, p.sOff, p.sLen, p.ch, p.frames);
            });
    }
}

// One shape feeds four families that may change the channel count. Each reads only its own part:
// the interleaved copy ignores both offsets, and the frame limit concerns the copy between planes
// alone.
TEST(DispatchLevels, AudioBlockCopies)
{
    std::mt19937 rng(5);
    for (int i = 0; i < kShapes; ++i) {
        Params p;
        p.dCh = RandomChannels(rng);
        // Equal channel counts are forced on every third shape because they select a different
        // rule in the interleaved model and would otherwise depend on chance.
        p.sCh = i % 3 == 0 ? p.dCh : RandomChannels(rng);
        p.dLen = RandomFrames(rng);
        p.sLen = RandomFrames(rng);
        p.dOff = RandomOffset(p.dLen, rng);
        p.sOff = RandomOffset(p.sLen, rng);
        // No drawn length exceeds 300, so 1000 leaves the buffers themselves to limit the copy.
        p.frames = i % 4 == 0 ? 1000 : RandomFrames(rng);
        const std::string what = "dCh " + std::to_string(p.dCh) + " sCh " + std::to_string(p.sCh) + " dLen " +
                                 std::to_string(p.dLen) + " sLen " + std::to_string(p.sLen) + " dOff " +
                                 std::to_string(p.dOff) + " sOff " + std::to_string(p.sOff);
        // Lengths serve as frame counts here, so each buffer holds its own length times its own
        // channel count. The same sizes fit all four families below, planar or interleaved.
        ExpectLevelsAgree(
            "interleaved audio " + what, p.dLen * p.dCh, p.sLen * p.sCh, rng, p,
            []<class D, class S>(Level level, D* dst, const S* src, const Params& p) -> unsigned long {
                constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                switch (level) {
                case kTyped:
                    return dsp::CopyConvertInterleavedAudio(dst, p.dLen, p.dCh, src, p.sLen, p.sCh);
                case kDstTyped:
                    return dsp::CopyConvertInterleavedAudio<D>(dst, p.dLen, p.dCh, src, s.bits, s.isFloat,
                                                               p.sLen, p.sCh);
                case kSrcTyped:
                    return dsp::CopyConvertInterleavedAudio<S>(dst, d.bits, d.isFloat, p.dLen, p.dCh, src,
                                                               p.sLen, p.sCh);
                case kEntry:
                    return dsp::CopyConvertInterleavedAudio(dst, d.bits, d.isFloat, p.dLen, p.dCh, src,
                                                            s.bits, s.isFloat, p.sLen, p.sCh);
                }
                return 0;
            },
            [](Out dst, In src, const Params& p) {
                return ModelInterleavedAudio(dst, p.dLen, p.dCh, src, p.sLen, p.sCh);
            });
        ExpectLevelsAgree(
            "planar audio " + what, p.dLen * p.dCh, p.sLen * p.sCh, rng, p,
            []<class D, class S>(Level level, D* dst, const S* src, const Params& p) -> unsigned long {
                constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                switch (level) {
                case kTyped:
                    return dsp::CopyConvertPlanarAudio(dst, p.dOff, p.dLen, p.dCh, src, p.sOff, p.sLen, p.sCh,
                                                       p.frames);
                case kDstTyped:
                    return dsp::CopyConvertPlanarAudio<D>(dst, p.dOff, p.dLen, p.dCh, src, s.bits, s.isFloat,
                                                          p.sOff, p.sLen, p.sCh, p.frames);
                case kSrcTyped:
                    return dsp::CopyConvertPlanarAudio<S>(dst, d.bits, d.isFloat, p.dOff, p.dLen, p.dCh, src,
                                                          p.sOff, p.sLen, p.sCh, p.frames);
                case kEntry:
                    return dsp::CopyConvertPlanarAudio(dst, d.bits, d.isFloat, p.dOff, p.dLen, p.dCh, src,
                                                       s.bits, s.isFloat, p.sOff, p.sLen, p.sCh, p.frames);
                }
                return 0;
            },
            [](Out dst, In src, const Params& p) {
                return ModelPlanarAudio(dst, p.dOff, p.dLen, p.dCh, src, p.sOff, p.sLen, p.sCh, p.frames);
            });
        ExpectLevelsAgree(
            "interleaved to planar audio " + what, p.dLen * p.dCh, p.sLen * p.sCh, rng, p,
            []<class D, class S>(Level level, D* dst, const S* src, const Params& p) -> unsigned long {
                constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                switch (level) {
                case kTyped:
                    return dsp::CopyConvertInterleavedToPlanarAudio(dst, p.dOff, p.dLen, p.dCh, src, p.sLen,
                                                                    p.sCh);
                case kDstTyped:
                    return dsp::CopyConvertInterleavedToPlanarAudio<D>(dst, p.dOff, p.dLen, p.dCh, src,
                                                                       s.bits, s.isFloat, p.sLen, p.sCh);
                case kSrcTyped:
                    return dsp::CopyConvertInterleavedToPlanarAudio<S>(dst, d.bits, d.isFloat, p.dOff, p.dLen,
                                                                       p.dCh, src, p.sLen, p.sCh);
                case kEntry:
                    return dsp::CopyConvertInterleavedToPlanarAudio(
                        dst, d.bits, d.isFloat, p.dOff, p.dLen, p.dCh, src, s.bits, s.isFloat, p.sLen, p.sCh);
                }
                return 0;
            },
            [](Out dst, In src, const Params& p) {
                return ModelInterleavedToPlanarAudio(dst, p.dOff, p.dLen, p.dCh, src, p.sLen, p.sCh);
            });
        ExpectLevelsAgree(
            "planar to interleaved audio " + what, p.dLen * p.dCh, p.sLen * p.sCh, rng, p,
            []<class D, class S>(Level level, D* dst, const S* src, const Params& p) -> unsigned long {
                constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                switch (level) {
                case kTyped:
                    return dsp::CopyConvertPlanarToInterleavedAudio(dst, p.dLen, p.dCh, src, p.sOff, p.sLen,
                                                                    p.sCh);
                case kDstTyped:
                    return dsp::CopyConvertPlanarToInterleavedAudio<D>(dst, p.dLen, p.dCh, src, s.bits,
                                                                       s.isFloat, p.sOff, p.sLen, p.sCh);
                case kSrcTyped:
                    return dsp::CopyConvertPlanarToInterleavedAudio<S>(dst, d.bits, d.isFloat, p.dLen, p.dCh,
                                                                       src, p.sOff, p.sLen, p.sCh);
                case kEntry:
                    return dsp::CopyConvertPlanarToInterleavedAudio(
                        dst, d.bits, d.isFloat, p.dLen, p.dCh, src, s.bits, s.isFloat, p.sOff, p.sLen, p.sCh);
                }
                return 0;
            },
            [](Out dst, In src, const Params& p) {
                return ModelPlanarToInterleavedAudio(dst, p.dLen, p.dCh, src, p.sOff, p.sLen, p.sCh);
            });
    }
}

// Checks the routine that receives the layout of each side as an argument. Its model reduces every
// combination to one of the four block models.
TEST(DispatchLevels, CopyByChannelPlacement)
{
    std::mt19937 rng(6);
    using P = AudioChannelPlacement;
    // Twice the usual number of shapes, as they are shared among four layout combinations: 80
    // shapes give 20 for each.
    for (int i = 0; i < 2 * kShapes; ++i) {
        Params p;
        p.dCh = RandomChannels(rng);
        p.sCh = i % 3 == 0 ? p.dCh : RandomChannels(rng);
        p.dLen = RandomFrames(rng);
        p.sLen = RandomFrames(rng);
        p.dOff = RandomOffset(p.dLen, rng);
        p.sOff = RandomOffset(p.sLen, rng);
        p.frames = i % 4 == 0 ? 1000 : RandomFrames(rng);
        // Together with the next line this walks through all combinations: i = 0, 1, 2, 3 gives
        // destination and source values (0,0), (1,0), (0,1), (1,1). The casts depend on the two
        // placements having the values 0 and 1.
        p.dP = static_cast<P>(i % 2);
        p.sP = static_cast<P>(i / 2 % 2);
        // The number in the message identifies the combination: its low bit is the destination
        // placement and its next bit the source placement.
        ExpectLevelsAgree(
            "placement " + std::to_string(i % 4), p.dLen * p.dCh, p.sLen * p.sCh, rng, p,
            []<class D, class S>(Level level, D* dst, const S* src, const Params& p) -> unsigned long {
                constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                switch (level) {
                case kTyped:
                    return dsp::CopyConvertAudio(dst, p.dOff, p.dLen, p.dCh, p.dP, src, p.sOff, p.sLen, p.sCh,
                                                 p.sP, p.frames);
                case kDstTyped:
                    return dsp::CopyConvertAudio<D>(dst, p.dOff, p.dLen, p.dCh, p.dP, src, s.bits, s.isFloat,
                                                    p.sOff, p.sLen, p.sCh, p.sP, p.frames);
                case kSrcTyped:
                    return dsp::CopyConvertAudio<S>(dst, d.bits, d.isFloat, p.dOff, p.dLen, p.dCh, p.dP, src,
                                                    p.sOff, p.sLen, p.sCh, p.sP, p.frames);
                case kEntry:
                    return dsp::CopyConvertAudio(dst, d.bits, d.isFloat, p.dOff, p.dLen, p.dCh, p.dP, src,
                                                 s.bits, s.isFloat, p.sOff, p.sLen, p.sCh, p.sP, p.frames);
                }
                return 0;
            },
            [](Out dst, In src, const Params& p) -> unsigned long {
                // This has to precede the subtractions and the shifted pointers below, which make
                // sense only for offsets inside their lengths.
                if (p.dOff >= p.dLen || p.sOff >= p.sLen) {
                    return 0;
                }
                // An interleaved model has no parameter for a frame limit, so the limit is folded
                // into the frame count it is given.
                const unsigned long dFrames = std::min(p.frames, p.dLen - p.dOff);
                const unsigned long sFrames = std::min(p.frames, p.sLen - p.sOff);
                if (p.dP == P::Planar && p.sP == P::Planar) {
                    return ModelPlanarAudio(dst, p.dOff, p.dLen, p.dCh, src, p.sOff, p.sLen, p.sCh, p.frames);
                }
                if (p.dP == P::Planar) {
                    // The interleaved source has no offset parameter either, so its start moves
                    // forward by sOff whole frames, which is sOff * sCh samples. The planar side
                    // keeps dOff and dLen, because they determine where each plane starts.
                    return ModelInterleavedToPlanarAudio(dst, p.dOff, p.dLen, p.dCh,
                                                         In{src.f, src.At(p.sOff * p.sCh)}, sFrames, p.sCh);
                }
                if (p.sP == P::Planar) {
                    // Here the destination is the shifted side, by dOff * dCh samples, and dFrames
                    // carries the limit. The source planes keep their offset, which the model also
                    // needs to choose its rule.
                    return ModelPlanarToInterleavedAudio(Out{dst.f, dst.At(p.dOff * p.dCh)}, dFrames, p.dCh,
                                                         src, p.sOff, p.sLen, p.sCh);
                }
                // Limiting one side is enough, since the model takes the smaller count: with
                // frames 5, 8 frames left in the destination and 9 in the source, dFrames is 5 and
                // the minimum of 5 and 9 is 5.
                return ModelInterleavedAudio(Out{dst.f, dst.At(p.dOff * p.dCh)}, dFrames, p.dCh,
                                             In{src.f, src.At(p.sOff * p.sCh)}, p.sLen - p.sOff, p.sCh);
            });
    }
}

// There is no separate model for zeroing: the typed routine supplies the expected bytes, and the
// run-time entry has to reproduce them.
TEST(DispatchLevels, ZeroingEntriesMatchTypedRoutines)
{
    std::mt19937 rng(7);
    for (int i = 0; i < kShapes; ++i) {
        const unsigned long frames = RandomFrames(rng), length = RandomFrames(rng);
        const unsigned long offset = RandomOffset(length, rng);
        const unsigned int ch = RandomChannels(rng);
        // Every fifth shape sets all 32 bits, a value that random draws would practically never
        // give; the others take the generator's raw output.
        const unsigned int mask = i % 5 == 0 ? 0xFFFFFFFFu : static_cast<unsigned int>(rng());
        ForEachSampleType([&](auto t) {
            using T = typename decltype(t)::type;
            const Format f = FormatOf<T>();
            // One buffer size serves both kinds of routine, those working on frames and those
            // working inside length, so it takes the larger of the two. The extra sample keeps the
            // size above zero for empty shapes.
            const std::size_t count = std::max(frames, length) * ch + 1;
            const Bytes init = RandomSamples(f, count, rng);
            // Runs the typed and the entry form on separate copies of the same random bytes, so
            // samples that should be left alone are compared along with the zeroed ones.
            const auto check = [&](const char* what, auto typed, auto entry) {
                Bytes want = init, got = init;
                typed(reinterpret_cast<T*>(want.data()));
                // The entry must report success for every shape, including those with no channels
                // or an offset past the length.
                EXPECT_TRUE(entry(static_cast<void*>(got.data())));
                EXPECT_TRUE(got == want) << what << " " << Name(f);
            };
            check(
                "interleaved", [&](T* p) { dsp::ZeroInterleavedSamples(p, frames, ch, mask); },
                [&](void* p) { return dsp::ZeroInterleavedSamples(p, f.bits, f.isFloat, frames, ch, mask); });
            check(
                "planar", [&](T* p) { dsp::ZeroPlanarSamples(p, frames, ch, mask); },
                [&](void* p) { return dsp::ZeroPlanarSamples(p, f.bits, f.isFloat, frames, ch, mask); });
            // The forms with an offset take no mask, so they depend on the offset, frames, length
            // and channel count only.
            check(
                "interleaved offset",
                [&](T* p) { dsp::ZeroInterleavedSamplesWithOffset(p, offset, frames, length, ch); },
                [&](void* p) {
                    return dsp::ZeroInterleavedSamplesWithOffset(p, f.bits, f.isFloat, offset, frames, length,
                                                                 ch);
                });
            check(
                "planar offset",
                [&](T* p) { dsp::ZeroPlanarSamplesWithOffset(p, offset, frames, length, ch); },
                [&](void* p) {
                    return dsp::ZeroPlanarSamplesWithOffset(p, f.bits, f.isFloat, offset, frames, length, ch);
                });
        });
    }
}

// Shapes long enough that a layout change with a type change runs over several scratch blocks, with
// channel counts that take the register tiles, their edges and more than one channel group; the block
// copies also drop or add channels, which moves part of the frames only.
TEST(DispatchLevels, LayoutChangesAcrossScratchBlocks)
{
    // the entry passes through both dispatchers to the typed routine; the short shapes cover the rest
    static constexpr Level kEntryOnly[] = {kEntry};
    std::mt19937 rng(8);
    // These counts lie on either side of 32, which also caps the divisor in the frame count below.
    for (const unsigned int ch : {2u, 40u}) {
        Params p;
        p.ch = ch;
        // Gives 16384 / 2 + 5 = 8197 frames for 2 channels and 16384 / 32 + 5 = 517 for 40. The 5
        // extra frames keep the count from being a round multiple, so a short remainder is left at
        // the end.
        p.frames = 16384 / std::min(ch, 32u) + 5;
        p.count = p.frames * ch;
        const std::string what = "frames " + std::to_string(p.frames) + " ch " + std::to_string(ch);
        // The level parameter has no name because kEntryOnly limits the run to the one level this
        // lambda calls.
        ExpectLevelsAgree(
            "I2P " + what, p.count, p.count, rng, p,
            []<class D, class S>(Level, D* dst, const S* src, const Params& p) -> unsigned long {
                constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                return dsp::CopyConvertInterleavedToPlanar(dst, d.bits, d.isFloat, src, p.frames, p.ch,
                                                           s.bits, s.isFloat);
            },
            [](Out dst, In src, const Params& p) {
                // The model with offsets, given offset 0 and planes as long as the frame count,
                // describes the whole-buffer conversion. It returns a frame count while the entry
                // returns success, so any nonzero count is turned into 1. That works because no
                // shape here is empty.
                return ModelInterleavedToPlanarWithOffset(dst, 0, p.frames, src, p.frames, p.ch) != 0 ? 1ul
                                                                                                      : 0ul;
            },
            kEntryOnly);
        ExpectLevelsAgree(
            "P2I " + what, p.count, p.count, rng, p,
            []<class D, class S>(Level, D* dst, const S* src, const Params& p) -> unsigned long {
                constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                return dsp::CopyConvertPlanarToInterleaved(dst, d.bits, d.isFloat, src, p.frames, p.ch,
                                                           s.bits, s.isFloat);
            },
            [](Out dst, In src, const Params& p) {
                // The same conversion of a frame count into a success value, with offset 0 on the
                // source planes this time.
                return ModelPlanarToInterleavedWithOffset(dst, p.frames, src, 0, p.frames, p.ch) != 0 ? 1ul
                                                                                                      : 0ul;
            },
            kEntryOnly);
        {
            // planes from part of the frames, and frames with channels to spare
            Params fewer = p, more = p;
            // For 40 channels this gives 21 planes, so 19 channels of every frame are skipped. For
            // 2 channels it gives 2, and all are used.
            fewer.dCh = ch / 2 + 1;
            // One channel more than the source has, 3 or 41, so the last sample of every frame has
            // to come out as silence.
            more.dCh = ch + 1;
            // The source size stays p.count because the source keeps all ch channels; only the
            // destination is sized by dCh. Inside the lambdas p is the modified copy, where ch is
            // still the source count.
            ExpectLevelsAgree(
                "I2P audio to " + std::to_string(fewer.dCh) + " " + what, p.frames * fewer.dCh, p.count, rng,
                fewer,
                []<class D, class S>(Level, D* dst, const S* src, const Params& p) -> unsigned long {
                    constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                    return dsp::CopyConvertInterleavedToPlanarAudio(
                        dst, d.bits, d.isFloat, 0, p.frames, p.dCh, src, s.bits, s.isFloat, p.frames, p.ch);
                },
                [](Out dst, In src, const Params& p) {
                    return ModelInterleavedToPlanarAudio(dst, 0, p.frames, p.dCh, src, p.frames, p.ch);
                },
                kEntryOnly);
            // The destination is larger than the source here, at 8197 * 3 samples against 8197 * 2
            // for the stereo shape.
            ExpectLevelsAgree(
                "P2I audio to " + std::to_string(more.dCh) + " " + what, p.frames * more.dCh, p.count, rng,
                more,
                []<class D, class S>(Level, D* dst, const S* src, const Params& p) -> unsigned long {
                    constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                    return dsp::CopyConvertPlanarToInterleavedAudio(
                        dst, d.bits, d.isFloat, p.frames, p.dCh, src, s.bits, s.isFloat, 0, p.frames, p.ch);
                },
                [](Out dst, In src, const Params& p) {
                    return ModelPlanarToInterleavedAudio(dst, p.frames, p.dCh, src, 0, p.frames, p.ch);
                },
                kEntryOnly);
        }
    }
}
