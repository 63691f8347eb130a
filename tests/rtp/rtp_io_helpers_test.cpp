/*
 * Checks the conversions between an audio format and its RTP payload type under each protocol
 * version, and the text, byte-order and stretch-buffer lookups beside them. Formats are mapped to
 * types first, then types to formats and back again, so a change in one direction must be matched
 * in the other. Whether a format is valid depends on the version as well. The enum tests compare
 * plain numbers and exact texts, which pins both against accidental change.
 */
#include "media/codec/audio_format_compressed_pcm.h"
#include "media/codec/audio_format_g726.h"
#include "media/codec/audio_format_opus.h"
#include "rtp/rtp_io.h"
#include "rtp/rtp_sync_scheme.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>

namespace Network {
namespace {

using media::AudioCodecType;
using media::AudioFormat;

TEST(RtpIoHelpers, FormatToPayloadTypePerProtocolVersion)
{
    const auto opus = std::make_shared<media::OpusAudioCodecParameters>();
    const auto cpcm = std::make_shared<media::CompressedPcmAudioCodecParameters>();
    const auto g726 = AudioFormat::CreateCodecParameters(AudioCodecType::G726);
    // Answers for versions 0 to 6.
    const struct
    {
        const char* what;
        AudioFormat format;
        // Indexed by version. 16-bit stereo at 48 kHz has no legacy number, so 0 and 1 both give
        // 95, while 17 channels give 88 and then 108. Five channels give 0 although type 102
        // describes that layout.
        std::array<unsigned, 7> types;
    } cases[] = {
        {"16-bit stereo 48 kHz",
         AudioFormat(AudioCodecType::PCM16Fixed, 48000, 2),
         {95, 95, 80, 80, 80, 80, 0}},
        {"16-bit big-endian mono 16 kHz",
         AudioFormat(AudioCodecType::PCM16FixedM, 16000, 1),
         {86, 107, 80, 80, 80, 80, 0}},
        {"16-bit 17 channels 48 kHz",
         AudioFormat(AudioCodecType::PCM16Fixed, 48000, 17),
         {88, 108, 80, 80, 80, 80, 0}},
        {"16-bit 5 channels 16 kHz",
         AudioFormat(AudioCodecType::PCM16Fixed, 16000, 5),
         {0, 0, 80, 80, 80, 80, 0}},
        {"16-bit planar", AudioFormat(AudioCodecType::PCM16FixedP, 48000, 2), {0, 0, 80, 80, 80, 80, 0}},
        {"24-bit stereo 44.1 kHz",
         AudioFormat(AudioCodecType::PCM24Fixed, 44100, 2),
         {74, 101, 80, 80, 80, 80, 0}},
        {"24-bit big-endian stereo 48 kHz",
         AudioFormat(AudioCodecType::PCM24FixedM, 48000, 2),
         {72, 100, 80, 80, 80, 80, 0}},
        {"24-bit mono", AudioFormat(AudioCodecType::PCM24Fixed, 48000, 1), {0, 0, 80, 80, 80, 80, 0}},
        {"24-bit stereo 16 kHz",
         AudioFormat(AudioCodecType::PCM24Fixed, 16000, 2),
         {0, 0, 80, 80, 80, 80, 0}},
        {"24-bit planar", AudioFormat(AudioCodecType::PCM24FixedP, 48000, 2), {0, 0, 80, 80, 80, 80, 0}},
        {"float", AudioFormat(AudioCodecType::PCM32Float, 48000, 2), {0, 0, 80, 80, 80, 80, 0}},
        {"Opus", AudioFormat(AudioCodecType::OPUS, 48000, 2, opus), {0, 0, 80, 81, 81, 81, 0}},
        {"compressed PCM",
         AudioFormat(AudioCodecType::CompressedPCM, 48000, 2, cpcm),
         {0, 0, 80, 0, 82, 82, 0}},
        {"G.726", AudioFormat(AudioCodecType::G726, 8000, 1, g726), {0, 0, 80, 0, 0, 0, 0}},
        {"invalid", AudioFormat(AudioCodecType::PCM16Fixed, 0, 2), {0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        for (unsigned version = 0; version < 7; ++version) {
            EXPECT_EQ(IRtpIo::AudioFormatToPayloadType(c.format, version), c.types[version])
                << c.what << ", version " << version;
        }
        // The overload taking a pointer must agree with the same row, sampled at version 1; a null
        // pointer gives 0 below.
        EXPECT_EQ(IRtpIo::AudioFormatToPayloadType(std::make_shared<const AudioFormat>(c.format), 1),
                  c.types[1]);
    }
    EXPECT_EQ(IRtpIo::AudioFormatToPayloadType(std::shared_ptr<const AudioFormat>(), 2), 0);
}

TEST(RtpIoHelpers, PayloadTypeToFormat)
{
    EXPECT_EQ(*IRtpIo::PayloadTypeToAudioFormat(74), AudioFormat(AudioCodecType::PCM24Fixed, 44100, 2));
    EXPECT_EQ(*IRtpIo::PayloadTypeToAudioFormat(100), AudioFormat(AudioCodecType::PCM24Fixed, 48000, 2));
    EXPECT_EQ(*IRtpIo::PayloadTypeToAudioFormat(86), AudioFormat(AudioCodecType::PCM16Fixed, 16000, 1));
    EXPECT_EQ(*IRtpIo::PayloadTypeToAudioFormat(102), AudioFormat(AudioCodecType::PCM16Fixed, 16000, 5));
    // 80 does not say which format it carries, so the result is a default format, the same as for
    // an unknown type. 81 and 82 name the codec but leave rate and channels at 0.
    EXPECT_EQ(*IRtpIo::PayloadTypeToAudioFormat(80), AudioFormat());
    EXPECT_EQ(*IRtpIo::PayloadTypeToAudioFormat(81), AudioFormat(AudioCodecType::OPUS, 0, 0));
    EXPECT_EQ(*IRtpIo::PayloadTypeToAudioFormat(82), AudioFormat(AudioCodecType::CompressedPCM, 0, 0));
    EXPECT_EQ(*IRtpIo::PayloadTypeToAudioFormat(200), AudioFormat());
    EXPECT_EQ(*IRtpIo::PayloadTypeToAudioFormat(73), AudioFormat());

    // Every PCM type of the table leads back to itself through its format where the numbering allows.
    for (unsigned pt = 0; pt < 256; ++pt) {
        const auto format = IRtpIo::PayloadTypeToAudioFormat(pt);
        ASSERT_TRUE(format);
        // A nonzero sample size marks the PCM types. The other numbers must give a format that is
        // not valid, but still an object and not a null pointer.
        const bool pcm = RtpHeader::AudioBytePerSampleFromPayloadType(pt) != 0;
        EXPECT_EQ(format->IsValidAudioFormat(), pcm) << pt;
        // 102 to 104 stand for 5, 9 and 13 channels, which have no way back to a type.
        if (pcm && !(pt >= 102 && pt <= 104)) {
            // The version picks the numbering: 84 and 106 both mean 17 channels at 16 kHz, and
            // version 0 leads back to 84 while version 1 leads to 106.
            const unsigned version = RtpHeader::IsStandardPayloadType(pt) ? 1 : 0;
            EXPECT_EQ(IRtpIo::AudioFormatToPayloadType(*format, version), pt) << pt;
        }
    }
}

TEST(RtpIoHelpers, FormatValidityPerVersion)
{
    const AudioFormat pcm(AudioCodecType::PCM16Fixed, 48000, 2);
    const AudioFormat bareOpus(AudioCodecType::OPUS, 48000, 2);
    const AudioFormat opus(AudioCodecType::OPUS, 48000, 2,
                           std::make_shared<media::OpusAudioCodecParameters>());
    EXPECT_TRUE(IRtpIo::IsValidAudioFormat(pcm, 0));
    EXPECT_TRUE(IRtpIo::IsValidAudioFormat(pcm, 5));
    EXPECT_FALSE(IRtpIo::IsValidAudioFormat(pcm, 6));
    // At 44.1 kHz the table has types for 24-bit samples only, so version 1 cannot carry this
    // 16-bit format.
    EXPECT_FALSE(IRtpIo::IsValidAudioFormat(AudioFormat(AudioCodecType::PCM16Fixed, 44100, 2), 1));
    EXPECT_TRUE(IRtpIo::IsValidAudioFormat(bareOpus, 2)) << "type 80 needs no parameters";
    // Version 3 gives Opus its own type 81 and, unlike version 2, asks for the codec parameters.
    EXPECT_FALSE(IRtpIo::IsValidAudioFormat(bareOpus, 3));
    EXPECT_TRUE(IRtpIo::IsValidAudioFormat(opus, 3));
    EXPECT_FALSE(IRtpIo::IsValidAudioFormat(AudioFormat(), 2));
    EXPECT_FALSE(IRtpIo::IsValidAudioFormat(std::shared_ptr<const AudioFormat>(), 2));
    EXPECT_TRUE(IRtpIo::IsValidAudioFormat(std::make_shared<const AudioFormat>(opus), 4));
}

TEST(RtpIoHelpers, ByteOrderVariants)
{
    for (uint32_t v = 0; v <= 31; ++v) {
        const auto type = static_cast<AudioCodecType>(v);
        // Values 3 to 22 form pairs, the odd one Intel and the next even one Motorola, so
        // converting moves by one: 3 becomes 4 and 4 becomes 3. 0 to 2 and 23 to 31 belong to
        // neither order and pass through unchanged.
        const bool motorola = v >= 4 && v <= 22 && v % 2 == 0;
        const bool intel = v >= 3 && v <= 21 && v % 2 == 1;
        EXPECT_EQ(IRtpIo::IsMotorolaByteOrder(type), motorola) << v;
        EXPECT_EQ(IRtpIo::IsIntelByteOrder(type), intel) << v;
        EXPECT_EQ(static_cast<uint32_t>(IRtpIo::ToMotorolaByteOrder(type)), intel ? v + 1 : v) << v;
        EXPECT_EQ(static_cast<uint32_t>(IRtpIo::ToIntelByteOrder(type)), motorola ? v - 1 : v) << v;
    }
}

TEST(RtpEnumTexts, ConvertBothWaysExactly)
{
    // The values are written as numbers, so renumbering an enum fails here even if its texts still
    // match.
    const struct
    {
        int value;
        const wchar_t* text;
    } schemes[] = {{0, L"NoSync"}, {1, L"Channels"}, {2, L"PtpOff"}, {6, L"PtpOn"}, {10, L"PtpOff_QM4XX"}},
      resamplers[] = {{-1, L"None"}, {0, L"Lin"},  {1, L"Bez2"}, {2, L"Bez3"}, {3, L"Chb44"},
                      {4, L"Bez3f"}, {5, L"Bez6"}, {6, L"Lg6"},  {7, L"Soxr"}},
      versions[] = {{0, L"Legacy"}, {1, L"Ver1"}};
    for (const auto& c : schemes) {
        EXPECT_EQ(RtpIoStreamSyncScheme2Str(static_cast<RtpSyncScheme>(c.value)), c.text);
        EXPECT_EQ(static_cast<int>(Str2RtpIoStreamSyncScheme(c.text)), c.value);
    }
    for (const auto& c : resamplers) {
        EXPECT_EQ(AudioResamplerType2Str(static_cast<dsp::AudioResamplerType>(c.value)), c.text);
        EXPECT_EQ(static_cast<int>(Str2AudioResamplerType(c.text)), c.value);
    }
    for (const auto& c : versions) {
        EXPECT_EQ(RtpSyncProtocolVersion2Str(static_cast<RtpSyncProtocolVersion>(c.value)), c.text);
        EXPECT_EQ(static_cast<int>(Str2RtpSyncProtocolVersion(c.text)), c.value);
    }
    // Unknown values have no text; unknown texts, other letter case among them, give 0.
    EXPECT_EQ(RtpIoStreamSyncScheme2Str(static_cast<RtpSyncScheme>(3)), L"");
    EXPECT_EQ(AudioResamplerType2Str(static_cast<dsp::AudioResamplerType>(8)), L"");
    EXPECT_EQ(RtpSyncProtocolVersion2Str(static_cast<RtpSyncProtocolVersion>(2)), L"");
    // The fallback 0 is Lin, while None is -1, so an unknown name reads as Lin and not as None.
    EXPECT_EQ(Str2AudioResamplerType(L"soxr"), dsp::AudioResamplerType::Lin);
    EXPECT_EQ(Str2AudioResamplerType(L"Default"), dsp::AudioResamplerType::Lin);
    EXPECT_EQ(Str2RtpIoStreamSyncScheme(L"PtpOn "), RtpSyncScheme::NoSync);
    EXPECT_EQ(Str2RtpIoStreamSyncScheme(L""), RtpSyncScheme::NoSync);
    EXPECT_EQ(Str2RtpSyncProtocolVersion(L"MaxVersion"), RtpSyncProtocolVersion::Legacy);
}

TEST(RtpEnumTexts, StretchBufferTypeOfSyncScheme)
{
    using T = StretchBufferType;
    // Client and server differ for schemes 1 and 10. The value is matched whole, not bit by bit: 3
    // holds the bits of 1 and 2 and still gives Bypass on both sides, as do 8 and 0xFFFFFFFF.
    const struct
    {
        uint32_t scheme;
        T client, server;
    } cases[] = {
        {0, T::Bypass, T::Bypass}, {1, T::Channels, T::Bypass},        {2, T::Soxr, T::Soxr},
        {6, T::Soxr, T::Soxr},     {10, T::Bypass, T::Soxr},           {3, T::Bypass, T::Bypass},
        {8, T::Bypass, T::Bypass}, {0xFFFFFFFF, T::Bypass, T::Bypass},
    };
    for (const auto& c : cases) {
        const auto scheme = static_cast<RtpSyncScheme>(c.scheme);
        EXPECT_EQ(RtpIoStreamSyncScheme::ResolveClientStretchBufferType(scheme), c.client) << c.scheme;
        EXPECT_EQ(RtpIoStreamSyncScheme::ResolveServerStretchBufferType(scheme), c.server) << c.scheme;
    }
}

}  // namespace
}  // namespace Network
