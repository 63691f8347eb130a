/*
 * Checks how a compressed RTP payload becomes PCM, with a scripted decoder in place of a real
 * codec. Each test wraps a packet in a view, pairs it with a stream context and a ToyDecoder, and
 * compares the returned frame count and the samples written. Because the payload bytes themselves
 * declare channels, frames and sample value, a test can make packet and stream agree or disagree
 * at will. The cases cover matching and mismatching frames, concealment of packets without
 * payload, refused formats, and output to separate channel planes.
 */
#include "media/buffers/aligned_memory_buffer.h"
#include "media/buffers/audio_buffer.h"
#include "media/codec/audio_decoder_sync.h"
#include "rtp/packets/rtp_audio_depacketizer_compressed.h"
#include "rtp_payload_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace Network {
namespace {

using media::AudioCodecType;
using media::SampleCounter;
using payload_test::Context;
using payload_test::MakePacket;

// A frame format of the test's own: byte 0 the channel count, byte 1 the frames, byte 2 the sample value
// in hundredths. Decoding writes that value into every sample; a lost frame decodes as frameSize frames of
// -0.5.
class ToyDecoder : public media::IAudioStreamDecoderSync
{
public:
    explicit ToyDecoder(uint32_t frameSize) : _frameSize(frameSize) {}

    void ClearProcessingState() override {}
    bool Setup(const media::AudioFormat&) override { return true; }
    void Reset() override {}
    const AudioCodecType* GetSupportedSampleFormatList() const override { return nullptr; }
    uint64_t GetNumEncodedSamples(const uint8_t* data, uint64_t size) const override
    {
        // Empty input stands for a lost frame and counts as a full one; one or two bytes are too
        // short for the format and count as 0 frames.
        return size == 0 ? _frameSize : (size >= 3 ? data[1] : 0);
    }
    uint32_t GetNumEncodedChannels(const uint8_t* data, uint64_t size) const override
    {
        return size >= 3 ? data[0] : 0;
    }
    uint32_t GetNumSamplesPerFrame() const override { return _frameSize; }
    uint64_t Decode(const std::shared_ptr<media::AlignedMemoryBuffer>& payload, media::AudioBuffer& output,
                    const SampleCounter& position) override
    {
        ++decodes;
        // A null payload and an empty one both end up as size 0, which selects the lost-frame
        // value and _frameSize frames.
        const uint8_t* data = payload ? payload->GetMemoryPtr() : nullptr;
        const uint64_t size = payload ? payload->GetDataSize() : 0;
        const uint64_t frames = GetNumEncodedSamples(data, size);
        const unsigned channels = output.GetNumChannels();
        const float value = size == 0 ? -0.5f : data[2] / 100.0f;
        std::vector<float> pcm(frames * channels, value);
        const auto written = output.PutAudioToBuffer(pcm.data(), 32, true, static_cast<SampleCounter>(frames),
                                                     channels, false, position, 0, 0);
        // Only the answer shrinks by shortBy; the samples have already been written in full.
        return shortBy != 0 ? static_cast<uint64_t>(written) - shortBy : static_cast<uint64_t>(written);
    }

    // Counts calls of Decode, lost frames included, so a test can prove that a packet never
    // reached the decoder.
    int decodes = 0;
    uint64_t shortBy = 0;

private:
    uint32_t _frameSize;
};

// Float output lets the tests read the buffer memory directly as float samples.
media::AudioBufferPtr FloatOutput(unsigned channels)
{
    return media::AudioBuffer::Allocate(media::AudioFormat(AudioCodecType::PCM32Float, 48000, channels));
}

TEST(RtpAudioDepacketizerCompressed, DecodesFramesThatMatchTheStream)
{
    const auto opus = Context(AudioCodecType::OPUS, 48000, 2, 5);
    const auto cpcm = Context(AudioCodecType::CompressedPCM, 48000, 2, 5);
    // The stream has two channels and the decoder's frame is 8 long. A payload of {2, 4, 25}
    // declares 4 frames, which Opus refuses but compressed PCM accepts; {2, 8} lacks the value
    // byte, so it reads as 0 frames.
    const struct
    {
        const char* what;
        const RtpTransportContext* context;
        std::vector<uint8_t> payload;
        uint64_t shortBy;
        SampleCounter frames;  // the answer
    } cases[] = {
        {"opus frame of the decoder's size", &opus, {2, 8, 25}, 0, 8},
        {"opus frame of another size", &opus, {2, 4, 25}, 0, 0},
        {"opus frame with other channels", &opus, {1, 8, 25}, 0, 0},
        {"decoder produced fewer frames", &opus, {2, 8, 25}, 1, 0},
        {"unreadable payload", &opus, {2, 8}, 0, 0},
        {"compressed PCM frame of any size", &cpcm, {2, 4, 25}, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new decoder for each case keeps shortBy from carrying over.
        auto decoder = std::make_shared<ToyDecoder>(8);
        decoder->shortBy = c.shortBy;
        RtpPacketView view(MakePacket(12 + c.payload.size(), 81, c.payload));
        RtpAudioDepacketizerCompressed depacketizer(view, *c.context, decoder);
        EXPECT_TRUE(depacketizer.IsValidRtpFormat());
        auto out = FloatOutput(2);
        // The 99s have no effect on the expected result; the last argument places the frame behind
        // 2 frames of the output.
        EXPECT_EQ(depacketizer.GetFrameFromRtpPacket(*out, 99, 99, 2), c.frames);
        if (c.frames != 0) {
            ASSERT_EQ(out->GetNumPcmSamples(), 2 + c.frames);
            // Index 4 is the first decoded sample: 2 skipped frames times 2 channels. Its value is
            // 25 / 100.
            EXPECT_EQ(reinterpret_cast<const float*>(out->GetMemoryPtr())[4], 0.25f);
        }
        float sample = 0;
        EXPECT_EQ(depacketizer.GetPcmAudioChannel(&sample, 0, 1, 0, 0), 0);
    }
}

TEST(RtpAudioDepacketizerCompressed, HeaderOnlyOpusPacketIsConcealed)
{
    const auto opus = Context(AudioCodecType::OPUS, 48000, 1, 5);
    const auto g726 = Context(AudioCodecType::G726, 8000, 1, 5);
    auto decoder = std::make_shared<ToyDecoder>(6);
    // A bare 12-byte header, a packet shorter than the header and no packet at all must give the
    // same concealment.
    for (size_t size : {12u, 3u, 0u}) {
        SCOPED_TRACE(size);
        RtpPacketView view(size == 0 ? nullptr : MakePacket(size, 81));
        RtpAudioDepacketizerCompressed depacketizer(view, opus, decoder);
        EXPECT_FALSE(depacketizer.IsValidRtpFormat());
        auto out = FloatOutput(1);
        EXPECT_EQ(depacketizer.GetFrameFromRtpPacket(*out, 0, 0, 0), 6);
        ASSERT_EQ(out->GetNumPcmSamples(), 6);
        EXPECT_EQ(reinterpret_cast<const float*>(out->GetMemoryPtr())[5], -0.5f);
        float plane[6] = {};
        float* planes[1] = {plane};
        // The plane form conceals nothing: it answers 0 where the buffer form gave 6 frames.
        EXPECT_EQ(depacketizer.GetFrameFromRtpPacket(planes, 1, 6, 0, 0), 0);
    }
    // Remembered so that the G726 packet can be shown to return 0 without any decoder call.
    const int decodes = decoder->decodes;
    RtpPacketView view(MakePacket(12, 82));
    auto out = FloatOutput(1);
    EXPECT_EQ(RtpAudioDepacketizerCompressed(view, g726, decoder).GetFrameFromRtpPacket(*out, 0, 0, 0), 0);
    EXPECT_EQ(decoder->decodes, decodes);
}

TEST(RtpAudioDepacketizerCompressed, CountsComeFromTheDecoder)
{
    const auto opus = Context(AudioCodecType::OPUS, 48000, 2, 5);
    RtpPacketView view(MakePacket(15, 81, {2, 8, 25}));
    RtpAudioDepacketizerCompressed depacketizer(view, opus, std::make_shared<ToyDecoder>(8));
    EXPECT_EQ(depacketizer.GetNumOfChannels(), 2u);
    EXPECT_EQ(depacketizer.GetNumOfSamples(), 8);

    // A PCM stream format is no compressed payload; no decoder reads nothing.
    const auto pcm = Context(AudioCodecType::PCM16Fixed, 48000, 2, 5);
    auto out = FloatOutput(2);
    EXPECT_EQ(RtpAudioDepacketizerCompressed(view, pcm, std::make_shared<ToyDecoder>(8))
                  .GetFrameFromRtpPacket(*out, 0, 0, 0),
              0);
    RtpAudioDepacketizerCompressed none(view, opus, nullptr);
    EXPECT_EQ(none.GetNumOfSamples(), 0);
    EXPECT_EQ(none.GetFrameFromRtpPacket(*out, 0, 0, 0), 0);
}

TEST(RtpAudioDepacketizerCompressed, PlanesReceiveARangeOfTheDecodedFrame)
{
    const auto opus = Context(AudioCodecType::OPUS, 48000, 2, 5);
    RtpPacketView view(MakePacket(15, 81, {2, 8, 75}));
    RtpAudioDepacketizerCompressed depacketizer(view, opus, std::make_shared<ToyDecoder>(8));
    std::vector<float> left(6, 9.0f), right(6, 9.0f);
    float* planes[2] = {left.data(), right.data()};
    // One plane for a two-channel frame is refused, and the 9.0 fill at index 0 shows that nothing
    // was written there.
    EXPECT_EQ(depacketizer.GetFrameFromRtpPacket(planes, 1, 5, 0, 0), 0);
    // Five frames are requested from frame 6 of 8, so 2 remain; they land at index 1 and the rest
    // of each plane keeps its 9.0.
    EXPECT_EQ(depacketizer.GetFrameFromRtpPacket(planes, 2, 5, 6, 1), 2);
    EXPECT_EQ(left, (std::vector<float>{9.0f, 0.75f, 0.75f, 9.0f, 9.0f, 9.0f}));
    EXPECT_EQ(right, left);
}

}  // namespace
}  // namespace Network
