#include "rtp/legacy/rtp_audio_manager.h"

#include "rtp/legacy/rtp_audio_manager_impl.h"
#include "rtp_manager_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace Network {
namespace {

using rtp_manager_test::RecvChan;
using rtp_manager_test::RtpDatagram;
using rtp_manager_test::SendChan;
using rtp_manager_test::Sender;
using rtp_manager_test::SyncRecorder;

constexpr float kUntouched = 9.0f;
constexpr unsigned kFrames = 48;

// A float that a 16-bit writer turns into exactly k, whichever way it rounds.
float Mid16(int k)
{
    return static_cast<float>((k + (k < 0 ? -0.5 : 0.5)) / 32767.0);
}

// The 16-bit integer a float read from a packet came from.
int Int16Of(float x)
{
    return static_cast<int>(std::lround(x * 32767.0));
}

// Interleaved 16-bit samples of one packet: channel c of frame i is base + 100 c + i.
std::vector<int32_t> Samples(int base, unsigned channels, unsigned frames = kFrames)
{
    std::vector<int32_t> samples;
    for (unsigned i = 0; i < frames; ++i) {
        for (unsigned c = 0; c < channels; ++c) {
            samples.push_back(base + 100 * static_cast<int>(c) + static_cast<int>(i));
        }
    }
    return samples;
}

// Receive channels of types 95 (stereo) and 110 (mono), send channels of the same types; the receive side
// delivers a packet in the cycle after the one it locks on.
class RtpAudioManagerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ports.clear();
        audio = std::make_unique<RtpAudioManager>(ComponentInfo{L"Audio"}, reactor);
        // Before the sockets exist: the target set has no lock of its own.
        audio->AddTarget(&syncs);
        RtpManagerInfo info;
        info.SampleFreq = 48000;
        info.PacketSmplSize = kFrames;
        info.RecvQueueSize = 4;
        info.RecvQueueDelay = 0;
        for (uint8_t pt : {95, 110}) {
            ports.push_back(net_test::FreeUdpPort());
            info.RecvChans.push_back(RecvChan(ports.back(), pt));
        }
        info.SendChans = {SendChan(peer0.Port(), 95), SendChan(peer1.Port(), 110)};
        ASSERT_TRUE(audio->Init(info));
        sender = std::make_unique<Sender>(audio->Inner());
        for (auto& buffer : buffers) {
            buffer.assign(kFrames, kUntouched);
        }
    }

    void Deliver(uint16_t seq, unsigned frames0 = kFrames, unsigned frames1 = kFrames)
    {
        sender->Deliver(ports[0], RtpDatagram(seq, seq * kFrames, 95, Samples(seq, 2, frames0)));
        sender->Deliver(ports[1], RtpDatagram(seq, seq * kFrames, 110, Samples(seq + 1000, 1, frames1)));
    }
    std::vector<float*> All() { return {buffers[0].data(), buffers[1].data(), buffers[2].data()}; }
    // The buffer as 16-bit integers.
    std::vector<int> Ints(size_t index)
    {
        std::vector<int> ints;
        for (float x : buffers[index]) {
            ints.push_back(x == kUntouched ? 99999 : Int16Of(x));
        }
        return ints;
    }
    static std::vector<int> Ramp(int base)
    {
        const std::vector<int32_t> samples = Samples(base, 1);
        return std::vector<int>(samples.begin(), samples.end());
    }
    static std::vector<int> Same(int value) { return std::vector<int>(kFrames, value); }

    NetManager reactor{L"RtpAudio", true, false};
    net_test::PlainUdp peer0;
    net_test::PlainUdp peer1;
    std::vector<uint16_t> ports;
    std::unique_ptr<RtpAudioManager> audio;
    std::unique_ptr<Sender> sender;
    std::vector<float> buffers[3];
    SyncRecorder syncs;
};

TEST_F(RtpAudioManagerTest, ServesOnlyTheLayoutOfThePayloadTypes)
{
    for (uint16_t seq = 1000; seq < 1003; ++seq) {
        Deliver(seq);
    }
    // A vector of 2 or of 4 buffers touches nothing but still takes a packet per channel.
    audio->RecvAudio({buffers[0].data(), buffers[1].data()}, kFrames);
    audio->RecvAudio({buffers[0].data(), buffers[1].data(), buffers[2].data(), buffers[2].data()}, kFrames);
    EXPECT_EQ(Ints(0), Same(99999));
    audio->RecvAudio(All(), kFrames);
    EXPECT_EQ(Ints(0), Ramp(1002));
    EXPECT_EQ(Ints(1), Ramp(1102));
    EXPECT_EQ(Ints(2), Ramp(2002));
}

TEST_F(RtpAudioManagerTest, SkipsNullBuffersAndZeroFillsAMissingPacket)
{
    sender->Deliver(ports[0], RtpDatagram(1000, 0, 95, Samples(7, 2)));
    audio->RecvAudio({buffers[0].data(), nullptr, buffers[2].data()}, kFrames);
    EXPECT_EQ(Ints(0), Ramp(7));
    EXPECT_EQ(Ints(1), Same(99999));
    EXPECT_EQ(Ints(2), Same(0));
}

TEST_F(RtpAudioManagerTest, WrongSampleCountEndsTheCall)
{
    const struct
    {
        unsigned frames0, frames1;
        bool firstFilled;
    } cases[] = {{kFrames, 24, true}, {24, kFrames, false}};
    uint16_t seq = 1000;
    for (const auto& c : cases) {
        SetUp();
        Deliver(seq, c.frames0, c.frames1);
        audio->RecvAudio(All(), kFrames);
        EXPECT_EQ(Ints(0), c.firstFilled ? Ramp(seq) : Same(99999));
        EXPECT_EQ(Ints(1), c.firstFilled ? Ramp(seq + 100) : Same(99999));
        EXPECT_EQ(Ints(2), Same(99999));
        ++seq;
    }
}

TEST_F(RtpAudioManagerTest, RelaysSyncAsItsOwnSource)
{
    Deliver(1000);
    Deliver(1001);
    // Beyond the ring: once the new numbers carry on in sequence, lost and locked again.
    for (uint16_t seq = 3000; seq < 3000 + kRelockRunLength; ++seq) {
        Deliver(seq);
    }
    EXPECT_EQ(syncs.Positions(), (std::vector<long>{-1, 48000, 48048, -1, 3003 * 48}));
    for (ISyncSource* source : syncs.Sources()) {
        EXPECT_EQ(source, static_cast<ISyncSource*>(audio.get()));
    }
    EXPECT_TRUE(audio->DelTarget(&syncs));
    EXPECT_FALSE(audio->DelTarget(&syncs).Silent());
}

TEST_F(RtpAudioManagerTest, SendsNullBuffersAsSilenceAndRefusesAWrongLayout)
{
    for (size_t c = 0; c < 3; ++c) {
        for (unsigned i = 0; i < kFrames; ++i) {
            buffers[c][i] = Mid16(static_cast<int>(c * 1000 + i) - 500);
        }
    }
    audio->SendAudio({buffers[0].data(), buffers[1].data()}, kFrames);
    audio->SendAudio({buffers[0].data(), nullptr, buffers[2].data()}, kFrames);

    const std::string stereo = peer0.Receive();
    ASSERT_EQ(stereo.size(), 12u + kFrames * 4);
    // The refused call sent nothing and left the counters: this is cycle 0.
    EXPECT_EQ(stereo.substr(0, 8), std::string("\x80\x5F\0\0\0\0\0\0", 8));
    const std::string mono = peer1.Receive();
    ASSERT_EQ(mono.size(), 12u + kFrames * 2);
    EXPECT_EQ(static_cast<uint8_t>(mono[1]), 110);
    auto at = [](const std::string& d, size_t sample) {
        return static_cast<int16_t>(static_cast<uint8_t>(d[12 + 2 * sample]) |
                                    (static_cast<uint8_t>(d[13 + 2 * sample]) << 8));
    };
    for (unsigned i = 0; i < kFrames; ++i) {
        EXPECT_EQ(at(stereo, 2 * i), static_cast<int>(i) - 500);
        EXPECT_EQ(at(stereo, 2 * i + 1), 0);
        EXPECT_EQ(at(mono, i), 2000 + static_cast<int>(i) - 500);
    }
}

}  // namespace
}  // namespace Network
