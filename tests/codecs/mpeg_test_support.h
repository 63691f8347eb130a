#pragma once

#include "codecs/mpeg/mpeg_encoder.h"

#include <gtest/gtest.h>
#include <mpg123.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace mpegtest {

// PCM decoded by libmpg123 as interleaved float (full scale ±1.0).
struct Decoded
{
    long rate = 0;
    int channels = 0;
    std::vector<float> samples;

    std::size_t Frames() const
    {
        return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0;
    }
};

// Feeds bytes to a decoder opened for feeding and appends what they complete as 32-bit float samples,
// taking rate and channels from each new format.
inline void Feed(mpg123_handle* handle, const unsigned char* data, std::size_t size, Decoded& decoded)
{
    std::vector<float> block(1 << 16);
    for (;;) {
        std::size_t done = 0;
        const int r = mpg123_decode(handle, data, size, reinterpret_cast<unsigned char*>(block.data()),
                                    block.size() * sizeof(float), &done);
        data = nullptr;
        size = 0;
        decoded.samples.insert(decoded.samples.end(), block.begin(), block.begin() + done / sizeof(float));
        if (r == MPG123_NEW_FORMAT) {
            int encoding = 0;
            mpg123_getformat(handle, &decoded.rate, &decoded.channels, &encoding);
            continue;
        }
        if (r != MPG123_OK || done == 0) {
            return;
        }
    }
}

// Decodes a whole MPEG audio stream; the library skips an information tag and, with it, the encoder's
// delay and padding.
inline Decoded Decode(const std::vector<unsigned char>& stream)
{
    Decoded result;
    mpg123_handle* handle = mpg123_new(nullptr, nullptr);
    if (handle == nullptr) {
        return result;
    }
    // Whole frames are fed: no need to wait for the next header before decoding a frame.
    mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_NO_READAHEAD, 0);
    mpg123_format_none(handle);
    const long* rates = nullptr;
    std::size_t count = 0;
    mpg123_rates(&rates, &count);
    for (std::size_t i = 0; i < count; ++i) {
        mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    }
    mpg123_open_feed(handle);
    Feed(handle, stream.data(), stream.size(), result);
    mpg123_delete(handle);
    return result;
}

// RMS of one channel over the middle half of the decoded audio, away from the encoder's ramps.
inline double MiddleRms(const Decoded& audio, int channel = 0)
{
    const std::size_t frames = audio.Frames();
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = frames / 4; i < frames * 3 / 4; ++i) {
        const double v =
            audio.samples[i * static_cast<std::size_t>(audio.channels) + static_cast<std::size_t>(channel)];
        sum += v * v;
        ++n;
    }
    return n > 0 ? std::sqrt(sum / static_cast<double>(n)) : 0;
}

inline double Db(double ratio)
{
    return 20 * std::log10(ratio);
}

// Interleaved sine of one frequency in every channel, full scale ±1.0.
inline std::vector<double> Sine(int rate, int channels, std::size_t frames, double amplitude,
                                double hz = 1000)
{
    std::vector<double> out(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
        const double v = amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate);
        for (int c = 0; c < channels; ++c) {
            out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = v;
        }
    }
    return out;
}

template <typename T> std::vector<T> Scaled(const std::vector<double>& in, double fullScale)
{
    std::vector<T> out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        out[i] = static_cast<T>(std::lround(in[i] * fullScale));
    }
    return out;
}

template <> inline std::vector<float> Scaled<float>(const std::vector<double>& in, double fullScale)
{
    std::vector<float> out(in.size());
    std::transform(in.begin(), in.end(), out.begin(),
                   [&](double v) { return static_cast<float>(v * fullScale); });
    return out;
}

template <> inline std::vector<double> Scaled<double>(const std::vector<double>& in, double fullScale)
{
    std::vector<double> out(in.size());
    std::transform(in.begin(), in.end(), out.begin(), [&](double v) { return v * fullScale; });
    return out;
}

// Channel c of an interleaved buffer.
template <typename T> std::vector<T> Plane(const std::vector<T>& interleaved, int channels, int c)
{
    std::vector<T> out(interleaved.size() / static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = interleaved[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
    }
    return out;
}

// Encodes `frames` samples per channel in calls of `chunk`, encode(done, n, out, size, written) making
// each call, then flushes and puts the finished information tag over its placeholder. Fails the calling
// test on any result but success.
template <typename EncodeCall>
std::vector<unsigned char> EncodeStream(MPEG::Encoder& encoder, std::size_t frames, unsigned chunk,
                                        EncodeCall encode)
{
    std::vector<unsigned char> stream;
    std::vector<unsigned char> out(encoder.GetOutputBufferSize(chunk));
    const auto size = static_cast<unsigned>(out.size());
    for (std::size_t done = 0; done < frames;) {
        const unsigned n = static_cast<unsigned>(std::min<std::size_t>(chunk, frames - done));
        std::uint32_t written = 0;
        if (encode(done, n, out.data(), size, written) != MPEG::EncodeOk) {
            ADD_FAILURE() << "encoding failed at " << done;
            return {};
        }
        stream.insert(stream.end(), out.begin(), out.begin() + written);
        done += n;
    }
    unsigned written = 0;
    EXPECT_EQ(MPEG::EncodeOk, encoder.Flush(out.data(), size, written));
    stream.insert(stream.end(), out.begin(), out.begin() + written);
    EXPECT_EQ(MPEG::EncodeOk, encoder.GetInfoTagFrame(out.data(), size, written));
    EXPECT_LE(written, stream.size());
    std::copy(out.begin(), out.begin() + std::min<std::size_t>(written, stream.size()), stream.begin());
    return stream;
}

template <typename T>
std::vector<unsigned char> EncodeInterleaved(MPEG::Encoder& encoder, const std::vector<T>& pcm, int channels,
                                             unsigned chunk = 1000)
{
    const auto ch = static_cast<std::size_t>(channels);
    return EncodeStream(
        encoder, pcm.size() / ch, chunk,
        [&](std::size_t done, unsigned n, unsigned char* out, unsigned size, std::uint32_t& written) {
            return encoder.Encode(pcm.data() + done * ch, n, out, size, written);
        });
}

// The same with the channels as planes (a one-channel input passes no right plane).
template <typename T>
std::vector<unsigned char> EncodePlanar(MPEG::Encoder& encoder, const std::vector<T>& pcm, int channels,
                                        unsigned chunk = 1000)
{
    const std::vector<T> left = Plane(pcm, channels, 0);
    const std::vector<T> right = channels > 1 ? Plane(pcm, channels, 1) : std::vector<T>{};
    return EncodeStream(
        encoder, left.size(), chunk,
        [&](std::size_t done, unsigned n, unsigned char* out, unsigned size, std::uint32_t& written) {
            return encoder.Encode2(left.data() + done, right.empty() ? nullptr : right.data() + done, n, out,
                                   size, written);
        });
}

}  // namespace mpegtest
