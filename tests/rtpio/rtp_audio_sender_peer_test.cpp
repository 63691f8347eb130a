// The PCM sender against real peers on 127.0.0.1: ffmpeg and GStreamer decode our 24-bit big-endian
// stream, tshark dissects our 16-bit little-endian one.
#include "rtp_receiver_test_support.h"
#include "rtp_sender_test_support.h"

#include "common/temp_folder.h"
#include "rtp/pcap_test_support.h"
#include "rtp/rtp_io.h"
#include "rtpio/send/rtp_audio_sender_pcm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Network;

using send_test::Have;

// The sender under test and the GStreamer branch of the peer test both build their settings here,
// so the packet size computed for the peer follows the one the sender works with.
RtpAudioSenderInfo L24Info(uint16_t port, uint32_t frameMs)
{
    RtpAudioSenderInfo info;
    info.payloadProtocolVersion = 1;
    info.format.Setup(media::AudioCodecType::PCM24Fixed, 48000, 2, nullptr);
    info.frameLengthMs = frameMs;
    info.addr1 = send_test::Loopback(port);
    return info;
}

// 3 s of a ramp as L24 stereo (payload type 100) in 10-ms blocks, at the pace of real time: a peer's
// socket buffer holds less. The ramp steps by 1000 per frame of 24 bits; the right channel is its
// negative.
void SendRamp(uint16_t port, uint32_t frameMs)
{
    media::impl::LibraryInitTerm library;
    metrics::Registry registry;
    std::unique_ptr<INetManager> reactor(NetFactory::CreateNetManager(L"PeerSend", true, 1, false));
    {
        // The inner scope destroys the sender, which holds a reference to the reactor, before the
        // reactor is stopped.
        RtpAudioSenderPcm sender(registry, {{"comp_id", "rtp_sender"}}, ComponentInfo{L"Tx"}, *reactor);
        ASSERT_TRUE(sender.Init(L24Info(port, frameMs)));

        // 480 frames at 48 kHz are 10 ms, so 300 blocks make the 3 s.
        constexpr size_t kBlock = 480;
        std::vector<float> left(kBlock), right(kBlock);
        auto next = std::chrono::steady_clock::now();
        for (size_t b = 0; b < 300; ++b) {
            for (size_t f = 0; f < kBlock; ++f) {
                const size_t frame = b * kBlock + f;
                // The largest value is 7999 * 1000 = 7999000, below the full scale of 8388608, so
                // the ramp never clips. It also fits the 24-bit mantissa of a float, so the cast
                // loses nothing.
                left[f] = static_cast<float>(static_cast<double>(frame % 8000) / 8388608.0 * 1000.0);
                right[f] = -left[f];
            }
            sender.SendAudio(std::vector<float*>{left.data(), right.data()}, kBlock);
            // The deadline advances from the start time rather than from now, so time spent in
            // SendAudio does not add up to a slower stream.
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    }
    reactor->Stop();
}

// Interleaved stereo s32le holding 24-bit values: every frame follows its predecessor within one step.
void ExpectRamp(const std::string& path, size_t minFrames)
{
    std::vector<int32_t> decoded;
    std::ifstream file(path, std::ios::binary);
    for (int32_t value = 0; file.read(reinterpret_cast<char*>(&value), sizeof value);) {
        // The 24-bit sample sits in the upper three bytes: 256000 in the file is a step of 1000.
        // Division rounds towards zero, which keeps left and right symmetric.
        decoded.push_back(value / 256);
    }
    ASSERT_GE(decoded.size(), 2 * minFrames);
    size_t bad = 0;
    for (size_t i = 2; i + 1 < decoded.size(); i += 2) {
        // The ramp wraps after 8000 frames: 7999000 + 1000 gives 8000000, and the remainder is 0.
        const int32_t expected = (decoded[i - 2] + 1000) % (8000 * 1000);
        // The second condition covers the wrap when the predecessor is off by one: 7998999 leads
        // to an expected 7999999 although the ramp has rightly returned to 0.
        if (std::abs(decoded[i] - expected) > 1 && decoded[i] > 1) {
            ++bad;
        }
        if (std::abs(decoded[i] + decoded[i + 1]) > 1) {
            ++bad;
        }
    }
    EXPECT_EQ(bad, 0u);
}

// One run of the peer test. The tool is both the program looked up on the machine and the choice
// of command line.
struct PeerCase
{
    const char* tool;
    uint32_t frameMs;
};

class SenderPeer : public ::testing::TestWithParam<PeerCase>
{};

// The peer stops by itself after 2.5 s of the 3 s sent, and 2 s of output are required, so neither
// a late start nor the end of the stream decides the result.
TEST_P(SenderPeer, DecodesL24StreamWithinOneStep)
{
    const PeerCase c = GetParam();
    if (!Have(c.tool)) {
        GTEST_SKIP() << c.tool << " is missing: run scripts/install-deps";
    }
    TempFolder folder;
    // The port is chosen before the peer starts because it is written into the peer's own
    // configuration as well as the sender's.
    const uint16_t port = recv_test::FreeUdpPort();
    const std::string out = folder / "out.raw";
    std::string command;
    if (std::string(c.tool) == "ffmpeg") {
        const std::string sdp = folder / "in.sdp";
        // The temporary stream is closed at the end of this statement, so the description is
        // complete on disk before ffmpeg opens it.
        std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=t\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                           << "m=audio " << port << " RTP/AVP 100\r\na=rtpmap:100 L24/48000/2\r\n";
        // The whitelist is needed because the SDP file makes ffmpeg open udp and rtp inputs in
        // turn. The timeout bounds the later join if no packets arrive.
        command = "timeout 20 ffmpeg -nostdin -hide_banner -loglevel error -protocol_whitelist file,udp,rtp "
                  "-i '" +
                  sdp + "' -t 2.5 -f s32le -acodec pcm_s32le -y '" + out + "'";
    } else {
        // 2.5 s of packets, then end of stream. Long packets are capped by the largest payload.
        const RtpAudioSenderInfo info = L24Info(port, c.frameMs);
        // Two channels of three bytes make a frame. With 1-ms packets that is 48 frames or 288
        // bytes; if this fits the largest payload, the peer waits for 120000 / 48 = 2500 packets.
        const uint64_t packetFrames =
            std::min<uint64_t>(48 * c.frameMs, info.GetMaxRtpBlockLengthBytes() / (2 * 3));
        // A socket buffer of 4 MB: the default holds under 200 ms of 1-ms packets, which a loaded machine
        // may keep the peer from reading.
        command = "timeout 20 gst-launch-1.0 -q udpsrc address=127.0.0.1 port=" + std::to_string(port) +
                  " buffer-size=4194304 num-buffers=" + std::to_string(120000 / packetFrames) +
                  " caps='application/x-rtp,media=audio,clock-rate=48000,encoding-name=L24,channels=2,"
                  "payload=100' ! rtpL24depay ! audioconvert ! audio/x-raw,format=S32LE ! filesink "
                  "location='" +
                  out + "'";
    }
    // The peer realtime where the system allows it, as a real receiver would be: a datagram its socket
    // drops while a loaded machine starves it is no fault of our sender.
    static const bool realtime = std::system("chrt -f 5 true >/dev/null 2>&1") == 0;
    if (realtime) {
        command = "chrt -f 5 " + command;
    }
    // Written by the peer thread and read only after the join, so it needs no lock.
    int status = -1;
    // std::system blocks until the command ends, hence the thread of its own.
    std::thread peer([&] { status = std::system((command + " >/dev/null 2>&1").c_str()); });
    // Datagrams sent before the peer has bound its socket would be lost, so sending must come
    // after this wait.
    send_test::WaitForPeer(port);
    SendRamp(port, c.frameMs);
    peer.join();
    EXPECT_EQ(status, 0) << command;
    ExpectRamp(out, 2 * 48000);
}

INSTANTIATE_TEST_SUITE_P(Peers, SenderPeer,
                         ::testing::Values(PeerCase{"ffmpeg", 1}, PeerCase{"ffmpeg", 10},
                                           PeerCase{"gst-launch-1.0", 1}, PeerCase{"gst-launch-1.0", 10}),
                         [](const auto& info) {
                             // Test names may not contain the dashes and dots of gst-launch-1.0,
                             // so the first letter selects a plain name, as in Ffmpeg1ms or
                             // GStreamer10ms.
                             return std::string(info.param.tool[0] == 'f' ? "Ffmpeg" : "GStreamer") +
                                    std::to_string(info.param.frameMs) + "ms";
                         });

// Captures the sender's datagrams on a local socket, writes them to a pcap file and compares the
// fields tshark prints with the ramp that was sent.
TEST(SenderTshark, DissectsOur16BitStreamAsRtp)
{
    if (!Have("tshark")) {
        GTEST_SKIP() << "tshark is missing: run scripts/install-deps";
    }
    constexpr size_t kFrames = 240;  // 5 ms
    constexpr size_t kPackets = 6;
    media::impl::LibraryInitTerm library;
    metrics::Registry registry;
    std::unique_ptr<INetManager> reactor(NetFactory::CreateNetManager(L"TsharkSend", true, 1, false));
    send_test::UdpPeer wire;
    std::vector<std::unique_ptr<Packet>> datagrams;
    RtpAudioSenderInfo info;
    info.payloadProtocolVersion = 1;
    info.format.Setup(media::AudioCodecType::PCM16Fixed, 48000, 2, nullptr);
    info.frameLengthMs = 5;
    info.addr1 = send_test::Loopback(wire.port);
    {
        RtpAudioSenderPcm sender(registry, {{"comp_id", "rtp_sender"}}, ComponentInfo{L"Tx"}, *reactor);
        ASSERT_TRUE(sender.Init(info));
        // Blocks of 700 frames: packets straddle the blocks.
        std::vector<float> left(700), right(700);
        // Six packets need 1440 frames, so three blocks go out, 2100 frames in all. The first
        // block fills two packets and leaves 220 frames for the third.
        for (size_t frame = 0; frame < kFrames * kPackets;) {
            for (size_t f = 0; f < 700; ++f) {
                // One frame is one step of 16-bit PCM, so the decoded sample equals the frame
                // number.
                left[f] = static_cast<float>(static_cast<double>(frame + f) / 32768.0);
                right[f] = -left[f];
            }
            sender.SendAudio(std::vector<float*>{left.data(), right.data()}, 700);
            frame += 700;
        }
        for (size_t i = 0; i < kPackets; ++i) {
            const auto bytes = wire.Receive();
            ASSERT_FALSE(bytes.empty()) << i;
            auto packet = AllocateUdpPacket(bytes.size());
            packet->SetDataSize(bytes.size());
            std::memcpy(packet->GetDataPtr(), bytes.data(), bytes.size());
            datagrams.push_back(std::move(packet));
        }
    }
    reactor->Stop();

    TempFolder folder;
    const std::string pcap = folder / "send.pcap";
    pcap_test::WritePcap(pcap, datagrams);
    // RTP has no fixed port, so the -d option forces its dissection. The order of the -e options
    // is the order in which the cells are read below.
    const std::string command = "timeout 60 tshark -n -r '" + pcap +
                                "' -d udp.port==" + std::to_string(pcap_test::kPort) +
                                ",rtp -T fields -E separator=/t -e rtp.version -e rtp.p_type -e rtp.seq"
                                " -e rtp.timestamp -e rtp.payload 2>/dev/null";
    std::istringstream lines(pcap_test::ReadCommandOutput(command));
    const unsigned payloadType = IRtpIo::AudioFormatToPayloadType(info.format, 1);
    size_t row = 0;
    for (std::string line; std::getline(lines, line); ++row) {
        std::istringstream cells(line);
        std::string version, type, seq, timestamp, payload;
        std::getline(cells, version, '\t');
        std::getline(cells, type, '\t');
        std::getline(cells, seq, '\t');
        std::getline(cells, timestamp, '\t');
        std::getline(cells, payload, '\t');
        SCOPED_TRACE(line);
        ASSERT_LT(row, kPackets);
        EXPECT_EQ(version, "2");
        EXPECT_EQ(std::stoul(type), payloadType);
        // The stream is expected to start at sequence number 0 and timestamp 0; the timestamp
        // counts frames, so row 5 has 1200.
        EXPECT_EQ(std::stoul(seq), row);
        EXPECT_EQ(std::stoul(timestamp), row * kFrames);
        // The payload tshark shows: little-endian 16-bit frames of the ramp, within one step.
        std::string hex;
        // The bytes may be printed with or without colons between them; both forms end up as plain
        // hex digits.
        for (char ch : payload) {
            if (ch != ':') {
                hex += ch;
            }
        }
        // 240 frames of two channels, two bytes each and two digits per byte: 1920 digits.
        ASSERT_EQ(hex.size(), kFrames * 2 * 2 * 2);
        for (size_t f = 0; f < kFrames; ++f) {
            const auto sample = [&](size_t channel) {
                // A sample takes four digits, so the right channel of frame 1 starts at (2 + 1) *
                // 4 = 12.
                const size_t at = (f * 2 + channel) * 4;
                const auto lo = std::stoul(hex.substr(at, 2), nullptr, 16);
                const auto hi = std::stoul(hex.substr(at + 2, 2), nullptr, 16);
                // The cast restores the sign: the bytes fe ff give 65534, which becomes -2.
                return static_cast<int16_t>(lo | hi << 8);
            };
            const auto expected = static_cast<long>(row * kFrames + f);
            ASSERT_LE(std::abs(sample(0) - expected), 1) << "frame " << f;
            ASSERT_LE(std::abs(sample(1) + expected), 1) << "frame " << f;
        }
    }
    // Also fails when tshark prints nothing, since its error output is discarded.
    EXPECT_EQ(row, kPackets);
}

}  // namespace
