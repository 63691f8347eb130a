#include "rtpio/rtp_loopback_io.h"

#include "media/buffers/audio_buffer.h"
#include "rtpio/rtp_io_factory.h"
#include "rtpio/stretch_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace Network {
namespace {

using media::AudioCodecType;

constexpr unsigned kLoopRate = 8000;
constexpr media::SampleCounter kLoopFrames = 8;  // one 1-ms packet at 8 kHz
constexpr float kUntouched = 9.0f;

RtpIoInfo Info(unsigned channels, AudioCodecType type = AudioCodecType::PCM16Fixed,
               std::optional<uint32_t> frameMs = 1)
{
    RtpIoInfo info;
    info.format = media::AudioFormat(type, kLoopRate, channels);
    info.frameLengthMs = frameMs;
    return info;
}

using stretch_test::ErrorText;

// Channel c, frame i: (c + 1) / 10 + i / 1000.
float Value(unsigned channel, media::SampleCounter frame)
{
    return static_cast<float>(channel + 1) / 10.0f + static_cast<float>(frame) / 1000.0f;
}

// Planar float arrays of the given channels, each frames long plus a guard of untouched samples.
class Arrays
{
public:
    Arrays(unsigned channels, media::SampleCounter frames, media::SampleCounter guard = 0)
        : _frames(frames),
          _data(channels, std::vector<float>(static_cast<size_t>(frames + guard), kUntouched))
    {}
    static Arrays Ramp(unsigned channels, media::SampleCounter frames)
    {
        Arrays arrays(channels, frames);
        for (unsigned c = 0; c < channels; ++c) {
            for (media::SampleCounter i = 0; i < frames; ++i) {
                arrays._data[c][static_cast<size_t>(i)] = Value(c, i);
            }
        }
        return arrays;
    }
    std::vector<float*> Pointers()
    {
        std::vector<float*> pointers;
        for (auto& channel : _data) {
            pointers.push_back(channel.data());
        }
        return pointers;
    }
    const std::vector<float>& operator[](size_t channel) const { return _data[channel]; }

private:
    media::SampleCounter _frames;
    std::vector<std::vector<float>> _data;
};

// What a channel holds: the ramp of a sent channel, silence, or untouched.
std::vector<float> RampOf(unsigned channel, media::SampleCounter frames = kLoopFrames)
{
    std::vector<float> samples;
    for (media::SampleCounter i = 0; i < frames; ++i) {
        samples.push_back(Value(channel, i));
    }
    return samples;
}
std::vector<float> Filled(float value, media::SampleCounter frames = kLoopFrames)
{
    return std::vector<float>(static_cast<size_t>(frames), value);
}

// The samples equal within one 16-bit step, the error of a trip through 16 bits.
void ExpectNear(const std::vector<float>& actual, const std::vector<float>& expected, const char* what)
{
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i], expected[i], 1.0 / 32767) << what << " at " << i;
    }
}

// A 16-bit interleaved buffer of the ramps of every channel.
media::AudioBufferPtr Interleaved16(unsigned channels, media::SampleCounter frames)
{
    auto buffer = media::AudioBuffer::Allocate(
        media::AudioFormat(AudioCodecType::PCM16Fixed, kLoopRate, channels), frames);
    Arrays ramp = Arrays::Ramp(channels, frames);
    std::vector<float*> pointers = ramp.Pointers();
    std::vector<const float*> sources(pointers.begin(), pointers.end());
    EXPECT_EQ(buffer->CopyAudioFromMemoryToBuffer(sources.data(), frames, channels), frames);
    return buffer;
}

// The loop buffer as the vector receive sees it.
std::vector<std::vector<float>> Received(IRtpIo& io, unsigned channels,
                                         media::SampleCounter frames = kLoopFrames)
{
    Arrays arrays(channels, frames);
    io.RecvAudio(arrays.Pointers(), frames);
    std::vector<std::vector<float>> result;
    for (unsigned c = 0; c < channels; ++c) {
        result.push_back(arrays[c]);
    }
    return result;
}

std::shared_ptr<IRtpIo> Make(const std::string& kind, const std::wstring& name = L"")
{
    if (kind == "swap") {
        return RtpIoFactory::CreateSwapIo(name);
    }
    if (kind == "mapped") {
        return RtpIoFactory::CreateMappedIo(name);
    }
    return RtpIoFactory::CreateLoopbackIo(name);
}

TEST(LoopbackIo, InitRefusalsSayWhy)
{
    RtpIoInfo mapShort = Info(2);
    mapShort.mappedChannels = {0};
    RtpIoInfo opusSwap = Info(2, AudioCodecType::OPUS);
    opusSwap.mappedChannels = {0, 1};
    const struct
    {
        const char* kind;
        RtpIoInfo info;
        const wchar_t* text;
    } cases[] = {
        {"loopback", Info(2, AudioCodecType::OPUS),
         L"Can't initialize RtpLoopbackIo with non PCM audio format"},
        {"swap", opusSwap, L"Can't initialize RtpLoopbackIo with non PCM audio format"},
        {"mapped", opusSwap, L"Can't initialize RtpLoopbackIo with non PCM audio format"},
        {"loopback", Info(2, AudioCodecType::PCM16Fixed, std::nullopt),
         L"Can't initialize RtpLoopbackIo with invalid packet length"},
        {"loopback", Info(2, AudioCodecType::PCM16Fixed, 0),
         L"Can't initialize RtpLoopbackIo with invalid packet length"},
        {"swap", Info(3), L"The number of streams must be even for this RtpIo implementation!"},
        {"mapped", mapShort, L"Mapped channels vector can't differ from channels amount"},
    };
    for (const auto& c : cases) {
        auto io = Make(c.kind);
        EXPECT_EQ(ErrorText(io->Init(c.info)), c.text) << c.kind;
        // No loop buffer: transfers do nothing.
        Arrays arrays(c.info.format.GetNumberOfChannels(), kLoopFrames);
        io->RecvAudio(arrays.Pointers(), kLoopFrames);
        EXPECT_EQ(arrays[0], Filled(kUntouched)) << c.kind;
    }
}

TEST(LoopbackIo, NamesAndConstantAnswers)
{
    for (const char* kind : {"loopback", "swap", "mapped"}) {
        auto io = std::dynamic_pointer_cast<LoopbackIo>(Make(kind));
        ASSERT_TRUE(io) << kind;
        EXPECT_EQ(io->GetName(), L"RtpLoopbackIo") << kind;
        EXPECT_EQ(std::dynamic_pointer_cast<LoopbackIo>(Make(kind, L"Mine"))->GetName(), L"Mine");
        EXPECT_TRUE(io->Start());
        io->Stop();
        io->Deinit();
        EXPECT_TRUE(io->IsStarted());
        EXPECT_TRUE(io->IsStreamOk());
        std::wostringstream stats;
        EXPECT_FALSE(io->CollectStatistics(stats));
        EXPECT_TRUE(stats.str().empty());
    }
}

TEST(LoopbackIo, ReceiveBeforeAnySendIsSilence)
{
    RtpIoInfo info = Info(2);
    info.mappedChannels = {1, 0};
    for (const char* kind : {"loopback", "swap", "mapped"}) {
        auto io = Make(kind);
        ASSERT_TRUE(io->Init(info)) << kind;
        EXPECT_EQ(io->GetInfo(), info);
        for (const auto& channel : Received(*io, 2)) {
            EXPECT_EQ(channel, Filled(0.0f)) << kind;
        }
        // Into a 16-bit buffer with no frames yet: it grows to one packet of silence.
        auto buffer = media::AudioBuffer::Allocate(
            media::AudioFormat(AudioCodecType::PCM16Fixed, kLoopRate, 2), media::SampleCounter{0});
        io->RecvAudio(*buffer);
        ASSERT_EQ(buffer->GetNumPcmSamples(), kLoopFrames) << kind;
        const auto* samples = reinterpret_cast<const int16_t*>(buffer->GetMemoryPtr());
        EXPECT_EQ(std::vector<int16_t>(samples, samples + 2 * kLoopFrames),
                  std::vector<int16_t>(2 * kLoopFrames, 0));
    }
}

// Each sent channel lands in its loop channel, from the vector form exactly and from a 16-bit interleaved
// buffer after conversion to float planar.
TEST(LoopbackIo, SendsReachTheirLoopChannelsInEitherForm)
{
    constexpr int kSilent = -1;
    const struct
    {
        const char* kind;
        unsigned channels;
        std::vector<std::optional<uint32_t>> map;
        std::vector<int> sources;  // the sent channel each loop channel holds
    } cases[] = {
        {"loopback", 2, {}, {0, 1}},
        {"swap", 4, {}, {1, 0, 3, 2}},
        {"mapped", 2, {1, std::nullopt}, {kSilent, 0}},
        {"mapped", 2, {2, 0}, {1, kSilent}},  // 2 is no channel: dropped
        {"mapped", 2, {1, 1}, {kSilent, 1}},  // the later channel wins
    };
    for (const auto& c : cases) {
        RtpIoInfo info = Info(c.channels);
        info.mappedChannels = c.map;
        auto io = Make(c.kind);
        ASSERT_TRUE(io->Init(info)) << c.kind;
        Arrays sent = Arrays::Ramp(c.channels, kLoopFrames);
        io->SendAudio(sent.Pointers(), kLoopFrames);
        const auto fromVectors = Received(*io, c.channels);
        // Every receive returns the loop buffer again.
        EXPECT_EQ(Received(*io, c.channels), fromVectors) << c.kind;
        ASSERT_TRUE(io->Init(info));
        io->SendAudio(*Interleaved16(c.channels, kLoopFrames));
        const auto fromBuffer = Received(*io, c.channels);
        for (unsigned k = 0; k < c.channels; ++k) {
            const int source = c.sources[k];
            const std::vector<float> expected = source == kSilent ? Filled(0.0f) : RampOf(source);
            EXPECT_EQ(fromVectors[k], expected) << c.kind << " channel " << k;
            ExpectNear(fromBuffer[k], expected, c.kind);
        }
    }
}

// A transfer with the wrong number of channels, or a missing array, changes nothing.
TEST(LoopbackIo, IgnoresTransfersThatDoNotFit)
{
    auto io = Make("loopback");
    ASSERT_TRUE(io->Init(Info(2)));
    Arrays sent = Arrays::Ramp(2, kLoopFrames);
    io->SendAudio(sent.Pointers(), kLoopFrames);
    Arrays other = Arrays::Ramp(3, kLoopFrames);
    io->SendAudio(other.Pointers(), kLoopFrames);
    io->SendAudio(*Interleaved16(1, kLoopFrames));
    io->SendAudio({sent.Pointers()[0], nullptr}, kLoopFrames);
    io->SendAudio(sent.Pointers(), 0);
    Arrays three(3, kLoopFrames);
    io->RecvAudio(three.Pointers(), kLoopFrames);
    EXPECT_EQ(three[0], Filled(kUntouched));
    const auto received = Received(*io, 2);
    EXPECT_EQ(received[0], RampOf(0));
    EXPECT_EQ(received[1], RampOf(1));
}

// A longer send grows the loop buffer; a vector receive still writes only the frames asked for, and a
// shorter loop buffer is followed by silence.
TEST(LoopbackIo, ReceiveWritesOnlyTheCountAskedFor)
{
    auto io = Make("loopback");
    ASSERT_TRUE(io->Init(Info(2)));
    io->SendAudio(*Interleaved16(2, 4 * kLoopFrames));

    // The guard is as long as the loop, so that an overrun lands in it rather than in the heap.
    Arrays arrays(2, kLoopFrames, /*guard*/ 4 * kLoopFrames);
    io->RecvAudio(arrays.Pointers(), kLoopFrames);
    for (unsigned c = 0; c < 2; ++c) {
        std::vector<float> expected = RampOf(c);
        expected.insert(expected.end(), 4 * kLoopFrames, kUntouched);
        ExpectNear(arrays[c], expected, "grown loop");
    }
    // The buffer form takes the whole grown loop.
    auto buffer = media::AudioBuffer::Allocate(media::AudioFormat(AudioCodecType::PCM32FloatP, kLoopRate, 2),
                                               media::SampleCounter{0});
    io->RecvAudio(*buffer);
    EXPECT_EQ(buffer->GetNumPcmSamples(), 4 * kLoopFrames);

    // A vector send of fewer frames makes the loop that short.
    Arrays sent = Arrays::Ramp(2, kLoopFrames / 2);
    io->SendAudio(sent.Pointers(), kLoopFrames / 2);
    Arrays after(2, kLoopFrames, 4);
    io->RecvAudio(after.Pointers(), kLoopFrames);
    std::vector<float> expected = RampOf(1, kLoopFrames / 2);
    expected.insert(expected.end(), kLoopFrames / 2, 0.0f);
    expected.insert(expected.end(), 4, kUntouched);
    EXPECT_EQ(after[1], expected);
}

// The routing classes take only exactly one packet per channel; the plain loopback takes any length.
TEST(RoutingLoopbackIo, IgnoresSendsOfAnotherLength)
{
    RtpIoInfo info = Info(2);
    info.mappedChannels = {1, 0};
    for (const char* kind : {"swap", "mapped"}) {
        auto io = Make(kind);
        ASSERT_TRUE(io->Init(info));
        Arrays longer = Arrays::Ramp(2, kLoopFrames + 1);
        io->SendAudio(longer.Pointers(), kLoopFrames - 1);
        io->SendAudio(longer.Pointers(), kLoopFrames + 1);
        io->SendAudio(*Interleaved16(2, kLoopFrames + 1));
        io->SendAudio(*Interleaved16(2, kLoopFrames - 1));
        io->SendAudio(*Interleaved16(4, kLoopFrames));
        for (const auto& channel : Received(*io, 2)) {
            EXPECT_EQ(channel, Filled(0.0f)) << kind;
        }
    }
}

}  // namespace
}  // namespace Network
