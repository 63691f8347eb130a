// MP3 and MP2 files (bare, or MP3 inside a WAVE file) made by lame and ffmpeg, opened by path and played
// through the whole chain (decode, channel mixing, resampling, conversion), against ffmpeg's float decoding
// of the same files.
#include "mediafiles/mpeg_v1_audio_file.h"

#include "mediafiles/mpeg_file_support.h"
#include "processors/chain_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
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

    static void SetUpTestSuite() { folder = new file_fixtures::TempFolder(); }
    static void TearDownTestSuite()
    {
        sources.clear();
        delete folder;
        folder = nullptr;
    }
    void SetUp() override { media::impl::SetMediaMetadataCreator(mediafiles_test::CreateEmptyMetadata); }
    void TearDown() override { media::impl::SetMediaMetadataCreator(nullptr); }

    static std::string Path(const std::string& name) { return (*folder / name).string(); }

    // A file by name, made with its reference on first use, so that each test makes only what it plays.
    static const Source& Get(const std::string& key)
    {
        if (const auto found = sources.find(key); found != sources.end()) {
            return found->second;
        }
        // A sweep on the left and pink noise on the right: every frame differs from its neighbours, and
        // the noise keeps the bit reservoir busy.
        const std::string wav = Path("source.wav");
        const std::string tone = Path("tone.wav");
        const std::string name = key + (key == "mp2" ? ".mp2" : key == "wav" ? ".wav" : ".mp3");
        const std::string out = Quote(Path(name));
        const struct
        {
            const char* key;
            const char* input;
            std::string command;
            unsigned rate;
            unsigned channels;
        } recipes[] = {
            {"cbr", "source", "lame --quiet -t -b 128 " + Quote(wav) + " " + out, 44100, 2},
            {"vbr", "source", "lame --quiet -t -V 2 " + Quote(wav) + " " + out, 44100, 2},
            {"mp2", "source",
             "ffmpeg -v error -y -i " + Quote(wav) + " -ar 48000 -c:a mp2 -b:a 192k -f mp2 " + out, 48000, 2},
            // MP3 inside a WAVE file.
            {"wav", "source",
             "ffmpeg -v error -y -i " + Quote(wav) + " -c:a libmp3lame -b:a 128k -f wav " + out, 44100, 2},
            {"mono", "source", "lame --quiet -t -m m -b 64 " + Quote(wav) + " " + out, 44100, 1},
            {"tone", "tone", "lame --quiet -t -b 128 " + Quote(tone) + " " + out, 44100, 2},
        };
        for (const auto& r : recipes) {
            if (r.key != key) {
                continue;
            }
            const bool source = std::string(r.input) == "source";
            const std::string& input = source ? wav : tone;
            if (!std::filesystem::exists(input)) {
                EXPECT_TRUE(Shell("sox -R -q -n -r 44100 -c 2 -b 16 " + Quote(input) + " synth " +
                                  (source ? "6 sine 220-3520 pinknoise" : "2 sine 440") + " vol 0.5"))
                    << "sox is needed: run scripts/install-deps";
            }
            EXPECT_TRUE(Shell(r.command)) << "lame and ffmpeg are needed: run scripts/install-deps";
            Source made{Path(name), ReferenceFloats(Path(name), Path("ref.f32")), r.rate, r.channels};
            EXPECT_FALSE(made.reference.empty()) << key;
            return sources[key] = std::move(made);
        }
        ADD_FAILURE() << "no recipe for " << key;
        return sources[key];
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
    static inline std::map<std::string, Source> sources;
};

TEST_F(MpegPlayback, PlaysToFloatAsTheReferenceDecodes)
{
    for (const char* key : {"cbr", "vbr", "mp2", "wav"}) {
        SCOPED_TRACE(key);
        const Source& source = Get(key);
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
    const Source& source = Get("mono");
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
    const Source& source = Get("cbr");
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
    const Source& source = Get("tone");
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
    const Source& source = Get("cbr");
    auto file = OpenStreaming(source, AudioCodecType::PCM32Float, 44100, 2);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->SetMediaPosition(5.0));
    ExpectFirstBufferAt(*file, source.reference, 2, 220500);
}

// Random targets in random order (so both forwards and backwards), given as seconds, as a 48 kHz position
// and as a video position; each lands on its sample, rounded down to the file's rate.
TEST_F(MpegPlayback, SeeksLandExactlyOnRandomTargets)
{
    for (const char* key : {"cbr", "vbr", "mp2", "wav"}) {
        SCOPED_TRACE(key);
        const Source& source = Get(key);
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

// The bare MPEG kind and the WAVE kind (here with MPEG inside) position through the same code: a video
// position at a frame period of its own is aligned at the stream's rate in both, a time past the end goes
// to the end, and a position without a rate is refused without moving the stream.
TEST_F(MpegPlayback, BothFileKindsPositionAlike)
{
    for (const char* key : {"cbr", "wav"}) {
        SCOPED_TRACE(key);
        const Source& source = Get(key);
        auto file = OpenStreaming(source, AudioCodecType::PCM32Float, source.rate, source.channels);
        ASSERT_NE(file, nullptr);
        ASSERT_TRUE(file->SetMediaPosition(media::VideoPosition(45, {1, 30})));
        const media::MediaBuffer first = file->GetMediaData();
        ASSERT_NE(first.audioBuffer, nullptr);
        ASSERT_EQ(first.audioBuffer->GetAudioPositionCounter(), 66150);
        const SampleCounter next = 66150 + first.audioBuffer->GetNumPcmSamples();

        EXPECT_FALSE(file->SetMediaPosition(media::AudioPosition(10, 0)));
        ASSERT_NO_FATAL_FAILURE(ExpectFirstBufferAt(*file, source.reference, source.channels, next));

        EXPECT_TRUE(file->SetMediaPosition(100.0));
        EXPECT_EQ(PlayToEnd(*file).frames, 0);
    }
}

// A header of another stream (MPEG-2, 26 bytes long) planted so that it ends where a true frame begins
// makes a run of three frames with the two after it; a seek that estimates its way there must still start
// at the true frame.
TEST_F(MpegPlayback, SeekPassesOverAFalseHeaderEndingAtTheTargetFrame)
{
    std::string bytes = file_fixtures::ReadFile(Get("cbr").path);
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 417 + ((uint8_t(bytes[at + 2]) >> 1) & 1)) {
        ASSERT_EQ(uint8_t(bytes[at]), 0xFF) << "frame " << starts.size();
        starts.push_back(at);
    }
    const std::size_t frame = 100;
    bytes.replace(starts[frame] - 26, 4, "\xFF\xF3\x10\xC4");
    const std::string path = Path("planted.mp3");
    file_fixtures::WriteFile(path, bytes);

    auto file = Open(path);
    ASSERT_NE(file, nullptr);
    auto* parser = dynamic_cast<media::MpegV1AudioFile&>(*file).GetParser();
    ASSERT_TRUE(parser->SetSamplePos(SampleCounter(frame * 1152)));
    const media::AudioBufferPtr delivered = parser->GetMpegAudioFrame();
    ASSERT_NE(delivered, nullptr);
    EXPECT_EQ(delivered->GetAudioPositionCounter(), SampleCounter(frame * 1152));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(delivered->GetMemoryPtr()), delivered->GetDataSize()),
              bytes.substr(starts[frame], starts[frame + 1] - starts[frame]));
}

}  // namespace
