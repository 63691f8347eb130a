// The service program relays a standard L16 stream under the dynamic payload type its peer uses: ffmpeg
// sends big-endian 16-bit PCM with type 96 to RTP proxy A, configured with 96 and linked to B, whose
// stream, configured with 96 too, goes to a capture socket. The tone comes out of B in network byte order,
// and every datagram B sends carries 96.
#include "config/app_config.h"
#include "config/driver_config.h"
#include "config/mixer_config.h"
#include "engine/rtp_relay_support.h"
#include "program_runner.h"
#include "service_test_support.h"
#include "web/controller_test_support.h"
#include "web/test_port.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <thread>

namespace {

using namespace proxy_test;
using namespace std::chrono_literals;

constexpr uint32_t kL16DelayMs = 100;
constexpr double kToneHz = 997;
constexpr size_t kToneFrames = 3 * kRate;
// ffmpeg's datagrams: 4 ms of 16-bit stereo behind the header.
constexpr size_t kFfmpegFrames = 4 * kRate / 1000;

struct ProgramPorts
{
    uint16_t rest = 0;
    uint16_t listenA = 0;
    uint16_t listenB = 0;
};

// The ports the program listens on, out of other processes' reach.
ProgramPorts PickPorts()
{
    return {test_ports::ProcessPort(test_ports::Protocol::Tcp), FreeUdpPort(), FreeUdpPort()};
}

// Channel-interleaved samples of the datagrams [from, to), read as L16 (big-endian), in arrival order.
std::vector<float> L16Samples(const std::vector<RtpCapture::Packet>& packets, size_t from, size_t to)
{
    std::vector<float> samples;
    for (size_t i = from; i < to; ++i) {
        const auto& payload = packets[i].payload;
        for (size_t at = 0; at + 2 <= payload.size(); at += 2) {
            samples.push_back(
                static_cast<float>(static_cast<int16_t>((payload[at] << 8) | payload[at + 1]) / 32768.0));
        }
    }
    return samples;
}

bool Sounds(const RtpCapture::Packet& packet)
{
    return std::any_of(packet.payload.begin(), packet.payload.end(), [](uint8_t b) { return b != 0; });
}

// Waits until B has sent a second of silence after its last sounding datagram (or nothing sounds at
// all by then): the stream into A has ended and both receive delays have played out.
std::vector<RtpCapture::Packet> PacketsOnceQuiet(RtpCapture& out, size_t from)
{
    std::vector<RtpCapture::Packet> packets;
    for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        packets = out.Packets();
        size_t silentTail = 0;
        while (silentTail < packets.size() - from && !Sounds(packets[packets.size() - 1 - silentTail])) {
            ++silentTail;
        }
        if (silentTail >= 1000) {  // B sends a datagram a millisecond
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    return packets;
}

}  // namespace

TEST(ProgramPcmPayloadType, RelaysL16UnderTheDynamicTypeItsPeerUses)
{
    ASSERT_TRUE(Have("ffmpeg")) << "run scripts/install-deps";
    const service_test::ProgramFolder folder;
    const ProgramPorts ports = PickPorts();
    RtpCapture out(true);
    UdpSocket sinkA;
    quillon::AppConfig app = web_test::ProgramConfig(ports.rest, L"QUILLON#0000B096");
    app.AudioSampleRate = kRate;
    app.AudioCycleTime = 1;
    auto a =
        ProxyConfig(L"RtpA", AudioCodecType::PCM16Fixed, ports.listenA, sinkA.Port(), 1, false, kL16DelayMs);
    auto b =
        ProxyConfig(L"RtpB", AudioCodecType::PCM16Fixed, ports.listenB, out.Port(), 1, false, kL16DelayMs);
    a.GetIf<quillon::RtpProxyDriverInfo>()->PayloadType = 96;
    b.GetIf<quillon::RtpProxyDriverInfo>()->PayloadType = 96;
    quillon::MixerConfig links;
    ASSERT_TRUE(links.AddLink(L"RtpA", L"RtpB").IsOk());
    service_test::Seed(folder.Path(), quillon::AppConfigTypeId, quillon::AppConfigTypeId,
                       web_test::RecordJson(app));
    service_test::Seed(folder.Path(), quillon::DriverConfigTypeId, L"RtpA", web_test::RecordJson(a));
    service_test::Seed(folder.Path(), quillon::DriverConfigTypeId, L"RtpB", web_test::RecordJson(b));
    service_test::Seed(folder.Path(), quillon::MixerConfigTypeId, quillon::MixerConfigTypeId,
                       web_test::RecordJson(links));
    const std::string source = (folder.Path() / "tone.raw").string();
    Quantise(Tone(kToneFrames, kToneHz), 2, source);

    service_test::RunningProgram program(folder.Path() / "quillon", folder.Path());
    ASSERT_TRUE(program.Started());
    // B sends from the mixer's first cycle on, silence until A has a stream.
    for (const auto end = std::chrono::steady_clock::now() + 20s;
         out.Count() == 0 && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(out.Count(), 0u) << "B sends nothing\n" << program.Output();
    const size_t from = out.Count();

    const std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -re -f s16le -ar 48000 -ac 2 -i '" + source +
        "' -c:a pcm_s16be -payload_type 96 -f rtp 'rtp://127.0.0.1:" + std::to_string(ports.listenA) +
        "?pkt_size=" + std::to_string(12 + kFfmpegFrames * kChannels * 2) + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const auto packets = PacketsOnceQuiet(out, from);

    std::set<unsigned> types;
    size_t first = packets.size(), last = 0, sounding = 0;
    for (size_t i = from; i < packets.size(); ++i) {
        types.insert(packets[i].pt);
        if (Sounds(packets[i])) {
            ++sounding;
            first = std::min(first, i);
            last = i;
        }
    }
    // The tone in 10-ms windows, its first and last left out (the stream's edges): clean where a sine of
    // 997 Hz leaves less than -40 dB of residual. Samples read in the wrong byte order leave noise only.
    const std::vector<float> samples =
        first < last ? L16Samples(packets, first, last + 1) : std::vector<float>{};
    constexpr size_t kWindow = kRate / 100;
    size_t windows = 0, clean = 0;
    for (size_t at = kWindow; (at + 2 * kWindow) * kChannels <= samples.size(); at += kWindow) {
        const SineFit fit = FitSine(samples, at, kWindow, kToneHz, 2000);
        ++windows;
        clean += fit.residualDb < -40 && std::abs(fit.hz - kToneHz) < 2 ? 1 : 0;
    }
    std::string seen;
    for (unsigned type : types) {
        seen += (seen.empty() ? "" : ", ") + std::to_string(type);
    }
    const size_t sent = (kToneFrames + kFfmpegFrames - 1) / kFfmpegFrames;
    std::printf("ffmpeg sent %zu packets (%zu frames) under type 96; B sent %zu packets, %zu sounding "
                "(%zu frames relayed), payload types [%s]; %zu of %zu 10-ms windows a clean %g Hz tone\n",
                sent, kToneFrames, packets.size() - from, sounding, sounding * kRate / 1000, seen.c_str(),
                clean, windows, kToneHz);

    EXPECT_EQ(types, std::set<unsigned>{96});
    // B sends a datagram a millisecond: all of the tone's three seconds but a few.
    EXPECT_GE(sounding, 2900u);
    EXPECT_GE(windows, 280u);
    EXPECT_GE(clean, windows * 9 / 10);

    const int status = program.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The settings check keeps the type: it repairs nothing.
    const std::string log = program.Output();
    EXPECT_EQ(log.find("RTP payload type"), std::string::npos) << log;
}
