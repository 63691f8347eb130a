// MPEG audio decoding through MPEG::Decoder beside libmpg123 called directly (feed, then
// mpg123_decode_frame until it needs more, the samples copied out) on the same stream: 30 s of stereo
// layer III (44100 Hz, 128 kbit/s) and layer II (48000 Hz, 192 kbit/s), fed in blocks of 16 KiB, into
// 16-bit and float samples. Counters: ours_ns and ref_ns per 30 s, and their ratio (ours / reference).
#include "codecs/mpeg/mpeg_decoder.h"
#include "codecs/mpeg/mpeg_encoder.h"

#include "side_by_side.h"

#include <benchmark/benchmark.h>
#include <mpg123.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

namespace {

constexpr double kSeconds = 30;
// At 128 kbit/s a block holds 16384 / 16000 = 1.024 s, roughly 39 frames of layer III, so one feed
// has to be followed by many decode calls.
constexpr std::size_t kBlock = 16 * 1024;
constexpr unsigned kCapacity = 4608;  // output samples per call: one frame of stereo

// Encodes the test tones into one stream in memory. Returns an empty vector when no encoder can be
// made, which Run reports as an error.
std::vector<unsigned char> MakeStream(unsigned layer, int rate, int bitRate)
{
    MPEG::EncoderSettings s;
    s.SetDefaults(layer);
    s.SampleRate = rate;
    s.BitRate = bitRate;
    auto encoder = MPEG::Encoder::Create(s);
    std::vector<unsigned char> stream;
    if (encoder == nullptr) {
        return stream;
    }
    const auto frames = static_cast<std::size_t>(kSeconds * rate);
    std::vector<float> pcm(2 * 1152);
    std::vector<unsigned char> out(encoder->GetOutputBufferSize(1152));
    std::uint32_t written = 0;
    // Steps in whole frames of 1152 samples per channel, so the end is rounded up: 30 s at 44100
    // Hz are 1323000 samples and take 1149 calls, the last one reaching past the 30 s. At 48000 Hz
    // it is exactly 1250.
    for (std::size_t done = 0; done < frames; done += 1152) {
        for (std::size_t i = 0; i < 1152; ++i) {
            const double t = static_cast<double>(done + i) / rate;
            pcm[2 * i] = static_cast<float>(0.4 * std::sin(2 * 3.14159265358979 * 440 * t));
            pcm[2 * i + 1] = static_cast<float>(0.4 * std::sin(2 * 3.14159265358979 * 1000 * t));
        }
        encoder->Encode(pcm.data(), 1152, out.data(), static_cast<unsigned>(out.size()), written);
        // An encoder may hold samples back, so a call can yield fewer bytes than the buffer holds,
        // or none; just the written part is appended.
        stream.insert(stream.end(), out.begin(), out.begin() + written);
    }
    unsigned flushed = 0;
    // Brings out what the encoder still holds; without it the end of the audio would be missing
    // from the stream.
    encoder->Flush(out.data(), static_cast<unsigned>(out.size()), flushed);
    stream.insert(stream.end(), out.begin(), out.begin() + flushed);
    return stream;
}

const std::vector<unsigned char>& Stream(unsigned layer)
{
    // Both streams are made on the first call, whichever layer is asked for, and kept. Run calls
    // this before the timing starts, so encoding is not measured.
    static const auto layer3 = MakeStream(3, 44100, 128);
    static const auto layer2 = MakeStream(2, 48000, 192);
    return layer == 3 ? layer3 : layer2;
}

// Hides the one difference between the overloads: the 16-bit one also reports clipped samples, a
// count not used here.
template <typename T>
unsigned CallDecode(MPEG::Decoder& d, const unsigned char* data, unsigned size, T* out, unsigned& written)
{
    if constexpr (std::is_same_v<T, short>) {
        unsigned clipped = 0;
        return d.Decode(data, size, out, kCapacity, written, clipped);
    } else {
        return d.Decode(data, size, out, kCapacity, written);
    }
}

template <typename T> void Run(benchmark::State& state, unsigned layer)
{
    const auto& stream = Stream(layer);
    if (stream.empty()) {
        state.SkipWithError("no stream");
        return;
    }
    std::vector<T> out(kCapacity);
    std::size_t oursSamples = 0;
    std::size_t referenceSamples = 0;
    auto decoder = MPEG::Decoder::Create();
    auto ours = [&] {
        // The decoder is created once and reset per pass, so each pass decodes the stream from its
        // beginning and the sample count is that of the last pass.
        decoder->ResetDecoder(false);
        oursSamples = 0;
        for (std::size_t fed = 0; fed < stream.size(); fed += kBlock) {
            auto n = static_cast<unsigned>(std::min(kBlock, stream.size() - fed));
            const unsigned char* data = stream.data() + fed;
            unsigned written = 0;
            // The first call hands over the block; the following ones pass null and size 0 to draw
            // the frames still buffered. The loop ends when a call yields no samples or another
            // result than DecodeOk.
            while (CallDecode(*decoder, data, n, out.data(), written) == MPEG::DecodeOk && written > 0) {
                oursSamples += written;
                data = nullptr;
                n = 0;
                benchmark::DoNotOptimize(out.data());
            }
        }
    };

    mpg123_handle* handle = mpg123_new(nullptr, nullptr);
    mpg123_param(handle, MPG123_FLAGS, MPG123_QUIET, 0);
    // Clears the accepted output formats; the loop below then allows a single encoding at all
    // rates the library supports, so its output has the sample type T.
    mpg123_format_none(handle);
    const long* rates = nullptr;
    std::size_t count = 0;
    mpg123_rates(&rates, &count);
    for (std::size_t i = 0; i < count; ++i) {
        mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO,
                      std::is_same_v<T, short> ? MPG123_ENC_SIGNED_16 : MPG123_ENC_FLOAT_32);
    }
    auto reference = [&] {
        // Starts a new stream on the same handle, the counterpart of our reset; mpg123_close below
        // ends it, and the handle itself lives until after the timing.
        mpg123_open_feed(handle);
        referenceSamples = 0;
        for (std::size_t fed = 0; fed < stream.size(); fed += kBlock) {
            mpg123_feed(handle, stream.data() + fed, std::min(kBlock, stream.size() - fed));
            for (;;) {
                off_t number = 0;
                unsigned char* audio = nullptr;
                std::size_t bytes = 0;
                const int result = mpg123_decode_frame(handle, &number, &audio, &bytes);
                // Announces the stream's format and carries no samples, so decoding simply goes
                // on.
                if (result == MPG123_NEW_FORMAT) {
                    continue;
                }
                // Normally MPG123_NEED_MORE: the block is used up. An error also ends the inner
                // loop, and the next block is fed.
                if (result != MPG123_OK) {
                    break;
                }
                // The samples lie in the library's own buffer, valid until the next decode call,
                // hence the copy. A stereo float frame is 1152 * 2 * 4 = 9216 bytes, well within
                // the 18432 of the output.
                std::memcpy(out.data(), audio, std::min(bytes, out.size() * sizeof(T)));
                referenceSamples += bytes / sizeof(T);
                benchmark::DoNotOptimize(out.data());
            }
        }
        mpg123_close(handle);
    };
    RunSideBySide(state, 1, ours, reference);
    mpg123_delete(handle);
    // Values of both channels in the last pass. Comparing the two counters shows whether both
    // sides decoded the same amount.
    state.counters["samples_ours"] = static_cast<double>(oursSamples);
    state.counters["samples_ref"] = static_cast<double>(referenceSamples);
}

void BM_Mp3ToShort(benchmark::State& state)
{
    Run<short>(state, 3);
}
void BM_Mp3ToFloat(benchmark::State& state)
{
    Run<float>(state, 3);
}
void BM_Mp2ToShort(benchmark::State& state)
{
    Run<short>(state, 2);
}
void BM_Mp2ToFloat(benchmark::State& state)
{
    Run<float>(state, 2);
}

}  // namespace

BENCHMARK(BM_Mp3ToShort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mp3ToFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mp2ToShort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mp2ToFloat)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
