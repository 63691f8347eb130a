/*
 * Pins down how the MPEG-1 audio decoder and encoder behave as codecs that accept a format but
 * produce no audio and no payloads. Both are driven through pointers to their stream interfaces,
 * the way generic callers hold them. Setup succeeds, and the queries and processing calls that
 * follow must answer with empty, zero or -1 results. The resetting calls return nothing to check,
 * so the tests only show that they can be made.
 */
#include "codecs/mpeg/audio_decoder_sync_mpeg1.h"
#include "codecs/mpeg/audio_encoder_sync_mpeg1.h"

#include "media/buffers/aligned_memory_buffer.h"
#include "media/buffers/audio_buffer.h"
#include "media/formats/audio_format.h"

#include <gtest/gtest.h>

#include <memory>

using media::AudioCodecType;
using media::AudioFormat;

TEST(InertMpeg1Codecs, DecoderSetsUpAndDecodesNothing)
{
    std::shared_ptr<media::IAudioStreamDecoderSync> decoder =
        std::make_shared<media::AudioDecoderSyncMpeg1>();
    for (AudioCodecType type : {AudioCodecType::MP2, AudioCodecType::MP3}) {
        EXPECT_TRUE(decoder->Setup(AudioFormat(type, 48000, 2)));
    }
    decoder->Reset();
    decoder->ClearProcessingState();
    EXPECT_EQ(decoder->GetSupportedSampleFormatList(), nullptr);
    const uint8_t payload[4] = {0xFF, 0xFB, 0x90, 0x00};
    EXPECT_EQ(decoder->GetNumEncodedSamples(payload, sizeof payload), 0u);
    EXPECT_EQ(decoder->GetNumEncodedChannels(payload, sizeof payload), 0u);
    EXPECT_EQ(decoder->GetNumSamplesPerFrame(), 0u);

    auto memory = std::make_shared<media::AlignedMemoryBuffer>();
    auto output = media::AudioBuffer::Allocate(AudioFormat(AudioCodecType::PCM32Float, 48000, 2),
                                               media::SampleCounter(16));
    ASSERT_NE(output, nullptr);
    // Neither an empty buffer nor a null one may yield samples, although the output has room for
    // 16.
    EXPECT_EQ(decoder->Decode(memory, *output, 0), 0u);
    EXPECT_EQ(decoder->Decode(nullptr, *output, 0), 0u);
    // The cast is applied to the object, not to the shared pointer, so it runs the class's
    // conversion to an interface pointer, which must give the object's own address.
    EXPECT_EQ(static_cast<media::IAudioStreamDecoderSync*>(*decoder), decoder.get());
}

TEST(InertMpeg1Codecs, EncoderHasNoFrameSoNoSenderCanUseIt)
{
    std::shared_ptr<media::IAudioStreamEncoderSync> encoder =
        std::make_shared<media::AudioEncoderSyncMpeg1>();
    EXPECT_FALSE(encoder->OnEncodedData);
    EXPECT_TRUE(encoder->Setup(AudioFormat(AudioCodecType::MP3, 44100, 2)));
    // Setup has just returned true, so the missing frame size is what tells a caller that there is
    // nothing to feed.
    EXPECT_FALSE(encoder->GetFrameSize().has_value());
    EXPECT_FALSE(encoder->GetLookAhead().has_value());
    EXPECT_EQ(encoder->GetSupportedSampleFormatList(), nullptr);

    int calls = 0;
    encoder->OnEncodedData = [&](const uint8_t*, uint64_t, const media::SampleCounter&) { ++calls; };
    auto memory = std::make_shared<media::AlignedMemoryBuffer>();
    auto input = media::AudioBuffer::Allocate(AudioFormat(AudioCodecType::PCM16Fixed, 44100, 2),
                                              media::SampleCounter(1152));
    ASSERT_NE(input, nullptr);
    EXPECT_TRUE(encoder->Preprocess(memory, *input, 0));
    // Preprocess accepts the block, but Encode takes 0 of its 1152 samples and the counter proves
    // that the callback never ran.
    EXPECT_EQ(encoder->Encode(memory, *input, 0), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(encoder->EstimateEncodedLength(), 0u);
    // The -1 from the setter and the getter shows that the requested bitrate is not taken over.
    EXPECT_EQ(encoder->SetBitrate(128000), -1);
    EXPECT_EQ(encoder->GetCurrentBitrate(), -1);
    encoder->Reset();
    encoder->ClearProcessingState();
    encoder->ResetEncoderState();
    encoder->Cleanup();
    EXPECT_EQ(static_cast<media::IAudioStreamEncoderSync*>(*encoder), encoder.get());
}
