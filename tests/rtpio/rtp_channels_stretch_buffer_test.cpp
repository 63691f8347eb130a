/*
 * Checks a stretch buffer that serves a multichannel stream through one mono buffer per channel.
 * Most tests go through Make, whose maker hands out FakeChannel objects; these record their calls
 * in one shared journal, so order, addresses and frame counts can be compared across channels.
 * FakeChannel::Value defines the samples, and Expected lays them out plane by plane as the
 * reference for pushes and pulls. A fake takes its index from the number already made, so a test
 * that builds another buffer clears made and fakes first. One test runs the real soxr buffers
 * instead.
 */
#include "rtpio/stretch/rtp_channels_stretch_buffer.h"

#include "media/audio_test_util.h"
#include "rtpio/stretch/soxr_stretch_buffer.h"
#include "rtpio/stretch_test_support.h"
#include "runtime/metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using media::SampleCounter;
using media_test::Format;

// 10 ms at the 48 kHz used by Context.
constexpr SampleCounter kFrames = 480;

// What a channel buffer was asked, in the order asked across all channels.
struct Call
{
    size_t channel;
    char op;  // 'P' sample push, 'R' producer push, 'L' sample pull, 'B' buffer push or pull
    // The address exactly as the channel received it, null for producer and buffer calls. Tests
    // compare it to tell work in place from work on a converted copy, so it must not be
    // dereferenced later.
    const float* samples;
    // Zero for whole-buffer calls.
    SampleCounter frames;
};

// A channel buffer that records its calls. A sample pull writes channel-specific values; a producer push
// asks the producer in two interleaved pieces, as a buffer that wraps its store would.
class FakeChannel : public Media::ISyncStretchBuffer
{
public:
    // The journal belongs to the fixture and is shared by reference, which is what keeps the calls
    // of different channels in one sequence.
    FakeChannel(size_t index, std::vector<Call>& journal) : index(index), _journal(journal) {}

    bool PushData(const float* samples, const SampleCounter& frames) override
    {
        _journal.push_back({index, 'P', samples, frames});
        // The samples are copied because the caller's memory may be a conversion block that does
        // not outlive the call.
        pushed.assign(samples, samples + frames);
        return result;
    }
    // 101 frames are asked for as 50 at offset 0 and 51 at offset 50. The fake passes interleaved
    // placement and no channel, so a test can see that the buffer above replaces both before the
    // real producer is called.
    bool PushData(const Media::StretchBufProducer& producer, const SampleCounter& frames) override
    {
        _journal.push_back({index, 'R', nullptr, frames});
        store.assign(static_cast<size_t>(frames), 0.0f);
        const SampleCounter half = frames / 2;
        producer(store.data(), half, 0, dsp::AudioChannelPlacement::Interleaved, std::nullopt);
        producer(store.data() + half, frames - half, half, dsp::AudioChannelPlacement::Interleaved,
                 std::nullopt);
        return result;
    }
    // The whole-buffer overloads should not be reached on a channel. They leave a 'B' in the
    // journal and fail, so a wrong route shows up twice.
    bool PushData(const media::AudioBuffer&) override
    {
        _journal.push_back({index, 'B', nullptr, 0});
        return false;
    }
    bool PullData(media::AudioBuffer&) override
    {
        _journal.push_back({index, 'B', nullptr, 0});
        return false;
    }
    // The samples are written even when the result is set to failure, so a failing channel still
    // leaves its values behind.
    bool PullData(float* samples, const SampleCounter& frames) override
    {
        _journal.push_back({index, 'L', samples, frames});
        for (SampleCounter k = 0; k < frames; ++k) {
            samples[k] = Value(index, k);
        }
        return result;
    }
    uint64_t GetNumElems() const override { return fill; }
    void SetBufferEventCallback(const Media::StretchBufEventCallback& callback) override
    {
        eventCallback = callback;
    }
    void SetBufferLogCallback(const Media::StretchBufLogCallback& callback) override
    {
        logCallback = callback;
    }
    double GetIoRatio() const override { return 1.0; }
    double SetIoRatio(const double&) override { return 1.0; }
    // Every fake would write its text, but only channel 0 returns true, so a test notices when
    // another channel is asked or its result is used.
    bool CollectStatistics(std::basic_ostringstream<wchar_t>& out) override
    {
        out << L"[channel " << index << L"]";
        return index == 0;
    }

    // Exact in float and in 16-bit PCM, unique per channel and frame.
    static float Value(size_t channel, SampleCounter frame)
    {
        // Channel 1, frame 0 gives 1001 / 32768. The added 1 keeps silence from matching a real
        // sample, and the spacing of 1000 keeps channels apart for up to 1000 frames.
        return static_cast<float>(channel * 1000 + static_cast<size_t>(frame) + 1) / 32768.0f;
    }

    const size_t index;
    // What pushes and sample pulls return; clearing it makes the channel fail after it has
    // recorded the call and done its work.
    bool result = true;
    // The fill level reported to the buffer above; tests set it directly, pushes and pulls do not
    // change it.
    uint64_t fill = 0;
    std::vector<float> pushed;
    // Sized by each producer push. The producer must write straight into it, which tests check by
    // address.
    std::vector<float> store;
    Media::StretchBufEventCallback eventCallback;
    Media::StretchBufLogCallback logCallback;

private:
    std::vector<Call>& _journal;
};

// The arguments with which the maker was called for one channel.
struct Made
{
    std::wstring name;
    metrics::Labels labels;
    Network::StretchBufferContext context;
};

class ChannelsBuffer : public ::testing::Test
{
protected:
    Network::StretchBufferContext Context(unsigned channels) const
    {
        Network::StretchBufferContext context;
        context.stretchBufferType = Network::StretchBufferType::Channels;
        context.format.Setup(media::AudioCodecType::PCM32Float, 48000, channels, nullptr);
        context.delay = 20;
        context.delayMax = 40;
        context.name = L"N";
        return context;
    }

    // A buffer over fake channels; missing lists the channels that get no buffer.
    std::unique_ptr<Media::RtpChannelsStretchBuffer> Make(const Network::StretchBufferContext& context,
                                                          std::vector<size_t> missing = {})
    {
        // The maker refers to the parameter missing, which ends with Make, so it may be called
        // only while the constructor below runs.
        const auto maker = [&](metrics::Registry&, const metrics::Labels& labels, std::wstring name,
                               const Network::StretchBufferContext& channelContext)
            -> std::shared_ptr<Media::ISyncStretchBuffer> {
            // Channels are numbered in the order they are made, starting from the current size of
            // made.
            const size_t index = made.size();
            made.push_back({name, labels, channelContext});
            // A fake is stored even for a channel that gets no buffer, so fakes[i] stays channel i
            // for the ones after it.
            fakes.push_back(std::make_shared<FakeChannel>(index, journal));
            if (std::find(missing.begin(), missing.end(), index) != missing.end()) {
                return nullptr;
            }
            return fakes.back();
        };
        return std::make_unique<Media::RtpChannelsStretchBuffer>(registry, metrics::Labels{}, context,
                                                                 context.name, maker);
    }

    metrics::Registry registry;
    std::vector<Made> made;
    // Shared with the buffer under test, so tests can set results and inspect samples while it
    // runs.
    std::vector<std::shared_ptr<FakeChannel>> fakes;
    std::vector<Call> journal;
};

// The planar reference: FakeChannel::Value of every channel and frame.
std::vector<float> Expected(unsigned channels, SampleCounter frames)
{
    std::vector<float> samples;
    for (unsigned c = 0; c < channels; ++c) {
        for (SampleCounter k = 0; k < frames; ++k) {
            samples.push_back(FakeChannel::Value(c, k));
        }
    }
    return samples;
}

// A buffer of the type holding the reference values.
media::AudioBufferPtr Holding(uint32_t type, unsigned channels, SampleCounter frames)
{
    // The reference starts as planar floats and CopyAudio converts it to the requested type. This
    // works for 16-bit formats without loss because the values are whole steps of 1 / 32768.
    const auto planar = media_test::Filled<float>(media_test::kF32P, channels, Expected(channels, frames));
    auto buffer = media::AudioBuffer::Allocate(Format(type, channels), frames);
    EXPECT_EQ(buffer->CopyAudio(*planar, 0, 0, frames), frames);
    return buffer;
}

// Brings a buffer of another type or layout back to planar floats, so it can be compared with
// Expected directly.
std::vector<float> AsPlanarFloats(const media::AudioBuffer& buffer)
{
    auto planar = media::AudioBuffer::Allocate(Format(media_test::kF32P, buffer.GetNumChannels()),
                                               buffer.GetNumPcmSamples());
    planar->CopyAudio(buffer, 0, 0, buffer.GetNumPcmSamples());
    return media_test::Samples<float>(*planar);
}

// Compares addresses only, with the end excluded, and reads no samples. A pointer outside the
// range means that the channel was given other memory than the caller's buffer.
bool Within(const float* p, const media::AudioBuffer& buffer)
{
    const auto* begin = reinterpret_cast<const unsigned char*>(buffer.GetMemoryPtr());
    const auto* at = reinterpret_cast<const unsigned char*>(p);
    return at >= begin && at < begin + buffer.GetDataSize();
}

}  // namespace

// Each channel gets the settings of the whole with a single-channel format and a numbered name.
// The log flags survive only on channel 0, so one stream does not log once per channel.
TEST_F(ChannelsBuffer, MakesMonoChannelsWithOnlyTheFirstLogging)
{
    auto context = Context(3);
    // The non-ASCII letter checks that the wide name arrives in the narrow metric label as UTF-8.
    context.name = L"Studio Ω";
    context.logEnabled = context.stateLogEnabled = context.traceLogEnabled = true;
    context.resampleOnPull = false;
    context.resamplerType = dsp::AudioResamplerType::Soxr;
    auto buffer = Make(context);

    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(buffer->GetChannelCount(), 3u);
    for (size_t i = 0; i < made.size(); ++i) {
        const std::wstring name = L"Studio Ω #" + std::to_wstring(i);
        EXPECT_EQ(made[i].name, name);
        EXPECT_EQ(made[i].labels, (metrics::Labels{{"device_id", "Studio Ω #" + std::to_string(i)},
                                                   {"comp_id", "soxr_stretch_buffer"}}));
        const auto& c = made[i].context;
        EXPECT_EQ(c.format.GetNumberOfChannels(), 1u);
        EXPECT_EQ(c.format.GetSampleFrequency(), 48000u);
        EXPECT_EQ(c.delay, 20);
        EXPECT_EQ(c.delayMax, 40);
        EXPECT_FALSE(c.resampleOnPull);
        EXPECT_EQ(c.resamplerType, dsp::AudioResamplerType::Soxr);
        EXPECT_EQ(c.logEnabled, i == 0);
        EXPECT_EQ(c.stateLogEnabled, i == 0);
        EXPECT_EQ(c.traceLogEnabled, i == 0);
        EXPECT_EQ(buffer->GetChannelBuffer(i), fakes[i]);
    }
    // One past the last channel gives null rather than an access beyond the list.
    EXPECT_EQ(buffer->GetChannelBuffer(3), nullptr);
}

// The real soxr channel buffers: registered under their own names, and only the first one logs.
TEST(ChannelsBufferWithSoxr, RegistersAndLogsPerChannel)
{
    for (bool log : {true, false}) {
        // Created anew for each pass, so the pass without logging does not see records of the pass
        // with it.
        stretch_test::LogRecords records;
        metrics::Registry registry;
        Network::StretchBufferContext context;
        context.format.Setup(media::AudioCodecType::PCM32Float, 48000, 2, nullptr);
        context.delay = 20;
        context.delayMax = 40;
        context.logEnabled = context.stateLogEnabled = context.traceLogEnabled = log;
        // No maker is passed here, so the buffer makes its default channel buffers.
        Media::RtpChannelsStretchBuffer buffer(registry, {}, context, L"N");

        for (int i = 0; i < 2; ++i) {
            auto soxr = std::dynamic_pointer_cast<Media::SoxrStretchBuffer>(buffer.GetChannelBuffer(i));
            ASSERT_NE(soxr, nullptr);
            EXPECT_EQ(soxr->GetConfiguration().format.GetNumberOfChannels(), 1u);
            EXPECT_EQ(soxr->GetConfiguration().logEnabled, log && i == 0);
            const metrics::Labels labels = {{"device_id", "N #" + std::to_string(i)},
                                            {"comp_id", "soxr_stretch_buffer"}};
            // Finding metrics under these labels shows that the channel registered itself with its
            // own numbered device_id.
            EXPECT_FALSE(registry.Collect(labels).empty()) << i;
        }
        // Channel 0 must have log records exactly when logging is on; channel 1 must have none in
        // either pass.
        EXPECT_EQ(records.Starting(L"N #0.Soxr").empty(), !log);
        EXPECT_TRUE(records.Starting(L"N #1.Soxr").empty());
        using Records = std::vector<std::pair<int, std::wstring>>;
        const Records created = {{5, L"Creating channels stretch buffer: N"}};
        const Records done = {{5, L"Multichannel Duplicate-Delete StretchBuffer created (N)"}};
        EXPECT_EQ(records.Starting(L"Creating channels stretch buffer: "), log ? created : Records());
        EXPECT_EQ(records.Starting(L"Multichannel"), log ? done : Records());
    }
}

// Index 2 is the first one past a stereo buffer, and the largest value covers an index that would
// overflow in arithmetic. The empty journal shows that no channel was touched.
TEST_F(ChannelsBuffer, RefusesAChannelOutOfRange)
{
    auto buffer = Make(Context(2));
    std::vector<float> samples(kFrames);
    EXPECT_FALSE(buffer->PushChannelData(2, samples.data(), kFrames));
    EXPECT_FALSE(buffer->PullChannelData(2, samples.data(), kFrames));
    EXPECT_FALSE(buffer->PushChannelData(std::numeric_limits<unsigned long>::max(), samples.data(), kFrames));
    EXPECT_TRUE(journal.empty());

    EXPECT_TRUE(buffer->PullChannelData(1, samples.data(), kFrames));
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].channel, 1u);
    // A valid channel gets the caller's pointer itself, with no copy in between.
    EXPECT_EQ(journal[0].samples, samples.data());
}

// The sample arrays are planar: channel 1 gets the second block in both directions, and a channel that
// fails still lets the others be served.
TEST_F(ChannelsBuffer, SampleArraysGoPlaneByPlane)
{
    auto buffer = Make(Context(2));
    // Channel 0 fails in the first push and the first pull, so both report failure overall; the
    // second push shows that success returns with the channel.
    fakes[0]->result = false;
    std::vector<float> samples = Expected(2, kFrames);

    EXPECT_FALSE(buffer->PushData(samples.data(), kFrames));
    EXPECT_FALSE(buffer->PullData(samples.data(), kFrames));
    fakes[0]->result = true;
    EXPECT_TRUE(buffer->PushData(samples.data(), kFrames));

    ASSERT_EQ(journal.size(), 6u);
    for (size_t i = 0; i < journal.size(); ++i) {
        // Three calls with two channels each: push, pull, push. Even entries belong to channel 0
        // and odd ones to channel 1, whose samples start 480 floats further on.
        EXPECT_EQ(journal[i].op, "PPLLPP"[i]);
        EXPECT_EQ(journal[i].channel, i % 2);
        EXPECT_EQ(journal[i].samples, samples.data() + (i % 2) * kFrames);
        EXPECT_EQ(journal[i].frames, kFrames);
    }
    EXPECT_EQ(fakes[1]->pushed, std::vector<float>(samples.begin() + kFrames, samples.end()));
}

// Native planar floats (and mono native floats) are read and written in place; every other type goes
// through one planar conversion for all channels.
TEST_F(ChannelsBuffer, WholeBuffersInPlaceOrConvertedOnce)
{
    // The flag tells whether the channels must see the caller's own memory. Mono counts as planar,
    // since with one channel both layouts are the same.
    const struct
    {
        const char* what;
        uint32_t type;
        unsigned channels;
        bool inPlace;
    } cases[] = {
        {"interleaved 16-bit stereo", media_test::kS16, 2, false},
        {"16-bit mono", media_test::kS16, 1, false},
        {"interleaved float stereo", media_test::kF32, 2, false},
        {"planar double stereo", media_test::kF64P, 2, false},
        {"planar float stereo", media_test::kF32P, 2, true},
        {"float mono", media_test::kF32, 1, true},
        {"planar float mono", media_test::kF32P, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without clearing, the next buffer's fakes would continue the old numbering and Value
        // would give other samples.
        made.clear();
        fakes.clear();
        journal.clear();
        auto buffer = Make(Context(c.channels));

        const auto source = Holding(c.type, c.channels, kFrames);
        EXPECT_TRUE(buffer->PushData(*source));
        auto target = media::AudioBuffer::Allocate(Format(c.type, c.channels), kFrames);
        EXPECT_TRUE(buffer->PullData(*target));

        ASSERT_EQ(journal.size(), 2u * c.channels);
        for (unsigned ch = 0; ch < c.channels; ++ch) {
            // The pushes of all channels come first and the pulls follow, so the pull of channel
            // ch is found after c.channels entries.
            const Call& push = journal[ch];
            const Call& pull = journal[c.channels + ch];
            EXPECT_EQ(push.op, 'P');
            EXPECT_EQ(pull.op, 'L');
            EXPECT_EQ(push.frames, kFrames);
            EXPECT_EQ(pull.frames, kFrames);
            EXPECT_EQ(Within(push.samples, *source), c.inPlace);
            EXPECT_EQ(Within(pull.samples, *target), c.inPlace);
            // One planar block for all channels.
            EXPECT_EQ(push.samples, journal[0].samples + ch * kFrames);
            EXPECT_EQ(pull.samples, journal[c.channels].samples + ch * kFrames);
            const auto expected = Expected(c.channels, kFrames);
            EXPECT_EQ(fakes[ch]->pushed, std::vector<float>(expected.begin() + ch * kFrames,
                                                            expected.begin() + (ch + 1) * kFrames));
        }
        // For converted types this proves the way back as well: the pulled planes must end up in
        // the target's own format.
        EXPECT_EQ(AsPlanarFloats(*target), Expected(c.channels, kFrames));
    }
}

// Refused are a buffer without a format, one with no frames, too few or too many channels, and
// compressed audio. The check comes before any channel is served, as the empty journal shows, so
// the channels cannot get out of step.
TEST_F(ChannelsBuffer, RefusesWholeBuffersItCannotServe)
{
    auto buffer = Make(Context(2));
    media::AudioBuffer unset;
    const auto empty = media::AudioBuffer::Allocate(Format(media_test::kF32P, 2), SampleCounter(0));
    const auto mono = Holding(media_test::kF32P, 1, kFrames);
    const auto three = Holding(media_test::kS16, 3, kFrames);
    auto compressed = media::AudioBuffer::Allocate(Format(media_test::kMp3, 2), 1000ul);

    EXPECT_FALSE(buffer->PushData(unset));
    EXPECT_FALSE(buffer->PushData(*empty));
    EXPECT_FALSE(buffer->PushData(*mono));
    EXPECT_FALSE(buffer->PushData(*three));
    EXPECT_FALSE(buffer->PushData(*compressed));
    EXPECT_FALSE(buffer->PullData(unset));
    EXPECT_FALSE(buffer->PullData(*mono));
    EXPECT_FALSE(buffer->PullData(*three));
    EXPECT_FALSE(buffer->PullData(*compressed));
    EXPECT_TRUE(journal.empty());
}

TEST_F(ChannelsBuffer, ReportsTheSpreadOfFillLevels)
{
    // With no channels the minimum stays at the largest value and the maximum at 0, so the minimum
    // is then above the maximum.
    const uint64_t none = std::numeric_limits<uint64_t>::max();
    const struct
    {
        std::vector<uint64_t> fills;
        uint64_t min;
        uint64_t max;
        // The plain fill level is that of channel 0, neither the minimum nor the maximum: levels
        // of 100, 300 and 200 report 100.
        uint64_t first;
    } cases[] = {
        {{300, 200, 100}, 100, 300, 300},
        {{100, 300, 200}, 100, 300, 100},
        {{250}, 250, 250, 250},
        {{}, none, 0, 0},
    };
    for (const auto& c : cases) {
        // Clearing makes fakes[i] channel i of the new buffer again.
        fakes.clear();
        made.clear();
        auto buffer = Make(Context(static_cast<unsigned>(c.fills.size())));
        for (size_t i = 0; i < c.fills.size(); ++i) {
            fakes[i]->fill = c.fills[i];
        }
        EXPECT_EQ(buffer->GetMinMaxNumElems(), std::make_pair(c.min, c.max));
        EXPECT_EQ(buffer->GetNumElems(), c.first);
    }
}

// Each channel pulls its own part from the producer. The buffer passes on destination, frames and
// offset unchanged, but turns the placement to planar and names the channel.
TEST_F(ChannelsBuffer, AsksTheProducerOneChannelAtATime)
{
    auto buffer = Make(Context(3));
    struct Asked
    {
        float* destination;
        SampleCounter frames;
        SampleCounter offset;
        dsp::AudioChannelPlacement placement;
        std::optional<unsigned long> channel;
    };
    std::vector<Asked> asked;
    const Media::StretchBufProducer producer =
        [&](float* destination, const SampleCounter& frames, const SampleCounter& offset,
            dsp::AudioChannelPlacement placement, std::optional<unsigned long> channel) {
            asked.push_back({destination, frames, offset, placement, channel});
            for (SampleCounter k = 0; k < frames; ++k) {
                // Reading the channel relies on the buffer having filled it in, since the fakes
                // themselves pass none.
                destination[k] = FakeChannel::Value(*channel, offset + k);
            }
        };
    // A failure in the middle channel must not keep channel 2 from being asked, so six requests
    // are still expected.
    fakes[1]->result = false;
    // The odd count makes the two pieces differ, 50 and 51 frames, so swapped sizes or offsets
    // would be noticed.
    EXPECT_FALSE(buffer->PushData(producer, 101));

    ASSERT_EQ(asked.size(), 6u);
    for (size_t i = 0; i < asked.size(); ++i) {
        // Two requests per channel, one channel after the other: requests 2 and 3 belong to
        // channel 1.
        const size_t ch = i / 2;
        const bool second = i % 2 == 1;
        EXPECT_EQ(asked[i].destination, fakes[ch]->store.data() + (second ? 50 : 0));
        EXPECT_EQ(asked[i].frames, second ? 51 : 50);
        EXPECT_EQ(asked[i].offset, second ? 50 : 0);
        EXPECT_EQ(asked[i].placement, dsp::AudioChannelPlacement::Planar);
        EXPECT_EQ(asked[i].channel, std::optional<unsigned long>(ch));
    }
    const auto expected = Expected(3, 101);
    for (size_t ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(fakes[ch]->store,
                  std::vector<float>(expected.begin() + ch * 101, expected.begin() + (ch + 1) * 101));
    }
    // An empty producer is refused by every channel instead of being called.
    EXPECT_FALSE(buffer->PushData(Media::StretchBufProducer(), 10));
}

TEST_F(ChannelsBuffer, ForwardsCallbacksAndKeepsChannelZerosStatistics)
{
    auto buffer = Make(Context(3));
    int events = 0;
    std::wstring logged;
    buffer->SetBufferEventCallback([&](Media::StretchBufEventTypes) { ++events; });
    buffer->SetBufferLogCallback([&](const std::wstring& text) { logged += text; });
    // Firing the callbacks of every fake shows that each channel was connected, not just the
    // first.
    for (const auto& fake : fakes) {
        ASSERT_TRUE(fake->eventCallback);
        ASSERT_TRUE(fake->logCallback);
        fake->eventCallback(Media::StretchBufEventTypes::Overflow);
        fake->logCallback(L"x");
    }
    EXPECT_EQ(events, 3);
    EXPECT_EQ(logged, L"xxx");

    std::basic_ostringstream<wchar_t> out;
    EXPECT_TRUE(buffer->CollectStatistics(out));
    // The other channels' text must not appear, so channel 0 alone stands for the whole buffer
    // here.
    EXPECT_EQ(out.str(), L"[channel 0]");

    fakes.clear();
    made.clear();
    // A buffer with no channels has no channel 0 to ask; it must report failure and leave the
    // stream untouched.
    auto none = Make(Context(0));
    std::basic_ostringstream<wchar_t> nothing;
    EXPECT_FALSE(none->CollectStatistics(nothing));
    EXPECT_TRUE(nothing.str().empty());
}

// A channel whose buffer could not be made refuses everything and pulls silence; the others go on.
TEST_F(ChannelsBuffer, ServesTheOtherChannelsWhenOneHasNoBuffer)
{
    // Channel 1 gets null from the maker, while channels 0 and 2 work as usual.
    auto buffer = Make(Context(3), {1});
    fakes[0]->fill = 200;
    fakes[2]->fill = 300;
    std::vector<float> samples = Expected(3, kFrames);

    EXPECT_FALSE(buffer->PushData(samples.data(), kFrames));
    EXPECT_FALSE(buffer->PushChannelData(1, samples.data(), kFrames));
    // Filled with ones so that written silence can be told from memory left untouched.
    std::fill(samples.begin(), samples.end(), 1.0f);
    // Reports failure because of channel 1, yet the whole array is usable: planes 0 and 2 hold
    // samples and plane 1 holds zeros.
    EXPECT_FALSE(buffer->PullData(samples.data(), kFrames));
    EXPECT_EQ(std::vector<float>(samples.begin() + kFrames, samples.begin() + 2 * kFrames),
              std::vector<float>(kFrames, 0.0f));
    EXPECT_EQ(samples[0], FakeChannel::Value(0, 0));
    EXPECT_EQ(samples[2 * kFrames], FakeChannel::Value(2, 0));
    std::fill(samples.begin(), samples.end(), 1.0f);
    EXPECT_FALSE(buffer->PullChannelData(1, samples.data(), kFrames));
    EXPECT_EQ(samples[0], 0.0f);
    EXPECT_EQ(samples[kFrames - 1], 0.0f);
    // The same rule on the path that converts first: the call fails, but channels 0 and 2 still
    // get their planes.
    EXPECT_FALSE(buffer->PushData(*Holding(media_test::kS16, 3, kFrames)));

    std::string served;
    for (const auto& call : journal) {
        served += std::to_string(call.channel);
    }
    // One pair for each of the array push, the array pull and the converted push. The
    // single-channel calls on channel 1 add nothing.
    EXPECT_EQ(served, "02"
                      "02"
                      "02");
    // A channel without a buffer counts as empty, which pulls the minimum to 0 although the others
    // hold 200 and 300.
    EXPECT_EQ(buffer->GetMinMaxNumElems(), std::make_pair(uint64_t(0), uint64_t(300)));
    EXPECT_EQ(buffer->GetChannelBuffer(1), nullptr);
}
