// Relays N stereo L24 48 kHz streams of 1 ms packets (type 100) through legacy RTP audio managers paced
// by one audio clock, all on one core, beside GStreamer relaying the same streams on the same core
// (one gst-launch-1.0 with N udpsrc ! rtpL24depay ! rtpL24pay ! udpsink branches). A sender thread on
// another core sends every stream each millisecond with sendmmsg; a sink thread counts what comes back.
// Figures per run: relay CPU in percent of the core (per-thread schedstat over the measured span after
// the warm-up), loss (sent minus received) and the 99th percentile of the added latency.
// QUILLON_RELAY_SECONDS (default 10) and QUILLON_RELAY_WARMUP (default 3) set the spans.
#include "net/net_manager.h"
#include "rtp/clock/sync_manager.h"
#include "rtp/legacy/rtp_audio_manager.h"
#include "rtpio/rtp_relay_harness.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace relay_harness;

constexpr int kFrames = 48;

double EnvSeconds(const char* name, double fallback)
{
    const char* text = std::getenv(name);
    return text ? std::atof(text) : fallback;
}

// Every tick: each manager takes its packet's audio and sends it on.
class RelayCycle : public Network::ISyncTarget
{
public:
    explicit RelayCycle(std::vector<std::unique_ptr<Network::IRtpAudioManager>>& managers)
        : _managers(managers)
    {}
    void OnSync(Network::ISyncSource*, long, int) override
    {
        for (auto& manager : _managers) {
            manager->RecvAudio(_channels, kFrames);
            manager->SendAudio(_channels, kFrames);
        }
    }

private:
    std::vector<std::unique_ptr<Network::IRtpAudioManager>>& _managers;
    float _left[kFrames] = {};
    float _right[kFrames] = {};
    std::vector<float*> _channels{_left, _right};
};

void Report(benchmark::State& state, const Figures& f)
{
    state.counters["streams"] = static_cast<double>(state.range(0));
    state.counters["cpu_pct"] = f.cpuPercent;
    state.counters["sent"] = static_cast<double>(f.sent);
    state.counters["received"] = static_cast<double>(f.received);
    state.counters["loss"] = static_cast<double>(f.loss);
    state.counters["p99_us"] = f.p99Us;
}

int RelayCore()
{
    return static_cast<int>(std::thread::hardware_concurrency()) - 1;
}

RunOptions Spans(int streams)
{
    RunOptions o;
    o.variant = Variant::GstreamerPlain;
    o.streams = streams;
    o.packetMs = 1;
    o.relayCore = RelayCore();
    o.warmupSeconds = EnvSeconds("QUILLON_RELAY_WARMUP", 3);
    o.seconds = EnvSeconds("QUILLON_RELAY_SECONDS", 10);
    return o;
}

void BM_QuillonRelay(benchmark::State& state)
{
    const RunOptions o = Spans(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        TrafficOptions load;
        load.streams = o.streams;
        load.relayCore = o.relayCore;
        Traffic traffic(load);
        // The reactor and the clock inherit the core.
        cpu_set_t previous;
        sched_getaffinity(0, sizeof previous, &previous);
        PinTo(o.relayCore);
        Network::NetManager reactor(L"Relay", true, false);
        std::vector<std::unique_ptr<Network::IRtpAudioManager>> managers;
        for (int i = 0; i < o.streams; ++i) {
            managers.push_back(
                Network::RtpFactory::CreateRtpAudioManager({L"Relay" + std::to_wstring(i)}, reactor));
            Network::RtpManagerInfo info;
            info.SampleFreq = 48000;
            info.PacketSmplSize = kFrames;
            info.RecvQueueSize = 16;
            info.RecvQueueDelay = 6;
            Network::RtpRecvChanInfo in;
            in.addr1 = Network::SockAddr(L"127.0.0.1", traffic.relayPorts[size_t(i)]);
            in.payloadType = kPayloadType;
            info.RecvChans.push_back(in);
            Network::RtpSendChanInfo out;
            out.addr1 = Network::SockAddr(L"127.0.0.1", traffic.sinkPorts[size_t(i)]);
            out.payloadType = kPayloadType;
            info.SendChans.push_back(out);
            managers.back()->Init(info);
            managers.back()->Start();
        }
        RelayCycle cycle(managers);
        auto clock = Network::RtpFactory::CreateSyncManager({L"RelayClock"}, false);
        clock->Init({48000, kFrames, 0, nullptr});
        clock->AddTarget(&cycle);
        managers.front()->AddTarget(clock.get());
        clock->Start();
        sched_setaffinity(0, sizeof previous, &previous);

        traffic.Start();
        std::this_thread::sleep_for(std::chrono::duration<double>(o.warmupSeconds));
        traffic.StartMeasuring();
        std::set<pid_t> skip = traffic.ThreadIds();
        skip.insert(gettid());
        const uint64_t cpu0 = ThreadsCpuNs("self", skip);
        std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
        const uint64_t cpu1 = ThreadsCpuNs("self", skip);
        traffic.Stop();
        managers.front()->DelTarget(clock.get());
        clock->Stop();
        Figures f = traffic.Result();
        f.cpuPercent = 100.0 * static_cast<double>(cpu1 - cpu0) / (o.seconds * 1e9);
        Report(state, f);
    }
}

void BM_GstreamerRelay(benchmark::State& state)
{
    if (std::system("command -v gst-launch-1.0 >/dev/null 2>&1") != 0) {
        state.SkipWithError("gst-launch-1.0 is missing: run scripts/install-deps");
        return;
    }
    for (auto _ : state) {
        Report(state, RunRelay(Spans(static_cast<int>(state.range(0)))));
    }
}

BENCHMARK(BM_QuillonRelay)->Arg(8)->Arg(32)->Arg(64)->Arg(128)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_GstreamerRelay)->Arg(8)->Arg(32)->Arg(64)->Arg(128)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
