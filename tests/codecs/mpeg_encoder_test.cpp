/*
 * Tests the encoder object from creation to flushing, for layer II and layer III through the same
 * interface. Create gives null for settings that cannot be encoded; otherwise GetOutputBufferSize
 * tells how much room a call needs, Encode takes samples and may hold them back, and Flush writes
 * what is held. CloseStream makes Encode and Flush fail until InitStream opens the stream again.
 * The tests also pin down the failure rules: the written count goes to 0 and the output stays
 * untouched when there is too little room.
 */
#include "codecs/mpeg/mpeg_encoder.h"

#include "codecs/mpeg_test_support.h"

#include <gtest/gtest.h>

#include <vector>

using MPEG::Encoder;
using MPEG::EncoderSettings;

namespace {

// Channels stays at the default 0, while the tests below pass interleaved stereo samples. The rate
// is set without a check, so unusable rates reach Create.
EncoderSettings Settings(unsigned layer, int rate = 44100)
{
    EncoderSettings s;
    s.SetDefaults(layer);
    s.SampleRate = rate;
    return s;
}

}  // namespace

TEST(MpegEncoder, CreateRefusesWhatNoLibraryEncodes)
{
    // The lambdas are called on the spot, so that each row can alter a copy of the settings inside
    // the initialiser.
    const struct
    {
        const char* name;
        EncoderSettings settings;
    } cases[] = {
        {"layer 1",
         [] {
             auto s = Settings(3);
             s.Layer = 1;
             return s;
         }()},
        {"layer 4",
         [] {
             auto s = Settings(3);
             s.Layer = 4;
             return s;
         }()},
        {"layer II 11025 Hz", Settings(2, 11025)},
        {"layer II 8000 Hz", Settings(2, 8000)},
        {"layer II 12000 Hz", Settings(2, 12000)},
        {"layer II 44000 Hz", Settings(2, 44000)},
        {"layer II resampling",
         [] {
             auto s = Settings(2, 32000);
             s.OutSampleRate = 48000;
             return s;
         }()},
        {"layer II ABR",
         [] {
             auto s = Settings(2, 48000);
             s.Flags = 0x40;
             return s;
         }()},
        {"layer II maximum without VBR",
         [] {
             auto s = Settings(2, 48000);
             s.MaxBitRate = 256;
             return s;
         }()},
        {"layer III maximum without VBR",
         [] {
             auto s = Settings(3);
             s.MaxBitRate = 256;
             return s;
         }()},
        {"three channels",
         [] {
             auto s = Settings(3);
             s.Channels = 3;
             return s;
         }()},
        {"negative scale",
         [] {
             auto s = Settings(2, 48000);
             s.Scale = -0.5;
             return s;
         }()},
        // Settings that pass the wrapper's own checks but that the library refuses.
        {"layer II 48 kHz stereo 56",
         [] {
             auto s = Settings(2, 48000);
             s.Mode = 0;
             s.BitRate = 56;
             return s;
         }()},
        {"layer II 100 kbit/s",
         [] {
             auto s = Settings(2, 48000);
             // CheckSelectEncodingParameters would snap 100 to 112, but Create takes the settings
             // as given, and 100 is not a layer II bit rate.
             s.BitRate = 100;
             return s;
         }()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nullptr, Encoder::Create(c.settings)) << c.name;
    }
    // Counterparts that must succeed, so the test cannot pass with a Create that refuses
    // everything. 16000 Hz is fine for layer II although 12000 Hz is not, and layer III goes down
    // to 8000 Hz.
    EXPECT_NE(nullptr, Encoder::Create(Settings(2, 16000)));
    EXPECT_NE(nullptr, Encoder::Create(Settings(2, 48000)));
    EXPECT_NE(nullptr, Encoder::Create(Settings(3)));
    EXPECT_NE(nullptr, Encoder::Create(Settings(3, 8000)));
}

TEST(MpegEncoder, ReservesOutputForTheSamples)
{
    auto layer3 = Encoder::Create(Settings(3));
    ASSERT_NE(nullptr, layer3);
    // The division drops the fraction: 1152 samples at 192 kbit/s come to 626.9 bytes, counted as
    // 626. The 7200 bytes are reserved even for no samples.
    EXPECT_EQ(7826u, layer3->GetOutputBufferSize(1152));  // 1152 x 192000 / 44100 / 8 + 7200
    EXPECT_EQ(7200u, layer3->GetOutputBufferSize(0));

    auto vbr = Settings(3);
    vbr.Flags = 0x20;
    vbr.BitRate = 32;
    // The reservation must follow this maximum and not BitRate: 320000 / 8 + 7200 is 47200 bytes
    // for one second.
    vbr.MaxBitRate = 320;
    auto layer3Vbr = Encoder::Create(vbr);
    ASSERT_NE(nullptr, layer3Vbr);
    EXPECT_EQ(320000u / 8 + 7200, layer3Vbr->GetOutputBufferSize(44100));  // one second at the maximum

    auto abr = Settings(3, 22050);
    abr.Flags = 0x40;
    // The mean can be exceeded for a while, so 64 kbit/s is reserved as 128: 16000 + 7200 bytes
    // for one second.
    abr.BitRate = 64;
    auto layer3Abr = Encoder::Create(abr);
    ASSERT_NE(nullptr, layer3Abr);
    EXPECT_EQ(128000u / 8 + 7200, layer3Abr->GetOutputBufferSize(22050));  // twice the mean

    auto layer2 = Encoder::Create(Settings(2, 48000));
    ASSERT_NE(nullptr, layer2);
    // 1152 samples last 24 ms at 48000 Hz, and 192 kbit/s over that time is 576 bytes.
    const unsigned frame = 576;  // 192 kbit/s at 48000 Hz
    // The sizes fit the input rounded up to whole frames, at least one, plus four more: 0, 1 and
    // 1152 samples give 5 frames, and 1153 give 6.
    EXPECT_EQ(5 * frame, layer2->GetOutputBufferSize(0));
    EXPECT_EQ(5 * frame, layer2->GetOutputBufferSize(1));
    EXPECT_EQ(5 * frame, layer2->GetOutputBufferSize(1152));
    EXPECT_EQ(6 * frame, layer2->GetOutputBufferSize(1153));
}

TEST(MpegEncoder, OutputTooSmallForAFrameWritesNothing)
{
    for (unsigned layer : {2u, 3u}) {
        auto encoder = Encoder::Create(Settings(layer, 48000));
        ASSERT_NE(nullptr, encoder);
        // Enough input for LAME to hand out frames despite its delay.
        const auto pcm = mpegtest::Scaled<short>(mpegtest::Sine(48000, 2, 4 * 1152, 0.5), 32767);
        // The buffer is larger than the 10 bytes announced to Encode, so a write past the stated
        // room lands in memory the test owns and shows up as a changed 0xAA.
        std::vector<unsigned char> out(64, 0xAA);
        // Starts at a value other than 0 to prove that the failing call resets it.
        std::uint32_t written = 99;
        EXPECT_EQ(MPEG::EncodeOutputTooSmall, encoder->Encode(pcm.data(), 4 * 1152, out.data(), 10, written))
            << layer;
        EXPECT_EQ(0u, written);
        EXPECT_EQ(std::vector<unsigned char>(64, 0xAA), out) << "layer " << layer << " wrote past its room";
    }
}

TEST(MpegEncoder, NoRoomMeansNoRoom)
{
    // LAME takes a size of 0 as "unlimited"; the wrapper must not pass that on.
    for (unsigned layer : {2u, 3u}) {
        auto encoder = Encoder::Create(Settings(layer, 48000));
        ASSERT_NE(nullptr, encoder);
        const auto pcm = mpegtest::Sine(48000, 2, 4 * 1152, 0.5);
        // Real memory behind a stated size of 0, so that an unlimited write would be seen in the
        // pattern.
        std::vector<unsigned char> out(16, 0xAA);
        std::uint32_t written = 0;
        EXPECT_EQ(MPEG::EncodeOutputTooSmall, encoder->Encode(pcm.data(), 4 * 1152, out.data(), 0, written));
        EXPECT_EQ(std::vector<unsigned char>(16, 0xAA), out) << layer;

        // A fresh encoder, since the first has already failed. 100 samples do not fill a frame, so
        // Encode succeeds with a null buffer and no room, and the held samples make Flush the call
        // that needs space.
        auto flushing = Encoder::Create(Settings(layer, 48000));
        ASSERT_EQ(MPEG::EncodeOk, flushing->Encode(pcm.data(), 100, nullptr, 0, written));
        EXPECT_EQ(0u, written);
        unsigned flushed = 0;
        EXPECT_EQ(MPEG::EncodeOutputTooSmall, flushing->Flush(out.data(), 0, flushed)) << layer;
        EXPECT_EQ(std::vector<unsigned char>(16, 0xAA), out) << layer;
    }
}

TEST(MpegEncoder, ClosedStreamRefusesAndReopens)
{
    for (unsigned layer : {2u, 3u}) {
        auto encoder = Encoder::Create(Settings(layer, 48000));
        ASSERT_NE(nullptr, encoder);
        encoder->CloseStream();
        const auto pcm = mpegtest::Scaled<float>(mpegtest::Sine(48000, 2, 1152, 0.5), 1);
        // The size is asked for while the stream is closed, and the same buffer serves after
        // reopening.
        std::vector<unsigned char> out(encoder->GetOutputBufferSize(1152));
        std::uint32_t written = 7;
        EXPECT_EQ(MPEG::EncodeFailed, encoder->Encode(pcm.data(), 1152, out.data(), out.size(), written));
        EXPECT_EQ(0u, written);
        unsigned flushed = 7;
        EXPECT_EQ(MPEG::EncodeFailed, encoder->Flush(out.data(), out.size(), flushed));
        EXPECT_EQ(0u, flushed);

        // InitStream makes the same object usable again; no new encoder has to be created.
        ASSERT_EQ(MPEG::EncodeOk, encoder->InitStream());
        EXPECT_EQ(MPEG::EncodeOk, encoder->Encode(pcm.data(), 1152, out.data(), out.size(), written));
    }
}

TEST(MpegEncoder, FlushWritesTheHeldFrames)
{
    for (unsigned layer : {2u, 3u}) {
        auto encoder = Encoder::Create(Settings(layer, 48000));
        ASSERT_NE(nullptr, encoder);
        // 1000 samples are fewer than the 1152 of one frame, so Encode has nothing to write and
        // the whole stream must come from Flush.
        const auto pcm = mpegtest::Sine(48000, 2, 1000, 0.5);
        std::vector<unsigned char> out(encoder->GetOutputBufferSize(1000));
        std::uint32_t written = 0;
        ASSERT_EQ(MPEG::EncodeOk, encoder->Encode(pcm.data(), 1000, out.data(), out.size(), written));
        EXPECT_EQ(0u, written);
        unsigned flushed = 0;
        ASSERT_EQ(MPEG::EncodeOk, encoder->Flush(out.data(), out.size(), flushed));
        // Cuts the unused tail, which would otherwise reach the decoder as zero bytes after the
        // last frame.
        out.resize(flushed);
        const auto decoded = mpegtest::Decode(out);
        EXPECT_EQ(48000, decoded.rate) << layer;
        EXPECT_EQ(2, decoded.channels) << layer;
        // A lower bound only, because whole frames are written and padding or codec delay can
        // lengthen the result.
        EXPECT_GE(decoded.Frames(), 1000u) << layer;
    }
}
