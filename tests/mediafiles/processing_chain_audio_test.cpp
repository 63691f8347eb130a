// Audio through built chains, against a generator and against ffmpeg's decoding of an MP3 file.
#include "mediafiles/audio_pcm_preroller.h"
#include "mediafiles/chain_buffers.h"
#include "mediafiles/processing_chain.h"

#include "codecs/mpeg/mpeg_frame_header.h"
#include "common/file_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace mediafiles_test;
using media::MediaStreamID;
using T = AudioCodecType;

// What one Pull call collected. Tests check format first: it stays null when no audio came, while
// contiguous would still be true.
struct Pulled
{
    // With two channels, frame f has its left value at 2 * f and its right one at 2 * f + 1.
    std::vector<double> values;  // interleaved
    SampleCounter frames = 0;
    // True as long as each buffer starts where the one before it ended.
    bool contiguous = true;
    std::shared_ptr<const media::AudioFormat> format;
};

// Pulls until the chain's end of data or until frames frames came out.
Pulled Pull(media::IMediaSource& chain, SampleCounter limit = 1 << 30)
{
    Pulled out;
    SampleCounter expected = 0;
    // The limit is tested between buffers and a buffer is added whole, so frames may exceed it.
    // The cap on rounds keeps a chain that never ends its data, or returns empty buffers, from
    // hanging the test.
    for (int i = 0; i < 100000 && out.frames < limit; ++i) {
        const media::MediaBuffer b = chain.GetMediaData();
        if (!b.audioBuffer) {
            break;
        }
        const media::AudioBuffer& a = *b.audioBuffer;
        if (!out.format) {
            out.format = a.GetAudioFormatPtr();
            // The first buffer sets the starting point, so a stream need not begin at position 0.
            expected = a.GetAudioPositionCounter();
        }
        // Once a gap or an overlap is seen, the flag stays false.
        out.contiguous = out.contiguous && a.GetAudioPositionCounter() == expected;
        expected = a.GetAudioPositionCounter() + a.GetNumPcmSamples();
        const auto v = Values(a);
        out.values.insert(out.values.end(), v.begin(), v.end());
        out.frames += a.GetNumPcmSamples();
    }
    return out;
}

// The sine's amplitude of 0.3 leaves room for the fold-down: 1.707 * 0.3 is about 0.51, so the
// output does not clip.
TEST(AudioThroughChain, SixChannelsFoldDownToStereoSixteenBit)
{
    auto source = std::make_shared<SineSource>(kStream, T::PCM16Fixed, 6, 48000, 480, 1000.0, 0.3);
    const auto chain = media::CreateAudioProcessingChain(Format(T::PCM16Fixed, 6), Format(T::PCM16Fixed, 2),
                                                         kStream, source);
    ASSERT_TRUE(chain.success);
    const Pulled out = Pull(*chain.source, 4800);
    ASSERT_TRUE(out.format);
    EXPECT_EQ(out.format->GetCodecType(), T::PCM16Fixed);
    EXPECT_EQ(out.format->GetNumberOfChannels(), 2u);
    EXPECT_EQ(out.frames, 4800);
    EXPECT_TRUE(out.contiguous);
    // Every channel carries the same sine: front plus 0.707 times the centre channels' mean.
    for (SampleCounter f = 0; f < out.frames; ++f) {
        // The source delivers 16-bit samples, so the expected input is rounded to the same steps
        // before it is scaled.
        const double in =
            std::round(0.3 * std::sin(2 * std::numbers::pi * 1000.0 * f / 48000) * 32767) / 32767;
        // 3e-4 is about ten 16-bit steps of 1/32767, which leaves room for rounding on the way.
        ASSERT_NEAR(out.values[2 * f], 1.707 * in, 3e-4) << f;
        // Both sides are fed the same values, so they must agree exactly, with no tolerance.
        ASSERT_EQ(out.values[2 * f], out.values[2 * f + 1]) << f;
    }
}

TEST(AudioThroughChain, MonoToStereoAndUpsampledFloat)
{
    auto source = std::make_shared<SineSource>(kStream, T::PCM16Fixed, 1, 44100, 441, 440.0, 0.5);
    const auto chain = media::CreateAudioProcessingChain(Format(T::PCM16Fixed, 1, 44100),
                                                         Format(T::PCM32Float, 2, 48000), kStream, source);
    ASSERT_TRUE(chain.success);
    const Pulled out = Pull(*chain.source, 48000);
    ASSERT_TRUE(out.format);
    EXPECT_EQ(out.format->GetCodecType(), T::PCM32Float);
    EXPECT_EQ(out.format->GetNumberOfChannels(), 2u);
    EXPECT_EQ(out.format->GetSampleFrequency(), 48000u);
    EXPECT_TRUE(out.contiguous);
    // Not an exact count, because Pull adds its last buffer whole and can go past the limit.
    ASSERT_GE(out.frames, 48000);
    std::vector<double> left, right;
    for (SampleCounter f = 0; f < out.frames; ++f) {
        left.push_back(out.values[2 * f]);
        right.push_back(out.values[2 * f + 1]);
    }
    // Both channels come from one mono signal, so any difference would come from the conversion
    // itself.
    EXPECT_EQ(left, right);
    EXPECT_GT(ToneSnrDb(left, 440.0, 48000, 4800), 60.0);
    // 44100 frames in became 48000 out, within one source block.
    EXPECT_NEAR(static_cast<double>(source->NextPosition()) * 48000 / 44100, 48000.0,
                48000.0 / 44100 * 441 * 2);
}

// An MP3 file made by ffmpeg's LAME encoder without an info tag, its frames, and ffmpeg's decoding of it.
class Mp3File : public ::testing::Test
{
protected:
    // Runs once for the suite, so the encoding and decoding are shared by its tests through the
    // static members.
    static void SetUpTestSuite()
    {
        folder = new file_fixtures::TempFolder();
        const std::string mp3 = (*folder / "x.mp3").string();
        const std::string raw = (*folder / "x.f32").string();
        const std::string make =
            "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 "
            "-ac 2 -c:a libmp3lame -b:a 128k -write_xing 0 " +
            mp3 + " && ffmpeg -v error -y -i " + mp3 + " -f f32le " + raw;
        // The && makes the exit status zero only when both the encode and the decode succeeded.
        ok = std::system(make.c_str()) == 0;
        if (!ok) {
            return;
        }
        std::ifstream in(mp3, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        std::ifstream r(raw, std::ios::binary);
        // Braces are needed: with parentheses this line could be parsed as a function declaration.
        const std::string ref{std::istreambuf_iterator<char>(r), std::istreambuf_iterator<char>()};
        // An f32le sample takes 4 bytes; copying them straight into floats relies on a
        // little-endian host.
        reference.resize(ref.size() / 4);
        std::memcpy(reference.data(), ref.data(), reference.size() * 4);
    }
    // The folder is created before ffmpeg runs, so it has to be freed even when the tests were
    // skipped.
    static void TearDownTestSuite()
    {
        delete folder;
        folder = nullptr;
    }

    // Hands out the file's frames one by one, cut at the frame headers, then end of data.
    static std::shared_ptr<QueueSource> Frames()
    {
        auto source = std::make_shared<QueueSource>();
        const auto format = Format(T::MP3, 2, 44100);
        SampleCounter position = 0;
        // The step is left to the body: one byte when no frame starts here, a whole frame when one
        // does. The condition guarantees enough bytes for ParseFrameHeader to read.
        for (size_t at = 0; at + MPEG::kHeaderBytes <= bytes.size();) {
            MPEG::FrameHeader h;
            // Moving on byte by byte finds the first frame behind any leading tag. The size check
            // keeps a truncated last frame from being read past the end of the data.
            if (!MPEG::ParseFrameHeader(&bytes[at], h) || at + h.FrameBytes > bytes.size()) {
                ++at;
                continue;
            }
            media::MediaBuffer b;
            b.audioBuffer = media::AudioBuffer::Allocate(format, static_cast<unsigned long>(h.FrameBytes));
            std::memcpy(b.audioBuffer->GetMemoryPtr(), &bytes[at], h.FrameBytes);
            b.audioBuffer->SetAudioPositionCounter(position);
            b.streamId = kStream;
            source->queue.push_back(b);
            // Positions count samples per channel, not bytes. At 44100 Hz an MP3 frame holds 1152,
            // so the buffers start at 0, 1152, 2304 and so on.
            position += h.SamplesPerFrame;
            at += h.FrameBytes;
        }
        return source;
    }

    // Skipping from SetUp keeps the test body from running on empty data when ffmpeg could not
    // make the files.
    void SetUp() override
    {
        if (!ok) {
            GTEST_SKIP() << "ffmpeg with libmp3lame is needed";
        }
    }

    // Static because gtest builds a new fixture object for each test, while these must outlive
    // them all.
    static inline file_fixtures::TempFolder* folder = nullptr;
    static inline bool ok = false;
    static inline std::vector<unsigned char> bytes;
    static inline std::vector<float> reference;  // interleaved stereo
};

TEST_F(Mp3File, DecodesToFloatAsFfmpegDoes)
{
    auto frames = Frames();
    const auto chain = media::CreateAudioProcessingChain(
        Format(T::MP3, 2, 44100), Format(T::PCM32Float, 2, 44100), kStream, frames->source);
    ASSERT_TRUE(chain.success);
    const Pulled out = Pull(*chain.source);
    ASSERT_TRUE(out.format);
    EXPECT_EQ(out.format->GetCodecType(), T::PCM32Float);
    EXPECT_TRUE(out.contiguous);
    // Equal sizes mean the chain neither adds nor loses samples at the start or the end compared
    // with ffmpeg.
    EXPECT_EQ(out.values.size(), reference.size());
    // A size mismatch above does not stop the test, so the comparison is bounded by the shorter of
    // the two.
    const size_t n = std::min(out.values.size(), reference.size());
    size_t worst = 0;
    double worstError = 0;
    for (size_t i = 0; i < n; ++i) {
        // Only the largest deviation is kept, so a failure gives one message with its index
        // instead of one per sample. The index counts interleaved values, not frames.
        const double e = std::abs(out.values[i] - reference[i]);
        if (e > worstError) {
            worstError = e;
            worst = i;
        }
    }
    EXPECT_LE(worstError, 1e-4) << "at sample " << worst;
}

TEST_F(Mp3File, ResamplesToSixteenBitAtTheToneFrequency)
{
    auto frames = Frames();
    const auto chain = media::CreateAudioProcessingChain(
        Format(T::MP3, 2, 44100), Format(T::PCM16Fixed, 2, 48000), kStream, frames->source);
    ASSERT_TRUE(chain.success);
    const Pulled out = Pull(*chain.source);
    ASSERT_TRUE(out.format);
    EXPECT_EQ(out.format->GetCodecType(), T::PCM16Fixed);
    EXPECT_EQ(out.format->GetSampleFrequency(), 48000u);
    // The reference is interleaved stereo, so half its length is the number of frames.
    const double inFrames = reference.size() / 2.0;
    // Within one output block of the rate ratio.
    EXPECT_NEAR(static_cast<double>(out.frames), inFrames * 48000 / 44100, 2048) << out.frames;
    // The strongest bin of a plain DFT over one second in the middle lies at 440 Hz.
    std::vector<double> left;
    // Skips the first half second and takes the left channel for one second. Over that span every
    // whole-number frequency completes whole cycles, so the tone does not leak into the other bins
    // tested.
    for (SampleCounter f = 24000; f < 72000 && f < out.frames; ++f) {
        left.push_back(out.values[2 * f]);
    }
    // Output shorter than 72000 frames would leave a partial window, so the test stops here.
    ASSERT_EQ(left.size(), 48000u);
    double best = 0;
    int bestHz = 0;
    // The 10 Hz grid includes 440. If samples were passed on at 44100 Hz but labelled 48000, the
    // tone would appear near 440 * 48000 / 44100, about 479 Hz, and the 480 bin would win.
    for (int hz = 50; hz <= 2000; hz += 10) {
        std::complex<double> sum;
        for (size_t i = 0; i < left.size(); ++i) {
            sum += left[i] * std::polar(1.0, -2 * std::numbers::pi * hz * static_cast<double>(i) / 48000);
        }
        // Comparing magnitudes makes the result independent of the tone's phase.
        if (std::abs(sum) > best) {
            best = std::abs(sum);
            bestHz = hz;
        }
    }
    EXPECT_EQ(bestHz, 440);
}

// The cut depends on the positions set in Frames() being carried through the decoder, since the
// preroller sees only decoded buffers.
TEST_F(Mp3File, PrerollerBehindTheDecoderCutsAtTheTarget)
{
    auto frames = Frames();
    // The decoder alone, then the preroller behind it, as a file channel inserts it.
    const auto chain = media::CreateAudioProcessingChain(
        Format(T::MP3, 2, 44100), Format(T::PCM32Float, 2, 44100), kStream, frames->source);
    ASSERT_TRUE(chain.success);
    auto preroller = media::CreateAudioPcmPrerollProcessor();
    preroller->ConnectMediaSource(chain.source);
    preroller->SelectStreamToProcess(kStream, media::MediaType::Audio);
    // Not a multiple of 1152: 10 * 1152 = 11520, so the target lies 825 samples into the eleventh
    // frame and a cut on a frame boundary would miss it.
    const SampleCounter target = 12345;
    preroller->ResetPreroll(target);
    const media::MediaBuffer first = preroller->GetMediaData();
    ASSERT_TRUE(first.audioBuffer);
    EXPECT_EQ(first.audioBuffer->GetAudioPositionCounter(), target);
    const auto v = Values(*first.audioBuffer);
    ASSERT_GE(v.size(), 2u);
    // The reference is interleaved, so frame 12345 has its left value at index 24690 and its right
    // one at 24691. Matching both shows that the samples were cut along with the position.
    EXPECT_NEAR(v[0], reference[2 * target], 1e-4);
    EXPECT_NEAR(v[1], reference[2 * target + 1], 1e-4);
}

}  // namespace
