/*
 * Changes PCM samples in place and mixes other audio into the buffer. Gains, fades, crossfades and
 * clearing work on frames the buffer already holds, whereas the mixes write through
 * _WritePrepared, which settles the destination range and may grow the buffer. Mixes that take
 * another AudioBuffer first get a source pointer and a clipped frame count from
 * _SourceFramesForMix, then call the raw-pointer methods. Formats are checked before samples are
 * touched, and the methods that return a frame count answer 0 for a refusal.
 */
#include "media/buffers/audio_buffer.h"
#include "media/buffers/audio_buffer_internal.h"

#include "dsp/channels/channel_mask.h"
#include "dsp/convert/zero_samples.h"
#include "dsp/mix/downmix.h"
#include "dsp/mix/mix.h"
#include "dsp/mix/mix_destination.h"

#include <algorithm>
#include <cstring>

namespace media {

namespace {

// Frame k of the range gets gain + k × step; sample c of buffer frame f lies at f × channels + c when
// interleaved and at c × frames + f when planar.
template <typename T>
void ScaleRange(T* data, SampleCounter start, SampleCounter length, uint32_t channels, SampleCounter frames,
                bool planar, T gain, T step)
{
    // A planar buffer with one channel has the same sample order as an interleaved one, so both
    // take this path. The gain moves on only after all channels of a frame are scaled, which keeps
    // them level with each other.
    if (!planar || channels == 1) {
        T* p = data + start * channels;
        for (SampleCounter k = 0; k < length; ++k) {
            for (uint32_t c = 0; c < channels; ++c) {
                *p = *p * gain;
                ++p;
            }
            gain += step;
        }
        return;
    }
    for (uint32_t c = 0; c < channels; ++c) {
        // Planes lie frames samples apart, which is the length of the whole buffer and not of the
        // range. With 480 frames and start 10, channel 1 begins at sample 490.
        T* p = data + c * frames + start;
        // The ramp restarts for each plane; carrying g over would give the second channel gains
        // from beyond the end of the fade.
        T g = gain;
        for (SampleCounter k = 0; k < length; ++k) {
            p[k] = p[k] * g;
            g += step;
        }
    }
}

// Converts the gains to the sample type once, so the loops run without conversions. A ramp divides
// by length, which must be above 0; ApplyGainFade returns earlier for an empty range.
template <typename T>
void ApplyRamp(unsigned char* memory, SampleCounter start, SampleCounter length, uint32_t channels,
               SampleCounter frames, bool planar, double startGain, double endGain)
{
    T* data = reinterpret_cast<T*>(memory);
    const T s = static_cast<T>(startGain);
    const T e = static_cast<T>(endGain);
    if (s == e) {
        ScaleRange<T>(data, start, length, channels, frames, planar, s, T(0));
        return;
    }
    // Dividing by length, not length - 1, leaves the last frame one step short of e: a fade from 0
    // to 1 over 4 frames applies 0, 0.25, 0.5 and 0.75. A following fade that starts at e
    // continues without repeating a gain.
    const T step = (e - s) / static_cast<T>(length);
    ScaleRange<T>(data, start, length, channels, frames, planar, s, step);
}

// The mixing routines write floating-point samples only.
bool IsMixDestination(uint32_t bits, bool isFloat)
{
    // The visitor answers true for whatever type it is called with, so false can only come from
    // the fallback argument.
    return dsp::VisitMixDestination(bits, isFloat, false, [](auto) { return true; });
}

}  // namespace

// ---- Gains

void AudioBuffer::ApplyGainFade(double startGain, double endGain, const SampleCounter& offset,
                                const SampleCounter& count)
{
    Layout layout;
    if (!_GetPcmLayout(layout) || !layout.isFloat || (layout.bits != 32 && layout.bits != 64) ||
        !_HasMemory() || count < 0) {
        return;
    }
    const SampleCounter held = _FramesHeld(layout.frameBytes);
    // A count of 0 stands for as many frames as the buffer holds, counted from offset. With a
    // positive offset the range then runs past the end and is cut below, so a fade stops short of
    // endGain.
    const SampleCounter n = count == 0 ? held : count;
    // Raising the offset to 0 lets negative offsets through, yet still refuses an empty buffer,
    // since 0 >= 0. The last test drops a range that ends before frame 0.
    if (n == 0 || std::max<SampleCounter>(offset, 0) >= held || offset < -n) {
        return;
    }
    double s = startGain;
    SampleCounter start = offset;
    SampleCounter length = n;
    // A negative offset means the fade began before the first frame, so its gain is advanced to
    // frame 0. With offset -25, count 100 and gains 0 to 1, s becomes 0.25 and 75 frames remain.
    // An offset of exactly -n leaves length 0, which is caught below.
    if (offset < 0) {
        s = startGain + static_cast<double>(-offset) * (endGain - startGain) / static_cast<double>(n);
        start = 0;
        length = offset + n;
    }
    double e = endGain;
    // Cutting the tail must keep the slope, so the end gain moves to the point the fade has
    // reached there. If the 75 frames above meet a buffer of 50, e becomes 0.25 + 0.75 × 50 / 75 =
    // 0.75, still 0.01 per frame.
    if (length > held - start) {
        const SampleCounter oldLength = length;
        length = held - start;
        e = s + (endGain - s) * static_cast<double>(length) / static_cast<double>(oldLength);
    }
    if (length <= 0) {
        return;
    }
    if (layout.bits == 32) {
        ApplyRamp<float>(_memory->GetMemoryPtr(), start, length, layout.channels, held, layout.isPlanar, s,
                         e);
    } else {
        ApplyRamp<double>(_memory->GetMemoryPtr(), start, length, layout.channels, held, layout.isPlanar, s,
                          e);
    }
}

// Equal ends make ApplyRamp take its constant-gain branch. The range rules and the limit to float
// samples are those of ApplyGainFade.
void AudioBuffer::ApplyGain(double gain, const SampleCounter& offset, const SampleCounter& count)
{
    ApplyGainFade(gain, gain, offset, count);
}

// Passes weight and step to the DSP routine and stores the weight it returns, so the next block
// can go on from there. The range must fit both buffers as given: unlike the mixes, this neither
// clips it nor grows the destination. A refusal returns 0 and leaves weight unchanged.
SampleCounter AudioBuffer::XFadeAudioSamplesBufferPartInterleaved(const AudioBuffer& source, double& weight,
                                                                  double step, const SampleCounter& dstOffset,
                                                                  const SampleCounter& srcOffset,
                                                                  const SampleCounter& count)
{
    Layout dst, src;
    if (!_GetPcmLayout(dst) || !_format->IsPcmFloatAudioFormat() || !_HasMemory() || dstOffset < 0 ||
        !source._GetPcmLayout(src) || !source._HasMemory() || srcOffset < 0 || count < 0 ||
        _SharesMemoryWith(source)) {
        return 0;
    }
    // The conditions are negated as a whole so that a NaN weight or step is refused too, as every
    // ordered comparison with NaN is false.
    if (!(weight > 0.0 && weight <= 1.0) || !(step > 0.0) || dst.channels != src.channels) {
        return 0;
    }
    // Planes of several channels are crossfaded plane by plane; mixed layouts cannot be paired frame by
    // frame.
    const bool planar = dst.isPlanar && dst.channels > 1;
    if (planar != (src.isPlanar && src.channels > 1)) {
        return 0;
    }
    const SampleCounter dstFrames = _FramesHeld(dst.frameBytes);
    const SampleCounter srcFrames = source._FramesHeld(src.frameBytes);
    // The offsets are checked first and count is compared with what remains, because offset +
    // count could overflow for a huge count.
    if (dstOffset > dstFrames || srcOffset > srcFrames || count > dstFrames - dstOffset ||
        count > srcFrames - srcOffset) {
        return 0;
    }
    SampleCounter n = count;
    // A count of 0 means everything to the end, accepted only when both buffers have the same
    // number of frames left: 380 against 380 works, 380 against 400 returns 0.
    if (n == 0) {
        n = dstFrames - dstOffset;
        if (n != srcFrames - srcOffset || n == 0) {
            return 0;
        }
    }
    unsigned char* to = _memory->GetMemoryPtr();
    const unsigned char* from = source._memory->GetMemoryPtr();
    if (!planar) {
        weight = dsp::XFadeInterleavedChannels(to + dstOffset * dst.frameBytes, dst.bits, dst.isFloat,
                                               from + srcOffset * src.frameBytes, src.bits, src.isFloat, n,
                                               dst.channels, weight, step);
        return n;
    }
    double next = weight;
    // Each plane runs as a one-channel block from the same starting weight. Updating weight inside
    // the loop would start the second channel where the first one ended.
    for (uint32_t c = 0; c < dst.channels; ++c) {
        // Plane positions are counted in samples, hence bytesPerSample and not frameBytes. Each
        // side uses its own held length, as the buffers may differ in size: with 480 frames of
        // 4-byte samples, plane 1 starts at byte 1920.
        next = dsp::XFadeInterleavedChannels(to + (c * dstFrames + dstOffset) * dst.bytesPerSample, dst.bits,
                                             dst.isFloat,
                                             from + (c * srcFrames + srcOffset) * src.bytesPerSample,
                                             src.bits, src.isFloat, n, 1, weight, step);
    }
    weight = next;
    return n;
}

// ---- Clearing

void AudioBuffer::ClearAudioChannels(unsigned int mask)
{
    uint32_t bits = 0, bytesPerSample = 0, channels = 0, frameBytes = 0;
    bool isFloat = false, planar = false;
    if (!_format || !_format->IsPcmAudioFormat() || !_HasMemory() || _memory->GetDataSize() == 0 ||
        !bufimpl::PcmLayoutOf(*_format, bits, bytesPerSample, channels, frameBytes, isFloat, planar)) {
        return;
    }
    // When every channel is selected the layout no longer matters, so one byte fill does. A
    // partial mask needs the routines that step over the channels to be kept.
    if (dsp::isChannelMaskFull(channels, mask)) {
        std::memset(_memory->GetMemoryPtr(), bufimpl::SilenceByte(bits, isFloat), _memory->GetDataSize());
        return;
    }
    const auto frames = static_cast<unsigned long>(_FramesHeld(frameBytes));
    if (planar) {
        dsp::ZeroPlanarSamples(_memory->GetMemoryPtr(), bits, isFloat, frames, channels, mask);
    } else {
        dsp::ZeroInterleavedSamples(_memory->GetMemoryPtr(), bits, isFloat, frames, channels, mask);
    }
}

// Unlike in the gain and mix methods, a count of 0 clears nothing here. A count that is too large
// is cut to the frames held: offset 400 and count 200 in a buffer of 480 frames clear 80.
void AudioBuffer::ClearAudioSamples(const SampleCounter& offset, const SampleCounter& count)
{
    uint32_t bits = 0, bytesPerSample = 0, channels = 0, frameBytes = 0;
    bool isFloat = false, planar = false;
    if (!_format || !_format->IsPcmAudioFormat() || !_HasMemory() || _memory->GetDataSize() == 0 ||
        offset < 0 || count < 0 ||
        !bufimpl::PcmLayoutOf(*_format, bits, bytesPerSample, channels, frameBytes, isFloat, planar)) {
        return;
    }
    const SampleCounter held = _FramesHeld(frameBytes);
    if (offset >= held) {
        return;
    }
    const SampleCounter n = std::min(count, held - offset);
    if (n == 0) {
        return;
    }
    if (offset == 0 && n == held) {
        std::memset(_memory->GetMemoryPtr(), bufimpl::SilenceByte(bits, isFloat), _memory->GetMemorySize());
        return;
    }
    // The held length goes along with the range because the start of each plane depends on it.
    if (planar) {
        dsp::ZeroPlanarSamplesWithOffset(_memory->GetMemoryPtr(), bits, isFloat, offset, n, held, channels);
    } else {
        dsp::ZeroInterleavedSamplesWithOffset(_memory->GetMemoryPtr(), bits, isFloat, offset, n, held,
                                              channels);
    }
}

// ---- Mixing

SampleCounter AudioBuffer::MixAudioSamplesToBufferInterleaved(const void* src, unsigned int srcBits,
                                                              bool srcIsFloat, const SampleCounter& dstOffset,
                                                              const SampleCounter& count, double dstGain,
                                                              double srcGain)
{
    // Refused before the preparation, which could grow the buffer.
    Layout dst;
    if (src == nullptr || !dsp::IsSupportedSampleFormat(srcBits, srcIsFloat) || !_GetPcmLayout(dst) ||
        !IsMixDestination(dst.bits, dst.isFloat)) {
        return 0;
    }
    // Zero-filled growth matters because this mix adds to what the destination holds, so new
    // frames must be silent first. The format and frame count come from info, as settled by the
    // preparation. The callback runs inside _WritePrepared, so its reference captures stay valid.
    return _WritePrepared(dstOffset, count, true, false, [&](unsigned char* to, const CopyConvertInfo& info) {
        const auto frames = static_cast<unsigned long>(info.frames);
        return dsp::ConvertAddInterleavedChannels(to, info.bits, info.isFloat, src, srcBits, srcIsFloat,
                                                  frames, info.channels, dstGain, srcGain);
    });
}

// Here src holds only the channels that mask selects, packed frame by frame, while the destination
// keeps its full channel count. The caller must make the two agree;
// MixAudioSamplesByMaskFromBufferPartInterleaved checks this before it calls.
SampleCounter AudioBuffer::MixAudioSamplesToBufferInterleavedByMask(const void* src, unsigned int srcBits,
                                                                    bool srcIsFloat, unsigned int mask,
                                                                    const SampleCounter& dstOffset,
                                                                    const SampleCounter& count,
                                                                    double dstGain, double srcGain)
{
    Layout dst;
    if (src == nullptr || !dsp::IsSupportedSampleFormat(srcBits, srcIsFloat) || !_GetPcmLayout(dst) ||
        !IsMixDestination(dst.bits, dst.isFloat)) {
        return 0;
    }
    return _WritePrepared(dstOffset, count, true, false, [&](unsigned char* to, const CopyConvertInfo& info) {
        const auto frames = static_cast<unsigned long>(info.frames);
        return dsp::ConvertAddInterleavedChannelsByMask(to, info.bits, info.isFloat, src, srcBits, srcIsFloat,
                                                        frames, info.channels, mask, dstGain, srcGain);
    });
}

SampleCounter AudioBuffer::MixChannelsAndPutToMonoBuffer(const void* src, unsigned int srcChannels,
                                                         unsigned int srcBits, bool srcIsFloat,
                                                         const SampleCounter& dstOffset,
                                                         const SampleCounter& count)
{
    Layout dst;
    if (src == nullptr || srcChannels == 0 || !dsp::IsSupportedSampleFormat(srcBits, srcIsFloat) ||
        !_GetPcmLayout(dst) || !IsMixDestination(dst.bits, dst.isFloat)) {
        return 0;
    }
    // The flags are the reverse of the additive mixes: growth is not zero-filled, and monoOnly is
    // set. srcChannels describes the source alone.
    return _WritePrepared(dstOffset, count, false, true, [&](unsigned char* to, const CopyConvertInfo& info) {
        const auto frames = static_cast<unsigned long>(info.frames);
        return dsp::MixConvertSamples(to, info.bits, info.isFloat, src, srcBits, srcIsFloat, frames,
                                      srcChannels);
    });
}

SampleCounter AudioBuffer::MixChannelsAndPutToMonoBuffer(const void** srcs, unsigned int srcChannels,
                                                         unsigned int srcBits, bool srcIsFloat,
                                                         const SampleCounter& dstOffset,
                                                         const SampleCounter& count)
{
    // The routine reads every entry.
    Layout dst;
    // The null and zero tests must precede std::find, which reads the table. A single null entry
    // refuses the whole call; the other channels are not mixed alone.
    if (srcs == nullptr || srcChannels == 0 ||
        std::find(srcs, srcs + srcChannels, nullptr) != srcs + srcChannels ||
        !dsp::IsSupportedSampleFormat(srcBits, srcIsFloat) || !_GetPcmLayout(dst) ||
        !IsMixDestination(dst.bits, dst.isFloat)) {
        return 0;
    }
    return _WritePrepared(dstOffset, count, false, true, [&](unsigned char* to, const CopyConvertInfo& info) {
        const auto frames = static_cast<unsigned long>(info.frames);
        return dsp::ConvertMixScatteredChannels(to, info.bits, info.isFloat, srcs, srcBits, srcIsFloat,
                                                frames, srcChannels);
    });
}

SampleCounter AudioBuffer::MixAudioSamplesFromBufferPartInterleaved(const AudioBuffer& source,
                                                                    const SampleCounter& srcOffset,
                                                                    const SampleCounter& dstOffset,
                                                                    const SampleCounter& count,
                                                                    double dstGain, double srcGain)
{
    Layout dst, src;
    SampleCounter n = 0;
    const unsigned char* from = _SourceFramesForMix(source, srcOffset, count, dst, src, n);
    if (from == nullptr || dst.channels != src.channels) {
        return 0;
    }
    // n is at least 1 here, since a request for everything was already resolved against the
    // source. The destination range is left to the preparation.
    return MixAudioSamplesToBufferInterleaved(from, src.bits, src.isFloat, dstOffset, n, dstGain, srcGain);
}

SampleCounter AudioBuffer::MixAudioSamplesByMaskFromBufferPartInterleaved(
    const AudioBuffer& source, unsigned int mask, const SampleCounter& srcOffset,
    const SampleCounter& dstOffset, const SampleCounter& count, double dstGain, double srcGain)
{
    Layout dst, src;
    SampleCounter n = 0;
    const unsigned char* from = _SourceFramesForMix(source, srcOffset, count, dst, src, n);
    // The mask must select exactly as many destination channels as the source has, so a stereo
    // source needs a mask that selects two.
    if (from == nullptr || src.channels > dst.channels ||
        dsp::MaskToNumChannels(dst.channels, mask) != src.channels) {
        return 0;
    }
    return MixAudioSamplesToBufferInterleavedByMask(from, src.bits, src.isFloat, mask, dstOffset, n, dstGain,
                                                    srcGain);
}

SampleCounter AudioBuffer::MixChannelsFromBufferPartAndPutToMonoBuffer(const AudioBuffer& source,
                                                                       const SampleCounter& srcOffset,
                                                                       const SampleCounter& dstOffset,
                                                                       const SampleCounter& count)
{
    Layout dst, src;
    SampleCounter n = 0;
    const unsigned char* from = _SourceFramesForMix(source, srcOffset, count, dst, src, n);
    // The source may have several channels, but the destination must be mono.
    if (from == nullptr || dst.channels != 1) {
        return 0;
    }
    return MixChannelsAndPutToMonoBuffer(from, src.channels, src.bits, src.isFloat, dstOffset, n);
}

// Checks a source for mixing and returns a pointer to its first wanted frame, or null on refusal;
// n is set only on success. The pointer is borrowed from the source's memory, so shared memory is
// refused: the destination may grow or be written while the pointer is in use. This buffer needs
// only a PCM layout at this stage, not memory.
const unsigned char* AudioBuffer::_SourceFramesForMix(const AudioBuffer& source,
                                                      const SampleCounter& srcOffset,
                                                      const SampleCounter& count, Layout& dst, Layout& src,
                                                      SampleCounter& n) const
{
    // A planar source of several channels cannot be read as interleaved frames.
    if (!_GetPcmLayout(dst) || !source._GetPcmLayout(src) || !source._HasMemory() || srcOffset < 0 ||
        count < 0 || (src.isPlanar && src.channels > 1) || _SharesMemoryWith(source)) {
        return nullptr;
    }
    const SampleCounter srcFrames = source._FramesHeld(src.frameBytes);
    if (srcOffset >= srcFrames) {
        return nullptr;
    }
    // With 480 source frames and offset 100, a count of 0 or 500 gives 380, and 200 stays 200.
    n = bufimpl::ClipCount(srcFrames - srcOffset, count);
    return source._memory->GetMemoryPtr() + srcOffset * src.frameBytes;
}

}  // namespace media
