/*
 * Pins down the numbering of audio codec types and the tables built on it: names, PCM layouts, the
 * type predicates, the mapping from wave headers and the choice of a float working type. The tests
 * walk the raw numbers and compare independent sources with each other, so a name, a layout and a
 * predicate that disagree are caught. Type makes codec values from plain integers and Header
 * builds a minimal wave header in memory. One test empties the global name tables and has to fill
 * them again for the tests that follow it.
 */
#include "media/formats/audio_codec_type.h"
#include "media/formats/riff_audio_file_info.h"

#include <gtest/gtest.h>

#include <cstring>

using media::AudioCodecType;

namespace {

// Takes numbers outside the defined range too, such as 31 or 0xFFFFFFFF, so that lookups can be
// tried with values that have no entry.
AudioCodecType Type(uint32_t v)
{
    return static_cast<AudioCodecType>(v);
}

// Starts from a zeroed header and writes just the fields the mapping reads, at their byte offsets
// in the file header. The channel count is fixed at 2.
RIFF::AudioFileInfo Header(uint16_t tag, uint16_t bits, uint16_t layerOrValid = 0, uint32_t subFormat = 0)
{
    RIFF::AudioFileInfo info;
    std::memset(&info, 0, sizeof(info));
    // Wave headers store the low byte first: 0xFFFE becomes FE at the offset and FF after it.
    const auto put16 = [&](unsigned at, uint16_t v) {
        info.header[at] = uint8_t(v);
        info.header[at + 1] = uint8_t(v >> 8);
    };
    put16(20, tag);
    put16(22, 2);
    put16(34, bits);
    // This field has two uses: valid bits per sample for tag 0xFFFE, and the MPEG layer for tag
    // 0x50, where 2 selects MP2 and 4 selects MP3.
    put16(38, layerOrValid);
    put16(44, uint16_t(subFormat));
    const unsigned char tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    // These bytes complete the subformat identifier that begins at offset 44;
    // WaveHeadersMapToInterleavedTypes changes the last of them, at 59, to make it unrecognised.
    std::memcpy(info.header + 48, tail, sizeof(tail));
    return info;
}

}  // namespace

TEST(AudioCodecType, NamesRoundTripAndUnknownsFallBack)
{
    for (uint32_t v = 0; v <= 30; ++v) {
        EXPECT_EQ(media::AudioCodecNameToType(media::AudioCodecTypeToName(Type(v))), Type(v)) << v;
    }
    // The round trip would still pass if two entries swapped numbers, so the last three are pinned
    // by name.
    EXPECT_EQ(media::AudioCodecTypeToName(Type(28)), L"CompressedPCM");
    EXPECT_EQ(media::AudioCodecTypeToName(Type(29)), L"G726");
    EXPECT_EQ(media::AudioCodecTypeToName(Type(30)), L"AC_OTHER");
    EXPECT_EQ(media::AudioCodecTypeToName(Type(31)), L"");
    // Name lookup is case-sensitive, and an unknown or empty name gives Undefined.
    EXPECT_EQ(media::AudioCodecNameToType(L"pcm16fixed"), AudioCodecType::Undefined);
    EXPECT_EQ(media::AudioCodecNameToType(L""), AudioCodecType::Undefined);
    EXPECT_EQ(media::AudioCodecNameToType(L"CompressedPCM"), AudioCodecType::CompressedPCM);
}

TEST(AudioCodecType, LookupsAfterTerminationFallBackAndLayoutsStay)
{
    media::impl::term_module_audio_format();
    // With the names gone, a known type reads as Undefined, not as the empty string that the
    // number 31 gets.
    EXPECT_EQ(media::AudioCodecTypeToName(AudioCodecType::PCM16Fixed), L"Undefined");
    EXPECT_EQ(media::AudioCodecNameToType(L"PCM16Fixed"), AudioCodecType::Undefined);
    // The layout table is not cleared by termination.
    EXPECT_EQ(media::GetPcmFormatInfo(AudioCodecType::PCM16Fixed).bitsPerSample, 16u);
    // The tables are global, so without this call other tests in the same process would find no
    // names.
    media::impl::init_module_audio_format();
    EXPECT_EQ(media::AudioCodecTypeToName(AudioCodecType::PCM16Fixed), L"PCM16Fixed");
}

TEST(AudioCodecType, PredicatesMatchTheLayoutTable)
{
    for (uint32_t v = 0; v <= 32; ++v) {
        const auto& info = media::GetPcmFormatInfo(Type(v));
        // Numbers 1 to 22 are PCM and 23 to 30 compressed. The loop runs from 0 to 32 to cover
        // both sides of the range, where each predicate must be false.
        const bool pcm = v >= 1 && v <= 22;
        EXPECT_EQ(media::IsPcmAudioType(Type(v)), pcm) << v;
        EXPECT_EQ(media::IsPcmAudioType(Type(v)), info.bitsPerSample != 0) << v;
        EXPECT_EQ(media::IsPcmPlanarAudioType(Type(v)), pcm && info.isPlanar) << v;
        EXPECT_EQ(media::IsPcmInterleavedAudioType(Type(v)), pcm && !info.isPlanar) << v;
        EXPECT_EQ(media::IsPcmFloatAudioType(Type(v)), pcm && info.isFloat) << v;
        EXPECT_EQ(media::IsPcmFixedAudioType(Type(v)), pcm && !info.isFloat) << v;
        EXPECT_EQ(media::IsCompressedAudioType(Type(v)), v >= 23 && v <= 30) << v;
        EXPECT_EQ(media::IsValidAudioType(Type(v)), v >= 1 && v <= 30) << v;
        if (pcm) {
            // Names and layouts agree: width, Float, P and M in the name.
            const std::wstring& name = media::AudioCodecTypeToName(Type(v));
            // The width follows the three letters PCM, hence index 3.
            EXPECT_EQ(name.find(std::to_wstring(info.bitsPerSample)), 3u) << v;
            EXPECT_EQ(info.bytesPerSample * 8, info.bitsPerSample) << v;
            EXPECT_EQ(name.find(L"Float") != std::wstring::npos, info.isFloat) << v;
            // Float and Fixed both have five letters, so adding 5 leaves just the flags:
            // PCM24FixedPM gives PM. Searching the whole name would find the P and M of PCM
            // itself.
            const std::wstring suffix = name.substr(name.find(info.isFloat ? L"Float" : L"Fixed") + 5);
            EXPECT_EQ(suffix.find(L'P') != std::wstring::npos, info.isPlanar) << v;
            EXPECT_EQ(suffix.find(L'M') != std::wstring::npos, info.isMsbFirst) << v;
            // Going back from layout to type works only if no two PCM types share a layout.
            EXPECT_EQ(media::GetPcmCodecType(info), Type(v)) << v;
        }
    }
    const auto& m16 = media::GetPcmFormatInfo(AudioCodecType::PCM16FixedM);
    EXPECT_EQ(m16, (media::PcmFormatInfo{16, 2, false, false, true}));
    // Anything that is not PCM gets the default layout, even a number far outside the table.
    EXPECT_EQ(media::GetPcmFormatInfo(AudioCodecType::MP2), media::PcmFormatInfo{});
    EXPECT_EQ(media::GetPcmFormatInfo(Type(0xFFFFFFFF)), media::PcmFormatInfo{});
    EXPECT_EQ(media::GetPcmCodecType({24, 3, false, true, true}), AudioCodecType::PCM24FixedPM);
    // Width and storage size must both match; 24 bits held in 4 bytes is not a known layout.
    EXPECT_EQ(media::GetPcmCodecType({24, 4, false, false, false}), AudioCodecType::Undefined);
}

TEST(AudioCodecType, WaveHeadersMapToInterleavedTypes)
{
    // Tag 1 is integer PCM and tag 3 is float, each accepted only at the listed widths. Tag 0xFFFE
    // takes its real tag from the subformat, so subformat 3 at 32 bits becomes PCM32Float.
    const struct
    {
        RIFF::AudioFileInfo header;
        AudioCodecType expected;
    } cases[] = {
        {Header(1, 8), AudioCodecType::PCM8FixedU},
        {Header(1, 16), AudioCodecType::PCM16Fixed},
        {Header(1, 24), AudioCodecType::PCM24Fixed},
        {Header(1, 32), AudioCodecType::PCM32Fixed},
        {Header(3, 32), AudioCodecType::PCM32Float},
        {Header(3, 64), AudioCodecType::PCM64Float},
        {Header(0xFFFE, 32, 32, 3), AudioCodecType::PCM32Float},
        {Header(0xFFFE, 24, 24, 1), AudioCodecType::PCM24Fixed},
        {Header(0xFFFE, 24, 24, 2), AudioCodecType::Undefined},
        {Header(1, 20), AudioCodecType::Undefined},
        {Header(1, 64), AudioCodecType::Undefined},
        {Header(3, 16), AudioCodecType::Undefined},
        {Header(0x50, 0, 2), AudioCodecType::MP2},
        {Header(0x50, 0, 4), AudioCodecType::MP3},
        {Header(0x55, 0), AudioCodecType::MP3},
        {Header(0x11, 4), AudioCodecType::Undefined},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(media::GetCodecTypeForRiff(c.header), c.expected)
            << c.header.GetFormatTag() << " " << c.header.GetBitsPerSample();
    }
    auto broken = Header(0xFFFE, 16, 16, 1);
    broken.header[59] = 0;
    EXPECT_EQ(broken.GetAudioType(), 0u);
}

TEST(AudioCodecType, FloatLayoutChoice)
{
    // A 32-bit float has 24 significant bits and holds 8, 16 and 24-bit integers exactly, whereas
    // 32-bit integers need the 64-bit float. The MSB-first, undefined and compressed inputs listed
    // also go to 64 bits.
    const struct
    {
        AudioCodecType in, out;
    } cases[] = {
        {AudioCodecType::PCM8FixedU, AudioCodecType::PCM32Float},
        {AudioCodecType::PCM16Fixed, AudioCodecType::PCM32Float},
        {AudioCodecType::PCM24Fixed, AudioCodecType::PCM32Float},
        {AudioCodecType::PCM32Float, AudioCodecType::PCM32Float},
        {AudioCodecType::PCM64Float, AudioCodecType::PCM64Float},
        {AudioCodecType::PCM32Fixed, AudioCodecType::PCM64Float},
        {AudioCodecType::PCM16FixedM, AudioCodecType::PCM64Float},
        {AudioCodecType::Undefined, AudioCodecType::PCM64Float},
        {AudioCodecType::MP3, AudioCodecType::PCM64Float},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(media::SelectPcmFloatCodecType(c.in), c.out) << media::ToValue(c.in);
    }
}
