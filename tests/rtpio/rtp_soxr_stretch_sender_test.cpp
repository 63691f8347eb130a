/*
 * Checks a sender that runs audio through a resampler and hands the result to an inner RTP sender.
 * Several tests put a spy at both ends: a block goes from the sender to SpyResampler's Process,
 * then as an AudioBuffer to SpyInner, and the test reads what each recorded. The sender under test
 * owns both spies, so the raw pointers to them are good only while it lives, and the inner one
 * only once Init has created it. The last test runs the real resampler and reads the packets from
 * a pipe.
 */
#include "../rtp/metrics_test_support.h"
#include "rtp_receiver_test_support.h"
#include "rtp_sender_test_support.h"

#include "net/packet_pipe.h"
#include "rtp/metrics/rtp_metric_labels.h"
#include "rtpio/rtp_io_factory.h"
#include "rtpio/send/rtp_audio_sender_compressed.h"
#include "rtpio/send/rtp_audio_sender_pcm.h"
#include "rtpio/send/rtp_soxr_stretch_sender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

namespace {

using namespace Network;
using send_test::PipeCapture;

// Passes frames through one for one and records what it was asked.
class SpyResampler final : public dsp::IAudioResamplerDirect
{
public:
    // Keeps only the channel count, which Process needs to turn frames into samples; until Start
    // has run it is 0 and Process would copy nothing.
    bool Start(double, double, unsigned long channelCount, bool, unsigned long) override
    {
        channels = channelCount;
        return true;
    }
    bool Process(const float* in, unsigned long inputFrames, unsigned long* used, float* out,
                 unsigned long outputFrames, unsigned long* made) override
    {
        // Used and made are both n, so with room for the output 480 frames in give 480 out
        // whatever ratio was set, and the tests can compare block sizes exactly.
        const unsigned long n = std::min(inputFrames, outputFrames);
        // The address is kept for comparison only; the samples are copied, and each call replaces
        // those of the one before.
        lastInput = in;
        input.assign(in, in + n * channels);
        std::copy(in, in + n * channels, out);
        *used = n;
        *made = n;
        return true;
    }
    void SetIoRatio(double ratio, unsigned long transition) override
    {
        // Records each call unfiltered, so the size of ratios is the number of times the sender
        // passed a ratio on.
        ratios.emplace_back(ratio, transition);
    }
    void Clear() override {}

    unsigned long channels = 0;
    const float* lastInput = nullptr;
    std::vector<float> input;
    std::vector<std::pair<double, unsigned long>> ratios;
};

// Keeps the frame count and codec type of every block it is given.
class SpyInner final : public IRtpAudioSender
{
public:
    ErrInfo Init(const RtpAudioSenderInfo&) override { return ErrInfo("Init", __FILE__, __LINE__); }
    void Deinit() override {}
    void SendAudio(const media::AudioBuffer& buffer) override
    {
        frames.push_back(buffer.GetNumPcmSamples());
        types.push_back(buffer.GetAudioCodecType());
    }
    // The stretch sender has to deliver through the AudioBuffer overload, even when it was itself
    // given planar arrays; delivery by either of these two fails the test.
    void SendAudio(const std::vector<float*>&, const media::SampleCounter&) override { ADD_FAILURE(); }
    void SendAudioChan(const float*, const media::SampleCounter&, unsigned int) override { ADD_FAILURE(); }
    bool CollectStatistics(std::basic_ostringstream<wchar_t>&) override { return false; }

    std::vector<media::SampleCounter> frames;
    std::vector<media::AudioCodecType> types;
};

// Swaps both ends of the sender for spies: the resampler through the base constructor, the inner
// sender through the virtual factory method.
class SpiedStretchSender final : public RtpSoxrStretchSender
{
public:
    // MakeResampler runs while the base's arguments are evaluated, before this class's own members
    // exist. That is why it is static and reports the spy through a reference to a variable
    // outside: a member with a null initializer would be reset once the base was built.
    SpiedStretchSender(metrics::Registry& registry, const metrics::Labels& labels, INetManager& net,
                       SpyResampler*& resampler)
        : RtpSoxrStretchSender(registry, labels, ComponentInfo{L"Tx"}, net, MakeResampler(resampler))
    {}
    SpyInner* inner = nullptr;

protected:
    std::unique_ptr<IRtpAudioSender> _createInnerSender(const metrics::Labels&,
                                                        const media::AudioFormat&) override
    {
        auto made = std::make_unique<SpyInner>();
        // The raw pointer is taken before ownership passes to the base; a later creation
        // overwrites it, so read inner afresh after each Init.
        inner = made.get();
        return made;
    }

private:
    static std::unique_ptr<dsp::IAudioResamplerDirect> MakeResampler(SpyResampler*& out)
    {
        auto made = std::make_unique<SpyResampler>();
        out = made.get();
        return made;
    }
};

const metrics::Labels kLabels{metrics::LabelCompSender, {metrics::DeviceId, "tx"}};

class StretchSenderTest : public ::testing::Test
{
protected:
    StretchSenderTest() : net(NetFactory::CreateNetManager(L"StretchSendTest", false, 1, false))
    {
        // Made in the body, when resampler's null initializer has already run, so the address
        // written through the reference stays.
        sender = std::make_unique<SpiedStretchSender>(registry, kLabels, *net, resampler);
    }
    static RtpAudioSenderInfo Info(unsigned channels)
    {
        RtpAudioSenderInfo info;
        info.format.Setup(media::AudioCodecType::PCM16Fixed, 48000, channels, nullptr);
        info.frameLengthMs = 10;
        info.name = L"tx";
        return info;
    }
    // Each sample is its interleaved index over 1024, which a float holds exactly, so a test can
    // tell from the value which sample it got.
    static media::AudioBufferPtr Block(media::AudioCodecType type, unsigned channels,
                                       media::SampleCounter frames)
    {
        auto buffer = media::AudioBuffer::Allocate(media::AudioFormat(type, 48000, channels), frames);
        std::vector<float> samples(static_cast<size_t>(frames) * channels);
        for (size_t i = 0; i < samples.size(); ++i) {
            samples[i] = static_cast<float>(i) / 1024.0f;
        }
        buffer->CopyAudioFromMemoryToBuffer(samples.data(), 32, true, frames, channels, false);
        return buffer;
    }
    uint64_t RatioObservations()
    {
        // The label set has to match the sender's own labels plus the ratio label for the
        // statistic to be found; steps is its number of observations.
        metrics::Labels labels(kLabels);
        labels.insert(metrics::LabelStreamRateRatioTx);
        return metrics_test::CollectedValue<metrics::ClientMetric::ValueStat>(registry.Collect(), labels)
            .steps;
    }

    // Members are destroyed from the bottom up: the sender goes first, while the net manager and
    // registry it refers to still exist, and the library last. Anything new that the sender uses
    // belongs above it.
    media::impl::LibraryInitTerm library;
    metrics::Registry registry;
    std::unique_ptr<INetManager> net;
    SpyResampler* resampler = nullptr;
    std::unique_ptr<SpiedStretchSender> sender;
};

TEST_F(StretchSenderTest, AppliesRatioOnlyWhenItChanges)
{
    ASSERT_TRUE(sender->Init(Info(2)));
    auto block = Block(media::AudioCodecType::PCM32Float, 2, 480);
    for (int i = 0; i < 3; ++i) {
        sender->SendAudio(*block);
    }
    // With no ratio ever set, the resampler must not be given one, not even a neutral 1.0.
    EXPECT_TRUE(resampler->ratios.empty());
    ASSERT_EQ(sender->inner->frames.size(), 3u);
    EXPECT_EQ(sender->inner->frames[0], 480);
    EXPECT_EQ(sender->inner->types[0], media::AudioCodecType::PCM32Float);

    sender->SetIoRatio(1.001, 32);
    for (int i = 0; i < 3; ++i) {
        sender->SendAudio(*block);
    }
    ASSERT_EQ(resampler->ratios.size(), 1u);
    EXPECT_EQ(resampler->ratios[0], std::make_pair(1.001, 32ul));
    // The metric is observed once a block, not once a change: three blocks before the ratio was
    // set and three after make 6.
    EXPECT_EQ(RatioObservations(), 6u);

    // Not a usable ratio: the last good one stays.
    sender->SetIoRatio(std::nan(""), 32);
    sender->SendAudio(*block);
    // NaN differs from every value, itself included, so a bare "has it changed" test would let it
    // through; a count still at 1 shows that it was stopped.
    EXPECT_EQ(resampler->ratios.size(), 1u);
}

TEST_F(StretchSenderTest, ReadsFloatDirectlyAndConvertsOtherSamples)
{
    ASSERT_TRUE(sender->Init(Info(1)));
    auto direct = Block(media::AudioCodecType::PCM32Float, 1, 240);
    sender->SendAudio(*direct);
    // Equal addresses prove that a float block is read in place, without a copy.
    EXPECT_EQ(resampler->lastInput, reinterpret_cast<const float*>(direct->GetMemoryPtr()));

    auto wide = Block(media::AudioCodecType::PCM64Float, 1, 240);
    sender->SendAudio(*wide);
    // 64-bit samples cannot be read as float in place, so the resampler must see another buffer;
    // the first and last values below show that the conversion kept scale and length.
    EXPECT_NE(resampler->lastInput, reinterpret_cast<const float*>(wide->GetMemoryPtr()));
    ASSERT_EQ(resampler->input.size(), 240u);
    EXPECT_FLOAT_EQ(resampler->input[0], 0.0f);
    EXPECT_FLOAT_EQ(resampler->input[239], 239.0f / 1024.0f);
}

TEST_F(StretchSenderTest, DropsWhatItCannotSend)
{
    // Before Init there is nothing to send through.
    auto stereo = Block(media::AudioCodecType::PCM32Float, 2, 240);
    // The inner sender does not exist yet, so these two calls only have to return without harm.
    sender->SendAudio(*stereo);
    std::vector<float> left(240), right(240);
    std::vector<float*> both{left.data(), right.data()};
    sender->SendAudio(both, 240);

    ASSERT_TRUE(sender->Init(Info(2)));
    auto mono = Block(media::AudioCodecType::PCM32Float, 1, 240);
    sender->SendAudio(*mono);
    std::vector<float*> one{left.data()};
    sender->SendAudio(one, 240);
    sender->SendAudio(std::vector<float*>{}, 240);
    sender->SendAudioChan(left.data(), 240, 0);
    // All four sends disagree with the stereo stream: a mono block, one array, no arrays, and a
    // single channel by itself.
    EXPECT_TRUE(sender->inner->frames.empty());

    sender->SendAudio(both, 240);
    // Exactly one entry shows that the earlier blocks were dropped rather than held back, and that
    // they did not stop a good one.
    EXPECT_EQ(sender->inner->frames, std::vector<media::SampleCounter>{240});
}

TEST_F(StretchSenderTest, InitRefusesIncompleteSettings)
{
    auto noLength = Info(2);
    noLength.frameLengthMs.reset();
    RtpAudioSenderInfo invalid = Info(2);
    invalid.format = media::AudioFormat();
    // No AAC parameter class exists; any parameters take the format to the encoder's creation.
    RtpAudioSenderInfo aac = Info(2);
    aac.format = media::AudioFormat(media::AudioCodecType::AAC, 48000, 2,
                                    std::make_shared<media::G726AudioCodecParameters>());
    PacketPipeManager pipes;
    aac.Init(&pipes, L"out");
    const struct
    {
        RtpAudioSenderInfo info;
        std::wstring text;
    } cases[] = {
        {noLength, L"RTP frame length is required"},
        {invalid, L"Invalid audio format"},
        {aac, L"Encoder of requested type was not created: AAC"},
    };
    for (const auto& c : cases) {
        // The plain class, since SpiedStretchSender would put in an inner sender that accepts any
        // format, and the AAC case needs the real creation to fail. A new one for each case keeps
        // the refusals independent.
        RtpSoxrStretchSender real(registry, kLabels, ComponentInfo{L"Tx"}, *net);
        const ErrInfo err = real.Init(c.info);
        // ErrInfo tests true on success, so false is the refusal expected here.
        EXPECT_FALSE(err);
        EXPECT_NE(err.GetErrorText().find(c.text), std::wstring::npos) << err.GetErrorText();
    }
}

TEST_F(StretchSenderTest, InitRefusesFramesTooLongToHold)
{
    // The length limit is inclusive: 10000 ms passes, 10001 does not. The size cases need
    // arithmetic wider than 32 bits: 10 ms at 4294967295 Hz is 42949672950 / 1000, or 42949672
    // whole frames, and 8 channels of that are 343597376 samples, over 256 MiB even at one byte
    // each.
    const struct
    {
        uint32_t ms;
        uint32_t rate;
        unsigned channels;
        const wchar_t* text;  // null: accepted
    } cases[] = {
        {UINT32_MAX, 48000, 2, L"an RTP frame of 4294967295 ms is longer than 10 s"},
        {10001, 48000, 2, L"an RTP frame of 10001 ms is longer than 10 s"},
        {10, UINT32_MAX, 8, L"an RTP frame of 42949672 frames of 8 channels needs more than 256 MiB"},
        {1000, 48000, 65535, L"an RTP frame of 48000 frames of 65535 channels needs more than 256 MiB"},
        {10000, 48000, 2, nullptr},
        {10, 48000, 2, nullptr},
    };
    // All cases share one sender, so the accepted ones at the end also show that a refused Init
    // does not spoil the next, and that Init can follow a successful Init.
    for (const auto& c : cases) {
        auto info = Info(c.channels);
        info.frameLengthMs = c.ms;
        info.format.Setup(media::AudioCodecType::PCM16Fixed, c.rate, c.channels, nullptr);
        const ErrInfo err = sender->Init(info);
        if (c.text == nullptr) {
            EXPECT_TRUE(err) << c.ms << " ms: " << err.GetErrorText();
            // Every channel of a planar send reaches the stream.
            std::vector<std::vector<float>> samples(c.channels, std::vector<float>(240));
            std::vector<float*> arrays;
            for (auto& channel : samples) {
                arrays.push_back(channel.data());
            }
            sender->inner->frames.clear();
            sender->SendAudio(arrays, 240);
            // The 240 frames arrive at once even with a frame length of 10 s: the stretch sender
            // does not wait to fill an RTP frame.
            EXPECT_EQ(sender->inner->frames, std::vector<media::SampleCounter>{240}) << c.ms << " ms";
            continue;
        }
        EXPECT_FALSE(err) << c.ms << " ms at " << c.rate << " Hz";
        EXPECT_NE(err.GetErrorText().find(c.text), std::wstring::npos) << err.GetErrorText();
    }
}

TEST_F(StretchSenderTest, FactoryPicksSenderAndKeepsComponentLabel)
{
    const media::AudioFormat pcm(media::AudioCodecType::PCM16Fixed, 48000, 2);
    const media::AudioFormat opus(media::AudioCodecType::OPUS, 48000, 2);
    EXPECT_TRUE(dynamic_cast<RtpAudioSenderPcm*>(
        RtpIoFactory::CreateRtpAudioSender(registry, {}, pcm, ComponentInfo{L"A"}, *net).get()));
    EXPECT_TRUE(dynamic_cast<RtpAudioSenderCompressed*>(
        RtpIoFactory::CreateRtpAudioSender(registry, {}, opus, ComponentInfo{L"B"}, *net).get()));
    EXPECT_FALSE(
        RtpIoFactory::CreateRtpAudioSender(registry, {}, media::AudioFormat(), ComponentInfo{L"C"}, *net));

    // A registry of its own keeps the senders created above out of the collected lines.
    metrics::Registry own;
    auto kept = RtpIoFactory::CreateRtpAudioSender(own, {{"comp_id", "mine"}, {metrics::DeviceId, "d"}}, pcm,
                                                   ComponentInfo{L"D"}, *net);
    auto added =
        RtpIoFactory::CreateRtpAudioSender(own, {{metrics::DeviceId, "e"}}, pcm, ComponentInfo{L"E"}, *net);
    const auto lines = metrics_test::Describe(own.Collect());
    const auto has = [&lines](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&text](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    // A comp_id given by the caller is kept; without one the factory adds rtp_sender.
    EXPECT_TRUE(has("comp_id=mine,device_id=d"));
    EXPECT_TRUE(has("comp_id=rtp_sender,device_id=e"));
}

// The real chain: the Bezier resampler and a PCM sender into a pipe, the ratio held at 1.0001.
TEST(StretchSenderChain, FollowsRatioWithCleanSine)
{
    media::impl::LibraryInitTerm library;
    metrics::Registry registry;
    auto net = NetFactory::CreateNetManager(L"StretchChain", false, 1, false);
    PacketPipeManager pipes;
    PipeCapture capture;
    auto pipe = pipes.GetPipe(L"out", 1);
    pipe->AddReceiver(1, &capture);
    {
        // The inner scope destroys the sender before the pipe is released.
        RtpSoxrStretchSender sender(registry, kLabels, ComponentInfo{L"Tx"}, *net);
        RtpAudioSenderInfo info;
        info.payloadProtocolVersion = 1;
        info.format.Setup(media::AudioCodecType::PCM16Fixed, 48000, 1, nullptr);
        info.frameLengthMs = 10;
        info.Init(&pipes, L"out");
        ASSERT_TRUE(sender.Init(info));

        constexpr double kRatio = 1.0001;
        constexpr size_t kBlock = 480;
        constexpr size_t kBlocks = 6000;  // one minute
        std::vector<float> block(kBlock);
        size_t frame = 0;
        for (size_t b = 0; b < kBlocks; ++b) {
            // The change comes after 100 blocks, one second in, so the output holds both the
            // unstretched part and the transition.
            if (b == 100) {
                sender.SetIoRatio(kRatio, 32);
            }
            // The frame counter runs on across blocks, so the tone has no phase jump of its own
            // that could pass for a click.
            for (auto& sample : block) {
                sample =
                    0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 997.0 * frame++ / 48000.0));
            }
            std::vector<float*> arrays{block.data()};
            sender.SendAudio(arrays, kBlock);
        }
        sender.Deinit();

        std::vector<float> out;
        for (const auto& packet : capture.packets) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(packet->GetDataPtr()) + RtpHeader::Size;
            for (size_t i = 0; i + 1 < packet->GetDataSize() - RtpHeader::Size; i += 2) {
                // Samples are read low byte first: bytes 0x00 0x40 give 0x4000, 16384, which
                // becomes 0.5.
                out.push_back(static_cast<float>(static_cast<int16_t>(bytes[i] | bytes[i + 1] << 8)) /
                              32768.0f);
            }
        }
        // The ratio is input over output, so above 1 it shortens the stream: 48000 + 2832000 /
        // 1.0001 is about 2879717 frames for 2880000 sent. The tolerance is one 480-frame packet
        // plus 64 frames.
        const double expected = 100.0 * kBlock + (kBlocks - 100) * kBlock / kRatio;
        EXPECT_NEAR(static_cast<double>(out.size()), expected, static_cast<double>(kBlock) + 64);

        // No sample steps further than the sine itself can (a click would), around the change too.
        const double maxStep = 0.5 * 2 * std::numbers::pi * 997.0 / 48000.0 * 1.05 + 2.0 / 32768.0;
        // The limit comes to about 0.0686: the steepest step of the sine, 0.0653, with 5% to spare
        // and two 16-bit steps for rounding.
        double worst = 0;
        // Skips the first 1000 samples, where the output starts up; the ratio change lies near
        // sample 48000 and is covered.
        for (size_t i = 1000; i < out.size(); ++i) {
            worst = std::max(worst, static_cast<double>(std::fabs(out[i] - out[i - 1])));
        }
        EXPECT_LT(worst, maxStep);

        // THD+N over the last second, against the tone shifted by the ratio.
        const double thdnDb =
            -send_test::ToneSnrDb(out, 1, 997.0 * kRatio, 48000, out.size() - 48000, out.size());
        RecordProperty("thd_n_db", std::to_string(thdnDb));
        // This also pins the ratio: the tone must sit at 997.0997 Hz, and one left at 997 would
        // drift by a tenth of a cycle over the second, far too much for an error 60 dB below the
        // signal.
        EXPECT_LT(thdnDb, -60.0);
    }
    pipe->Release(1);
}

}  // namespace
