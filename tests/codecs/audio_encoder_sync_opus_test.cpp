/*
 * Drives the synchronous Opus encoder with generated signals and checks its answers against fixed
 * numbers, against libopus called directly and against a second encoder with the same setup.
 * Samples go through PcmBuffer into Encode, and packets come back through OnEncodedData, where
 * Collector gathers them, or back to back in the output buffer. Setup has to succeed first; until
 * then Encode takes nothing and the queries answer 0 or -1. The encoder carries state from frame
 * to frame, so packet comparisons start from fresh or cleared encoders fed the same frames in the
 * same order.
 */
#include "codecs/opus/audio_encoder_sync_opus.h"

#include "media/buffers/aligned_memory_buffer.h"
#include "opus_test_util.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

using media::AudioCodecType;
using media::AudioEncoderSyncOpus;
using media::SampleCounter;
using opus::FrameSize;
using namespace opus_test;

namespace {

using Packets = std::vector<std::vector<uint8_t>>;

// Every packet the callback receives, with the frames it reports.
struct Collector
{
    // The callback captures this object's address, so the collector must stay in place and outlive
    // the Encode calls made while the callback is installed.
    explicit Collector(AudioEncoderSyncOpus& encoder)
    {
        // The bytes are copied because the next packet is written over the same start of the
        // output buffer.
        encoder.OnEncodedData = [this](const uint8_t* data, uint64_t size, const SampleCounter& frames) {
            packets.emplace_back(data, data + size);
            counts.push_back(frames);
        };
    }
    Packets packets;
    // Runs parallel to packets: counts[i] is the number of PCM frames coded in packets[i].
    std::vector<SampleCounter> counts;
};

// The buffer starts without memory and gets it during Encode, so a size of 0 afterwards shows that
// a refused call did not touch it.
std::shared_ptr<media::AlignedMemoryBuffer> NewOutput()
{
    return std::make_shared<media::AlignedMemoryBuffer>();
}

// Encodes the signal frame by frame through the callback.
Packets EncodeFrames(AudioEncoderSyncOpus& encoder, const media::AudioBuffer& input, SampleCounter frame)
{
    Collector collector(encoder);
    auto output = NewOutput();
    // A tail shorter than one frame is left out, since Encode takes whole frames only. 16000
    // samples in frames of 320 give 50 rounds.
    for (SampleCounter at = 0; at + frame <= input.GetNumPcmSamples(); at += frame) {
        auto block = media::AudioBuffer::Allocate(*input.GetAudioFormatPtr(), frame);
        block->CopyAudio(input, 0, at, frame);
        // Encode returns the number of PCM frames it took. A different number ends the loop, and
        // the caller notices by the missing packets.
        if (encoder.Encode(output, *block, 0) != frame) {
            break;
        }
    }
    // The callback points at the local collector, so it must be removed before the function
    // returns; a later Encode would otherwise call into a dead object.
    encoder.OnEncodedData = nullptr;
    return collector.packets;
}

}  // namespace

TEST(AudioEncoderSyncOpus, AnswersBeforeSetup)
{
    AudioEncoderSyncOpus encoder;
    EXPECT_EQ(encoder.GetFrameSize(), SampleCounter(0));
    // Before Setup the look-ahead is a present 0; an empty optional would not compare equal to 0.
    EXPECT_EQ(encoder.GetLookAhead(), SampleCounter(0));
    EXPECT_EQ(encoder.GetCurrentBitrate(), -1);
    EXPECT_EQ(encoder.SetBitrate(64000), -1);
    EXPECT_EQ(encoder.EstimateEncodedLength(), 0u);
    auto input = PcmBuffer(AudioCodecType::PCM32Float, 2, Tones(2, 480, {440}));
    EXPECT_EQ(encoder.Encode(NewOutput(), *input, 0), 0);
    // The order counts: the two layouts at the head of the list are the ones Encode reads without
    // conversion.
    const AudioCodecType* list = encoder.GetSupportedSampleFormatList();
    EXPECT_EQ(list[0], AudioCodecType::PCM32Float);
    EXPECT_EQ(list[1], AudioCodecType::PCM16Fixed);
}

TEST(AudioEncoderSyncOpus, SetsUpStereoWithDefaults)
{
    AudioEncoderSyncOpus encoder;
    ASSERT_TRUE(encoder.Setup(*OpusFormat(48000, 2)));
    // 480 samples at 48000 Hz are a frame of 10 ms.
    EXPECT_EQ(encoder.GetFrameSize(), SampleCounter(480));
    ASSERT_TRUE(encoder.GetLookAhead().has_value());
    EXPECT_GT(*encoder.GetLookAhead(), 0);
    EXPECT_GT(encoder.GetCurrentBitrate(), 0);
}

TEST(AudioEncoderSyncOpus, RefusedSetupLeavesNoCodec)
{
    const struct
    {
        const char* what;
        std::shared_ptr<media::AudioFormat> format;
    } cases[] = {
        {"bit rate Max", OpusFormat(48000, 2, [](Params& p) { p.Bitrate = opus::BitrateMax; })},
        {"complexity 11", OpusFormat(48000, 2, [](Params& p) { p.Complexity = 11; })},
        {"frame size without duration",
         OpusFormat(48000, 2, [](Params& p) { p.FrameSize = FrameSize::Default; })},
        {"frame size 0 (unknown text)", OpusFormat(48000, 2, [](Params& p) { p.FrameSize = FrameSize(0); })},
        {"application 0 (unknown text)",
         OpusFormat(48000, 2, [](Params& p) { p.Application = opus::AppType(0); })},
        {"rate the library refuses", OpusFormat(22050, 1)},
    };
    for (const auto& c : cases) {
        AudioEncoderSyncOpus encoder;
        // A working codec is set up first, so the refused Setup has something to drop. The 0 and
        // -1 below then show that the old codec is gone, not that there never was one.
        ASSERT_TRUE(encoder.Setup(*OpusFormat(48000, 2)));
        EXPECT_FALSE(encoder.Setup(*c.format)) << c.what;
        EXPECT_EQ(encoder.GetFrameSize(), SampleCounter(0)) << c.what;
        EXPECT_EQ(encoder.GetCurrentBitrate(), -1) << c.what;
    }
    // A format that fails the first checks changes nothing.
    AudioEncoderSyncOpus encoder;
    ASSERT_TRUE(encoder.Setup(*OpusFormat(48000, 2)));
    // The first format has no codec parameters, the second has Opus parameters under another codec
    // type. After both the frame size is still 480, whereas the refusals in the table end with 0.
    EXPECT_FALSE(encoder.Setup(media::AudioFormat(AudioCodecType::OPUS, 48000, 2)));
    EXPECT_FALSE(
        encoder.Setup(media::AudioFormat(AudioCodecType::G726, 8000, 1, std::make_shared<Params>())));
    EXPECT_EQ(encoder.GetFrameSize(), SampleCounter(480));
}

TEST(AudioEncoderSyncOpus, RefusesInputThatIsNotWholeFrames)
{
    AudioEncoderSyncOpus encoder;
    ASSERT_TRUE(encoder.Setup(*OpusFormat(48000, 2)));
    Collector collector(encoder);
    auto output = NewOutput();
    auto input = PcmBuffer(AudioCodecType::PCM32Float, 2, Tones(2, 720, {440}));
    EXPECT_EQ(encoder.Encode(output, *input, 0), 0);     // 1.5 frames
    EXPECT_EQ(encoder.Encode(output, *input, 480), 0);   // half a frame after the position
    EXPECT_EQ(encoder.Encode(output, *input, 1000), 0);  // position past the input
    EXPECT_EQ(encoder.Encode(output, *input, -240), 0);
    // Position 240 would leave exactly one frame, so the missing output buffer is the one reason
    // for this refusal.
    EXPECT_EQ(encoder.Encode(nullptr, *input, 240), 0);  // no output buffer
    auto mono = PcmBuffer(AudioCodecType::PCM32Float, 1, Tones(1, 480, {440}));
    EXPECT_EQ(encoder.Encode(output, *mono, 0), 0);  // another channel count
    EXPECT_TRUE(collector.packets.empty());
    // Refusal comes before the output gets any memory.
    EXPECT_EQ(output->GetMemorySize(), 0u);

    // 720 - 240 = 480 samples are exactly one frame, so the same input is now accepted. It also
    // shows that the refused calls left the encoder usable.
    EXPECT_EQ(encoder.Encode(output, *input, 240), 480);
    EXPECT_EQ(collector.packets.size(), 1u);
}

TEST(AudioEncoderSyncOpus, HandsEachPacketToTheCallbackOrLeavesThemBackToBack)
{
    const auto pcm = Tones(2, 960, {440, 1031});
    auto input = PcmBuffer(AudioCodecType::PCM32Float, 2, pcm);

    AudioEncoderSyncOpus withCallback;
    ASSERT_TRUE(withCallback.Setup(*OpusFormat(48000, 2)));
    Collector collector(withCallback);
    auto output = NewOutput();
    ASSERT_EQ(withCallback.Encode(output, *input, 0), 960);
    ASSERT_EQ(collector.packets.size(), 2u);
    EXPECT_EQ(collector.counts, (std::vector<SampleCounter>{480, 480}));
    // Each packet was written at the start of the output; the last one is still there.
    EXPECT_EQ(output->GetDataSize(), collector.packets[1].size());
    EXPECT_EQ(std::memcmp(output->GetMemoryPtr(), collector.packets[1].data(), collector.packets[1].size()),
              0);

    // A second encoder with the same setup and input yields the same packets, so the two ways of
    // delivery can be compared byte by byte. Without a callback nothing marks where one packet
    // ends, and only the total size is known.
    AudioEncoderSyncOpus withoutCallback;
    ASSERT_TRUE(withoutCallback.Setup(*OpusFormat(48000, 2)));
    auto joined = NewOutput();
    ASSERT_EQ(withoutCallback.Encode(joined, *input, 0), 960);
    std::vector<uint8_t> expected = collector.packets[0];
    expected.insert(expected.end(), collector.packets[1].begin(), collector.packets[1].end());
    ASSERT_EQ(joined->GetDataSize(), expected.size());
    EXPECT_EQ(std::memcmp(joined->GetMemoryPtr(), expected.data(), expected.size()), 0);
}

// PCM32Float and PCM16Fixed are read in place and give libopus's own packets; other layouts are
// converted to float first.
TEST(AudioEncoderSyncOpus, ReadsDirectLayoutsInPlaceAndConvertsOthers)
{
    const auto pcm = Tones(2, 480 * 5, {440, 1031});
    const auto setup = [](Params& p) { p.Bitrate = 64000; };
    auto floatInput = PcmBuffer(AudioCodecType::PCM32Float, 2, pcm);
    auto input16 = PcmBuffer(AudioCodecType::PCM16Fixed, 2, pcm);
    auto input24 = PcmBuffer(AudioCodecType::PCM24Fixed, 2, pcm);
    auto planar = PcmBuffer(AudioCodecType::PCM32FloatP, 2, pcm);
    // The float form of the 24-bit samples, made by the same conversion the encoder uses.
    auto from24 = media::AudioBuffer::Allocate(media::AudioFormat(AudioCodecType::PCM32Float, 48000, 2));
    ASSERT_EQ(from24->CopyAudio(*input24, 0, 0, input24->GetNumPcmSamples()), 2400);

    // A new encoder for each input keeps state from an earlier signal out of the comparison. The
    // five frames go in with one call, so 5 * 480 = 2400 is expected back.
    const auto encodeAll = [&](const media::AudioBuffer& input) {
        AudioEncoderSyncOpus encoder;
        EXPECT_TRUE(encoder.Setup(*OpusFormat(48000, 2, setup)));
        Collector collector(encoder);
        EXPECT_EQ(encoder.Encode(NewOutput(), input, 0), 2400);
        return collector.packets;
    };

    // The library called directly with the same settings.
    const auto reference = [&](bool sixteen) {
        int error = 0;
        OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &error);
        opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(0));
        opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(0));
        opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_AUTO));
        opus_encoder_ctl(enc, OPUS_SET_DTX(0));
        opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(9));
        opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
        opus_encoder_ctl(enc, OPUS_SET_VBR(1));
        opus_encoder_ctl(enc, OPUS_SET_VBR_CONSTRAINT(0));
        Packets packets;
        for (int f = 0; f < 5; ++f) {
            // The room offered to libopus caps the packet size and can influence the coding, so it
            // belongs to the settings that have to match.
            std::vector<uint8_t> packet(1472);
            const int bytes =
                sixteen
                    ? opus_encode(enc, reinterpret_cast<const int16_t*>(input16->GetMemoryPtr()) + f * 960,
                                  480, packet.data(), 1472)
                    : opus_encode_float(enc, pcm.data() + f * 960, 480, packet.data(), 1472);
            // libopus reports errors as negative numbers. They become an empty packet, which makes
            // the comparison fail instead of asking for a huge size.
            packet.resize(static_cast<std::size_t>(std::max(bytes, 0)));
            packets.push_back(packet);
        }
        opus_encoder_destroy(enc);
        return packets;
    };

    EXPECT_EQ(encodeAll(*floatInput), reference(false));
    EXPECT_EQ(encodeAll(*input16), reference(true));
    // Rounding to 24 bits changes the samples, so the reference is the float form of those rounded
    // samples and not the original signal. Planar float loses nothing when interleaved and can be
    // compared with the float input directly.
    EXPECT_EQ(encodeAll(*input24), encodeAll(*from24));
    EXPECT_EQ(encodeAll(*planar), encodeAll(*floatInput));
}

TEST(AudioEncoderSyncOpus, EstimatesTheFrameLengthFromTheBitrate)
{
    AudioEncoderSyncOpus encoder;
    ASSERT_TRUE(encoder.Setup(*OpusFormat(48000, 2, [](Params& p) { p.Bitrate = 64000; })));
    EXPECT_EQ(encoder.GetCurrentBitrate(), 64000);
    // 64000 bit/s * 480 / 48000 s = 640 bits = 80 bytes; half the bit rate gives 40.
    EXPECT_EQ(encoder.EstimateEncodedLength(), 80u);
    EXPECT_EQ(encoder.SetBitrate(32000), 0);
    EXPECT_EQ(encoder.EstimateEncodedLength(), 40u);
    // A refused bit rate leaves the previous one in force.
    EXPECT_LT(encoder.SetBitrate(-5), 0);
    EXPECT_EQ(encoder.GetCurrentBitrate(), 32000);

    AudioEncoderSyncOpus twenty;
    ASSERT_TRUE(twenty.Setup(*OpusFormat(16000, 1, [](Params& p) {
        p.Bitrate = 24000;
        p.FrameSize = FrameSize::Ms20;
    })));
    // 20 ms at 16000 Hz are 320 samples, and 24000 bit/s over 20 ms are 480 bits, or 60 bytes.
    EXPECT_EQ(twenty.GetFrameSize(), SampleCounter(320));
    EXPECT_EQ(twenty.EstimateEncodedLength(), 60u);
}

TEST(AudioEncoderSyncOpus, ClearProcessingStateKeepsTheConfigurationAndResetDropsIt)
{
    const auto pcm = Tones(2, 480 * 3, {440, 1031});
    auto input = PcmBuffer(AudioCodecType::PCM32Float, 2, pcm);
    AudioEncoderSyncOpus used, fresh;
    ASSERT_TRUE(used.Setup(*OpusFormat(48000, 2)));
    ASSERT_TRUE(fresh.Setup(*OpusFormat(48000, 2)));
    // This pass fills the encoder with history. If clearing left any of it that affects coding,
    // the second pass would differ from the fresh encoder's packets.
    EncodeFrames(used, *input, 480);
    used.ClearProcessingState();
    EXPECT_EQ(used.GetFrameSize(), SampleCounter(480));
    EXPECT_EQ(EncodeFrames(used, *input, 480), EncodeFrames(fresh, *input, 480));

    used.Reset();
    EXPECT_EQ(used.GetFrameSize(), SampleCounter(0));
    EXPECT_EQ(used.Encode(NewOutput(), *input, 0), 0);
}

// With an expected loss the encoder adds in-band FEC: decoding a lost frame from the next packet then
// differs from plain concealment, which is what that decoding falls back to when the packet has none.
TEST(AudioEncoderSyncOpus, ExpectedLossSwitchesInBandFecOn)
{
    constexpr int rate = 16000, frame = 320;
    // One second of signal, which makes 50 frames of 320 samples.
    std::vector<float> pcm(rate);
    // The phase is summed up step by step, so the pitch can glide between 50 and 250 Hz without
    // jumps in the waveform.
    double phase = 0;
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        // A voice-like signal whose pitch glides.
        phase += 2 * std::numbers::pi * (150 + 100 * std::sin(i / 1600.0)) / rate;
        pcm[i] =
            static_cast<float>(0.3 * std::sin(phase) + 0.2 * std::sin(2 * phase) + 0.1 * std::sin(3 * phase));
    }
    auto input = PcmBuffer(AudioCodecType::PCM32Float, 1, pcm, rate);
    // Returns how many of the probed frames come out differently with FEC than with concealment.
    const auto framesRestoredByFec = [&](int loss) {
        AudioEncoderSyncOpus encoder;
        EXPECT_TRUE(encoder.Setup(*OpusFormat(rate, 1, [&](Params& p) {
            p.Bitrate = 24000;
            p.FrameSize = FrameSize::Ms20;
            p.PacketsLossPercents = loss;
        })));
        const auto packets = EncodeFrames(encoder, *input, frame);
        EXPECT_EQ(packets.size(), 50u);
        int restored = 0;
        // Probes k = 10, 15, ... 45, eight frames in all; the bound keeps packet k + 1 inside the
        // vector.
        for (std::size_t k = 10; k + 1 < packets.size(); k += 5) {
            int error = 0;
            // Both decoders are new for each probe and get the same packets 0 to k - 1, so their
            // states match and a difference can come only from the last call.
            OpusDecoder* fec = opus_decoder_create(rate, 1, &error);
            OpusDecoder* plc = opus_decoder_create(rate, 1, &error);
            std::vector<float> a(frame), b(frame);
            for (std::size_t j = 0; j < k; ++j) {
                const auto size = static_cast<int>(packets[j].size());
                EXPECT_EQ(opus_decode_float(fec, packets[j].data(), size, a.data(), frame, 0), frame);
                EXPECT_EQ(opus_decode_float(plc, packets[j].data(), size, b.data(), frame, 0), frame);
            }
            // Packet k is withheld from both decoders. The final argument 1 asks for the FEC copy
            // of the frame before this packet, while null data in the other decoder asks for
            // concealment.
            const auto& next = packets[k + 1];
            EXPECT_EQ(opus_decode_float(fec, next.data(), static_cast<int>(next.size()), a.data(), frame, 1),
                      frame);
            EXPECT_EQ(opus_decode_float(plc, nullptr, 0, b.data(), frame, 0), frame);
            restored += a != b;
            opus_decoder_destroy(fec);
            opus_decoder_destroy(plc);
        }
        return restored;
    };
    // One differing frame is enough, since the encoder decides packet by packet whether to add
    // FEC. A loss of 0 is the control, with the same signal and the same probes.
    EXPECT_GT(framesRestoredByFec(5), 0);
    EXPECT_EQ(framesRestoredByFec(0), 0);
}
