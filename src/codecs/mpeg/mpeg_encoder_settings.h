#pragma once

#include <cstdint>

namespace MPEG {

// Bit rates in kbit/s by layer (1 to 3), sample-rate class (0: MPEG-1 rates from 30000 Hz up, 1: the
// lower sampling frequencies of MPEG-2) and bit-rate index 1 to 14.
extern const int bitrate_table[3][2][14];

// Parameters of an MPEG audio encoder. SetDefaults gives the per-layer starting point and
// CheckSelectEncodingParameters normalises the record before MPEG::Encoder::Create copies it.
struct EncoderSettings
{
    // Flags bits.
    static constexpr std::uint32_t FlagCopyright = 0x1;
    static constexpr std::uint32_t FlagOriginal = 0x2;
    static constexpr std::uint32_t FlagErrorProtection = 0x4;
    static constexpr std::uint32_t FlagExtension = 0x8;  // private bit of the frame header
    static constexpr std::uint32_t FlagCbr = 0x10;
    static constexpr std::uint32_t FlagVbr = 0x20;  // layer III only
    static constexpr std::uint32_t FlagAbr = 0x40;  // layer III only
    static constexpr std::uint32_t FlagVbrRh = 0x100;
    static constexpr std::uint32_t FlagNoReservoir = 0x200;
    static constexpr std::uint32_t FlagStrictIso = 0x400;
    static constexpr std::uint32_t FlagInfoTag = 0x800;
    static constexpr std::uint32_t FlagId3Automatic = 0x1000;
    static constexpr std::uint32_t FlagVbrHardMin = 0x2000;

    double Scale = 1.0;               // input gain
    std::int32_t SampleRate = 44100;  // Hz
    std::int32_t OutSampleRate = 0;   // 0: as SampleRate
    std::int32_t Channels = 0;        // input channels; 0: as Mode implies
    std::uint16_t Mode = 1;           // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
    std::uint16_t Layer = 2;
    std::uint32_t Flags = FlagCbr | FlagErrorProtection;
    std::int32_t BitRate = 192;   // kbit/s; the minimum for VBR, the mean for ABR
    std::int32_t MaxBitRate = 0;  // kbit/s, VBR maximum; 0: none
    std::int32_t Quality = 0;     // layer III: 0..9; layer II: psychoacoustic quick-mode count, 0 = off
    std::int32_t VbrQuality = 5;  // layer III: 0..9; layer II: VBR level 0..20

    // Layer III defaults when the low 16 bits of layer are 3, layer II defaults otherwise.
    EncoderSettings& SetDefaults(unsigned layer);

    bool CheckSampleFrequency() const;
    // The first entry of the layer's bit-rate row that is not below kbps, the row's last entry when all
    // are; 0 for a layer other than 1 to 3. The row follows OutSampleRate, or SampleRate when it is 0.
    unsigned CheckSelectBitRate(unsigned kbps) const;
    // Validates the settings and normalises them in place: bit rates snapped to the tables, quality
    // clamped, the constant bit rate flag added when no rate mode is set. False when they cannot be used.
    bool CheckSelectEncodingParameters();
};

}  // namespace MPEG
