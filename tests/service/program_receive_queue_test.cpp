// The service program relays a peer's 20-ms L16 packets from RTP proxy A to B, whose 1-ms packets are
// counted, for receive queues (RemoteRtpDelay / RemoteRtpDelayMax) whose spare room holds from one packet
// to three: each plays the whole tone on a fresh driver and again after a PUT of A keeping its port.
#include "config/app_config.h"
#include "config/driver_config.h"
#include "config/mixer_config.h"
#include "engine/rtp_relay_support.h"
#include "program_runner.h"
#include "service_test_support.h"
#include "web/controller_test_support.h"
#include "web/test_port.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <thread>

namespace {

using namespace proxy_test;
using namespace std::chrono_literals;

constexpr unsigned kQueueRate = 16000;
constexpr unsigned kPacketMs = 20;
constexpr unsigned kPacketFrames = kQueueRate * kPacketMs / 1000;
// 1.5 s of tone: B sends one packet a millisecond, 1500 in all.
constexpr unsigned kBurstPackets = 75;
constexpr size_t kBurstOutPackets = kBurstPackets * kPacketMs;

struct QueueRow
{
    uint32_t delay;
    uint32_t delayMax;
    bool remoteSync;
};

// Spare room (max - delay) of three, two, 1.5 and one of the peer's packets, in both stretch buffers.
constexpr QueueRow kQueueRows[] = {
    {40, 80, true},   {60, 120, true}, {30, 60, true},  {50, 80, true},  {70, 100, true}, {60, 80, true},
    {100, 120, true}, {40, 80, false}, {30, 60, false}, {50, 80, false}, {60, 80, false}, {100, 120, false},
};

// This run's own loopback address for the program's RTP drivers to listen on, and a port out of other
// processes' reach for the program to bind.
const std::string& ProgramRtpAddress()
{
    static const std::string address =
        "127." + std::to_string(1 + getpid() % 250) + "." + std::to_string(1 + getpid() / 250 % 250) + ".1";
    return address;
}

uint16_t ProgramRtpPort()
{
    return test_ports::ProcessPort(test_ports::Protocol::Udp);
}

quillon::DriverConfig QueueProxy(const std::wstring& id, uint16_t listenPort, uint16_t remotePort,
                                 const QueueRow& row)
{
    quillon::DriverConfig config =
        ProxyConfig(id, AudioCodecType::PCM16Fixed, listenPort, remotePort, 1, row.remoteSync, row.delay);
    auto* rtp = config.GetIf<quillon::RtpProxyDriverInfo>();
    rtp->Format = media::AudioFormat(AudioCodecType::PCM32Float, kQueueRate, 1);
    rtp->RemoteRtpDelayMax = row.delayMax;
    rtp->ListenRtpAddress = text::UTF8_UTF16(ProgramRtpAddress());
    return config;
}

// One row: A's listen port, B's capture.
struct QueueLink
{
    QueueRow row;
    uint16_t portA = ProgramRtpPort();
    std::unique_ptr<RtpCapture> out = std::make_unique<RtpCapture>(true);
    quillon::DriverConfig a;
    size_t from = 0;
};

// The peer: one 20-ms L16 packet of a 1-kHz tone to every A each period, under the payload type of the
// stream's format, on one sequence of numbers throughout.
class TonePeer
{
public:
    explicit TonePeer(std::vector<uint16_t> ports) : _ports(std::move(ports)) {}

    // Sends packets packets and returns once the last is out.
    void Burst(unsigned packets)
    {
        Start(packets);
        _paced->WaitRuns(packets);
        Stop();
    }
    // Sends until stopped.
    void Start(std::optional<unsigned> packets = std::nullopt)
    {
        _left = packets;
        _paced = std::make_unique<PacedThread>(
            std::chrono::milliseconds(kPacketMs), [this] { SendOne(); }, 1.0, true);
    }
    void Stop() { _paced.reset(); }

private:
    void SendOne()
    {
        if (_left) {
            if (*_left == 0) {
                return;
            }
            --*_left;
        }
        const unsigned pt = Network::IRtpIo::AudioFormatToPayloadType(
            media::AudioFormat(AudioCodecType::PCM16Fixed, kQueueRate, 1),
            Network::RtpPayloadProtocolVersionMax);
        uint8_t packet[Network::RtpHeader::Size + 2 * kPacketFrames] = {};
        packet[0] = 0x80;
        packet[1] = static_cast<uint8_t>(pt);
        packet[2] = static_cast<uint8_t>(_seq >> 8);
        packet[3] = static_cast<uint8_t>(_seq);
        for (int i = 0; i < 4; ++i) {
            packet[4 + i] = static_cast<uint8_t>(_frames >> (24 - 8 * i));
        }
        packet[11] = 0x5A;
        for (unsigned f = 0; f < kPacketFrames; ++f) {
            const auto v = static_cast<int16_t>(
                std::lround(16000 * std::sin(2 * std::numbers::pi * 1000 * (_frames + f) / kQueueRate)));
            packet[Network::RtpHeader::Size + 2 * f] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
            packet[Network::RtpHeader::Size + 2 * f + 1] = static_cast<uint8_t>(v);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        inet_pton(AF_INET, ProgramRtpAddress().c_str(), &to.sin_addr);
        for (uint16_t port : _ports) {
            to.sin_port = htons(port);
            sendto(_socket.Fd(), packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        ++_seq;
        _frames += kPacketFrames;
    }

    std::vector<uint16_t> _ports;
    UdpSocket _socket;
    uint16_t _seq = 1000;
    uint32_t _frames = 0;
    // Packets still to send, when bounded; the sending thread's alone while it runs.
    std::optional<unsigned> _left;
    std::unique_ptr<PacedThread> _paced;
};

// The program with one pair A -> B per row.
class QueueProgram
{
public:
    QueueProgram()
    {
        quillon::AppConfig app = web_test::ProgramConfig(rest.number, L"QUILLON#0000C0DE");
        app.AudioSampleRate = kQueueRate;
        app.AudioCycleTime = 1;
        service_test::Seed(folder.Path(), quillon::AppConfigTypeId, quillon::AppConfigTypeId,
                           web_test::RecordJson(app));
        quillon::MixerConfig links;
        for (const QueueRow& row : kQueueRows) {
            QueueLink& link = rows.emplace_back();
            link.row = row;
            const std::wstring n = std::to_wstring(rows.size());
            link.a = QueueProxy(L"QueueA" + n, link.portA, sinkA.Port(), row);
            const auto b = QueueProxy(L"QueueB" + n, ProgramRtpPort(), link.out->Port(), row);
            service_test::Seed(folder.Path(), quillon::DriverConfigTypeId, link.a.DriverId,
                               web_test::RecordJson(link.a));
            service_test::Seed(folder.Path(), quillon::DriverConfigTypeId, b.DriverId,
                               web_test::RecordJson(b));
            EXPECT_TRUE(links.AddLink(link.a.DriverId, b.DriverId).IsOk());
        }
        service_test::Seed(folder.Path(), quillon::MixerConfigTypeId, quillon::MixerConfigTypeId,
                           web_test::RecordJson(links));
        program = std::make_unique<service_test::RunningProgram>(folder.Path() / "quillon", folder.Path());
    }

    bool Listening()
    {
        return program->WaitFor("RestListener opened at http://127.0.0.1:" + std::to_string(rest.number),
                                20s);
    }
    // Every B has sent for a while: the drivers run and the audio clock has left its start behind.
    bool Running()
    {
        for (QueueLink& link : rows) {
            for (const auto end = std::chrono::steady_clock::now() + 10s; link.out->Count() < 200;) {
                if (std::chrono::steady_clock::now() > end) {
                    return false;
                }
                std::this_thread::sleep_for(5ms);
            }
        }
        return true;
    }
    std::vector<uint16_t> PortsA() const
    {
        std::vector<uint16_t> ports;
        for (const QueueLink& link : rows) {
            ports.push_back(link.portA);
        }
        return ports;
    }
    // A burst into every A; then, once the longest queue has played out, the sounding packets of each B.
    std::vector<size_t> PlayBurst(TonePeer& peer)
    {
        for (QueueLink& link : rows) {
            link.from = link.out->Count();
        }
        peer.Burst(kBurstPackets);
        std::this_thread::sleep_for(400ms);
        std::vector<size_t> sounding;
        for (QueueLink& link : rows) {
            const auto packets = link.out->Packets();
            sounding.push_back(SoundingPackets(packets, link.from, packets.size()));
        }
        return sounding;
    }
    // A PUT of every A into its running stream, keeping its listen port and its queue (A's own stream
    // goes to another sink); then, per B, the sounding packets of as long as a burst from its first
    // sound after the PUT.
    std::vector<size_t> PlayAcrossPut(TonePeer& peer)
    {
        peer.Start();
        std::this_thread::sleep_for(300ms);
        for (QueueLink& link : rows) {
            link.a.GetIf<quillon::RtpProxyDriverInfo>()->RemoteRtpPort = sinkA2.Port();
            const auto put = web_test::Curl("-X PUT -d '" + web_test::RecordJson(link.a) +
                                            "' 'http://127.0.0.1:" + std::to_string(rest.number) +
                                            "/api/driver/" + text::UTF16_UTF8(link.a.DriverId) + "'");
            EXPECT_EQ(put.code, "200") << text::UTF16_UTF8(link.a.DriverId) << ": " << put.body;
            link.from = link.out->Count();
        }
        std::vector<size_t> sounding;
        for (QueueLink& link : rows) {
            // B sends a packet a millisecond: the new queue's delay, then the window.
            const size_t until = link.from + link.row.delayMax + 200 + kBurstOutPackets;
            for (const auto end = std::chrono::steady_clock::now() + 10s;
                 link.out->Count() < until && std::chrono::steady_clock::now() < end;) {
                std::this_thread::sleep_for(5ms);
            }
            const auto packets = link.out->Packets();
            size_t first = link.from;
            while (first < packets.size() && SoundingPackets(packets, first, first + 1) == 0) {
                ++first;
            }
            sounding.push_back(SoundingPackets(packets, first, first + kBurstOutPackets));
        }
        peer.Stop();
        return sounding;
    }

    const service_test::ProgramFolder folder;
    web_test::Port rest;
    UdpSocket sinkA;
    UdpSocket sinkA2;
    std::vector<QueueLink> rows;
    std::unique_ptr<service_test::RunningProgram> program;
};

std::string RowName(const QueueRow& row)
{
    return std::to_string(row.delay) + " / " + std::to_string(row.delayMax) + " ms, " +
           (row.remoteSync ? "soxr" : "bypass");
}

}  // namespace

TEST(ProgramReceiveQueue, EveryQueueWithRoomForAPacketPlaysFreshAndAfterAPut)
{
    ASSERT_TRUE(Have("curl")) << "run scripts/install-deps";
    QueueProgram program;
    ASSERT_TRUE(program.Listening()) << program.program->Output();
    ASSERT_TRUE(program.Running()) << "a B sends nothing: " << program.program->Output();
    TonePeer peer(program.PortsA());
    const std::vector<size_t> fresh = program.PlayBurst(peer);
    const std::vector<size_t> afterPut = program.PlayAcrossPut(peer);

    std::printf("sounding packets of %zu from B (fresh, after the PUT):\n", kBurstOutPackets);
    for (size_t i = 0; i < program.rows.size(); ++i) {
        const QueueRow& row = program.rows[i].row;
        std::printf("  %-24s %5zu %5zu\n", RowName(row).c_str(), fresh[i], afterPut[i]);
        // A stall of the loaded machine may cost a queue or two; the whole tone otherwise.
        EXPECT_GE(fresh[i], kBurstOutPackets * 4 / 5) << RowName(row) << ", fresh";
        EXPECT_GE(afterPut[i], kBurstOutPackets * 4 / 5) << RowName(row) << ", after the PUT";
    }
    const int status = program.program->Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A queue that had too little room for the peer's packets says what it did about it.
    const std::string log = program.program->Output();
    EXPECT_NE(log.find(": pushes of " + std::to_string(kPacketFrames) +
                       " frames need room for two beyond the "
                       "target fill of 960 frames: the buffer grows from 1280 to 1680 frames"),
              std::string::npos)
        << log;
}
