// Helpers shared by the audio buffer's source files.
#pragma once

#include "dsp/sample_types.h"
#include "media/buffers/audio_buffer.h"
#include "media/formats/audio_codec_type.h"
#include "media/formats/audio_format.h"
#include "media/media_position.h"

#include <cstdint>
#include <limits>

namespace media::bufimpl {

// The PCM layout of a format with the frame size computed wide; false when the format has no PCM layout
// or its frame size does not fit 32 bits.
inline bool PcmLayoutOf(const AudioFormat& format, uint32_t& bits, uint32_t& bytesPerSample,
                        uint32_t& channels, uint32_t& frameBytes, bool& isFloat, bool& isPlanar)
{
    const PcmFormatInfo& info = GetPcmFormatInfo(format.GetCodecType());
    const uint64_t frame = uint64_t{info.bytesPerSample} * format.GetNumberOfChannels();
    if (frame == 0 || frame > std::numeric_limits<uint32_t>::max()) {
        return false;
    }
    bits = info.bitsPerSample;
    bytesPerSample = info.bytesPerSample;
    channels = format.GetNumberOfChannels();
    frameBytes = static_cast<uint32_t>(frame);
    isFloat = info.isFloat;
    isPlanar = info.isPlanar;
    return true;
}

// frames × frameBytes; false for a negative count or a product beyond the byte range.
inline bool FramesToBytes(SampleCounter frames, uint32_t frameBytes, unsigned long& bytes)
{
    if (frames < 0) {
        return false;
    }
    const auto n = static_cast<unsigned long>(frames);
    if (frameBytes != 0 && n > std::numeric_limits<unsigned long>::max() / frameBytes) {
        return false;
    }
    bytes = n * frameBytes;
    return true;
}

// offset + count for non-negative values that do not overflow.
inline bool RangeEnd(SampleCounter offset, SampleCounter count, SampleCounter& end)
{
    if (offset < 0 || count < 0 || count > std::numeric_limits<SampleCounter>::max() - offset) {
        return false;
    }
    end = offset + count;
    return true;
}

// The frames from an offset to the end (rest), or count when that is not 0 and smaller.
inline SampleCounter ClipCount(SampleCounter rest, SampleCounter count)
{
    return count != 0 && count < rest ? count : rest;
}

// The byte that fills silent samples: 128 for unsigned 8-bit samples (byte 0 is full-scale negative, as
// the DSP routines that clear channels agree), 0 for every other type.
inline unsigned char SilenceByte(uint32_t bits, bool isFloat)
{
    return bits == 8 && !isFloat ? 0x80 : 0;
}

inline dsp::AudioChannelPlacement Placement(bool isPlanar)
{
    return isPlanar ? dsp::AudioChannelPlacement::Planar : dsp::AudioChannelPlacement::Interleaved;
}

}  // namespace media::bufimpl

namespace media {

template <typename F>
SampleCounter AudioBuffer::_WritePrepared(const SampleCounter& offset, const SampleCounter& count,
                                          bool zeroFillGrowth, bool monoOnly, F&& write)
{
    CopyConvertInfo info;
    info.offset = offset;
    info.count = count;
    info.zeroFillGrowth = zeroFillGrowth;
    info.monoOnly = monoOnly;
    unsigned char* to = _PrepareCopyConvertToBuf(info);
    if (to == nullptr) {
        return 0;
    }
    return write(to, info) ? info.frames : 0;
}

}  // namespace media
