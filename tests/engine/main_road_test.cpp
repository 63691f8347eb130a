// The engine's main road in one real-time run on 127.0.0.1. ffmpeg plays a WAV of speech-like stereo
// noise as 16-bit RTP into proxy A; the link A -> B relays it to a capture socket and, through B's second
// remote address, to proxy C, whose link feeds a recording driver with one WAV-writing subscriber per
// channel. Beside it a test-signal driver's 1 kHz tone goes out through proxy D as 24-bit RTP. The relayed
// stream and the recordings must hold what was sent, sample for sample; the tone must arrive at its level
// without a break. The second run rewrites the mixer configuration and an unrelated driver meanwhile.
#include "engine_test_support.h"
#include "main_road_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace road_test;
using namespace generator_test;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kSeconds = 3;
#else
constexpr double kSeconds = 5;
#endif
constexpr uint32_t kFrameMs = 4;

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

class MainRoad : public testing::TestWithParam<int>
{};

}  // namespace

TEST_P(MainRoad, RelaysRecordsAndSendsAToneTogether)
{
    const int rewrites = GetParam();
    ASSERT_TRUE(Have("ffmpeg") && Have("ffprobe") && Have("sox")) << "run scripts/install-deps";
    file_fixtures::TempFolder temp;
    const std::filesystem::path root = temp.Wide();
    const std::filesystem::path records = root / "records";
    std::filesystem::create_directories(root / "brain");
    std::filesystem::create_directories(records);
    RoadRig<engine_test::TestBrain> rig(root / "brain");

    RtpCapture outB, outD;
    UdpSocket sink;
    const uint16_t portA = FreeUdpPort(), portB = FreeUdpPort(), portC = FreeUdpPort(), portD = FreeUdpPort();
    rig.Store(ProxyConfig(L"Rtp#A", AudioCodecType::PCM16Fixed, portA, sink.Port(), kFrameMs, false));
    auto b = ProxyConfig(L"Rtp#B", AudioCodecType::PCM16Fixed, portB, outB.Port(), kFrameMs, false);
    b.GetIf<quillon::RtpProxyDriverInfo>()->RemoteRtpAddress2 = L"127.0.0.1";
    b.GetIf<quillon::RtpProxyDriverInfo>()->RemoteRtpPort2 = portC;
    rig.Store(b);
    rig.Store(ProxyConfig(L"Rtp#C", AudioCodecType::PCM16Fixed, portC, sink.Port(), kFrameMs, false));
    rig.Store(KindConfig(ServiceType::Logging, L"Log#L", 2, kFrameMs));
    rig.Store(KindConfig(ServiceType::Generator, L"Gen#G", 2, kFrameMs));
    rig.Store(ProxyConfig(L"Rtp#D", AudioCodecType::PCM24Fixed, portD, outD.Port(), kFrameMs, false));
    // What is rewritten meanwhile: a link X -> Y that comes and goes, and a driver R replaced each time.
    rig.Store(ProxyConfig(L"Rtp#X", AudioCodecType::PCM16Fixed, FreeUdpPort(), sink.Port(), kFrameMs, false));
    rig.Store(ProxyConfig(L"Rtp#Y", AudioCodecType::PCM16Fixed, FreeUdpPort(), sink.Port(), kFrameMs, false));
    auto replaced =
        ProxyConfig(L"Rtp#R", AudioCodecType::PCM16Fixed, FreeUdpPort(), sink.Port(), kFrameMs, false);
    rig.Store(replaced);
    ASSERT_TRUE(rig.mixer->Init().IsOk());
    ASSERT_TRUE(rig.mixer->Start().IsOk());
    const std::vector<std::pair<std::wstring, std::wstring>> road = {
        {L"Rtp#A", L"Rtp#B"}, {L"Rtp#C", L"Log#L"}, {L"Gen#G", L"Rtp#D"}};
    auto withExtra = road;
    withExtra.emplace_back(L"Rtp#X", L"Rtp#Y");
    ASSERT_TRUE(rig.mixer->UpdateMediaChains(Links(road)).IsOk());
    rig.SetUp(L"Log#L", {Recorder(L"left", records), Recorder(L"right", records)});
    rig.SetUp(L"Gen#G", {SubscriberSetup(Subscriber(L"tone", true, 1, 0.5, 1000))});

    const auto sent = SpeechLikeNoise(size_t(kSeconds * kRate));
    const std::filesystem::path wav = root / "speech.wav";
    ASSERT_TRUE(WriteWav(wav, sent, kChannels));
    const unsigned pt = Network::IRtpIo::AudioFormatToPayloadType(
        media::AudioFormat(AudioCodecType::PCM16Fixed, kRate, kChannels),
        Network::RtpPayloadProtocolVersionMax);
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -re -i '" + wav.string() +
                                "' -c:a pcm_s16le -payload_type " + std::to_string(pt) +
                                " -f rtp 'rtp://127.0.0.1:" + std::to_string(portA) +
                                "?pkt_size=" + std::to_string(12 + kFrameMs * 48 * 2 * 2) + "' >/dev/null";

    std::atomic<uint64_t> cycles{0};
    int rewritten = 0;
    {
        PacedThread cycle(std::chrono::milliseconds(kFrameMs), [&] {
            rig.mixer->Execute();
            ++cycles;
        });
        cycle.WaitRuns(50);
        std::thread rewriter([&] {
            for (int round = 0; round < rewrites; ++round) {
                cycle.WaitRuns(uint64_t(kSeconds * 1000 / kFrameMs / (rewrites + 2)));
                const bool extra = round % 2 == 0;
                EXPECT_TRUE(rig.mixer->UpdateMediaChains(Links(extra ? withExtra : road)).IsOk());
                EXPECT_TRUE(rig.mixer->RemoveDriver(replaced).IsOk());
                replaced =
                    ProxyConfig(L"Rtp#R", round % 2 ? AudioCodecType::PCM16Fixed : AudioCodecType::PCM24Fixed,
                                FreeUdpPort(), sink.Port(), kFrameMs, false);
                rig.Store(replaced);
                EXPECT_TRUE(rig.mixer->StartDriver(replaced).IsOk());
                ++rewritten;
            }
        });
        const int status = std::system(command.c_str());
        rewriter.join();
        EXPECT_EQ(status, 0) << command;
        // A's buffer still holds the stream's last 200 ms.
        cycle.WaitRuns(400 / kFrameMs);
    }
    const uint64_t ran = cycles.load();
    // The recorders close their files.
    rig.SetUp(L"Log#L", {Recorder(L"", records), Recorder(L"", records)});
    outB.Stop();
    outD.Stop();
    EXPECT_EQ(rewritten, rewrites);

    // The relayed stream.
    const auto packetsB = outB.Packets();
    EXPECT_EQ(SequenceBreaks(packetsB), 0u);
    const auto relayed = Samples(packetsB, 2);
    const long lagB = FindLag(relayed, sent);
    ASSERT_GE(lagB, 0);
    const double corrB = Correlation(relayed, sent, lagB), snrB = SnrDb(relayed, sent, lagB);
    EXPECT_GE(corrB, 0.999);
    EXPECT_GE(snrB, 40);
    EXPECT_EQ(WrongSamples(relayed, sent, lagB), 0u);

    // The recordings: one mono 16-bit WAV per subscriber (two if a five-minute boundary fell inside).
    std::vector<float> channel[2];
    const double recorded = double(ran) * kFrameMs / 1000;
    for (int c = 0; c < 2; ++c) {
        const auto files = WavFiles(records / (c == 0 ? "left" : "right"));
        ASSERT_FALSE(files.empty());
        double ffprobeSeconds = 0, soxSeconds = 0;
        for (const auto& file : files) {
            const Probe probe = ProbeFile(file);
            EXPECT_EQ(probe.codec, "pcm_s16le") << file;
            EXPECT_EQ(probe.rate, kRate) << file;
            EXPECT_EQ(probe.channels, 1u) << file;
            ffprobeSeconds += probe.ffprobeSeconds;
            soxSeconds += probe.soxSeconds;
            const auto samples = ReadWav16(file);
            channel[c].insert(channel[c].end(), samples.begin(), samples.end());
        }
        std::printf("subscriber %d: %zu file(s), %.3f s by ffprobe, %.3f s by sox, %.3f s of cycles\n", c,
                    files.size(), ffprobeSeconds, soxSeconds, recorded);
        EXPECT_NEAR(ffprobeSeconds, recorded, 0.1);
        EXPECT_NEAR(soxSeconds, recorded, 0.1);
    }
    std::vector<float> recording;
    for (size_t f = 0; f < std::min(channel[0].size(), channel[1].size()); ++f) {
        recording.push_back(channel[0][f]);
        recording.push_back(channel[1][f]);
    }
    const long lagL = FindLag(recording, sent);
    ASSERT_GE(lagL, 0);
    const double corrL = Correlation(recording, sent, lagL), snrL = SnrDb(recording, sent, lagL);
    EXPECT_GE(corrL, 0.999);
    EXPECT_GE(snrL, 40);
    EXPECT_EQ(WrongSamples(recording, sent, lagL), 0u);

    // The tone, from its first packet on.
    const auto packetsD = outD.Packets();
    EXPECT_EQ(SequenceBreaks(packetsD), 0u);
    const auto tone = Samples(packetsD, 3);
    size_t first = 0;
    while ((first + 1) * kChannels <= tone.size() && tone[first * kChannels] == 0.0f) {
        ++first;
    }
    const size_t frames = tone.size() / kChannels - first;
    const double amplitude =
        Amplitude(Channel(tone, kChannels, 0, first, frames / kRate * kRate), 1000, kRate);
    const double worst = WorstToneResidualDb(tone, first, frames);
    EXPECT_NEAR(amplitude, 0.5, 0.005);
    EXPECT_LT(worst, -80);
    EXPECT_EQ(Rms(Channel(tone, kChannels, 1)), 0.0);
    std::printf("%d rewrites; relayed: %zu packets, lag %.1f ms, correlation %.6f, SNR %.1f dB; recorded: "
                "lag %.1f ms, correlation %.6f, SNR %.1f dB; tone: %zu packets, amplitude %.4f, worst 10-ms "
                "residual %.1f dB\n",
                rewrites, packetsB.size(), lagB * 1000.0 / kRate, corrB, snrB, lagL * 1000.0 / kRate, corrL,
                snrL, packetsD.size(), amplitude, worst);
}

INSTANTIATE_TEST_SUITE_P(Rewrites, MainRoad, testing::Values(0, 10),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("Undisturbed")
                                                    : "Rewritten" + std::to_string(info.param) + "Times";
                         });
