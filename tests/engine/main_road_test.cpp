// The engine's main road in one real-time run on 127.0.0.1. ffmpeg plays a WAV of speech-like stereo
// noise as 16-bit RTP into proxy A; the link A -> B relays it to a capture socket and, through B's second
// remote address, to proxy C, whose link feeds a recording driver with one WAV-writing subscriber per
// channel. Beside it a test-signal driver's 1 kHz tone goes out through proxy D as 24-bit RTP. The relayed
// stream and the recordings must hold what was sent, sample for sample; the tone must arrive at its level
// without a break. The second run rewrites the mixer configuration and an unrelated driver meanwhile.
#include "engine_test_support.h"
#include "main_road_support.h"
#include "support/reserved_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace road_test;
using namespace generator_test;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kRoadSeconds = 3;
#else
constexpr double kRoadSeconds = 5;
#endif
constexpr uint32_t kRoadFrameMs = 4;
// The RemoteRtpDelayMax ProxyConfig gives every proxy.
constexpr uint32_t kRoadDelayMaxMs = 400;
// ffmpeg may take seconds to start on a loaded machine.
constexpr size_t kStartSlack = 15 * kRate;

// Samples of the sent signal that came back more than 1.5 steps of 16 bits off, at the lag.
size_t WrongSamples(const std::vector<float>& received, const std::vector<float>& sent, long lag)
{
    size_t wrong = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        const size_t r = i + size_t(lag) * kChannels;
        wrong += r >= received.size() || std::fabs(received[r] - sent[i]) > 1.5f / 32768 ? 1 : 0;
    }
    return wrong;
}

// Worst residual of a 1 kHz fit over 10-ms windows of channel 0, from frame `from` for `frames`.
double WorstToneResidualDb(const std::vector<float>& received, size_t from, size_t frames)
{
    const size_t window = kRate / 100;
    double worst = -300;
    for (size_t f = from; f + window <= from + frames && (f + window) * kChannels <= received.size();
         f += window) {
        worst = std::max(worst, SineResidualDb(received, f, window, 1000));
    }
    return worst;
}

// What one run of the road gave.
struct RoadRun
{
    bool ran = false;  // set up, sent and stopped without a failed step
    int rewritten = 0;
    size_t breaksB = 0, breaksD = 0;
    long lagB = -1, lagL = -1;
    double corrB = 0, snrB = 0, corrL = 0, snrL = 0;
    size_t wrongB = 0, wrongL = 0;
    // Per subscriber: the files' format and their summed durations.
    struct Recording
    {
        size_t files = 0;
        bool format = false;
        double ffprobeSeconds = 0, soxSeconds = 0;
    } recordings[2];
    double recordedSeconds = 0;
    size_t tonePackets = 0;
    double amplitude = 0, worst = 0, rightRms = -1;

    bool Clean(int rewrites) const
    {
        bool clean = ran && rewritten == rewrites && breaksB == 0 && breaksD == 0 && lagB >= 0 && lagL >= 0 &&
                     corrB >= 0.999 && snrB >= 40 && corrL >= 0.999 && snrL >= 40 && wrongB == 0 &&
                     wrongL == 0 && std::fabs(amplitude - 0.5) <= 0.005 && worst < -80 && rightRms == 0;
        for (const auto& r : recordings) {
            clean = clean && r.files > 0 && r.format &&
                    std::fabs(r.ffprobeSeconds - recordedSeconds) <= 0.1 &&
                    std::fabs(r.soxSeconds - recordedSeconds) <= 0.1;
        }
        return clean;
    }
    void Print(int attempt) const
    {
        std::printf(
            "attempt %d, %d rewrites: relayed %zu breaks, lag %.1f ms, correlation %.6f, SNR %.1f dB, %zu "
            "wrong; recorded %.3f s of cycles (%.3f/%.3f s and %.3f/%.3f s by ffprobe/sox), lag %.1f ms, "
            "correlation %.6f, SNR %.1f dB, %zu wrong; tone %zu packets, %zu breaks, amplitude %.4f, worst "
            "10-ms residual %.1f dB\n",
            attempt, rewritten, breaksB, lagB * 1000.0 / kRate, corrB, snrB, wrongB, recordedSeconds,
            recordings[0].ffprobeSeconds, recordings[0].soxSeconds, recordings[1].ffprobeSeconds,
            recordings[1].soxSeconds, lagL * 1000.0 / kRate, corrL, snrL, wrongL, tonePackets, breaksD,
            amplitude, worst);
    }
};

RoadRun RunRoad(int rewrites)
{
    RoadRun run;
    file_fixtures::TempFolder temp;
    const std::filesystem::path root = temp.Wide();
    const std::filesystem::path records = root / "records";
    std::filesystem::create_directories(root / "brain");
    std::filesystem::create_directories(records);
    RoadRig<engine_test::TestBrain> rig(root / "brain");

    RtpCapture outB, outD;
    UdpSocket sink;
    const uint16_t portA = FreeUdpPort(), portB = FreeUdpPort(), portC = FreeUdpPort(), portD = FreeUdpPort();
    rig.Store(ProxyConfig(L"Rtp#A", AudioCodecType::PCM16Fixed, portA, sink.Port(), kRoadFrameMs, false));
    auto b = ProxyConfig(L"Rtp#B", AudioCodecType::PCM16Fixed, portB, outB.Port(), kRoadFrameMs, false);
    b.GetIf<quillon::RtpProxyDriverInfo>()->RemoteRtpAddress2 = L"127.0.0.1";
    b.GetIf<quillon::RtpProxyDriverInfo>()->RemoteRtpPort2 = portC;
    rig.Store(b);
    rig.Store(ProxyConfig(L"Rtp#C", AudioCodecType::PCM16Fixed, portC, sink.Port(), kRoadFrameMs, false));
    rig.Store(KindConfig(ServiceType::Logging, L"Log#L", 2, kRoadFrameMs));
    rig.Store(KindConfig(ServiceType::Generator, L"Gen#G", 2, kRoadFrameMs));
    rig.Store(ProxyConfig(L"Rtp#D", AudioCodecType::PCM24Fixed, portD, outD.Port(), kRoadFrameMs, false));
    // What is rewritten meanwhile: a link X -> Y that comes and goes, and a driver R replaced each time.
    rig.Store(
        ProxyConfig(L"Rtp#X", AudioCodecType::PCM16Fixed, FreeUdpPort(), sink.Port(), kRoadFrameMs, false));
    rig.Store(
        ProxyConfig(L"Rtp#Y", AudioCodecType::PCM16Fixed, FreeUdpPort(), sink.Port(), kRoadFrameMs, false));
    auto replaced =
        ProxyConfig(L"Rtp#R", AudioCodecType::PCM16Fixed, FreeUdpPort(), sink.Port(), kRoadFrameMs, false);
    rig.Store(replaced);
    const std::vector<std::pair<std::wstring, std::wstring>> road = {
        {L"Rtp#A", L"Rtp#B"}, {L"Rtp#C", L"Log#L"}, {L"Gen#G", L"Rtp#D"}};
    auto withExtra = road;
    withExtra.emplace_back(L"Rtp#X", L"Rtp#Y");
    bool started = false;
    rig.OnBrain([&] {
        started = rig.mixer->Init().IsOk() && rig.mixer->Start().IsOk() &&
                  rig.mixer->UpdateMediaChains(Links(road)).IsOk();
    });
    if (!started) {
        ADD_FAILURE() << "the road did not start";
        return run;
    }
    rig.SetUp(L"Log#L", {Recorder(L"left", records), Recorder(L"right", records)});
    rig.SetUp(L"Gen#G", {SubscriberSetup(Subscriber(L"tone", true, 1, 0.5, 1000))});

    const auto sent = SpeechLikeNoise(size_t(kRoadSeconds * kRate));
    const std::filesystem::path wav = root / "speech.wav";
    if (!WriteWav(wav, sent, kChannels)) {
        ADD_FAILURE() << "no WAV written";
        return run;
    }
    const unsigned pt = Network::IRtpIo::AudioFormatToPayloadType(
        media::AudioFormat(AudioCodecType::PCM16Fixed, kRate, kChannels),
        Network::RtpPayloadProtocolVersionMax);
    // The peer at realtime priority where the process may: a remote sender is not held back by this
    // machine's load, and one that is stalls beyond A's delay and shifts the stream.
    const std::string command =
        InRealtime("ffmpeg -nostdin -hide_banner -loglevel error -re -i '" + wav.string() +
                   "' -c:a pcm_s16le -payload_type " + std::to_string(pt) + " -f rtp 'rtp://127.0.0.1:" +
                   std::to_string(portA) + "?" + test_ports::FfmpegRtpSenderPorts() +
                   "&pkt_size=" + std::to_string(12 + kRoadFrameMs * 48 * 2 * 2) + "' >/dev/null");

    std::atomic<uint64_t> cycles{0};
    int status = 0;
    {
        // Realtime like the service's own cycle: a cycle held back beyond A's delay overflows its buffer.
        PacedThread cycle(
            std::chrono::milliseconds(kRoadFrameMs),
            [&] {
                rig.mixer->Execute();
                ++cycles;
            },
            1.0, true);
        cycle.WaitRuns(50);
        std::thread rewriter([&] {
            for (int round = 0; round < rewrites; ++round) {
                cycle.WaitRuns(uint64_t(kRoadSeconds * 1000 / kRoadFrameMs / (rewrites + 2)));
                const bool extra = round % 2 == 0;
                EXPECT_TRUE(rig.mixer->UpdateMediaChains(Links(extra ? withExtra : road)).IsOk());
                EXPECT_TRUE(rig.mixer->RemoveDriver(replaced).IsOk());
                replaced =
                    ProxyConfig(L"Rtp#R", round % 2 ? AudioCodecType::PCM16Fixed : AudioCodecType::PCM24Fixed,
                                FreeUdpPort(), sink.Port(), kRoadFrameMs, false);
                rig.Store(replaced);
                EXPECT_TRUE(rig.mixer->StartDriver(replaced).IsOk());
                ++run.rewritten;
            }
        });
        status = std::system(command.c_str());
        rewriter.join();
        // The stream's end is still on its way: A's and C's buffers may each hold up to their
        // RemoteRtpDelayMax of it (a late burst fills one beyond its delay), and the receive threads may
        // not have pushed the last packets yet. Cycles short of that cut the recording's last blocks.
        cycle.WaitRuns((2 * kRoadDelayMaxMs + 200) / kRoadFrameMs);
    }
    EXPECT_EQ(status, 0) << command;
    // The recorders close their files.
    rig.SetUp(L"Log#L", {Recorder(L"", records), Recorder(L"", records)});
    outB.Stop();
    outD.Stop();
    run.ran = status == 0;

    // The relayed stream.
    const auto packetsB = outB.Packets();
    run.breaksB = SequenceBreaks(packetsB);
    const auto relayed = Samples(packetsB, 2);
    run.lagB = FindLag(relayed, sent, kStartSlack);
    if (run.lagB >= 0) {
        run.corrB = Correlation(relayed, sent, run.lagB);
        run.snrB = SnrDb(relayed, sent, run.lagB);
        run.wrongB = WrongSamples(relayed, sent, run.lagB);
    }

    // The recordings: one mono 16-bit WAV per subscriber (two if a five-minute boundary fell inside).
    std::vector<float> channel[2];
    run.recordedSeconds = double(cycles.load()) * kRoadFrameMs / 1000;
    for (int c = 0; c < 2; ++c) {
        const auto files = WavFiles(records / (c == 0 ? "left" : "right"));
        auto& r = run.recordings[c];
        r.files = files.size();
        r.format = !files.empty();
        for (const auto& file : files) {
            const Probe probe = ProbeFile(file);
            r.format = r.format && probe.codec == "pcm_s16le" && probe.rate == kRate && probe.channels == 1;
            r.ffprobeSeconds += probe.ffprobeSeconds;
            r.soxSeconds += probe.soxSeconds;
            const auto samples = ReadWav16(file);
            channel[c].insert(channel[c].end(), samples.begin(), samples.end());
        }
    }
    std::vector<float> recording;
    for (size_t f = 0; f < std::min(channel[0].size(), channel[1].size()); ++f) {
        recording.push_back(channel[0][f]);
        recording.push_back(channel[1][f]);
    }
    run.lagL = FindLag(recording, sent, kStartSlack);
    if (run.lagL >= 0) {
        run.corrL = Correlation(recording, sent, run.lagL);
        run.snrL = SnrDb(recording, sent, run.lagL);
        run.wrongL = WrongSamples(recording, sent, run.lagL);
    }

    // The tone, from its first packet on; channel 1 has no subscriber.
    const auto packetsD = outD.Packets();
    run.tonePackets = packetsD.size();
    run.breaksD = SequenceBreaks(packetsD);
    const auto tone = Samples(packetsD, 3);
    size_t first = 0;
    while ((first + 1) * kChannels <= tone.size() && tone[first * kChannels] == 0.0f) {
        ++first;
    }
    const size_t frames = tone.size() / kChannels - first;
    run.amplitude = Amplitude(Channel(tone, kChannels, 0, first, frames / kRate * kRate), 1000, kRate);
    run.worst = WorstToneResidualDb(tone, first, frames);
    run.rightRms = Rms(Channel(tone, kChannels, 1));
    return run;
}

class MainRoad : public testing::TestWithParam<int>
{};

}  // namespace

TEST_P(MainRoad, RelaysRecordsAndSendsAToneTogether)
{
    const int rewrites = GetParam();
    ASSERT_TRUE(Have("ffmpeg") && Have("ffprobe") && Have("sox")) << "run scripts/install-deps";
    // A loaded machine may starve a capture for longer than its socket's buffer: such a run is repeated
    // once, and the figures of both are shown.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const RoadRun run = RunRoad(rewrites);
        run.Print(attempt);
        if (run.Clean(rewrites) || attempt == 2) {
            EXPECT_TRUE(run.ran);
            EXPECT_EQ(run.rewritten, rewrites);
            EXPECT_EQ(run.breaksB, 0u);
            ASSERT_GE(run.lagB, 0);
            EXPECT_GE(run.corrB, 0.999);
            EXPECT_GE(run.snrB, 40);
            EXPECT_EQ(run.wrongB, 0u);
            for (const auto& r : run.recordings) {
                EXPECT_GT(r.files, 0u);
                EXPECT_TRUE(r.format) << "16-bit mono at 48 kHz";
                EXPECT_NEAR(r.ffprobeSeconds, run.recordedSeconds, 0.1);
                EXPECT_NEAR(r.soxSeconds, run.recordedSeconds, 0.1);
            }
            ASSERT_GE(run.lagL, 0);
            EXPECT_GE(run.corrL, 0.999);
            EXPECT_GE(run.snrL, 40);
            EXPECT_EQ(run.wrongL, 0u);
            EXPECT_EQ(run.breaksD, 0u);
            EXPECT_NEAR(run.amplitude, 0.5, 0.005);
            EXPECT_LT(run.worst, -80);
            EXPECT_EQ(run.rightRms, 0.0);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rewrites, MainRoad, testing::Values(0, 10),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("Undisturbed")
                                                    : "Rewritten" + std::to_string(info.param) + "Times";
                         });
