// src/dsp/channels/channel_select_common.h
#pragma once

// Shared pieces of the channel-mapping kernels (gathering, scattering, selection and insertion).
// Internal to the dsp library: include it from its .cpp files only.

#include "dsp/channels/channel_mask.h"
#include "dsp/convert/convert_kernels.h"
#include "dsp/convert/element_conversion.h"
#include "dsp/sample_types.h"

#include <bit>
#include <cstddef>
#include <type_traits>

namespace dsp::detail {

// VisitSampleType hands its callback a tag object by value. decltype of that parameter is a plain
// class type, so its nested `type` can be read directly as the sample type.
template <class Tag> using TagType = typename Tag::type;

using kernels::ConvertRun;

// count samples read every srcStride elements and written every dstStride elements. The common
// strides get their own instantiation so the compiler can vectorise them with fixed shuffles.
template <SampleType D, SampleType S, NanRule Nan, std::size_t DstStride, std::size_t SrcStride>
inline void ConvertStridedFixed(D* __restrict dst, const S* __restrict src, std::size_t count) noexcept
{
    // The strides are template arguments, so the index steps are compile-time constants.
    // __restrict promises that the two sides do not overlap, which rules out converting a buffer
    // in place through this function.
    for (std::size_t i = 0; i < count; ++i) {
        dst[i * DstStride] = ConvertSample<D, S, Nan>(src[i * SrcStride]);
    }
}

// Picks a fixed-stride loop when one side is contiguous and the other has stride 2, 4 or 8, or
// when both are contiguous. Everything else, such as stride 6 or two strides above 1, reaches the
// general loop at the end with the same result.
template <SampleType D, SampleType S, NanRule Nan>
inline void ConvertStrided(D* __restrict dst, std::size_t dstStride, const S* __restrict src,
                           std::size_t srcStride, std::size_t count) noexcept
{
    if (dstStride == 1) {
        switch (srcStride) {
        case 1:
            return ConvertStridedFixed<D, S, Nan, 1, 1>(dst, src, count);
        case 2:
            return ConvertStridedFixed<D, S, Nan, 1, 2>(dst, src, count);
        case 4:
            return ConvertStridedFixed<D, S, Nan, 1, 4>(dst, src, count);
        case 8:
            return ConvertStridedFixed<D, S, Nan, 1, 8>(dst, src, count);
        default:
            break;
        }
    } else if (srcStride == 1) {
        switch (dstStride) {
        case 2:
            return ConvertStridedFixed<D, S, Nan, 2, 1>(dst, src, count);
        case 4:
            return ConvertStridedFixed<D, S, Nan, 4, 1>(dst, src, count);
        case 8:
            return ConvertStridedFixed<D, S, Nan, 8, 1>(dst, src, count);
        default:
            break;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        dst[i * dstStride] = ConvertSample<D, S, Nan>(src[i * srcStride]);
    }
}

// Interleaving and de-interleaving between one interleaved side (channel j of frame f at element
// f * stride + pos[j]) and k contiguous per-channel runs, k <= kMaxRuns. Whole interleaved frames of 2, 4
// or 8 channels, and runs of four neighbouring channels, are moved frame by frame so that the compiler
// turns them into vector shuffles; other channels go one at a time. Frames are taken in blocks that stay
// in cache, so the interleaved side is fetched from memory once.
inline constexpr std::size_t kMaxRuns = 32;

// Hands the non-null entries of a per-channel pointer array, each moved on by offset elements, to flush
// in chunks of up to kMaxRuns together with their channel positions (selected[e], or e itself).
template <class T, class P, class Flush>
void ForEachRunChunk(const P* entries, const unsigned int* selected, std::size_t count, std::size_t offset,
                     Flush flush)
{
    // Both arrays are reused for each chunk, so flush must finish with them before it returns.
    // With 40 non-null entries it is called twice, first with 32 runs and then with 8.
    std::size_t pos[kMaxRuns];
    T* runs[kMaxRuns];
    std::size_t k = 0;
    for (std::size_t e = 0; e < count; ++e) {
        // The null test has to come before the offset is added, because a null entry moved on by
        // offset would no longer compare equal to null.
        T* run = static_cast<T*>(entries[e]);
        if (run == nullptr) {
            continue;
        }
        // k counts the runs kept and e the entries seen, so a skipped entry still uses up its
        // channel position. The entries {a, null, b} without a selected array give the positions 0
        // and 2.
        pos[k] = selected != nullptr ? selected[e] : e;
        runs[k] = run + offset;
        if (++k == kMaxRuns) {
            flush(pos, runs, k);
            k = 0;
        }
    }
    // Hands over the last, partly filled chunk. When every entry is null, or count is a multiple
    // of kMaxRuns without nulls, nothing is left and no empty flush happens.
    if (k != 0) {
        flush(pos, runs, k);
    }
}

// Frames per cache block: as many as fit in 16384 bytes, but at least 16 so that wide frames do
// not shrink the inner loops too far. Two float channels take 8 bytes per frame and give 2048
// frames; a frame above 1024 bytes gives 16. stride must not be 0, since the frame size is a
// divisor.
template <class T> std::size_t BlockFrames(std::size_t stride) noexcept
{
    constexpr std::size_t kBlockBytes = 16384;
    const std::size_t frameBytes = stride * sizeof(T);
    return frameBytes * 16 > kBlockBytes ? 16 : kBlockBytes / frameBytes;
}

// Tells whether the positions are neighbours in ascending order: {2, 3, 4, 5} passes, {2, 3, 5}
// does not. A single position always passes.
inline bool Consecutive(const std::size_t* pos, std::size_t count) noexcept
{
    for (std::size_t j = 1; j < count; ++j) {
        if (pos[j] != pos[0] + j) {
            return false;
        }
    }
    return true;
}

// Weaves G runs into G neighbouring channels. dst already points at the group's first channel in
// the block's first frame, whereas the runs still start at frame 0 and are moved on by first here.
template <SampleType D, SampleType S, NanRule Nan, std::size_t G>
void InterleaveGroup(D* __restrict dst, std::size_t stride, const S* const* runs, std::size_t first,
                     std::size_t count) noexcept
{
    const S* s[G];
    for (std::size_t j = 0; j < G; ++j) {
        s[j] = runs[j] + first;
    }
    // When the group fills the frame, the constant G replaces the run-time stride and the output
    // has no gaps. In the other loop stride is larger, and the elements between groups are left
    // untouched.
    if (stride == G) {
        for (std::size_t f = 0; f < count; ++f) {
            for (std::size_t j = 0; j < G; ++j) {
                dst[f * G + j] = ConvertSample<D, S, Nan>(s[j][f]);
            }
        }
        return;
    }
    for (std::size_t f = 0; f < count; ++f) {
        for (std::size_t j = 0; j < G; ++j) {
            dst[f * stride + j] = ConvertSample<D, S, Nan>(s[j][f]);
        }
    }
}

// Reverse of InterleaveGroup with the same convention: src is already at the block and the group's
// first channel, and only the runs are advanced by first.
template <SampleType D, SampleType S, NanRule Nan, std::size_t G>
void DeinterleaveGroup(D* const* runs, const S* __restrict src, std::size_t stride, std::size_t first,
                       std::size_t count) noexcept
{
    D* d[G];
    for (std::size_t j = 0; j < G; ++j) {
        d[j] = runs[j] + first;
    }
    if (stride == G) {
        for (std::size_t f = 0; f < count; ++f) {
            for (std::size_t j = 0; j < G; ++j) {
                d[j][f] = ConvertSample<D, S, Nan>(src[f * G + j]);
            }
        }
        return;
    }
    for (std::size_t f = 0; f < count; ++f) {
        for (std::size_t j = 0; j < G; ++j) {
            d[j][f] = ConvertSample<D, S, Nan>(src[f * stride + j]);
        }
    }
}

// Eight neighbouring channels of 32-bit samples move between runs and frames in register tiles where
// the processor has AVX2 (see kernels::Transpose8x8).
template <SampleType D, SampleType S> bool UseTiles(std::size_t frames) noexcept
{
#if defined(QUILLON_DSP_AVX2)
    // The tiles move samples without converting them, hence the demand for identical 4-byte types.
    // That part is settled at compile time; the frame count and the processor are checked at run
    // time, so short moves use the ordinary loops.
    if constexpr (std::same_as<D, S> && sizeof(D) == 4) {
        return frames >= 16 && kernels::HasAvx2();
    }
#endif
    (void)frames;
    return false;
}

template <SampleType D, SampleType S, NanRule Nan>
void InterleaveRunsDirect(D* dst, std::size_t stride, const std::size_t* pos, const S* const* runs,
                          std::size_t k, std::size_t frames) noexcept
{
    // The block size follows the destination type because the destination is the interleaved side
    // here. Every channel of one block is written before the next block starts, so its cache lines
    // are still close at hand when later channels return to them.
    const std::size_t block = BlockFrames<D>(stride);
    // True when the runs cover each element of the frame in order, so whole frames can be written
    // without regard to other channels.
    const bool whole = k == stride && pos[0] == 0 && Consecutive(pos, k);
    const bool tiles = UseTiles<D, S>(frames);
    for (std::size_t first = 0; first < frames; first += block) {
        // The last block may be shorter: 5000 frames in blocks of 2048 give 2048, 2048 and 904.
        // Comparing the remainder with block avoids forming first + block, which could wrap.
        const std::size_t count = frames - first < block ? frames - first : block;
        D* base = dst + first * stride;
        // Eight whole channels go to the group loop only without tiles; with tiles they fall
        // through to the walk below, which takes all eight in one step.
        if (whole && (k == 2 || k == 4 || (k == 8 && !tiles))) {
            if (k == 2) {
                InterleaveGroup<D, S, Nan, 2>(base, 2, runs, first, count);
            } else if (k == 4) {
                InterleaveGroup<D, S, Nan, 4>(base, 4, runs, first, count);
            } else {
                InterleaveGroup<D, S, Nan, 8>(base, 8, runs, first, count);
            }
            continue;
        }
        // Walks the channels greedily, taking the largest group that starts at j. Positions {0, 2,
        // 3, 4, 5} give one single channel and then a group of four; seven neighbours give a group
        // of four and three singles.
        for (std::size_t j = 0; j < k;) {
#if defined(QUILLON_DSP_AVX2)
            if constexpr (std::same_as<D, S> && sizeof(D) == 4) {
                // This test must come before the one for four channels, which would otherwise also
                // match and split eight neighbours into two groups.
                if (tiles && j + 8 <= k && Consecutive(pos + j, 8)) {
                    kernels::RunsToFramesAvx2(base + pos[j], stride, runs + j, first, count);
                    j += 8;
                    continue;
                }
            }
#endif
            if (j + 4 <= k && Consecutive(pos + j, 4)) {
                InterleaveGroup<D, S, Nan, 4>(base + pos[j], stride, runs + j, first, count);
                j += 4;
            } else {
                // A channel without enough neighbours is written on its own: contiguous source,
                // destination step of one frame, so the channels between are not disturbed.
                ConvertStrided<D, S, Nan>(base + pos[j], stride, runs[j] + first, 1, count);
                ++j;
            }
        }
    }
}

// Mirror of InterleaveRunsDirect, with the same block loop and the same greedy grouping, but
// reading frames and writing runs.
template <SampleType D, SampleType S, NanRule Nan>
void DeinterleaveRunsDirect(D* const* runs, const S* src, std::size_t stride, const std::size_t* pos,
                            std::size_t k, std::size_t frames) noexcept
{
    // Here the source is the interleaved side, so its sample size sets the block length.
    const std::size_t block = BlockFrames<S>(stride);
    const bool whole = k == stride && pos[0] == 0 && Consecutive(pos, k);
    const bool tiles = UseTiles<D, S>(frames);
    for (std::size_t first = 0; first < frames; first += block) {
        const std::size_t count = frames - first < block ? frames - first : block;
        const S* base = src + first * stride;
        if (whole && (k == 2 || k == 4 || (k == 8 && !tiles))) {
            if (k == 2) {
                DeinterleaveGroup<D, S, Nan, 2>(runs, base, 2, first, count);
            } else if (k == 4) {
                DeinterleaveGroup<D, S, Nan, 4>(runs, base, 4, first, count);
            } else {
                DeinterleaveGroup<D, S, Nan, 8>(runs, base, 8, first, count);
            }
            continue;
        }
        for (std::size_t j = 0; j < k;) {
#if defined(QUILLON_DSP_AVX2)
            if constexpr (std::same_as<D, S> && sizeof(D) == 4) {
                // As when interleaving, eight neighbours are tried before four. The run pointers
                // are passed with first, while the frame pointer is already advanced to the block.
                if (tiles && j + 8 <= k && Consecutive(pos + j, 8)) {
                    kernels::FramesToRunsAvx2(runs + j, first, base + pos[j], stride, count);
                    j += 8;
                    continue;
                }
            }
#endif
            if (j + 4 <= k && Consecutive(pos + j, 4)) {
                DeinterleaveGroup<D, S, Nan, 4>(runs + j, base + pos[j], stride, first, count);
                j += 4;
            } else {
                ConvertStrided<D, S, Nan>(runs[j] + first, 1, base + pos[j], stride, count);
                ++j;
            }
        }
    }
}

// dst[f * stride + pos[j]] = runs[j][f] for j < k, f < frames. Whole frames of a pair with a one-pass
// kernel are converted in registers (see kernels::InterleaveInRegisters). Otherwise the runs are converted
// into scratch runs block by block and then transposed (see kernels::Interleave); whole frames of a
// destination type that transposes worse are transposed in the source type and converted as one run.
template <SampleType D, SampleType S, NanRule Nan>
void InterleaveRuns(D* dst, std::size_t stride, const std::size_t* pos, const S* const* runs, std::size_t k,
                    std::size_t frames) noexcept
{
    // Without a type change there is nothing to convert, so the samples go straight to their
    // places and no scratch buffer is needed.
    if constexpr (std::same_as<D, S>) {
        InterleaveRunsDirect<D, S, Nan>(dst, stride, pos, runs, k, frames);
    } else if (k == stride && pos[0] == 0 && Consecutive(pos, k) &&
               kernels::InterleaveInRegisters<D, S, Nan>(dst, runs, k, frames)) {
        // one pass
    } else if (kernels::kTransposeRank<S> < kernels::kTransposeRank<D> && k == stride && pos[0] == 0 &&
               Consecutive(pos, k)) {
        // This route is limited to whole frames because the final conversion writes count * k
        // samples without gaps. With a wider stride it would overwrite channels that were not
        // selected.
        kernels::Scratch<S> scratch;
        // Scratch holds k samples per frame, so this is the number of frames that fit, and count *
        // k stays within the buffer. It must not come out as 0, or the loop would not advance.
        const std::size_t block = kernels::kScratchSamples<S> / k;
        const S* shifted[kMaxRuns];
        for (std::size_t first = 0; first < frames; first += block) {
            const std::size_t count = frames - first < block ? frames - first : block;
            for (std::size_t j = 0; j < k; ++j) {
                // InterleaveRunsDirect starts at frame 0 of the runs it is given, so each block
                // passes pointers already moved on by first.
                shifted[j] = runs[j] + first;
            }
            InterleaveRunsDirect<S, S, Nan>(scratch.samples, k, pos, shifted, k, count);
            ConvertRun<D, S, Nan>(dst + first * stride, scratch.samples, count * k);
        }
    } else {
        // General route, also for partial frames: each run is converted while still contiguous,
        // and the interleaving that follows is done within the destination type.
        kernels::Scratch<D> scratch;
        const std::size_t block = kernels::kScratchSamples<D> / k;
        const D* planes[kMaxRuns];
        for (std::size_t first = 0; first < frames; first += block) {
            const std::size_t count = frames - first < block ? frames - first : block;
            for (std::size_t j = 0; j < k; ++j) {
                // The scratch runs are packed count samples apart, not block. With count = 100 and
                // k = 3 they start at 0, 100 and 200, and a shorter last block is packed more
                // tightly.
                ConvertRun<D, S, Nan>(scratch.samples + j * count, runs[j] + first, count);
                planes[j] = scratch.samples + j * count;
            }
            // Neighbouring channels can be transposed in one go, starting at pos[0]. Scattered
            // positions need the pointer list, so that the channels between them are skipped.
            if (Consecutive(pos, k)) {
                kernels::TransposeToFrames(dst + first * stride + pos[0], stride, scratch.samples, count, k,
                                           count);
            } else {
                InterleaveRunsDirect<D, D, Nan>(dst + first * stride, stride, pos, planes, k, count);
            }
        }
    }
}

// runs[j][f] = src[f * stride + pos[j]] for j < k, f < frames. Whole frames of a pair with a one-pass
// kernel are converted in registers. Otherwise, with a type change, the source is
// transposed into scratch runs block by block and these are converted (see kernels::Deinterleave); a
// source type that transposes worse, with mostly wanted channels, is converted in whole frames and
// transposed in the destination type.
template <SampleType D, SampleType S, NanRule Nan>
void DeinterleaveRuns(D* const* runs, const S* src, std::size_t stride, const std::size_t* pos, std::size_t k,
                      std::size_t frames) noexcept
{
    // Same type on both sides: the channels are moved directly and the scratch routes below do not
    // apply.
    if constexpr (std::same_as<D, S>) {
        DeinterleaveRunsDirect<D, S, Nan>(runs, src, stride, pos, k, frames);
    } else if (k == stride && pos[0] == 0 && Consecutive(pos, k) &&
               kernels::DeinterleaveInRegisters<D, S, Nan>(runs, src, k, frames)) {
        // one pass
    } else if (kernels::kTransposeRank<D> < kernels::kTransposeRank<S> && 2 * k >= stride &&
               kernels::WholeFramesFit(stride, sizeof(D))) {
        // This route converts unwanted channels as well, so it is taken only when at least half of
        // the frame is wanted: 5 of 8 passes since 10 >= 8, 3 of 8 does not since 6 < 8.
        kernels::Scratch<D> scratch;
        // Divides by stride rather than k, because scratch receives complete frames including the
        // channels that are dropped afterwards.
        const std::size_t block = kernels::kScratchSamples<D> / stride;
        D* shifted[kMaxRuns];
        for (std::size_t first = 0; first < frames; first += block) {
            const std::size_t count = frames - first < block ? frames - first : block;
            for (std::size_t j = 0; j < k; ++j) {
                shifted[j] = runs[j] + first;
            }
            // One contiguous conversion for the whole block. The next call picks the wanted
            // channels out of scratch, where the frames keep the stride of the source and pos
            // therefore stays valid.
            ConvertRun<D, S, Nan>(scratch.samples, src + first * stride, count * stride);
            DeinterleaveRunsDirect<D, D, Nan>(shifted, scratch.samples, stride, pos, k, count);
        }
    } else {
        // General route: the wanted channels are first pulled apart in the source type and then
        // converted. Only k samples per frame enter scratch, so the block length is divided by k
        // here.
        kernels::Scratch<S> scratch;
        const std::size_t block = kernels::kScratchSamples<S> / k;
        S* planes[kMaxRuns];
        for (std::size_t first = 0; first < frames; first += block) {
            const std::size_t count = frames - first < block ? frames - first : block;
            for (std::size_t j = 0; j < k; ++j) {
                planes[j] = scratch.samples + j * count;
            }
            // The planes are laid out count samples apart in scratch in both cases; the choice
            // only decides whether one transpose from pos[0] is enough or the positions must be
            // followed one by one.
            if (Consecutive(pos, k)) {
                kernels::TransposeToPlanes(scratch.samples, count, src + first * stride + pos[0], stride, k,
                                           count);
            } else {
                DeinterleaveRunsDirect<S, S, Nan>(planes, src + first * stride, stride, pos, k, count);
            }
            // Each plane is contiguous by now, so the type change is a plain run per channel. The
            // caller's runs are written only in this last step.
            for (std::size_t j = 0; j < k; ++j) {
                ConvertRun<D, S, Nan>(runs[j] + first, planes[j], count);
            }
        }
    }
}

// Moves the channels selected by `effective` (non-zero, channels below `ch` only) between a full side of
// `ch` channels and a compact side holding one channel per selected bit, interleaved on one side at least.
// Selection reads the full side, insertion writes it.
template <SampleType D, SampleType S, NanRule Nan>
void MoveSelectedChannels(D* dst, bool dstPlanar, const S* src, bool srcPlanar, std::size_t frames,
                          unsigned int ch, unsigned int effective, bool select) noexcept
{
    // One compact channel exists per set bit, so n is the channel count of the compact side and ch
    // that of the full side. Which of them belongs to dst depends on the direction.
    const std::size_t n = static_cast<std::size_t>(std::popcount(effective));
    const std::size_t dstChannels = select ? n : ch;
    const std::size_t srcChannels = select ? ch : n;
    std::size_t dstPos[kMaxRuns];
    std::size_t srcPos[kMaxRuns];
    std::size_t j = 0;
    // Going through the bits upwards keeps both position lists ascending, which Consecutive relies
    // on. With ch = 6 and effective = 0b100101, selection yields dstPos {0, 1, 2} and srcPos {0,
    // 2, 5}; insertion swaps the two lists. ch must not exceed 32, the size of the lists.
    for (unsigned int c = 0; c < ch; ++c) {
        if ((effective >> c & 1u) != 0) {
            dstPos[j] = select ? j : c;
            srcPos[j] = select ? c : j;
            ++j;
        }
    }
    // With one planar side, its positions become run pointers, each position times `frames`
    // samples into the buffer. The positions of the interleaved side are passed on as offsets
    // within a frame.
    if (dstPlanar != srcPlanar) {
        if (dstPlanar) {
            D* runs[kMaxRuns];
            for (std::size_t k = 0; k < n; ++k) {
                runs[k] = dst + dstPos[k] * frames;
            }
            DeinterleaveRuns<D, S, Nan>(runs, src, srcChannels, srcPos, n, frames);
        } else {
            const S* runs[kMaxRuns];
            for (std::size_t k = 0; k < n; ++k) {
                runs[k] = src + srcPos[k] * frames;
            }
            InterleaveRuns<D, S, Nan>(dst, dstChannels, dstPos, runs, n, frames);
        }
        return;
    }
    // Both sides interleaved, a channel at a time with both strides.
    const std::size_t block =
        BlockFrames<D>(ch) < BlockFrames<S>(ch) ? BlockFrames<D>(ch) : BlockFrames<S>(ch);
    // The block is the smaller of the two limits, both computed for ch channels. For 6 channels
    // from short to float these are 1365 and 682 frames, so 682 is used.
    for (std::size_t first = 0; first < frames; first += block) {
        const std::size_t count = frames - first < block ? frames - first : block;
        for (std::size_t k = 0; k < n; ++k) {
            // When the compact side has a single channel its stride is 1, so picking one channel
            // out of 2, 4 or 8 gets a fixed-stride loop in ConvertStrided.
            ConvertStrided<D, S, Nan>(dst + first * dstChannels + dstPos[k], dstChannels,
                                      src + first * srcChannels + srcPos[k], srcChannels, count);
        }
    }
}

// The typed step of the by-mask families of mixed or interleaved layouts: the one-channel run, the mask
// guards, then the channel loop. Both interleaved with every channel selected is one contiguous run.
template <bool DstPlanar, bool SrcPlanar, bool Select> struct ByMaskKernel
{
    template <SampleType D, SampleType S>
    static void Run(D* dst, const S* src, std::size_t frames, unsigned int ch, unsigned int mask) noexcept
    {
        // The bound of 32 protects the position arrays in MoveSelectedChannels, which have
        // kMaxRuns entries.
        if (frames == 0 || ch == 0 || ch > 32) {
            return;
        }
        // With one channel, interleaved and planar layouts are identical, so a plain run serves
        // every combination. Bit 0 alone decides; higher bits are ignored.
        if (ch == 1) {
            if ((mask & 1u) != 0) {
                ConvertRun(dst, src, frames);
            }
            return;
        }
        // Drops the bits of channels that do not exist. MoveSelectedChannels counts bits to size
        // the compact side, so a stray bit would give it a wrong stride.
        const unsigned int effective = EffectiveChannelMask(ch, mask);
        if (effective == 0) {
            return;
        }
        // Mixed layouts are excluded because even a full selection must be transposed there. With
        // both sides interleaved, source and destination have equal strides and the frames follow
        // one another without gaps.
        if constexpr (!DstPlanar && !SrcPlanar) {
            if (static_cast<unsigned int>(std::popcount(effective)) == ch) {
                ConvertRun(dst, src, frames * ch);
                return;
            }
        }
        MoveSelectedChannels<D, S, NanRule::Contiguous>(dst, DstPlanar, src, SrcPlanar, frames, ch, effective,
                                                        Select);
    }
};

// The three dispatching levels of a by-mask family whose typed step is Kernel::Run<D, S>.
template <class Kernel> struct ByMaskDispatch
{
    // Resolves the source pair and then runs the kernel. The type is checked before Run looks at
    // the mask, so an unknown pair returns false even when nothing would be moved.
    template <SampleType D>
    static bool DestinationTyped(D* dst, const void* src, unsigned long frames, unsigned int ch,
                                 unsigned int mask, unsigned int sBits, bool sFloat) noexcept
    {
        return VisitSampleType(sBits, sFloat, false, [&](auto s) {
            using S = TagType<decltype(s)>;
            // Run returns nothing and has no failure of its own, so the true below only reports
            // that the type was recognised.
            Kernel::template Run<D, S>(dst, static_cast<const S*>(src), frames, ch, mask);
            return true;
        });
    }

    template <SampleType S>
    static bool SourceTyped(void* dst, unsigned int dBits, bool dFloat, const S* src, unsigned long frames,
                            unsigned int ch, unsigned int mask) noexcept
    {
        return VisitSampleType(dBits, dFloat, false, [&](auto d) {
            using D = TagType<decltype(d)>;
            Kernel::template Run<D, S>(static_cast<D*>(dst), src, frames, ch, mask);
            return true;
        });
    }

    // Resolves the destination first and leaves the source to DestinationTyped. If either pair is
    // unknown the result is false, and no sample has been written because Run is reached only
    // after both lookups.
    static bool Entry(void* dst, unsigned int dBits, bool dFloat, const void* src, unsigned long frames,
                      unsigned int ch, unsigned int mask, unsigned int sBits, bool sFloat) noexcept
    {
        return VisitSampleType(dBits, dFloat, false, [&](auto d) {
            using D = TagType<decltype(d)>;
            return DestinationTyped<D>(static_cast<D*>(dst), src, frames, ch, mask, sBits, sFloat);
        });
    }
};

}  // namespace dsp::detail

// Defines the four levels of a by-mask family on ByMaskDispatch<Kernel> and instantiates them.
#define QUILLON_DSP_DEFINE_BY_MASK_FAMILY(Name, Kernel)                                                      \
    bool Name(void* dst, unsigned int dBits, bool dFloat, const void* src, unsigned long frames,             \
              unsigned int ch, unsigned int mask, unsigned int sBits, bool sFloat)                           \
    {                                                                                                        \
        return ::dsp::detail::ByMaskDispatch<Kernel>::Entry(dst, dBits, dFloat, src, frames, ch, mask,       \
                                                            sBits, sFloat);                                  \
    }                                                                                                        \
    template <SampleType D>                                                                                  \
    bool Name(D* dst, const void* src, unsigned long frames, unsigned int ch, unsigned int mask,             \
              unsigned int sBits, bool sFloat)                                                               \
    {                                                                                                        \
        return ::dsp::detail::ByMaskDispatch<Kernel>::template DestinationTyped<D>(dst, src, frames, ch,     \
                                                                                   mask, sBits, sFloat);     \
    }                                                                                                        \
    template <SampleType S>                                                                                  \
    bool Name(void* dst, unsigned int dBits, bool dFloat, const S* src, unsigned long frames,                \
              unsigned int ch, unsigned int mask)                                                            \
    {                                                                                                        \
        return ::dsp::detail::ByMaskDispatch<Kernel>::template SourceTyped<S>(dst, dBits, dFloat, src,       \
                                                                              frames, ch, mask);             \
    }                                                                                                        \
    template <SampleType D, class S>                                                                         \
    requires SampleType<std::remove_const_t<S>>                                                              \
    void Name(D* dst, const S* src, unsigned long frames, unsigned int ch, unsigned int mask)                \
    {                                                                                                        \
        Kernel::template Run<D, std::remove_const_t<S>>(dst, src, frames, ch, mask);                         \
    }                                                                                                        \
    QUILLON_DSP_INSTANTIATE_BY_MASK_DISPATCHERS(Name)                                                        \
    QUILLON_DSP_INSTANTIATE_BY_MASK_TYPED(Name)

// Both lines read Name<T>, but they instantiate different templates: a T* destination matches the
// destination-typed level, a const T* source the source-typed one.
#define QUILLON_DSP_BY_MASK_DISPATCHERS_FOR(Name, T)                                                         \
    template bool Name<T>(T*, const void*, unsigned long, unsigned int, unsigned int, unsigned int, bool);   \
    template bool Name<T>(void*, unsigned int, bool, const T*, unsigned long, unsigned int, unsigned int);
// Lists the sample types for which the dispatching levels exist as linkable symbols. A further
// sample type needs a line here and in the two typed lists below, or calls from other translation
// units will not link.
#define QUILLON_DSP_INSTANTIATE_BY_MASK_DISPATCHERS(Name)                                                    \
    QUILLON_DSP_BY_MASK_DISPATCHERS_FOR(Name, unsigned char)                                                 \
    QUILLON_DSP_BY_MASK_DISPATCHERS_FOR(Name, short)                                                         \
    QUILLON_DSP_BY_MASK_DISPATCHERS_FOR(Name, ::dsp::Sample24)                                               \
    QUILLON_DSP_BY_MASK_DISPATCHERS_FOR(Name, int)                                                           \
    QUILLON_DSP_BY_MASK_DISPATCHERS_FOR(Name, float)                                                         \
    QUILLON_DSP_BY_MASK_DISPATCHERS_FOR(Name, double)

// Name<D, S> and Name<D, const S> have the same parameter types but are separate specialisations.
// Deduction yields the plain S; the const form serves callers that spell out a const source type.
#define QUILLON_DSP_BY_MASK_TYPED_FOR(Name, D, S)                                                            \
    template void Name<D, S>(D*, const S*, unsigned long, unsigned int, unsigned int);                       \
    template void Name<D, const S>(D*, const S*, unsigned long, unsigned int, unsigned int);
#define QUILLON_DSP_BY_MASK_TYPED_WITH_DST(Name, D)                                                          \
    QUILLON_DSP_BY_MASK_TYPED_FOR(Name, D, unsigned char)                                                    \
    QUILLON_DSP_BY_MASK_TYPED_FOR(Name, D, short)                                                            \
    QUILLON_DSP_BY_MASK_TYPED_FOR(Name, D, ::dsp::Sample24)                                                  \
    QUILLON_DSP_BY_MASK_TYPED_FOR(Name, D, int)                                                              \
    QUILLON_DSP_BY_MASK_TYPED_FOR(Name, D, float)                                                            \
    QUILLON_DSP_BY_MASK_TYPED_FOR(Name, D, double)
// Crosses 6 destination with 6 source types, each in a plain and a const form, giving 72
// instantiations per family.
#define QUILLON_DSP_INSTANTIATE_BY_MASK_TYPED(Name)                                                          \
    QUILLON_DSP_BY_MASK_TYPED_WITH_DST(Name, unsigned char)                                                  \
    QUILLON_DSP_BY_MASK_TYPED_WITH_DST(Name, short)                                                          \
    QUILLON_DSP_BY_MASK_TYPED_WITH_DST(Name, ::dsp::Sample24)                                                \
    QUILLON_DSP_BY_MASK_TYPED_WITH_DST(Name, int)                                                            \
    QUILLON_DSP_BY_MASK_TYPED_WITH_DST(Name, float)                                                          \
    QUILLON_DSP_BY_MASK_TYPED_WITH_DST(Name, double)
