/*
 * Checks that the decoder and encoder factories turn a codec type into the right class. kRows
 * lists the types that have a frame codec, with the classes expected and a format they accept. One
 * test walks the rows and sets each codec up, another asks for the remaining type values and
 * expects null, and the last makes sure that two calls share no state.
 */
#include "codecs/audio_decoder_factory.h"
#include "codecs/audio_encoder_factory.h"
#include "codecs/compressed_pcm/compressed_pcm_decoder.h"
#include "codecs/compressed_pcm/compressed_pcm_encoder.h"
#include "codecs/g726/g726_decoder.h"
#include "codecs/g726/g726_encoder.h"
#include "codecs/mpeg/audio_decoder_sync_mpeg1.h"
#include "codecs/mpeg/audio_encoder_sync_mpeg1.h"
#include "codecs/opus/audio_decoder_sync_opus.h"
#include "codecs/opus/audio_encoder_sync_opus.h"
#include "media/formats/audio_format.h"

#include <gtest/gtest.h>

#include <typeinfo>

using media::AudioCodecType;

namespace {

// The type_info references stay valid because typeid objects live until the program ends.
struct Row
{
    AudioCodecType type;
    const std::type_info& decoder;
    const std::type_info& encoder;
    unsigned rate;
    unsigned channels;
};

// MP2 and MP3 share one pair of classes. G726 has its own rate and channel count because its Setup
// refuses anything but 8000 Hz mono.
const Row kRows[] = {
    {AudioCodecType::MP2, typeid(media::AudioDecoderSyncMpeg1), typeid(media::AudioEncoderSyncMpeg1), 48000,
     2},
    {AudioCodecType::MP3, typeid(media::AudioDecoderSyncMpeg1), typeid(media::AudioEncoderSyncMpeg1), 48000,
     2},
    {AudioCodecType::OPUS, typeid(media::AudioDecoderSyncOpus), typeid(media::AudioEncoderSyncOpus), 48000,
     2},
    {AudioCodecType::CompressedPCM, typeid(media::AudioDecoderSyncCompressedPcm),
     typeid(media::AudioEncoderSyncCompressedPcm), 48000, 2},
    {AudioCodecType::G726, typeid(media::AudioDecoderSyncG726), typeid(media::AudioEncoderSyncG726), 8000, 1},
};

}  // namespace

TEST(FrameCodecFactories, MakeTheCodecOfEachRowReadyForItsDefaultFormat)
{
    for (const auto& row : kRows) {
        auto decoder = media::CreateAudioStreamDecoderSync(row.type);
        auto encoder = media::CreateAudioStreamEncoderSync(row.type);
        // Must stop the test on null, since typeid below dereferences both pointers.
        ASSERT_NE(decoder, nullptr) << int(row.type);
        ASSERT_NE(encoder, nullptr) << int(row.type);
        // typeid of the dereferenced pointer gives the class of the object itself, not the
        // interface the factory returns.
        EXPECT_EQ(typeid(*decoder), row.decoder) << int(row.type);
        EXPECT_EQ(typeid(*encoder), row.encoder) << int(row.type);

        const media::AudioFormat format(row.type, row.rate, row.channels,
                                        media::AudioFormat::CreateCodecParameters(row.type));
        EXPECT_TRUE(decoder->Setup(format)) << int(row.type);
        EXPECT_TRUE(encoder->Setup(format)) << int(row.type);
    }
}

TEST(FrameCodecFactories, GiveNothingForOtherTypes)
{
    // Tries the values 0 to 31, named or not. A type added to a factory in this range fails here
    // until it also gets a row in kRows.
    for (uint32_t value = 0; value <= 31; ++value) {
        const auto type = static_cast<AudioCodecType>(value);
        bool listed = false;
        for (const auto& row : kRows) {
            listed = listed || row.type == type;
        }
        if (!listed) {
            EXPECT_EQ(media::CreateAudioStreamDecoderSync(type), nullptr) << value;
            EXPECT_EQ(media::CreateAudioStreamEncoderSync(type), nullptr) << value;
        }
    }
}

TEST(FrameCodecFactories, EveryCallMakesAnIndependentCodec)
{
    auto first = media::CreateAudioStreamDecoderSync(AudioCodecType::G726);
    auto second = media::CreateAudioStreamDecoderSync(AudioCodecType::G726);
    ASSERT_NE(first, second);
    ASSERT_TRUE(first->Setup(media::AudioFormat(
        AudioCodecType::G726, 8000, 1, media::AudioFormat::CreateCodecParameters(AudioCodecType::G726))));
    EXPECT_EQ(first->GetNumSamplesPerFrame(), 2736u);
    // Setting up the first decoder must leave the second as it was made, with a frame size of 0.
    EXPECT_EQ(second->GetNumSamplesPerFrame(), 0u);

    auto encoder = media::CreateAudioStreamEncoderSync(AudioCodecType::OPUS);
    // The first encoder is still alive here, so the second cannot be given the same address by
    // chance.
    EXPECT_NE(encoder, media::CreateAudioStreamEncoderSync(AudioCodecType::OPUS));
}
