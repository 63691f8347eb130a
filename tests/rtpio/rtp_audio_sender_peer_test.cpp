// The PCM sender against a real receiver on 127.0.0.1: ffmpeg decodes our 24-bit big-endian stream.
#include "rtp_receiver_test_support.h"

#include "rtpio/rtp_audio_sender_pcm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Network;

bool Have(const char* tool)
{
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Whether a UDP socket is bound to the port (ffmpeg is listening).
bool UdpPortBound(uint16_t port)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X ", port);
    std::ifstream table("/proc/net/udp");
    std::string line;
    while (std::getline(table, line)) {
        if (line.find(hex) != std::string::npos && line.find(hex) < 30) {
            return true;
        }
    }
    return false;
}

class SenderPeer : public ::testing::TestWithParam<uint32_t>
{};

TEST_P(SenderPeer, FfmpegDecodesL24Stream)
{
    ASSERT_TRUE(Have("ffmpeg")) << "run scripts/install-deps";
    const uint32_t frameMs = GetParam();
    const auto dir =
        std::filesystem::temp_directory_path() / ("quillon_send_peer_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const uint16_t port = recv_test::FreeUdpPort();
    const auto sdp = (dir / "in.sdp").string();
    const auto out = (dir / "out.raw").string();
    std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=t\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio "
                       << port << " RTP/AVP 100\r\na=rtpmap:100 L24/48000/2\r\n";
    std::thread ffmpeg([&] {
        const std::string command =
            "ffmpeg -nostdin -hide_banner -loglevel error -protocol_whitelist file,udp,rtp "
            "-i '" +
            sdp + "' -t 2.5 -f s32le -acodec pcm_s32le -y '" + out + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
    });
    for (int i = 0; i < 500 && !UdpPortBound(port); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    media::impl::LibraryInitTerm library;
    metrics::Registry registry;
    auto reactor = NetFactory::CreateNetManager(L"PeerSend", true, 1, false);
    {
        RtpAudioSenderPcm sender(registry, {{"comp_id", "rtp_sender"}}, ComponentInfo{L"Tx"}, *reactor);
        RtpAudioSenderInfo info;
        info.payloadProtocolVersion = 1;
        info.format.Setup(media::AudioCodecType::PCM24Fixed, 48000, 2, nullptr);
        info.frameLengthMs = frameMs;
        info.addr1.Set(L"127.0.0.1", port);
        ASSERT_TRUE(sender.Init(info));

        // 3 s of a ramp in 10-ms blocks, at the pace of real time: ffmpeg's socket buffer holds less.
        constexpr size_t kBlock = 480;
        std::vector<float> left(kBlock), right(kBlock);
        auto next = std::chrono::steady_clock::now();
        for (size_t b = 0; b < 300; ++b) {
            for (size_t f = 0; f < kBlock; ++f) {
                const size_t frame = b * kBlock + f;
                left[f] = static_cast<float>(static_cast<double>(frame % 8000) / 8388608.0 * 1000.0);
                right[f] = -left[f];
            }
            sender.SendAudio(std::vector<float*>{left.data(), right.data()}, kBlock);
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    }
    reactor->Stop();
    ffmpeg.join();

    std::vector<int32_t> decoded;
    {
        std::ifstream again(out, std::ios::binary);
        int32_t value = 0;
        while (again.read(reinterpret_cast<char*>(&value), sizeof value)) {
            decoded.push_back(value / 256);  // 24-bit values
        }
    }
    std::filesystem::remove_all(dir);
    ASSERT_GE(decoded.size(), 2u * 48000 * 2);
    // The ramp steps by 1000 per frame: every frame follows its predecessor within one step of 24 bits.
    size_t bad = 0;
    for (size_t i = 2; i < decoded.size(); i += 2) {
        const int32_t expected = (decoded[i - 2] + 1000) % (8000 * 1000);
        if (std::abs(decoded[i] - expected) > 1 && decoded[i] > 1) {
            ++bad;
        }
        if (std::abs(decoded[i] + decoded[i + 1]) > 1) {
            ++bad;
        }
    }
    EXPECT_EQ(bad, 0u);
}

INSTANTIATE_TEST_SUITE_P(PacketLengths, SenderPeer, ::testing::Values(1u, 10u));

}  // namespace
