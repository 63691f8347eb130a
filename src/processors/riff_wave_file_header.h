#pragma once

#include <cstdint>

namespace RIFF {

// The canonical 44-byte WAV header as written: "RIFF", "WAVE", a 16-byte "fmt " block and the "data"
// chunk header, all numbers little-endian. A plain image with no constructor.
struct SimpleWaveFileHeaderPcmNotInit
{
    static constexpr uint32_t size = 44;
    static constexpr uint16_t tagPcm = 0x0001;
    static constexpr uint16_t tagFloat = 0x0003;

    uint32_t GetRiffSize() const { return Read32(4); }
    uint16_t GetFormatTag() const { return Read16(20); }
    uint16_t GetNumChannels() const { return Read16(22); }
    uint32_t GetSampleRate() const { return Read32(24); }
    uint32_t GetByteRate() const { return Read32(28); }
    uint16_t GetBlockAlign() const { return Read16(32); }
    uint16_t GetBitsPerSample() const { return Read16(34); }
    uint32_t GetDataSize() const { return Read32(40); }

    // Sets the data size to frames × block align and the RIFF size to that plus 36. The caller keeps
    // the product within 32 bits.
    void SetNumDataBytes(uint32_t frames);

    uint16_t Read16(unsigned offset) const { return uint16_t(bytes[offset] | bytes[offset + 1] << 8); }
    uint32_t Read32(unsigned offset) const
    {
        return uint32_t(Read16(offset)) | uint32_t(Read16(offset + 2)) << 16;
    }
    void Write16(unsigned offset, uint16_t value);
    void Write32(unsigned offset, uint32_t value);

    unsigned char bytes[size];
};

struct SimpleWaveFileHeaderPcm : SimpleWaveFileHeaderPcmNotInit
{
    // A header for a file of totalBytes bytes: RIFF size totalBytes − 8, data size totalBytes − 44.
    SimpleWaveFileHeaderPcm(uint32_t totalBytes, uint16_t channels, uint32_t sampleRate,
                            uint16_t bytesPerSample, uint16_t formatTag);
};

static_assert(sizeof(SimpleWaveFileHeaderPcm) == SimpleWaveFileHeaderPcmNotInit::size);

}  // namespace RIFF
