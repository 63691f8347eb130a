#include "codecs/mpeg/mpeg_encoder_settings.h"

#include <algorithm>

namespace MPEG {

const int bitrate_table[3][2][14] = {
    {
        {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
        {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    },
    {
        {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
        {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
    },
    {
        {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
        {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
    },
};

namespace {

constexpr std::uint32_t kRateModeFlags =
    EncoderSettings::FlagCbr | EncoderSettings::FlagVbr | EncoderSettings::FlagAbr;
// The layer III-only bits from 0x100 to 0x2000.
constexpr std::uint32_t kLayer3OnlyFlags = 0x3F00;
constexpr std::uint16_t kMpegEncoderSettingsModeDualChannel = 2;
constexpr std::uint16_t kMpegEncoderSettingsModeMono = 3;

bool IsRefusedLayer2BitRate(std::uint16_t mode, std::int32_t kbps)
{
    // Combinations that ISO/IEC 11172-3 does not allow at the MPEG-1 rates.
    if (mode == kMpegEncoderSettingsModeMono) {
        return kbps == 224 || kbps == 256 || kbps == 320 || kbps == 384;
    }
    return kbps == 32 || kbps == 48 || kbps == 56 || kbps == 80;
}

}  // namespace

EncoderSettings& EncoderSettings::SetDefaults(unsigned layer)
{
    *this = EncoderSettings{};
    if ((layer & 0xFFFF) == 3) {
        Layer = 3;
        Quality = 3;
        VbrQuality = 4;
    }
    return *this;
}

bool EncoderSettings::CheckSampleFrequency() const
{
    switch (SampleRate) {
    case 8000:
    case 11025:
    case 12000:
    case 16000:
    case 22050:
    case 24000:
    case 32000:
    case 44100:
    case 48000:
        return true;
    default:
        return false;
    }
}

unsigned EncoderSettings::CheckSelectBitRate(unsigned kbps) const
{
    if (Layer < 1 || Layer > 3) {
        return 0;
    }
    const std::int32_t rate = OutSampleRate != 0 ? OutSampleRate : SampleRate;
    const int* row = bitrate_table[Layer - 1][rate >= 30000 ? 0 : 1];
    for (int i = 0; i < 14; ++i) {
        if (static_cast<unsigned>(row[i]) >= kbps) {
            return static_cast<unsigned>(row[i]);
        }
    }
    return static_cast<unsigned>(row[13]);
}

bool EncoderSettings::CheckSelectEncodingParameters()
{
    if (Channels > 2 || Scale <= 0) {
        return false;
    }
    if ((Flags & kRateModeFlags) == 0) {
        Flags |= FlagCbr;
    }
    if (Layer == 3) {
        if (Channels == 1 ? Mode != kMpegEncoderSettingsModeMono
                          : Mode == kMpegEncoderSettingsModeDualChannel) {
            return false;
        }
        Quality = std::min(Quality, 9);
        VbrQuality = std::min(VbrQuality, 9);
        BitRate = BitRate == 0
                      ? 192
                      : static_cast<std::int32_t>(CheckSelectBitRate(static_cast<unsigned>(BitRate)));
        if ((Flags & FlagVbr) != 0 && MaxBitRate != 0) {
            MaxBitRate = static_cast<std::int32_t>(CheckSelectBitRate(static_cast<unsigned>(MaxBitRate)));
        }
        return true;
    }
    if (Layer == 2) {
        if (!CheckSampleFrequency() || (OutSampleRate != 0 && OutSampleRate != SampleRate) ||
            (Flags & (FlagVbr | FlagAbr)) != 0) {
            return false;
        }
        BitRate = BitRate == 0
                      ? 192
                      : static_cast<std::int32_t>(CheckSelectBitRate(static_cast<unsigned>(BitRate)));
        if (SampleRate >= 32000 && IsRefusedLayer2BitRate(Mode, BitRate)) {
            return false;
        }
        Flags &= ~kLayer3OnlyFlags;
        return true;
    }
    return false;
}

}  // namespace MPEG
