// Streams for the decoder tests, made in-process by the encoder wrapper, and whole-stream decoding.
#pragma once

#include "codecs/mpeg/mpeg_decoder.h"
#include "codecs/mpeg/mpeg_encoder.h"
#include "codecs/mpeg_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace mpegdec {

using Bytes = std::vector<unsigned char>;

// Layer II at 192 kbit/s: 576 bytes a frame at 48000 Hz, each with a CRC.
constexpr std::size_t kLayer2FrameBytes = 576;

inline Bytes Layer2(std::size_t frames, int rate = 48000, int channels = 2)
{
    MPEG::EncoderSettings s;
    s.SetDefaults(2);
    s.SampleRate = rate;
    s.Channels = channels;
    s.Mode = channels == 1 ? 3 : 0;
    auto encoder = MPEG::Encoder::Create(s);
    if (encoder == nullptr) {
        ADD_FAILURE() << "no layer II encoder";
        return {};
    }
    return mpegtest::EncodeInterleaved(*encoder, mpegtest::Sine(rate, channels, frames * 1152, 0.5),
                                       channels);
}

// Layer III with its information tag in front; amplitude 1.0 or more makes the decoder clip.
inline Bytes Layer3(double seconds, int rate = 44100, int channels = 2, double amplitude = 0.5,
                    int bitRate = 128)
{
    MPEG::EncoderSettings s;
    s.SetDefaults(3);
    s.SampleRate = rate;
    s.Channels = channels;
    s.Mode = channels == 1 ? 3 : 1;
    s.BitRate = bitRate;
    s.Flags |= MPEG::EncoderSettings::FlagInfoTag;
    auto encoder = MPEG::Encoder::Create(s);
    if (encoder == nullptr) {
        ADD_FAILURE() << "no layer III encoder";
        return {};
    }
    const auto frames = static_cast<std::size_t>(seconds * rate);
    return mpegtest::EncodeInterleaved(*encoder, mpegtest::Sine(rate, channels, frames, amplitude, 440),
                                       channels);
}

// Decodes the bytes, fed in chunks of `chunk` bytes, into `capacity` units per call until the decoder
// needs more input after the last chunk. T is the output type; two selects Decode2.
template <typename T>
std::vector<T> DecodeAll(MPEG::Decoder& decoder, const Bytes& stream, std::size_t chunk = 4096,
                         unsigned capacity = 3000, bool two = false, unsigned* clippedTotal = nullptr)
{
    std::vector<T> out;
    std::vector<T> block(static_cast<std::size_t>(capacity) * (two ? 2 : 1));
    std::size_t fed = 0;
    for (;;) {
        const std::size_t n = std::min(chunk, stream.size() - fed);
        const unsigned char* data = n > 0 ? stream.data() + fed : nullptr;
        fed += n;
        unsigned written = 0;
        unsigned clipped = 0;
        unsigned code = 0;
        if constexpr (std::is_floating_point_v<T>) {
            code = two ? decoder.Decode2(data, static_cast<unsigned>(n), block.data(), capacity, written)
                       : decoder.Decode(data, static_cast<unsigned>(n), block.data(), capacity, written);
        } else {
            code = two ? decoder.Decode2(data, static_cast<unsigned>(n), block.data(), capacity, written,
                                         clipped)
                       : decoder.Decode(data, static_cast<unsigned>(n), block.data(), capacity, written,
                                        clipped);
        }
        if (clippedTotal != nullptr) {
            *clippedTotal += clipped;
        }
        out.insert(out.end(), block.begin(), block.begin() + written * (two ? 2 : 1));
        if (code == MPEG::DecodeNeedMore && fed == stream.size()) {
            return out;
        }
        if (code != MPEG::DecodeOk && code != MPEG::DecodeNeedMore) {
            ADD_FAILURE() << "decoding stopped with " << code;
            return out;
        }
    }
}

// The encoder delay and padding as libmpg123 reads them from the tag.
inline std::pair<long, long> LibraryDelayAndPadding(const Bytes& stream)
{
    mpg123_handle* handle = mpg123_new(nullptr, nullptr);
    if (handle == nullptr) {
        return {-2, -2};
    }
    mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    mpg123_open_feed(handle);
    mpg123_feed(handle, stream.data(), stream.size());
    off_t number = 0;
    unsigned char* audio = nullptr;
    std::size_t bytes = 0;
    while (mpg123_decode_frame(handle, &number, &audio, &bytes) >= MPG123_OK) {
    }
    long delay = 0;
    long padding = 0;
    double unused = 0;
    mpg123_getstate(handle, MPG123_ENC_DELAY, &delay, &unused);
    mpg123_getstate(handle, MPG123_ENC_PADDING, &padding, &unused);
    mpg123_delete(handle);
    return {delay, padding};
}

}  // namespace mpegdec
