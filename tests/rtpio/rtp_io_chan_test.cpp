/*
 * Runs the RTP channel I/O over loopback sockets and compares the audio received with the audio
 * sent. Info builds a matching pair of addresses and a float format, Sine produces blocks that can
 * be computed again for comparison, and Pointers turns a flat block into the per-channel pointers
 * the I/O takes. Since the network delivers asynchronously, the tests that receive through an I/O
 * first send, then wait on a fence until the packets have arrived, and read last.
 * RtpIoChanPairTest adds a receiver without delay, so one block can be checked at a time.
 */
#include "rtpio/rtp_io_chan.h"

#include "media/buffers/audio_buffer.h"
#include "net/net_manager.h"
#include "net/net_test_support.h"
#include "rtp/legacy/rtp_audio_manager_impl.h"
#include "rtp/rtp_manager_test_support.h"
#include "rtpio/rtp_io_factory.h"
#include "rtpio/stretch_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace Network {
namespace {

using media::AudioCodecType;

constexpr unsigned kRate = 48000;
constexpr unsigned kChannels = 2;
// 48000 samples a second times 0.005 s gives 240 samples per channel, one packet at the default
// frame length of Info.
constexpr media::SampleCounter kFrames = 240;  // 5 ms
// Audio travels as 16-bit integers, so a float that comes back may differ by up to one such step.
// Comparisons use this as their tolerance.
constexpr double kStep = 1.0 / 32767;          // one step of the 16-bit payload

using stretch_test::ErrorText;

RtpIoInfo Info(uint16_t receivePort, uint16_t sendPort, std::optional<uint32_t> frameMs = 5)
{
    RtpIoInfo info;
    info.format = media::AudioFormat(AudioCodecType::PCM32FloatP, kRate, kChannels);
    // Passing nullopt leaves the frame length unset, and the packets then last 10 ms.
    info.frameLengthMs = frameMs;
    info.receiveTransport.addr1 = SockAddr(L"127.0.0.1", receivePort);
    info.sendTransport.addr1 = SockAddr(L"127.0.0.1", sendPort);
    return info;
}

RtpManager& InnerManager(IRtpIo& io)
{
    // The fences need the inner manager. The casts are to references, so an object of another type
    // throws std::bad_cast instead of giving a null pointer.
    return dynamic_cast<RtpAudioManager&>(dynamic_cast<RtpIoChan&>(io).Manager()).Inner();
}

// Planar blocks of a sine per channel, continuing from block to block.
class Sine
{
public:
    Sine(double frequency, double amplitude) : _frequency(frequency), _amplitude(amplitude) {}
    // The value depends on the absolute frame alone, so a block sent earlier can be computed again
    // at any time. Channels are shifted by a sixth of a period, which makes swapped channels show
    // up as an error.
    float At(unsigned channel, int64_t frame) const
    {
        const double phase = 2 * std::numbers::pi * _frequency * static_cast<double>(frame) / kRate;
        return static_cast<float>(_amplitude * std::sin(phase + channel * std::numbers::pi / 3));
    }
    // Block k, channel after channel.
    std::vector<float> Block(int64_t k) const
    {
        std::vector<float> samples;
        for (unsigned c = 0; c < kChannels; ++c) {
            for (media::SampleCounter i = 0; i < kFrames; ++i) {
                // Block 1 starts at frame 240, directly after frame 239 of block 0, so the phase
                // runs on without a jump.
                samples.push_back(At(c, k * kFrames + i));
            }
        }
        return samples;
    }

private:
    double _frequency;
    double _amplitude;
};

std::vector<float*> Pointers(std::vector<float>& planar, unsigned channels, media::SampleCounter frames)
{
    std::vector<float*> pointers;
    for (unsigned c = 0; c < channels; ++c) {
        // Channel c starts at frames * c, so with 240 frames channel 1 begins at element 240. The
        // pointers stay valid while the vector is alive and is not resized.
        pointers.push_back(planar.data() + static_cast<size_t>(frames) * c);
    }
    return pointers;
}

// The largest distance between two equally long blocks.
double MaxError(const std::vector<float>& a, const std::vector<float>& b)
{
    // Blocks of different length get an error of 1e9, which fails any tolerance instead of
    // comparing the common part alone.
    double worst = a.size() == b.size() ? 0.0 : 1e9;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]));
    }
    return worst;
}

class RtpIoChanTest : public testing::Test
{
protected:
    // As a fixture member it outlives the I/O objects that the tests create on it.
    NetManager reactor{L"RtpIoChanTest", true, false};
};

TEST_F(RtpIoChanTest, NamesTheManagerAfterItselfOrRtpIoChan)
{
    stretch_test::LogRecords records;
    // Records of earlier tests may still be on their way: count from what has arrived.
    const size_t before = records.Starting(L"RtpManager \"RtpIoChan\": Created").size();
    auto unnamed = RtpIoFactory::CreateRtpIoChan(reactor, L"");
    auto named = RtpIoFactory::CreateRtpIoChan(reactor, L"Chan7");
    EXPECT_EQ(records.Starting(L"RtpManager \"RtpIoChan\": Created").size(), before + 1);
    EXPECT_EQ(records.Starting(L"RtpManager \"Chan7\": Created").size(), 1u);
}

TEST_F(RtpIoChanTest, InitRefusesAnUnsetFormatAndANegativeDelay)
{
    auto io = RtpIoFactory::CreateRtpIoChan(reactor, L"");
    RtpIoInfo info = Info(net_test::FreeUdpPort(), net_test::FreeUdpPort());
    RtpIoInfo unset = info;
    unset.format = media::AudioFormat();
    EXPECT_EQ(ErrorText(io->Init(unset)), L"Can't init RtpIoChan: media::AudioFormat not initialized yet");
    // A refused Init stores nothing: the info is still the default one, and the same object can be
    // initialized later in this test.
    EXPECT_EQ(io->GetInfo(), RtpIoInfo());
    RtpIoInfo negative = info;
    negative.receiveTransport.delayMax = -1;
    EXPECT_EQ(ErrorText(io->Init(negative)), L"Can't init RtpIoChan: negative receive delay");
    // The window reaches the manager unchanged: a delay not below the ring length is its refusal.
    RtpIoInfo wide = info;
    wide.receiveTransport.delay = 9;
    // Only the fact of a refusal is checked, since the message comes from the manager; "<ok>" is
    // what ErrorText gives for success.
    EXPECT_NE(ErrorText(io->Init(wide)), L"<ok>");
    EXPECT_TRUE(io->Init(info));
    EXPECT_EQ(io->GetInfo(), info);
}

TEST_F(RtpIoChanTest, AnswersWithoutAStreamAndThrowsOnChannelForms)
{
    auto io = RtpIoFactory::CreateRtpIoChan(reactor, L"");
    EXPECT_FALSE(io->IsStreamOk());  // no receive channel before Init
    ASSERT_TRUE(io->Init(Info(net_test::FreeUdpPort(), net_test::FreeUdpPort())));
    EXPECT_FALSE(io->IsStreamOk());  // no packet yet
    EXPECT_TRUE(io->Start());
    EXPECT_TRUE(io->IsStarted());
    io->Stop();
    EXPECT_FALSE(io->IsStarted());
    EXPECT_FALSE(io->IsStreamOk());  // Stop released the channels
    std::wostringstream stats;
    // With the channels released there is nothing to report, so the call returns false and leaves
    // the stream empty.
    EXPECT_FALSE(io->CollectStatistics(stats));
    EXPECT_TRUE(stats.str().empty());

    float sample = 0;
    // Another exception type is not caught here and fails the test by itself; a call that returns
    // normally reaches ADD_FAILURE.
    auto expectNotImplemented = [](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "Not implemented!");
        }
    };
    expectNotImplemented([&] { io->RecvAudioChan(&sample, 1, 0); });
    expectNotImplemented([&] { io->SendAudioChan(&sample, 1, 0); });
}

// The manager's packet size is the frame length's, or 10 ms without one; the payload type is the format's
// standard 16-bit type.
TEST_F(RtpIoChanTest, PacketsCarryTheFrameOrTenMilliseconds)
{
    const struct
    {
        std::optional<uint32_t> frameMs;
        uint32_t samples;
    } cases[] = {{5, 240}, {std::nullopt, 480}};
    for (const auto& c : cases) {
        net_test::PlainUdp peer;
        auto io = RtpIoFactory::CreateRtpIoChan(reactor, L"");
        ASSERT_TRUE(io->Init(Info(net_test::FreeUdpPort(), peer.Port(), c.frameMs)));
        std::vector<float> silence(kChannels * c.samples, 0.0f);
        io->SendAudio(Pointers(silence, kChannels, c.samples), c.samples);
        io->SendAudio(Pointers(silence, kChannels, c.samples), c.samples);
        const std::string first = peer.Receive();
        const std::string second = peer.Receive();
        // 12 header bytes plus two channels of two bytes per sample: 12 + 4 * 240 = 972 bytes for
        // 5 ms and 12 + 4 * 480 = 1932 bytes for 10 ms.
        ASSERT_EQ(first.size(), 12 + 4u * c.samples);
        ASSERT_EQ(second.size(), first.size());
        // The top bit of the second header byte is the marker, so it is masked off to leave the
        // 7-bit payload type.
        EXPECT_EQ(static_cast<uint8_t>(first[1]) & 0x7F, RtpHeader::AudioGetPayloadType(kRate, kChannels));
        auto timestamp = [](const std::string& d) {
            uint32_t ts = 0;
            // Bytes 4 to 7 hold the timestamp in network order, most significant byte first.
            for (int i = 4; i < 8; ++i) {
                ts = (ts << 8) | static_cast<uint8_t>(d[i]);
            }
            return ts;
        };
        // The start value is not known, so two packets are compared. The unsigned difference stays
        // right even if the timestamp wraps between them.
        EXPECT_EQ(timestamp(second) - timestamp(first), c.samples);
    }
}

// One I/O sends blocks to another whose receive window has no delay, so each block comes back in the
// cycle it was sent.
class RtpIoChanPairTest : public RtpIoChanTest
{
protected:
    void SetUp() override
    {
        const uint16_t portB = net_test::FreeUdpPort();
        a = RtpIoFactory::CreateRtpIoChan(reactor, L"A");
        b = RtpIoFactory::CreateRtpIoChan(reactor, L"B");
        ASSERT_TRUE(a->Init(Info(net_test::FreeUdpPort(), portB)));
        // The port that a sends to is the one b receives on. What b sends goes to a plain socket,
        // so nothing comes back to a.
        RtpIoInfo infoB = Info(portB, peer.Port());
        infoB.receiveTransport.delay = 0;
        infoB.receiveTransport.delayMax = 4;
        ASSERT_TRUE(b->Init(infoB));
        // Built on the manager of b, so b has to exist first. Declared after b, the fence is also
        // destroyed before it.
        fenceB = std::make_unique<rtp_manager_test::Sender>(InnerManager(*b));
        // The local variable hides the member of the same name, so the member is reached through
        // this.
        this->portB = portB;
    }

    // The block b received in this cycle, after everything a sent has arrived.
    std::vector<float> ReceiveAtB()
    {
        // Without this wait RecvAudio could run before the packet arrives, and the block would be
        // taken for missing.
        fenceB->Fence(portB);
        // 9.0 lies outside the range of the audio, so a sample that RecvAudio leaves unwritten
        // shows up in the comparison, also where silence is expected.
        std::vector<float> received(kChannels * kFrames, 9.0f);
        b->RecvAudio(Pointers(received, kChannels, kFrames), kFrames);
        return received;
    }

    net_test::PlainUdp peer;  // where b sends
    std::shared_ptr<IRtpIo> a;
    std::shared_ptr<IRtpIo> b;
    std::unique_ptr<rtp_manager_test::Sender> fenceB;
    uint16_t portB = 0;
};

TEST_F(RtpIoChanPairTest, SendsBuffersOfAnyPcmLayoutAsPlanarFloat)
{
    const Sine sine(997, 0.7);
    int64_t k = 0;
    for (AudioCodecType type : {AudioCodecType::PCM16Fixed, AudioCodecType::PCM32FloatP,
                                AudioCodecType::PCM24Fixed, AudioCodecType::PCM32Float}) {
        // Each layout gets the next block of the sine, so a block left over from the previous
        // layout would not match.
        std::vector<float> block = sine.Block(k++);
        auto buffer = media::AudioBuffer::Allocate(media::AudioFormat(type, kRate, kChannels), kFrames);
        ASSERT_TRUE(buffer);
        std::vector<float*> pointers = Pointers(block, kChannels, kFrames);
        // A vector of float* does not convert to an array of const float*, so the pointers are
        // copied into one of the right type.
        std::vector<const float*> sources(pointers.begin(), pointers.end());
        ASSERT_EQ(buffer->CopyAudioFromMemoryToBuffer(sources.data(), kFrames, kChannels), kFrames);
        a->SendAudio(*buffer);
        // A 16-bit source has lost up to a step already; the payload adds one more.
        EXPECT_LE(MaxError(ReceiveAtB(), block), 2 * kStep) << static_cast<int>(type);
        EXPECT_TRUE(b->IsStreamOk());
    }
    // Buffers it cannot send leave nothing for the cycle.
    a->SendAudio(*media::AudioBuffer::Allocate());
    EXPECT_EQ(ReceiveAtB(), std::vector<float>(kChannels * kFrames, 0.0f));
    EXPECT_FALSE(b->IsStreamOk());
}

// Two I/O on 127.0.0.1 with the default receive window of 5 packets exchange a sine both ways: for the
// first 5 cycles each receives silence, then every block that was sent 5 cycles earlier.
TEST_F(RtpIoChanTest, ExchangeASineAfterTheStatedDelay)
{
    const uint16_t portA = net_test::FreeUdpPort();
    const uint16_t portB = net_test::FreeUdpPort();
    auto a = RtpIoFactory::CreateRtpIoChan(reactor, L"A");
    auto b = RtpIoFactory::CreateRtpIoChan(reactor, L"B");
    const RtpIoInfo infoA = Info(portA, portB);
    ASSERT_TRUE(a->Init(infoA));
    ASSERT_TRUE(b->Init(Info(portB, portA)));
    ASSERT_TRUE(a->Start());
    ASSERT_TRUE(b->Start());
    rtp_manager_test::Sender fenceA(InnerManager(*a));
    rtp_manager_test::Sender fenceB(InnerManager(*b));
    // The window is left at its default and read back from the info, so the expected delay follows
    // that default.
    const int64_t delay = infoA.receiveTransport.delay;
    const Sine sineA(1000, 0.8);
    // Another frequency and the opposite sign, so audio that ended up on the wrong side could not
    // pass for the expected block.
    const Sine sineB(440, -0.6);

    for (int64_t k = 0; k < 40; ++k) {
        std::vector<float> blockA = sineA.Block(k);
        a->SendAudio(Pointers(blockA, kChannels, kFrames), kFrames);
        // b sends through the buffer form, in place.
        auto bufferB = media::AudioBuffer::Allocate(
            media::AudioFormat(AudioCodecType::PCM32FloatP, kRate, kChannels), kFrames);
        std::vector<float> blockB = sineB.Block(k);
        // The planar format lies channel after channel in the buffer, the same layout as the
        // block, so one copy fills it.
        std::copy(blockB.begin(), blockB.end(), reinterpret_cast<float*>(bufferB->GetMemoryPtr()));
        b->SendAudio(*bufferB);

        // Both sides have sent by now. Waiting on both ports before either one reads fixes the
        // cycle in which a block arrives, and with it the delay.
        fenceA.Fence(portA);
        fenceB.Fence(portB);
        std::vector<float> atA(kChannels * kFrames, 9.0f);
        std::vector<float> atB(kChannels * kFrames, 9.0f);
        a->RecvAudio(Pointers(atA, kChannels, kFrames), kFrames);
        b->RecvAudio(Pointers(atB, kChannels, kFrames), kFrames);
        // With a delay of 5, cycles 0 to 4 give silence, cycle 5 gives block 0 and the last cycle,
        // 39, gives block 34.
        if (k < delay) {
            ASSERT_EQ(atA, std::vector<float>(kChannels * kFrames, 0.0f)) << "cycle " << k;
            ASSERT_EQ(atB, std::vector<float>(kChannels * kFrames, 0.0f)) << "cycle " << k;
            EXPECT_FALSE(a->IsStreamOk());
        } else {
            ASSERT_LE(MaxError(atB, sineA.Block(k - delay)), kStep) << "cycle " << k;
            ASSERT_LE(MaxError(atA, sineB.Block(k - delay)), kStep) << "cycle " << k;
            EXPECT_TRUE(a->IsStreamOk());
            EXPECT_TRUE(b->IsStreamOk());
        }
    }
}

}  // namespace
}  // namespace Network
