/*
 * Checks how the per-channel renderer turns unevenly fed audio into evenly paced packets. The
 * fixture tests swap in a fake clock and a recording sender, and call the renderer's sync callback
 * by hand, so each tick runs on the test's own thread and its result can be read straight after. A
 * table test checks the clock arithmetic by itself. The live test runs a PCM sender with its real
 * clock, catches the packets at a pipe and reads sizes, sequence numbers, timestamps and samples
 * from them. In both setups samples pass from the append calls into a stretch buffer, and ticks
 * take them out.
 */
#include "rtp_sender_test_support.h"

#include "media/buffers/audio_buffer.h"
#include "net/net_manager.h"
#include "net/packet_pipe.h"
#include "rtp/packets/rtp_header.h"
#include "rtpio/send/rtp_audio_channels_renderer.h"
#include "rtpio/send/rtp_audio_sender_pcm.h"
#include "runtime/metrics/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

namespace {

using namespace Network;

// A clock the test ticks by hand; it keeps what the renderer asked of it.
struct FakeClock final : ISyncManager
{
    // Lives outside the clock because the renderer takes ownership of the clock itself; the test
    // keeps this part and can still read it after the renderer has dropped or stopped the clock.
    struct State
    {
        // Empty until SetSyncFreq is called, so a comparison with an expected pair also fails when
        // the renderer never set a rate.
        std::optional<std::pair<int, int>> freq;
        std::optional<SyncType> type;
        // Stored for comparison and never called through: a test drives the renderer with Tick.
        ISyncTarget* target = nullptr;
        bool started = false;
        bool failStart = false;
    };
    explicit FakeClock(State& state) : state(state) {}

    void AddTarget(ISyncTarget* target) override { state.target = target; }
    ErrInfo DelTarget(ISyncTarget* target) override
    {
        // Clears the entry when the target being removed is the one registered; removing another
        // leaves it in place.
        if (state.target == target) {
            state.target = nullptr;
        }
        // An ErrInfo that carries just its place counts as success; adding a text with StrError,
        // as Start does, turns it into a failure.
        return ErrInfo("DelTarget", __FILE__, __LINE__);
    }
    void OnSync(ISyncSource*, long, int) override {}
    ErrInfo Init(const SyncManagerInfo&) override { return ErrInfo("Init", __FILE__, __LINE__); }
    ErrInfo SetSyncFreq(int syncFreq, int syncStep) override
    {
        state.freq = std::make_pair(syncFreq, syncStep);
        return ErrInfo("SetSyncFreq", __FILE__, __LINE__);
    }
    ErrInfo SetSyncType(SyncType type) override
    {
        state.type = type;
        return ErrInfo("SetSyncType", __FILE__, __LINE__);
    }
    uint32_t GetSyncFreq() override { return state.freq ? static_cast<uint32_t>(state.freq->first) : 0; }
    ErrInfo SetSpeed(double) override { return ErrInfo("SetSpeed", __FILE__, __LINE__); }
    double GetSpeed() override { return 1.0; }
    ErrInfo Start() override
    {
        ErrInfo err("Start", __FILE__, __LINE__);
        // Refuses before started is set, so a failed start still reads as a stopped clock.
        if (state.failStart) {
            return err.StrError(L"clock refused");
        }
        state.started = true;
        return err;
    }
    ErrInfo Stop() override
    {
        state.started = false;
        return ErrInfo("Stop", __FILE__, __LINE__);
    }
    bool IsStarted() override { return state.started; }
    void ManualSyncTact() override {}

    // A reference, so the State must outlive the clock. The fixture holds it as a member while
    // each renderer is local to a test body and goes first.
    State& state;
};

// Keeps every block the renderer sends, as planar floats.
struct RecordingSender final : IRtpAudioSender
{
    struct Block
    {
        media::SampleCounter frames;
        unsigned channels;
        media::AudioCodecType type;
        // One channel after the other: frame f of channel c is at c * frames + f, so with 480
        // frames the middle of channel 1 is at 480 + 240 = 720.
        std::vector<float> samples;
    };
    ErrInfo Init(const RtpAudioSenderInfo&) override { return ErrInfo("Init", __FILE__, __LINE__); }
    void Deinit() override {}
    void SendAudio(const media::AudioBuffer& buffer) override
    {
        Block block{buffer.GetNumPcmSamples(), buffer.GetNumChannels(), buffer.GetAudioCodecType(), {}};
        // The copy below writes through a bare pointer, so the room for all channels has to exist
        // before it: 480 frames of 2 channels make 960 floats.
        block.samples.resize(static_cast<size_t>(block.frames) * block.channels);
        buffer.CopyAudioFromBufferToMemory(block.samples.data(), 32, true, block.channels, true);
        blocks.push_back(std::move(block));
    }
    void SendAudio(const std::vector<float*>&, const media::SampleCounter&) override {}
    void SendAudioChan(const float*, const media::SampleCounter&, unsigned int) override {}
    bool CollectStatistics(std::basic_ostringstream<wchar_t>& out) override
    {
        // A marker text: finding it in the output proves that the renderer passed the statistics
        // call on to its sender.
        out << L"sender;";
        return true;
    }
    std::vector<Block> blocks;
};

// Configures 48-kHz stereo with the channels buffer. The delays grow with the packet: 10 ms gives
// 30 and 60, 1 ms gives 3 and 6.
RtpAudioSenderInfo ChannelsInfo(uint32_t frameMs)
{
    RtpAudioSenderInfo info;
    info.payloadProtocolVersion = 1;
    info.format.Setup(media::AudioCodecType::PCM24Fixed, 48000, 2, nullptr);
    info.frameLengthMs = frameMs;
    info.stretchBufferType = StretchBufferType::Channels;
    info.name = L"Stream";
    // A few packets of room: the buffer's target and size come from the transport's delays.
    info.delay = static_cast<int32_t>(3 * frameMs);
    info.delayMax = static_cast<int32_t>(6 * frameMs);
    return info;
}

TEST(ChannelsRendererClock, TicksOncePerPacketAtAnyRate)
{
    const struct
    {
        // The preferred clock is 2000 Hz with a step of 2000 * frames / rate: 480 samples at 48000
        // Hz give 20, and 2000 / 20 is 100 ticks a second. Otherwise the sample rate itself is the
        // clock and the packet length the step, which is exact for any pair. The 44100-Hz,
        // 441-sample row expects this second form although 2000 * 441 / 44100 is a whole 20. A
        // zero rate or a zero length has no clock at all.
        uint32_t rate;
        uint64_t frames;
        std::optional<std::pair<int, int>> clock;
        double ticksPerSecond;
    } cases[] = {
        {48000, 480, std::make_pair(2000, 20), 100.0},
        {48000, 120, std::make_pair(2000, 5), 400.0},
        {48000, 48, std::make_pair(2000, 2), 1000.0},
        {8000, 160, std::make_pair(2000, 40), 50.0},
        // The 2000-Hz form would give 2000 / 21 = 95.2 ticks here, not 91.875.
        {44100, 480, std::make_pair(44100, 480), 91.875},
        {44100, 441, std::make_pair(44100, 441), 100.0},
        // 2 x 100 samples is no whole number of 16-sample steps.
        {16000, 100, std::make_pair(16000, 100), 160.0},
        {0, 480, std::nullopt, 0},
        {48000, 0, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.frames << " samples");
        const auto clock = RtpAudioChannelsRenderer::ClockFor(c.rate, c.frames);
        // Compares the optionals whole, so the zero rows pass by both being empty, and the
        // division below is reached just for rows that have a step.
        ASSERT_EQ(clock, c.clock);
        if (clock) {
            EXPECT_DOUBLE_EQ(static_cast<double>(clock->first) / clock->second, c.ticksPerSecond);
            // Checks the table against itself: the expected tick rate must equal packets per
            // second, as 44100 / 480 = 91.875.
            EXPECT_DOUBLE_EQ(static_cast<double>(c.rate) / static_cast<double>(c.frames), c.ticksPerSecond);
        }
    }
}

class ChannelsRendererTest : public ::testing::Test
{
protected:
    // The renderer gets a plain pointer to the fixture's sender but owns its clock. Both the
    // sender and the clock's State must therefore outlive what this returns.
    std::unique_ptr<RtpAudioChannelsRenderer> Make()
    {
        return std::make_unique<RtpAudioChannelsRenderer>(registry, metrics::Labels{}, ComponentInfo{L"Tx"},
                                                          &sender, nullptr,
                                                          std::make_unique<FakeClock>(clock));
    }
    // Stands in for the clock's callback and runs on the calling thread, so blocks sent by the
    // tick are already recorded when it returns.
    void Tick(RtpAudioChannelsRenderer& renderer) { renderer.OnSync(nullptr, 0, 0); }

    // Declared first, so it is constructed before the other members and destroyed after them.
    media::impl::LibraryInitTerm library;
    metrics::Registry registry;
    FakeClock::State clock;
    RecordingSender sender;
};

TEST_F(ChannelsRendererTest, EveryTickSendsOnePacketOfEveryChannelWhateverTheFeedingPace)
{
    auto renderer = Make();
    ASSERT_TRUE(renderer->Init(ChannelsInfo(10)));
    EXPECT_EQ(clock.type, ISyncManager::Internal);
    EXPECT_EQ(clock.freq, std::make_pair(2000, 20));
    EXPECT_EQ(clock.target, renderer.get());
    EXPECT_TRUE(clock.started);

    // Channel 0 arrives in 7-sample dribbles, channel 1 in 1000-sample lumps, at no fixed pace.
    const std::vector<float> left(7, 0.25f), right(1000, -0.5f);
    // Samples fed so far per channel. Before tick t both loops top up to at least (t + 3) * 480,
    // about three packets ahead. For t = 0 that is 1440: 206 dribbles make 1442, two lumps make
    // 2000. The next tick needs 1920, so channel 1 then gets nothing while channel 0 goes on.
    size_t leftFed = 0, rightFed = 0;
    constexpr int kTicks = 60;
    for (int t = 0; t < kTicks; ++t) {
        while (leftFed < size_t(t + 3) * 480) {
            renderer->AppendAudioChannel(left.data(), 7, 0);
            leftFed += 7;
        }
        while (rightFed < size_t(t + 3) * 480) {
            renderer->AppendAudioChannel(right.data(), 1000, 1);
            rightFed += 1000;
        }
        Tick(*renderer);
        // Exactly one more block per tick, however much was fed before it. This stops the test at
        // the first tick that sends none or two.
        ASSERT_EQ(sender.blocks.size(), size_t(t + 1));
    }
    for (const auto& block : sender.blocks) {
        EXPECT_EQ(block.frames, 480);
        EXPECT_EQ(block.channels, 2u);
        EXPECT_EQ(block.type, media::AudioCodecType::PCM32FloatP);
    }
    // Each channel carries its own signal once the buffers have filled.
    const auto& last = sender.blocks.back();
    // Looks at the middle of the last packet, after 60 ticks, and allows 0.02 because samples come
    // through a stretch buffer and need not be bit-exact.
    EXPECT_NEAR(last.samples[240], 0.25f, 0.02f);
    EXPECT_NEAR(last.samples[480 + 240], -0.5f, 0.02f);

    // An empty block changes nothing.
    const auto before = renderer->GetStretchBuffer()->GetMinMaxNumElems();
    // The pointer is valid and just the count is zero, so the fill levels compared next show that
    // the count decides.
    renderer->AppendAudioChannel(left.data(), 0, 0);
    EXPECT_EQ(renderer->GetStretchBuffer()->GetMinMaxNumElems(), before);
}

TEST_F(ChannelsRendererTest, AStarvedBufferStillSendsSilentPackets)
{
    auto renderer = Make();
    ASSERT_TRUE(renderer->Init(ChannelsInfo(1)));
    // One millisecond is 48 samples, so the step is 2000 * 48 / 48000 = 2, or 1000 ticks a second.
    EXPECT_EQ(clock.freq, std::make_pair(2000, 2));
    for (int t = 0; t < 5; ++t) {
        Tick(*renderer);
    }
    ASSERT_EQ(sender.blocks.size(), 5u);
    for (const auto& block : sender.blocks) {
        EXPECT_EQ(block.frames, 48);
        for (float sample : block.samples) {
            // Nothing was ever appended, so the comparison is exact: silence means zero samples,
            // not merely quiet ones.
            ASSERT_EQ(sample, 0.0f);
        }
    }
}

TEST_F(ChannelsRendererTest, AfterDeinitTicksAndStatisticsDoNothing)
{
    auto renderer = Make();
    ASSERT_TRUE(renderer->Init(ChannelsInfo(10)));
    std::wostringstream out;
    EXPECT_TRUE(renderer->CollectStatistics(out));
    EXPECT_EQ(out.str(), L"sender;");

    renderer->Deinit();
    EXPECT_FALSE(clock.started);
    EXPECT_EQ(clock.target, nullptr);
    // Plays a late tick that reaches the renderer after Deinit. It must neither crash nor send,
    // which the empty block list at the end confirms.
    Tick(*renderer);
    // False now, since the sender that wrote the marker text before is detached.
    EXPECT_FALSE(renderer->CollectStatistics(out));

    // A new Init starts the clock again but the sender stays detached.
    ASSERT_TRUE(renderer->Init(ChannelsInfo(10)));
    Tick(*renderer);
    // No tick ran before Deinit and the list is never cleared, so this one check covers the tick
    // after Deinit and the one after the new Init.
    EXPECT_TRUE(sender.blocks.empty());
}

TEST_F(ChannelsRendererTest, InitFailsWithoutPacketSizeStretchBufferOrClock)
{
    auto noSize = ChannelsInfo(10);
    // The length is optional in the info; emptying it leaves no packet size from which to derive a
    // clock.
    noSize.frameLengthMs.reset();
    auto noBuffer = ChannelsInfo(10);
    noBuffer.stretchBufferType = StretchBufferType::Soxr;
    const struct
    {
        const char* what;
        RtpAudioSenderInfo info;
        bool failStart;
    } cases[] = {
        {"no packet size", noSize, false},
        {"no channels buffer", noBuffer, false},
        {"clock refuses", ChannelsInfo(10), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Wipes what the previous case left, including its target pointer. It has to come before
        // failStart is set, or it would erase that too.
        clock = {};
        clock.failStart = c.failStart;
        auto renderer = Make();
        EXPECT_FALSE(renderer->Init(c.info));
        // Whatever the reason for the failure, Init must not leave a running clock behind.
        EXPECT_FALSE(clock.started);
    }
}

// Takes every packet a pipe hands over, from any thread, and lets the test wait for a count.
struct WaitingCapture final : IPacketPipeReceiver
{
    void OnDataReceived(std::unique_ptr<Packet>& packet) override
    {
        std::lock_guard lock(mutex);
        packets.push_back(std::move(packet));
        changed.notify_all();
    }
    // Guards packets, which pipe callbacks fill while the test thread counts them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<Packet>> packets;
};

TEST(ChannelsRendererLive, TwoSecondsOfMillisecondPacketsLeaveOnePerTickWithContinuousTimestamps)
{
    media::impl::LibraryInitTerm library;
    metrics::Registry registry;
    std::unique_ptr<INetManager> reactor(NetFactory::CreateNetManager(L"RenderSend", true, 1, false));
    PacketPipeManager pipes;
    WaitingCapture capture;
    auto pipe = pipes.GetPipe(L"out", 1);
    pipe->AddReceiver(1, &capture);

    // At 48 frames, or 1 ms, a packet, 2000 packets take about two seconds of clock time.
    constexpr size_t kPackets = 2000;
    constexpr media::SampleCounter kFrames = 48;
    std::chrono::steady_clock::duration elapsed{};
    {
        // Scoped so that the sender is gone before the pipe's receiver is released and the reactor
        // stopped below, and no packet can arrive during the final checks.
        RtpAudioSenderPcm sender(registry, {{"comp_id", "rtp_sender"}}, ComponentInfo{L"Tx"}, *reactor);
        auto info = ChannelsInfo(1);
        info.format.Setup(media::AudioCodecType::PCM16Fixed, 48000, 2, nullptr);
        info.useTcp = true;
        info.Init(&pipes, L"out");
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(sender.Init(info));
        ASSERT_TRUE(sender.HasChannelsRenderer());

        // Feed as packets leave, in uneven blocks per channel: the clock alone sets the pace.
        const std::vector<float> left(kFrames * 3, 0.25f), right(kFrames * 3, -0.25f);
        std::unique_lock lock(capture.mutex);
        size_t fed = 0;
        // The count is read under the lock, which is then dropped while feeding; holding it would
        // block the callback that delivers packets.
        while (capture.packets.size() < kPackets) {
            const size_t sent = capture.packets.size();
            lock.unlock();
            // Counts 48-sample blocks of the left channel and stays three ahead of the packets
            // seen. Right gets its 144 samples in one go after every third left block, so after
            // fed = 0, 1, 2 both channels hold 144.
            for (; fed < sent + 3; ++fed) {
                sender.SendAudioChan(left.data(), kFrames, 0);
                if (fed % 3 == 2) {
                    sender.SendAudioChan(right.data(), kFrames * 3, 1);
                }
            }
            lock.lock();
            // The predicate compares with the count taken before feeding, so a packet that arrived
            // in the meantime ends the wait at once. Five seconds without one fail the test.
            ASSERT_TRUE(capture.changed.wait_for(lock, std::chrono::seconds(5),
                                                 [&] { return capture.packets.size() > sent; }));
        }
        lock.unlock();
        elapsed = std::chrono::steady_clock::now() - start;
        // Destroyed with its clock still running.
    }
    pipe->Release(1);
    reactor->Stop();

    // The clock never runs ahead of real time; a loaded machine may make it late, not fast.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
    std::lock_guard lock(capture.mutex);
    ASSERT_GE(capture.packets.size(), kPackets);
    for (size_t i = 0; i < capture.packets.size(); ++i) {
        const Packet& packet = *capture.packets[i];
        // 48 frames of 2 channels at 2 bytes are 192 bytes after the header.
        ASSERT_EQ(packet.GetDataSize(), RtpHeader::Size + kFrames * 2 * 2) << i;
        const RtpHeader* header = GetRtpHeader(packet);
        ASSERT_EQ(header->SeqNum(), static_cast<uint16_t>(i));
        // Follows from the packet's index alone, so silent packets must advance it too: packet
        // 1999 carries 1999 * 48 = 95952.
        ASSERT_EQ(header->Timestamp(), static_cast<uint32_t>(i * kFrames));
    }
    // Each channel in its place of the interleaved little-endian payload once the buffers run. A loaded
    // machine can starve the buffer for a while (silent packets), so the latest packet with audio counts.
    const uint8_t* last = nullptr;
    // Walks backwards; testing i before lowering it lets the unsigned index stop after 0 without
    // wrapping.
    for (size_t i = capture.packets.size(); i-- > 0 && last == nullptr;) {
        const auto* payload =
            reinterpret_cast<const uint8_t*>(capture.packets[i]->GetDataPtr()) + RtpHeader::Size;
        if (payload[0] != 0 || payload[1] != 0) {
            last = payload;
        }
    }
    ASSERT_NE(last, nullptr) << "no packet carried audio";
    // Low byte first; the shift binds tighter than the or, and the cast restores the sign of
    // negative samples.
    const auto sample = [&](size_t at) { return static_cast<int16_t>(last[at] | last[at + 1] << 8); };
    // Full scale is 32767, so 0.25 is near 8192. Byte 0 starts the left sample and byte 2 the
    // right one of the same frame.
    EXPECT_NEAR(sample(0), 0.25 * 32767, 300);
    EXPECT_NEAR(sample(2), -0.25 * 32767, 300);
}

}  // namespace
