/*
 * Drives a frame-by-frame Opus decoder and holds it against libopus. Setup takes rate, channels
 * and frame length from a format; Decode then writes one packet, or a concealment for a lost one,
 * at a frame position of the caller's buffer. It answers with the frames written, 0 when it does
 * nothing, or the largest 64-bit value for a failure. Decoding depends on earlier packets, so two
 * decoders can be compared exactly if both have seen the same ones in the same order. A successful
 * Decode also sets the output's length to the end of what it wrote, which matters when a buffer is
 * reused.
 */
#include "codecs/opus/audio_decoder_sync_opus.h"
#include "codecs/opus/audio_encoder_sync_opus.h"

#include "media/buffers/aligned_memory_buffer.h"
#include "opus_test_util.h"

#include <gtest/gtest.h>
#include <opus.h>
#include <opus_multistream.h>

#include <cstring>
#include <limits>
#include <vector>

using media::AudioCodecType;
using media::AudioDecoderSyncOpus;
using opus::FrameSize;
using namespace opus_test;

namespace {

// Decode's answer to a packet or concealment it cannot deliver; 0 stays free for calls that do
// nothing.
constexpr uint64_t kFailed = std::numeric_limits<uint64_t>::max();

// Relies on OpusFormat choosing 10 ms frames by default, 480 samples at 48 kHz.
std::shared_ptr<media::AudioFormat> Stereo10ms()
{
    return OpusFormat(48000, 2);
}

media::AudioBufferPtr Output(AudioCodecType type, unsigned channels, int64_t frames)
{
    return media::AudioBuffer::Allocate(media::AudioFormat(type, 48000, channels),
                                        media::SampleCounter(frames));
}

// Six distinct tones encoded by libopus's multistream encoder in the default layout (six mono streams).
std::vector<std::vector<uint8_t>> EncodeSixChannelsDirect(const std::vector<float>& pcm, int frame)
{
    // Six streams, none coupled: input channel i goes to mono stream i, the same layout Setup
    // fills in for six channels.
    const unsigned char mapping[6] = {0, 1, 2, 3, 4, 5};
    int error = 0;
    OpusMSEncoder* encoder =
        opus_multistream_encoder_create(48000, 6, 6, 0, mapping, OPUS_APPLICATION_AUDIO, &error);
    std::vector<std::vector<uint8_t>> packets;
    // at counts samples, not frames, so a step is 480 * 6 = 2880 for 10 ms. An incomplete last
    // frame is left out, and without an encoder the result is empty, which the caller's packet
    // count catches.
    for (std::size_t at = 0; encoder && at + frame * 6 <= pcm.size(); at += frame * 6) {
        std::vector<uint8_t> packet(4000);
        const int bytes = opus_multistream_encode_float(encoder, pcm.data() + at, frame, packet.data(), 4000);
        // libopus returns a negative number on failure, which must not become a huge size.
        packet.resize(bytes > 0 ? static_cast<std::size_t>(bytes) : 0);
        packets.push_back(std::move(packet));
    }
    opus_multistream_encoder_destroy(encoder);
    return packets;
}

}  // namespace

TEST(AudioDecoderSyncOpus, AnswersZeroAndDecodesNothingBeforeSetup)
{
    AudioDecoderSyncOpus decoder;
    const auto packets = EncodeDirect(Tones(2, 480, {440}), 2, 480, 64000);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(decoder.GetNumSamplesPerFrame(), 0u);
    EXPECT_EQ(decoder.GetNumEncodedSamples(nullptr, 0), 0u);
    EXPECT_EQ(decoder.GetNumEncodedSamples(packets[0].data(), packets[0].size()), 0u);
    EXPECT_EQ(decoder.GetNumEncodedChannels(packets[0].data(), packets[0].size()), 0u);
    auto out = Output(AudioCodecType::PCM32Float, 2, 480);
    EXPECT_EQ(decoder.Decode(Payload(packets[0]), *out, 0), 0u);
    EXPECT_EQ(decoder.Decode(nullptr, *out, 0), 0u);
    // The list needs no Setup. Its two layouts match libopus's float and 16-bit decode calls, and
    // Undefined ends it.
    const AudioCodecType* list = decoder.GetSupportedSampleFormatList();
    EXPECT_EQ(list[0], AudioCodecType::PCM32Float);
    EXPECT_EQ(list[1], AudioCodecType::PCM16Fixed);
    EXPECT_EQ(list[2], AudioCodecType::Undefined);
}

TEST(AudioDecoderSyncOpus, FrameLengthFollowsTheFrameSize)
{
    const struct
    {
        unsigned rate;
        FrameSize size;
        // Rate times duration: 48000 * 0.0025 s = 120, 16000 * 0.020 s = 320, 8000 * 0.060 s =
        // 480.
        uint32_t samples;
    } cases[] = {
        {48000, FrameSize::Ms10, 480},   {48000, FrameSize::Ms20, 960},  {48000, FrameSize::Ms100, 4800},
        {48000, FrameSize::Ms120, 5760}, {48000, FrameSize::Ms2_5, 120}, {16000, FrameSize::Ms20, 320},
        {8000, FrameSize::Ms60, 480},
    };
    for (const auto& c : cases) {
        AudioDecoderSyncOpus decoder;
        ASSERT_TRUE(decoder.Setup(*OpusFormat(c.rate, 2, [&](Params& p) { p.FrameSize = c.size; })))
            << static_cast<int>(c.size);
        EXPECT_EQ(decoder.GetNumSamplesPerFrame(), c.samples) << static_cast<int>(c.size);
        // Without a packet the answer is the configured frame, the length a concealment will have.
        EXPECT_EQ(decoder.GetNumEncodedSamples(nullptr, 0), c.samples);
    }
}

TEST(AudioDecoderSyncOpus, RefusesFormatsItCannotDecode)
{
    const struct
    {
        const char* what;
        std::shared_ptr<media::AudioFormat> format;
    } cases[] = {
        {"frame size without duration",
         OpusFormat(48000, 2, [](Params& p) { p.FrameSize = FrameSize::Default; })},
        {"frame size 0 (unknown text)", OpusFormat(48000, 2, [](Params& p) { p.FrameSize = FrameSize(0); })},
        {"bit rate Max", OpusFormat(48000, 2, [](Params& p) { p.Bitrate = opus::BitrateMax; })},
        {"rate the library refuses", OpusFormat(44100, 2)},
        {"bad multistream layout", OpusFormat(48000, 4,
                                              [](Params& p) {
                                                  // Two streams, one of them coupled, decode to three
                                                  // channels numbered 0 to 2, and 255 stands for
                                                  // silence. Channel 2 appears nowhere in the mapping,
                                                  // so the second stream would reach no output.
                                                  p.Streams = 2;
                                                  p.CoupledStreams = 1;
                                                  p.ChannelMapping = {0, 1, 255, 255};
                                              })},
        {"no parameters", std::make_shared<media::AudioFormat>(AudioCodecType::OPUS, 48000, 2)},
        {"not Opus",
         std::make_shared<media::AudioFormat>(AudioCodecType::G726, 8000, 1, std::make_shared<Params>())},
    };
    for (const auto& c : cases) {
        AudioDecoderSyncOpus decoder;
        EXPECT_FALSE(decoder.Setup(*c.format)) << c.what;
        EXPECT_EQ(decoder.GetNumSamplesPerFrame(), 0u) << c.what;
    }
}

TEST(AudioDecoderSyncOpus, FailedSetupKeepsTheDecoderInUse)
{
    AudioDecoderSyncOpus decoder;
    ASSERT_TRUE(decoder.Setup(*Stereo10ms()));
    // Setup must not give up the running decoder before the new one is known to work: the frame
    // length stays 480 and concealment still succeeds.
    EXPECT_FALSE(decoder.Setup(*OpusFormat(48000, 2, [](Params& p) { p.FrameSize = FrameSize::Default; })));
    EXPECT_EQ(decoder.GetNumSamplesPerFrame(), 480u);
    auto out = Output(AudioCodecType::PCM32Float, 2, 480);
    EXPECT_EQ(decoder.Decode(nullptr, *out, 0), 480u);
}

TEST(AudioDecoderSyncOpus, CountsTheSamplesOfAPacket)
{
    AudioDecoderSyncOpus decoder;
    ASSERT_TRUE(decoder.Setup(*Stereo10ms()));
    const auto pcm = Tones(2, 960, {440});
    const auto ten = EncodeDirect(pcm, 2, 480, 64000);
    const auto twenty = EncodeDirect(pcm, 2, 960, 64000);
    EXPECT_EQ(decoder.GetNumEncodedSamples(ten[0].data(), ten[0].size()), 480u);
    // Longer than the configured frame: counted, so that the caller can refuse it.
    EXPECT_EQ(decoder.GetNumEncodedSamples(twenty[0].data(), twenty[0].size()), 960u);

    // A first byte whose two low bits are set is followed by a byte with the frame count in its
    // six low bits. 0x3F gives 630 ms, against the 120 ms an Opus packet may last.
    const uint8_t tooLong[] = {0x03, 0x3F};  // 63 frames of 10 ms
    const uint8_t noCount[] = {0x03};        // frame-count byte missing
    const uint8_t zeroFrames[] = {0x03, 0x00};
    EXPECT_EQ(decoder.GetNumEncodedSamples(tooLong, sizeof tooLong), 0u);
    EXPECT_EQ(decoder.GetNumEncodedSamples(noCount, sizeof noCount), 0u);
    EXPECT_EQ(decoder.GetNumEncodedSamples(zeroFrames, sizeof zeroFrames), 0u);
    // A null pointer with a length is bad input and gives 0, while null with length 0 asks for the
    // configured frame.
    EXPECT_EQ(decoder.GetNumEncodedSamples(nullptr, 10), 0u);
}

TEST(AudioDecoderSyncOpus, ChannelsOfAPacket)
{
    const auto mono = EncodeDirect(Tones(1, 480, {440}), 1, 480, 32000);
    const auto stereo = EncodeDirect(Tones(2, 480, {440, 660}), 2, 480, 64000);

    AudioDecoderSyncOpus single;
    ASSERT_TRUE(single.Setup(*Stereo10ms()));
    // With a single stream the count comes from the packet's first byte, so a mono packet gives 1
    // even in a stereo decoder; without data the configured count is the answer.
    EXPECT_EQ(single.GetNumEncodedChannels(mono[0].data(), mono[0].size()), 1u);
    EXPECT_EQ(single.GetNumEncodedChannels(stereo[0].data(), stereo[0].size()), 2u);
    EXPECT_EQ(single.GetNumEncodedChannels(nullptr, 0), 2u);
    EXPECT_EQ(single.GetNumEncodedChannels(mono[0].data(), 0), 2u);

    AudioDecoderSyncOpus multi;
    ASSERT_TRUE(multi.Setup(*OpusFormat(48000, 6)));
    // The first byte of a multistream packet describes its first stream alone, so the configured
    // count is given whatever that byte says.
    EXPECT_EQ(multi.GetNumEncodedChannels(mono[0].data(), mono[0].size()), 6u);
    EXPECT_EQ(multi.GetNumEncodedChannels(stereo[0].data(), stereo[0].size()), 6u);
}

// Both Setups write the default layout into the format's shared parameters.
TEST(AudioDecoderSyncOpus, SixChannelsGetTheDefaultLayoutWrittenBack)
{
    for (bool encoder : {false, true}) {
        // A new format for each pass, or the second would find the layout written by the first.
        // The object set up is a temporary, so what is read afterwards lives in the format.
        auto format = OpusFormat(48000, 6);
        ASSERT_TRUE(encoder ? media::AudioEncoderSyncOpus().Setup(*format)
                            : AudioDecoderSyncOpus().Setup(*format));
        const Params& params = ParamsOf(*format);
        EXPECT_EQ(params.Streams, 6u) << encoder;
        EXPECT_EQ(params.CoupledStreams, 0u) << encoder;
        EXPECT_EQ(params.ChannelMapping, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5})) << encoder;
    }
}

TEST(AudioDecoderSyncOpus, ConcealsOneFrameForALostPacket)
{
    AudioDecoderSyncOpus decoder;
    ASSERT_TRUE(decoder.Setup(*Stereo10ms()));
    // A lost packet may come as a null pointer or as an empty buffer; both must conceal.
    for (auto payload :
         {std::shared_ptr<media::AlignedMemoryBuffer>(), std::make_shared<media::AlignedMemoryBuffer>()}) {
        auto out = Output(AudioCodecType::PCM32Float, 2, 960);
        EXPECT_EQ(decoder.Decode(payload, *out, 0), 480u);
        EXPECT_EQ(out->GetNumPcmSamples(), 480);
        EXPECT_EQ(out->GetDataSize(), 480u * 2 * sizeof(float));
    }
    auto out16 = Output(AudioCodecType::PCM16Fixed, 2, 960);
    EXPECT_EQ(decoder.Decode(nullptr, *out16, 100), 480u);
    // The output ends where the concealment does, at 100 + 480 = 580 frames, 2320 bytes.
    EXPECT_EQ(out16->GetDataSize(), 580u * 2 * sizeof(int16_t));
}

// The direct layouts must give exactly what libopus gives, single-stream and multistream.
TEST(AudioDecoderSyncOpus, EqualsTheLibraryCalledDirectly)
{
    for (unsigned channels : {2u, 6u}) {
        const auto pcm = Tones(channels, 480 * 40, {440, 1031, 2203, 3307, 557, 769});
        const auto packets =
            channels == 2 ? EncodeDirect(pcm, 2, 480, 64000) : EncodeSixChannelsDirect(pcm, 480);
        ASSERT_EQ(packets.size(), 40u);
        for (bool sixteen : {false, true}) {
            // New decoders for each sample type, since history left from the earlier pass would
            // make the results differ.
            AudioDecoderSyncOpus decoder;
            ASSERT_TRUE(decoder.Setup(*OpusFormat(48000, channels)));
            const unsigned char mapping[6] = {0, 1, 2, 3, 4, 5};
            int error = 0;
            OpusDecoder* single = channels == 2 ? opus_decoder_create(48000, 2, &error) : nullptr;
            OpusMSDecoder* multi =
                channels == 6 ? opus_multistream_decoder_create(48000, 6, 6, 0, mapping, &error) : nullptr;
            auto out =
                Output(sixteen ? AudioCodecType::PCM16Fixed : AudioCodecType::PCM32Float, channels, 5760);
            std::vector<float> refFloat(5760 * channels);
            std::vector<int16_t> ref16(5760 * channels);
            for (std::size_t i = 0; i < packets.size(); ++i) {
                // Every seventh packet is lost: concealment must match too.
                const bool lost = i % 7 == 6;
                const uint8_t* data = lost ? nullptr : packets[i].data();
                const auto size = lost ? 0 : static_cast<opus_int32>(packets[i].size());
                // libopus conceals as many frames as it is offered room for, so a lost packet gets
                // exactly 480. For a real packet this is just the capacity, 5760 frames or 120 ms,
                // the longest an Opus packet can be.
                const int frames = lost ? 480 : 5760;
                int n = 0;
                if (sixteen) {
                    n = single ? opus_decode(single, data, size, ref16.data(), frames, 0)
                               : opus_multistream_decode(multi, data, size, ref16.data(), frames, 0);
                } else {
                    n = single ? opus_decode_float(single, data, size, refFloat.data(), frames, 0)
                               : opus_multistream_decode_float(multi, data, size, refFloat.data(), frames, 0);
                }
                ASSERT_EQ(n, 480);
                // The previous Decode cut the output to 480 frames, so it is opened to its full
                // length again.
                out->SetPcmSampleSize(5760, false);
                ASSERT_EQ(decoder.Decode(lost ? nullptr : Payload(packets[i]), *out, 0), 480u);
                const std::size_t bytes = 480 * channels * (sixteen ? 2 : 4);
                ASSERT_EQ(out->GetDataSize(), bytes);
                const void* expected = sixteen ? static_cast<const void*>(ref16.data()) : refFloat.data();
                // Equal to the last bit, which holds because both sides run the same library over
                // the same packets and losses.
                ASSERT_EQ(std::memcmp(out->GetMemoryPtr(), expected, bytes), 0)
                    << channels << " channels, packet " << i << (sixteen ? ", 16-bit" : ", float");
            }
            opus_decoder_destroy(single);
            opus_multistream_decoder_destroy(multi);
        }
    }
}

TEST(AudioDecoderSyncOpus, OtherLayoutsGoThroughTheConversionBuffer)
{
    const auto pcm = Tones(2, 480 * 4, {440, 1031});
    const auto packets = EncodeDirect(pcm, 2, 480, 64000);
    // A decoder for each layout, because each has to take every packet once to carry the same
    // history.
    AudioDecoderSyncOpus direct, planar, fixed24;
    ASSERT_TRUE(direct.Setup(*Stereo10ms()));
    ASSERT_TRUE(planar.Setup(*Stereo10ms()));
    ASSERT_TRUE(fixed24.Setup(*Stereo10ms()));
    auto outDirect = Output(AudioCodecType::PCM32Float, 2, 480);
    auto outPlanar = Output(AudioCodecType::PCM32FloatP, 2, 480);
    auto out24 = Output(AudioCodecType::PCM24Fixed, 2, 480);
    for (const auto& packet : packets) {
        ASSERT_EQ(direct.Decode(Payload(packet), *outDirect, 0), 480u);
        // A later position in a planar output; the frames before it stay.
        outPlanar->SetPcmSampleSize(100, false);
        // Zeros in the first 100 frames show whether a planar write at position 100 reaches back
        // into them.
        outPlanar->ClearAudioSamples(0, 100);
        ASSERT_EQ(planar.Decode(Payload(packet), *outPlanar, 100), 480u);
        ASSERT_EQ(outPlanar->GetNumPcmSamples(), 580);
        ASSERT_EQ(fixed24.Decode(Payload(packet), *out24, 0), 480u);
        ASSERT_EQ(out24->GetNumPcmSamples(), 480);

        const auto expected = FloatSamples(*outDirect);
        const auto gotPlanar = FloatSamples(*outPlanar);
        const auto got24 = FloatSamples(*out24);
        for (std::size_t i = 0; i < 200; ++i) {
            ASSERT_EQ(gotPlanar[i], 0.0f);
        }
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // Planar output is the same floats in another order and must match exactly. A 24-bit
            // step is about 1.2e-7, so the tolerance below allows two of them.
            ASSERT_EQ(gotPlanar[200 + i], expected[i]) << i;
            ASSERT_NEAR(got24[i], expected[i], 2.5e-7) << i;
        }
    }
}

// Memory the decoder must never write: a packet or a concealment longer than the frames after the
// position fails instead.
TEST(AudioDecoderSyncOpus, NeverWritesPastTheOutput)
{
    AudioDecoderSyncOpus decoder;
    ASSERT_TRUE(decoder.Setup(*Stereo10ms()));
    const auto twenty = EncodeDirect(Tones(2, 960, {440}), 2, 960, 64000);
    // Memory for 1200 frames, of which the buffer below claims 700; 7.0 marks samples that have
    // not been written.
    std::vector<float> memory(2 * 1200, 7.0f);
    auto out = media::AudioBuffer::AllocateAndAttachMemory(
        media::AudioFormat(AudioCodecType::PCM32Float, 48000, 2), memory.data(), media::SampleCounter(1200),
        media::SampleCounter(700));
    ASSERT_NE(out, nullptr);
    // The limit is the buffer's 700 frames, not the 1200 behind them. A position at the very end
    // leaves no room at all and gives 0 rather than a failure.
    EXPECT_EQ(decoder.Decode(Payload(twenty[0]), *out, 0), kFailed);  // 960 > 700
    EXPECT_EQ(decoder.Decode(nullptr, *out, 300), kFailed);           // 480 > 400
    EXPECT_EQ(decoder.Decode(nullptr, *out, 700), 0u);                // no frame at the position
    for (std::size_t i = 0; i < memory.size(); ++i) {
        ASSERT_EQ(memory[i], 7.0f) << i;
    }
    EXPECT_EQ(decoder.Decode(nullptr, *out, 200), 480u);
    // The concealment ends at frame 200 + 480 = 680, so from sample 2 * 680 = 1360 on the marks
    // must have survived.
    for (std::size_t i = 2 * 680; i < memory.size(); ++i) {
        ASSERT_EQ(memory[i], 7.0f) << i;
    }

    // An output of another channel count is refused rather than overrun.
    auto mono = Output(AudioCodecType::PCM32Float, 1, 960);
    EXPECT_EQ(decoder.Decode(nullptr, *mono, 0), 0u);
    // A broken packet is a failure.
    const uint8_t broken[] = {0x03, 0x00};
    auto wide = Output(AudioCodecType::PCM32Float, 2, 5760);
    // The two pointers form a range, so the payload is both bytes; 5760 frames of room rule out a
    // lack of space as the cause.
    EXPECT_EQ(decoder.Decode(Payload({broken, broken + 2}), *wide, 0), kFailed);
}

TEST(AudioDecoderSyncOpus, ResetClearsHistoryButKeepsTheConfiguration)
{
    const auto packets = EncodeDirect(Tones(2, 480 * 6, {440, 1031}), 2, 480, 64000);
    AudioDecoderSyncOpus used, fresh;
    ASSERT_TRUE(used.Setup(*Stereo10ms()));
    ASSERT_TRUE(fresh.Setup(*Stereo10ms()));
    auto out = Output(AudioCodecType::PCM32Float, 2, 480);
    // Three packets build up history. After Reset the fourth must decode to the same bytes as in a
    // decoder that has seen none, and without another Setup.
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(used.Decode(Payload(packets[i]), *out, 0), 480u);
    }
    used.Reset();
    EXPECT_EQ(used.GetNumSamplesPerFrame(), 480u);
    auto a = Output(AudioCodecType::PCM32Float, 2, 480);
    auto b = Output(AudioCodecType::PCM32Float, 2, 480);
    ASSERT_EQ(used.Decode(Payload(packets[3]), *a, 0), 480u);
    ASSERT_EQ(fresh.Decode(Payload(packets[3]), *b, 0), 480u);
    EXPECT_EQ(std::memcmp(a->GetMemoryPtr(), b->GetMemoryPtr(), a->GetDataSize()), 0);
}
