/*
 * Checks the five audio generators behind one factory: two sine sources, digital silence, white
 * noise and pink noise. The tests make a source from a type number and a parameter structure, pull
 * blocks from it, and judge the samples, the frame counter and the stream ID of what comes out.
 * Signal checks go through PullSamples, which reduces the blocks to one channel, and Power, which
 * measures a single frequency. Others cover refused parameters, restarting by Init, and how block
 * memory is reused or left alone. Types are often written as plain numbers so that loops can run
 * from 1 to 5 and the factory can be given values outside that range.
 */
#include "support/allocation_counter.h"

#include "processors/audio_stream_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

namespace {

using media::AudioCodecType;
using media::AudioGeneratorType;

std::shared_ptr<media::AudioFormat> GeneratorFormat(AudioCodecType type, unsigned rate, unsigned channels)
{
    return std::make_shared<media::AudioFormat>(type, rate, channels);
}

// The sine structure serves for all five types, since the sources without a tone accept it too. A
// block size of 0 asks for the default of 1024 frames.
media::SinusToneAudioGeneratorInfo SineInfo(std::shared_ptr<media::AudioFormat> format, int64_t block,
                                            uint32_t frequency, float gain)
{
    media::SinusToneAudioGeneratorInfo info;
    info.format = std::move(format);
    info.blockSize = block;
    info.frequency = frequency;
    info.gain = gain;
    return info;
}

// The interleaved samples of a block as doubles.
std::vector<double> Samples(const media::MediaBuffer& buffer)
{
    // The buffer must hold a block; callers check for an empty one first.
    const media::AudioBuffer& block = *buffer.audioBuffer;
    std::vector<double> out(static_cast<size_t>(block.GetNumPcmSamples()) * block.GetNumChannels());
    EXPECT_EQ(block.GetAudioSamplesFromBufferInterleaved(out.data(), 0, block.GetNumPcmSamples()),
              block.GetNumPcmSamples());
    return out;
}

// The first channel of count blocks, checking on the way that every channel equals the first.
std::vector<double> PullSamples(media::IMediaStreamGenerator& source, int count)
{
    std::vector<double> mono;
    for (int b = 0; b < count; ++b) {
        const media::MediaBuffer buffer = source.GetMediaData();
        if (!buffer.audioBuffer) {
            // A fatal assertion needs a function returning void, so the failure is recorded and
            // the samples so far are returned. Callers notice the short result by its size.
            ADD_FAILURE() << "empty block";
            return mono;
        }
        const unsigned channels = buffer.audioBuffer->GetNumChannels();
        const std::vector<double> s = Samples(buffer);
        for (size_t i = 0; i < s.size(); i += channels) {
            for (unsigned c = 1; c < channels; ++c) {
                // Compared exactly, as each channel is expected to carry the very same sample and
                // not one merely close to it.
                if (s[i + c] != s[i]) {
                    ADD_FAILURE() << "channel " << c << " differs at frame " << i / channels;
                    return mono;
                }
            }
            mono.push_back(s[i]);
        }
    }
    return mono;
}

// Power of the signal at frequency hz (Hann window).
double Power(const std::vector<double>& x, size_t begin, size_t n, double hz, double rate)
{
    double re = 0;
    double im = 0;
    for (size_t i = 0; i < n; ++i) {
        // The window rises from 0 at the ends to 1 in the middle, which keeps a tone that does not
        // fit n frames from leaking far into other frequencies.
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / n);
        // The angle starts at 0 for each segment. That does not matter for the result, because the
        // cosine and sine sums together are independent of phase.
        const double a = 2 * std::numbers::pi * hz * i / rate;
        re += w * x[begin + i] * std::cos(a);
        im -= w * x[begin + i] * std::sin(a);
    }
    // Not scaled by n or by the window, so results can be compared only between calls with the
    // same n.
    return re * re + im * im;
}

bool HasText(const ErrInfo& err, const wchar_t* text)
{
    return err.GetErrorText().find(text) != std::wstring::npos;
}

}  // namespace

// The factory refuses types outside 1 to 5, a plain structure for the two sine types, and a
// compressed format for any type. A planar format and a null structure are accepted here, although
// such a source may yield empty blocks later.
TEST(AudioStreamGenerator, FactoryRefusesBadTypesAndStructures)
{
    media::AudioStreamGeneratorInfo plain;
    media::SinusToneAudioGeneratorInfo sine;
    media::SinusToneAudioGeneratorInfo mp3;
    mp3.format = GeneratorFormat(AudioCodecType::MP3, 48000, 2);
    media::SinusToneAudioGeneratorInfo planar;
    planar.format = GeneratorFormat(AudioCodecType::PCM32FloatP, 48000, 2);
    const struct
    {
        // A plain number, so that 0 and 6 can be tried as well.
        uint32_t type;
        media::AudioStreamGeneratorInfo* info;
        bool made;
    } cases[] = {
        {0, &sine, false},  {6, &sine, false},  {1, &plain, false}, {2, &plain, false},  {1, &sine, true},
        {2, &sine, true},   {3, &plain, true},  {4, &plain, true},  {5, &plain, true},   {1, &mp3, false},
        {2, &mp3, false},   {3, &mp3, false},   {4, &mp3, false},   {5, &mp3, false},    {1, &planar, true},
        {3, &planar, true}, {1, nullptr, true}, {3, nullptr, true}, {0, nullptr, false},
    };
    for (const auto& c : cases) {
        const auto source =
            media::CreateAudioStreamGenerator(static_cast<AudioGeneratorType>(c.type), c.info);
        EXPECT_EQ(source != nullptr, c.made) << "type " << c.type;
        if (source) {
            // A generator must also be usable wherever a media source is expected.
            EXPECT_NE(media::Cast<media::IMediaSource>(source), nullptr);
        }
    }
}

TEST(AudioStreamGenerator, WithoutStructureYieldsEmptyBlocksUntilInit)
{
    for (uint32_t type = 1; type <= 5; ++type) {
        const auto source = media::CreateAudioStreamGenerator(static_cast<AudioGeneratorType>(type), nullptr);
        ASSERT_TRUE(source);
        const media::MediaBuffer empty = source->GetMediaData();
        EXPECT_TRUE(empty.IsNull()) << type;

        // No format, no block size: mono 32-bit float at 16000 Hz in blocks of 1024.
        media::SinusToneAudioGeneratorInfo info;
        info.frequency = 1000;
        // Init alone must bring a source made without a structure to life, with no other call in
        // between.
        ASSERT_TRUE(source->Init(info)) << type;
        const media::MediaBuffer block = source->GetMediaData();
        ASSERT_TRUE(block.audioBuffer) << type;
        EXPECT_EQ(block.audioBuffer->GetAudioCodecType(), AudioCodecType::PCM32Float);
        EXPECT_EQ(block.audioBuffer->GetSampleFrequency(), 16000u);
        EXPECT_EQ(block.audioBuffer->GetNumChannels(), 1u);
        EXPECT_EQ(block.audioBuffer->GetNumPcmSamples(), 1024);
    }
}

TEST(AudioStreamGenerator, SineIsExactToneInEveryFormatAndContinuesAcrossBlocks)
{
    const AudioCodecType types[] = {AudioCodecType::PCM16Fixed, AudioCodecType::PCM24Fixed,
                                    AudioCodecType::PCM32Fixed, AudioCodecType::PCM32Float,
                                    AudioCodecType::PCM64Float, AudioCodecType::PCM16FixedM};
    const double rate = 48000;
    // Blocks that hold no whole number of periods, so joins fall at every phase.
    const int64_t block = 1000;
    // The greatest change between neighbouring samples of this sine, amplitude times angle per
    // frame: about 0.0288. A larger step would mean a break in the tone.
    const double steepest = 0.5 * 2 * std::numbers::pi * 440 / rate;
    for (const AudioCodecType type : types) {
        for (const unsigned channels : {1u, 6u}) {
            SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(type) << " channels " << channels);
            auto info = SineInfo(GeneratorFormat(type, 48000, channels), block, 440, 0.5f);
            const auto source = media::CreateAudioStreamGenerator(AudioGeneratorType::SinusTone, &info);
            ASSERT_TRUE(source);
            const std::vector<double> x = PullSamples(*source, 5);
            ASSERT_EQ(x.size(), 5000u);

            double firstPeak = 0;
            for (size_t i = 0; i < static_cast<size_t>(block); ++i) {
                firstPeak = std::max(firstPeak, std::abs(x[i]));
            }
            EXPECT_NEAR(firstPeak, 0.5, 1e-4);
            // Runs over all 5000 frames, so the four joins between blocks are held to the same
            // limit. The added 1e-4 leaves room for the rounding of the 16-bit formats.
            for (size_t i = 1; i < x.size(); ++i) {
                ASSERT_LE(std::abs(x[i] - x[i - 1]), steepest * 1.001 + 1e-4) << "frame " << i;
            }
            // 4800 frames: bins of 10 Hz.
            double best = 0;
            double bestHz = 0;
            // 440 Hz falls exactly on a 10 Hz bin, because 4800 frames hold 44 whole periods. The
            // last 200 frames are left out to keep it so.
            for (double hz = 10; hz <= 2000; hz += 10) {
                const double p = Power(x, 0, 4800, hz, rate);
                if (p > best) {
                    best = p;
                    bestHz = hz;
                }
            }
            EXPECT_NEAR(bestHz, 440, 10);
        }
    }
}

// For this source 0 Hz is taken literally: the phase stands still at 0. The repeating sine source
// reads 0 as 1000 Hz instead.
TEST(AudioStreamGenerator, SineAtZeroHertzIsSilence)
{
    auto info = SineInfo(GeneratorFormat(AudioCodecType::PCM32Float, 48000, 2), 256, 0, 0.5f);
    const auto source = media::CreateAudioStreamGenerator(AudioGeneratorType::SinusTone, &info);
    for (const double v : PullSamples(*source, 3)) {
        ASSERT_EQ(v, 0.0);
    }
}

TEST(AudioStreamGenerator, EightBitFormatsCarryTheSignalAndSilenceAtMidpoint)
{
    // A period lasts 80 frames, so the block holds ten of them and reaches its full peak many
    // times. The sine structure is used for the silent source as well.
    auto info = SineInfo(GeneratorFormat(AudioCodecType::PCM8FixedU, 8000, 2), 800, 100, 0.5f);
    const auto silence = media::CreateAudioStreamGenerator(AudioGeneratorType::DigitalZero, &info);
    const media::MediaBuffer quiet = silence->GetMediaData();
    ASSERT_TRUE(quiet.audioBuffer);
    // Raw bytes are checked because unsigned 8-bit audio is silent at 128, while zero bytes would
    // be the lowest level.
    const unsigned char* bytes = quiet.audioBuffer->GetMemoryPtr();
    EXPECT_TRUE(std::all_of(bytes, bytes + quiet.audioBuffer->GetDataSize(),
                            [](unsigned char b) { return b == 128; }));

    const auto sine = media::CreateAudioStreamGenerator(AudioGeneratorType::SinusTone, &info);
    const std::vector<double> x = PullSamples(*sine, 1);
    ASSERT_EQ(x.size(), 800u);
    double peak = 0;
    for (const double v : x) {
        peak = std::max(peak, std::abs(v));
    }
    // One step of 8-bit audio is 1/128, about 0.0078, so the tolerance has to be wider than in the
    // finer formats.
    EXPECT_NEAR(peak, 0.5, 0.01);
    EXPECT_NEAR(x[20], 0.5, 0.01);  // a quarter period of 100 Hz at 8000 Hz
}

TEST(AudioStreamGenerator, CroockedSineRepeatsOneBlock)
{
    // Frequency 0 means 1000 Hz: 1024 frames at 48000 Hz hold 21.33 periods, so every join jumps.
    auto info = SineInfo(GeneratorFormat(AudioCodecType::PCM32Float, 48000, 2), 1024, 0, 0.5f);
    const auto source = media::CreateAudioStreamGenerator(AudioGeneratorType::CroockedSinusTone, &info);
    const std::vector<double> x = PullSamples(*source, 3);
    ASSERT_EQ(x.size(), 3072u);
    EXPECT_EQ(x[0], 0.0);
    // Blocks two and three must equal the first bit for bit: the phase starts again at 0 with each
    // block.
    EXPECT_TRUE(std::equal(x.begin(), x.begin() + 1024, x.begin() + 1024));
    EXPECT_TRUE(std::equal(x.begin(), x.begin() + 1024, x.begin() + 2048));
    EXPECT_NEAR(x[12], 0.5, 1e-6);  // a quarter period of 1000 Hz: the default frequency
    const double steepest = 0.5 * 2 * std::numbers::pi * 1000 / 48000;
    // Frame 1023 stands at 0.3125 of a period, where the sine is about 0.46, and the next block
    // starts at 0. That jump is far above twice the steepest regular step, about 0.13.
    EXPECT_GT(std::abs(x[1024] - x[1023]), 2 * steepest);

    // 1000 Hz, 1024 frames at 16000 Hz: 64 whole periods, no jump.
    info = SineInfo(GeneratorFormat(AudioCodecType::PCM32Float, 16000, 1), 1024, 1000, 0.5f);
    const auto clean = media::CreateAudioStreamGenerator(AudioGeneratorType::CroockedSinusTone, &info);
    const std::vector<double> y = PullSamples(*clean, 2);
    const double step = 0.5 * 2 * std::numbers::pi * 1000 / 16000;
    // The range includes the join at frame 1024. There the sample goes from about -0.19 to 0,
    // within the regular step of about 0.196.
    for (size_t i = 1; i < y.size(); ++i) {
        ASSERT_LE(std::abs(y[i] - y[i - 1]), step * 1.001) << i;
    }
}

TEST(AudioStreamGenerator, WhiteNoiseIsRepeatableBoundedAndCentred)
{
    media::AudioStreamGeneratorInfo info;
    info.format = GeneratorFormat(AudioCodecType::PCM32Float, 48000, 2);
    info.gain = 0.3f;
    const auto a = media::CreateAudioStreamGenerator(AudioGeneratorType::WhiteNoise, &info);
    const std::vector<double> x = PullSamples(*a, 20);
    const auto b = media::CreateAudioStreamGenerator(AudioGeneratorType::WhiteNoise, &info);
    // Two sources made alike must give the same noise, so the sequence may not depend on time or
    // on earlier sources. It also keeps the statistics below from varying between runs.
    EXPECT_EQ(PullSamples(*b, 20), x);
    double sum = 0;
    double peak = 0;
    for (const double v : x) {
        ASSERT_LE(std::abs(v), 0.3 + 1e-6);
        sum += v;
        peak = std::max(peak, std::abs(v));
    }
    // The values lie within 0.3 and there are 20480 of them, so for independent samples the mean
    // should stray by about 0.002 at most; 0.01 leaves ample room.
    EXPECT_NEAR(sum / x.size(), 0.0, 0.01);
    // Without a lower bound on the peak, a source that ignored part of its gain or gave silence
    // would pass as well.
    EXPECT_GT(peak, 0.29);
}

TEST(AudioStreamGenerator, PinkNoiseFallsThreeDecibelsPerOctave)
{
    media::AudioStreamGeneratorInfo info;
    info.format = GeneratorFormat(AudioCodecType::PCM64Float, 48000, 1);
    info.blockSize = 4096;
    const auto source = media::CreateAudioStreamGenerator(AudioGeneratorType::PinkNoise, &info);
    const int segments = 24;
    const std::vector<double> x = PullSamples(*source, segments);
    // Width of one frequency bin, about 11.7 Hz, for a segment of 4096 frames.
    const double bin = 48000.0 / 4096;
    std::vector<double> octaves;
    std::vector<double> levels;
    // Seven points, from 100 Hz doubling up to 6400 Hz; 12800 would exceed the limit.
    for (double hz = 100; hz <= 10000; hz *= 2) {
        double p = 0;
        for (int s = 0; s < segments; ++s) {
            for (int k = -2; k <= 2; ++k) {
                // Sums five neighbouring bins over 24 segments, 120 values for each point, since a
                // single bin of noise varies too much. Frequencies are rounded to whole bins: 100
                // Hz is 8.53 bins, so the middle one is bin 9 at about 105.5 Hz.
                p += Power(x, static_cast<size_t>(s) * 4096, 4096, std::round(hz / bin + k) * bin, 48000);
            }
        }
        octaves.push_back(std::log2(hz / 100));
        // The gain only shifts all levels by the same amount, so the slope does not depend on it.
        levels.push_back(10 * std::log10(p));
    }
    // Least-squares slope in dB per octave.
    const double n = static_cast<double>(octaves.size());
    const double mx = std::accumulate(octaves.begin(), octaves.end(), 0.0) / n;
    const double my = std::accumulate(levels.begin(), levels.end(), 0.0) / n;
    double sxy = 0;
    double sxx = 0;
    for (size_t i = 0; i < octaves.size(); ++i) {
        sxy += (octaves[i] - mx) * (levels[i] - my);
        sxx += (octaves[i] - mx) * (octaves[i] - mx);
    }
    // Pink noise has a power density of 1/f. Measured in bands of equal width, each doubling of
    // the frequency halves the power, and 10 * log10(0.5) is about -3 dB.
    EXPECT_NEAR(sxy / sxx, -3.0, 0.75);
}

TEST(AudioStreamGenerator, CountsFramesAndRestartsOnInit)
{
    // Block size 0, so the default of 1024 frames is what the counter must advance by.
    auto info = SineInfo(GeneratorFormat(AudioCodecType::PCM16Fixed, 8000, 1), 0, 440, 0.25f);
    info.streamId = media::MediaStreamID(L"tone");
    for (uint32_t type = 1; type <= 5; ++type) {
        SCOPED_TRACE(type);
        const auto source = media::CreateAudioStreamGenerator(static_cast<AudioGeneratorType>(type), &info);
        // The counter gives the position of a block's first frame: 0 for the first block, then
        // 1024 more each time.
        for (int64_t expected : {0, 1024, 2048}) {
            const media::MediaBuffer block = source->GetMediaData();
            ASSERT_TRUE(block.audioBuffer);
            EXPECT_EQ(block.audioBuffer->GetAudioPositionCounter(), expected);
            EXPECT_EQ(block.audioBuffer->GetAudioPosition().GetSampleRate(), 8000u);
            EXPECT_EQ(block.audioBuffer->GetNumPcmSamples(), 1024);
            EXPECT_EQ(block.streamId, info.streamId);
        }
        // The same parameters again, yet the count starts over: a successful Init restarts the
        // source.
        ASSERT_TRUE(source->Init(info));
        EXPECT_EQ(source->GetMediaData().audioBuffer->GetAudioPositionCounter(), 0);
    }
}

// Each type can be made with a planar format, but type 3, digital silence, is the one that
// delivers blocks; the others yield empty ones.
TEST(AudioStreamGenerator, PlanarFormatServesOnlySilence)
{
    auto info = SineInfo(GeneratorFormat(AudioCodecType::PCM32FloatP, 48000, 2), 64, 440, 0.5f);
    for (uint32_t type = 1; type <= 5; ++type) {
        const auto source = media::CreateAudioStreamGenerator(static_cast<AudioGeneratorType>(type), &info);
        ASSERT_TRUE(source);
        const media::MediaBuffer block = source->GetMediaData();
        EXPECT_EQ(block.audioBuffer != nullptr, type == 3) << type;
        if (block.audioBuffer) {
            const unsigned char* bytes = block.audioBuffer->GetMemoryPtr();
            // 64 frames of 2 channels at 4 bytes each, 512 bytes over both planes.
            EXPECT_EQ(block.audioBuffer->GetDataSize(), 64u * 2 * 4);
            EXPECT_TRUE(std::all_of(bytes, bytes + block.audioBuffer->GetDataSize(),
                                    [](unsigned char b) { return b == 0; }));
        }
    }
}

TEST(AudioStreamGenerator, InitErrorsNameTheSourceAndKeepTheEarlierSetUp)
{
    const auto good = SineInfo(GeneratorFormat(AudioCodecType::PCM32Float, 8000, 1), 100, 440, 0.5f);
    // The bare base type, which none of the sources accepts as a parameter structure.
    media::BaseParamStruct other;
    media::AudioStreamGeneratorInfo plain;  // wrong only for the two sine sources
    auto planar = SineInfo(GeneratorFormat(AudioCodecType::PCM32FloatP, 8000, 1), 100, 440, 0.5f);
    auto invalid = SineInfo(GeneratorFormat(AudioCodecType::PCM32Float, 0, 1), 100, 440, 0.5f);
    auto negative = SineInfo(nullptr, -1, 440, 0.5f);
    // One frame more than ten seconds at 8000 Hz.
    auto huge = SineInfo(GeneratorFormat(AudioCodecType::PCM32Float, 8000, 1), 80001, 440, 0.5f);
    auto nanGain = SineInfo(nullptr, 100, 440, std::numeric_limits<float>::quiet_NaN());
    auto infGain = SineInfo(nullptr, 100, 440, std::numeric_limits<float>::infinity());
    // A pointer to the base type, so that structures of every kind fit in one table.
    struct BadCase
    {
        media::BaseParamStruct* params;
        const wchar_t* what;  // "structure" or "format"
    };
    const BadCase bad[] = {{&other, L"structure"},   {&plain, L"structure"},    {&planar, L"format"},
                           {&invalid, L"format"},    {&negative, L"structure"}, {&huge, L"structure"},
                           {&nanGain, L"structure"}, {&infGain, L"structure"}};
    const struct
    {
        uint32_t type;
        const wchar_t* name;
    } sources[] = {{1, L"BaseAudioGenerator"},
                   {2, L"CroockedSinusToneAudioGenerator"},
                   {3, L"DigitalZeroAudioGenerator"},
                   {4, L"BaseAudioGenerator"},
                   {5, L"BaseAudioGenerator"}};
    for (const auto& s : sources) {
        for (const BadCase& c : bad) {
            if ((s.type == 3 && c.params == &planar) || (s.type > 2 && c.params == &plain)) {
                continue;  // silence takes planar formats; only the sine sources need a frequency
            }
            // The factory takes a pointer to a structure it may change, so it gets its own copy
            // instead of the const original.
            auto info = good;
            const auto source =
                media::CreateAudioStreamGenerator(static_cast<AudioGeneratorType>(s.type), &info);
            ASSERT_TRUE(source);
            // Moves the counter on by one block of 100 frames. The check at the end of the loop
            // needs this to tell a source that kept running from one that was restarted.
            source->GetMediaData();
            const ErrInfo err = source->Init(*c.params);
            ASSERT_FALSE(err) << s.type;
            // Builds, for example, "Wrong format parameter for BaseAudioGenerator::Init()" for
            // type 1 with a planar format.
            std::wstring expected =
                std::wstring(L"Wrong ") +
                (std::wstring(c.what) == L"format" ? L"format parameter" : L"parameter structure") + L" for ";
            // The sine source checks the kind of its structure before the common steps.
            const bool sineKind = s.type == 1 && (c.params == &plain || c.params == &other);
            expected += std::wstring(sineKind ? L"SinusToneAudioGenerator" : s.name) + L"::Init()";
            EXPECT_TRUE(HasText(err, expected.c_str())) << s.type;
            err.Silent();
            const media::MediaBuffer block = source->GetMediaData();
            ASSERT_TRUE(block.audioBuffer);
            EXPECT_EQ(block.audioBuffer->GetNumPcmSamples(), 100);
            // 100 and not 0: the failed Init left the position alone as well as the format and
            // block size.
            EXPECT_EQ(block.audioBuffer->GetAudioPositionCounter(), 100);
        }
    }
}

TEST(AudioStreamGenerator, SteadyStateAllocatesNothingWhenBlocksAreReleased)
{
    auto info = SineInfo(GeneratorFormat(AudioCodecType::PCM8FixedU, 48000, 2), 480, 440, 0.5f);
    info.streamId = media::MediaStreamID(L"s");
    for (const AudioCodecType type : {AudioCodecType::PCM32Float, AudioCodecType::PCM8FixedU}) {
        info.format = GeneratorFormat(type, 48000, 2);
        for (uint32_t kind = 1; kind <= 5; ++kind) {
            SCOPED_TRACE(kind);
            const auto source =
                media::CreateAudioStreamGenerator(static_cast<AudioGeneratorType>(kind), &info);
            // Two pulls before counting let the source allocate what it keeps for later blocks.
            source->GetMediaData();
            source->GetMediaData();
            const uint64_t before = quillon_test::AllocationsOfThisThread();
            for (int i = 0; i < 10000; ++i) {
                // The block is released at the end of each round, before the next pull. Keeping it
                // would force the source to take new memory.
                const media::MediaBuffer block = source->GetMediaData();
                if (!block.audioBuffer) {
                    break;
                }
            }
            EXPECT_EQ(quillon_test::AllocationsOfThisThread() - before, 0u);
        }
    }
}

TEST(AudioStreamGenerator, HeldBlockIsNeverOverwritten)
{
    auto info = SineInfo(GeneratorFormat(AudioCodecType::PCM32Float, 48000, 1), 100, 440, 0.5f);
    const auto source = media::CreateAudioStreamGenerator(AudioGeneratorType::SinusTone, &info);
    const media::MediaBuffer first = source->GetMediaData();
    // A copy of the samples taken before the second pull, to compare with afterwards.
    const std::vector<double> kept = Samples(first);
    const media::MediaBuffer second = source->GetMediaData();
    // The first block is still held here, so the source may not hand out the same buffer again.
    EXPECT_NE(first.audioBuffer.get(), second.audioBuffer.get());
    EXPECT_EQ(Samples(first), kept);
    // The position belongs to the block too and must not move on with the source.
    EXPECT_EQ(first.audioBuffer->GetAudioPositionCounter(), 0);
}
