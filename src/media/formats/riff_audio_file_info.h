#pragma once

#include <cstdint>

namespace fs {
class IFile;
}

namespace RIFF {

// The head of a WAVE file as read: the first 60 bytes unchanged, then where the samples lie. A plain
// record: zero it before filling it and copy it by value.
struct AudioFileInfo
{
    // Reads and checks the header of an open file: the RIFF frame, "fmt " as the first chunk, then the
    // chunks up to "data". On success the file position is at the first sample byte. Any refusal is a
    // plain false; the data offset and size then stay 0.
    bool Setup(fs::IFile*& file);

    static constexpr uint16_t tagPcm = 0x0001;
    static constexpr uint16_t tagFloat = 0x0003;
    static constexpr uint16_t tagMpeg = 0x0050;
    static constexpr uint16_t tagMpegLayer3 = 0x0055;
    static constexpr uint16_t tagExtensible = 0xFFFE;

    // 0 not supported, 1 linear PCM (integer or float), 2 MPEG audio layer I or II, 3 MPEG audio layer III.
    unsigned GetAudioType() const;
    bool isFixedPcm() const;
    bool isFloatPcm() const;
    uint16_t GetFormatTag() const { return Read16(20); }
    uint16_t GetNumChannels() const { return Read16(22); }
    uint32_t GetSampleRate() const { return Read32(24); }
    uint16_t GetBitsPerSample() const { return Read16(34); }
    uint32_t GetSampleUnitAlignBytes() const { return (GetBitsPerSample() + 7u) / 8u * GetNumChannels(); }
    // Whole sample frames in the data chunk of a PCM or float file; 0 for other formats and when a frame
    // has no bytes.
    uint64_t GetAudioSizeInSamples() const;

    uint16_t Read16(unsigned offset) const { return uint16_t(header[offset] | header[offset + 1] << 8); }
    uint32_t Read32(unsigned offset) const
    {
        return uint32_t(Read16(offset)) | uint32_t(Read16(offset + 2)) << 16;
    }

    unsigned char header[60];
    uint64_t dataOffset;
    uint64_t dataSize;
};

}  // namespace RIFF
