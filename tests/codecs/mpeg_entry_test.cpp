/*
 * Checks sample scaling, buffer limits and sample counting, both in the adapter functions called
 * on raw LAME and TwoLAME handles and in MPEG::Encoder. The level tests share one path: a sine is
 * encoded and flushed, decoded by mpg123, reduced to the RMS of its middle half and compared in
 * dB, either with the tone's theoretical level or with a second encoding. The buffer tests look at
 * return codes and byte counts instead, mostly around the 576-byte layer 2 frame. Handles and
 * encoders carry samples from call to call, so the order of calls within those tests matters.
 */
#include "codecs/mpeg/mpeg_encoder.h"
#include "codecs/mpeg/mpeg_lame_entry.h"
#include "codecs/mpeg/mpeg_twolame_entry.h"

#include "codecs/mpeg_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using MPEG::Encoder;
using MPEG::EncoderSettings;

namespace {

// RMS of a sine of amplitude 1, which is 1 / sqrt(2). A tone of amplitude a is therefore expected
// at a * kSineRms.
constexpr double kSineRms = 0.70710678118654752;
// Levels of the same tone through the same codec agree to this many dB.
constexpr double kLevelToleranceDb = 0.05;
// What encoding and decoding may take off or add to a tone's level.
constexpr double kCodecGainDb = 0.5;

// Owns one LAME handle set to 44.1 kHz and 192 kbit/s. With initialise false, lame_init_params is
// left out, which gives a handle that exists but is not ready to encode.
struct LameHandle
{
    explicit LameHandle(int channels, MPEG_mode mode, bool initialise = true) : flags(lame_init())
    {
        lame_set_in_samplerate(flags, 44100);
        lame_set_num_channels(flags, channels);
        lame_set_mode(flags, mode);
        lame_set_brate(flags, 192);
        // With the tag on, LAME would begin the stream with a placeholder frame to be overwritten
        // after the flush. EncodeWithLame decodes the bytes just as they come out.
        lame_set_bWriteVbrTag(flags, 0);
        if (initialise) {
            lame_init_params(flags);
        }
    }
    ~LameHandle() { lame_close(flags); }
    // A copy would close the same handle a second time.
    LameHandle(const LameHandle&) = delete;
    LameHandle& operator=(const LameHandle&) = delete;

    lame_global_flags* flags;
};

// Owns one TwoLAME handle at 48 kHz and 192 kbit/s. A frame of 1152 samples then takes 192000 / 8
// * 1152 / 48000 = 576 bytes, the figure behind the buffer sizes in the TwoLAME tests.
struct TwoLameHandle
{
    TwoLameHandle() : options(twolame_init())
    {
        twolame_set_verbosity(options, 0);
        twolame_set_in_samplerate(options, 48000);
        twolame_set_num_channels(options, 2);
        twolame_set_bitrate(options, 192);
        twolame_init_params(options);
    }
    ~TwoLameHandle() { twolame_close(&options); }
    TwoLameHandle(const TwoLameHandle&) = delete;
    TwoLameHandle& operator=(const TwoLameHandle&) = delete;

    twolame_options* options;
};

// Encodes 1 s of stereo through one LAME adapter and flushes; the decoded audio.
mpegtest::Decoded
EncodeWithLame(const std::function<int(lame_global_flags*, int, unsigned char*, int)>& encode)
{
    LameHandle handle(2, JOINT_STEREO);
    std::vector<unsigned char> out(1 << 20);
    // The count is fixed at 44100 per channel whatever the callable captured, so its buffers must
    // hold a full second: 88200 interleaved values, or 44100 in each plane.
    const int bytes = encode(handle.flags, 44100, out.data(), static_cast<int>(out.size()));
    EXPECT_GT(bytes, 0);
    // LAME still holds samples after the last encode call. The flush writes them behind the bytes
    // already there and is given only the room that is left.
    const int flushed =
        lame_encode_flush(handle.flags, out.data() + bytes, static_cast<int>(out.size()) - bytes);
    EXPECT_GE(flushed, 0);
    out.resize(static_cast<std::size_t>(bytes + flushed));
    return mpegtest::Decode(out);
}

// Encodes pcm with an encoder made from settings and flushes; the decoded audio.
template <typename T>
mpegtest::Decoded EncodeWith(const EncoderSettings& settings, const std::vector<T>& pcm, int channels)
{
    auto encoder = Encoder::Create(settings);
    if (encoder == nullptr) {
        ADD_FAILURE() << "no encoder";
        // An empty Decoded has 0 channels and an RMS of 0, so the caller's level checks fail too.
        return {};
    }
    return mpegtest::Decode(mpegtest::EncodeInterleaved(*encoder, pcm, channels));
}

EncoderSettings EntrySettings(unsigned layer)
{
    EncoderSettings s;
    s.SetDefaults(layer);
    s.SampleRate = 48000;
    return s;
}

}  // namespace

TEST(MpegLameEntry, EverySampleTypeFeedsTheSameFullScale)
{
    const auto sine = mpegtest::Sine(44100, 2, 44100, 1.0);
    // 32767.0 / 32768 scaled by 32768 peaks at 32767, the largest short; amplitude 1.0 could reach
    // 32768 and overflow. The level lost is about 0.0003 dB, far inside kLevelToleranceDb.
    const auto s16 = mpegtest::Scaled<short>(mpegtest::Sine(44100, 2, 44100, 32767.0 / 32768), 32768);
    const auto s24 = mpegtest::Scaled<int>(sine, 8388608);  // +8388608 itself is beyond 24 bits
    const auto f32 = mpegtest::Scaled<float>(sine, 1);
    const auto& f64 = sine;
    const auto left16 = mpegtest::Plane(s16, 2, 0), right16 = mpegtest::Plane(s16, 2, 1);
    const auto left24 = mpegtest::Plane(s24, 2, 0), right24 = mpegtest::Plane(s24, 2, 1);
    const auto left32 = mpegtest::Plane(f32, 2, 0), right32 = mpegtest::Plane(f32, 2, 1);
    const auto left64 = mpegtest::Plane(f64, 2, 0), right64 = mpegtest::Plane(f64, 2, 1);

    using Call = std::function<int(lame_global_flags*, int, unsigned char*, int)>;
    const struct
    {
        const char* name;
        Call call;
    } cases[] = {
        {"short",
         [&](auto* g, int n, auto* o, int s) { return lm_encode_buffer_short(g, s16.data(), n, o, s); }},
        {"long",
         [&](auto* g, int n, auto* o, int s) { return lm_encode_buffer_long(g, s24.data(), n, o, s); }},
        {"float",
         [&](auto* g, int n, auto* o, int s) { return lm_encode_buffer_float(g, f32.data(), n, o, s); }},
        {"double",
         [&](auto* g, int n, auto* o, int s) { return lm_encode_buffer_double(g, f64.data(), n, o, s); }},
        {"planar short",
         [&](auto* g, int n, auto* o, int s) {
             return lm2_encode_buffer_short(g, left16.data(), right16.data(), n, o, s);
         }},
        {"planar long",
         [&](auto* g, int n, auto* o, int s) {
             return lm2_encode_buffer_long(g, left24.data(), right24.data(), n, o, s);
         }},
        {"planar float",
         [&](auto* g, int n, auto* o, int s) {
             return lm2_encode_buffer_float(g, left32.data(), right32.data(), n, o, s);
         }},
        {"planar double",
         [&](auto* g, int n, auto* o, int s) {
             return lm2_encode_buffer_double(g, left64.data(), right64.data(), n, o, s);
         }},
    };
    double reference = 0;
    for (const auto& c : cases) {
        const auto decoded = EncodeWithLame(c.call);
        // Channel 1 is read below, so a mono or empty result has to stop the test here.
        ASSERT_EQ(2, decoded.channels) << c.name;
        for (int channel : {0, 1}) {
            const double rms = mpegtest::MiddleRms(decoded, channel);
            // The first measurement, channel 0 of the "short" case, becomes the reference and is
            // itself checked against the ideal level. Every later case and channel is compared
            // with it, so an adapter with a different full scale stands out.
            if (reference == 0) {
                reference = rms;
                // The codec itself takes about a quarter of a dB off a 1 kHz tone.
                EXPECT_NEAR(0.0, mpegtest::Db(rms / kSineRms), kCodecGainDb);
            }
            EXPECT_NEAR(0.0, mpegtest::Db(rms / reference), kLevelToleranceDb)
                << c.name << " channel " << channel;
        }
    }
}

TEST(MpegLameEntry, RefusesHandlesLameHasNotInitialised)
{
    const short pcm[2 * 1152] = {};
    unsigned char out[8192];
    EXPECT_EQ(-3, lm_encode_buffer_short(nullptr, pcm, 1152, out, sizeof out));
    // The planes are null as well, so the handle has to be refused before any sample is read.
    EXPECT_EQ(-3, lm2_encode_buffer_long(nullptr, nullptr, nullptr, 1152, out, sizeof out));
    // This handle comes from lame_init but never saw lame_init_params; it must get the same -3 as
    // a null one.
    LameHandle uninitialised(2, STEREO, false);
    const int pcm24[2 * 1152] = {};
    EXPECT_EQ(-3, lm_encode_buffer_short(uninitialised.flags, pcm, 1152, out, sizeof out));
    EXPECT_EQ(-3, lm_encode_buffer_long(uninitialised.flags, pcm24, 1152, out, sizeof out));

    LameHandle ready(2, STEREO);
    // On a ready handle, zero samples is a valid call that yields 0 bytes, even with null planes.
    EXPECT_EQ(0, lm_encode_buffer_short(ready.flags, pcm, 0, out, sizeof out));
    EXPECT_EQ(0, lm2_encode_buffer_double(ready.flags, nullptr, nullptr, 0, out, sizeof out));
}

TEST(MpegLameEntry, SizeZeroIsNoRoom)
{
    LameHandle handle(2, STEREO);
    const auto pcm = mpegtest::Scaled<int>(mpegtest::Sine(44100, 2, 8 * 1152, 0.5), 8388608);
    // The 0xAA fill makes any stray write visible. Eight frames at 192 kbit/s would need about
    // 5000 bytes, far more than these 64.
    std::vector<unsigned char> out(64, 0xAA);
    // LAME's own encode calls take a size of 0 to mean that the buffer is not checked; the adapter
    // must report it as too small instead.
    EXPECT_EQ(-1, lm_encode_buffer_long(handle.flags, pcm.data(), 8 * 1152, out.data(), 0));
    EXPECT_EQ(std::vector<unsigned char>(64, 0xAA), out);
}

TEST(MpegEncoderLevels, StereoIntoMonoIsAveraged)
{
    for (unsigned layer : {2u, 3u}) {
        EncoderSettings s = EntrySettings(layer);
        s.Mode = 3;
        s.Channels = 2;
        // Left a sine, right silent: the mono output carries half the left.
        auto pcm = mpegtest::Sine(48000, 2, 48000, 0.5);
        // Odd indices are the right channel. Averaging gives (0.5 + 0) / 2 = 0.25, whereas taking
        // the left alone or summing both would give 0.5, about 6 dB too loud.
        for (std::size_t i = 1; i < pcm.size(); i += 2) {
            pcm[i] = 0;
        }
        const auto decoded = EncodeWith(s, pcm, 2);
        ASSERT_EQ(1, decoded.channels) << layer;
        // The reference is a true one-channel input at the expected amplitude of 0.25, so codec
        // losses cancel out in the ratio.
        s.Channels = 1;
        const auto reference = EncodeWith(s, mpegtest::Sine(48000, 1, 48000, 0.25), 1);
        EXPECT_NEAR(0.0, mpegtest::Db(mpegtest::MiddleRms(decoded) / mpegtest::MiddleRms(reference)),
                    kLevelToleranceDb)
            << "layer " << layer;
    }
}

TEST(MpegEncoderLevels, ScaleAppliesOnceAndZeroOrAlmostOneCountsAsOne)
{
    const auto pcm = mpegtest::Sine(48000, 2, 48000, 0.5);
    // Each level is the amplitude expected from a 0.5 input. A scale of 0.5 applied twice would
    // give 0.125, 12 dB down instead of 6, and a scale of 0 taken literally would give silence.
    // 1.5 reaches 0.75, still below full scale.
    const struct
    {
        double scale;
        double level;
    } cases[] = {{1.0, 0.5}, {0.0, 0.5}, {1.0000001, 0.5}, {0.5, 0.25}, {1.5, 0.75}};
    for (unsigned layer : {2u, 3u}) {
        // Encoded with the scale left at its default; the cases below are measured relative to
        // this, on the right channel.
        const double reference = mpegtest::MiddleRms(EncodeWith(EntrySettings(layer), pcm, 2), 1);
        EXPECT_NEAR(0.0, mpegtest::Db(reference / (0.5 * kSineRms)), kCodecGainDb) << layer;
        for (const auto& c : cases) {
            EncoderSettings s = EntrySettings(layer);
            s.Scale = c.scale;
            const auto decoded = EncodeWith(s, pcm, 2);
            EXPECT_NEAR(mpegtest::Db(c.level / 0.5),
                        mpegtest::Db(mpegtest::MiddleRms(decoded, 1) / reference), kLevelToleranceDb)
                << "layer " << layer << " scale " << c.scale;
        }
    }
}

TEST(MpegEncoderLevels, Layer2IntegersUseTheScaleOf16BitSamples)
{
    const auto sine = mpegtest::Sine(48000, 2, 48000, 0.5);
    // Ints are given here at 16-bit scale, unlike the 24-bit scale of the LAME long adapters.
    // Reading them as 24-bit would divide the level by 256, about 48 dB down.
    const auto s16 = mpegtest::Scaled<int>(sine, 32768);  // amplitude 16384
    for (bool planar : {false, true}) {
        auto encoder = Encoder::Create(EntrySettings(2));
        ASSERT_NE(nullptr, encoder);
        auto decoded = mpegtest::Decode(planar ? mpegtest::EncodePlanar(*encoder, s16, 2)
                                               : mpegtest::EncodeInterleaved(*encoder, s16, 2));
        EXPECT_NEAR(0.0, mpegtest::Db(mpegtest::MiddleRms(decoded) / (0.5 * kSineRms)), kCodecGainDb)
            << planar;
        // The first encoder has been flushed at the end of its stream, so the double version gets
        // a new one. Its amplitude of 0.5 must match the integers' 16384 / 32768.
        encoder = Encoder::Create(EntrySettings(2));
        const auto fromDouble = mpegtest::Decode(planar ? mpegtest::EncodePlanar(*encoder, sine, 2)
                                                        : mpegtest::EncodeInterleaved(*encoder, sine, 2));
        EXPECT_NEAR(0.0, mpegtest::Db(mpegtest::MiddleRms(decoded) / mpegtest::MiddleRms(fromDouble)),
                    kLevelToleranceDb)
            << planar;
    }
}

TEST(MpegTwoLameEntry, HoldsSamplesShortOfAFrame)
{
    TwoLameHandle handle;
    const int frame = twolame_get_framelength(handle.options);
    ASSERT_EQ(576, frame);
    const auto pcm = mpegtest::Sine(48000, 2, 1152, 0.5);
    std::vector<unsigned char> out(4 * 576);
    // The last argument is the number of samples per channel already held from earlier calls: 0
    // here, 1151 in the next call. 1151 samples fall one short of a frame, so nothing is written.
    EXPECT_EQ(0, twolame_encode_buffer_float64_interleaved(handle.options, pcm.data(), 1151, out.data(),
                                                           static_cast<int>(out.size()), 0));
    // The offset is 2 * 1151 because the buffer is interleaved. This single sample makes 1151 + 1
    // = 1152 and brings out the whole frame.
    EXPECT_EQ(frame,
              twolame_encode_buffer_float64_interleaved(handle.options, pcm.data() + 2 * 1151, 1, out.data(),
                                                        static_cast<int>(out.size()), 1151));
    EXPECT_EQ(0, twolame_encode_buffer_long248(handle.options, nullptr, nullptr, 0, out.data(), 0, 0));
}

TEST(MpegTwoLameEntry, OutputTooSmallTakesNoSamples)
{
    TwoLameHandle handle;
    const auto pcm = mpegtest::Scaled<int>(mpegtest::Sine(48000, 2, 1152, 0.5), 32768);
    const auto left = mpegtest::Plane(pcm, 2, 0), right = mpegtest::Plane(pcm, 2, 1);
    std::vector<unsigned char> out(4 * 576, 0xAA);
    // 1152 samples complete one frame of 576 bytes, so 575 is one byte short. The call must return
    // -2 and leave the output untouched.
    EXPECT_EQ(-2, twolame_encode_buffer_long248(handle.options, left.data(), right.data(), 1152, out.data(),
                                                575, 0));
    EXPECT_EQ(std::vector<unsigned char>(4 * 576, 0xAA), out);
    // Had the refused call taken its samples, this one would complete two frames.
    EXPECT_EQ(576, twolame_encode_buffer_long248(handle.options, left.data(), right.data(), 1152, out.data(),
                                                 static_cast<int>(out.size()), 0));
    // Held samples count towards the frames a call completes.
    EXPECT_EQ(
        -2, twolame_encode_buffer_long248_interleaved(handle.options, pcm.data(), 2, out.data(), 575, 1151));
}

TEST(MpegEncoderLayer2, CountsHeldSamplesAcrossCalls)
{
    // Encode takes no held count, so the encoder has to keep it itself between calls.
    auto encoder = Encoder::Create(EntrySettings(2));
    ASSERT_NE(nullptr, encoder);
    const auto pcm = mpegtest::Scaled<short>(mpegtest::Sine(48000, 2, 2 * 1152, 0.5), 32767);
    std::vector<unsigned char> out(2 * 576);
    std::uint32_t written = 0;
    ASSERT_EQ(MPEG::EncodeOk, encoder->Encode(pcm.data(), 1151, out.data(), 576, written));
    EXPECT_EQ(0u, written);
    // Two more complete one frame: 575 bytes cannot hold it, and TwoLAME's own 16-bit entry is guarded too.
    EXPECT_EQ(MPEG::EncodeOutputTooSmall,
              encoder->Encode(pcm.data() + 2 * 1151, 2, out.data(), 575, written));
    EXPECT_EQ(0u, written);
    // The same two samples again, now with room: 1151 + 2 = 1153 gives one frame and leaves one
    // sample held. Had the refused call kept its two, three would be held and the 1150 below would
    // complete a frame too early.
    ASSERT_EQ(MPEG::EncodeOk, encoder->Encode(pcm.data() + 2 * 1151, 2, out.data(), 576, written));
    EXPECT_EQ(576u, written);
    // One held now: 1151 more complete the next frame.
    ASSERT_EQ(MPEG::EncodeOk, encoder->Encode(pcm.data(), 1150, out.data(), 576, written));
    EXPECT_EQ(0u, written);
    ASSERT_EQ(MPEG::EncodeOk, encoder->Encode(pcm.data(), 1, out.data(), 576, written));
    EXPECT_EQ(576u, written);
}

TEST(MpegLameEntry, WildFloatSamplesDoNotStopTheEncoder)
{
    // LAME itself aborts the process on such samples.
    const double wild[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), 1e10, -1e300};
    for (double value : wild) {
        auto f64 = mpegtest::Sine(44100, 2, 44100, 0.5);
        // Indices 4000 to 4099 are interleaved, so they cover frames 2000 to 2049 in both
        // channels. MiddleRms starts a quarter of the way in, at frame 11025 or later, and so
        // measures only sound after them.
        for (std::size_t i = 4000; i < 4100; ++i) {
            f64[i] = value;
        }
        const auto f32 = mpegtest::Scaled<float>(f64, 1);
        const auto left64 = mpegtest::Plane(f64, 2, 0), right64 = mpegtest::Plane(f64, 2, 1);
        const auto left32 = mpegtest::Plane(f32, 2, 0), right32 = mpegtest::Plane(f32, 2, 1);
        using Call = std::function<int(lame_global_flags*, int, unsigned char*, int)>;
        const Call calls[] = {
            [&](auto* g, int n, auto* o, int s) { return lm_encode_buffer_float(g, f32.data(), n, o, s); },
            [&](auto* g, int n, auto* o, int s) { return lm_encode_buffer_double(g, f64.data(), n, o, s); },
            [&](auto* g, int n, auto* o, int s) {
                return lm2_encode_buffer_float(g, left32.data(), right32.data(), n, o, s);
            },
            [&](auto* g, int n, auto* o, int s) {
                return lm2_encode_buffer_double(g, left64.data(), right64.data(), n, o, s);
            },
        };
        // Each call runs on a new handle inside EncodeWithLame, so one wild value cannot affect
        // the next case.
        for (const auto& call : calls) {
            const auto decoded = EncodeWithLame(call);
            EXPECT_GE(decoded.Frames(), 44100u) << value;
            // The sound after the wild samples stays.
            EXPECT_NEAR(0.0, mpegtest::Db(mpegtest::MiddleRms(decoded) / (0.5 * kSineRms)), 3.0) << value;
        }
    }
}
