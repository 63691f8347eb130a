/*
 * Checks that each chain element can be cast to the common media interfaces and, among the three
 * processor interfaces, only to its own. CastsOf tests the shared part and returns the rest as
 * flags for the test to compare.
 */
#include "processors/audio_peak_silence_analyzer.h"
#include "processors/audio_stream_resampler.h"
#include "processors/gain_adjuster.h"

#include <gtest/gtest.h>

namespace {

struct Answers
{
    bool resampler, gain, analyzer;
};

template <typename Element> Answers CastsOf(const std::shared_ptr<Element>& element)
{
    const std::shared_ptr<media::IMediaSource> source = media::Cast<media::IMediaSource>(element);
    EXPECT_TRUE(source);
    EXPECT_TRUE(media::Cast<media::IMediaConnPoint>(source));
    // Comparing the pointers shows that the cast leads back to the same element and not to a
    // wrapper; the logger cast below must fail for all three elements.
    EXPECT_EQ(media::Cast<media::IMediaProcessor>(source).get(), element.get());
    EXPECT_FALSE(media::Cast<media::IAudioStreamLogger>(source));
    return {media::Cast<media::IAudioStreamResampler>(source) != nullptr,
            media::Cast<media::IGainAdjuster>(source) != nullptr,
            media::Cast<media::IAudioPeakAndSilenceAnalyzer>(source) != nullptr};
}

}  // namespace

TEST(ChainElements, EachAnswersTheProcessorCastsAndOnlyItsOwnInterface)
{
    const Answers resampler = CastsOf(media::CreateAudioStreamResampler());
    const Answers gain = CastsOf(media::CreateGainAdjuster());
    const Answers analyzer = CastsOf(media::CreateAudioPeakAndSilenceAnalyzer());
    EXPECT_TRUE(resampler.resampler && !resampler.gain && !resampler.analyzer);
    EXPECT_TRUE(!gain.resampler && gain.gain && !gain.analyzer);
    EXPECT_TRUE(!analyzer.resampler && !analyzer.gain && analyzer.analyzer);
}
