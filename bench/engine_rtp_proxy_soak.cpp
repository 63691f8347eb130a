// The RTP proxy relay soak, run by hand: the end-to-end tests of the RTP proxy driver held for minutes.
//   engine_rtp_proxy_soak [relay seconds = 600] [drift seconds = 60]
// 1. ffmpeg sends a 10-s tone-and-sweep, looped, as 16-bit PCM to driver A; the link A -> B sends it on
//    to a capture socket. Every sample must come back, in order, at one lag.
// 2. The project's sender runs 200 ppm fast into A with RemoteSync on; B's tone must stay free of gaps.
#include "engine/rtp_proxy_driver.h"
#include "engine/rtp_relay_support.h"
#include "engine_bench_brain.h"

#include "config/app_config.h"
#include "config/mixer_config.h"
#include "core/background_worker.h"
#include "engine/mixer.h"
#include "media/library_init.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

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

int RelaySoak(double seconds)
{
    const size_t period = 10 * kRate;
    const int loops = std::max(1, int(seconds / 10));
    RtpCapture out;
    UdpSocket sinkA;
    const uint16_t portA = FreeUdpPort();
    Rig rig(ProxyConfig(L"Rtp#A", AudioCodecType::PCM16Fixed, portA, sinkA.Port(), kFrameMs, false),
            ProxyConfig(L"Rtp#B", AudioCodecType::PCM16Fixed, FreeUdpPort(), out.Port(), kFrameMs, false));
    const std::string source = (rig.folder / "source.raw").string();
    const auto sent = Quantise(ToneAndSweep(period), 2, source);
    {
        PacedThread cycle(std::chrono::milliseconds(kFrameMs), [&] { rig.mixer->Execute(); });
        const std::string command =
            "ffmpeg -nostdin -hide_banner -loglevel error -re -stream_loop " + std::to_string(loops - 1) +
            " -f s16le -ar 48000 -ac 2 -i '" + source +
            "' -c:a pcm_s16le -payload_type 80 -f rtp 'rtp://127.0.0.1:" + std::to_string(portA) +
            "?pkt_size=" + std::to_string(12 + kFrameMs * 192) + "' >/dev/null";
        if (std::system(command.c_str()) != 0) {
            std::printf("relay: ffmpeg failed: %s\n", command.c_str());
            return 1;
        }
        cycle.WaitRuns(500);
    }
    out.Stop();
    const auto packets = out.Packets();
    const auto received = Samples(packets, 2);
    const long lag = FindLag(received, sent);
    if (lag < 0) {
        std::printf("relay: no stream found in %zu packets\n", packets.size());
        return 1;
    }
    // Against the looped source, from the lag to the end of the loops.
    const size_t total = size_t(loops) * period;
    size_t wrong = 0, missing = 0;
    double sr = 0, ss = 0, rr = 0;
    for (size_t f = 0; f < total; ++f) {
        const size_t r = f + size_t(lag);
        if ((r + 1) * kChannels > received.size()) {
            missing += total - f;
            break;
        }
        for (unsigned c = 0; c < kChannels; ++c) {
            const double s = sent[(f % period) * kChannels + c], o = received[r * kChannels + c];
            sr += s * o;
            ss += s * s;
            rr += o * o;
            wrong += std::fabs(s - o) > 1.5 / 32768 ? 1 : 0;
        }
    }
    std::printf("relay: %.0f s, %zu packets, %zu sequence breaks, lag %.1f ms, correlation %.6f, %zu wrong "
                "samples, %zu frames missing\n",
                double(total) / kRate, packets.size(), SequenceBreaks(packets), lag * 1000.0 / kRate,
                sr / std::sqrt(ss * rr), wrong, missing);
    return SequenceBreaks(packets) == 0 && wrong == 0 && missing == 0 ? 0 : 1;
}

int DriftSoak(double seconds)
{
    constexpr double kFast = 1.0002, kHz = 997;
    RtpCapture out;
    UdpSocket sinkA;
    const uint16_t portA = FreeUdpPort();
    Rig rig(
        ProxyConfig(L"Rtp#A", AudioCodecType::PCM16Fixed, portA, sinkA.Port(), kFrameMs, true, 100),
        ProxyConfig(L"Rtp#B", AudioCodecType::PCM16Fixed, FreeUdpPort(), out.Port(), kFrameMs, true, 100));
    const auto sent = Tone(size_t(seconds * kRate), kHz);
    {
        PacedThread cycle(std::chrono::milliseconds(kFrameMs), [&] { rig.mixer->Execute(); });
        OwnSender sender(*rig.net, AudioCodecType::PCM16Fixed, portA, kFrameMs);
        std::atomic<bool> done{false};
        PacedThread send(
            std::chrono::milliseconds(kFrameMs),
            [&] {
                if (!done.load() && !sender.SendNext(sent)) {
                    done.store(true);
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
    const auto received = Samples(packets, 2);
    size_t first = 0;
    while (first * kChannels < received.size() && std::fabs(received[first * kChannels]) < 0.05f) {
        ++first;
    }
    const size_t window = kRate / 100;
    const size_t end = std::min(received.size() / kChannels, first + size_t((seconds / kFast - 0.5) * kRate));
    double worst = -200;
    size_t windows = 0, bad = 0;
    for (size_t f = first + kRate / 2; f + window <= end; f += window, ++windows) {
        const double residual = SineResidualDb(received, f, window, kHz * kFast);
        worst = std::max(worst, residual);
        bad += residual > -40 ? 1 : 0;
    }
    std::printf("drift: %.0f s at +200 ppm, %zu packets, %zu sequence breaks, %zu windows of 10 ms, worst "
                "residual %.1f dB, %zu windows above -40 dB\n",
                seconds, packets.size(), SequenceBreaks(packets), windows, worst, bad);
    return SequenceBreaks(packets) == 0 && bad == 0 ? 0 : 1;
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
    return relay != 0 || drift != 0 ? 1 : 0;
}
