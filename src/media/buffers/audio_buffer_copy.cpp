/*
 * Moves PCM audio between an AudioBuffer and another buffer or caller memory, converting sample
 * format, channel arrangement and channel choice on the way. Each transfer first reads the
 * buffer's layout and checks its arguments, then sizes or locates the memory, and only then hands
 * raw pointers to a dsp routine. Buffer-to-buffer copies mostly unwrap the source and forward to
 * the methods that take caller memory. The state shared throughout is the format and the memory
 * object, and frame counts are worked out from the size of that memory. Results are counts of
 * frames, with 0 for a refused request.
 */
#include "media/buffers/audio_buffer.h"
#include "media/buffers/audio_buffer_internal.h"

#include "dsp/channels/channel_mask.h"
#include "dsp/channels/channel_select.h"
#include "dsp/channels/gather.h"
#include "dsp/channels/scatter.h"
#include "dsp/convert/block_copy.h"
#include "dsp/convert/convert_samples.h"

#include <algorithm>
#include <cstring>

namespace media {

using bufimpl::Placement;
using bufimpl::RangeEnd;

namespace {

using SelInsRoutine = bool (*)(void*, unsigned int, bool, const void*, unsigned long, unsigned int,
                               unsigned int, unsigned int, bool);

// The select (or insert) routine for a pair of layouts.
SelInsRoutine PickChannelRoutine(bool select, bool srcPlanar, bool dstPlanar)
{
    using R = SelInsRoutine;
    // Callers invoke the result with one argument order: destination and its format, source,
    // frames, channel count, mask, source format. Every routine returned here must therefore keep
    // that signature. The channel count is that of the side the mask applies to: the source for a
    // select, the destination for an insert.
    if (!srcPlanar && !dstPlanar) {
        return select ? R(&dsp::CopyConvertInterleavedChannelsSelByMask)
                      : R(&dsp::CopyConvertInterleavedChannelsInsByMask);
    }
    if (srcPlanar && dstPlanar) {
        return select ? R(&dsp::CopyConvertPlanarChannelsSelByMask)
                      : R(&dsp::CopyConvertPlanarChannelsInsByMask);
    }
    if (!srcPlanar) {
        return select ? R(&dsp::CopyConvertInterleavedChannelsToPlanarSelByMask)
                      : R(&dsp::CopyConvertInterleavedChannelsToPlanarInsByMask);
    }
    // Reached only with a planar source and an interleaved destination, the one pairing the tests
    // above leave over.
    return select ? R(&dsp::CopyConvertPlanarChannelsToInterleavedSelByMask)
                  : R(&dsp::CopyConvertPlanarChannelsToInterleavedInsByMask);
}

// Whole blocks between two layouts of the same channel count.
bool ConvertBlock(void* dst, unsigned int dstBits, bool dstIsFloat, bool dstPlanar, const void* src,
                  unsigned int srcBits, bool srcIsFloat, bool srcPlanar, unsigned long frames,
                  unsigned int channels)
{
    // With the same arrangement on both sides the samples already stand in the same order, so the
    // block converts as one run. One channel is the same in either arrangement: its single plane
    // is also its sequence of frames.
    if (srcPlanar == dstPlanar || channels == 1) {
        return dsp::CopyConvertSamples(dst, dstBits, dstIsFloat, src, srcBits, srcIsFloat, frames, channels);
    }
    // The arrangements differ from here on, so the destination alone decides the direction.
    if (dstPlanar) {
        return dsp::CopyConvertInterleavedToPlanar(dst, dstBits, dstIsFloat, src, frames, channels, srcBits,
                                                   srcIsFloat);
    }
    return dsp::CopyConvertPlanarToInterleaved(dst, dstBits, dstIsFloat, src, frames, channels, srcBits,
                                               srcIsFloat);
}

}  // namespace

// ---- Preparations

unsigned char* AudioBuffer::_PrepareCopyConvertToBuf(CopyConvertInfo& info)
{
    // Cleared before any check, so that each early return leaves info saying there is nothing to
    // convert.
    info.frames = 0;
    SampleCounter end = 0;
    if (!_format || !_format->IsValidAudioFormat() || !_format->IsPcmAudioFormat() || info.count == 0 ||
        !RangeEnd(info.offset, info.count, end)) {
        return nullptr;
    }
    // The memory object has to exist before its size is read or changed below.
    _EnsureMemory();
    Layout layout;
    if (!_GetPcmLayout(layout)) {
        return nullptr;
    }
    // The returned pointer is offset times the frame size, which locates a frame only when its
    // channels lie side by side. Several planes would need one write position each, so they are
    // refused.
    if (layout.channels > 1 && (info.monoOnly || layout.isPlanar)) {
        return nullptr;
    }
    // The caller converts into the buffer's own format, which it takes from these fields instead
    // of looking the layout up again.
    info.channels = layout.channels;
    info.bits = layout.bits;
    info.isFloat = layout.isFloat;
    info.isPlanar = layout.isPlanar;

    info.frames = info.count;
    // The buffer grows only when the range ends past the frames held; a write inside them leaves
    // the size alone.
    const SampleCounter held = _FramesHeld(layout.frameBytes);
    if (held < end) {
        const std::size_t oldSize = _memory->GetDataSize();
        unsigned long bytes = 0;
        if (bufimpl::FramesToBytes(end, layout.frameBytes, bytes) && _memory->SetDataSize(bytes)) {
            // Filling starts at the old end, so it also covers a gap before the write position.
            // With 100 frames held and a write at 120, frames 100 to 119 become zero bytes instead
            // of staying unset.
            if (info.zeroFillGrowth) {
                std::memset(_memory->GetMemoryPtr() + oldSize, 0, bytes - oldSize);
            }
        } else {
            // Growth failed, so the write is cut to the frames already there. With 100 held,
            // offset 80 and count 50, 20 frames remain. With offset 120 the max gives 120 - 120 =
            // 0 instead of a negative count, and the call ends in nullptr below.
            info.frames = std::max(held, info.offset) - info.offset;
        }
    }
    if (info.frames == 0) {
        return nullptr;
    }
    // The pointer is taken after the resize, because growing may move the memory. Offset 10 with
    // 4-byte frames gives byte 40.
    return _memory->GetMemoryPtr() + static_cast<std::size_t>(info.offset) * layout.frameBytes;
}

const unsigned char* AudioBuffer::_PrepareCopyConvertFromBuf(CopyConvertInfo& info) const
{
    // As in the write preparation, a refused request leaves zero frames behind. This one never
    // resizes, so it suits a const buffer.
    info.frames = 0;
    Layout layout;
    if (!_GetPcmLayout(layout) || !_HasMemory() || _memory->GetDataSize() == 0 || info.offset < 0 ||
        info.count < 0) {
        return nullptr;
    }
    // A planar buffer of several channels can be read only from frame 0, where the returned
    // pointer is the start of the first plane. The caller then finds the other planes through
    // bufferFrames.
    if (layout.channels > 1 && (info.monoOnly || (layout.isPlanar && info.offset != 0))) {
        return nullptr;
    }
    info.channels = layout.channels;
    info.bits = layout.bits;
    info.isFloat = layout.isFloat;
    info.isPlanar = layout.isPlanar;
    // Kept apart from frames because the distance between planes depends on the frames held, not
    // on how many are asked for.
    info.bufferFrames = _FramesHeld(layout.frameBytes);
    // This also refuses a buffer that holds less than one frame, since even offset 0 then reaches
    // the end.
    if (info.offset >= info.bufferFrames) {
        return nullptr;
    }
    info.frames = bufimpl::ClipCount(info.bufferFrames - info.offset, info.count);
    return _memory->GetMemoryPtr() + static_cast<std::size_t>(info.offset) * layout.frameBytes;
}

// ---- Buffer to buffer

SampleCounter AudioBuffer::CopyAudio(const AudioBuffer& source, const SampleCounter& dstOffset,
                                     const SampleCounter& srcOffset, const SampleCounter& count)
{
    // Buffers that share memory are refused because the source pointer is taken before the
    // destination grows. Growth could move or rearrange the very samples being read.
    Layout src;
    if (!source._GetPcmLayout(src) || !source._HasMemory() || _SharesMemoryWith(source)) {
        return 0;
    }
    return PutAudioToBuffer(source._memory->GetMemoryPtr(), src.bits, src.isFloat,
                            source._FramesHeld(src.frameBytes), src.channels, src.isPlanar, dstOffset,
                            srcOffset, count);
}

// Replaces the whole content with the source's frames, converted to this buffer's sample format.
// Channel count and arrangement must match, which lets a single run of samples serve for planar
// data too.
SampleCounter AudioBuffer::CopyAudioSamplesFrom(const AudioBuffer& source)
{
    Layout dst, src;
    if (!_GetPcmLayout(dst) || !source._GetPcmLayout(src) || !source._HasMemory() ||
        dst.channels != src.channels || dst.isPlanar != src.isPlanar || _SharesMemoryWith(source)) {
        return 0;
    }
    _EnsureMemory();
    // The size follows from the source's frames and this buffer's own frame size. 100 stereo
    // frames of 16-bit samples take 400 bytes in the source but 800 here if this buffer holds
    // 32-bit samples.
    const SampleCounter frames = source._FramesHeld(src.frameBytes);
    unsigned long bytes = 0;
    if (!bufimpl::FramesToBytes(frames, dst.frameBytes, bytes) || !_memory->SetDataSize(bytes)) {
        return 0;
    }
    // Tested after the resize, so copying from an empty source empties this buffer as well. The 0
    // returned then means no frames, not that nothing changed.
    if (frames == 0) {
        return 0;
    }
    const bool ok = dsp::CopyConvertSamples(_memory->GetMemoryPtr(), dst.bits, dst.isFloat,
                                            source._memory->GetMemoryPtr(), src.bits, src.isFloat,
                                            static_cast<unsigned long>(frames), dst.channels);
    return ok ? frames : 0;
}

SampleCounter AudioBuffer::CopyAudioSamplesFromBufferPartInterleaved(const AudioBuffer& source,
                                                                     const SampleCounter& srcOffset,
                                                                     const SampleCounter& dstOffset,
                                                                     const SampleCounter& count)
{
    Layout dst, src;
    // A planar source of several channels cannot be read as interleaved frames.
    if (!_GetPcmLayout(dst) || !source._GetPcmLayout(src) || !source._HasMemory() ||
        dst.channels != src.channels || (src.isPlanar && src.channels > 1) || srcOffset < 0 || count < 0 ||
        _SharesMemoryWith(source)) {
        return 0;
    }
    const SampleCounter srcFrames = source._FramesHeld(src.frameBytes);
    if (srcOffset >= srcFrames) {
        return 0;
    }
    // The count is cut to what the source has left: offset 90 of 100 frames with count 50 gives
    // 10. A count of 0 stays 0 here and does not stand for the rest of the source.
    const SampleCounter n = std::min(count, srcFrames - srcOffset);
    // Stepping by whole frames is valid because the planar case was limited to one channel above,
    // where a frame is a single sample.
    return PutAudioSamplesToBufferInterleaved(source._memory->GetMemoryPtr() + srcOffset * src.frameBytes,
                                              src.bits, src.isFloat, dstOffset, n);
}

SampleCounter AudioBuffer::SelectAudioChannelsFrom(const AudioBuffer& source, unsigned int mask)
{
    // The mask picks channels of the source, and their number must equal this buffer's channel
    // count. The writer checks that and resizes this buffer, so shared memory has to be ruled out
    // first.
    Layout src;
    if (!source._GetPcmLayout(src) || !source._HasMemory() || _SharesMemoryWith(source)) {
        return 0;
    }
    // A source without frames is refused by the writer.
    return SelectAudioChannelsToBuffer(source._memory->GetMemoryPtr(), src.bits, src.isFloat,
                                       source._FramesHeld(src.frameBytes), src.channels, mask, src.isPlanar);
}

SampleCounter AudioBuffer::InsertAudioChannelsFrom(const AudioBuffer& source, unsigned int mask)
{
    // Here the mask names channels of this buffer, and the source supplies exactly as many as it
    // names.
    Layout src;
    if (!source._GetPcmLayout(src) || !source._HasMemory() || _SharesMemoryWith(source)) {
        return 0;
    }
    // A source without frames is refused by the writer.
    return InsertAudioChannelsToBuffer(source._memory->GetMemoryPtr(), src.bits, src.isFloat,
                                       source._FramesHeld(src.frameBytes), src.channels, mask, src.isPlanar);
}

// ---- Caller memory into the buffer

SampleCounter AudioBuffer::PutAudioToBuffer(const void* src, unsigned int srcBits, bool srcIsFloat,
                                            const SampleCounter& srcFrames, unsigned int srcChannels,
                                            bool srcIsPlanar, const SampleCounter& dstOffset,
                                            const SampleCounter& srcOffset, const SampleCounter& count)
{
    // An empty source needs no test of its own: with srcFrames at 0, any offset that is not
    // negative already fails the last comparison.
    Layout dst;
    if (!_GetPcmLayout(dst) || src == nullptr || srcChannels == 0 ||
        !dsp::IsSupportedSampleFormat(srcBits, srcIsFloat) || dstOffset < 0 || srcOffset < 0 || count < 0 ||
        srcOffset >= srcFrames) {
        return 0;
    }
    // The count is settled against the source first, so the buffer grows only as far as samples
    // exist to fill it.
    const SampleCounter n = bufimpl::ClipCount(srcFrames - srcOffset, count);
    SampleCounter end = 0;
    // Growth is all or nothing here: if the buffer cannot reach the end of the range, nothing is
    // copied. GatherAudioToBuffer instead falls back to the frames already held.
    if (!RangeEnd(dstOffset, n, end) || !_GrowToFrames(dst, end)) {
        return 0;
    }
    // The routine gets the full length of both sides along with the offsets, as it needs them to
    // find the planes. The buffer's length is read again because it may just have grown.
    return static_cast<SampleCounter>(dsp::CopyConvertAudio(
        _memory->GetMemoryPtr(), dst.bits, dst.isFloat, dstOffset, _FramesHeld(dst.frameBytes), dst.channels,
        Placement(dst.isPlanar), src, srcBits, srcIsFloat, srcOffset, srcFrames, srcChannels,
        Placement(srcIsPlanar), n));
}

SampleCounter AudioBuffer::PutAudioSamplesToBufferInterleaved(const void* src, unsigned int srcBits,
                                                              bool srcIsFloat, const SampleCounter& offset,
                                                              const SampleCounter& count)
{
    // Checked before the buffer is prepared, so a source format that cannot be converted does not
    // change its size.
    if (src == nullptr || !dsp::IsSupportedSampleFormat(srcBits, srcIsFloat)) {
        return 0;
    }
    // The conversion runs on info.frames, not on count, because a failed growth can leave room for
    // fewer frames than were asked for.
    return _WritePrepared(offset, count, false, false, [&](unsigned char* to, const CopyConvertInfo& info) {
        return dsp::CopyConvertSamples(to, info.bits, info.isFloat, src, srcBits, srcIsFloat,
                                       static_cast<unsigned long>(info.frames), info.channels);
    });
}

SampleCounter AudioBuffer::CopyAudioFromMemoryToBuffer(const void* src, unsigned int srcBits, bool srcIsFloat,
                                                       const SampleCounter& frames, unsigned int srcChannels,
                                                       bool srcIsPlanar)
{
    // The buffer is resized to exactly these frames, so earlier content beyond them is dropped,
    // not kept behind the new audio.
    Layout dst;
    if (!_PrepareWholeWrite(src, srcBits, srcIsFloat, frames, srcChannels, dst)) {
        return 0;
    }
    const bool ok = ConvertBlock(_memory->GetMemoryPtr(), dst.bits, dst.isFloat, dst.isPlanar, src, srcBits,
                                 srcIsFloat, srcIsPlanar, static_cast<unsigned long>(frames), dst.channels);
    return ok ? frames : 0;
}

SampleCounter AudioBuffer::CopyAudioFromMemoryToBuffer(const void** srcs, unsigned int srcBits,
                                                       bool srcIsFloat, const SampleCounter& frames,
                                                       unsigned int srcChannels)
{
    Layout dst;
    // Here srcs is an array with one pointer per channel. The shared check only compares the
    // address with null, so the array itself can be passed as if it were sample memory.
    if (!_PrepareWholeWrite(srcs, srcBits, srcIsFloat, frames, srcChannels, dst)) {
        return 0;
    }
    const auto n = static_cast<unsigned long>(frames);
    const bool ok =
        dst.isPlanar
            ? dsp::ConvertGatherChannelsToPlanar(_memory->GetMemoryPtr(), dst.bits, dst.isFloat, 0, srcs,
                                                 srcBits, srcIsFloat, 0, n, dst.channels)
            : dsp::ConvertGatherChannelsToInterleave(_memory->GetMemoryPtr(), dst.bits, dst.isFloat, 0, srcs,
                                                     srcBits, srcIsFloat, 0, n, dst.channels);
    return ok ? frames : 0;
}

SampleCounter AudioBuffer::GatherAudioToBuffer(const SampleCounter& dstOffset, const void** srcs,
                                               unsigned int srcBits, bool srcIsFloat,
                                               const SampleCounter& srcOffset, const SampleCounter& count)
{
    Layout dst;
    SampleCounter end = 0;
    if (srcs == nullptr || !_GetPcmLayout(dst) || srcOffset < 0 || !RangeEnd(dstOffset, count, end) ||
        !dsp::IsSupportedSampleFormat(srcBits, srcIsFloat)) {
        return 0;
    }
    SampleCounter n = count;
    // If the buffer cannot grow, the write shrinks to the part that fits: offset 80 with 100
    // frames held leaves 20. An offset at or past the end leaves no room and gives 0.
    if (!_GrowToFrames(dst, end)) {
        const SampleCounter held = _FramesHeld(dst.frameBytes);
        if (!_HasMemory() || dstOffset >= held) {
            return 0;
        }
        n = held - dstOffset;
    }
    if (n == 0) {
        return 0;
    }
    unsigned char* memory = _memory->GetMemoryPtr();
    // Interleaved frames go in one call, since the routine can work out the position from the
    // offset and the channel count alone.
    if (!dst.isPlanar) {
        const bool ok = dsp::ConvertGatherChannelsToInterleave(
            memory, dst.bits, dst.isFloat, dstOffset, srcs, srcBits, srcIsFloat, srcOffset, n, dst.channels);
        return ok ? n : 0;
    }
    // Each plane is as long as the frames held, whatever part of it is written.
    const std::size_t stride = static_cast<std::size_t>(_FramesHeld(dst.frameBytes)) * dst.bytesPerSample;
    // One channel per call, each with its own plane start and a one-entry view of srcs, so that
    // the routine never has to derive the plane distance from n. If a channel fails the result is
    // 0, though the planes before it have been written.
    for (uint32_t c = 0; c < dst.channels; ++c) {
        if (!dsp::ConvertGatherChannelsToPlanar(memory + c * stride, dst.bits, dst.isFloat, dstOffset,
                                                srcs + c, srcBits, srcIsFloat, srcOffset, n, 1)) {
            return 0;
        }
    }
    return n;
}

bool AudioBuffer::_PrepareWholeWrite(const void* src, unsigned int srcBits, bool srcIsFloat,
                                     const SampleCounter& frames, unsigned int srcChannels, Layout& dst)
{
    // All checks come before the resize, so refused arguments leave the buffer's content and size
    // as they were. On success dst holds the layout for the caller to convert with.
    unsigned long bytes = 0;
    if (!_GetPcmLayout(dst) || frames <= 0 || src == nullptr || srcChannels != dst.channels ||
        !dsp::IsSupportedSampleFormat(srcBits, srcIsFloat) ||
        !bufimpl::FramesToBytes(frames, dst.frameBytes, bytes)) {
        return false;
    }
    _EnsureMemory();
    return _memory->SetDataSize(bytes);
}

bool AudioBuffer::_PrepareChannelWrite(bool select, const void* src, unsigned int srcBits, bool srcIsFloat,
                                       const SampleCounter& frames, unsigned int srcChannels,
                                       unsigned int mask, Layout& dst)
{
    // Shared by the select and insert writers. On success the buffer is sized for the given frames
    // and dst is filled in.
    unsigned long bytes = 0;
    if (!_GetPcmLayout(dst) || src == nullptr || srcChannels == 0 || mask == 0 || frames <= 0 ||
        !dsp::IsSupportedSampleFormat(srcBits, srcIsFloat) ||
        !bufimpl::FramesToBytes(frames, dst.frameBytes, bytes)) {
        return false;
    }
    // The mask is counted over the side that has the larger set of channels, and the other side
    // must match the result. Selecting with mask 0x3 from six channels needs a stereo buffer;
    // inserting with 0x3 into six channels needs a stereo source.
    const bool fits = select ? dst.channels == dsp::MaskToNumChannels(srcChannels, mask)
                             : srcChannels == dsp::MaskToNumChannels(dst.channels, mask);
    if (!fits) {
        return false;
    }
    // A select writes every channel of the buffer, so the old samples need not survive and a plain
    // resize is enough.
    if (select) {
        _EnsureMemory();
        return _memory->SetDataSize(bytes);
    }
    // The channels left out keep their samples, so planar planes move with the size.
    return SetDataBufferSize(bytes, false);
}

SampleCounter AudioBuffer::SelectAudioChannelsToBuffer(const void* src, unsigned int srcBits, bool srcIsFloat,
                                                       const SampleCounter& frames, unsigned int srcChannels,
                                                       unsigned int mask, bool srcIsPlanar)
{
    Layout dst;
    if (!_PrepareChannelWrite(true, src, srcBits, srcIsFloat, frames, srcChannels, mask, dst)) {
        return 0;
    }
    // The mask applies to the source, so the source's channel count goes with it.
    const bool ok = PickChannelRoutine(true, srcIsPlanar, dst.isPlanar)(
        _memory->GetMemoryPtr(), dst.bits, dst.isFloat, src, static_cast<unsigned long>(frames), srcChannels,
        mask, srcBits, srcIsFloat);
    return ok ? frames : 0;
}

SampleCounter AudioBuffer::InsertAudioChannelsToBuffer(const void* src, unsigned int srcBits, bool srcIsFloat,
                                                       const SampleCounter& frames, unsigned int srcChannels,
                                                       unsigned int mask, bool srcIsPlanar)
{
    Layout dst;
    if (!_PrepareChannelWrite(false, src, srcBits, srcIsFloat, frames, srcChannels, mask, dst)) {
        return 0;
    }
    // The mask now applies to the buffer, so its own channel count is passed. The source's count
    // is already known to equal the number of channels the mask names.
    const bool ok = PickChannelRoutine(false, srcIsPlanar, dst.isPlanar)(
        _memory->GetMemoryPtr(), dst.bits, dst.isFloat, src, static_cast<unsigned long>(frames), dst.channels,
        mask, srcBits, srcIsFloat);
    return ok ? frames : 0;
}

SampleCounter AudioBuffer::InsertAudioChannelsToBuffer(const void** srcs, unsigned int srcBits,
                                                       bool srcIsFloat, const SampleCounter& frames,
                                                       unsigned int srcChannels, unsigned int mask)
{
    Layout dst;
    if (!_PrepareChannelWrite(false, srcs, srcBits, srcIsFloat, frames, srcChannels, mask, dst)) {
        return 0;
    }
    unsigned char* memory = _memory->GetMemoryPtr();
    const auto n = static_cast<unsigned long>(frames);
    bool ok = false;
    // The preparation has matched srcChannels to the mask, so equal counts mean that the mask
    // covers every channel. Nothing has to be preserved then, and the plain gather does the work
    // without a mask.
    if (srcChannels == dst.channels) {
        ok = dst.isPlanar ? dsp::ConvertGatherChannelsToPlanar(memory, dst.bits, dst.isFloat, 0, srcs,
                                                               srcBits, srcIsFloat, 0, n, dst.channels)
                          : dsp::ConvertGatherChannelsToInterleave(memory, dst.bits, dst.isFloat, 0, srcs,
                                                                   srcBits, srcIsFloat, 0, n, dst.channels);
    } else {
        ok = dst.isPlanar
                 ? dsp::ConvertGatherChannelsToPlanarIns(memory, dst.bits, dst.isFloat, srcs, srcBits,
                                                         srcIsFloat, n, dst.channels, mask)
                 : dsp::ConvertGatherChannelsToInterleaveIns(memory, dst.bits, dst.isFloat, srcs, srcBits,
                                                             srcIsFloat, n, dst.channels, mask);
    }
    return ok ? frames : 0;
}

// ---- The buffer into caller memory

SampleCounter AudioBuffer::GetAudioFromBuffer(void* dst, unsigned int dstBits, bool dstIsFloat,
                                              const SampleCounter& dstFrames, unsigned int dstChannels,
                                              bool dstIsPlanar, const SampleCounter& srcOffset,
                                              const SampleCounter& dstOffset,
                                              const SampleCounter& count) const
{
    // The read counterpart of PutAudioToBuffer. Nothing is resized, so both offsets must already
    // lie inside their sides.
    Layout src;
    if (!_GetPcmLayout(src) || !_HasMemory() || dst == nullptr || dstOffset < 0 || srcOffset < 0 ||
        count < 0 || dstOffset >= dstFrames) {
        return 0;
    }
    const SampleCounter held = _FramesHeld(src.frameBytes);
    if (srcOffset >= held) {
        return 0;
    }
    // A count of 0 asks for everything from srcOffset on: offset 30 of 100 frames gives 70. Any
    // other count is passed on uncut, together with the lengths of both sides, and the routine's
    // own result is returned.
    const SampleCounter n = count != 0 ? count : held - srcOffset;
    return static_cast<SampleCounter>(
        dsp::CopyConvertAudio(dst, dstBits, dstIsFloat, dstOffset, dstFrames, dstChannels,
                              Placement(dstIsPlanar), _memory->GetMemoryPtr(), src.bits, src.isFloat,
                              srcOffset, held, src.channels, Placement(src.isPlanar), n));
}

SampleCounter AudioBuffer::GetAudioSamplesFromBufferInterleaved(void* dst, unsigned int dstBits,
                                                                bool dstIsFloat, const SampleCounter& offset,
                                                                const SampleCounter& count) const
{
    if (dst == nullptr) {
        return 0;
    }
    // The preparation turns offset and count into a start pointer and a clipped frame count, and
    // reports the layout to convert from.
    CopyConvertInfo info;
    info.offset = offset;
    info.count = count;
    const unsigned char* from = _PrepareCopyConvertFromBuf(info);
    if (from == nullptr) {
        return 0;
    }
    const auto n = static_cast<unsigned long>(info.frames);
    // One run is enough when the frames are contiguous: interleaved data, a single channel, or
    // complete planes. The planar case always starts at frame 0, because the preparation refuses
    // any other offset there.
    if (!info.isPlanar || info.channels == 1 || info.frames == info.bufferFrames) {
        const bool ok = dsp::CopyConvertSamples(dst, dstBits, dstIsFloat, from, info.bits, info.isFloat, n,
                                                info.channels);
        return ok ? info.frames : 0;
    }
    // The first frames of every plane, delivered as planes of that many frames.
    if (!dsp::IsSupportedSampleFormat(dstBits, dstIsFloat)) {
        return 0;
    }
    // The two strides differ because the source planes keep their full length while the delivered
    // ones are packed. Reading 10 of 100 frames as 16-bit on both sides steps 200 bytes in the
    // buffer and 20 in dst.
    const std::size_t srcStride = static_cast<std::size_t>(info.bufferFrames) * (info.bits / 8);
    const std::size_t dstStride = n * (dstBits / 8);
    for (uint32_t c = 0; c < info.channels; ++c) {
        if (!dsp::CopyConvertSamples(static_cast<unsigned char*>(dst) + c * dstStride, dstBits, dstIsFloat,
                                     from + c * srcStride, info.bits, info.isFloat, n, 1)) {
            return 0;
        }
    }
    return info.frames;
}

SampleCounter AudioBuffer::CopyAudioFromBufferToMemory(void* dst, unsigned int dstBits, bool dstIsFloat,
                                                       unsigned int dstChannels, bool dstIsPlanar) const
{
    // Delivers all whole frames held, so dst needs room for that many in its own format. A buffer
    // with less than one frame is refused, and the channel count must match since no channels are
    // chosen or mixed here.
    Layout src;
    if (!_GetPcmLayout(src) || !_HasMemory() || dst == nullptr || dstChannels != src.channels ||
        _memory->GetDataSize() < src.frameBytes) {
        return 0;
    }
    const SampleCounter frames = _FramesHeld(src.frameBytes);
    const bool ok = ConvertBlock(dst, dstBits, dstIsFloat, dstIsPlanar, _memory->GetMemoryPtr(), src.bits,
                                 src.isFloat, src.isPlanar, static_cast<unsigned long>(frames), src.channels);
    return ok ? frames : 0;
}

SampleCounter AudioBuffer::CopyAudioFromBufferToMemory(void** dsts, unsigned int dstBits, bool dstIsFloat,
                                                       unsigned int dstChannels) const
{
    Layout src;
    if (!_GetPcmLayout(src) || !_HasMemory() || dsts == nullptr || dstChannels != src.channels ||
        _memory->GetDataSize() < src.frameBytes) {
        return 0;
    }
    const SampleCounter frames = _FramesHeld(src.frameBytes);
    const auto n = static_cast<unsigned long>(frames);
    // The same whole-buffer read, but each channel goes to its own pointer, so dsts needs one
    // entry per channel of the buffer.
    const bool ok =
        src.isPlanar
            ? dsp::ConvertScatterPlanarChannels(dsts, dstBits, dstIsFloat, 0, _memory->GetMemoryPtr(),
                                                src.bits, src.isFloat, 0, n, src.channels)
            : dsp::ConvertScatterInterleavedChannels(dsts, dstBits, dstIsFloat, 0, _memory->GetMemoryPtr(),
                                                     src.bits, src.isFloat, 0, n, src.channels);
    return ok ? frames : 0;
}

SampleCounter AudioBuffer::ScatterAudioFromBuffer(void** dsts, unsigned int dstBits, bool dstIsFloat,
                                                  const SampleCounter& dstOffset, const SampleCounter& count,
                                                  const SampleCounter& srcOffset) const
{
    Layout src;
    if (!_GetPcmLayout(src) || !_HasMemory() || dsts == nullptr || dstOffset < 0 || count < 0 ||
        srcOffset < 0 || _memory->GetDataSize() < src.frameBytes) {
        return 0;
    }
    const SampleCounter held = _FramesHeld(src.frameBytes);
    if (srcOffset >= held) {
        return 0;
    }
    // Unlike GetAudioFromBuffer, a count of 0 means no frames here and ends the call just below.
    const SampleCounter n = std::min(count, held - srcOffset);
    if (n == 0) {
        return 0;
    }
    const unsigned char* memory = _memory->GetMemoryPtr();
    if (!src.isPlanar) {
        const bool ok = dsp::ConvertScatterInterleavedChannels(
            dsts, dstBits, dstIsFloat, dstOffset, memory, src.bits, src.isFloat, srcOffset, n, src.channels);
        return ok ? n : 0;
    }
    // Planes are spaced by the frames held, not by n: 1000 frames of 2-byte samples put them 2000
    // bytes apart. The read offset inside each plane is left to the routine.
    const std::size_t stride = static_cast<std::size_t>(held) * src.bytesPerSample;
    // Each plane is scattered as a one-channel source, which mirrors the planar loop in
    // GatherAudioToBuffer.
    for (uint32_t c = 0; c < src.channels; ++c) {
        if (!dsp::ConvertScatterPlanarChannels(dsts + c, dstBits, dstIsFloat, dstOffset, memory + c * stride,
                                               src.bits, src.isFloat, srcOffset, n, 1)) {
            return 0;
        }
    }
    return n;
}

bool AudioBuffer::_PrepareChannelRead(bool select, const void* dst, unsigned int dstChannels,
                                      unsigned int mask, Layout& src) const
{
    if (!_GetPcmLayout(src) || !_HasMemory() || dst == nullptr || dstChannels == 0 || mask == 0 ||
        _memory->GetDataSize() < src.frameBytes) {
        return false;
    }
    // For a select the mask counts channels of the buffer, for an insert channels of the caller's
    // memory. Inserting a stereo buffer into six channels needs a mask that names two of the six.
    return select ? dstChannels == dsp::MaskToNumChannels(src.channels, mask)
                  : src.channels == dsp::MaskToNumChannels(dstChannels, mask);
}

SampleCounter AudioBuffer::SelectAudioChannelsFromBuffer(void* dst, unsigned int dstBits, bool dstIsFloat,
                                                         unsigned int dstChannels, unsigned int mask,
                                                         bool dstIsPlanar) const
{
    Layout src;
    if (!_PrepareChannelRead(true, dst, dstChannels, mask, src)) {
        return 0;
    }
    const SampleCounter frames = _FramesHeld(src.frameBytes);
    // The buffer is the masked side, so its channel count is the one passed on.
    const bool ok = PickChannelRoutine(true, src.isPlanar, dstIsPlanar)(
        dst, dstBits, dstIsFloat, _memory->GetMemoryPtr(), static_cast<unsigned long>(frames), src.channels,
        mask, src.bits, src.isFloat);
    return ok ? frames : 0;
}

SampleCounter AudioBuffer::SelectAudioChannelsFromBuffer(void** dsts, unsigned int dstBits, bool dstIsFloat,
                                                         unsigned int dstChannels, unsigned int mask) const
{
    Layout src;
    if (!_PrepareChannelRead(true, dsts, dstChannels, mask, src)) {
        return 0;
    }
    const SampleCounter frames = _FramesHeld(src.frameBytes);
    const auto n = static_cast<unsigned long>(frames);
    const unsigned char* memory = _memory->GetMemoryPtr();
    bool ok = false;
    // A full mask leaves no channel out, so the plain scatter gives the same result without
    // looking at the mask.
    if (dsp::isChannelMaskFull(src.channels, mask)) {
        ok = src.isPlanar ? dsp::ConvertScatterPlanarChannels(dsts, dstBits, dstIsFloat, 0, memory, src.bits,
                                                              src.isFloat, 0, n, src.channels)
                          : dsp::ConvertScatterInterleavedChannels(dsts, dstBits, dstIsFloat, 0, memory,
                                                                   src.bits, src.isFloat, 0, n, src.channels);
    } else {
        ok = src.isPlanar
                 ? dsp::ConvertScatterPlanarChannelsSel(dsts, dstBits, dstIsFloat, memory, src.bits,
                                                        src.isFloat, n, src.channels, mask)
                 : dsp::ConvertScatterInterleavedChannelsSel(dsts, dstBits, dstIsFloat, memory, src.bits,
                                                             src.isFloat, n, src.channels, mask);
    }
    return ok ? frames : 0;
}

SampleCounter AudioBuffer::InsertAudioChannelsFromBuffer(void* dst, unsigned int dstBits, bool dstIsFloat,
                                                         unsigned int dstChannels, unsigned int mask,
                                                         bool dstIsPlanar) const
{
    Layout src;
    if (!_PrepareChannelRead(false, dst, dstChannels, mask, src)) {
        return 0;
    }
    const SampleCounter frames = _FramesHeld(src.frameBytes);
    // The caller's memory is the masked side, so dstChannels is passed instead of the buffer's
    // count. That memory must already hold valid samples in the channels the mask leaves out, as
    // only the named ones are supplied.
    const bool ok = PickChannelRoutine(false, src.isPlanar, dstIsPlanar)(
        dst, dstBits, dstIsFloat, _memory->GetMemoryPtr(), static_cast<unsigned long>(frames), dstChannels,
        mask, src.bits, src.isFloat);
    return ok ? frames : 0;
}

// Removes frames from the start and returns how many are left, not how many were removed. A result
// of 0 can thus mean an emptied buffer as well as a refused call.
SampleCounter AudioBuffer::DropFrontAudioSamples(const SampleCounter& count)
{
    if (!_format || !_format->IsPcmAudioFormat() || !_HasMemory() || _memory->GetDataSize() == 0 ||
        count < 0) {
        return 0;
    }
    uint32_t bits = 0, bytesPerSample = 0, channels = 0, frameBytes = 0;
    bool isFloat = false, planar = false;
    if (!bufimpl::PcmLayoutOf(*_format, bits, bytesPerSample, channels, frameBytes, isFloat, planar)) {
        return 0;
    }
    const SampleCounter held = _FramesHeld(frameBytes);
    if (held == 0) {
        return 0;
    }
    // Dropping as much as is held, or more, empties the buffer instead of failing.
    if (count >= held) {
        _memory->SetDataSize(0);
        return 0;
    }
    const SampleCounter left = held - count;
    // Planar data loses frames at the start of every plane, so the planes must be closed up one by
    // one. Otherwise the dropped frames are one block at the front of the memory.
    if (planar && channels > 1) {
        unsigned char* data = _memory->GetMemoryPtr();
        const std::size_t plane = static_cast<std::size_t>(left) * bytesPerSample;
        for (uint32_t c = 0; c < channels; ++c) {
            // With two channels, 100 frames held, 10 dropped and 2-byte samples, a plane becomes
            // 180 bytes: channel 0 moves from byte 20 to 0, channel 1 from 220 to 180. Going
            // upwards is required, as each write ends before the samples of the next plane that
            // are still to be moved. Source and target can overlap, hence memmove.
            std::memmove(data + c * plane, data + (c * held + count) * bytesPerSample, plane);
        }
        // The size is cut only after the moves, because the last plane is read from beyond the new
        // end.
        _memory->SetDataSize(plane * channels);
    } else {
        _memory->PopFront(static_cast<unsigned long>(count) * frameBytes);
    }
    return left;
}

}  // namespace media
