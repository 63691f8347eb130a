// The float-audio RTP manager against real peers on 127.0.0.1: ffmpeg sends a sine that must come out of
// RecvAudio sample-exact, paced by an audio clock that follows the stream; GStreamer and ffmpeg decode
// what SendAudio sends bit-exactly; two managers exchange a sine.
#include "common/temp_folder.h"
#include "rtp/clock/sync_manager.h"
#include "rtp/legacy/rtp_audio_manager.h"
#include "rtp/legacy/rtp_audio_manager_impl.h"
#include "rtp/peer_tool_support.h"
#include "rtp_manager_test_support.h"
#include "support/reserved_port.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Network {
namespace {

using peer_tool::Have;
using peer_tool::ReadFile;
using peer_tool::WaitUdpBound;

using namespace std::chrono_literals;
using rtp_manager_test::RecvChan;
using rtp_manager_test::SendChan;
using rtp_manager_test::Sender;

// Little-endian signed integers of the width.
std::vector<int32_t> Ints(const std::vector<uint8_t>& bytes, unsigned width)
{
    std::vector<int32_t> ints;
    for (size_t i = 0; i + width <= bytes.size(); i += width) {
        uint32_t u = 0;
        for (unsigned b = 0; b < width; ++b) {
            u |= uint32_t{bytes[i + b]} << (8 * b);
        }
        const unsigned shift = 32 - 8 * width;
        ints.push_back(static_cast<int32_t>(u << shift) >> shift);
    }
    return ints;
}

// An even free port whose odd neighbour is free too: ffmpeg opens the RTCP port above.
uint16_t FreeEvenPort()
{
    return test_ports::ProcessPort(test_ports::Protocol::Udp, 2, true);
}

RtpManagerInfo Settings(uint32_t queue, uint32_t delay)
{
    RtpManagerInfo info;
    info.SampleFreq = 48000;
    info.PacketSmplSize = 48;
    info.RecvQueueSize = queue;
    info.RecvQueueDelay = delay;
    return info;
}

// Runs each tick of an audio clock through RecvAudio and keeps the stereo samples it gave.
class ClockedReceiver : public ISyncTarget
{
public:
    explicit ClockedReceiver(IRtpAudio& audio) : _audio(audio) {}

    void OnSync(ISyncSource*, long, int) override
    {
        float left[48];
        float right[48];
        _audio.RecvAudio({left, right}, 48);
        std::lock_guard lock(_mutex);
        for (int i = 0; i < 48; ++i) {
            _samples.push_back(left[i]);
            _samples.push_back(right[i]);
        }
        ++_ticks;
        _changed.notify_all();
    }
    bool WaitTicks(int64_t count)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, 10s, [&] { return _ticks >= count; });
    }
    int64_t Ticks()
    {
        std::lock_guard lock(_mutex);
        return _ticks;
    }
    std::vector<float> Samples()
    {
        std::lock_guard lock(_mutex);
        return _samples;
    }

private:
    IRtpAudio& _audio;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<float> _samples;
    int64_t _ticks = 0;
};

// The received integers without the silent cycles before and after the stream, found whole and in order
// in the reference, and covering nearly all of it.
testing::AssertionResult ContainedSampleExact(std::vector<int32_t> received,
                                              const std::vector<int32_t>& reference)
{
    const size_t block = 96;  // one cycle of stereo frames
    auto silent = [&](size_t at) {
        for (size_t i = at; i < at + block; ++i) {
            if (received[i] != 0) {
                return false;
            }
        }
        return true;
    };
    size_t begin = 0;
    while (begin + block <= received.size() && silent(begin)) {
        begin += block;
    }
    size_t end = received.size() / block * block;
    while (end >= begin + block && silent(end - block)) {
        end -= block;
    }
    received = std::vector<int32_t>(received.begin() + static_cast<std::ptrdiff_t>(begin),
                                    received.begin() + static_cast<std::ptrdiff_t>(end));
    if (received.size() * 10 < reference.size() * 9) {
        return testing::AssertionFailure() << received.size() << " samples received of " << reference.size();
    }
    for (size_t at = 0; at + received.size() <= reference.size(); at += 2) {
        if (std::equal(received.begin(), received.end(),
                       reference.begin() + static_cast<std::ptrdiff_t>(at))) {
            return testing::AssertionSuccess();
        }
    }
    return testing::AssertionFailure() << "no alignment of " << received.size() << " samples";
}

struct FfmpegStream
{
    const char* name;
    const char* codec;
    unsigned pt;
    unsigned width;
    const char* rawFormat;  // of the reference, little-endian
    double scale;           // received float to integer
};

void PrintTo(const FfmpegStream& stream, std::ostream* out)
{
    *out << stream.name;
}

class RtpAudioManagerFromFfmpeg : public testing::TestWithParam<FfmpegStream>
{};

TEST_P(RtpAudioManagerFromFfmpeg, ReceivesTheSineSampleExactOnAClockThatFollowsIt)
{
    ASSERT_TRUE(Have("ffmpeg")) << "ffmpeg is missing: run scripts/install-deps";
    const FfmpegStream& c = GetParam();
    const std::string sine =
        "-f lavfi -i sine=frequency=750:sample_rate=48000:duration=1:samples_per_frame=48 -ac 2 ";
    TempFolder folder;
    const std::string reference = folder / "reference.raw";
    ASSERT_EQ(std::system(("timeout 60 ffmpeg -nostdin -hide_banner -loglevel error -y " + sine + "-f " +
                           c.rawFormat + " '" + reference + "'")
                              .c_str()),
              0);

    sync_test::ProcessLog log;
    NetManager reactor{L"FromFfmpeg", true, false};
    auto audio = RtpFactory::CreateRtpAudioManager({L"FromFfmpeg"}, reactor);
    const uint16_t port = FreeEvenPort();
    ASSERT_NE(port, 0);
    // Room for the bursts and stalls of a sender paced by its input on a busy machine.
    RtpManagerInfo info = Settings(512, 256);
    info.RecvChans.push_back(RecvChan(port, static_cast<uint8_t>(c.pt)));
    auto clock = RtpFactory::CreateSyncManager({L"FollowClock"}, false);
    ASSERT_TRUE(clock->Init({48000, 48, 0, nullptr}));
    ClockedReceiver receiver(*audio);
    clock->AddTarget(&receiver);
    // Before the sockets exist: the target set has no lock of its own.
    audio->AddTarget(clock.get());
    ASSERT_TRUE(audio->Init(info));
    ASSERT_TRUE(clock->Start());

    const int64_t before = receiver.Ticks();
    const auto start = std::chrono::steady_clock::now();
    const unsigned frameBytes = 2 * c.width;
    ASSERT_EQ(std::system(("timeout 60 ffmpeg -nostdin -hide_banner -loglevel error -re " + sine + "-c:a " +
                           c.codec + " -payload_type " + std::to_string(c.pt) + " -f rtp 'rtp://127.0.0.1:" +
                           std::to_string(port) + "?" + test_ports::FfmpegRtpSenderPorts() +
                           "&pkt_size=" + std::to_string(12 + 48 * frameBytes) + "' >/dev/null")
                              .c_str()),
              0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int64_t during = receiver.Ticks() - before;
    // The ring still holds the last packets.
    ASSERT_TRUE(receiver.WaitTicks(receiver.Ticks() + 300));
    clock->Stop();
    audio->Stop();

    std::vector<int32_t> received;
    for (float x : receiver.Samples()) {
        received.push_back(static_cast<int32_t>(std::lround(x * c.scale)));
    }
    EXPECT_TRUE(ContainedSampleExact(received, Ints(ReadFile(reference), c.width)));
    // A clock thread without realtime priority on a busy machine may fall behind and lock again.
    EXPECT_GE(log.TakeContaining(L"FollowClock: Sync LOCK").size(), 1u);
    // One tick per packet of the stream, which ffmpeg sends in real time.
    EXPECT_NEAR(static_cast<double>(during), seconds * 1000, seconds * 1000 * 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RtpAudioManagerFromFfmpeg,
    testing::Values(FfmpegStream{"S16leType95", "pcm_s16le", 95, 2, "s16le", 32767.0},
                    FfmpegStream{"S24beType100", "pcm_s24be", 100, 3, "s24le", 8388608.0}),
    [](const testing::TestParamInfo<FfmpegStream>& info) { return std::string(info.param.name); });

// ---- Sending to peers

constexpr int kCycles = 100;

// Stereo floats whose 24-bit form is unambiguous, and that form as big-endian bytes.
struct StereoSource
{
    StereoSource()
    {
        uint32_t x = 2024;
        for (int i = 0; i < kCycles * 48 * 2; ++i) {
            x = x * 1103515245u + 12345u;
            const int k = static_cast<int>((x >> 8) & 0xFFFFFF) - 0x800000;  // -2^23 .. 2^23-1
            const int kept = k == -0x800000 ? k + 1 : k;
            samples.push_back(static_cast<float>((kept + (kept < 0 ? -0.5 : 0.5)) / 8388607.0));
            wire.push_back(static_cast<uint8_t>(kept >> 16));
            wire.push_back(static_cast<uint8_t>(kept >> 8));
            wire.push_back(static_cast<uint8_t>(kept));
        }
    }
    std::vector<float> samples;  // interleaved
    std::vector<uint8_t> wire;
};

// Sends the source in cycles of 48 frames through SendAudio once the peer's socket is bound; answers the
// peer's exit status, or -1 when its socket never came up.
int SendToPeer(const std::string& command, uint16_t port, const StereoSource& source)
{
    NetManager reactor{L"ToPeer", true, false};
    auto audio = RtpFactory::CreateRtpAudioManager({L"ToPeer"}, reactor);
    RtpManagerInfo info = Settings(9, 5);
    info.SendChans.push_back(SendChan(port, 100));
    EXPECT_TRUE(audio->Init(info));
    int status = -1;
    std::thread peer([&] { status = std::system(command.c_str()); });
    const bool up = WaitUdpBound(port);
    if (up) {
        std::vector<float> left(48);
        std::vector<float> right(48);
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            for (int i = 0; i < 48; ++i) {
                left[i] = source.samples[(cycle * 48 + i) * 2];
                right[i] = source.samples[(cycle * 48 + i) * 2 + 1];
            }
            audio->SendAudio({left.data(), right.data()}, 48);
            // A receiver reading in its own time must not find its socket buffer overrun.
            std::this_thread::sleep_for(200us);
        }
    }
    peer.join();
    return up ? status : -1;
}

TEST(RtpAudioManagerToPeers, GstreamerDecodesL24BitExact)
{
    ASSERT_TRUE(Have("gst-launch-1.0")) << "GStreamer is missing: run scripts/install-deps";
    TempFolder folder;
    const std::string output = folder / "received.raw";
    const StereoSource source;
    const uint16_t port = FreeEvenPort();
    ASSERT_NE(port, 0);
    EXPECT_EQ(SendToPeer("timeout 60 gst-launch-1.0 -q udpsrc port=" + std::to_string(port) +
                             " num-buffers=" + std::to_string(kCycles) +
                             " caps=\"application/x-rtp,media=audio,clock-rate=48000,encoding-name=L24,"
                             "channels=2,payload=100\" ! rtpL24depay ! filesink location='" +
                             output + "'",
                         port, source),
              0);
    EXPECT_EQ(ReadFile(output), source.wire);
}

TEST(RtpAudioManagerToPeers, FfmpegDecodesL24FromSdpBitExact)
{
    ASSERT_TRUE(Have("ffmpeg")) << "ffmpeg is missing: run scripts/install-deps";
    TempFolder folder;
    const std::string sdp = folder / "stream.sdp";
    const std::string output = folder / "received.raw";
    const StereoSource source;
    const uint16_t port = FreeEvenPort();
    ASSERT_NE(port, 0);
    std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                       << "m=audio " << port << " RTP/AVP 100\r\na=rtpmap:100 L24/48000/2\r\n";
    EXPECT_EQ(SendToPeer("timeout 60 ffmpeg -nostdin -hide_banner -loglevel fatal -protocol_whitelist "
                         "file,udp,rtp -listen_timeout 1 -i '" +
                             sdp + "' -f s24be -y '" + output + "'",
                         port, source),
              0);
    EXPECT_EQ(ReadFile(output), source.wire);
}

TEST(RtpAudioManagerPair, ExchangeASineSampleExact)
{
    NetManager reactor{L"Pair", true, false};
    const uint16_t portB = net_test::FreeUdpPort();
    auto a = std::make_unique<RtpAudioManager>(ComponentInfo{L"A"}, reactor);
    auto b = std::make_unique<RtpAudioManager>(ComponentInfo{L"B"}, reactor);
    RtpManagerInfo infoA = Settings(4, 0);
    infoA.SendChans.push_back(SendChan(portB, 95));
    RtpManagerInfo infoB = Settings(4, 0);
    infoB.RecvChans.push_back(RecvChan(portB, 95));
    ASSERT_TRUE(a->Init(infoA));
    ASSERT_TRUE(b->Init(infoB));
    Sender fence(b->Inner());
    float in[2][48];
    float out[2][48];
    int exact = 0;
    for (int cycle = 0; cycle < 200; ++cycle) {
        for (int i = 0; i < 48; ++i) {
            const double t = (cycle * 48 + i) / 48000.0;
            in[0][i] = static_cast<float>(0.8 * std::sin(2 * M_PI * 440 * t));
            in[1][i] = static_cast<float>(-0.5 * std::sin(2 * M_PI * 1000 * t));
        }
        a->SendAudio({in[0], in[1]}, 48);
        fence.Fence(portB);
        b->RecvAudio({out[0], out[1]}, 48);
        for (int ch = 0; ch < 2; ++ch) {
            for (int i = 0; i < 48; ++i) {
                // The 16-bit form A put on the wire is what B reads.
                exact += std::lround(out[ch][i] * 32767.0) == static_cast<long>(in[ch][i] * 32767.0) ? 1 : 0;
            }
        }
    }
    EXPECT_EQ(exact, 200 * 96);
}

}  // namespace
}  // namespace Network
