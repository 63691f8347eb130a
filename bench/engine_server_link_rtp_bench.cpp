// One 16-channel float stream at 48 kHz both ways between the server link driver and a server, in real
// time, with the audio cycle at the benchmark's argument (1 or 10 ms): RTP inside the JSON/TCP links as
// binary frames, and beside it in the same run RTP over UDP as the reference. Per transport: the
// process's processor time per second of audio (cpu_ms_per_s, both ends and both directions), and the
// p50 and p99 of the latency the send path adds, from the driver's PutAudio to the server holding the
// datagram (p50_us, p99_us), each the median of three alternating rounds of 3 s. ratio_cpu and ratio_p99
// are TCP's over UDP's.
#include "config/driver_config.h"
#include "config/driver_state.h"
#include "core/service_brain.h"
#include "engine/velorum_driver.h"
#include "engine_bench_brain.h"
#include "media/library_init.h"
#include "messaging/json_tcp_manager.h"
#include "net/net_manager.h"
#include "net/packet.h"
#include "net/packet_pipe.h"
#include "peer/peer_messages.h"
#include "peer/pipe_ids.h"
#include "rtp/packets/rtp_header.h"
#include "rtpio/rtp_io_factory.h"
#include "runtime/metrics/family.h"
#include "support/reserved_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

using Velorum::Core::ServiceType;
using Clock = std::chrono::steady_clock;
using Connect = std::shared_ptr<Network::IJsonTcpConnect>;

constexpr unsigned kRate = 48000;
constexpr unsigned kChannels = 16;
// Gives 3000 cycles at 1 ms and 300 at 10 ms.
constexpr double kSeconds = 3;
// An odd number, so that the median is a real middle value: index 3 * 50 / 100 = 1 of the sorted
// three.
constexpr int kRounds = 3;

// At namespace scope, so that one instance spans the benchmark runs instead of being rebuilt by
// each.
const media::impl::LibraryInitTerm libraryInitTerm;

// Sums the processor time of all threads of the process, which is how both ends of the stream get
// counted. Sleeping threads add nothing. Use the difference between two calls.
double ProcessCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// A UDP socket bound to a port of 127.0.0.1 that the system chose.
int BoundUdpSocket(uint16_t& port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    // The port was left at 0 for bind, so the number the system picked has to be read back from
    // the socket. The caller owns the descriptor and closes it.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    port = ntohs(addr.sin_port);
    return fd;
}

// The driver's receiving end needs a concrete port: one out of other processes' reach.
uint16_t FreeUdpPort()
{
    return test_ports::ProcessPort(test_ports::Protocol::Udp);
}

// Gives the client side a pipe manager of its own. The server holds another one, so although both
// ends live in one process, frames pass between them over the connection and not through a shared
// pipe.
class PipeBenchBrain : public BenchBrain
{
public:
    using BenchBrain::BenchBrain;
    const std::shared_ptr<Network::PacketPipeManager>& GetPacketPipeManager() const override
    {
        return _pipes;
    }

private:
    std::shared_ptr<Network::PacketPipeManager> _pipes = std::make_shared<Network::PacketPipeManager>();
};

// Server A on 127.0.0.1: its links' binary frames go through pipes of its own; RTP reaches it there or on
// a UDP socket, and every datagram's arrival time is kept by its RTP timestamp.
class Server : public Network::IJsonTcpReceiver, public Network::IPacketPipeReceiver
{
public:
    Server()
    {
        Network::JsonTcpManagerInfo info;
        info.receiver = this;
        _manager = Network::JsonTcpFactory::CreateJsonTcpManager({L"BenchServer"}, 0, *_reactor, nullptr);
        ok = _manager->Init(info).IsOk() && _manager->Start().IsOk() &&
             _manager->StartListen(Network::SockAddr(L"127.0.0.1", 0), false).IsOk();
        port = _manager->GetListenAddr().GetPort();
        // The receiver is attached while the server is being built, before the driver exists, so
        // the first binary frame already finds it.
        _recvPipe = _pipes.GetPipe(RecvPipe(), kUser);
        _recvPipe->AddReceiver(kUser, this);
        _fd = BoundUdpSocket(rtpPort);
        _udp = std::thread([this] {
            // Larger than the biggest UDP payload, so no datagram is cut short.
            std::vector<char> buffer(65536);
            while (!_stop.load()) {
                pollfd p{_fd, POLLIN, 0};
                // The 20 ms timeout bounds how long the thread takes to notice _stop when nothing
                // arrives.
                if (poll(&p, 1, 20) > 0) {
                    const ssize_t n = recv(_fd, buffer.data(), buffer.size(), 0);
                    if (n > 0) {
                        Keep(buffer.data(), size_t(n));
                    }
                }
            }
        });
    }
    ~Server()
    {
        // The order matters. The sender uses the pipes or the reactor, so it ends first. The UDP
        // thread is joined before its socket is closed, or it could poll a descriptor number
        // already reused. The manager stops before the reactor it was created on.
        StopSending();
        _stop.store(true);
        _udp.join();
        close(_fd);
        _recvPipe->Release(kUser);
        _manager->Stop();
        _reactor->Stop();
    }

    // The names are from the server's point of view. OnAccept attaches the connection to these
    // same two ids, so audio written to SendPipe goes out on the link and incoming frames turn up
    // in RecvPipe.
    static std::wstring SendPipe()
    {
        return Network::GetServerSendPipeId(quillon::VelorumDriverTcpAudioPipePrefix);
    }
    static std::wstring RecvPipe()
    {
        return Network::GetServerRecvPipeId(quillon::VelorumDriverTcpAudioPipePrefix);
    }

    bool Post(const Network::JsonMsg& msg)
    {
        // Copies the pointer under the lock and sends outside it, so callbacks are not blocked by
        // a send.
        Connect connect;
        {
            std::lock_guard lock(_mutex);
            connect = _connect;
        }
        return connect && connect->Post(msg).IsOk();
    }
    bool WaitConnected()
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(5), [&] { return _connect != nullptr; });
    }
    // A tone per channel in blocks of the cycle, to the driver's port or into the links.
    bool StartSending(bool overTcp, uint16_t driverPort, uint32_t frameMs)
    {
        _io = Network::RtpIoFactory::CreateRtpStretchTransceiver(_registry, *_reactor, L"BenchServerRtp");
        Network::RtpIoInfo info;
        info.format = media::AudioFormat(media::AudioCodecType::PCM32Float, kRate, kChannels);
        info.frameLengthMs = frameMs;
        info.name = L"BenchServerRtp";
        info.serverSide = true;
        // Arrivals are picked up by the UDP thread or the pipe receiver instead, so the
        // transceiver is used for sending alone.
        info.receiveEnabled = false;
        if (overTcp) {
            info.sendTransport.Init(&_pipes, SendPipe());
        } else {
            info.sendTransport.Init(L"127.0.0.1", L"", driverPort);
        }
        if (!_io->Init(info).IsOk() || !_io->Start().IsOk()) {
            // _io stays set after a failure; StopSending clears it.
            return false;
        }
        // 48 frames for a 1 ms cycle, 480 for 10 ms.
        const size_t frames = size_t(kRate) * frameMs / 1000;
        // The format is copied into the lambda because info is a local that is gone once this
        // method returns, while the thread runs on.
        _sending = std::thread([this, frames, frameMs, format = info.format] {
            auto block = media::AudioBuffer::Allocate(format, media::SampleCounter(frames));
            auto* samples = reinterpret_cast<float*>(block->GetMemoryPtr());
            const auto start = Clock::now();
            for (uint64_t n = 0; !_stopSending.load(); ++n) {
                for (size_t f = 0; f < frames; ++f) {
                    for (unsigned c = 0; c < kChannels; ++c) {
                        // Channel c carries 500 + 100 * c Hz, so 500 to 2000 Hz. The phase comes
                        // from the absolute frame number n * frames + f, so consecutive blocks
                        // join without a jump.
                        samples[f * kChannels + c] =
                            float(0.25 * std::sin(2 * std::numbers::pi * (500 + 100 * c) *
                                                  double(n * frames + f) / kRate));
                    }
                }
                _io->SendAudio(*block);
                // Sleeps to a point counted from the start, not for a fixed span, so the time
                // spent on a block and late wake-ups do not add up to drift.
                std::this_thread::sleep_until(start + std::chrono::microseconds((n + 1) * frameMs * 1000));
            }
        });
        return true;
    }
    // May be called twice, or without StartSending: RunStream calls it and so does the destructor.
    // The thread uses _io, so it is joined before _io is released.
    void StopSending()
    {
        _stopSending.store(true);
        if (_sending.joinable()) {
            _sending.join();
        }
        _io.reset();
    }
    // Arrival times with the RTP timestamps of the datagrams.
    std::vector<std::pair<uint32_t, Clock::time_point>> Arrivals()
    {
        // Returns a copy, since datagrams may still be coming in on other threads.
        std::lock_guard lock(_mutex);
        return _arrivals;
    }

    uint16_t port = 0;
    uint16_t rtpPort = 0;
    bool ok = false;

private:
    // The key under which the server takes the pipe, adds itself as receiver and releases it
    // again; the three calls must use the same value.
    static constexpr uint64_t kUser = 0xbe4c4;

    void OnAccept(const Connect& connect) override
    {
        // The pipes are attached before _connect is published, so once WaitConnected returns true
        // the link can already carry binary frames.
        connect->SetBinPipes(_pipes, SendPipe(), RecvPipe());
        std::lock_guard lock(_mutex);
        _connect = connect;
        _changed.notify_all();
    }
    void OnConnect(const Connect&) override {}
    void OnDisconnect(const Connect&) override {}
    void OnMsgReceived(const Connect&, const std::shared_ptr<Network::JsonMsg>&) override {}
    void OnError(const Connect&, ErrInfo error) override { error.Silent(); }
    // The way in for RTP over TCP; the UDP thread calls Keep directly. The packet is freed here,
    // as only its timestamp and arrival time are kept.
    void OnDataReceived(std::unique_ptr<Network::Packet>& packet) override
    {
        Keep(packet->GetDataPtr(), packet->GetDataSize());
        packet.reset();
    }
    void Keep(const char* data, size_t bytes)
    {
        // The time is taken before the lock, so waiting for _mutex does not count as latency. Data
        // too short for an RTP header is dropped, since the timestamp could not be read from it.
        const auto now = Clock::now();
        if (bytes < Network::RtpHeader::Size) {
            return;
        }
        const auto* header = reinterpret_cast<const Network::RtpHeader*>(data);
        std::lock_guard lock(_mutex);
        _arrivals.emplace_back(header->Timestamp(), now);
    }

    // First in, last out: the connections leave its pipes when they go.
    Network::PacketPipeManager _pipes;
    std::unique_ptr<Network::INetManager> _reactor{
        Network::NetFactory::CreateNetManager(L"BenchServer", true, 0, false)};
    std::shared_ptr<Network::IJsonTcpManager> _manager;
    std::shared_ptr<Network::PacketPipe> _recvPipe;
    int _fd = -1;
    std::atomic<bool> _stop{false};
    std::thread _udp;
    metrics::Registry _registry;
    std::shared_ptr<Network::IRtpIo> _io;
    std::atomic<bool> _stopSending{false};
    std::thread _sending;
    std::mutex _mutex;
    std::condition_variable _changed;
    Connect _connect;
    // In order of arrival, which RunStream relies on when it takes the first entry as its base.
    std::vector<std::pair<uint32_t, Clock::time_point>> _arrivals;
};

// An empty list gives 0. For 3000 values, 99 picks index 2970 of the sorted list.
double Percentile(std::vector<double> values, size_t percent)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[std::min(values.size() - 1, values.size() * percent / 100)];
}

// One run's results. ok starts out false, so a run that never streams counts as failed without
// further action.
struct Figures
{
    double cpuMsPerSecond = 0;
    double p50Us = 0;
    double p99Us = 0;
    bool ok = false;
};

// One run of kSeconds of audio over one transport.
Figures RunStream(bool overTcp, uint32_t cycleMs)
{
    // Each run builds its own server, brain, driver and folder and tears them down again, so
    // nothing carries over from one transport to the other. The steps are: connect, repeat the
    // connect message until the driver streams, send both ways for kSeconds, then match arrivals
    // to cycles.
    Figures figures;
    std::string pattern = (std::filesystem::temp_directory_path() / "quillon-link-rtp-bench-XXXXXX").string();
    const std::filesystem::path folder = mkdtemp(pattern.data());
    Server server;
    Core::BaseBrainInfo info;
    info.root_path = folder.wstring();
    info.disable_time_events = true;
    auto brain = std::make_unique<PipeBenchBrain>(info);
    brain->Init();
    brain->Start();
    std::unique_ptr<Network::INetManager> reactor(
        Network::NetFactory::CreateNetManager(L"BenchClient", true, 0, false));
    std::shared_ptr<quillon::VelorumDriver> link;
    quillon::DriverConfig config{quillon::DriverInfoVar(ServiceType::Velorum)};
    config.SetDriverId(L"Link");
    // Points into config, which lives to the end of the function; the port and the format are read
    // through it again further down.
    auto* settings = config.GetIf<quillon::VelorumDriverInfo>();
    settings->Format = media::AudioFormat(media::AudioCodecType::PCM32Float, kRate, kChannels);
    settings->AudioFrameLength = cycleMs;
    settings->SelfIpAddr1 = L"127.0.0.1";
    settings->SelfIpAddr2.clear();
    // The port the server sends to in a UDP run; StartSending gets it below.
    settings->SelfRtpPort = FreeUdpPort();
    settings->ServerIpAddrA1 = L"127.0.0.1";
    settings->ServerIpAddrA2.clear();
    settings->ServerTcpPortA = server.port;
    settings->ServerIpAddrB1.clear();
    settings->ServerIpAddrB2.clear();
    settings->ServerSecureTcpA = false;
    brain->DoVoidFuncSync([&] {
        brain->GetKeyStorage()->SetValue(L"Link", quillon::DriverConfigValue::CreateNewValue(config),
                                         nullptr);
        link = std::make_shared<quillon::VelorumDriver>(*brain, *reactor);
        link->Init(config);
        link->Start();
    });
    Network::Velorum::Core::JsonMsgBasicConnect connect;
    // The server's UDP socket, where the driver's datagrams arrive when RTP goes over UDP.
    connect.rtpPort = server.rtpPort;
    connect.redundRole = Redundancy::RedundancyRole::A;
    connect.samplingRate = kRate;
    connect.rtpDelay = 40;
    connect.rtpDelayMax = 120;
    // On the driver's side this is the one setting that differs between the transports; a UDP run
    // keeps the message's default.
    if (overTcp) {
        connect.streamingProtocol = Velorum::Core::StreamingProtocol::RtpOverTcp;
    }
    // Set before the wait for the connection, so a slow connect uses up part of the same 5 s.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // The driver drops messages that come before its link is up on its side: repeat until it streams.
    bool running = server.WaitConnected();
    for (uint32_t id = 100; running && !link->IsRtpRunning() && Clock::now() < deadline; ++id) {
        // A new id each time: the client drops a repeated one as a copy from the other link.
        connect.SetMsgId(id);
        server.Post(connect);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The server starts sending only once the driver is streaming. A failure at any point leaves
    // running false, skips the measurement and goes on to the teardown.
    running = running && link->IsRtpRunning() && server.StartSending(overTcp, settings->SelfRtpPort, cycleMs);
    if (running) {
        const size_t frames = size_t(kRate) * cycleMs / 1000;
        const size_t cycles = size_t(kSeconds * 1000 / cycleMs);
        const media::AudioFormat format = settings->Format;
        auto out = media::AudioBuffer::Allocate(format, media::SampleCounter(frames));
        auto in = media::AudioBuffer::Allocate(format, media::SampleCounter(frames));
        // Sized beforehand, so storing a time in the loop never allocates.
        std::vector<Clock::time_point> putAt(cycles);
        // Read after the setup, so connecting is not charged. Making the tones at both ends is, by
        // the same amount of work for either transport.
        const double cpu0 = ProcessCpuSeconds();
        const auto start = Clock::now();
        for (size_t n = 0; n < cycles; ++n) {
            auto* samples = reinterpret_cast<float*>(out->GetMemoryPtr());
            for (size_t f = 0; f < frames; ++f) {
                for (unsigned c = 0; c < kChannels; ++c) {
                    samples[f * kChannels + c] =
                        float(0.25 * std::sin(2 * std::numbers::pi * (300 + 100 * c) *
                                              double(n * frames + f) / kRate));
                }
            }
            // Taken after the tone is made and right before PutAudio, so the synthesis is not part
            // of the latency.
            putAt[n] = Clock::now();
            link->PutAudio(out).Silent();
            // Draws the server's stream at the same pace, so that the receiving direction is
            // exercised too. The samples are not checked.
            link->GetAudio(in).Silent();
            std::this_thread::sleep_until(start + std::chrono::microseconds((n + 1) * cycleMs * 1000));
        }
        // Gives the last datagrams time to arrive. Processor time in this tail is included, but
        // the division is by the 3 s of audio.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        figures.cpuMsPerSecond = (ProcessCpuSeconds() - cpu0) * 1000 / kSeconds;
        const auto arrivals = server.Arrivals();
        std::vector<double> latencies;
        if (!arrivals.empty()) {
            // RTP timestamps need not start at 0, so the first arrival is taken as the start of
            // cycle 0 and the others are measured from it.
            const uint32_t base = arrivals.front().first;
            for (const auto& [timestamp, at] : arrivals) {
                // At 10 ms a timestamp 960 past the base gives 960 / 480 = cycle 2, and datagrams
                // from within one cycle round down to it. The 32-bit subtraction survives a wrap:
                // base 0xFFFFFF00 and timestamp 0xE0 differ by 480, cycle 1. A timestamp before
                // the base becomes a huge number and fails the range check below.
                const size_t cycle = size_t(uint32_t(timestamp - base)) / frames;
                if (cycle < cycles) {
                    latencies.push_back(std::chrono::duration<double, std::micro>(at - putAt[cycle]).count());
                }
            }
        }
        figures.p50Us = Percentile(latencies, 50);
        figures.p99Us = Percentile(latencies, 99);
        // Asks for more matched datagrams than half the cycles: at least 1501 at 1 ms, 151 at 10
        // ms.
        figures.ok = latencies.size() > cycles / 2;
    }
    // The server falls silent before the driver goes. The driver is then destroyed through the
    // brain, while the brain and the reactor it refers to still run.
    server.StopSending();
    brain->DoVoidFuncSync([&] { link.reset(); });
    brain->Stop();
    brain.reset();
    reactor->Stop();
    std::filesystem::remove_all(folder);
    return figures;
}

// The median of each figure over the rounds.
Figures Median(std::vector<Figures> runs)
{
    Figures out;
    // Holds because the caller gives up on a failed run before it gets here.
    out.ok = true;
    // Each figure is sorted on its own, so the three medians may come from different runs.
    for (double Figures::*figure : {&Figures::cpuMsPerSecond, &Figures::p50Us, &Figures::p99Us}) {
        std::vector<double> values;
        for (const Figures& run : runs) {
            values.push_back(run.*figure);
        }
        out.*figure = Percentile(values, 50);
    }
    return out;
}

void BM_StreamTcpBesideUdp(benchmark::State& state)
{
    const auto cycleMs = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        // Rounds alternate the transports, so that a burst of load on the shared machine hits both.
        std::vector<Figures> udpRuns, tcpRuns;
        for (int round = 0; round < kRounds; ++round) {
            udpRuns.push_back(RunStream(false, cycleMs));
            tcpRuns.push_back(RunStream(true, cycleMs));
            // Both runs of the round have finished by now; one failed run ends the benchmark
            // without figures.
            if (!udpRuns.back().ok || !tcpRuns.back().ok) {
                state.SkipWithError("the stream did not run");
                return;
            }
        }
        const Figures udp = Median(udpRuns);
        const Figures tcp = Median(tcpRuns);
        state.counters["udp_cpu_ms_per_s"] = udp.cpuMsPerSecond;
        state.counters["tcp_cpu_ms_per_s"] = tcp.cpuMsPerSecond;
        // Above 1 means that TCP costs more processor time than UDP.
        state.counters["ratio_cpu"] = tcp.cpuMsPerSecond / udp.cpuMsPerSecond;
        state.counters["udp_p50_us"] = udp.p50Us;
        state.counters["udp_p99_us"] = udp.p99Us;
        state.counters["tcp_p50_us"] = tcp.p50Us;
        state.counters["tcp_p99_us"] = tcp.p99Us;
        state.counters["ratio_p99"] = tcp.p99Us / udp.p99Us;
    }
}

// Registers one benchmark per cycle length. The single iteration streams 3 rounds * 2 transports *
// 3 s = 18 s of audio, plus setup, so the report is in seconds.
BENCHMARK(BM_StreamTcpBesideUdp)->Arg(1)->Arg(10)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
