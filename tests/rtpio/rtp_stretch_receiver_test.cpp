/*
 * Drives a receiver through its public calls and checks what comes out the other side. Packets
 * carry either a numbered ramp or an encoded tone, and reach the receiver by a direct call, a
 * packet pipe or a loopback UDP socket. From there they pass the type and size checks, the
 * reordering queue and, for coded audio, the decoder, and land in the stretch buffer. The tests
 * then read the position, the pulled samples, the drop counts, the stream state and the log.
 * Position counts frames put into the buffer, so it can be checked without pulling, while a stream
 * timeout is only noticed by pulling audio.
 */
#include "rtpio/receive/rtp_stretch_receiver.h"

#include "rtpio/receive/rtp_fragmented_packet_renderer.h"
#include "rtpio/receive/rtp_missed_packets_renderer.h"
#include "rtpio/rtp_io_factory.h"
#include "rtpio/rtp_packet_test_support.h"
#include "rtpio/rtp_receiver_test_support.h"
#include "rtpio/stretch_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace recv_test;
using Network::RtpStretchReceiverEvent;
using Network::StretchBufferType;

// At 48 kHz a packet of 48 frames lasts 1 ms, so packet n covers stream frames 48n to 48n + 47.
constexpr unsigned kFrames = 48;  // 1 ms packets at 48 kHz

bool Contains(const ErrInfo& err, const std::wstring& text)
{
    // A substring is enough, so the tables name only the telling part of a message and the text
    // around it may change.
    return err.GetErrorText().find(text) != std::wstring::npos;
}

// Waits (bounded) until the condition holds.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    // The condition is tested before the clock, so one that already holds returns without
    // sleeping, and one that comes true during the last sleep still counts. It may run many times,
    // and callers use that to do work in it, such as pulling audio.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The ramp value of stream frame f, as RampPacket writes it, scaled to float.
float RampValue(uint64_t f)
{
    // Values run from 1 to 30000 and start over: frame 0 gives 1, frame 29999 gives 30000, frame
    // 30000 gives 1 again. Zero never occurs, so silence cannot be taken for a ramp sample, and
    // the largest value still fits 16 bits.
    return static_cast<float>(static_cast<int>(f % 30000) + 1) / 32768.0f;
}

// Frames of interleaved stereo output, checked against the ramp: expected[i] is the stream frame the
// i-th output frame should carry, or -1 for silence.
void ExpectFrames(const std::vector<float>& out, const std::vector<int64_t>& expected)
{
    // The size is checked first because the loop indexes both samples of every expected frame. A
    // failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(out.size(), expected.size() * 2);
    for (size_t i = 0; i < expected.size(); ++i) {
        const float left = expected[i] < 0 ? 0.0f : RampValue(static_cast<uint64_t>(expected[i]));
        // The tolerance is one and a half 16-bit steps, so a sample that conversion moved by one
        // step passes and one that is two steps off fails.
        ASSERT_NEAR(out[2 * i], left, 1.5f / 32768) << "frame " << i;
        ASSERT_NEAR(out[2 * i + 1], -left, 1.5f / 32768) << "frame " << i;
    }
}

std::vector<int64_t> Silence(size_t n)
{
    return std::vector<int64_t>(n, -1);
}

// Appends the frames RampPacket puts into packet seq: for seq 3 these are stream frames 144 to
// 191. The number is widened before the multiplication.
void AppendPacket(std::vector<int64_t>& expected, uint16_t seq)
{
    for (unsigned i = 0; i < kFrames; ++i) {
        expected.push_back(int64_t{seq} * kFrames + i);
    }
}

// Starts each test with a receiver initialised for the default PCM stream. A fatal failure in
// SetUp keeps the test body from running, so the bodies need not check Init again.
class PcmReceiver : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(h.receiver->Init(PcmInfo()).IsOk()); }

    void Send(uint16_t seq) { h.receiver->OnDatagramReceived(0, RampPacket(seq, kFrames)); }
    // The 20 ms of silence the bypass buffer starts with, then what was pushed.
    std::vector<float> Pull(size_t frames)
    {
        return PullFrames(*h.receiver, 2, 1, static_cast<media::SampleCounter>(frames));
    }

    // Belongs to the fixture, so it outlives the locals of a test body; a target registered there
    // has to be removed before the body ends.
    ReceiverHarness h;
};

}  // namespace

TEST_F(PcmReceiver, PlaysPacketsInSequenceOrderAfterTheBufferDelay)
{
    // 2 arrives before 1: the queue holds it and delivers both in order.
    for (uint16_t seq : {0, 2, 1, 3, 4}) {
        Send(seq);
    }
    // All five packets have gone through the queue although nothing has been pulled yet: 5 x 48 =
    // 240 frames.
    EXPECT_EQ(h.receiver->GetPosition(), 5 * kFrames);
    // 960 frames are 20 ms at 48 kHz, the delay the buffer puts before the first packet.
    std::vector<int64_t> expected = Silence(960);
    for (uint16_t seq = 0; seq < 5; ++seq) {
        AppendPacket(expected, seq);
    }
    ExpectFrames(Pull(expected.size()), expected);
    EXPECT_TRUE(h.receiver->IsStreamOk());
}

// Packet 3 never arrives. Its place must be filled with exactly one packet of silence, so that
// packets 4 to 6 keep the time they would have had.
TEST_F(PcmReceiver, LostPacketBecomesSilenceWithoutShiftingLaterAudio)
{
    for (uint16_t seq : {0, 1, 2, 4, 5, 6}) {
        Send(seq);
    }
    // The lost packet counts too: 7 x 48 = 336, although only six packets were sent.
    EXPECT_EQ(h.receiver->GetPosition(), 7 * kFrames);
    std::vector<int64_t> expected = Silence(960);
    for (uint16_t seq = 0; seq < 7; ++seq) {
        if (seq == 3) {
            const auto gap = Silence(kFrames);
            expected.insert(expected.end(), gap.begin(), gap.end());
        } else {
            AppendPacket(expected, seq);
        }
    }
    ExpectFrames(Pull(expected.size()), expected);
    std::wostringstream stats;
    EXPECT_TRUE(h.receiver->CollectStatistics(stats));
    // The filled gap is also reported as one drop, so a loss can be told from silence that was
    // really sent.
    EXPECT_NE(stats.str().find(L"rtp_drops=1"), std::wstring::npos) << stats.str();
}

// A small gap is filled with silence, but a large jump is taken as a new stream, and the count
// starts again instead of growing by the missing packets.
TEST_F(PcmReceiver, JumpBeyondTwiceTheQueueLengthResetsThePosition)
{
    Send(0);
    Send(1);
    EXPECT_EQ(h.receiver->GetPosition(), 2 * kFrames);
    Send(7);  // more than 2 x QueueLength ahead
    // After the jump the position is that of packet 7 alone, 48, and not 96 + 48 or 8 x 48.
    EXPECT_EQ(h.receiver->GetPosition(), kFrames);
    std::wostringstream stats;
    h.receiver->CollectStatistics(stats);
    EXPECT_NE(stats.str().find(L"rtp_stream_errors=1"), std::wstring::npos) << stats.str();
}

TEST_F(PcmReceiver, SyncTargetsTickOncePerPacketWithThePositionBeforeIt)
{
    struct Target : Network::ISyncTarget
    {
        // Records each tick, so the test can compare both the number of ticks and the position
        // given with each.
        void OnSync(Network::ISyncSource*, long position, int freq) override
        {
            positions.push_back(position);
            rate = freq;
        }
        std::vector<long> positions;
        int rate = 0;
    } target;
    // Removing a target that was never added returns an error and does not pass silently.
    EXPECT_TRUE(Contains(h.receiver->DelTarget(&target).Silent(), L"Sync target not found"));
    h.receiver->AddTarget(&target);
    // The second registration of the same target must have no effect; otherwise each position
    // below would appear twice.
    h.receiver->AddTarget(&target);
    Send(0);
    Send(1);
    Send(2);
    // The tick comes before the packet's own frames are counted: packet 0 reports 0, packet 1
    // reports 48, packet 2 reports 96.
    EXPECT_EQ(target.positions, (std::vector<long>{0, 48, 96}));
    EXPECT_EQ(target.rate, 48000);
    // One removal is enough after the two additions, and packet 3 then causes no further tick.
    EXPECT_TRUE(h.receiver->DelTarget(&target).IsOk());
    Send(3);
    EXPECT_EQ(target.positions.size(), 3u);
}

TEST_F(PcmReceiver, ShortDatagramsAreDroppedAndCounted)
{
    // An RTP header takes at least 12 bytes, so 11 is the longest datagram that cannot hold one; 0
    // and 1 cover the low end.
    for (size_t size : {0u, 1u, 11u}) {
        auto packet = Network::AllocateUdpPacket(size);
        packet->SetDataSize(size);
        h.receiver->OnDatagramReceived(0, std::move(packet));
    }
    EXPECT_EQ(h.receiver->GetDropCounts().shortDatagrams, 3u);
    EXPECT_EQ(h.receiver->GetPosition(), 0);
    // Dropped datagrams do not count as a stream: the state stays where it was before the first
    // packet.
    EXPECT_EQ(h.receiver->GetInputStreamState(), RtpStretchReceiver::Initial);
}

TEST_F(PcmReceiver, ChannelArrayPullCopiesExactlyTheCountAndFollowsItsChanges)
{
    // 30 packets hold 1440 frames; with the 960 frames of initial silence that covers the 1680
    // frames pulled below.
    for (uint16_t seq = 0; seq < 30; ++seq) {
        Send(seq);
    }
    // Fewer arrays than channels: nothing is written.
    std::vector<float> one(16, 7.0f);
    h.receiver->RecvAudio(std::vector<float*>{one.data()}, 16);
    // 7.0 lies outside the range of the ramp and of silence, so any write to the array would show.
    EXPECT_TRUE(std::all_of(one.begin(), one.end(), [](float v) { return v == 7.0f; }));

    // The count goes down and then up between pulls, so a size remembered from an earlier call
    // would write too few or too many frames.
    for (media::SampleCounter count : {480, 240, 960}) {
        // Four guard frames follow the requested ones. The checks read the first guard of the left
        // array, the last guard of the right one, and the last frame that must have been written.
        std::vector<float> left(static_cast<size_t>(count) + 4, 7.0f), right(left);
        h.receiver->RecvAudio(std::vector<float*>{left.data(), right.data()}, count);
        EXPECT_EQ(left[static_cast<size_t>(count)], 7.0f) << count;
        EXPECT_EQ(right[static_cast<size_t>(count) + 3], 7.0f) << count;
        EXPECT_NE(left[static_cast<size_t>(count) - 1], 7.0f) << count;
    }
}

// Each row sets up a stream, offers it one packet with the given payload type and checks whether
// the packet is taken. The type decides alone, before the content matters, so the refused rows may
// carry any payload.
TEST(StretchReceiverPayloadType, AcceptsOnlyTheStreamsType)
{
    struct Case
    {
        const char* name;
        std::function<void(Network::RtpStretchReceiverInfo&)> edit;
        uint8_t pt;
        bool accepted;
        bool audio;  // the packet reaches the stretch buffer
    };
    // Replaces the whole PCM description before setting the type, because the assignment would
    // wipe out a type set earlier.
    auto opusFixed100 = [](Network::RtpStretchReceiverInfo& info) {
        info = OpusInfo();
        info.payloadType = 100;
    };
    const Case cases[] = {
        {"pcm v1 own type", {}, 95, true, true},
        {"pcm v1 other rate", {}, 94, false, false},
        {"pcm v1 stream type", {}, 80, false, false},
        {"pcm v2 stream type", [](auto& i) { i.payloadProtocolVersion = 2; }, 80, true, true},
        // A fixed type names the stream's own PCM whatever the table says of the number.
        {"pcm fixed type", [](auto& i) { i.payloadType = 96; }, 96, true, true},
        {"pcm fixed type, the format's", [](auto& i) { i.payloadType = 96; }, 95, false, false},
        {"pcm fixed type, the format's own", [](auto& i) { i.payloadType = 95; }, 95, true, true},
        {"opus own type", [](auto& i) { i = OpusInfo(); }, 81, true, true},
        {"opus fixed 100", opusFixed100, 100, true, true},
        {"opus fixed 100, own type", opusFixed100, 81, false, false},
        {"g726 without fixed type",
         [](auto& i) {
             // Without the fixed type, number 97 no longer names this stream, so the packet is
             // turned away.
             i = G726Info();
             i.payloadType.reset();
         },
         97, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverHarness h;
        auto info = PcmInfo();
        // The first rows leave edit empty, and calling an empty std::function throws.
        if (c.edit) {
            c.edit(info);
        }
        ASSERT_TRUE(h.receiver->Init(info).IsOk());
        std::unique_ptr<Network::Packet> packet;
        // An Opus stream needs a payload its decoder can read for audio to reach the buffer, so
        // the packet is encoded here and not filled with the ramp.
        if (info.format.GetCodecType() == media::AudioCodecType::OPUS) {
            const auto payloads = Encode(info.format, Tone(2, 480, 440));
            ASSERT_FALSE(payloads.empty());
            packet = Rtp(c.pt, 0, 0, payloads[0].data(), payloads[0].size());
        } else {
            packet = RampPacket(0, kFrames, c.pt);
        }
        EXPECT_EQ(h.receiver->OnDatagramReceived(packet), c.accepted);
        // This overload takes the packet over only when it accepts it; a refused packet stays with
        // the caller, who can offer it elsewhere.
        EXPECT_EQ(packet == nullptr, c.accepted);
        EXPECT_EQ(h.receiver->GetPosition() > 0, c.audio);
    }
}

// Each row breaks one thing in an otherwise usable description and names the message expected, so
// a refusal for a different reason fails the test.
TEST(StretchReceiverInit, RefusesStreamsItCannotReceive)
{
    struct Case
    {
        const char* name;
        std::function<void(Network::RtpStretchReceiverInfo&)> edit;
        const wchar_t* text;
    };
    const Case cases[] = {
        {"no input", [](auto& i) { i.useTcp = false; },
         L"Can't initialize RTP receiver. None of sockets could be opened"},
        {"g726 without frame length",
         [](auto& i) {
             i = G726Info();
             i.frameLengthMs.reset();
         },
         L"packet size is not known"},
        {"frame length past 32 bits",
         [](auto& i) {
             // At 8 kHz this length times the rate is 4,000,000 x 8,000 = 32,000,000,000, more
             // than 32 bits hold; it must still be refused as too long.
             i = G726Info();
             i.frameLengthMs = 4000000;
         },
         L"longer than 10 s"},
        {"frame length above 10 s",
         [](auto& i) {
             i = G726Info();
             // One millisecond above the limit, to pin the boundary itself.
             i.frameLengthMs = 10001;
         },
         L"longer than 10 s"},
        {"compressed pcm above 10 s", [](auto& i) { i = CompressedPcmInfo(2, 20000); }, L"longer than 10 s"},
        {"mp3",
         [](auto& i) {
             i.format.Setup(media::AudioCodecType::MP3, 48000, 2, nullptr);
             // The frame length is given so that Init gets past the check for it and fails on the
             // missing renderer instead.
             i.frameLengthMs = 24;
         },
         L"no packet renderer"},
        {"aac",
         [](auto& i) {
             i.format.Setup(media::AudioCodecType::AAC, 48000, 2, nullptr);
             // As with MP3, a length is supplied; this type gets as far as creating the decoder
             // and fails there.
             i.frameLengthMs = 20;
         },
         L"Init: Can't create Decoder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverHarness h;
        auto info = PcmInfo();
        c.edit(info);
        const ErrInfo err = h.receiver->Init(info);
        EXPECT_FALSE(err.IsOk());
        EXPECT_TRUE(Contains(err, c.text)) << err.GetErrorText();
        err.Silent();
    }
}

TEST(StretchReceiverInit, RaisesTheDelaysToThreeCodecFrames)
{
    struct Case
    {
        const char* name;
        Network::RtpStretchReceiverInfo info;
        int32_t delay;
        int32_t delayMax;
    };
    auto pcm = PcmInfo(StretchBufferType::Soxr, 5, 9);
    auto withDelays = [](Network::RtpStretchReceiverInfo info) {
        // 5 and 9 are below every minimum in the coded rows, so both values must be raised there.
        info.delay = 5;
        info.delayMax = 9;
        return info;
    };
    // The delay rises to three frames and the maximum to twice that: 20 ms gives 60 and 120. The
    // 2.5 ms frame counts as 2 whole milliseconds, hence 6 and 12, not 7.5 and 15. PCM has no
    // codec frame and keeps its values.
    const Case cases[] = {
        {"opus 20 ms", withDelays(OpusInfo(2, opus::FrameSize::Ms20)), 60, 120},
        {"opus 2.5 ms", withDelays(OpusInfo(2, opus::FrameSize::Ms2_5)), 6, 12},
        {"g726 160 frames", withDelays(G726Info(160)), 60, 120},
        {"pcm", pcm, 5, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto adjusted = RtpStretchReceiver::_adjustStretchBufferParameters(c.info);
        EXPECT_EQ(adjusted.delay, c.delay);
        EXPECT_EQ(adjusted.delayMax, c.delayMax);
    }
}

// Init succeeds with no source attached, since packets may still be handed in directly; until one
// comes, the stream is not ok but not in error either.
TEST(StretchReceiverInit, TcpWithoutPipeReceivesNothingButSucceeds)
{
    ReceiverHarness h;
    EXPECT_TRUE(h.receiver->Init(PcmInfo()).IsOk());
    EXPECT_FALSE(h.receiver->IsStreamOk());
    EXPECT_EQ(h.receiver->GetInputStreamState(), RtpStretchReceiver::Initial);
}

TEST(StretchReceiverInit, PacketPipeFeedsInputZero)
{
    ReceiverHarness h;
    Network::PacketPipeManager pipes;
    auto info = PcmInfo();
    info.pipeManager = &pipes;
    info.pipeId = L"rtp-in";
    ASSERT_TRUE(h.receiver->Init(info).IsOk());
    // Asks for the pipe by the id given to Init, so what is sent here reaches the receiver.
    auto pipe = pipes.GetPipe(L"rtp-in", 1);
    pipe->Send(RampPacket(0, kFrames));
    pipe->Send(RampPacket(1, kFrames));
    EXPECT_EQ(h.receiver->GetPosition(), 2 * kFrames);
    // Deinit must detach the receiver from the pipe, which lives on: packet 2 is sent into it and
    // the position stays at 96.
    h.receiver->Deinit();
    pipe->Send(RampPacket(2, kFrames));
    EXPECT_EQ(h.receiver->GetPosition(), 2 * kFrames);
    pipe->Release(1);
}

TEST(StretchReceiverInit, ChannelsTypeUsesThePerChannelBuffer)
{
    ReceiverHarness h;
    auto info = OpusInfo();
    info.stretchBufferType = StretchBufferType::Channels;
    ASSERT_TRUE(h.receiver->Init(info).IsOk());
    // Checks the kind of buffer before any audio, since the pulls one channel at a time below
    // depend on it.
    ASSERT_NE(dynamic_cast<Media::IAsyncStretchBuffer*>(h.receiver->GetStretchBuffer().get()), nullptr);
    const auto payloads = Encode(info.format, Tone(2, 480 * 20, 1000));
    ASSERT_GE(payloads.size(), 19u);
    std::vector<float> left(480), right(480);
    float loudest = 0.0f;
    for (size_t i = 0; i < payloads.size(); ++i) {
        h.receiver->OnDatagramReceived(
            0, Rtp(81, static_cast<uint16_t>(i), 0, payloads[i].data(), payloads[i].size()));
        // Both channels are pulled by the same amount after each packet, so neither runs ahead of
        // the other.
        h.receiver->RecvAudioChan(left.data(), 480, 0);
        h.receiver->RecvAudioChan(right.data(), 480, 1);
        // The peak is taken over the whole run because the first blocks are the delay's silence,
        // and from the right channel to show that channel 1 carries sound.
        loudest = std::max(loudest, *std::max_element(right.begin(), right.end()));
    }
    EXPECT_EQ(h.receiver->GetPosition(), static_cast<int64_t>(payloads.size() * 480));
    EXPECT_GT(loudest, 0.1f);
}

TEST(StretchReceiverRenderer, ChosenByCodecType)
{
    // Declared first, so the library stays initialised until all contexts and renderers below are
    // gone.
    media::impl::LibraryInitTerm library;
    struct Case
    {
        media::AudioCodecType type;
        const char* kind;
    };
    const Case cases[] = {
        {media::AudioCodecType::PCM16Fixed, ""},
        {media::AudioCodecType::PCM32Float, ""},
        {media::AudioCodecType::OPUS, "fragmented"},
        {media::AudioCodecType::G726, "fragmented"},
        {media::AudioCodecType::AC_OTHER, "fragmented"},
        {media::AudioCodecType::CompressedPCM, "missed"},
        {media::AudioCodecType::MP3, ""},
    };
    for (const Case& c : cases) {
        Network::RtpTransportContext context;
        context.format.Setup(c.type, 48000, 2, nullptr);
        const auto renderer = Network::RtpIoFactory::CreateRtpPacketRenderer(context, {2, 200});
        std::string kind;
        // A null renderer fails both casts, as does one of another class, so kind then keeps its
        // default value.
        if (dynamic_cast<Network::RtpFragmentedPacketRenderer*>(renderer.get())) {
            kind = "fragmented";
        } else if (dynamic_cast<Network::RtpMissedPacketsRenderer*>(renderer.get())) {
            kind = "missed";
        }
        EXPECT_EQ(kind, c.kind) << static_cast<int>(c.type);
    }
}

TEST(StretchReceiverCompressed, OpusLossIsConcealedPerFrameAndSkippedPerPacket)
{
    ReceiverHarness h;
    auto info = OpusInfo();
    ASSERT_TRUE(h.receiver->Init(info).IsOk());
    const auto payloads = Encode(info.format, Tone(2, 480 * 8, 1000));
    ASSERT_GE(payloads.size(), 6u);
    auto send = [&](uint16_t seq) {
        h.receiver->OnDatagramReceived(0,
                                       Rtp(81, seq, seq * 480u, payloads[seq].data(), payloads[seq].size()));
    };
    send(0);
    send(1);
    // Packet 2 is lost whole; packet 3's frame lost its first fragment (seq 3), its last (seq 4) arrives.
    auto lastFragment = rtp_test::MakeFragment(4, 3 * 480u, 1, 2, {1, 2, 3});
    // The fragment must carry 81, the type this Opus stream is received under, or it would be
    // refused before the loss handling sees it.
    Network::GetRtpHeader(*lastFragment)->SetPayloadType(81);
    h.receiver->OnDatagramReceived(0, std::move(lastFragment));
    for (uint16_t seq : {5, 6, 7}) {
        h.receiver->OnDatagramReceived(0,
                                       Rtp(81, seq, seq * 480u, payloads[seq].data(), payloads[seq].size()));
    }
    // 0, 1, the concealed frame of 3, 5, 6, 7: the lost packet 2 pushed nothing.
    EXPECT_EQ(h.receiver->GetPosition(), 6 * 480);
}

TEST(StretchReceiverCompressed, NewG726StreamStartsFromACleanDecoder)
{
    // Two senders one after the other, as two runs of one tool: each starts its encoder afresh and its
    // sequence numbers somewhere else. The decoder must not meet the second with the first one's state.
    ReceiverHarness h;
    const auto info = G726Info(160, 20);
    ASSERT_TRUE(h.receiver->Init(info).IsOk());
    // A known amplitude makes both limits at the end calculable: 0.8 x 0.25 = 0.2 and 1.5 x 0.25 =
    // 0.375.
    constexpr double kAmplitude = 0.25;
    // The encoder codes the whole tone at once; a packet carries 160 codes of 3 bits.
    const auto coded = Encode(info.format, Tone(1, 160 * 25, 440, 8000, kAmplitude));
    ASSERT_EQ(coded.size(), 1u);
    // 160 codes of 3 bits are 480 bits, or 60 bytes, a whole number of bytes, so the coded tone
    // can be cut at packet borders.
    ASSERT_EQ(coded[0].size(), 25u * 60);
    std::vector<std::vector<uint8_t>> payloads;
    for (size_t at = 0; at < coded[0].size(); at += 60) {
        payloads.emplace_back(coded[0].begin() + at, coded[0].begin() + at + 60);
    }
    // Pushes one packet and pulls as many frames, 160, so the buffer keeps its level. What is
    // still buffered from the first call comes out at the start of the second.
    const auto play = [&](uint16_t firstSeq) {
        std::vector<float> out;
        for (size_t i = 0; i < payloads.size(); ++i) {
            const auto seq = static_cast<uint16_t>(firstSeq + i);
            h.receiver->OnDatagramReceived(0,
                                           Rtp(97, seq, seq * 160u, payloads[i].data(), payloads[i].size()));
            const auto block = PullFrames(*h.receiver, 1, 1, 160);
            out.insert(out.end(), block.begin(), block.end());
        }
        return out;
    };
    const auto loudest = [](const std::vector<float>& out) {
        float peak = 0.0f;
        for (float v : out) {
            peak = std::max(peak, std::fabs(v));
        }
        return peak;
    };
    const auto first = play(100);
    // The numbers jump from 124 to 30000, far beyond the queue, which makes this a new stream and
    // not a gap to fill.
    const auto second = play(30000);
    ASSERT_GT(loudest(first), 0.8 * kAmplitude) << "the first stream came through";
    // Without this lower limit, a second stream that stayed silent would pass the click check
    // below.
    ASSERT_GT(loudest(second), 0.8 * kAmplitude) << "the second stream came through";
    EXPECT_LT(loudest(second), 1.5 * kAmplitude) << "the second stream starts with a click";
}

TEST(StretchReceiverCompressed, CompressedPcmGapsAreFilledAndForgedSizesDropped)
{
    ReceiverHarness h;
    auto info = CompressedPcmInfo(2, 10);
    // With 10 ms packets, 40 ms of delay and 80 ms at most set the limit that the oversize packet
    // below has to exceed.
    info.delay = 40;
    info.delayMax = 80;
    ASSERT_TRUE(h.receiver->Init(info).IsOk());
    const auto payloads = Encode(info.format, Tone(2, 480 * 6, 1000));
    ASSERT_GE(payloads.size(), 6u);
    // Packet 2 is left out. Unlike a wholly lost Opus packet, it is replaced by a frame of the
    // same length, so the position reaches 6 x 480 = 2880.
    for (uint16_t seq : {0, 1, 3, 4, 5}) {
        h.receiver->OnDatagramReceived(0,
                                       Rtp(82, seq, seq * 480u, payloads[seq].data(), payloads[seq].size()));
    }
    EXPECT_EQ(h.receiver->GetPosition(), 6 * 480);

    // A silent packet announcing 65535 frames, far beyond the 80 ms the buffer holds.
    Network::RtpMissedPacketsRenderer forger(info, info.inQueueInfo);
    // 65535 frames at 48 kHz are about 1365 ms.
    auto forged = forger._createZeroPacket(65535);
    ASSERT_TRUE(forged);
    // Number 6 and its timestamp continue the stream exactly, so the packet is not rejected for
    // its order and its size alone decides.
    Network::GetRtpHeader(*forged)->SetSeqNum(6);
    Network::GetRtpHeader(*forged)->SetTimestamp(6 * 480);
    h.receiver->OnDatagramReceived(0, std::move(forged));
    EXPECT_EQ(h.receiver->GetDropCounts().oversizePackets, 1u);
    EXPECT_EQ(h.receiver->GetPosition(), 6 * 480);
}

TEST(StretchReceiverState, TimeoutAndPacketsChangeTheStateOnceEach)
{
    stretch_test::LogRecords records;
    ReceiverHarness h;
    std::vector<RtpStretchReceiverEvent> events;
    std::mutex eventsMutex;
    // Set before Init, so the change caused by the first packet is not missed.
    h.receiver->SetEventCallback([&](RtpStretchReceiverEvent e) {
        std::lock_guard lock(eventsMutex);
        events.push_back(e);
    });
    ASSERT_TRUE(h.receiver->Init(PcmInfo()).IsOk());
    EXPECT_FALSE(h.receiver->IsStreamOk());
    EXPECT_EQ(h.receiver->GetInputStreamState(), RtpStretchReceiver::Initial);

    h.receiver->OnDatagramReceived(0, RampPacket(0, kFrames));
    h.receiver->OnDatagramReceived(0, RampPacket(1, kFrames));
    EXPECT_TRUE(h.receiver->IsStreamOk());
    h.receiver->SetStreamTimeout(20'000'000);
    std::vector<float> block(96);
    // The timeout is noticed during a pull, so the condition itself must pull; waiting alone would
    // leave the state at Ok.
    ASSERT_TRUE(WaitFor([&] {
        PullFrames(*h.receiver, 2, 1, 48);
        return h.receiver->GetInputStreamState() == RtpStretchReceiver::Error;
    }));
    // Further pulls during the error must not report it again; the list of events below holds a
    // single StreamError.
    for (int i = 0; i < 3; ++i) {
        PullFrames(*h.receiver, 2, 1, 48);
        EXPECT_FALSE(h.receiver->IsStreamOk());
    }
    h.receiver->OnDatagramReceived(0, RampPacket(2, kFrames));
    EXPECT_EQ(h.receiver->GetInputStreamState(), RtpStretchReceiver::Ok);
    EXPECT_EQ(events, (std::vector<RtpStretchReceiverEvent>{RtpStretchReceiverEvent::StreamOk,
                                                            RtpStretchReceiverEvent::StreamError,
                                                            RtpStretchReceiverEvent::StreamOk}));
    const auto written = records.Starting(L"RtpStretchTransceiver.Receiver: RTP STREAM");
    // One log record for each of the three changes, in step with the events.
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0].first, 2);
    // rfind with position 0 tests only the start of the text, which is a plain prefix check.
    EXPECT_EQ(written[0].second.rfind(L"RtpStretchTransceiver.Receiver: RTP STREAM OK (", 0), 0u);
    EXPECT_EQ(written[1].second.rfind(L"RtpStretchTransceiver.Receiver: RTP STREAM ERROR (", 0), 0u);
}

TEST(StretchReceiverState, StreamRecordsFollowTheRtpStreamsSwitch)
{
    stretch_test::LogRecords records;
    auto log = Environment()->DebugLog();
    // The switch belongs to the shared log, not to the receiver, so it is turned on again at the
    // end for the tests that follow.
    log->SetLogEnabled(L"RtpStreams", false);
    {
        ReceiverHarness h;
        ASSERT_TRUE(h.receiver->Init(PcmInfo()).IsOk());
        h.receiver->OnDatagramReceived(0, RampPacket(0, kFrames));
        // Reaching Ok proves that the change which would have been logged did take place.
        EXPECT_TRUE(h.receiver->IsStreamOk());
    }
    log->SetLogEnabled(L"RtpStreams", true);
    EXPECT_TRUE(records.Starting(L"RtpStretchTransceiver.Receiver: RTP STREAM").empty());
}

TEST(StretchReceiverState, StatisticsAreHandedBackWholeAndNotWrittenOnTheWay)
{
    stretch_test::LogRecords records;
    auto log = Environment()->DebugLog();
    const std::wstring stateSwitch = L"RtpStretchTransceiver.Receiver.State";
    // Keeps the previous setting, so it can be put back whatever it was.
    const bool wasOn = log->SetLogEnabled(stateSwitch, true);
    std::wostringstream stats;
    {
        ReceiverHarness h;
        // The soxr type is chosen because the text must contain both the receiver's buffer and the
        // soxr buffer inside it.
        ASSERT_TRUE(h.receiver->Init(PcmInfo(StretchBufferType::Soxr, 20, 40)).IsOk());
        for (uint16_t seq = 0; seq < 5; ++seq) {
            h.receiver->OnDatagramReceived(0, RampPacket(seq, kFrames));
        }
        h.receiver->CollectStatistics(stats);
    }
    log->SetLogEnabled(stateSwitch, wasOn);
    // The minute's record is written once, by whoever asked for the text.
    EXPECT_NE(stats.str().find(L"STATISTICS: RtpStretchBuffer: "), std::wstring::npos) << stats.str();
    EXPECT_NE(stats.str().find(L"STATISTICS: SoxrStretchBuffer: "), std::wstring::npos) << stats.str();
    for (const auto& [level, text] : records.Starting(L"")) {
        EXPECT_EQ(text.find(L"STATISTICS"), std::wstring::npos) << text;
    }
}

TEST(StretchReceiverState, PullsThatPullNothingLeaveTheirTargetsAlone)
{
    ReceiverHarness h;
    // Before Init there is no buffer to ask, and the ratio reads as neutral.
    EXPECT_EQ(h.receiver->GetIoRatio(), 1.0);
    ASSERT_TRUE(h.receiver->Init(PcmInfo(StretchBufferType::Soxr)).IsOk());
    // With a timeout of zero, any pull that tests it turns the state to Error, so the state shows
    // whether the test ran.
    h.receiver->SetStreamTimeout(0);

    // A buffer that is not PCM: untouched, and no timeout test.
    auto opus =
        media::AudioBuffer::Allocate(media::AudioFormat(media::AudioCodecType::OPUS, 48000, 2, OpusParams()),
                                     static_cast<unsigned long>(64));
    h.receiver->RecvAudio(*opus);
    EXPECT_EQ(h.receiver->GetInputStreamState(), RtpStretchReceiver::Initial);

    // One channel from a soxr buffer: nothing pulled, but the timeout is tested.
    std::vector<float> destination(64, 7.0f);
    h.receiver->RecvAudioChan(destination.data(), 64, 0);
    EXPECT_TRUE(std::all_of(destination.begin(), destination.end(), [](float v) { return v == 7.0f; }));
    EXPECT_EQ(h.receiver->GetInputStreamState(), RtpStretchReceiver::Error);
}

namespace {

// A UDP socket bound to a loopback address, sending to the receiver.
class LoopbackSender
{
public:
    // Binding fixes the source address the receiver will see, which is what its peer filter
    // compares. The port is left at 0, so the system picks a free one.
    explicit LoopbackSender(const char* ip)
    {
        _fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &addr.sin_addr);
        _bound = bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~LoopbackSender() { close(_fd); }
    // Binding to a loopback address other than the usual one can fail where the system has not set
    // it up; a test can check this before it waits for datagrams.
    bool Bound() const { return _bound; }
    void Send(const Network::Packet& packet, uint16_t port)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        // Always sends to the standard loopback address, whichever address the socket itself is
        // bound to.
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        sendto(_fd, packet.GetDataPtr(), packet.GetDataSize(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
    }

private:
    int _fd = -1;
    bool _bound = false;
};

}  // namespace

TEST(StretchReceiverSockets, SecondInputAloneReceives)
{
    ReceiverHarness h(true);
    auto info = PcmInfo();
    info.useTcp = false;
    const uint16_t port = FreeUdpPort();
    // Only the second address is filled in, so the receiver must open and read that input without
    // the first.
    info.addr2 = Network::SockAddr(L"127.0.0.1", port);
    ASSERT_TRUE(h.receiver->Init(info).IsOk());
    LoopbackSender sender("127.0.0.1");
    for (uint16_t seq = 0; seq < 3; ++seq) {
        sender.Send(*RampPacket(seq, kFrames), port);
    }
    // Datagrams arrive on their own time, so the position is polled and not read once after
    // sending.
    EXPECT_TRUE(WaitFor([&] { return h.receiver->GetPosition() == 3 * kFrames; }));
}

// The same three datagrams from an unlisted address are sent with the filter on and then off, so
// only the filter can account for the difference.
TEST(StretchReceiverSockets, DatagramsFromOutsideThePeerListAreDroppedUnlessTheFilterIsOff)
{
    for (bool filter : {true, false}) {
        SCOPED_TRACE(filter ? "filter on" : "filter off");
        ReceiverHarness h(true);
        auto info = PcmInfo();
        info.useTcp = false;
        const uint16_t port = FreeUdpPort();
        info.addr1 = Network::SockAddr(L"127.0.0.1", port);
        // The listed peer and the sender differ in their IP address.
        info.peerAddrs = {Network::SockAddr(L"127.0.0.1", 0)};
        info.peerFilterEnabled = filter;
        ASSERT_TRUE(h.receiver->Init(info).IsOk());
        LoopbackSender stranger("127.0.0.2");
        ASSERT_TRUE(stranger.Bound());
        for (uint16_t seq = 0; seq < 3; ++seq) {
            stranger.Send(*RampPacket(seq, kFrames), port);
        }
        if (filter) {
            // Waiting until all three are counted as foreign comes first; a position of 0 would
            // otherwise also hold if nothing had arrived yet.
            ASSERT_TRUE(WaitFor([&] { return h.receiver->GetDropCounts().foreignSender == 3; }));
            EXPECT_EQ(h.receiver->GetPosition(), 0);
            EXPECT_EQ(h.receiver->GetInputStreamState(), RtpStretchReceiver::Initial);
        } else {
            ASSERT_TRUE(WaitFor([&] { return h.receiver->GetPosition() == 3 * kFrames; }));
        }
        EXPECT_EQ(h.receiver->GetDropCounts().foreignSender, filter ? 3u : 0u);
    }
}
