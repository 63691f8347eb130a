// The MP2/MP3 stream codecs pulled through a chain beside the wrappers they sit on, called directly on the
// same data. Decoding: 30 s of stereo layer III (44100 Hz, 128 kbit/s) and layer II (48000 Hz,
// 192 kbit/s), in source buffers of 16 KiB, into blocks of 4608 frames, against MPEG::Decoder::Decode
// into 4608 frames per call; the 24-bit case adds the conversion of every block. Encoding: 10 s of
// stereo at 192 kbit/s in input buffers of 4608 frames, against MPEG::Encoder::Encode of one MPEG frame
// per call with the same settings; 32-bit float input adds the conversion to the codec's 64-bit float.
// Counters: ours_ns and ref_ns per stream, and their ratio (ours / reference).
#include "codecs/mpeg/mpeg_decoder.h"
#include "codecs/mpeg/mpeg_encoder.h"
#include "codecs/stream/audio_stream_decoder.h"
#include "codecs/stream/audio_stream_encoder.h"
#include "media/buffers/audio_buffer.h"
#include "media/buffers/media_buffer.h"
#include "media/formats/video_codec_type.h"

#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace {

using media::AudioCodecType;

constexpr std::size_t kChunkBytes = 16 * 1024;
// Four MPEG frames of 1152 samples each, so a full block ends on a frame boundary of layer II and
// layer III at these rates.
constexpr unsigned kBlockFrames = 4608;

// Hands out a prepared list of buffers, then empty buffers.
class ListSource : public media::IMediaSource
{
public:
    // Keeps a reference to the list and not a copy, so the list must outlive the source. The
    // position belongs to the instance: a new ListSource over the same list starts again from the
    // first buffer.
    explicit ListSource(const std::vector<media::MediaBuffer>& buffers) : _buffers(buffers) {}

    // The empty buffer after the last entry is the end-of-stream mark. It is returned on every
    // further call, so pulling past the end does no harm.
    media::MediaBuffer GetMediaData() override
    {
        return _next < _buffers.size() ? _buffers[_next++] : media::MediaBuffer();
    }
    // Undefined here, and 0 for the sample size below, state no preference: the source delivers
    // its prepared buffers whatever is suggested.
    AudioCodecType SuggestAudioFormat(AudioCodecType, media::MediaStreamID) override
    {
        return AudioCodecType::Undefined;
    }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override
    {
        return media::VideoCodecType::Undefined;
    }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) override
    {
        return 0;
    }

private:
    const std::vector<media::MediaBuffer>& _buffers;
    std::size_t _next = 0;
};

// Interleaved stereo: 440 Hz left, 1000 Hz right, at 0.4 of full scale.
std::vector<double> Signal(int rate, double seconds)
{
    // A fractional frame count is cut off. The vector holds two values per frame, so 30 s at 44100
    // Hz give 1323000 frames and 2646000 values.
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<double> out(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        out[2 * i] = 0.4 * std::sin(2 * std::numbers::pi * 440 * t);
        out[2 * i + 1] = 0.4 * std::sin(2 * std::numbers::pi * 1000 * t);
    }
    return out;
}

// The settings the stream encoder makes for a stereo format without parameters: the layer II defaults,
// 192 kbit/s, joint stereo, constant bit rate.
MPEG::EncoderSettings StreamSettings(unsigned layer, int rate)
{
    MPEG::EncoderSettings s;
    // The defaults are those of layer II for MP3 as well; the layer proper is set afterwards.
    // Calling SetDefaults later would risk overwriting the fields set below.
    s.SetDefaults(2);
    s.SampleRate = s.OutSampleRate = rate;
    s.Channels = 2;
    s.Layer = static_cast<uint16_t>(layer);
    // Asked for after rate, channels and layer are in place, since the bit rates MPEG audio allows
    // depend on them.
    s.BitRate = static_cast<int32_t>(s.CheckSelectBitRate(192));
    s.Flags = MPEG::EncoderSettings::FlagCbr;
    s.Mode = 1;
    s.CheckSelectEncodingParameters();
    return s;
}

// Makes the compressed input for the decoding runs. It starts from the defaults of the layer
// itself, unlike StreamSettings. An empty result means that no encoder could be created, and
// Decoding then skips the benchmark.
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
    const std::vector<double> pcm = Signal(rate, 30);
    std::vector<unsigned char> out(encoder->GetOutputBufferSize(1152));
    std::uint32_t written = 0;
    // Feeds whole frames and leaves out a remainder. At 44100 Hz, 1323000 samples make 1148 frames
    // and the last 504 samples are dropped; at 48000 Hz the 1440000 samples make exactly 1250.
    for (std::size_t done = 0; done + 1152 <= pcm.size() / 2; done += 1152) {
        encoder->Encode(pcm.data() + 2 * done, 1152, out.data(), static_cast<unsigned>(out.size()), written);
        // An encoder may hold samples back, so a call can yield fewer bytes than one frame or
        // none. Appending exactly the written count keeps stale bytes of the reused buffer out of
        // the stream.
        stream.insert(stream.end(), out.begin(), out.begin() + written);
    }
    // Fetches what the encoder still holds; without it the end of the signal would be missing from
    // the stream.
    unsigned flushed = 0;
    encoder->Flush(out.data(), static_cast<unsigned>(out.size()), flushed);
    stream.insert(stream.end(), out.begin(), out.begin() + flushed);
    return stream;
}

void Decoding(benchmark::State& state, unsigned layer, AudioCodecType output)
{
    const int rate = layer == 3 ? 44100 : 48000;
    const std::vector<unsigned char> stream = MakeStream(layer, rate, layer == 3 ? 128 : 192);
    if (stream.empty()) {
        state.SkipWithError("no stream");
        return;
    }
    const media::MediaStreamID id(L"bench");
    const auto format = std::make_shared<const media::AudioFormat>(
        layer == 3 ? AudioCodecType::MP3 : AudioCodecType::MP2, static_cast<unsigned>(rate), 2);
    std::vector<media::MediaBuffer> chunks;
    // Cuts the stream at fixed byte positions without regard to MPEG frame boundaries, so a frame
    // may continue in the next chunk. The last chunk holds whatever remains.
    for (std::size_t at = 0; at < stream.size(); at += kChunkBytes) {
        const std::size_t n = std::min(kChunkBytes, stream.size() - at);
        media::MediaBuffer chunk;
        chunk.audioBuffer = media::AudioBuffer::Allocate(format, static_cast<unsigned long>(n));
        std::memcpy(chunk.audioBuffer->GetMemoryPtr(), stream.data() + at, n);
        chunk.streamId = id;
        chunks.push_back(chunk);
    }

    auto decoder = media::CreateAudioStreamDecoder(format->GetCodecType());
    decoder->SuggestAudioFormat(output, id);
    std::size_t oursFrames = 0;
    auto ours = [&] {
        // The decoder is made once and kept for all runs; a fresh source over the same chunks is
        // what restarts the stream.
        decoder->ConnectMediaSource(std::make_shared<ListSource>(chunks));
        oursFrames = 0;
        for (media::MediaBuffer block = decoder->GetMediaData(); !block.IsEmpty();
             block = decoder->GetMediaData()) {
            oursFrames += static_cast<std::size_t>(block.audioBuffer->GetNumPcmSamples());
            // Keeps the compiler from dropping a block whose samples nobody reads.
            benchmark::DoNotOptimize(block.audioBuffer->GetMemoryPtr());
        }
    };

    // The codec's own layout for the output: as the stream decoder picks it.
    const bool toShort = output == AudioCodecType::PCM16Fixed;
    // For 24-bit output the reference decodes to int and stops there, while our side also delivers
    // the samples in the 24-bit format. That extra step is part of our measured time.
    const bool toInt = output == AudioCodecType::PCM24Fixed;
    std::vector<short> shorts(2 * kBlockFrames);
    std::vector<int> ints(2 * kBlockFrames);
    std::vector<float> floats(2 * kBlockFrames);
    auto direct = MPEG::Decoder::Create();
    std::size_t referenceFrames = 0;
    auto reference = [&] {
        // Begins each run from a reset decoder, so that nothing left from the end of the previous
        // run reaches the new one.
        direct->ResetDecoder(false);
        referenceFrames = 0;
        for (std::size_t at = 0; at < stream.size(); at += kChunkBytes) {
            direct->Append(stream.data() + at,
                           static_cast<unsigned>(std::min(kChunkBytes, stream.size() - at)));
            // Draws blocks until one comes back short, which means that the appended data is used
            // up. If the data ends exactly on a full block, one more call returns 0 frames and
            // ends the loop.
            for (;;) {
                unsigned written = 0;
                unsigned clipped = 0;
                if (toShort) {
                    direct->Decode2(nullptr, 0, shorts.data(), kBlockFrames, written, clipped);
                } else if (toInt) {
                    direct->Decode2(nullptr, 0, ints.data(), kBlockFrames, written, clipped);
                } else {
                    direct->Decode2(nullptr, 0, floats.data(), kBlockFrames, written);
                }
                referenceFrames += written;
                if (written < kBlockFrames) {
                    break;
                }
            }
        }
    };
    RunSideBySideMedians(state, ours, reference);
    // Both counts are set to zero at the start of each run, so these are the frames of the last
    // run and not a sum. Comparing them shows whether both sides decoded the same amount.
    state.counters["frames_ours"] = static_cast<double>(oursFrames);
    state.counters["frames_ref"] = static_cast<double>(referenceFrames);
}

void Encoding(benchmark::State& state, unsigned layer, AudioCodecType input)
{
    const int rate = layer == 3 ? 44100 : 48000;
    const std::vector<double> signal = Signal(rate, 10);
    const media::MediaStreamID id(L"bench");
    const auto inputFormat =
        std::make_shared<const media::AudioFormat>(input, static_cast<unsigned>(rate), 2);
    std::vector<media::MediaBuffer> buffers;
    // Splits the signal into input blocks, the last one shorter: 441000 frames make 95 full blocks
    // and one of 3240.
    for (std::size_t at = 0; at < signal.size() / 2; at += kBlockFrames) {
        const auto n =
            static_cast<media::SampleCounter>(std::min<std::size_t>(kBlockFrames, signal.size() / 2 - at));
        media::MediaBuffer buffer;
        buffer.audioBuffer = media::AudioBuffer::Allocate(inputFormat, n);
        // The conversion from double to the input format is done here, outside the timed part.
        buffer.audioBuffer->PutAudioToBuffer(signal.data() + 2 * at, n, 2, false, 0, 0, n);
        buffer.streamId = id;
        buffers.push_back(buffer);
    }
    const auto type = layer == 3 ? AudioCodecType::MP3 : AudioCodecType::MP2;
    auto encoder = media::CreateAudioStreamEncoder(type);
    // The input format is announced before SetupAudioEncoder, so it is known when the encoder is
    // set up.
    encoder->SuggestAudioFormat(input, id);
    if (!encoder->SetupAudioEncoder(
            std::make_shared<const media::AudioFormat>(type, static_cast<unsigned>(rate), 2))) {
        state.SkipWithError("no encoder");
        return;
    }
    std::size_t oursBytes = 0;
    auto ours = [&] {
        // The same encoder serves all runs, so each run depends on it starting over when a new
        // source is connected.
        encoder->ConnectMediaSource(std::make_shared<ListSource>(buffers));
        oursBytes = 0;
        for (media::MediaBuffer block = encoder->GetMediaData(); !block.IsEmpty();
             block = encoder->GetMediaData()) {
            oursBytes += block.audioBuffer->GetDataSize();
        }
    };

    // The reference reads the same samples as the codec does: 16-bit, or 64-bit float.
    std::vector<short> shorts(signal.size());
    // Rounds to the nearest integer: the peak of 0.4 becomes 13107. The conversion happens once,
    // ahead of the timing.
    std::transform(signal.begin(), signal.end(), shorts.begin(),
                   [](double v) { return static_cast<short>(std::lround(v * 32767)); });
    // Every input type other than 16-bit sends the original doubles to the reference, so with
    // float input our side alone pays for widening the samples.
    const bool fromShort = input == AudioCodecType::PCM16Fixed;
    const MPEG::EncoderSettings settings = StreamSettings(layer, rate);
    std::size_t referenceBytes = 0;
    auto reference = [&] {
        // A new encoder for each run, since Flush has ended the previous stream. Its creation and
        // the output buffer are therefore part of the reference time.
        auto direct = MPEG::Encoder::Create(settings);
        std::vector<unsigned char> out(direct->GetOutputBufferSize(1152));
        referenceBytes = 0;
        std::uint32_t written = 0;
        // Unlike MakeStream, this loop also encodes the remainder: 441000 samples take 383 calls,
        // the last with 936 samples.
        for (std::size_t done = 0; done < signal.size() / 2; done += 1152) {
            const auto n = static_cast<unsigned>(std::min<std::size_t>(1152, signal.size() / 2 - done));
            if (fromShort) {
                direct->Encode(shorts.data() + 2 * done, n, out.data(), static_cast<unsigned>(out.size()),
                               written);
            } else {
                direct->Encode(signal.data() + 2 * done, n, out.data(), static_cast<unsigned>(out.size()),
                               written);
            }
            referenceBytes += written;
        }
        // The flushed bytes must be added, or the reference size would lack the end of the stream.
        unsigned flushed = 0;
        direct->Flush(out.data(), static_cast<unsigned>(out.size()), flushed);
        referenceBytes += flushed;
    };
    RunSideBySideMedians(state, ours, reference);
    state.counters["bytes_ours"] = static_cast<double>(oursBytes);
    state.counters["bytes_ref"] = static_cast<double>(referenceBytes);
}

void BM_DecodeMp3ToFloat(benchmark::State& state)
{
    Decoding(state, 3, AudioCodecType::PCM32Float);
}
void BM_DecodeMp3ToShort(benchmark::State& state)
{
    Decoding(state, 3, AudioCodecType::PCM16Fixed);
}
void BM_DecodeMp3To24Bit(benchmark::State& state)
{
    Decoding(state, 3, AudioCodecType::PCM24Fixed);
}
void BM_DecodeMp2ToFloat(benchmark::State& state)
{
    Decoding(state, 2, AudioCodecType::PCM32Float);
}
void BM_EncodeMp3FromShort(benchmark::State& state)
{
    Encoding(state, 3, AudioCodecType::PCM16Fixed);
}
void BM_EncodeMp3FromFloat(benchmark::State& state)
{
    Encoding(state, 3, AudioCodecType::PCM32Float);
}
void BM_EncodeMp2FromShort(benchmark::State& state)
{
    Encoding(state, 2, AudioCodecType::PCM16Fixed);
}

}  // namespace

// One run handles a whole stream of many seconds, hence milliseconds as the unit in this and the
// following registrations.
BENCHMARK(BM_DecodeMp3ToFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeMp3ToShort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeMp3To24Bit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeMp2ToFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeMp3FromShort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeMp3FromFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeMp2FromShort)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
