// Our Opus codec against the standard tools: opusenc, opusdec and ffmpeg, through Ogg Opus files.
#include "codecs/opus/audio_decoder_sync_opus.h"
#include "codecs/opus/audio_encoder_sync_opus.h"

#include "common/temp_folder.h"
#include "media/buffers/aligned_memory_buffer.h"
#include "opus_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

using media::AudioCodecType;
using media::SampleCounter;
using namespace opus_test;

namespace {

// Three seconds at 48 kHz: 144000 frames, or 300 packets of 480. AlignedSnr with a maxDelay of
// 1500 needs at least 37500.
constexpr std::size_t kFrames = 3 * 48000;
// A different tone per channel makes swapped channels ruin the SNR. 437 and 1031 have no common
// divisor, so the pair repeats exactly only after a full second, far beyond the 1500-frame delay
// search.
const std::vector<double> kStereoTones = {437, 1031};

struct OpusEncoded
{
    std::vector<std::vector<uint8_t>> packets;
    // In 48 kHz frames, 0 if the encoder reports none; OurStream writes it as the pre-skip that
    // players drop.
    unsigned lookAhead = 0;
};

// Our encoder, 10-ms frames, 64 kbit/s, Voip, fed one frame per call as the sender does.
OpusEncoded EncodeOurs(const std::vector<float>& pcm, unsigned channels)
{
    OpusEncoded result;
    media::AudioEncoderSyncOpus encoder;
    auto format = OpusFormat(48000, channels, [&](Params& p) {
        p.Bitrate = 32000 * static_cast<int>(channels);
        p.Application = opus::AppType::Voip;
    });
    EXPECT_TRUE(encoder.Setup(*format));
    result.lookAhead = static_cast<unsigned>(encoder.GetLookAhead().value_or(0));
    // Must be set before the first Encode, as packets arrive only through this callback. The bytes
    // are copied, so the output buffer can be used again for the next frame.
    encoder.OnEncodedData = [&](const uint8_t* data, uint64_t size, const SampleCounter& frames) {
        EXPECT_EQ(frames, 480);
        result.packets.emplace_back(data, data + size);
    };
    auto input = PcmBuffer(AudioCodecType::PCM32Float, channels, pcm);
    auto block = media::AudioBuffer::Allocate(media::AudioFormat(AudioCodecType::PCM32Float, 48000, channels),
                                              SampleCounter(480));
    auto output = std::make_shared<media::AlignedMemoryBuffer>();
    // A tail shorter than 480 frames is not encoded; kFrames divides evenly, so nothing is lost
    // there.
    for (SampleCounter at = 0; at + 480 <= input->GetNumPcmSamples(); at += 480) {
        block->CopyAudio(*input, 0, at, 480);
        EXPECT_EQ(encoder.Encode(output, *block, 0), 480);
    }
    return result;
}

OggOpusStream OurStream(const OpusEncoded& encoded, unsigned channels)
{
    OggOpusStream stream;
    stream.channels = channels;
    stream.preSkip = encoded.lookAhead;
    // Above two channels the header needs an explicit table. Each channel is its own mono stream:
    // six channels give streams = 6, coupledStreams left at 0 and the mapping 0 to 5.
    if (channels > 2) {
        stream.mappingFamily = 255;
        stream.streams = channels;
        for (unsigned c = 0; c < channels; ++c) {
            stream.mapping.push_back(static_cast<uint8_t>(c));
        }
    }
    stream.packets = encoded.packets;
    return stream;
}

// Our decoder over every packet of a stream, lost ones (every lossEvery-th, 0 for none) concealed.
std::vector<float> DecodeOurs(const std::vector<std::vector<uint8_t>>& packets, unsigned channels,
                              int lossEvery = 0, int* concealed = nullptr)
{
    media::AudioDecoderSyncOpus decoder;
    EXPECT_TRUE(decoder.Setup(*OpusFormat(48000, channels)));
    auto out = media::AudioBuffer::Allocate(media::AudioFormat(AudioCodecType::PCM32Float, 48000, channels),
                                            SampleCounter(5760));
    std::vector<float> pcm;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // FloatSamples below reads the buffer's frame count after Decode, so the full room is
        // restored for each packet: 5760 frames are 120 ms, the longest Opus packet.
        out->SetPcmSampleSize(5760, false);
        // With lossEvery 10, packets 9, 19, 29 and so on are lost, so the decoder has real audio
        // before the first gap. The test for > 0 comes first because the remainder by 0 is
        // undefined.
        const bool lost = lossEvery > 0 && i % lossEvery == static_cast<std::size_t>(lossEvery - 1);
        // A null payload asks the decoder to conceal one frame.
        const uint64_t frames = decoder.Decode(lost ? nullptr : Payload(packets[i]), *out, 0);
        if (lost) {
            // Concealment has to fill exactly one frame, or everything after the gap would shift
            // against the source.
            EXPECT_EQ(frames, decoder.GetNumSamplesPerFrame()) << "concealment of packet " << i;
            if (concealed) {
                ++*concealed;
            }
        } else {
            EXPECT_EQ(frames, decoder.GetNumEncodedSamples(packets[i].data(), packets[i].size())) << i;
        }
        const auto block = FloatSamples(*out);
        pcm.insert(pcm.end(), block.begin(), block.end());
    }
    return pcm;
}

}  // namespace

TEST(OpusInterop, OurStereoStreamDecodesInOpusdecAndFfmpeg)
{
    TempFolder folder;
    const auto source = Tones(2, kFrames, kStereoTones);
    const OpusEncoded encoded = EncodeOurs(source, 2);
    ASSERT_EQ(encoded.packets.size(), kFrames / 480);
    ASSERT_TRUE(WriteOggOpus(folder / "ours.opus", OurStream(encoded, 2), 480));

    // The / that builds a path binds tighter than +, so each path is complete before it joins the
    // command.
    ASSERT_TRUE(RunQuiet("opusdec --quiet --float --rate 48000 " + folder / "ours.opus" + " " +
                         folder / "opusdec.raw"));
    ASSERT_TRUE(RunQuiet("ffmpeg -nostdin -v error -i " + folder / "ours.opus" +
                         " -f f32le -ar 48000 -ac 2 " + folder / "ffmpeg.raw"));
    for (const char* tool : {"opusdec", "ffmpeg"}) {
        const auto decoded = ReadRawFloat(folder / (std::string(tool) + ".raw"));
        // The tools drop the pre-skip, so their output is a little shorter than the source. For
        // 288000 source samples, more than 259200 must come back.
        ASSERT_GT(decoded.size(), source.size() * 9 / 10) << tool;
        int delay = -1;
        const double snr = AlignedSnr(source, decoded, 2, 1500, &delay);
        std::printf("ours -> %s: SNR %.1f dB, delay %d\n", tool, snr, delay);
        // 20 dB means the error has at most a hundredth of the signal's power.
        EXPECT_GE(snr, 20.0) << tool;
    }
}

TEST(OpusInterop, FilesOfOpusencAndFfmpegDecodeInOurs)
{
    TempFolder folder;
    const auto source = Tones(2, kFrames, kStereoTones);
    ASSERT_TRUE(WriteWav16(folder / "source.wav", source, 2));
    ASSERT_TRUE(
        RunQuiet("opusenc --quiet --bitrate 64 " + folder / "source.wav" + " " + folder / "opusenc.opus"));
    ASSERT_TRUE(RunQuiet("ffmpeg -nostdin -v error -i " + folder / "source.wav" + " -c:a libopus -b:a 64k " +
                         folder / "ffmpeg.opus"));
    for (const char* tool : {"opusenc", "ffmpeg"}) {
        OggOpusStream stream;
        ASSERT_TRUE(ReadOggOpus(folder / (std::string(tool) + ".opus"), stream)) << tool;
        ASSERT_EQ(stream.channels, 2u) << tool;
        const auto decoded = DecodeOurs(stream.packets, 2);
        int delay = -1;
        const double snr = AlignedSnr(source, decoded, 2, 1500, &delay);
        std::printf("%s -> ours: SNR %.1f dB, delay %d (pre-skip %u)\n", tool, snr, delay, stream.preSkip);
        EXPECT_GE(snr, 20.0) << tool;
        // DecodeOurs keeps the pre-skip frames that a player would drop, so the source starts
        // exactly preSkip frames into the decoded audio. With a pre-skip of 312, the best
        // alignment must be 312.
        EXPECT_EQ(delay, static_cast<int>(stream.preSkip)) << tool;
    }
}

// Mapping family 255 (no defined channel order) is what our multistream layout is. ffmpeg reads it; opusdec
// refuses that family by design (libopusfile leaves it to special-purpose players), so it gets the same
// packets under family 1, whose header carries the same explicit stream layout.
TEST(OpusInterop, SixChannelStreamKeepsEveryChannelInItsPlace)
{
    TempFolder folder;
    // One tone per channel identifies the channel in the decoded audio. No tone is a multiple of
    // another, so harmonics of one do not land on the next.
    const std::vector<double> tones = {300, 500, 700, 1100, 1300, 1700};
    const auto source = Tones(6, 48000, tones);
    const OpusEncoded encoded = EncodeOurs(source, 6);
    OggOpusStream stream = OurStream(encoded, 6);
    ASSERT_EQ(stream.mappingFamily, 255u);
    ASSERT_TRUE(WriteOggOpus(folder / "family255.opus", stream, 480));
    stream.mappingFamily = 1;
    ASSERT_TRUE(WriteOggOpus(folder / "family1.opus", stream, 480));
    ASSERT_TRUE(RunQuiet("ffmpeg -nostdin -v error -i " + folder / "family255.opus" + " -f f32le " +
                         folder / "ffmpeg.raw"));
    ASSERT_TRUE(RunQuiet("opusdec --quiet --float --rate 48000 " + folder / "family1.opus" + " " +
                         folder / "opusdec.raw"));
    for (const char* tool : {"ffmpeg", "opusdec"}) {
        const auto decoded = ReadRawFloat(folder / (std::string(tool) + ".raw"));
        ASSERT_GT(decoded.size(), source.size() * 9 / 10) << tool;
        ASSERT_EQ(decoded.size() % 6, 0u) << tool;
        for (unsigned c = 0; c < 6; ++c) {
            const double own = ToneLevel(decoded, 6, c, tones[c]);
            for (unsigned other = 0; other < 6; ++other) {
                if (other != c) {
                    // ToneLevel gives power, so a factor of 100 is 20 dB. A swapped pair of
                    // channels would fail here, as the foreign tone would be the strong one.
                    EXPECT_GT(own, 100 * ToneLevel(decoded, 6, c, tones[other]))
                        << tool << ", channel " << c << ", tone " << other;
                }
            }
        }
    }
    // Our own decoder reads it back the same way.
    const auto ours = DecodeOurs(encoded.packets, 6);
    for (unsigned c = 0; c < 6; ++c) {
        // Each channel is compared with its neighbour's tone only; the % 6 pairs channel 5 with
        // the tone of channel 0.
        EXPECT_GT(ToneLevel(ours, 6, c, tones[c]), 100 * ToneLevel(ours, 6, c, tones[(c + 1) % 6])) << c;
    }
}

TEST(OpusInterop, EveryTenthPacketLostIsConcealedFrameByFrame)
{
    const auto source = Tones(2, kFrames, kStereoTones);
    const OpusEncoded encoded = EncodeOurs(source, 2);
    int concealed = 0;
    const auto decoded = DecodeOurs(encoded.packets, 2, 10, &concealed);
    // 300 packets give 30 losses.
    EXPECT_EQ(concealed, static_cast<int>(encoded.packets.size() / 10));
    // Lost or not, each packet yields 480 frames, so 300 * 480 * 2 = 288000 samples match the
    // source.
    EXPECT_EQ(decoded.size(), source.size());
    // The run without loss shows the codec's own error, so a low figure for the second run can be
    // put down to concealment.
    const double lossless = AlignedSnr(source, DecodeOurs(encoded.packets, 2), 2, 1500);
    int delay = -1;
    const double snr = AlignedSnr(source, decoded, 2, 1500, &delay);
    std::printf("ours -> ours: SNR %.1f dB lossless, %.1f dB with every tenth packet concealed (delay %d)\n",
                lossless, snr, delay);
    EXPECT_GE(lossless, 20.0);
    // Silence in place of every tenth frame would give 10 dB.
    EXPECT_GT(snr, 12.0);
}
