#include "media/media_iface.h"

#include <gtest/gtest.h>

namespace {

// Parameter records as the test-signal sources define them: each answers its own cast and its bases'.
struct GeneratorInfo : media::BaseParamStruct
{
    operator media::AudioStreamGeneratorInfo*() override
    {
        return reinterpret_cast<media::AudioStreamGeneratorInfo*>(this);
    }
};

struct ToneInfo : GeneratorInfo
{
    operator media::SinusToneAudioGeneratorInfo*() override
    {
        return reinterpret_cast<media::SinusToneAudioGeneratorInfo*>(this);
    }
};

class PlainElement : public media::IMediaIfaceBase
{};

}  // namespace

TEST(MediaIface, ParameterRecordsAnswerOnlyTheirOwnCasts)
{
    ToneInfo tone;
    media::BaseParamStruct& base = tone;
    EXPECT_NE(static_cast<media::AudioStreamGeneratorInfo*>(base), nullptr);
    EXPECT_NE(static_cast<media::SinusToneAudioGeneratorInfo*>(base), nullptr);
    EXPECT_EQ(static_cast<media::VideoStreamGeneratorInfo*>(base), nullptr);
    GeneratorInfo generator;
    EXPECT_EQ(
        static_cast<media::SinusToneAudioGeneratorInfo*>(static_cast<media::BaseParamStruct&>(generator)),
        nullptr);
}

TEST(MediaIface, CastOfAMissingInterfaceIsEmptyAndTakesNoOwnership)
{
    auto element = std::make_shared<PlainElement>();
    EXPECT_EQ(media::Cast<media::IMediaSource>(element), nullptr);
    EXPECT_EQ(media::Cast<media::IMediaProcessor>(element), nullptr);
    EXPECT_EQ(element.use_count(), 1);
    EXPECT_EQ(media::Cast<media::IMediaProcessor>(std::shared_ptr<media::IMediaSource>()), nullptr);
}
