// A marking's gains, fades and envelope applied to blocks of a file's audio, read back as the factor each
// frame received: the buffers hold 1.0 in every sample.
#include "items/media_elem_marking.h"

#include "media/buffers/audio_buffer.h"
#include "media/buffers/media_buffer.h"
#include "media/formats/audio_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using media::AudioCodecType;
using media::FadeType;
using media::MediaElemMarking;
using media::SampleCounter;

constexpr unsigned rate = 48000;
constexpr double tolerance = 1e-9;

SampleCounter At(double seconds)
{
    return static_cast<SampleCounter>(seconds * rate);
}

// A stereo double-precision block of ones covering frames first .. first + frames - 1 of the file.
media::AudioBufferPtr Ones(SampleCounter first, SampleCounter frames)
{
    auto buffer =
        media::AudioBuffer::Allocate(media::AudioFormat(AudioCodecType::PCM64Float, rate, 2), frames);
    const std::vector<double> ones(static_cast<size_t>(frames) * 2, 1.0);
    buffer->PutAudioToBuffer(ones.data(), frames, 2, false, 0, 0, frames);
    buffer->SetAudioPositionCounter(first);
    return buffer;
}

// The factor of every frame after the marking was applied; both channels must agree.
std::vector<double> Factors(const media::IMediaElemMarking& marking, SampleCounter first,
                            SampleCounter frames)
{
    auto buffer = Ones(first, frames);
    marking.ApplyFadesRubberGain(*buffer);
    const auto* samples = reinterpret_cast<const double*>(buffer->GetMemoryPtr());
    std::vector<double> factors(static_cast<size_t>(frames));
    for (size_t i = 0; i < factors.size(); ++i) {
        factors[i] = samples[2 * i];
        EXPECT_EQ(samples[2 * i + 1], samples[2 * i]) << "frame " << first + SampleCounter(i);
    }
    return factors;
}

// Checks every frame of a block against the expected factor of its file frame.
template <typename F>
void ExpectFactors(const media::IMediaElemMarking& marking, double from, double to, F expected)
{
    const SampleCounter first = At(from);
    const std::vector<double> factors = Factors(marking, first, At(to) - first);
    for (size_t i = 0; i < factors.size(); ++i) {
        const SampleCounter frame = first + SampleCounter(i);
        ASSERT_NEAR(factors[i], expected(frame), tolerance) << "frame " << frame;
    }
}

std::shared_ptr<media::RubberGainList> Envelope(std::initializer_list<std::pair<double, double>> points)
{
    auto list = std::make_shared<media::RubberGainList>();
    for (const auto& [position, gain] : points) {
        list->AddPoint(position, gain, FadeType::DBLinear);
    }
    return list;
}

TEST(MarkingGain, EnvelopeRampsBetweenPointsAndHoldsAfterTheLast)
{
    MediaElemMarking marking;
    marking.SetRubberGainList(Envelope({{1.0, 1.0}, {2.0, 0.5}}));
    // The ramp from 1 s began before the block: 0.75 at 1.5 s, falling to 0.5 at 2 s, held after it.
    ExpectFactors(marking, 1.5, 2.5,
                  [](SampleCounter n) { return n < At(2.0) ? 1.0 - 0.5 * double(n - At(1.0)) / rate : 0.5; });
    // A segment that begins and ends inside one block, between holds.
    marking.SetRubberGainList(Envelope({{0.25, 0.2}, {0.5, 0.8}, {0.75, 0.4}}));
    ExpectFactors(marking, 0.0, 1.0, [](SampleCounter n) {
        if (n < At(0.25)) {
            return 0.2;
        }
        if (n < At(0.5)) {
            return 0.2 + 0.6 * double(n - At(0.25)) / At(0.25);
        }
        if (n < At(0.75)) {
            return 0.8 - 0.4 * double(n - At(0.5)) / At(0.25);
        }
        return 0.4;
    });
}

TEST(MarkingGain, EnvelopeHoldsOutsideItsPoints)
{
    const struct
    {
        std::initializer_list<std::pair<double, double>> points;
        double from, to, gain;
    } cases[] = {
        {{{0.5, 0.3}}, 1.5, 2.5, 0.3},              // one point before the block
        {{{1.75, 0.3}}, 1.5, 2.5, 0.3},             // one point inside it
        {{{5.0, 0.3}}, 1.5, 2.5, 0.3},              // one point after it
        {{{3.0, 0.6}, {4.0, 0.2}}, 1.5, 2.5, 0.6},  // before the first of two
        {{{3.0, 0.6}, {4.0, 0.2}}, 4.5, 5.0, 0.2},  // after the last of two
    };
    for (const auto& c : cases) {
        MediaElemMarking marking;
        marking.SetRubberGainList(Envelope(c.points));
        SCOPED_TRACE(testing::Message() << "block " << c.from << " s");
        ExpectFactors(marking, c.from, c.to, [&](SampleCounter) { return c.gain; });
    }
}

// The marking of a 10 s source with roll-in 1 s, roll-out 3 s, fade-in 0.5 s and fade-out 1 s.
MediaElemMarking Faded(double fadesLeastGain)
{
    MediaElemMarking marking;
    marking.SetSourceDuration(10.0);
    marking.SetRollIn(1.0);
    marking.SetRollOut(3.0);
    marking.SetFadeIn(0.5);
    marking.SetFadeOut(1.0);
    marking.SetFadesLeastGain(fadesLeastGain);
    return marking;
}

TEST(MarkingGain, FadesRampFromAndToTheLeastGain)
{
    const double least = std::pow(10.0, -1.5);
    const MediaElemMarking marking = Faded(least);
    const auto expected = [least](SampleCounter n) {
        if (n >= At(1.0) && n < At(1.5)) {
            return least + (1.0 - least) * double(n - At(1.0)) / At(0.5);
        }
        if (n >= At(6.0) && n < At(7.0)) {
            return 1.0 + (least - 1.0) * double(n - At(6.0)) / At(1.0);
        }
        return 1.0;
    };
    // The fade-in: unchanged before the roll-in point, about 0.0316 at it, reaching 1.0 in a later block.
    ExpectFactors(marking, 0.9, 1.1, expected);
    EXPECT_NEAR(Factors(marking, At(1.0), 1)[0], 0.0316, 1e-4);
    ExpectFactors(marking, 1.4, 1.6, expected);
    // The fade-out, crossed by blocks at both ends; past the roll-out point the factor is 1.0 again.
    ExpectFactors(marking, 5.9, 6.1, expected);
    ExpectFactors(marking, 6.9, 7.1, expected);
}

TEST(MarkingGain, StepsMultiply)
{
    MediaElemMarking marking = Faded(0.1);
    marking.SetCommonGain(0.5);
    marking.SetRubberGainList(Envelope({{1.2, 0.8}}));
    // Halfway through the fade-in.
    EXPECT_NEAR(Factors(marking, At(1.25), 1)[0], 0.5 * 0.55 * 0.8, tolerance);
}

TEST(MarkingGain, ChangesNothingWithoutGainsOrWithFadesOfLengthZero)
{
    MediaElemMarking zeroFades = Faded(0.1);
    zeroFades.SetFadeIn(0.0);
    zeroFades.SetFadeOut(0.0);
    const MediaElemMarking markings[] = {MediaElemMarking(), zeroFades};
    for (const auto& marking : markings) {
        // Blocks that hold the roll-in and the roll-out point.
        ExpectFactors(marking, 0.9, 1.1, [](SampleCounter) { return 1.0; });
        ExpectFactors(marking, 6.9, 7.1, [](SampleCounter) { return 1.0; });
    }
}

TEST(MarkingGain, LeavesIntegerPcmAndBuffersWithoutAudioAlone)
{
    MediaElemMarking marking = Faded(0.1);
    marking.SetCommonGain(0.5);
    marking.SetRubberGainList(Envelope({{1.2, 0.8}}));

    const SampleCounter frames = At(0.2);
    auto pcm16 =
        media::AudioBuffer::Allocate(media::AudioFormat(AudioCodecType::PCM16Fixed, rate, 2), frames);
    std::vector<int16_t> values(static_cast<size_t>(frames) * 2);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<int16_t>(1000 + i % 20000);
    }
    pcm16->PutAudioToBuffer(values.data(), frames, 2, false, 0, 0, frames);
    pcm16->SetAudioPositionCounter(At(0.9));
    media::MediaBuffer wrapped;
    wrapped.audioBuffer = pcm16;
    marking.ApplyFadesRubberGain(wrapped);
    EXPECT_EQ(std::memcmp(pcm16->GetMemoryPtr(), values.data(), values.size() * sizeof(int16_t)), 0);

    media::MediaBuffer empty;
    marking.ApplyFadesRubberGain(empty);
    EXPECT_TRUE(empty.IsEmpty());

    // Through the media buffer form a float block is changed.
    media::MediaBuffer ones;
    ones.audioBuffer = Ones(At(1.25), 1);
    marking.ApplyFadesRubberGain(ones);
    EXPECT_NEAR(reinterpret_cast<const double*>(ones.audioBuffer->GetMemoryPtr())[0], 0.5 * 0.55 * 0.8,
                tolerance);
}

}  // namespace
