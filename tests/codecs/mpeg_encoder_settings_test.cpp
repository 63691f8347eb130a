/*
 * Checks how encoder settings are filled with defaults, validated and normalised, without creating
 * an encoder. The tests start from SetDefaults or a bare object, change a few fields and call one
 * check. CheckSampleFrequency and CheckSelectBitRate are tried alone first, then
 * CheckSelectEncodingParameters, which both judges a combination and rewrites fields in place.
 * Callers therefore have to read the settings again after that check, since bit rates, qualities
 * and flags may have changed.
 */
#include "codecs/mpeg/mpeg_encoder_settings.h"

#include <gtest/gtest.h>

using MPEG::EncoderSettings;

namespace {

EncoderSettings Defaults(unsigned layer)
{
    EncoderSettings s;
    s.SetDefaults(layer);
    return s;
}

}  // namespace

TEST(MpegEncoderSettings, DefaultsFollowTheLayer)
{
    // Layer 3 selects layer III and other numbers fall back to layer II, as 1 and 7 show. 0x10003
    // keeps 3 in its low 16 bits and so counts as layer III.
    const struct
    {
        unsigned layer;
        std::uint16_t expectedLayer;
        std::int32_t quality;
        std::int32_t vbrQuality;
    } cases[] = {
        {3, 3, 3, 4}, {0x10003, 3, 3, 4},  // only the low 16 bits select
        {2, 2, 0, 5}, {1, 2, 0, 5},       {7, 2, 0, 5},
    };
    for (const auto& c : cases) {
        EncoderSettings s;
        // Values that differ from the defaults, so that the checks below prove SetDefaults
        // overwrites them.
        s.BitRate = 32;
        s.Scale = 3;
        // The returned reference is the object itself, which allows the call to be chained.
        const EncoderSettings& d = s.SetDefaults(c.layer);
        EXPECT_EQ(&d, &s);
        EXPECT_EQ(c.expectedLayer, s.Layer) << c.layer;
        EXPECT_EQ(c.quality, s.Quality) << c.layer;
        EXPECT_EQ(c.vbrQuality, s.VbrQuality) << c.layer;
        EXPECT_EQ(1.0, s.Scale);
        EXPECT_EQ(44100, s.SampleRate);
        EXPECT_EQ(0, s.OutSampleRate);
        EXPECT_EQ(0, s.Channels);
        EXPECT_EQ(1, s.Mode);
        // 0x14 is 0x10, the constant bit rate bit, together with 0x4.
        EXPECT_EQ(0x14u, s.Flags);
        EXPECT_EQ(192, s.BitRate);
        EXPECT_EQ(0, s.MaxBitRate);
    }
}

TEST(MpegEncoderSettings, AcceptsTheNineMpegSampleRates)
{
    EncoderSettings s = Defaults(3);
    for (int rate : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}) {
        s.SampleRate = rate;
        EXPECT_TRUE(s.CheckSampleFrequency()) << rate;
    }
    for (int rate : {0, -44100, 7999, 44000, 96000}) {
        s.SampleRate = rate;
        EXPECT_FALSE(s.CheckSampleFrequency()) << rate;
    }
}

TEST(MpegEncoderSettings, SelectsTheNextBitRateOfTheLayerAndRateClass)
{
    // The result is the smallest entry not below the request, or the last entry if the request is
    // above the row: 100 gives 112, and 500 gives 320 at 44100 Hz but 160 at 22050 Hz. An output
    // rate other than 0 replaces the input rate when the row is chosen, so 192 at 48000 Hz in and
    // 24000 Hz out ends at 160. Layers 0 and 4 have no row and give 0.
    const struct
    {
        unsigned layer;
        int rate;
        int outRate;
        unsigned kbps;
        unsigned expected;
    } cases[] = {
        {3, 44100, 0, 100, 112},     {3, 22050, 0, 100, 112},
        {3, 44100, 0, 500, 320},  // the row's last entry
        {3, 44100, 0, 128, 128},     {3, 44100, 0, 0, 32},
        {3, 22050, 0, 500, 160},     {3, 22050, 0, 1, 8},
        {3, 48000, 24000, 192, 160},  // the output rate picks the row
        {3, 30000, 0, 36, 40},        // 30000 Hz is already MPEG-1
        {3, 29999, 0, 36, 40},       {2, 48000, 0, 33, 48},
        {2, 48000, 0, 500, 384},     {2, 16000, 0, 161, 160},
        {1, 44100, 0, 400, 416},     {1, 22050, 0, 130, 144},
        {0, 44100, 0, 128, 0},       {4, 44100, 0, 128, 0},
    };
    for (const auto& c : cases) {
        EncoderSettings s;
        s.Layer = static_cast<std::uint16_t>(c.layer);
        s.SampleRate = c.rate;
        s.OutSampleRate = c.outRate;
        EXPECT_EQ(c.expected, s.CheckSelectBitRate(c.kbps))
            << "layer " << c.layer << " rate " << c.rate << " kbps " << c.kbps;
    }
}

TEST(MpegEncoderSettings, ChecksAndRefusesCombinations)
{
    // Each row changes the defaults of its layer through a lambda without captures, which converts
    // to the plain function pointer. The layer II bit rate limits depend on rate and mode: at 48
    // kHz, 56 is refused for stereo and 256 for mono, while 56 passes at 24 kHz. The request is
    // snapped before it is judged, so 50 becomes 56 and is refused.
    const struct
    {
        const char* name;
        unsigned layer;
        void (*change)(EncoderSettings&);
        bool expected;
    } cases[] = {
        {"layer III defaults", 3, [](EncoderSettings&) {}, true},
        {"layer III mono input, joint stereo", 3, [](EncoderSettings& s) { s.Channels = 1; }, false},
        {"layer III mono input, mono", 3, [](EncoderSettings& s) { s.Channels = 1, s.Mode = 3; }, true},
        {"layer III stereo input, mono", 3, [](EncoderSettings& s) { s.Channels = 2, s.Mode = 3; }, true},
        {"layer III dual channel", 3, [](EncoderSettings& s) { s.Mode = 2; }, false},
        {"three channels", 3, [](EncoderSettings& s) { s.Channels = 3; }, false},
        {"scale 0", 3, [](EncoderSettings& s) { s.Scale = 0; }, false},
        {"negative scale", 2, [](EncoderSettings& s) { s.Scale = -1; }, false},
        {"layer II defaults", 2, [](EncoderSettings&) {}, true},
        {"layer II 48 kHz mono 256", 2,
         [](EncoderSettings& s) { s.SampleRate = 48000, s.Mode = 3, s.BitRate = 256; }, false},
        {"layer II 48 kHz mono 192", 2, [](EncoderSettings& s) { s.SampleRate = 48000, s.Mode = 3; }, true},
        {"layer II 48 kHz stereo 56", 2,
         [](EncoderSettings& s) { s.SampleRate = 48000, s.Mode = 0, s.BitRate = 56; }, false},
        {"layer II 48 kHz stereo 64", 2,
         [](EncoderSettings& s) { s.SampleRate = 48000, s.Mode = 0, s.BitRate = 64; }, true},
        {"layer II 48 kHz stereo 50 snaps to 56", 2,
         [](EncoderSettings& s) { s.SampleRate = 48000, s.BitRate = 50; }, false},
        {"layer II 24 kHz stereo 56", 2, [](EncoderSettings& s) { s.SampleRate = 24000, s.BitRate = 56; },
         true},
        {"layer II 11025 Hz passes the check", 2, [](EncoderSettings& s) { s.SampleRate = 11025; }, true},
        {"layer II odd rate", 2, [](EncoderSettings& s) { s.SampleRate = 44000; }, false},
        {"layer II resampling", 2, [](EncoderSettings& s) { s.OutSampleRate = 48000; }, false},
        {"layer II same output rate", 2, [](EncoderSettings& s) { s.OutSampleRate = 44100; }, true},
        {"layer II ABR", 2, [](EncoderSettings& s) { s.Flags = 0x40; }, false},
        {"layer II VBR", 2, [](EncoderSettings& s) { s.Flags = 0x20; }, false},
        {"layer 1", 1, [](EncoderSettings& s) { s.Layer = 1; }, false},
    };
    for (const auto& c : cases) {
        // Defaults(1) yields layer II, which is why the layer 1 row sets Layer itself.
        EncoderSettings s = Defaults(c.layer);
        c.change(s);
        EXPECT_EQ(c.expected, s.CheckSelectEncodingParameters()) << c.name;
    }
}

TEST(MpegEncoderSettings, NormalisesLayer3Settings)
{
    // With the VBR bit 0x20 set, both rates are snapped upwards, 100 to 112 and 250 to 256, and
    // both qualities are capped at 9.
    EncoderSettings s = Defaults(3);
    s.Flags = 0x20 | 0x800;
    s.BitRate = 100;
    s.MaxBitRate = 250;
    s.Quality = 12;
    s.VbrQuality = 10;
    ASSERT_TRUE(s.CheckSelectEncodingParameters());
    EXPECT_EQ(112, s.BitRate);
    EXPECT_EQ(256, s.MaxBitRate);
    EXPECT_EQ(9, s.Quality);
    EXPECT_EQ(9, s.VbrQuality);
    EXPECT_EQ(0x820u, s.Flags);  // a rate mode is set: no CBR bit added

    EncoderSettings cbr = Defaults(3);
    cbr.Flags = 0x1;
    // A bit rate of 0 means the default of 192 here. CheckSelectBitRate alone would turn 0 into
    // 32, so the replacement has to come before any snapping.
    cbr.BitRate = 0;
    cbr.MaxBitRate = 250;  // not snapped without VBR
    ASSERT_TRUE(cbr.CheckSelectEncodingParameters());
    EXPECT_EQ(0x11u, cbr.Flags);
    EXPECT_EQ(192, cbr.BitRate);
    EXPECT_EQ(250, cbr.MaxBitRate);
}

TEST(MpegEncoderSettings, NormalisesLayer2Settings)
{
    EncoderSettings s = Defaults(2);
    s.SampleRate = 48000;
    // 0x3F00 covers the bits that layer II drops; 0x1, 0x4 and 0x8 must survive.
    s.Flags = 0x1 | 0x4 | 0x8 | 0x3F00;
    s.BitRate = 0;
    ASSERT_TRUE(s.CheckSelectEncodingParameters());
    EXPECT_EQ(192, s.BitRate);
    EXPECT_EQ(0x1u | 0x4 | 0x8 | 0x10, s.Flags);  // layer III-only bits cleared, CBR added

    EncoderSettings low = Defaults(2);
    low.SampleRate = 16000;
    // 200 lies above the layer II row for 16000 Hz, so it falls to the last entry, 160.
    low.BitRate = 200;
    ASSERT_TRUE(low.CheckSelectEncodingParameters());
    EXPECT_EQ(160, low.BitRate);
}
