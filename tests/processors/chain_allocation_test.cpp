/*
 * Pulls audio through a gain adjuster, a level and silence analyzer and a 48000 to 44100 Hz
 * resampler, and checks that the pulling thread allocates no memory once the chain has warmed up.
 * Pulls on the resampler travel back through the analyzer and the gain adjuster to a source that
 * refills one block. The frame total and the callback counts show that the stages did their work
 * meanwhile.
 */
#include "chain_test_util.h"
#include "support/thread_allocation_counter.h"

#include "processors/audio_peak_silence_analyzer.h"
#include "processors/audio_stream_resampler.h"
#include "processors/gain_adjuster.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <tuple>

using namespace processors_test;
using media::AudioCodecType;
using media::MediaBuffer;
using media::MediaStreamID;

namespace {

// Hands out one block again and again, refilled with the next 10 ms of a sine: nothing allocated.
class RefillSource : public FunctionSource
{
public:
    RefillSource(AudioCodecType type, unsigned channels)
        : FunctionSource([this] { return Next(); }), _stream(L"link"),
          _block(media::AudioBuffer::Allocate(Format(type, channels), SampleCounter(480)))
    {
        // Ten periods last 100 ms, in which channel c completes 100 + c whole cycles (1000 Hz
        // gives 100, 1010 Hz gives 101), so the sines continue without a jump when the periods
        // start over.
        for (int period = 0; period < 10; ++period) {
            std::vector<double> values;
            for (int f = 0; f < 480; ++f) {
                for (unsigned c = 0; c < channels; ++c) {
                    values.push_back(0.5 * std::sin(2 * std::numbers::pi * (1000.0 + 10 * c) *
                                                    (period * 480 + f) / 48000.0));
                }
            }
            _periods.push_back(Block(type, channels, values));
        }
    }

    const MediaStreamID& Stream() const { return _stream; }

private:
    MediaBuffer Next()
    {
        // The refill is needed on each pull because the gain adjuster scales the samples in place;
        // without it the gains of successive pulls would multiply up in the shared block.
        const auto& period = _periods[_count % _periods.size()];
        std::memcpy(_block->GetMemoryPtr(), period->GetMemoryPtr(), period->GetDataSize());
        _block->SetAudioPositionCounter(480 * _count++);
        MediaBuffer b;
        b.audioBuffer = _block;
        b.streamId = _stream;
        return b;
    }

    MediaStreamID _stream;
    media::AudioBufferPtr _block;
    std::vector<media::AudioBufferPtr> _periods;
    SampleCounter _count = 0;
};

}  // namespace

// Layout and channel count of the blocks; one test each, so that each stays short under the sanitizers.
class ProcessingChain : public testing::TestWithParam<std::tuple<AudioCodecType, unsigned>>
{};

TEST_P(ProcessingChain, AllocatesNothingInTheSteadyState)
{
    const auto [type, channels] = GetParam();
    auto source = std::make_shared<RefillSource>(type, channels);
    const MediaStreamID& stream = source->Stream();

    auto gain = media::CreateGainAdjuster();
    gain->ConnectMediaSource(source);
    gain->SelectStreamToProcess(stream, media::MediaType::Audio);

    auto analyzer = media::CreateAudioPeakAndSilenceAnalyzer();
    analyzer->Setup(stream.GetStreamId(), channels, dsp::PeakAndSilenceAnalyzerThresholds{});
    analyzer->ConnectMediaSource(gain);
    analyzer->SelectStreamToProcess(stream, media::MediaType::Audio);
    int levelReports = 0;
    int silenceReports = 0;
    analyzer->SetLevelChangedCallback(4800,
                                      [&](unsigned long, float, const MediaStreamID&) { ++levelReports; });
    analyzer->SetSilenceChangedCallback([&](unsigned long, bool, const MediaStreamID&) { ++silenceReports; });

    auto resampler = media::CreateAudioStreamResampler();
    resampler->SelectStreamToProcess(stream, media::MediaType::Audio);
    resampler->SuggestAudioFormat(AudioCodecType::PCM32Float, stream);
    resampler->SuggestAudioBufferSampleSize(441, stream);
    ASSERT_TRUE(resampler->SetupResampling(channels, 48000, 44100));
    resampler->ConnectMediaSource(analyzer);

    // A ramp runs through the whole measurement, so every block is cut into segments.
    gain->SetGain(0.5, 1000.0);
    // These pulls let the stages make their first-time allocations before the counter is read.
    // With the measured ones they make 10300 blocks, or 103 s, so the ramp of 1000 s is still
    // running at the end.
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(resampler->GetMediaData().audioBuffer);
    }
    const uint64_t before = quillon_test::AllocationsOfThisThread();
    SampleCounter frames = 0;
    // A missing block adds 0 frames and so shows up in the total, with no check needed inside the
    // counted loop.
    for (int i = 0; i < 10000; ++i) {
        const MediaBuffer out = resampler->GetMediaData();
        frames += out.audioBuffer ? out.audioBuffer->GetNumPcmSamples() : 0;
    }
    EXPECT_EQ(quillon_test::AllocationsOfThisThread() - before, 0u);
    EXPECT_EQ(frames, 441 * 10000);
    EXPECT_EQ(silenceReports, static_cast<int>(channels));
    // The callbacks also counted during the warm-up: 10300 blocks of 480 frames hold 1030
    // stretches of 4800, just above the 1000 asked for per channel.
    EXPECT_GT(levelReports, 1000 * static_cast<int>(channels));
}

INSTANTIATE_TEST_SUITE_P(
    FloatBlocks, ProcessingChain,
    testing::Combine(testing::Values(AudioCodecType::PCM32Float, AudioCodecType::PCM32FloatP),
                     testing::Values(2u, 16u)),
    [](const auto& info) {
        // Gives names such as Interleaved2Channels. Any type but PCM32Float is called Planar, so
        // adding a third one needs a new name here, as test names must be unique.
        return std::string(std::get<0>(info.param) == AudioCodecType::PCM32Float ? "Interleaved" : "Planar") +
               std::to_string(std::get<1>(info.param)) + "Channels";
    });
