#include "codecs/mpeg/mpeg_decoder_entry.h"

#include "codecs/mpeg/mpeg_encoder.h"
#include "codecs/mpeg_test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr std::size_t kFrameBytes = 576;  // layer II, 192 kbit/s, 48000 Hz

std::vector<unsigned char> Layer2Stream(std::size_t frames)
{
    MPEG::EncoderSettings s;
    s.SetDefaults(2);
    s.SampleRate = 48000;
    auto encoder = MPEG::Encoder::Create(s);
    if (encoder == nullptr) {
        return {};
    }
    return mpegtest::EncodeInterleaved(*encoder, mpegtest::Sine(48000, 2, frames * 1152, 0.5), 2);
}

// A decoder that puts out 32-bit float only.
class FloatDecoder
{
public:
    FloatDecoder() : _handle(mpg123_new(nullptr, nullptr))
    {
        mpg123_param(_handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
        mpg123_format_none(_handle);
        mpg123_format(_handle, 48000, MPG123_STEREO, MPG123_ENC_FLOAT_32);
        mpg123_open_feed(_handle);
    }
    ~FloatDecoder() { mpg123_delete(_handle); }
    FloatDecoder(const FloatDecoder&) = delete;
    FloatDecoder& operator=(const FloatDecoder&) = delete;

    mpg123_handle* Handle() { return _handle; }

    // Feeds bytes and decodes what they complete.
    std::vector<float> Feed(const unsigned char* data, std::size_t size)
    {
        mpegtest::Decoded decoded;
        mpegtest::Feed(_handle, data, size, decoded);
        return decoded.samples;
    }

private:
    mpg123_handle* _handle;
};

}  // namespace

TEST(MpegDecoderEntry, ResetDropsFedBytesAndGoesOnMidStream)
{
    const auto stream = Layer2Stream(20);
    ASSERT_EQ(20 * kFrameBytes, stream.size());
    InitMP3tables();

    FloatDecoder decoder;
    // Five frames and half of the sixth.
    EXPECT_GE(decoder.Feed(stream.data(), 5 * kFrameBytes + kFrameBytes / 2).size(), 2u * 4 * 1152);
    ASSERT_EQ(MPG123_OK, decode_reset_input_(decoder.Handle()));

    // Frames 10 to 19 decode as a fresh decoder decodes them: nothing of the half frame before the reset
    // joins them.
    const auto decoded = decoder.Feed(stream.data() + 10 * kFrameBytes, 10 * kFrameBytes);
    FloatDecoder fresh;
    const auto expected = fresh.Feed(stream.data() + 10 * kFrameBytes, 10 * kFrameBytes);
    EXPECT_GE(expected.size(), 2u * 9 * 1152);
    EXPECT_EQ(expected, decoded);
    // The handle's output format stays.
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    ASSERT_EQ(MPG123_OK, mpg123_getformat(decoder.Handle(), &rate, &channels, &encoding));
    EXPECT_EQ(48000, rate);
    EXPECT_EQ(2, channels);
    EXPECT_EQ(MPG123_ENC_FLOAT_32, encoding);

    TermMP3tables();
}

TEST(MpegDecoderEntry, ResetRefusesNoHandle)
{
    EXPECT_EQ(MPG123_BAD_HANDLE, decode_reset_input_(nullptr));
}
