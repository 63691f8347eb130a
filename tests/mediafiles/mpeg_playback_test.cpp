// MP3 and MP2 files made by lame and ffmpeg, opened by path and played through the whole chain (decode,
// channel mixing, resampling, conversion), against ffmpeg's float decoding of the same files.
#include "mediafiles/mpeg_v1_audio_file.h"

#include "mediafiles/mpeg_file_support.h"
#include "processors/chain_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace mpeg_test;
using media::AudioCodecType;
using media::SampleCounter;

class MpegPlayback : public ::testing::Test
{
protected:
    struct Source
    {
        std::string path;
        std::vector<float> reference;
        unsigned rate = 0;
        unsigned channels = 0;
    };

    static void SetUpTestSuite()
    {
        folder = new file_fixtures::TempFolder();
        const std::string wav = Path("source.wav");
        const std::string tone = Path("tone.wav");
        // A sweep on the left and pink noise on the right: every frame differs from its neighbours, and
        // the noise keeps the bit reservoir busy.
        ok = Shell("sox -q -n -r 44100 -c 2 -b 16 " + Quote(wav) +
                   " synth 8 sine 220-3520 pinknoise vol 0.5") &&
             Shell("sox -q -n -r 44100 -c 2 -b 16 " + Quote(tone) + " synth 4 sine 440 vol 0.5") &&
             Make("cbr", "cbr.mp3", "lame --quiet -t -b 128 " + Quote(wav) + " " + Quote(Path("cbr.mp3")),
                  44100, 2) &&
             Make("vbr", "vbr.mp3", "lame --quiet -t -V 2 " + Quote(wav) + " " + Quote(Path("vbr.mp3")),
                  44100, 2) &&
             Make("mp2", "x.mp2",
                  "ffmpeg -v error -y -i " + Quote(wav) + " -ar 48000 -c:a mp2 -b:a 192k -f mp2 " +
                      Quote(Path("x.mp2")),
                  48000, 2) &&
             Make("mono", "mono.mp3",
                  "lame --quiet -t -m m -b 64 " + Quote(wav) + " " + Quote(Path("mono.mp3")), 44100, 1) &&
             Make("tone", "tone.mp3", "lame --quiet -t -b 128 " + Quote(tone) + " " + Quote(Path("tone.mp3")),
                  44100, 2);
    }
    static void TearDownTestSuite()
    {
        sources.clear();
        delete folder;
        folder = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(ok) << "lame, sox and ffmpeg are needed: run scripts/install-deps";
        media::impl::SetMediaMetadataCreator(mediafiles_test::CreateEmptyMetadata);
    }
    void TearDown() override { media::impl::SetMediaMetadataCreator(nullptr); }

    static std::string Path(const std::string& name) { return (*folder / name).string(); }
    static bool Make(const std::string& key, const std::string& name, const std::string& command,
                     unsigned rate, unsigned channels)
    {
        if (!Shell(command)) {
            return false;
        }
        Source source{Path(name), ReferenceFloats(Path(name), Path("ref.f32")), rate, channels};
        if (source.reference.empty()) {
            return false;
        }
        sources[key] = std::move(source);
        return true;
    }

    // The file opened and set up to stream in the given PCM layout.
    static std::shared_ptr<media::IMediaFile> OpenStreaming(const Source& source, AudioCodecType type,
                                                            unsigned rate, unsigned channels)
    {
        auto file = Open(source.path);
        EXPECT_NE(file, nullptr) << source.path;
        if (file &&
            !file->SetupAudioStreaming(0, mediafiles_test::AudioFormatOf(type, rate, channels), L"s")) {
            ADD_FAILURE() << "streaming set-up refused";
            return nullptr;
        }
        return file;
    }

    static inline file_fixtures::TempFolder* folder = nullptr;
    static inline bool ok = false;
    static inline std::map<std::string, Source> sources;
};

TEST_F(MpegPlayback, PlaysToFloatAsTheReferenceDecodes)
{
    for (const char* key : {"cbr", "vbr", "mp2"}) {
        SCOPED_TRACE(key);
        const Source& source = sources.at(key);
        auto file = OpenStreaming(source, AudioCodecType::PCM32Float, source.rate, source.channels);
        ASSERT_NE(file, nullptr);
        const Played played = PlayToEnd(*file);
        EXPECT_EQ(played.first, 0);
        EXPECT_TRUE(played.contiguous);
        ASSERT_EQ(played.samples.size(), source.reference.size());
        EXPECT_EQ(played.frames, file->GetOriginAudioDuration(0).GetCounter());
        for (std::size_t i = 0; i < played.samples.size(); ++i) {
            ASSERT_NEAR(played.samples[i], source.reference[i], 1e-4) << "sample " << i;
        }
    }
}

TEST_F(MpegPlayback, MonoPlaysInBothChannelsOfStereo)
{
    const Source& source = sources.at("mono");
    auto file = OpenStreaming(source, AudioCodecType::PCM32Float, 44100, 2);
    ASSERT_NE(file, nullptr);
    const Played played = PlayToEnd(*file);
    EXPECT_TRUE(played.contiguous);
    ASSERT_EQ(played.samples.size(), 2 * source.reference.size());
    for (std::size_t i = 0; i < source.reference.size(); ++i) {
        ASSERT_NEAR(played.samples[2 * i], source.reference[i], 1e-4) << "frame " << i;
        ASSERT_EQ(played.samples[2 * i], played.samples[2 * i + 1]) << "frame " << i;
    }
}

// The decoder writes 16-bit samples itself, rounding to the nearest step.
TEST_F(MpegPlayback, PlaysTo16BitWithinOneStepOfTheReference)
{
    const Source& source = sources.at("cbr");
    auto file = OpenStreaming(source, AudioCodecType::PCM16Fixed, 44100, 2);
    ASSERT_NE(file, nullptr);
    const Played played = PlayToEnd(*file);
    EXPECT_TRUE(played.contiguous);
    ASSERT_EQ(played.samples.size(), source.reference.size());
    for (std::size_t i = 0; i < played.samples.size(); ++i) {
        const double expected = std::clamp(std::nearbyint(source.reference[i] * 32768.0), -32768.0, 32767.0);
        ASSERT_LE(std::abs(played.samples[i] * 32768.0 - expected), 1.0) << "sample " << i;
    }
}

TEST_F(MpegPlayback, ResamplesTo48kHz16BitKeepingLengthAndTone)
{
    const Source& source = sources.at("tone");
    auto file = OpenStreaming(source, AudioCodecType::PCM16Fixed, 48000, 2);
    ASSERT_NE(file, nullptr);
    const Played played = PlayToEnd(*file);
    EXPECT_EQ(played.first, 0);
    EXPECT_TRUE(played.contiguous);
    const double inFrames = double(source.reference.size() / 2);
    EXPECT_NEAR(double(played.frames), inFrames * 48000 / 44100, 2.0);
    std::vector<double> left;
    for (std::size_t i = 0; i < played.samples.size(); i += 2) {
        left.push_back(played.samples[i]);
    }
    // Past the encoder's delay at the start and short of its padding at the end.
    left.resize(left.size() - 4800);
    EXPECT_GT(processors_test::ToneSnrDb(left, 440.0, 48000, 4800), 60.0);
}

// The first buffer after a seek starts at the target and holds the reference's samples from there.
void ExpectFirstBufferAt(media::IMediaFile& file, const std::vector<float>& reference, unsigned channels,
                         SampleCounter target)
{
    const media::MediaBuffer buffer = file.GetMediaData();
    ASSERT_NE(buffer.audioBuffer, nullptr) << "target " << target;
    const auto& audio = *buffer.audioBuffer;
    ASSERT_EQ(audio.GetAudioPositionCounter(), target);
    std::vector<double> samples;
    AppendSamples(audio, samples);
    const std::size_t at = std::size_t(target) * channels;
    ASSERT_LE(at + samples.size(), reference.size()) << "target " << target;
    ASSERT_FALSE(samples.empty());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_NEAR(samples[i], reference[at + i], 1e-4) << "target " << target << " sample " << i;
    }
}

TEST_F(MpegPlayback, SeekToFiveSecondsStartsAtItsSample)
{
    const Source& source = sources.at("cbr");
    auto file = OpenStreaming(source, AudioCodecType::PCM32Float, 44100, 2);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->SetMediaPosition(5.0));
    ExpectFirstBufferAt(*file, source.reference, 2, 220500);
}

// Random targets in random order (so both forwards and backwards), given as seconds, as a 48 kHz position
// and as a video position; each lands on its sample, rounded down to the file's rate.
TEST_F(MpegPlayback, SeeksLandExactlyOnRandomTargets)
{
    for (const char* key : {"cbr", "vbr", "mp2"}) {
        SCOPED_TRACE(key);
        const Source& source = sources.at(key);
        auto file = OpenStreaming(source, AudioCodecType::PCM32Float, source.rate, source.channels);
        ASSERT_NE(file, nullptr);
        const SampleCounter frames = file->GetOriginAudioDuration(0).GetCounter();
        const double seconds = double(frames) / source.rate;
        std::mt19937 random(7);
        for (int i = 0; i < 200; ++i) {
            SampleCounter target = 0;
            switch (i % 3) {
            case 0: {
                const double at = std::uniform_real_distribution<double>(0, seconds)(random);
                ASSERT_TRUE(file->SetMediaPosition(at));
                target = SampleCounter(std::trunc(static_cast<long double>(at) * source.rate));
                break;
            }
            case 1: {
                const SampleCounter at = std::uniform_int_distribution<SampleCounter>(
                    0, SampleCounter(seconds * 48000) - 1)(random);
                ASSERT_TRUE(file->SetMediaPosition(media::AudioPosition(at, 48000)));
                target = at * source.rate / 48000;
                break;
            }
            default: {
                const SampleCounter at =
                    std::uniform_int_distribution<SampleCounter>(0, SampleCounter(seconds * 25) - 1)(random);
                ASSERT_TRUE(file->SetMediaPosition(media::VideoPosition(at, {1, 25})));
                target = at * source.rate / 25;
                break;
            }
            }
            SCOPED_TRACE(::testing::Message() << "seek " << i);
            ASSERT_NO_FATAL_FAILURE(ExpectFirstBufferAt(*file, source.reference, source.channels, target));
        }
    }
}

}  // namespace
