// RTP proxy drivers in a mixer against real RTP peers on 127.0.0.1: a stream sent to driver A's listen
// port goes through the link A -> B and leaves B towards a capture socket, while the audio cycle runs in
// real time. What arrives must be what was sent, whole and in order.
#include "rtp_proxy_test_support.h"

#include "common/text/text_convert.h"
#include "media/codec/audio_format_g726.h"
#include "support/reserved_port.h"
#include "web/test_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

using namespace proxy_test;
using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kSeconds = 6;
#else
constexpr double kSeconds = 10;
#endif
constexpr uint32_t kFrameMs = 4;

// Datagrams that are no stream of A's, which sends under type 80: noise, a header cut short, packets of
// other payload types. (The receive path checks nothing but the payload type: a datagram of type 80,
// whatever its version or source, is a restarted stream to it.)
void SendGarbage(const UdpSocket& from, uint16_t port, uint32_t round)
{
    std::vector<uint8_t> noise(100);
    for (size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<uint8_t>(round * 31 + i * 17);
    }
    if ((noise[1] & 0x7F) == 80) {
        noise[1] ^= 1;
    }
    from.SendTo(port, noise.data(), noise.size());
    const uint8_t cut[5] = {0x80, 80, 0x12, 0x34, 0x00};
    from.SendTo(port, cut, sizeof cut);
    std::vector<uint8_t> packet(12 + 192 * 4, 0x55);
    auto* header = reinterpret_cast<Network::RtpHeader*>(packet.data());
    for (uint8_t pt : {uint8_t{0}, uint8_t{95}, uint8_t{100}}) {
        header->Clear(2);
        header->SetPayloadType(pt);
        header->SetSeqNum(static_cast<uint16_t>(round * 13 + pt));
        header->SetSSrc(0xBADBAD);
        from.SendTo(port, packet.data(), packet.size());
    }
}

struct Relay
{
    const char* name;
    AudioCodecType codec;
    bool ffmpeg;  // else the project's own sender
};

void PrintTo(const Relay& relay, std::ostream* out)
{
    *out << relay.name;
}

class RtpProxyRelay : public testing::TestWithParam<Relay>
{};

constexpr size_t kPacketFrames = kFrameMs * kRate / 1000;

// B's stream as the capture placed it: no datagram B lost, repeated or sent out of order. What the
// capture socket itself dropped (its thread starved on a loaded machine) is shown, not held against B.
PlacedStream PlaceWhole(const std::vector<RtpCapture::Packet>& packets, unsigned width)
{
    PlacedStream placed = Place(packets, width, kPacketFrames);
    EXPECT_EQ(placed.MissingAtSender(), 0u) << placed.missing << " missing";
    EXPECT_EQ(placed.repeated, 0u);
    EXPECT_EQ(placed.reordered, 0u);
    EXPECT_EQ(placed.misSized, 0u);
    if (placed.captureDrops > 0) {
        std::printf("the capture socket dropped %zu datagrams\n", placed.captureDrops);
    }
    return placed;
}

}  // namespace

TEST_P(RtpProxyRelay, CarriesTheStreamWholeThroughTheMixer)
{
    const Relay& c = GetParam();
    if (c.ffmpeg) {
        ASSERT_TRUE(Have("ffmpeg")) << "run scripts/install-deps";
    }
    const unsigned width = c.codec == AudioCodecType::PCM16Fixed ? 2 : 3;
    ProxyRig rig;
    RtpCapture out;
    UdpSocket sinkA, garbage;
    const uint16_t portA = FreeUdpPort(), portB = FreeUdpPort();
    rig.Store(ProxyConfig(L"Rtp#A", c.codec, portA, sinkA.Port(), kFrameMs, false));
    rig.Store(ProxyConfig(L"Rtp#B", c.codec, portB, out.Port(), kFrameMs, false));
    ASSERT_TRUE(rig.mixer->Init().IsOk());
    ASSERT_TRUE(rig.mixer->Start().IsOk());
    ASSERT_TRUE(rig.mixer->UpdateMediaChains(MixerRig::Links({{L"Rtp#A", {L"Rtp#B"}}})).IsOk());
    ASSERT_TRUE(rig.mixer->FindDriver(L"Rtp#A") && rig.mixer->FindDriver(L"Rtp#B"));

    // A second driver on A's listen port is refused and leaves A alone.
    ErrInfo second =
        rig.mixer->StartDriver(ProxyConfig(L"Rtp#C", c.codec, portA, sinkA.Port(), kFrameMs, false));
    EXPECT_FALSE(second.IsOk());
    EXPECT_NE(second.GetErrorText().find(L"Can't listen for RTP at 127.0.0.1:" + std::to_wstring(portA)),
              std::wstring::npos)
        << text::UTF16_UTF8(second.GetErrorText());
    second.Silent();

    const std::filesystem::path folder = rig.temp.Wide();
    const std::string source = (folder / "source.raw").string();
    const auto sent =
        Quantise(ToneAndSweep(size_t(kSeconds * kRate)), width, c.ffmpeg ? source : std::string());
    {
        PacedThread cycle(std::chrono::milliseconds(kFrameMs), [&] { rig.mixer->Execute(); });
        uint32_t round = 0;
        PacedThread bad(50ms, [&] { SendGarbage(garbage, portA, ++round); });
        if (c.ffmpeg) {
            const unsigned pt = Network::IRtpIo::AudioFormatToPayloadType(
                media::AudioFormat(c.codec, kRate, kChannels), Network::RtpPayloadProtocolVersionMax);
            const std::string command =
                "ffmpeg -nostdin -hide_banner -loglevel error -re -f s16le -ar 48000 -ac 2 -i '" + source +
                "' -c:a pcm_s16le -payload_type " + std::to_string(pt) +
                " -f rtp 'rtp://127.0.0.1:" + std::to_string(portA) + "?" +
                test_ports::FfmpegRtpSenderPorts() +
                "&pkt_size=" + std::to_string(12 + kFrameMs * 48 * 2 * width) + "' >/dev/null";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        } else {
            OwnSender sender(*rig.net, c.codec, portA, kFrameMs);
            ASSERT_TRUE(sender.ok);
            std::atomic<bool> done{false};
            PacedThread send(std::chrono::milliseconds(kFrameMs), [&] {
                if (!done.load() && !sender.SendNext(sent)) {
                    done.store(true);
                }
            });
            while (!done.load()) {
                send.WaitRuns(1);
            }
        }
        EXPECT_TRUE(rig.WaitEvent(L"Rtp#A", true, 1s));
        // The stream's end shows as an error a second later, after the last audio has played.
        EXPECT_TRUE(rig.WaitEvent(L"Rtp#A", false, 5s));
    }
    out.Stop();

    const auto packets = out.Packets();
    ASSERT_GT(packets.size(), size_t(kSeconds * 1000 / kFrameMs));
    const PlacedStream received = PlaceWhole(packets, width);
    const long lag = FindLag(received.samples, sent);
    ASSERT_GE(lag, 0);
    const double at = Correlation(received, sent, lag);
    std::printf("%zu packets, lag %.1f ms, correlation %.6f\n", packets.size(), lag * 1000.0 / kRate, at);
    EXPECT_GE(at, 0.999);
    EXPECT_LT(Correlation(received, sent, lag - 1), at);
    EXPECT_LT(Correlation(received, sent, lag + 1), at);
}

INSTANTIATE_TEST_SUITE_P(Senders, RtpProxyRelay,
                         testing::Values(Relay{"FfmpegPcm16", AudioCodecType::PCM16Fixed, true},
                                         Relay{"OwnSenderPcm24", AudioCodecType::PCM24Fixed, false}),
                         [](const testing::TestParamInfo<Relay>& info) {
                             return std::string(info.param.name);
                         });

// A PCM proxy configured with its format's own type 80, as records of earlier versions may hold it: the
// same stream as with no type, under 80 with little-endian samples, which the settings check keeps.
TEST(RtpProxyRelayPayloadType, PcmProxyConfiguredWithItsFormatsTypeRelaysTheStream)
{
    ASSERT_TRUE(Have("ffmpeg")) << "run scripts/install-deps";
    constexpr double seconds = 3;
    ProxyRig rig;
    RtpCapture out;
    UdpSocket sinkA;
    const uint16_t portA = FreeUdpPort(), portB = FreeUdpPort();
    quillon::DriverConfig a =
        ProxyConfig(L"Rtp#A", AudioCodecType::PCM16Fixed, portA, sinkA.Port(), kFrameMs, false);
    a.GetIf<quillon::RtpProxyDriverInfo>()->PayloadType = 80;

    auto checked = quillon::RtpProxyDriver::Validate(*a.GetIf<quillon::RtpProxyDriverInfo>());
    EXPECT_TRUE(checked.result.IsOk()) << text::UTF16_UTF8(checked.result.GetErrorStr());
    checked.result.Silent();
    EXPECT_FALSE(checked.repaired);

    rig.Store(a);
    rig.Store(ProxyConfig(L"Rtp#B", AudioCodecType::PCM16Fixed, portB, out.Port(), kFrameMs, false));
    ASSERT_TRUE(rig.mixer->Init().IsOk());
    ASSERT_TRUE(rig.mixer->UpdateMediaChains(MixerRig::Links({{L"Rtp#A", {L"Rtp#B"}}})).IsOk());

    const std::string source = (std::filesystem::path(rig.temp.Wide()) / "source.raw").string();
    const auto sent = Quantise(ToneAndSweep(size_t(seconds * kRate)), 2, source);
    const unsigned pt = Network::IRtpIo::AudioFormatToPayloadType(
        media::AudioFormat(AudioCodecType::PCM16Fixed, kRate, kChannels),
        Network::RtpPayloadProtocolVersionMax);
    {
        PacedThread cycle(std::chrono::milliseconds(kFrameMs), [&] { rig.mixer->Execute(); });
        const std::string command =
            "ffmpeg -nostdin -hide_banner -loglevel error -re -f s16le -ar 48000 -ac 2 -i '" + source +
            "' -c:a pcm_s16le -payload_type " + std::to_string(pt) +
            " -f rtp 'rtp://127.0.0.1:" + std::to_string(portA) + "?" + test_ports::FfmpegRtpSenderPorts() +
            "&pkt_size=" + std::to_string(12 + kFrameMs * 48 * 2 * 2) + "' >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        EXPECT_TRUE(rig.WaitEvent(L"Rtp#A", true, 1s));
        EXPECT_TRUE(rig.WaitEvent(L"Rtp#A", false, 5s));
    }
    out.Stop();

    const auto packets = out.Packets();
    const PlacedStream received = Place(packets, 2, kPacketFrames);
    size_t sounding = 0;
    for (const auto& packet : packets) {
        sounding +=
            std::any_of(packet.payload.begin(), packet.payload.end(), [](uint8_t b) { return b != 0; });
    }
    const long lag = FindLag(received.samples, sent);
    ASSERT_GE(lag, 0) << sounding << " sounding packets of " << packets.size();
    const double at = Correlation(received, sent, lag);
    std::printf("ffmpeg sent %zu frames under type %u to a proxy configured with 80; B sent %zu packets, "
                "%zu sounding, correlation %.6f\n",
                sent.size() / kChannels, pt, packets.size(), sounding, at);
    EXPECT_GE(sounding, size_t(seconds * 1000 / kFrameMs * 0.9));
    EXPECT_GE(at, 0.999);
}

// With RemoteSync on, A's stretch buffer resamples a peer whose clock runs 200 ppm fast onto the local
// clock: B's output neither runs dry nor overflows, so the tone it carries has no gap and no jump.
namespace {

struct SyncRun
{
    size_t relayFaults = 0;  // datagrams B lost, repeated or sent out of order
    size_t windows = 0;
    double worstDb = 0;
    size_t glitches = 0;  // 10-ms windows above -40 dB
};

SyncRun RunFastPeer(double fast, double hz)
{
    SyncRun run;
    ProxyRig rig;
    RtpCapture out;
    UdpSocket sinkA;
    const uint16_t portA = FreeUdpPort(), portB = FreeUdpPort();
    rig.Store(ProxyConfig(L"Rtp#A", AudioCodecType::PCM16Fixed, portA, sinkA.Port(), kFrameMs, true));
    rig.Store(ProxyConfig(L"Rtp#B", AudioCodecType::PCM16Fixed, portB, out.Port(), kFrameMs, true));
    EXPECT_TRUE(rig.mixer->Init().IsOk());
    EXPECT_TRUE(rig.mixer->Start().IsOk());
    EXPECT_TRUE(rig.mixer->UpdateMediaChains(MixerRig::Links({{L"Rtp#A", {L"Rtp#B"}}})).IsOk());
    const auto sent = Tone(size_t(kSeconds * kRate), hz);
    {
        PacedThread cycle(std::chrono::milliseconds(kFrameMs), [&] { rig.mixer->Execute(); });
        OwnSender sender(*rig.net, AudioCodecType::PCM16Fixed, portA, kFrameMs);
        EXPECT_TRUE(sender.ok);
        std::atomic<bool> done{false};
        PacedThread send(
            std::chrono::milliseconds(kFrameMs),
            [&] {
                if (!done.load() && !sender.SendNext(sent)) {
                    done.store(true);
                }
            },
            fast);
        while (!done.load()) {
            send.WaitRuns(1);
        }
        cycle.WaitRuns(50);
    }
    out.Stop();
    const PlacedStream placed = Place(out.Packets(), 2, kPacketFrames);
    run.relayFaults = placed.MissingAtSender() + placed.repeated + placed.reordered + placed.misSized;
    const std::vector<float>& received = placed.samples;
    size_t first = 0;
    while (first * kChannels < received.size() && std::fabs(received[first * kChannels]) < 0.05f) {
        ++first;
    }
    // From half a second after the tone arrives to half a second before it ends, in 10-ms windows near the
    // tone's frequency on the local clock (the drift control plays it a few hundred ppm off while it
    // corrects).
    const size_t window = kRate / 100;
    const size_t end = std::min(received.size() / kChannels, first + size_t((kSeconds / fast - 0.5) * kRate));
    for (size_t f = first + kRate / 2; f + window <= end; f += window) {
        if (!placed.Has(f) || !placed.Has(f + window - 1)) {
            continue;  // a datagram the capture dropped
        }
        ++run.windows;
        const double residual = FitSine(received, f, window, hz * fast, 1000).residualDb;
        run.worstDb = std::max(run.worstDb == 0 ? -200 : run.worstDb, residual);
        run.glitches += residual > -40 ? 1 : 0;
    }
    return run;
}

}  // namespace

// The window fit forgives the drift control's slow change of the played frequency, never a gap, a
// dropped or repeated sample, or a click.
TEST(RtpProxyRelaySync, WindowFitToleratesDriftButNotDamage)
{
    constexpr double kHz = 997 * 1.0002;
    constexpr size_t kWindow = kRate / 100, kAt = 1000;
    const struct
    {
        const char* name;
        double ppm;  // the played frequency's offset from kHz
        int damage;  // 0 none, 1 a 1-ms gap, 2 one sample dropped, 3 one sample repeated, 4 a click
        bool clean;
    } cases[] = {
        {"on time", 0, 0, true},     {"600 ppm fast", 600, 0, true},    {"400 ppm slow", -400, 0, true},
        {"1-ms gap", 300, 1, false}, {"dropped sample", 300, 2, false}, {"repeated sample", 300, 3, false},
        {"click", 0, 4, false},
    };
    for (const auto& c : cases) {
        const double step = 2 * std::numbers::pi * kHz * (1 + c.ppm * 1e-6) / kRate;
        std::vector<float> tone(4 * kWindow * kChannels);
        for (size_t f = 0, phase = 0; f < tone.size() / kChannels; ++f, ++phase) {
            const size_t mid = kAt + kWindow / 2;
            phase += c.damage == 2 && f == mid ? 1 : 0;
            phase -= c.damage == 3 && f == mid ? 1 : 0;
            float v = static_cast<float>(0.5 * std::sin(step * double(phase)));
            v = c.damage == 1 && f >= mid && f < mid + kRate / 1000 ? 0 : v;
            v += c.damage == 4 && f == mid ? 0.2f : 0;
            tone[f * kChannels] = tone[f * kChannels + 1] = v;
        }
        const double residual = FitSine(tone, kAt, kWindow, kHz, 1000).residualDb;
        EXPECT_EQ(residual < -40, c.clean) << c.name << ": " << residual << " dB";
    }
}

TEST(RtpProxyRelaySync, FollowsAFastPeerWithoutGaps)
{
    // A soxr buffer that a loaded machine starves for longer than its delay glitches, as it must: such a
    // run is repeated once, and the figures of both are shown.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const SyncRun run = RunFastPeer(1.0002, 997);
        std::printf("attempt %d: %zu windows, worst residual %.1f dB, %zu above -40 dB\n", attempt,
                    run.windows, run.worstDb, run.glitches);
        if ((run.glitches == 0 && run.relayFaults == 0) || attempt == 2) {
            EXPECT_EQ(run.relayFaults, 0u);
            EXPECT_GT(run.windows, size_t((kSeconds - 1.5) * 100));
            EXPECT_EQ(run.glitches, 0u);
            EXPECT_LT(run.worstDb, -40);
            break;
        }
    }
}

// While A -> B carries a tone, another RTP proxy is replaced (new port, other codec) and a third link is
// added and removed, 20 times each: the tone leaves B without a gap, a repeat or a phase jump, and the
// replaced driver hears its peer on the new port at once.
namespace {

// A's receive delay: a cycle or a receive held back longer than this overflows or empties its buffer.
constexpr uint32_t kLiveDelayMs = 200;
// Two seconds to settle, the changes (under a second, more on a loaded machine), and the rest: a short
// tone, so that a repeated run still ends in seconds.
constexpr double kLiveSeconds = 5;

struct LiveRun
{
    double slowestHeardMs = 0;
    size_t relayFaults = 0;  // datagrams B lost, repeated or sent out of order
    bool whole = false;      // the whole tone came out
    double correlation = 0;
    double worstDb = 0;
    // How late the machine let the cycle, the sender and an idle probe thread run, the cycle's longest
    // Execute, and the mixer's longest lock wait and control hold, in ms.
    double cycleLateMs = 0, sendLateMs = 0, probeLateMs = 0, executeMs = 0, lockWaitMs = 0, holdMs = 0;

    bool Clean() const
    {
        return slowestHeardMs <= 100 && relayFaults == 0 && whole && correlation >= 0.999 && worstDb < -60;
    }
    // The machine held a thread of the relay off the CPU for half the receive delay or more, while the
    // mixer kept the cycle waiting far less: a wait on a change is never excused.
    bool Starved() const
    {
        return std::max({cycleLateMs, sendLateMs, probeLateMs}) >= kLiveDelayMs / 2.0 &&
               std::max(lockWaitMs, holdMs) < kLiveDelayMs / 4.0;
    }
};

double Ms(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

LiveRun RunLiveChanges()
{
    constexpr double kHz = 997;
    constexpr int kRounds = 20;
    LiveRun run;
    ProxyRig rig;
    RtpCapture out;
    UdpSocket sink;
    const uint16_t portA = FreeUdpPort(), portB = FreeUdpPort();
    rig.Store(
        ProxyConfig(L"Rtp#A", AudioCodecType::PCM16Fixed, portA, sink.Port(), kFrameMs, false, kLiveDelayMs));
    rig.Store(ProxyConfig(L"Rtp#B", AudioCodecType::PCM16Fixed, portB, out.Port(), kFrameMs, false));
    rig.Store(ProxyConfig(L"Rtp#X", AudioCodecType::PCM16Fixed, FreeUdpPort(), sink.Port(), kFrameMs, false));
    rig.Store(ProxyConfig(L"Rtp#Y", AudioCodecType::PCM24Fixed, FreeUdpPort(), sink.Port(), kFrameMs, false));
    auto replaced =
        ProxyConfig(L"Rtp#R", AudioCodecType::PCM16Fixed, FreeUdpPort(), sink.Port(), kFrameMs, false);
    rig.Store(replaced);
    EXPECT_TRUE(rig.mixer->Init().IsOk());
    EXPECT_TRUE(rig.mixer->Start().IsOk());
    const auto plain = MixerRig::Links({{L"Rtp#A", {L"Rtp#B"}}});
    const auto withThird = MixerRig::Links({{L"Rtp#A", {L"Rtp#B"}}, {L"Rtp#X", {L"Rtp#Y"}}});
    EXPECT_TRUE(rig.mixer->UpdateMediaChains(plain).IsOk());

    const auto sent = Tone(size_t(kLiveSeconds * kRate), kHz);
    std::vector<double> heardMs;
    {
        PacedThread cycle(std::chrono::milliseconds(kFrameMs), [&] { rig.mixer->Execute(); });
        PacedThread probe(std::chrono::milliseconds(2), [] {});
        OwnSender sender(*rig.net, AudioCodecType::PCM16Fixed, portA, kFrameMs);
        EXPECT_TRUE(sender.ok);
        std::atomic<bool> done{false};
        PacedThread send(std::chrono::milliseconds(kFrameMs), [&] {
            if (!done.load() && !sender.SendNext(sent)) {
                done.store(true);
            }
        });
        // The peer of the replaced driver follows it to each new port.
        std::mutex peerMutex;
        std::unique_ptr<OwnSender> peer;
        const auto peerTone = Tone(size_t(kLiveSeconds * kRate), 440);
        PacedThread peerSend(std::chrono::milliseconds(kFrameMs), [&] {
            std::lock_guard lock(peerMutex);
            if (peer) {
                peer->SendNext(peerTone);
            }
        });
        send.WaitRuns(500);  // the stream settles
        rig.mixer->ResetCycleFigures();
        for (int round = 0; round < kRounds; ++round) {
            EXPECT_TRUE(rig.mixer->RemoveDriver(replaced).IsOk());
            const uint16_t port = FreeUdpPort();
            replaced =
                ProxyConfig(L"Rtp#R", round % 2 ? AudioCodecType::PCM16Fixed : AudioCodecType::PCM24Fixed,
                            port, sink.Port(), kFrameMs, false, 20);
            size_t before = 0;
            {
                std::lock_guard lock(rig.mutex);
                before = std::count_if(rig.events.begin(), rig.events.end(),
                                       [](const auto& e) { return e.DriverId == L"Rtp#R" && e.StreamOk; });
            }
            EXPECT_TRUE(rig.mixer->StartDriver(replaced).IsOk());
            const auto started = std::chrono::steady_clock::now();
            {
                std::lock_guard lock(peerMutex);
                peer = std::make_unique<OwnSender>(*rig.net, AudioCodecType::PCM16Fixed, port, kFrameMs);
            }
            {
                std::unique_lock lock(rig.mutex);
                EXPECT_TRUE(rig.changed.wait_for(lock, 2s, [&] {
                    return size_t(std::count_if(rig.events.begin(), rig.events.end(), [](const auto& e) {
                               return e.DriverId == L"Rtp#R" && e.StreamOk;
                           })) > before;
                }));
            }
            heardMs.push_back(Ms(std::chrono::steady_clock::now() - started));
            EXPECT_TRUE(rig.mixer->UpdateMediaChains(withThird).IsOk());
            send.WaitRuns(5);
            EXPECT_TRUE(rig.mixer->UpdateMediaChains(plain).IsOk());
        }
        {
            std::lock_guard lock(peerMutex);
            peer.reset();
        }
        while (!done.load()) {
            send.WaitRuns(1);
        }
        cycle.WaitRuns(100);
        run.cycleLateMs = Ms(cycle.LongestLate());
        run.executeMs = Ms(cycle.LongestStep());
        run.sendLateMs = Ms(send.LongestLate());
        run.probeLateMs = Ms(probe.LongestLate());
    }
    out.Stop();
    const quillon::MixerCycleFigures figures = rig.mixer->GetCycleFigures();
    run.lockWaitMs = double(figures.longestLockWaitNs) / 1e6;
    run.holdMs = double(figures.longestControlHoldNs) / 1e6;

    run.slowestHeardMs = *std::max_element(heardMs.begin(), heardMs.end());
    const PlacedStream placed = Place(out.Packets(), 2, kPacketFrames);
    run.relayFaults = placed.MissingAtSender() + placed.repeated + placed.reordered + placed.misSized;
    const std::vector<float>& received = placed.samples;
    // B sends exact silence until the tone arrives, whose right channel starts at once.
    long lag = 0;
    while (size_t(lag) * kChannels + 1 < received.size() && received[size_t(lag) * kChannels + 1] == 0) {
        ++lag;
    }
    const size_t frames = sent.size() / kChannels;
    run.whole = (size_t(lag) + frames) * kChannels <= received.size();
    if (!run.whole) {
        return run;
    }
    run.correlation = Correlation(placed, Quantise(sent, 2), lag);
    // Every 10 ms of the tone fits a sine to within the 16-bit noise.
    const size_t window = kRate / 100;
    run.worstDb = -200;
    for (size_t f = size_t(lag); f + window <= size_t(lag) + frames; f += window) {
        if (!placed.Has(f) || !placed.Has(f + window - 1)) {
            continue;
        }
        run.worstDb = std::max(run.worstDb, SineResidualDb(received, f, window, kHz));
    }
    return run;
}

}  // namespace

TEST(RtpProxyRelayLive, KeepsTheStreamWhileOthersChange)
{
    // A machine that holds the cycle, the sender or the receive thread off the CPU for about the receive
    // delay empties or overflows A's buffer, whatever the mixer does: such a run is repeated, and the
    // figures of each are shown. A run the machine left alone is judged as it is.
    constexpr int attempts = 3;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        const LiveRun run = RunLiveChanges();
        std::printf("attempt %d: heard the replaced driver's peer after at most %.1f ms; %zu relay faults, "
                    "correlation %.6f, worst residual %.1f dB\n"
                    "  late by at most: cycle %.1f ms, sender %.1f ms, idle probe %.1f ms; longest Execute "
                    "%.2f ms, cycle lock wait %.3f ms, control hold %.3f ms\n",
                    attempt, run.slowestHeardMs, run.relayFaults, run.correlation, run.worstDb,
                    run.cycleLateMs, run.sendLateMs, run.probeLateMs, run.executeMs, run.lockWaitMs,
                    run.holdMs);
        if (run.Clean() || !run.Starved() || attempt == attempts) {
            EXPECT_LE(run.slowestHeardMs, 100.0);
            EXPECT_EQ(run.relayFaults, 0u);
            EXPECT_TRUE(run.whole);
            EXPECT_GE(run.correlation, 0.999);
            EXPECT_LT(run.worstDb, -60);
            break;
        }
    }
}

// The capture lays datagrams out by sequence number, so that one lost, late or doubled datagram is counted
// and leaves every other sample at its place.
TEST(RtpCapturePlacement, PlacesBySequenceNumberAndCountsEachFault)
{
    const struct
    {
        const char* name;
        std::vector<uint16_t> arrivals;
        std::vector<int> slots;  // the sequence number each slot holds, -1 where none came
        size_t repeated, reordered;
        uint32_t drops;  // the capture socket's drop count on the last datagram
        size_t atCapture, atSender;
    } cases[] = {
        {"in order across the wrap", {65534, 65535, 0, 1}, {65534, 65535, 0, 1}, 0, 0, 0, 0, 0},
        {"a gap the sender left", {10, 11, 13}, {10, 11, -1, 13}, 0, 0, 0, 0, 1},
        {"a gap the capture dropped", {10, 11, 14}, {10, 11, -1, -1, 14}, 0, 0, 1, 1, 1},
        {"late", {10, 12, 11, 13}, {10, 11, 12, 13}, 0, 1, 0, 0, 0},
        {"repeated", {10, 11, 11, 12}, {10, 11, 12}, 1, 0, 0, 0, 0},
        {"earlier than the first, across the wrap", {0, 1, 65535, 2}, {65535, 0, 1, 2}, 0, 1, 0, 0, 0},
        {"late across the wrap after a gap", {65535, 2, 0}, {65535, 0, -1, 2}, 0, 1, 0, 0, 1},
    };
    for (const auto& c : cases) {
        std::vector<RtpCapture::Packet> packets;
        for (uint16_t seq : c.arrivals) {
            // One frame whose left sample carries the sequence number.
            packets.push_back({seq, 80, {uint8_t(seq & 0xFF), uint8_t(seq >> 8), 0, 0}, 0});
        }
        packets.back().drops = c.drops;
        const PlacedStream placed = Place(packets, 2, 1);
        std::vector<int> slots;
        for (size_t f = 0; f < placed.Frames(); ++f) {
            slots.push_back(placed.Has(f) ? int(uint16_t(std::lround(placed.samples[f * kChannels] * 32768)))
                                          : -1);
        }
        EXPECT_EQ(slots, c.slots) << c.name;
        EXPECT_EQ(placed.repeated, c.repeated) << c.name;
        EXPECT_EQ(placed.reordered, c.reordered) << c.name;
        EXPECT_EQ(placed.MissingAtCapture(), c.atCapture) << c.name;
        EXPECT_EQ(placed.MissingAtSender(), c.atSender) << c.name;
    }
}

// A capture socket whose buffer overflows says how many datagrams it dropped, on the next one it takes.
TEST(RtpCapturePlacement, CountsWhatItsSocketDropped)
{
    UdpSocket capture, from;
    PrepareCaptureSocket(capture.Fd(), 4096);
    constexpr int kSent = 100;
    std::vector<uint8_t> datagram(800, 0), buffer(2048);
    for (int i = 0; i < kSent; ++i) {
        from.SendTo(capture.Port(), datagram.data(), datagram.size());
    }
    auto receive = [&] {
        pollfd p{capture.Fd(), POLLIN, 0};
        return poll(&p, 1, 5000) == 1 ? ReceiveCounted(capture.Fd(), buffer) : CapturedDatagram{};
    };
    int taken = 0;
    for (pollfd p{capture.Fd(), POLLIN, 0}; poll(&p, 1, 0) == 1; ++taken) {
        ASSERT_EQ(receive().drops, 0u);
    }
    // Once the queue is empty a marked datagram gets in; any of the first still on the way arrive before it.
    datagram[0] = 1;
    from.SendTo(capture.Port(), datagram.data(), datagram.size());
    CapturedDatagram got;
    for (got = receive(); got.bytes > 0 && buffer[0] == 0; got = receive()) {
        ++taken;
    }
    ASSERT_EQ(got.bytes, 800);
    ASSERT_LT(taken, kSent);
    EXPECT_EQ(got.drops, uint32_t(kSent - taken));
}

// A record the check repairs (stored before it was repaired: by hand, by an older version) starts as
// repaired: the G.726 proxies without codec parameters, without a channel count or rate, or at 48 kHz
// stereo, each get their socket at once, as the one that needs no repair does.
TEST(RtpProxyRepairedStart, ARecordTheCheckRepairsStartsAsRepaired)
{
    quillon::DriverValidators<quillon::RtpProxyDriverInfo>::Register(&quillon::RtpProxyDriver::Validate);
    ProxyRig rig;
    const auto g726 = [](const std::wstring& id, uint16_t port, media::AudioFormat format, bool params) {
        quillon::DriverConfig config = ProxyConfig(id, AudioCodecType::G726, port, 9, 1, false, 400);
        auto* rtp = config.GetIf<quillon::RtpProxyDriverInfo>();
        rtp->Format = format;
        rtp->PayloadType = 97;
        if (params) {
            auto g726 = std::make_shared<media::G726AudioCodecParameters>();
            g726->SetFrameSizeSamples(144);
            rtp->RemoteCodecParams = g726;
        }
        return config;
    };
    const struct
    {
        const wchar_t* id;
        media::AudioFormat format;
        bool params;
    } cases[] = {
        {L"correct", media::AudioFormat(AudioCodecType::PCM32Float, 8000, 1), true},
        {L"noparams", media::AudioFormat(AudioCodecType::PCM32Float, 8000, 1), false},
        {L"nochannels", media::AudioFormat(AudioCodecType::PCM32Float, 8000, 0), true},
        {L"norate", media::AudioFormat(AudioCodecType::PCM32Float, 0, 1), true},
        {L"stereo48k", media::AudioFormat(AudioCodecType::PCM32Float, 48000, 2), true},
    };
    ASSERT_TRUE(rig.mixer->Init().IsOk());
    for (const auto& c : cases) {
        const std::wstring id = c.id;
        SCOPED_TRACE(std::string(id.begin(), id.end()));
        const uint16_t port = FreeUdpPort();
        EXPECT_TRUE(rig.mixer->StartDriver(g726(c.id, port, c.format, c.params)).IsOk());
        const auto driver = std::dynamic_pointer_cast<quillon::RtpProxyDriver>(rig.mixer->FindDriver(c.id));
        ASSERT_TRUE(driver);
        EXPECT_TRUE(driver->IsStarted());
        EXPECT_TRUE(web_test::UdpPortHeld(port)) << port;
    }
    quillon::DriverValidators<quillon::RtpProxyDriverInfo>::Register(nullptr);
}
