// N stereo L24 48 kHz streams relayed through the engine: N pairs of RTP proxy drivers A_i -> B_i in one
// mixer, its audio cycle on the audio clock, every thread of it pinned to one core; beside it, in the same
// run and under the same load, the same stretch transceivers relaying without drivers and mixer,
// GStreamer 1.22 (`udpsrc ! rtpL24depay ! rtpL24pay ! udpsink`, N branches in one gst-launch-1.0) and the
// minimal epoll/recvmmsg/sendmmsg relay as the upper bound. The sender and the sink run on the other cores
// (tests/rtpio/rtp_relay_harness.h). Figures per run: the relay's CPU from per-thread schedstat over the
// measured span, CPU per stream per cycle, loss = sent - received, added latency beyond the receive delay,
// memory per stream (the heap the engine holds; GStreamer's resident set).
//
// Without arguments, per packet time (1 and 10 ms): the four relays at one N, one after the other, in
// rounds, and the medians of their figures and of the per-round ratios (a shared machine's spread from one
// run to the next is larger than the differences measured), then the engine at the target N (240 streams
// at 1 ms, 1500 at 10 ms), which passes with no loss, below 80% of the core and a p99 added latency under
// one cycle. With arguments one run:
//   engine_rtp_proxy_relay_bench engine|transceivers|gstreamer|minimal N packet-ms
// Environment: QUILLON_RELAY_SECONDS (measured span, 10), QUILLON_RELAY_WARMUP (3), QUILLON_RELAY_CORE
// (the relay's core, the last one), QUILLON_RELAY_PTIMES (1,10), QUILLON_RELAY_N1 and QUILLON_RELAY_N10
// (the N of the side-by-side runs, 32 and 128), QUILLON_RELAY_ROUNDS (3), QUILLON_RELAY_VARIANTS
// (comma-separated names of the side-by-side relays, all), QUILLON_RELAY_TARGETS (0 skips the target runs),
// QUILLON_RELAY_RING (0: the reactors receive through epoll instead of io_uring), QUILLON_RELAY_GATHER (0:
// their waits return at the first completion instead of gathering a burst's).
#include "engine/rtp_proxy_driver.h"
#include "engine/rtp_relay_support.h"
#include "engine_bench_brain.h"
#include "rtpio/rtp_relay_harness.h"
#include "side_by_side.h"

#include "config/app_config.h"
#include "config/mixer_config.h"
#include "engine/mixer.h"
#include "net/udp_recv_ring.h"
#include "rtp/clock/sync_manager.h"
#include "runtime/background_worker.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using relay_harness::EnvListed;
using relay_harness::EnvNumber;
using relay_harness::Figures;
using relay_harness::LoadAverage;
using relay_harness::RunOptions;
using relay_harness::Traffic;

constexpr double kBusyLimit = 80.0;
// The drivers speak protocol version 5: PCM in the stream's agreed format (24-bit little-endian here).
constexpr uint8_t kPayloadType = Network::RtpPtStreamPcm;

// The engine as the service runs it for this job: a mixer whose drivers are N pairs of RTP proxies,
// A_i hearing the load's stream i and linked to B_i, which sends to the load's sink i; one reactor thread,
// one audio-clock thread running the mixer's cycle.
class EngineRelay final : public relay_harness::IRelayBody, public Network::ISyncTarget
{
public:
    EngineRelay(const Traffic& traffic, const RunOptions& o)
    {
        // Every thread made here (reactor, clock, brain, worker) takes the core of the thread that makes it.
        cpu_set_t previous;
        sched_getaffinity(0, sizeof previous, &previous);
        relay_harness::PinTo(o.relayCore);
        _Build(traffic, o);
        sched_setaffinity(0, sizeof previous, &previous);
    }
    ~EngineRelay() override
    {
        _clock->Stop();
        _clock->DelTarget(this);
        if (_mixer) {
            _mixer->Stop();
            _mixer.reset();
        }
        if (_brain) {
            _brain->Stop();
            _brain.reset();
        }
        if (_net) {
            _net->Stop();
        }
        std::error_code ignored;
        std::filesystem::remove_all(_folder, ignored);
    }
    EngineRelay(const EngineRelay&) = delete;
    EngineRelay& operator=(const EngineRelay&) = delete;

    bool Failed() const override { return _failed; }

    void OnSync(Network::ISyncSource*, long, int) override { _mixer->Execute(); }

    // The receive delay (target, maximum) of the drivers: the harness's for our relays.
    static std::pair<int, int> Delays(int packetMs) { return relay_harness::RelayDelays(packetMs); }

private:
    void _Build(const Traffic& traffic, const RunOptions& o)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillon-relay-XXXXXX").string();
        _folder = mkdtemp(pattern.data());
        Core::BaseBrainInfo info;
        info.root_path = _folder.wstring();
        info.disable_time_events = true;
        _net.reset(Network::NetFactory::CreateNetManager(L"Relay.Net", true, 1, false));
        _brain = std::make_unique<BenchBrain>(info);
        _brain->Init().Silent();
        quillon::DriverFactory factory;
        factory.AddKind(Velorum::Core::ServiceType::RtpProxy, quillon::CreateRtpProxyDriver);
        _mixer = std::make_unique<quillon::Mixer>(
            *_brain, _net, std::make_shared<os::BackgroundWorker>(L"Relay"), std::move(factory));
        const auto& storage = _brain->GetKeyStorage();
        quillon::AppConfig app;
        app.ProcThreadsCount = 1;
        storage->SetValue(quillon::AppConfigTypeId, quillon::AppConfigValue::CreateNewValue(app), nullptr);

        // B's listen ports stay taken until all are chosen, so that no two drivers share one; the load's
        // ports, free again since it chose them, are skipped.
        std::set<uint16_t> taken(traffic.relayPorts.begin(), traffic.relayPorts.end());
        taken.insert(traffic.sinkPorts.begin(), traffic.sinkPorts.end());
        std::vector<int> probes;
        std::vector<uint16_t> listenB;
        while (int(listenB.size()) < o.streams) {
            uint16_t port = 0;
            probes.push_back(relay_harness::BoundSocket(&port));
            if (taken.insert(port).second) {
                listenB.push_back(port);
            }
        }
        for (int fd : probes) {
            close(fd);
        }
        const auto [delay, delayMax] = Delays(o.packetMs);
        auto config = [&](const std::wstring& id, uint16_t listen, uint16_t remote) {
            quillon::DriverConfig c =
                proxy_test::ProxyConfig(id, media::AudioCodecType::PCM24Fixed, listen, remote,
                                        uint32_t(o.packetMs), false, uint32_t(delay));
            auto* rtp = c.GetIf<quillon::RtpProxyDriverInfo>();
            rtp->RemoteRtpDelayMax = uint32_t(delayMax);
            return c;
        };
        quillon::MixerConfig links;
        for (int i = 0; i < o.streams; ++i) {
            const std::wstring a = L"Rtp#A" + std::to_wstring(i), b = L"Rtp#B" + std::to_wstring(i);
            // Nothing feeds A, so it sends nothing; its peer address is the sink it never reaches.
            for (const auto& c : {config(a, traffic.relayPorts[size_t(i)], _silent.Port()),
                                  config(b, listenB[size_t(i)], traffic.sinkPorts[size_t(i)])}) {
                storage->SetValue(c.DriverId, quillon::DriverConfigValue::CreateNewValue(c), nullptr);
            }
            links.Links[a].emplace_back(b);
        }
        auto check = [this](const char* step, const ErrInfo& result) {
            if (!result.IsOk() && !_failed) {
                _failed = true;
                std::printf("  engine relay: %s failed: %ls\n", step, result.GetErrorTextShort().c_str());
            }
        };
        check("mixer Init", _mixer->Init());
        check("mixer Start", _mixer->Start());
        check("linking", _mixer->UpdateMediaChains(quillon::MixerConfigValue::CreateNewValue(links)));
        for (int i = 0; i < o.streams; ++i) {
            if (!_mixer->FindStreamContext(L"Rtp#A" + std::to_wstring(i))) {
                ErrInfo missing;
                check("linking", missing.AddError(L"no link from Rtp#A" + std::to_wstring(i)));
            }
        }
        _clock->SetSyncFreq(relay_harness::kRate, relay_harness::kRate / 1000 * o.packetMs);
        _clock->AddTarget(this);
        check("clock Start", _clock->Start());
    }

    std::filesystem::path _folder;
    proxy_test::UdpSocket _silent;
    std::unique_ptr<BenchBrain> _brain;
    std::shared_ptr<Network::INetManager> _net;
    std::unique_ptr<quillon::Mixer> _mixer;
    std::unique_ptr<Network::ISyncManager> _clock{
        Network::RtpFactory::CreateSyncManager(ComponentInfo{L"Relay.Clock"}, false)};
    bool _failed = false;
};

enum class Relay
{
    Engine,
    // The same stretch transceivers without drivers and mixer: what the engine's layers add.
    Transceivers,
    Gstreamer,
    Minimal,
};
constexpr Relay kRelays[] = {Relay::Engine, Relay::Transceivers, Relay::Gstreamer, Relay::Minimal};

const char* Name(Relay r)
{
    switch (r) {
    case Relay::Engine:
        return "engine";
    case Relay::Transceivers:
        return "transceivers";
    case Relay::Gstreamer:
        return "gstreamer";
    case Relay::Minimal:
        return "minimal";
    }
    return "";
}

RunOptions Options(int streams, int packetMs)
{
    RunOptions o;
    o.streams = streams;
    o.packetMs = packetMs;
    o.relayCore = int(EnvNumber("QUILLON_RELAY_CORE", std::thread::hardware_concurrency() - 1));
    o.warmupSeconds = EnvNumber("QUILLON_RELAY_WARMUP", 3);
    o.seconds = EnvNumber("QUILLON_RELAY_SECONDS", 10);
    return o;
}

// Microseconds of the relay's core per stream and packet time, over the packet times the load really sent
// (a starved sender sends fewer than the span holds).
double CpuPerStreamCycleUs(const Figures& f, int streams, int packetMs)
{
    const double seconds = Options(streams, packetMs).seconds;
    return f.sent > 0 ? f.cpuPercent / 100.0 * seconds * 1e6 / double(f.sent) : 0.0;
}

// The streams one core carries at the busy limit, scaled from a CPU per stream per cycle.
double StreamsPerCore(double perStreamUs, int packetMs)
{
    return perStreamUs > 0 ? kBusyLimit / 100.0 * packetMs * 1000.0 / perStreamUs : 0;
}

bool MeetsTarget(const Figures& f, int packetMs)
{
    return f.sent > 0 && f.loss == 0 && f.cpuPercent <= kBusyLimit && f.latencySamples > 0 &&
           f.p99Us < packetMs * 1000.0;
}

Figures Run(Relay relay, int streams, int packetMs)
{
    RunOptions o = Options(streams, packetMs);
    Figures f;
    if (relay == Relay::Engine) {
        relay_harness::BodyOptions body;
        body.receiveDelayMs = EngineRelay::Delays(packetMs).first;
        body.payloadType = kPayloadType;
        // The load's ports are free between its choice and the drivers' binds, and another socket can take
        // one (the relay then says which link failed): such a run starts over on new ports.
        for (int attempt = 0; attempt < 3; ++attempt) {
            f = relay_harness::RunRelay(o, body, [](const Traffic& traffic, const RunOptions& options) {
                return std::make_unique<EngineRelay>(traffic, options);
            });
            if (f.sent == 0 || f.loss < f.sent) {
                break;
            }
        }
    } else {
        o.variant = relay == Relay::Transceivers ? relay_harness::Variant::OursBypass
                    : relay == Relay::Gstreamer  ? relay_harness::Variant::GstreamerPlain
                                                 : relay_harness::Variant::Minimal;
        f = relay_harness::RunRelay(o);
    }
    std::printf("  %-9s ptime %2d ms  N %5d  cpu %6.1f%%  %6.2f us/stream/cycle  sent %9llu  lost %7llu  "
                "rcvbuf-errors %6llu  added latency p50 %7.0f us  p99 %7.0f us  memory %s  load %.1f\n",
                Name(relay), packetMs, streams, f.cpuPercent, CpuPerStreamCycleUs(f, streams, packetMs),
                static_cast<unsigned long long>(f.sent), static_cast<unsigned long long>(f.loss),
                static_cast<unsigned long long>(f.rcvbufErrors), f.p50Us, f.p99Us,
                f.heapKb > 0       ? (std::to_string(f.heapKb / streams) + " kB/stream of heap").c_str()
                : f.residentKb > 0 ? (std::to_string(f.residentKb / streams) + " kB/stream resident").c_str()
                                   : "-",
                LoadAverage());
    std::fflush(stdout);
    return f;
}

int Sweep()
{
    if (std::system("command -v gst-launch-1.0 >/dev/null 2>&1") != 0) {
        std::printf("gst-launch-1.0 is missing (scripts/install-deps): the GStreamer runs fail\n");
    }
    const RunOptions o = Options(1, 1);
    std::printf("relay core %d; %.0f s after %.0f s of warm-up per run; engine receive delay 5/9 ms at 1 ms, "
                "20/40 ms at 10 ms (left out of its latency); load average %.1f at the start\n",
                o.relayCore, o.seconds, o.warmupSeconds, LoadAverage());
    const bool targets = EnvNumber("QUILLON_RELAY_TARGETS", 1) != 0;
    int failed = 0;
    for (int packetMs : {1, 10}) {
        if (!EnvListed("QUILLON_RELAY_PTIMES", std::to_string(packetMs))) {
            continue;
        }
        const int n = int(
            EnvNumber(packetMs == 1 ? "QUILLON_RELAY_N1" : "QUILLON_RELAY_N10", packetMs == 1 ? 32 : 128));
        const int rounds = std::max(1, int(EnvNumber("QUILLON_RELAY_ROUNDS", 3)));
        std::printf("\npacket time %d ms, %d streams each, %d round(s):\n", packetMs, n, rounds);
        std::vector<Relay> relays;
        for (Relay r : kRelays) {
            if (EnvListed("QUILLON_RELAY_VARIANTS", Name(r))) {
                relays.push_back(r);
            }
        }
        // Per relay, its CPU per stream per cycle, its loss in % and its ratio to the engine's, per round.
        std::map<Relay, std::vector<double>> cost, lossPercent, ratio;
        for (int round = 0; round < rounds; ++round) {
            std::map<Relay, double> costs;
            for (Relay r : relays) {
                const Figures f = Run(r, n, packetMs);
                costs[r] = CpuPerStreamCycleUs(f, n, packetMs);
                cost[r].push_back(costs[r]);
                lossPercent[r].push_back(f.sent > 0 ? 100.0 * double(f.loss) / double(f.sent) : 0.0);
            }
            for (Relay r : relays) {
                if (r != Relay::Engine && costs.count(Relay::Engine) != 0 && costs[r] > 0) {
                    ratio[r].push_back(costs[Relay::Engine] / costs[r]);
                }
            }
        }
        std::printf("  medians over the rounds, CPU per stream per cycle:");
        for (Relay r : relays) {
            // A relay that falls behind spends less than the whole load would cost it.
            std::printf(" %s %.2f us (lost %.1f%%)", Name(r), MedianOf(cost[r]), MedianOf(lossPercent[r]));
        }
        std::printf("\n  engine / other, the median of the rounds' ratios:");
        for (Relay r : relays) {
            if (!ratio[r].empty()) {
                std::printf(" %s %.2f", Name(r), MedianOf(ratio[r]));
            }
        }
        std::printf("\n  streams per core at %.0f%%, scaled from the medians:", kBusyLimit);
        for (Relay r : relays) {
            std::printf(" %s %.0f", Name(r), StreamsPerCore(MedianOf(cost[r]), packetMs));
        }
        std::printf("\n");
        if (targets) {
            const int target = packetMs == 1 ? 240 : 1500;
            const Figures f = Run(Relay::Engine, target, packetMs);
            const bool met = MeetsTarget(f, packetMs);
            std::printf(
                "  target %d streams at %d ms (no loss, at most %.0f%% of the core, p99 added latency under "
                "%d ms): %s\n",
                target, packetMs, kBusyLimit, packetMs, met ? "met" : "NOT met");
            failed += met ? 0 : 1;
        }
    }
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    // Our reactors' receives through epoll instead of io_uring, for comparison.
    if (EnvNumber("QUILLON_RELAY_RING", 1) == 0) {
        Network::UdpRecvRing::SetRefusal(ENOSYS);
    }
    // Our reactors' waits return at the first completion instead of gathering a burst's, for comparison.
    if (EnvNumber("QUILLON_RELAY_GATHER", 1) == 0) {
        Network::UdpRecvRing::SetGathering(false);
    }
    relay_harness::RaiseDescriptorLimit();
    if (argc == 1) {
        return Sweep();
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s [engine|transceivers|gstreamer|minimal streams packet-ms]\n",
                     argv[0]);
        return 2;
    }
    for (Relay r : kRelays) {
        if (std::strcmp(argv[1], Name(r)) == 0) {
            const int streams = std::atoi(argv[2]), packetMs = std::atoi(argv[3]);
            return MeetsTarget(Run(r, streams, packetMs), packetMs) ? 0 : 1;
        }
    }
    std::fprintf(stderr, "unknown relay %s\n", argv[1]);
    return 2;
}
