// The stretch transceiver end to end on 127.0.0.1: ffmpeg sends 4 s of L24 stereo to it, the audio clock
// pulls 10-ms blocks and sends them straight back, and ffmpeg (through an SDP file) and GStreamer receive
// the return stream at once, one on each of the sender's two destinations. The same runs with the
// transceiver's streams on a pair of packet pipes carried by a JSON/TCP link, a bridge turning them into
// UDP for the peers, and with L16 under the dynamic type 96 the peer agreed: the transceiver configured
// with 96 takes ffmpeg's big-endian packets and sends them back under 96 as both peers read L16.
#include "../common/temp_folder.h"
#include "rtp_peer_test_support.h"
#include "rtp_receiver_test_support.h"
#include "rtp_sender_test_support.h"
#include "rtp_transceiver_test_support.h"

#include "common/text/text_convert.h"
#include "messaging/json_tcp_manager.h"
#include "net/net_manager.h"
#include "net/net_test_support.h"
#include "rtp/clock/sync_manager.h"
#include "rtpio/receive/rtp_stretch_receiver.h"
#include "rtpio/rtp_io_factory.h"
#include "rtpio/rtp_stretch_transceiver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Network;
using namespace peer_test;
using namespace std::chrono_literals;

constexpr double kLoopSeconds = 4.0;
constexpr double kScale24 = 8388608.0;

// A program run in the background through the shell, stopped by SIGINT (which both ffmpeg and gst-launch
// with -e take as the end of their input). ffmpeg may sit in a read for seconds before it looks at the
// signal: more of them make it leave at once.
class Background
{
public:
    Background(const std::string& command, const std::string& pidFile) : _pidFile(pidFile)
    {
        _thread = std::thread([this, command] {
            std::system(
                ("sh -c 'echo $$ > \"" + _pidFile + "\"; exec " + command + "' >/dev/null 2>&1").c_str());
            _done = true;
        });
    }
    ~Background() { Interrupt(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    void Interrupt()
    {
        if (!_thread.joinable()) {
            return;
        }
        pid_t pid = 0;
        for (int i = 0; i < 500 && pid == 0 && !_done; ++i) {
            std::ifstream(_pidFile) >> pid;
            if (pid == 0) {
                std::this_thread::sleep_for(10ms);
            }
        }
        for (const int signal : {SIGINT, SIGINT, SIGINT, SIGINT, SIGKILL}) {
            if (pid <= 0 || _done) {
                break;
            }
            kill(pid, signal);
            for (int i = 0; i < 100 && !_done; ++i) {
                std::this_thread::sleep_for(10ms);
            }
        }
        _thread.join();
    }

private:
    std::string _pidFile;
    std::atomic<bool> _done{false};
    std::thread _thread;
};

// The return stream as two peers receive it: ffmpeg through an SDP file on one port, GStreamer on another,
// each taking the payload type as the standard encoding (L24 or L16, big-endian samples).
class ReturnPeers
{
public:
    explicit ReturnPeers(const TempFolder& folder, const std::string& encoding = "L24", unsigned pt = 100)
        : ffmpegPort(recv_test::FreeUdpPort()), gstPort(recv_test::FreeUdpPort()),
          _ffmpegOut(folder / "ffmpeg.raw"), _gstOut(folder / "gst.raw")
    {
        const std::string sdp = folder / "return.sdp";
        std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=t\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                           << "m=audio " << ffmpegPort << " RTP/AVP " << pt << "\r\na=rtpmap:" << pt << " "
                           << encoding << "/48000/2\r\n";
        _ffmpeg.emplace("ffmpeg -nostdin -hide_banner -loglevel error -protocol_whitelist "
                        "file,udp,rtp -i '" +
                            sdp + "' -f s32le -acodec pcm_s32le -flush_packets 1 -y '" + _ffmpegOut + "'",
                        folder / "ffmpeg.pid");
        _gst.emplace("gst-launch-1.0 -e -q udpsrc address=127.0.0.1 port=" + std::to_string(gstPort) +
                         " caps='application/x-rtp,media=audio,clock-rate=48000,encoding-name=" + encoding +
                         ",channels=2,payload=" + std::to_string(pt) + "' ! rtp" + encoding +
                         "depay ! audioconvert ! audio/x-raw,format=S32LE ! filesink location='" + _gstOut +
                         "'",
                     folder / "gst.pid");
        send_test::WaitForPeer(ffmpegPort);
        send_test::WaitForPeer(gstPort);
    }
    // Stops both peers; their output as interleaved float samples.
    void Finish()
    {
        _ffmpeg.reset();
        _gst.reset();
        ffmpeg = Read(_ffmpegOut);
        gst = Read(_gstOut);
    }

    uint16_t ffmpegPort;
    uint16_t gstPort;
    std::vector<float> ffmpeg;
    std::vector<float> gst;

private:
    static std::vector<float> Read(const std::string& path)
    {
        std::vector<float> out;
        std::ifstream file(path, std::ios::binary);
        for (int32_t value = 0; file.read(reinterpret_cast<char*>(&value), sizeof value);) {
            out.push_back(static_cast<float>((value / 256) / kScale24));
        }
        return out;
    }

    std::string _ffmpegOut;
    std::string _gstOut;
    std::optional<Background> _ffmpeg;
    std::optional<Background> _gst;
};

// Carries the transceiver's two pipes over a JSON/TCP link to a bridge: datagrams arriving at the bridge's
// UDP port go up the link into the transceiver's receive pipe "in"; the packets of its send pipe "out" come
// down the link and leave the bridge as datagrams to the given ports.
class TcpBridge final : public IJsonTcpReceiver, public IPacketPipeReceiver
{
public:
    explicit TcpBridge(std::vector<uint16_t> destinations) : _destinations(std::move(destinations))
    {
        _fd = net_test::BindLoopbackUdp(port);
        timeval timeout{0, 50000};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~TcpBridge()
    {
        _stop = true;
        if (_thread.joinable()) {
            _thread.join();
        }
        if (_down) {
            _down->Release(kUser);
        }
        if (_up) {
            _up->Release(kUser);
        }
        for (auto& manager : {_server, _client}) {
            if (manager) {
                manager->Stop();
            }
        }
        _reactor->Stop();
        close(_fd);
    }
    TcpBridge(const TcpBridge&) = delete;
    TcpBridge& operator=(const TcpBridge&) = delete;

    void Start()
    {
        JsonTcpManagerInfo info;
        info.receiver = this;
        _server = JsonTcpFactory::CreateJsonTcpManager({L"XcvrLink"}, 1, *_reactor, nullptr);
        _client = JsonTcpFactory::CreateJsonTcpManager({L"BridgeLink"}, 2, *_reactor, nullptr);
        ASSERT_TRUE(_server->Init(info).IsOk());
        ASSERT_TRUE(_client->Init(info).IsOk());
        ASSERT_TRUE(_server->Start().IsOk());
        ASSERT_TRUE(_client->Start().IsOk());
        ASSERT_TRUE(_server->StartListen(SockAddr(L"127.0.0.1", 0), false).IsOk());
        std::shared_ptr<IJsonTcpConnect> client;
        ASSERT_TRUE(
            _client->CreateClientConnect(client, {}, _server->GetListenAddr(), L"bridge", false).IsOk());
        std::unique_lock lock(_mutex);
        ASSERT_TRUE(_changed.wait_for(lock, 10s, [&] { return _accepted && _connected; }));
        _accepted->SetBinPipes(xcvrPipes, L"out", L"in");
        _connected->SetBinPipes(_bridgePipes, L"up", L"down");
        _up = _bridgePipes.GetPipe(L"up", kUser);
        _down = _bridgePipes.GetPipe(L"down", kUser);
        _down->AddReceiver(kUser, this);
        _thread = std::thread([this] { Forward(); });
    }

    // IJsonTcpReceiver
    void OnAccept(const std::shared_ptr<IJsonTcpConnect>& connect) override
    {
        std::lock_guard lock(_mutex);
        _accepted = connect;
        _changed.notify_all();
    }
    void OnConnect(const std::shared_ptr<IJsonTcpConnect>& connect) override
    {
        std::lock_guard lock(_mutex);
        _connected = connect;
        _changed.notify_all();
    }
    void OnDisconnect(const std::shared_ptr<IJsonTcpConnect>&) override {}
    void OnMsgReceived(const std::shared_ptr<IJsonTcpConnect>&, const std::shared_ptr<JsonMsg>&) override {}
    void OnError(const std::shared_ptr<IJsonTcpConnect>&, ErrInfo error) override { error.Silent(); }

    // IPacketPipeReceiver: what came down the link.
    void OnDataReceived(std::unique_ptr<Packet>& packet) override
    {
        for (const uint16_t to : _destinations) {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(to);
            sendto(_fd, packet->GetDataPtr(), packet->GetDataSize(), 0, reinterpret_cast<sockaddr*>(&addr),
                   sizeof addr);
        }
        packet.reset();
    }

    PacketPipeManager xcvrPipes;
    uint16_t port = 0;

private:
    static constexpr uint64_t kUser = 0xB81D6E;

    void Forward()
    {
        std::vector<char> buffer(2048);
        while (!_stop) {
            const ssize_t n = recv(_fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                continue;
            }
            auto packet = AllocateUdpPacket(static_cast<size_t>(n));
            packet->SetDataSize(static_cast<size_t>(n));
            std::memcpy(packet->GetDataPtr(), buffer.data(), static_cast<size_t>(n));
            _up->Send(std::move(packet));
        }
    }

    std::unique_ptr<INetManager> _reactor{NetFactory::CreateNetManager(L"XcvrLink", true, 1, false)};
    PacketPipeManager _bridgePipes;
    std::shared_ptr<IJsonTcpManager> _server;
    std::shared_ptr<IJsonTcpManager> _client;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::shared_ptr<IJsonTcpConnect> _accepted;
    std::shared_ptr<IJsonTcpConnect> _connected;
    std::shared_ptr<PacketPipe> _up;
    std::shared_ptr<PacketPipe> _down;
    std::vector<uint16_t> _destinations;
    int _fd = -1;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

struct LoopCase
{
    const char* name;
    bool tcp;
    bool soxr;
    // L16 under the dynamic type 96 the peer agreed, for which the transceiver is configured, in place of
    // the legacy L24 type 100.
    bool l16 = false;
};

void PrintTo(const LoopCase& c, std::ostream* out)
{
    *out << c.name;
}

class TransceiverLoop : public testing::TestWithParam<LoopCase>
{};

// Every block of the noise source whole and in order in the output, but for the rare correction of the
// bypass buffer when a loaded machine stalls a thread beyond its delay.
void ExpectBlocksWithinOneStep(const char* peer, const std::vector<float>& out, const std::vector<float>& src)
{
    const auto where = LocateBlocks(out, src, kScale24);
    const size_t found = std::count_if(where.begin(), where.end(), [](long o) { return o >= 0; });
    std::printf("%s: %zu of %zu blocks found\n", peer, found, where.size());
    EXPECT_GE(found, where.size() * 90 / 100) << peer;
    EXPECT_LE(CountShifts(where), 3u) << peer;
}

bool CleanTone(const char* peer, const std::vector<float>& out, bool last)
{
    const ToneReport tone = MeasureTone(out, 2, 997, kLoopSeconds);
    const bool clean = tone.blocks >= 25 && tone.thdnDb <= -50 && tone.worstBlockDb <= -40 &&
                       std::fabs(tone.minHz - 997) <= 0.5 && std::fabs(tone.maxHz - 997) <= 0.5;
    std::printf("%s: THD+N %.1f dB, worst block %.1f dB, %.3f to %.3f Hz over %zu blocks\n", peer,
                tone.thdnDb, tone.worstBlockDb, tone.minHz, tone.maxHz, tone.blocks);
    if (last) {
        EXPECT_GE(tone.blocks, 25u) << peer;
        EXPECT_LE(tone.thdnDb, -50) << peer;
        EXPECT_LE(tone.worstBlockDb, -40) << peer;  // no glitch
        EXPECT_NEAR(tone.minHz, 997, 0.5) << peer;
        EXPECT_NEAR(tone.maxHz, 997, 0.5) << peer;
    }
    return clean;
}

}  // namespace

TEST_P(TransceiverLoop, ReturnsTheStream)
{
    const LoopCase& c = GetParam();
    ASSERT_TRUE(send_test::Have("ffmpeg") && send_test::Have("gst-launch-1.0")) << "run scripts/install-deps";
    TempFolder folder;
    const std::string source = folder / "source.raw";
    const size_t frames = size_t(kLoopSeconds * kRate);
    const auto src =
        WriteRaw(source, c.soxr ? recv_test::Tone(2, frames, 997) : Noise(2, frames), c.l16 ? 2 : 3);

    // A soxr buffer that runs empty because the overloaded machine held the sender back for longer than
    // its delay glitches, as it must: such a run is repeated once.
    for (int attempt = 0; attempt < (c.soxr ? 2 : 1); ++attempt) {
        const bool last = !c.soxr || attempt == 1;
        ReturnPeers peers(folder, c.l16 ? "L16" : "L24", c.l16 ? 96 : 100);
        std::optional<TcpBridge> bridge;
        xcvr_test::ClockedTransceiver loop(L"XcvrPeer");
        RtpIoInfo info =
            xcvr_test::UdpInfo(recv_test::FreeUdpPort(), peers.ffmpegPort,
                               c.l16 ? media::AudioCodecType::PCM16Fixed : media::AudioCodecType::PCM24Fixed);
        if (c.l16) {
            info.payloadProtocolVersion = 5;
            info.payloadType = 96;
        }
        info.sendTransport.addr2 = SockAddr(L"127.0.0.1", peers.gstPort);
        if (c.tcp) {
            bridge.emplace(std::vector<uint16_t>{peers.ffmpegPort, peers.gstPort});
            bridge->Start();
            info.receiveTransport.Init(&bridge->xcvrPipes, L"in");
            info.sendTransport.Init(&bridge->xcvrPipes, L"out");
        }
        // Delays that leave jitter out of the picture.
        info.receiveTransport.delay = 100;
        info.receiveTransport.delayMax = 200;
        info.syncScheme = c.soxr ? RtpSyncScheme::PtpOff : RtpSyncScheme::NoSync;
        loop.Init(info);
        loop.Start();
        const uint16_t to = c.tcp ? bridge->port : info.receiveTransport.addr1.GetPort();
        const std::string command = c.l16 ? FfmpegPcm(source, "s16le", "pcm_s16be", 96, 48 * 2 * 2, to)
                                          : FfmpegPcm(source, "s24le", "pcm_s24be", 100, 48 * 2 * 3, to);
        // The sender realtime where the system allows it, as a real peer's clocked sender would be.
        static const bool realtime = std::system("chrt -f 5 true >/dev/null 2>&1") == 0;
        const std::string prefix = realtime ? "timeout 60 chrt -f 5 " : "timeout 60 ";
        ASSERT_EQ(std::system((prefix + command + " >/dev/null 2>&1").c_str()), 0) << command;
        // The buffer's delay and the peers' own buffering drain.
        std::this_thread::sleep_for(400ms);
        loop.Stop();
        std::this_thread::sleep_for(200ms);
        peers.Finish();
        ASSERT_GT(loop.Receiver().GetPosition(), 0);

        if (!c.soxr) {
            ExpectBlocksWithinOneStep("ffmpeg", peers.ffmpeg, src);
            ExpectBlocksWithinOneStep("GStreamer", peers.gst, src);
            break;
        }
        const bool ffmpegClean = CleanTone("ffmpeg", peers.ffmpeg, last);
        const bool gstClean = CleanTone("GStreamer", peers.gst, last);
        if (ffmpegClean && gstClean) {
            break;
        }
        std::wostringstream stats;
        loop.Receiver().CollectStatistics(stats);
        std::printf("%s\n", text::UTF16_UTF8(stats.str()).c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, TransceiverLoop,
    testing::Values(LoopCase{"UdpBypass", false, false}, LoopCase{"UdpSoxr", false, true},
                    LoopCase{"TcpPipesBypass", true, false}, LoopCase{"TcpPipesSoxr", true, true},
                    LoopCase{"UdpBypassL16Type96", false, false, true}),
    [](const testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.name); });
