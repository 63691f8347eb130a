/*
 * Fills and patches the 44 header bytes in place: the constructor writes every field, and
 * SetNumDataBytes later renews just the two sizes.
 */
#include "processors/riff_wave_file_header.h"

#include <cstring>

namespace RIFF {

void SimpleWaveFileHeaderPcmNotInit::Write16(unsigned offset, uint16_t value)
{
    // Low byte first by shifting, so the bytes come out the same on any host.
    bytes[offset] = uint8_t(value);
    bytes[offset + 1] = uint8_t(value >> 8);
}

void SimpleWaveFileHeaderPcmNotInit::Write32(unsigned offset, uint32_t value)
{
    Write16(offset, uint16_t(value));
    Write16(offset + 2, uint16_t(value >> 16));
}

void SimpleWaveFileHeaderPcmNotInit::SetNumDataBytes(uint32_t frames)
{
    // Needs the block align already in the header; 100 frames of 4 bytes give 400 data bytes and a
    // RIFF size of 436.
    const uint32_t dataBytes = frames * GetBlockAlign();
    Write32(40, dataBytes);
    Write32(4, dataBytes + (size - 8));
}

SimpleWaveFileHeaderPcm::SimpleWaveFileHeaderPcm(uint32_t totalBytes, uint16_t channels, uint32_t sampleRate,
                                                 uint16_t bytesPerSample, uint16_t formatTag)
{
    const uint16_t blockAlign = uint16_t(channels * bytesPerSample);
    std::memcpy(bytes, "RIFF", 4);
    Write32(4, totalBytes - 8);
    std::memcpy(bytes + 8, "WAVEfmt ", 8);
    Write32(16, 16);
    Write16(20, formatTag);
    Write16(22, channels);
    Write32(24, sampleRate);
    Write32(28, uint32_t(blockAlign) * sampleRate);
    Write16(32, blockAlign);
    Write16(34, uint16_t(bytesPerSample * 8));
    std::memcpy(bytes + 36, "data", 4);
    // totalBytes must be at least 44, or this wraps; exactly 44 means no samples yet.
    Write32(40, totalBytes - size);
}

}  // namespace RIFF
