// The RTP proxy relay soak, run by hand: the end-to-end tests of the RTP proxy driver held for minutes.
//   engine_rtp_proxy_soak [relay seconds = 600] [drift seconds = 60]
// 1. ffmpeg sends a 10-s tone-and-sweep, looped, as 16-bit PCM to driver A; the link A -> B sends it on
//    to a capture socket. Every sample must come back, in order, at one lag.
// 2. The project's sender runs 200 ppm fast into A with RemoteSync on; B's tone must stay free of gaps:
//    every 10-ms window fits a sine (its frequency free within 1000 ppm, since the drift control plays
//    the tone faster or slower while it corrects) to -40 dB, and no silence of 1 ms or more. When the
//    sender or the cycle thread was held back for longer than half the receive delay, the program lists
//    it beside the silences, which a loaded machine causes whatever the driver does.
//    QUILLON_SOAK_DUMP=<file> writes B's received samples (interleaved float) there.
// The capture places B's datagrams by sequence number and counts missing, repeated and reordered ones; its
// socket's drop count tells a datagram lost at the capture from one the relay never sent. Exit status: 0
// clean, 1 the relay failed, 2 clean wherever the capture heard the stream but the capture lost datagrams.
// The cycles, the senders and the capture run at realtime priority where the process may, as the service's
// audio clock does and as a remote peer is held back by none of this machine's work.
#include "engine/rtp_proxy_driver.h"
#include "engine/rtp_relay_support.h"
#include "engine_bench_brain.h"

#include "common/threads/thread.h"
#include "config/app_config.h"
#include "config/mixer_config.h"
#include "engine/mixer.h"
#include "media/library_init.h"
#include "runtime/background_worker.h"
#include "support/reserved_port.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace proxy_test;

namespace {

constexpr uint32_t kFrameMs = 4;

// A mixer whose only driver kind is the RTP proxy, with A -> B linked.
struct Rig
{
    Rig(const quillon::DriverConfig& a, const quillon::DriverConfig& b)
    {
        char pattern[] = "/tmp/quillon-soak-XXXXXX";
        folder = mkdtemp(pattern);
        info.root_path = folder.wstring();
        info.disable_time_events = true;
        brain = std::make_unique<BenchBrain>(info);
        brain->Init().Silent();
        worker = std::make_shared<os::BackgroundWorker>(L"Soak");
        quillon::DriverFactory factory;
        factory.AddKind(ServiceType::RtpProxy, quillon::CreateRtpProxyDriver);
        mixer = std::make_unique<quillon::Mixer>(*brain, net, worker, std::move(factory));
        quillon::AppConfig app;
        app.ProcThreadsCount = 1;
        const auto& storage = brain->GetKeyStorage();
        storage->SetValue(quillon::AppConfigTypeId, quillon::AppConfigValue::CreateNewValue(app), nullptr);
        for (const auto* config : {&a, &b}) {
            storage->SetValue(config->DriverId, quillon::DriverConfigValue::CreateNewValue(*config), nullptr);
        }
        mixer->Init().Silent();
        mixer->Start().Silent();
        quillon::MixerConfig links;
        links.Links[a.DriverId].emplace_back(b.DriverId);
        mixer->UpdateMediaChains(quillon::MixerConfigValue::CreateNewValue(links)).Silent();
    }
    ~Rig()
    {
        mixer->Stop();
        mixer.reset();
        brain->Stop();
        brain.reset();
        net->Stop();
        std::filesystem::remove_all(folder);
    }

    media::impl::LibraryInitTerm library;
    std::filesystem::path folder;
    Core::BaseBrainInfo info;
    std::unique_ptr<BenchBrain> brain;
    std::shared_ptr<Network::INetManager> net{Network::NetFactory::CreateNetManager(L"Soak", true, 1, false)};
    std::shared_ptr<os::BackgroundWorker> worker;
    std::unique_ptr<quillon::Mixer> mixer;
};

// The service's audio clock runs the cycle at realtime priority, and a remote peer's clock is no thread of
// this machine: the soak's cycle and senders (ffmpeg too) ask for the same when the process may, so that
// other work on the machine holds back neither.
void RunInRealtime(bool& asked)
{
    if (!asked) {
        asked = true;
        if (os::MyThread::MakeCurrentThreadRealtime(os::DispatchFIFO, 0) != 0) {
            std::printf("no realtime priority for the soak's threads\n");
        }
    }
}

// The kernel's UDP error counters of the whole machine: other programs' losses count here too, so they
// only tell whether the machine dropped datagrams at all while a phase ran.
struct UdpErrors
{
    long long receiveBuffer = 0, sendBuffer = 0;
};

UdpErrors ReadUdpErrors()
{
    std::ifstream snmp("/proc/net/snmp");
    std::string line, names;
    while (std::getline(snmp, line)) {
        if (line.rfind("Udp: ", 0) != 0) {
            continue;
        }
        if (names.empty()) {
            names = line;
            continue;
        }
        std::istringstream keys(names), values(line);
        std::string key, value;
        UdpErrors errors;
        while (keys >> key && values >> value) {
            if (key == "RcvbufErrors") {
                errors.receiveBuffer = std::atoll(value.c_str());
            } else if (key == "SndbufErrors") {
                errors.sendBuffer = std::atoll(value.c_str());
            }
        }
        return errors;
    }
    return {};
}

// The capture's view of B's stream, and whose loss a missing datagram is: the capture socket's own drop
// count covers what was lost here; the rest B never put on the wire.
void PrintDelivery(const char* phase, const RtpCapture& out, size_t datagrams, const PlacedStream& placed,
                   const UdpErrors& before)
{
    const UdpErrors after = ReadUdpErrors();
    std::printf("%s: %zu datagrams; %zu missing (%zu dropped by the capture socket, %zu never sent by the "
                "relay), %zu repeated, %zu reordered, %zu of another size\n",
                phase, datagrams, placed.missing, placed.MissingAtCapture(), placed.MissingAtSender(),
                placed.repeated, placed.reordered, placed.misSized);
    std::printf("%s: capture thread %s, receive buffer %d KiB; machine-wide UDP RcvbufErrors +%lld, "
                "SndbufErrors +%lld during the phase\n",
                phase, out.Realtime() ? "realtime" : "not realtime (no permission; it may fall behind)",
                out.ReceiveBuffer() / 1024, after.receiveBuffer - before.receiveBuffer,
                after.sendBuffer - before.sendBuffer);
}

// 0: the relay was clean; 1: the relay failed; 2: the relay was clean wherever the capture heard it, but
// the capture itself lost datagrams, so the run proves less than it should.
int Verdict(const char* phase, bool relayClean, const PlacedStream& placed)
{
    if (!relayClean) {
        std::printf("%s: FAILED at the relay\n", phase);
        return 1;
    }
    if (placed.MissingAtCapture() > 0) {
        std::printf("%s: relay clean where heard, but the capture lost %zu datagrams: inconclusive\n", phase,
                    placed.MissingAtCapture());
        return 2;
    }
    std::printf("%s: clean\n", phase);
    return 0;
}

int RelaySoak(double seconds)
{
    const size_t period = 10 * kRate;
    const int loops = std::max(1, int(seconds / 10));
    RtpCapture out(true);
    UdpSocket sinkA;
    const uint16_t portA = FreeUdpPort();
    Rig rig(ProxyConfig(L"Rtp#A", AudioCodecType::PCM16Fixed, portA, sinkA.Port(), kFrameMs, false),
            ProxyConfig(L"Rtp#B", AudioCodecType::PCM16Fixed, FreeUdpPort(), out.Port(), kFrameMs, false));
    const std::string source = (rig.folder / "source.raw").string();
    const auto sent = Quantise(ToneAndSweep(period), 2, source);
    const UdpErrors before = ReadUdpErrors();
    {
        bool asked = false;
        PacedThread cycle(std::chrono::milliseconds(kFrameMs), [&] {
            RunInRealtime(asked);
            rig.mixer->Execute();
        });
        const std::string command =
            InRealtime("ffmpeg -nostdin -hide_banner -loglevel error -re -stream_loop " +
                       std::to_string(loops - 1) + " -f s16le -ar 48000 -ac 2 -i '" + source +
                       "' -c:a pcm_s16le -payload_type 80 -f rtp 'rtp://127.0.0.1:" + std::to_string(portA) +
                       "?" + test_ports::FfmpegRtpSenderPorts() +
                       "&pkt_size=" + std::to_string(12 + kFrameMs * 192) + "' >/dev/null");
        if (std::system(command.c_str()) != 0) {
            std::printf("relay: ffmpeg failed: %s\n", command.c_str());
            return 1;
        }
        cycle.WaitRuns(500);
    }
    out.Stop();
    const auto packets = out.Packets();
    const PlacedStream placed = Place(packets, 2, kFrameMs * kRate / 1000);
    const std::vector<float>& received = placed.samples;
    const long lag = FindLag(received, sent);
    if (lag < 0) {
        std::printf("relay: no stream found in %zu packets\n", packets.size());
        return 1;
    }
    // Against the looped source, from the lag to the end of the loops, over the frames that arrived.
    const size_t total = size_t(loops) * period;
    size_t wrong = 0, unheard = 0, cut = 0;
    double sr = 0, ss = 0, rr = 0;
    for (size_t f = 0; f < total; ++f) {
        const size_t r = f + size_t(lag);
        if (r >= placed.Frames()) {
            cut = total - f;
            break;
        }
        if (!placed.Has(r)) {
            ++unheard;
            continue;
        }
        for (unsigned c = 0; c < kChannels; ++c) {
            const double s = sent[(f % period) * kChannels + c], o = received[r * kChannels + c];
            sr += s * o;
            ss += s * s;
            rr += o * o;
            wrong += std::fabs(s - o) > 1.5 / 32768 ? 1 : 0;
        }
    }
    const double correlation = sr / std::sqrt(ss * rr);
    std::printf("relay: %.0f s, lag %.1f ms, correlation %.6f, %zu wrong samples, %zu frames not heard "
                "(missing datagrams), stream %zu frames short\n",
                double(total) / kRate, lag * 1000.0 / kRate, correlation, wrong, unheard, cut);
    PrintDelivery("relay", out, packets.size(), placed, before);
    const bool clean = placed.MissingAtSender() == 0 && placed.repeated == 0 && placed.reordered == 0 &&
                       placed.misSized == 0 && wrong == 0 && cut == 0 && correlation >= 0.999;
    return Verdict("relay", clean, placed);
}

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Gaps between a thread's runs longer than limitNs, as (start, length) in ns.
std::vector<std::pair<int64_t, int64_t>> Stalls(const std::vector<int64_t>& runs, int64_t limitNs)
{
    std::vector<std::pair<int64_t, int64_t>> stalls;
    for (size_t i = 1; i < runs.size(); ++i) {
        if (runs[i] - runs[i - 1] > limitNs) {
            stalls.emplace_back(runs[i - 1], runs[i] - runs[i - 1]);
        }
    }
    return stalls;
}

int DriftSoak(double seconds)
{
    constexpr double kFast = 1.0002, kHz = 997;
    constexpr uint32_t kDelayMs = 100;
    RtpCapture out(true);
    UdpSocket sinkA;
    const uint16_t portA = FreeUdpPort();
    Rig rig(ProxyConfig(L"Rtp#A", AudioCodecType::PCM16Fixed, portA, sinkA.Port(), kFrameMs, true, kDelayMs),
            ProxyConfig(L"Rtp#B", AudioCodecType::PCM16Fixed, FreeUdpPort(), out.Port(), kFrameMs, true,
                        kDelayMs));
    const auto sent = Tone(size_t(seconds * kRate), kHz);
    // When the sender and the cycle really ran: a machine that holds either back longer than the receive
    // delay empties the stretch buffer whatever the driver does.
    const size_t periods = size_t(seconds * 1000 / kFrameMs) + 1000;
    std::vector<int64_t> sendTimes, cycleTimes;
    sendTimes.reserve(periods);
    cycleTimes.reserve(2 * periods);
    const UdpErrors before = ReadUdpErrors();
    const int64_t begin = NowNs();
    {
        bool cycleAsked = false, senderAsked = false;
        PacedThread cycle(std::chrono::milliseconds(kFrameMs), [&] {
            RunInRealtime(cycleAsked);
            rig.mixer->Execute();
            if (cycleTimes.size() < cycleTimes.capacity()) {
                cycleTimes.push_back(NowNs());
            }
        });
        OwnSender sender(*rig.net, AudioCodecType::PCM16Fixed, portA, kFrameMs);
        std::atomic<bool> done{false};
        PacedThread send(
            std::chrono::milliseconds(kFrameMs),
            [&] {
                RunInRealtime(senderAsked);
                if (!done.load() && !sender.SendNext(sent)) {
                    done.store(true);
                } else if (!done.load() && sendTimes.size() < sendTimes.capacity()) {
                    sendTimes.push_back(NowNs());
                }
            },
            kFast);
        while (!done.load()) {
            send.WaitRuns(1);
        }
        cycle.WaitRuns(50);
    }
    out.Stop();
    const auto packets = out.Packets();
    const PlacedStream placed = Place(packets, 2, kFrameMs * kRate / 1000);
    const std::vector<float>& received = placed.samples;
    if (const char* dump = std::getenv("QUILLON_SOAK_DUMP")) {
        if (FILE* f = std::fopen(dump, "wb")) {
            std::fwrite(received.data(), sizeof(float), received.size(), f);
            std::fclose(f);
        }
    }
    size_t first = 0;
    while (first * kChannels < received.size() && std::fabs(received[first * kChannels]) < 0.05f) {
        ++first;
    }
    const size_t window = kRate / 100;
    const size_t end = std::min(received.size() / kChannels, first + size_t((seconds / kFast - 0.5) * kRate));
    double worst = -200, worstFixed = -200;
    size_t windows = 0, bad = 0, badFixed = 0, unheard = 0;
    // The played frequency per window, in ppm from the sent tone's: the drift control's ratio.
    std::vector<double> ppm;
    for (size_t f = first + kRate / 2; f + window <= end; f += window, ++windows) {
        // A window over a datagram the capture never had says nothing of the relay.
        if (!placed.Has(f) || !placed.Has(f + window - 1)) {
            ++unheard;
            continue;
        }
        const double fixed = SineResidualDb(received, f, window, kHz * kFast);
        worstFixed = std::max(worstFixed, fixed);
        badFixed += fixed > -40 ? 1 : 0;
        const SineFit fit = FitSine(received, f, window, kHz * kFast, 1000);
        const double residual = fit.residualDb;
        worst = std::max(worst, residual);
        bad += residual > -40 ? 1 : 0;
        if (residual <= -40) {
            ppm.push_back((fit.hz / kHz - 1) * 1e6);
        }
    }
    std::sort(ppm.begin(), ppm.end());
    auto percentile = [&ppm](size_t p) { return ppm.empty() ? 0.0 : ppm[(ppm.size() - 1) * p / 100]; };
    // Runs of silence in the played tone: the stretch buffer ran dry and restarted.
    std::vector<std::pair<size_t, size_t>> silences;
    for (size_t f = first, run = 0; f < end; ++f) {
        if (!placed.Has(f)) {
            run = 0;
            continue;
        }
        run = received[f * kChannels] == 0 && received[f * kChannels + 1] == 0 ? run + 1 : 0;
        if (run == kRate / 1000) {
            silences.emplace_back(f + 1 - run, run);
        } else if (run > kRate / 1000) {
            silences.back().second = run;
        }
    }
    const int64_t limitNs = int64_t{kDelayMs} * 1000000 / 2;
    const auto sendStalls = Stalls(sendTimes, limitNs), cycleStalls = Stalls(cycleTimes, limitNs);
    auto longest = [](const std::vector<std::pair<int64_t, int64_t>>& stalls) {
        int64_t ns = 0;
        for (const auto& s : stalls) {
            ns = std::max(ns, s.second);
        }
        return double(ns) / 1e6;
    };
    std::printf(
        "drift: %.0f s at +200 ppm, %zu windows of 10 ms (%zu over missing datagrams, not judged); sine "
        "with its frequency fitted (within 1000 ppm): worst residual %.1f dB, %zu windows above -40 dB; at "
        "the fixed frequency %.4f Hz: worst %.1f dB, %zu above -40 dB\n",
        seconds, windows, unheard, worst, bad, kHz * kFast, worstFixed, badFixed);
    std::printf(
        "drift: played frequency of the clean windows, ppm above the tone's: min %.0f, p1 %.0f, median "
        "%.0f, p99 %.0f, max %.0f\n",
        percentile(0), percentile(1), percentile(50), percentile(99), percentile(100));
    std::printf(
        "drift: %zu silences of 1 ms or more; runs more than %lld ms apart: sender %zu (longest %.0f ms), "
        "cycle %zu (longest %.0f ms)\n",
        silences.size(), static_cast<long long>(limitNs / 1000000), sendStalls.size(), longest(sendStalls),
        cycleStalls.size(), longest(cycleStalls));
    // The output starts about one receive delay after the run: a silence within a second of a stall of
    // either thread is the machine's, not the driver's.
    for (const auto& [at, length] : silences) {
        const double second = double(at - first) / kRate;
        bool stalled = false;
        for (const auto* stalls : {&sendStalls, &cycleStalls}) {
            for (const auto& [stallAt, ns] : *stalls) {
                const double from = double(stallAt - begin) / 1e9;
                stalled = stalled || (second > from - 1 && second < from + double(ns) / 1e9 + 1);
            }
        }
        std::printf("drift:   silence at %.3f s of the output for %.1f ms%s\n", second,
                    length * 1000.0 / kRate, stalled ? ", beside a stall of the sender or the cycle" : "");
    }
    for (const auto* stalls : {&sendStalls, &cycleStalls}) {
        for (const auto& [at, ns] : *stalls) {
            std::printf("drift:   %s held back at %.3f s of the run for %.0f ms\n",
                        stalls == &sendStalls ? "sender" : "cycle", double(at - begin) / 1e9,
                        double(ns) / 1e6);
        }
    }
    PrintDelivery("drift", out, packets.size(), placed, before);
    const bool clean = placed.MissingAtSender() == 0 && placed.repeated == 0 && placed.reordered == 0 &&
                       placed.misSized == 0 && bad == 0 && silences.empty();
    return Verdict("drift", clean, placed);
}

}  // namespace

int main(int argc, char** argv)
{
    const double relaySeconds = argc > 1 ? std::atof(argv[1]) : 600;
    const double driftSeconds = argc > 2 ? std::atof(argv[2]) : 60;
    if (!Have("ffmpeg")) {
        std::printf("ffmpeg is missing: run scripts/install-deps\n");
        return 1;
    }
    const int relay = RelaySoak(relaySeconds);
    const int drift = DriftSoak(driftSeconds);
    return relay == 1 || drift == 1 ? 1 : std::max(relay, drift);
}
