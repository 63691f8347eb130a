// Every level of every conversion family against the typed routine, and the typed routine against a
// plain model of the family, on random shapes (zero and one frame, zero channels and more than 32
// included) for all 36 type pairs.
#include "dsp/block_copy.h"
#include "dsp/convert_offset.h"
#include "dsp/convert_samples.h"
#include "dsp/element_conversion.h"
#include "dsp/sample_test_util.h"
#include "dsp/zero_samples.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace dsptest;
using dsp::AudioChannelPlacement;
using dsp::NanRule;

namespace {

constexpr int kShapes = 40;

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

unsigned int RandomChannels(std::mt19937& rng)
{
    static constexpr unsigned int choices[] = {0, 1, 1, 2, 2, 2, 3, 4, 5, 8, 40};
    return choices[std::uniform_int_distribution<std::size_t>(0, std::size(choices) - 1)(rng)];
}

// An offset inside the length most of the time, at or beyond it sometimes.
unsigned long RandomOffset(unsigned long length, std::mt19937& rng)
{
    if (std::uniform_int_distribution<int>(0, 7)(rng) == 0) {
        return length + std::uniform_int_distribution<unsigned long>(0, 2)(rng);
    }
    if (length == 0 || std::uniform_int_distribution<int>(0, 2)(rng) == 0) {
        return 0;
    }
    return std::uniform_int_distribution<unsigned long>(0, length - 1)(rng);
}

template <class D, class S> D Conv(S x, NanRule rule)
{
    return rule == NanRule::Contiguous ? dsp::ConvertSample<D, S>(x) : dsp::ConvertSampleStrided<D, S>(x);
}

template <class D, class S>
unsigned long ModelPlanarToInterleavedWithOffset(D* dst, unsigned long dstFrames, const S* src,
                                                 unsigned long srcOffset, unsigned long srcLength,
                                                 unsigned int ch)
{
    if (ch == 0 || srcLength == 0 || dstFrames == 0 || srcOffset >= srcLength) {
        return 0;
    }
    const unsigned long n = std::min(dstFrames, srcLength - srcOffset);
    const NanRule rule = srcOffset == 0 && n == srcLength && ch == 1 ? NanRule::Contiguous : NanRule::Strided;
    for (unsigned long c = 0; c < ch; ++c) {
        for (unsigned long k = 0; k < n; ++k) {
            dst[k * ch + c] = Conv<D>(src[c * srcLength + srcOffset + k], rule);
        }
    }
    return n;
}

template <class D, class S>
unsigned long ModelInterleavedToPlanarWithOffset(D* dst, unsigned long dstOffset, unsigned long dstLength,
                                                 const S* src, unsigned long srcFrames, unsigned int ch)
{
    if (ch == 0 || srcFrames == 0 || dstLength == 0 || dstOffset >= dstLength) {
        return 0;
    }
    const unsigned long n = std::min(srcFrames, dstLength - dstOffset);
    const NanRule rule = ch == 1 ? NanRule::Contiguous : NanRule::Strided;
    for (unsigned long c = 0; c < ch; ++c) {
        for (unsigned long k = 0; k < n; ++k) {
            dst[c * dstLength + dstOffset + k] = Conv<D>(src[k * ch + c], rule);
        }
    }
    return n;
}

template <class D, class S>
unsigned long ModelPlanarAudio(D* dst, unsigned long dOff, unsigned long dLen, unsigned int dCh, const S* src,
                               unsigned long sOff, unsigned long sLen, unsigned int sCh, unsigned long frames)
{
    if (sCh == 0 || dCh == 0 || sLen == 0 || dLen == 0 || dOff >= dLen || sOff >= sLen) {
        return 0;
    }
    const unsigned long n = std::min({frames, dLen - dOff, sLen - sOff});
    for (unsigned long c = 0; c < dCh; ++c) {
        for (unsigned long k = 0; k < n; ++k) {
            dst[c * dLen + dOff + k] =
                c < sCh ? dsp::ConvertSample<D>(src[c * sLen + sOff + k]) : dsp::SampleSilence<D>();
        }
    }
    return n;
}

template <class D, class S>
unsigned long ModelInterleavedAudio(D* dst, unsigned long dFrames, unsigned int dCh, const S* src,
                                    unsigned long sFrames, unsigned int sCh)
{
    if (sCh == 0 || dCh == 0 || sFrames == 0 || dFrames == 0) {
        return 0;
    }
    const unsigned long n = std::min(dFrames, sFrames);
    const NanRule rule = sCh == dCh ? NanRule::Contiguous : NanRule::Strided;
    for (unsigned long f = 0; f < n; ++f) {
        for (unsigned long c = 0; c < dCh; ++c) {
            dst[f * dCh + c] = c < sCh ? Conv<D>(src[f * sCh + c], rule) : dsp::SampleSilence<D>();
        }
    }
    return n;
}

template <class D, class S>
unsigned long ModelInterleavedToPlanarAudio(D* dst, unsigned long dOff, unsigned long dLen, unsigned int dCh,
                                            const S* src, unsigned long sFrames, unsigned int sCh)
{
    if (sCh == 0 || dCh == 0 || sFrames == 0 || dLen == 0 || dOff >= dLen) {
        return 0;
    }
    const unsigned long n = std::min(sFrames, dLen - dOff);
    const NanRule rule = sCh == 1 ? NanRule::Contiguous : NanRule::Strided;
    for (unsigned long c = 0; c < dCh; ++c) {
        for (unsigned long k = 0; k < n; ++k) {
            dst[c * dLen + dOff + k] = c < sCh ? Conv<D>(src[k * sCh + c], rule) : dsp::SampleSilence<D>();
        }
    }
    return n;
}

template <class D, class S>
unsigned long ModelPlanarToInterleavedAudio(D* dst, unsigned long dFrames, unsigned int dCh, const S* src,
                                            unsigned long sOff, unsigned long sLen, unsigned int sCh)
{
    if (sCh == 0 || dCh == 0 || sLen == 0 || dFrames == 0 || sOff >= sLen) {
        return 0;
    }
    const unsigned long n = std::min(dFrames, sLen - sOff);
    const NanRule rule =
        sOff == 0 && n == sLen && dCh == 1 && sCh >= 1 ? NanRule::Contiguous : NanRule::Strided;
    for (unsigned long f = 0; f < n; ++f) {
        for (unsigned long c = 0; c < dCh; ++c) {
            dst[f * dCh + c] = c < sCh ? Conv<D>(src[c * sLen + sOff + f], rule) : dsp::SampleSilence<D>();
        }
    }
    return n;
}

}  // namespace

TEST(DispatchLevels, CopyConvertSamples)
{
    std::mt19937 rng(1);
    for (int i = 0; i < kShapes; ++i) {
        const unsigned long frames = RandomFrames(rng);
        const unsigned int ch = RandomChannels(rng);
        const unsigned long count = frames * ch;
        ExpectLevelsAgree(
            "frames " + std::to_string(frames) + " ch " + std::to_string(ch), count, count, rng,
            [&]<class D, class S>(Level level, D* dst, const S* src) -> unsigned long {
                constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                switch (level) {
                case kTyped:
                    dsp::CopyConvertSamples<D, S>(dst, src, count);
                    return 1;
                case kDstTyped:
                    return dsp::CopyConvertSamples<D>(dst, src, frames, ch, s.bits, s.isFloat);
                case kSrcTyped:
                    return dsp::CopyConvertSamples<S>(dst, d.bits, d.isFloat, src, frames, ch);
                case kEntry:
                    return dsp::CopyConvertSamples(dst, d.bits, d.isFloat, src, s.bits, s.isFloat, frames,
                                                   ch);
                }
                return 0;
            },
            [&]<class D, class S>(D* dst, const S* src) -> unsigned long {
                for (unsigned long k = 0; k < count; ++k) {
                    dst[k] = dsp::ConvertSample<D>(src[k]);
                }
                return 1;
            });
    }
}

TEST(DispatchLevels, WholeBufferLayoutConversions)
{
    std::mt19937 rng(2);
    for (int i = 0; i < kShapes; ++i) {
        const unsigned long frames = RandomFrames(rng);
        const unsigned int ch = RandomChannels(rng);
        const unsigned long count = frames * ch;
        const std::string what = "frames " + std::to_string(frames) + " ch " + std::to_string(ch);
        const NanRule rule = ch == 1 ? NanRule::Contiguous : NanRule::Strided;
        ExpectLevelsAgree(
            "I2P " + what, count, count, rng,
            [&]<class D, class S>(Level level, D* dst, const S* src) -> unsigned long {
                constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                switch (level) {
                case kTyped:
                    dsp::CopyConvertInterleavedToPlanar(dst, src, frames, ch);
                    return 1;
                case kDstTyped:
                    return dsp::CopyConvertInterleavedToPlanar<D>(dst, src, frames, ch, s.bits, s.isFloat);
                case kSrcTyped:
                    return dsp::CopyConvertInterleavedToPlanar<S>(dst, d.bits, d.isFloat, src, frames, ch);
                case kEntry:
                    return dsp::CopyConvertInterleavedToPlanar(dst, d.bits, d.isFloat, src, frames, ch,
                                                               s.bits, s.isFloat);
                }
                return 0;
            },
            [&]<class D, class S>(D* dst, const S* src) -> unsigned long {
                for (unsigned long c = 0; c < ch; ++c) {
                    for (unsigned long f = 0; f < frames; ++f) {
                        dst[c * frames + f] = Conv<D>(src[f * ch + c], rule);
                    }
                }
                return 1;
            });
        ExpectLevelsAgree(
            "P2I " + what, count, count, rng,
            [&]<class D, class S>(Level level, D* dst, const S* src) -> unsigned long {
                constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                switch (level) {
                case kTyped:
                    dsp::CopyConvertPlanarToInterleaved(dst, src, frames, ch);
                    return 1;
                case kDstTyped:
                    return dsp::CopyConvertPlanarToInterleaved<D>(dst, src, frames, ch, s.bits, s.isFloat);
                case kSrcTyped:
                    return dsp::CopyConvertPlanarToInterleaved<S>(dst, d.bits, d.isFloat, src, frames, ch);
                case kEntry:
                    return dsp::CopyConvertPlanarToInterleaved(dst, d.bits, d.isFloat, src, frames, ch,
                                                               s.bits, s.isFloat);
                }
                return 0;
            },
            [&]<class D, class S>(D* dst, const S* src) -> unsigned long {
                for (unsigned long c = 0; c < ch; ++c) {
                    for (unsigned long f = 0; f < frames; ++f) {
                        dst[f * ch + c] = Conv<D>(src[c * frames + f], rule);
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
        const unsigned int ch = RandomChannels(rng);
        const unsigned long planeLength = RandomFrames(rng);
        const unsigned long planeOffset = RandomOffset(planeLength, rng);
        const unsigned long frames = RandomFrames(rng);
        const std::string what = "ch " + std::to_string(ch) + " len " + std::to_string(planeLength) +
                                 " off " + std::to_string(planeOffset) + " frames " + std::to_string(frames);
        ExpectLevelsAgree(
            "P2I offset " + what, frames * ch, planeLength * ch, rng,
            [&]<class D, class S>(Level level, D* dst, const S* src) -> unsigned long {
                constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                switch (level) {
                case kTyped:
                    return dsp::CopyConvertPlanarToInterleavedWithOffset<D, S>(dst, frames, src, planeOffset,
                                                                               planeLength, ch);
                case kDstTyped:
                    return dsp::CopyConvertPlanarToInterleavedWithOffset<D>(
                        dst, frames, src, s.bits, s.isFloat, planeOffset, planeLength, ch);
                case kSrcTyped:
                    return dsp::CopyConvertPlanarToInterleavedWithOffset<S>(
                        dst, d.bits, d.isFloat, frames, src, planeOffset, planeLength, ch);
                case kEntry:
                    return dsp::CopyConvertPlanarToInterleavedWithOffset(
                        dst, d.bits, d.isFloat, frames, src, s.bits, s.isFloat, planeOffset, planeLength, ch);
                }
                return 0;
            },
            [&]<class D, class S>(D* dst, const S* src) {
                return ModelPlanarToInterleavedWithOffset(dst, frames, src, planeOffset, planeLength, ch);
            });
        ExpectLevelsAgree(
            "I2P offset " + what, planeLength * ch, frames * ch, rng,
            [&]<class D, class S>(Level level, D* dst, const S* src) -> unsigned long {
                constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                switch (level) {
                case kTyped:
                    return dsp::CopyConvertInterleavedToPlanarWithOffset(dst, planeOffset, planeLength, src,
                                                                         frames, ch);
                case kDstTyped:
                    return dsp::CopyConvertInterleavedToPlanarWithOffset<D>(
                        dst, planeOffset, planeLength, src, s.bits, s.isFloat, frames, ch);
                case kSrcTyped:
                    return dsp::CopyConvertInterleavedToPlanarWithOffset<S>(
                        dst, d.bits, d.isFloat, planeOffset, planeLength, src, frames, ch);
                case kEntry:
                    return dsp::CopyConvertInterleavedToPlanarWithOffset(
                        dst, d.bits, d.isFloat, planeOffset, planeLength, src, s.bits, s.isFloat, frames, ch);
                }
                return 0;
            },
            [&]<class D, class S>(D* dst, const S* src) {
                return ModelInterleavedToPlanarWithOffset(dst, planeOffset, planeLength, src, frames, ch);
            });
    }
}

TEST(DispatchLevels, PlanarConversionAtOffsets)
{
    std::mt19937 rng(4);
    for (int i = 0; i < kShapes; ++i) {
        const unsigned int ch = RandomChannels(rng);
        const unsigned long dLen = RandomFrames(rng), sLen = i % 4 == 0 ? dLen : RandomFrames(rng);
        const unsigned long dOff = RandomOffset(dLen, rng), sOff = i % 4 == 0 ? 0 : RandomOffset(sLen, rng);
        const unsigned long frames = i % 3 == 0 ? dLen : RandomFrames(rng);
        ExpectLevelsAgree(
            "planar offset ch " + std::to_string(ch), dLen * ch, sLen * ch, rng,
            [&]<class D, class S>(Level level, D* dst, const S* src) -> unsigned long {
                constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                switch (level) {
                case kTyped:
                    return dsp::CopyConvertPlanarWithOffset(dst, dOff, dLen, src, sOff, sLen, ch, frames);
                case kDstTyped:
                    return dsp::CopyConvertPlanarWithOffset<D>(dst, dOff, dLen, src, s.bits, s.isFloat, sOff,
                                                               sLen, ch, frames);
                case kSrcTyped:
                    return dsp::CopyConvertPlanarWithOffset<S>(dst, d.bits, d.isFloat, dOff, dLen, src, sOff,
                                                               sLen, ch, frames);
                case kEntry:
                    return dsp::CopyConvertPlanarWithOffset(dst, d.bits, d.isFloat, dOff, dLen, src, s.bits,
                                                            s.isFloat, sOff, sLen, ch, frames);
                }
                return 0;
            },
            [&]<class D, class S>(D* dst, const S* src) {
                return ModelPlanarAudio(dst, dOff, dLen, ch, src, sOff, sLen, ch, frames);
            });
    }
}

TEST(DispatchLevels, AudioBlockCopies)
{
    std::mt19937 rng(5);
    for (int i = 0; i < kShapes; ++i) {
        const unsigned int dCh = RandomChannels(rng), sCh = i % 3 == 0 ? dCh : RandomChannels(rng);
        const unsigned long dLen = RandomFrames(rng), sLen = RandomFrames(rng);
        const unsigned long dOff = RandomOffset(dLen, rng), sOff = RandomOffset(sLen, rng);
        const unsigned long frames = i % 4 == 0 ? 1000 : RandomFrames(rng);
        const std::string what = "dCh " + std::to_string(dCh) + " sCh " + std::to_string(sCh) + " dLen " +
                                 std::to_string(dLen) + " sLen " + std::to_string(sLen) + " dOff " +
                                 std::to_string(dOff) + " sOff " + std::to_string(sOff);
        ExpectLevelsAgree(
            "interleaved audio " + what, dLen * dCh, sLen * sCh, rng,
            [&]<class D, class S>(Level level, D* dst, const S* src) -> unsigned long {
                constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                switch (level) {
                case kTyped:
                    return dsp::CopyConvertInterleavedAudio(dst, dLen, dCh, src, sLen, sCh);
                case kDstTyped:
                    return dsp::CopyConvertInterleavedAudio<D>(dst, dLen, dCh, src, s.bits, s.isFloat, sLen,
                                                               sCh);
                case kSrcTyped:
                    return dsp::CopyConvertInterleavedAudio<S>(dst, d.bits, d.isFloat, dLen, dCh, src, sLen,
                                                               sCh);
                case kEntry:
                    return dsp::CopyConvertInterleavedAudio(dst, d.bits, d.isFloat, dLen, dCh, src, s.bits,
                                                            s.isFloat, sLen, sCh);
                }
                return 0;
            },
            [&]<class D, class S>(D* dst, const S* src) {
                return ModelInterleavedAudio(dst, dLen, dCh, src, sLen, sCh);
            });
        ExpectLevelsAgree(
            "planar audio " + what, dLen * dCh, sLen * sCh, rng,
            [&]<class D, class S>(Level level, D* dst, const S* src) -> unsigned long {
                constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                switch (level) {
                case kTyped:
                    return dsp::CopyConvertPlanarAudio(dst, dOff, dLen, dCh, src, sOff, sLen, sCh, frames);
                case kDstTyped:
                    return dsp::CopyConvertPlanarAudio<D>(dst, dOff, dLen, dCh, src, s.bits, s.isFloat, sOff,
                                                          sLen, sCh, frames);
                case kSrcTyped:
                    return dsp::CopyConvertPlanarAudio<S>(dst, d.bits, d.isFloat, dOff, dLen, dCh, src, sOff,
                                                          sLen, sCh, frames);
                case kEntry:
                    return dsp::CopyConvertPlanarAudio(dst, d.bits, d.isFloat, dOff, dLen, dCh, src, s.bits,
                                                       s.isFloat, sOff, sLen, sCh, frames);
                }
                return 0;
            },
            [&]<class D, class S>(D* dst, const S* src) {
                return ModelPlanarAudio(dst, dOff, dLen, dCh, src, sOff, sLen, sCh, frames);
            });
        ExpectLevelsAgree(
            "interleaved to planar audio " + what, dLen * dCh, sLen * sCh, rng,
            [&]<class D, class S>(Level level, D* dst, const S* src) -> unsigned long {
                constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                switch (level) {
                case kTyped:
                    return dsp::CopyConvertInterleavedToPlanarAudio(dst, dOff, dLen, dCh, src, sLen, sCh);
                case kDstTyped:
                    return dsp::CopyConvertInterleavedToPlanarAudio<D>(dst, dOff, dLen, dCh, src, s.bits,
                                                                       s.isFloat, sLen, sCh);
                case kSrcTyped:
                    return dsp::CopyConvertInterleavedToPlanarAudio<S>(dst, d.bits, d.isFloat, dOff, dLen,
                                                                       dCh, src, sLen, sCh);
                case kEntry:
                    return dsp::CopyConvertInterleavedToPlanarAudio(dst, d.bits, d.isFloat, dOff, dLen, dCh,
                                                                    src, s.bits, s.isFloat, sLen, sCh);
                }
                return 0;
            },
            [&]<class D, class S>(D* dst, const S* src) {
                return ModelInterleavedToPlanarAudio(dst, dOff, dLen, dCh, src, sLen, sCh);
            });
        ExpectLevelsAgree(
            "planar to interleaved audio " + what, dLen * dCh, sLen * sCh, rng,
            [&]<class D, class S>(Level level, D* dst, const S* src) -> unsigned long {
                constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                switch (level) {
                case kTyped:
                    return dsp::CopyConvertPlanarToInterleavedAudio(dst, dLen, dCh, src, sOff, sLen, sCh);
                case kDstTyped:
                    return dsp::CopyConvertPlanarToInterleavedAudio<D>(dst, dLen, dCh, src, s.bits, s.isFloat,
                                                                       sOff, sLen, sCh);
                case kSrcTyped:
                    return dsp::CopyConvertPlanarToInterleavedAudio<S>(dst, d.bits, d.isFloat, dLen, dCh, src,
                                                                       sOff, sLen, sCh);
                case kEntry:
                    return dsp::CopyConvertPlanarToInterleavedAudio(dst, d.bits, d.isFloat, dLen, dCh, src,
                                                                    s.bits, s.isFloat, sOff, sLen, sCh);
                }
                return 0;
            },
            [&]<class D, class S>(D* dst, const S* src) {
                return ModelPlanarToInterleavedAudio(dst, dLen, dCh, src, sOff, sLen, sCh);
            });
    }
}

TEST(DispatchLevels, CopyByChannelPlacement)
{
    std::mt19937 rng(6);
    using P = AudioChannelPlacement;
    for (int i = 0; i < 2 * kShapes; ++i) {
        const unsigned int dCh = RandomChannels(rng), sCh = i % 3 == 0 ? dCh : RandomChannels(rng);
        const unsigned long dLen = RandomFrames(rng), sLen = RandomFrames(rng);
        const unsigned long dOff = RandomOffset(dLen, rng), sOff = RandomOffset(sLen, rng);
        const unsigned long frames = i % 4 == 0 ? 1000 : RandomFrames(rng);
        const P dP = static_cast<P>(i % 2), sP = static_cast<P>(i / 2 % 2);
        ExpectLevelsAgree(
            "placement " + std::to_string(i % 4), dLen * dCh, sLen * sCh, rng,
            [&]<class D, class S>(Level level, D* dst, const S* src) -> unsigned long {
                constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                switch (level) {
                case kTyped:
                    return dsp::CopyConvertAudio(dst, dOff, dLen, dCh, dP, src, sOff, sLen, sCh, sP, frames);
                case kDstTyped:
                    return dsp::CopyConvertAudio<D>(dst, dOff, dLen, dCh, dP, src, s.bits, s.isFloat, sOff,
                                                    sLen, sCh, sP, frames);
                case kSrcTyped:
                    return dsp::CopyConvertAudio<S>(dst, d.bits, d.isFloat, dOff, dLen, dCh, dP, src, sOff,
                                                    sLen, sCh, sP, frames);
                case kEntry:
                    return dsp::CopyConvertAudio(dst, d.bits, d.isFloat, dOff, dLen, dCh, dP, src, s.bits,
                                                 s.isFloat, sOff, sLen, sCh, sP, frames);
                }
                return 0;
            },
            [&]<class D, class S>(D* dst, const S* src) -> unsigned long {
                if (dOff >= dLen || sOff >= sLen) {
                    return 0;
                }
                const unsigned long dFrames = std::min(frames, dLen - dOff);
                const unsigned long sFrames = std::min(frames, sLen - sOff);
                if (dP == P::Planar && sP == P::Planar) {
                    return ModelPlanarAudio(dst, dOff, dLen, dCh, src, sOff, sLen, sCh, frames);
                }
                if (dP == P::Planar) {
                    return ModelInterleavedToPlanarAudio(dst, dOff, dLen, dCh, src + sOff * sCh, sFrames,
                                                         sCh);
                }
                if (sP == P::Planar) {
                    return ModelPlanarToInterleavedAudio(dst + dOff * dCh, dFrames, dCh, src, sOff, sLen,
                                                         sCh);
                }
                return ModelInterleavedAudio(dst + dOff * dCh, dFrames, dCh, src + sOff * sCh, sLen - sOff,
                                             sCh);
            });
    }
}

TEST(DispatchLevels, ZeroingEntriesMatchTypedRoutines)
{
    std::mt19937 rng(7);
    for (int i = 0; i < kShapes; ++i) {
        const unsigned long frames = RandomFrames(rng), length = RandomFrames(rng);
        const unsigned long offset = RandomOffset(length, rng);
        const unsigned int ch = RandomChannels(rng);
        const unsigned int mask = i % 5 == 0 ? 0xFFFFFFFFu : static_cast<unsigned int>(rng());
        ForEachSampleType([&](auto t) {
            using T = typename decltype(t)::type;
            const Format f = FormatOf<T>();
            const std::size_t count = std::max(frames, length) * ch + 1;
            const Bytes init = RandomSamples(f, count, rng);
            const auto check = [&](const char* what, auto typed, auto entry) {
                Bytes want = init, got = init;
                typed(reinterpret_cast<T*>(want.data()));
                EXPECT_TRUE(entry(static_cast<void*>(got.data())));
                EXPECT_TRUE(got == want) << what << " " << Name(f);
            };
            check(
                "interleaved", [&](T* p) { dsp::ZeroInterleavedSamples(p, frames, ch, mask); },
                [&](void* p) { return dsp::ZeroInterleavedSamples(p, f.bits, f.isFloat, frames, ch, mask); });
            check(
                "planar", [&](T* p) { dsp::ZeroPlanarSamples(p, frames, ch, mask); },
                [&](void* p) { return dsp::ZeroPlanarSamples(p, f.bits, f.isFloat, frames, ch, mask); });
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
    for (const unsigned int ch : {2u, 40u}) {
        const unsigned long frames = 16384 / std::min(ch, 32u) + 5;
        const unsigned long count = frames * ch;
        const std::string what = "frames " + std::to_string(frames) + " ch " + std::to_string(ch);
        ExpectLevelsAgree(
            "I2P " + what, count, count, rng,
            [&]<class D, class S>(Level, D* dst, const S* src) -> unsigned long {
                constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                return dsp::CopyConvertInterleavedToPlanar(dst, d.bits, d.isFloat, src, frames, ch, s.bits,
                                                           s.isFloat);
            },
            [&]<class D, class S>(D* dst, const S* src) {
                return ModelInterleavedToPlanarWithOffset(dst, 0, frames, src, frames, ch) != 0 ? 1ul : 0ul;
            },
            kEntryOnly);
        ExpectLevelsAgree(
            "P2I " + what, count, count, rng,
            [&]<class D, class S>(Level, D* dst, const S* src) -> unsigned long {
                constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                return dsp::CopyConvertPlanarToInterleaved(dst, d.bits, d.isFloat, src, frames, ch, s.bits,
                                                           s.isFloat);
            },
            [&]<class D, class S>(D* dst, const S* src) {
                return ModelPlanarToInterleavedWithOffset(dst, frames, src, 0, frames, ch) != 0 ? 1ul : 0ul;
            },
            kEntryOnly);
        {
            // planes from part of the frames, and frames with channels to spare
            const unsigned int fewer = ch / 2 + 1, more = ch + 1;
            ExpectLevelsAgree(
                "I2P audio to " + std::to_string(fewer) + " " + what, frames * fewer, count, rng,
                [&]<class D, class S>(Level, D* dst, const S* src) -> unsigned long {
                    constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                    return dsp::CopyConvertInterleavedToPlanarAudio(dst, d.bits, d.isFloat, 0, frames, fewer,
                                                                    src, s.bits, s.isFloat, frames, ch);
                },
                [&]<class D, class S>(D* dst, const S* src) {
                    return ModelInterleavedToPlanarAudio(dst, 0, frames, fewer, src, frames, ch);
                },
                kEntryOnly);
            ExpectLevelsAgree(
                "P2I audio to " + std::to_string(more) + " " + what, frames * more, count, rng,
                [&]<class D, class S>(Level, D* dst, const S* src) -> unsigned long {
                    constexpr Format d = FormatOf<D>(), s = FormatOf<S>();
                    return dsp::CopyConvertPlanarToInterleavedAudio(dst, d.bits, d.isFloat, frames, more, src,
                                                                    s.bits, s.isFloat, 0, frames, ch);
                },
                [&]<class D, class S>(D* dst, const S* src) {
                    return ModelPlanarToInterleavedAudio(dst, frames, more, src, 0, frames, ch);
                },
                kEntryOnly);
        }
    }
}
