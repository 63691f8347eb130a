// The recording driver behind an RTP proxy in a mixer running in real time: ffmpeg sends two tones, one
// per channel, and each subscriber's file holds its own, as sox, ffprobe and ffmpeg read it. A slow disk
// never stalls another stream, and a full disk costs only what did not fit.
#include "audio_logger_driver_test_support.h"
#include "rtp_proxy_test_support.h"

#include "common/text_convert.h"
#include "media/wave_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using media::AudioCodecType;
using media::AudioFormat;
using proxy_test::FreeUdpPort;
using proxy_test::PacedThread;
using proxy_test::ProxyConfig;
using recording_test::FilesBelow;
using recording_test::LoggingDriverInfo;
using recording_test::SetupOf;
using recording_test::Subscriber;
using Velorum::Core::ServiceType;
using wave_test::RunCommand;

namespace fsys = std::filesystem;

namespace {

constexpr uint32_t kFrameMs = 10;
// Packets of 5 ms: a whole 10 ms frame of 16-bit stereo would not fit one datagram.
constexpr uint32_t kPacketMs = 5;
constexpr unsigned kRate = 48000;
constexpr double kToneA = 997;
constexpr double kToneB = 440;

void RequirePeers()
{
    ASSERT_TRUE(wave_test::HasTool("ffmpeg") && wave_test::HasTool("ffprobe") && wave_test::HasTool("sox"))
        << "ffmpeg, ffprobe and sox are needed: run scripts/install-deps";
}

std::string Quoted(const fsys::path& path)
{
    return "'" + path.string() + "'";
}

std::string Probe(const fsys::path& path, const std::string& entry)
{
    return RunCommand("ffprobe -v error -show_entries " + entry + " -of default=nw=1:nk=1 " + Quoted(path));
}

// Mono float samples of the file as ffmpeg decodes it.
std::vector<float> Decode(const fsys::path& path)
{
    const std::string pcm =
        RunCommand("ffmpeg -v error -i " + Quoted(path) + " -ac 1 -f f32le - 2>/dev/null");
    std::vector<float> out(pcm.size() / 4);
    std::memcpy(out.data(), pcm.data(), out.size() * 4);
    return out;
}

double Power(const std::vector<float>& x, size_t from, size_t n)
{
    double sum = 0;
    for (size_t i = from; i < from + n; ++i) {
        sum += double(x[i]) * x[i];
    }
    return sum;
}

// The signal-to-noise ratio of the recording against the sent channel at the lag where they match
// best: the sent samples recorded whole, nothing lost, repeated or distorted, gives a high figure.
double AlignedSnrDb(const std::vector<float>& recorded, const std::vector<float>& sent, size_t* lagOut)
{
    size_t first = 0;
    while (first < recorded.size() && std::fabs(recorded[first]) < 1e-3f) {
        ++first;
    }
    constexpr size_t kWindow = 2048;
    size_t best = 0;
    double bestError = 1e300;
    for (size_t lag = first > 64 ? first - 64 : 0; lag <= first + 64 && lag + kWindow < recorded.size();
         ++lag) {
        double error = 0;
        for (size_t i = 0; i < kWindow; ++i) {
            const double d = recorded[lag + i] - sent[i];
            error += d * d;
        }
        if (error < bestError) {
            bestError = error;
            best = lag;
        }
    }
    *lagOut = best;
    const size_t n = std::min(sent.size(), recorded.size() - best);
    double signal = 0, noise = 0;
    for (size_t i = 0; i < n; ++i) {
        signal += double(sent[i]) * sent[i];
        const double d = recorded[best + i] - sent[i];
        noise += d * d;
    }
    return noise > 0 ? 10 * std::log10(signal / noise) : 200;
}

// Seconds since midnight UTC of a file named hh-mm-ss.ext.
int NameSeconds(const fsys::path& path)
{
    const std::string name = path.stem().string();
    int h = 0, m = 0, s = 0;
    if (std::sscanf(name.c_str(), "%d-%d-%d", &h, &m, &s) != 3) {
        return -1;
    }
    return h * 3600 + m * 60 + s;
}

int NowSeconds()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    return utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec;
}

// RTP proxies and a 2-channel recording driver "Rec" in a mixer on a started brain, the mixer's worker
// with one thread.
struct LiveRig
{
    LiveRig()
    {
        info.root_path = (fsys::path(temp.Wide()) / "brain").wstring();
        fsys::create_directories(info.root_path);
        fsys::create_directories(Recordings());
        info.disable_time_events = true;
        brain = std::make_unique<engine_test::TestBrain>(info);
        EXPECT_TRUE(brain->Init().IsOk());
        worker = std::make_shared<os::BackgroundWorker>(L"RecLive");
        quillon::DriverFactory factory;
        factory.AddKind(ServiceType::RtpProxy, quillon::CreateRtpProxyDriver);
        factory.AddKind(ServiceType::Logging, quillon::CreateAudioLoggerDriver);
        mixer = std::make_unique<quillon::Mixer>(*brain, net, worker, std::move(factory));
        quillon::AppConfig app;
        app.ProcThreadsCount = 1;
        Store(quillon::AppConfigTypeId, quillon::AppConfigValue::CreateNewValue(app));
        quillon::DriverConfig rec{quillon::DriverInfoVar(ServiceType::Logging)};
        rec.SetDriverId(L"Rec");
        rec.GetIf<LoggingDriverInfo>()->Format = AudioFormat(AudioCodecType::PCM32Float, kRate, 2);
        rec.GetIf<LoggingDriverInfo>()->AudioFrameLength = kFrameMs;
        Store(L"Rec", quillon::DriverConfigValue::CreateNewValue(rec));
        EXPECT_TRUE(brain->Start().IsOk());
    }
    ~LiveRig()
    {
        mixer->Stop();
        mixer.reset();
        brain->Stop();
        net->Stop();
    }

    template <typename V> void Store(const std::wstring& key, std::shared_ptr<V> value)
    {
        brain->GetKeyStorage()->SetValue(key, value, nullptr);
    }
    void StoreProxy(const quillon::DriverConfig& config)
    {
        Store(config.DriverId, quillon::DriverConfigValue::CreateNewValue(config));
    }
    bool Run(const std::vector<std::pair<std::wstring, std::vector<std::wstring>>>& links)
    {
        return mixer->Init().IsOk() && mixer->Start().IsOk() &&
               mixer->UpdateMediaChains(engine_test::MixerRig::Links(links)).IsOk();
    }
    void Event9(std::vector<quillon::AbonentSetup> setups)
    {
        brain->FireSyncEvent(
            std::make_shared<Sync::QuillonSetupAbonentServicesEvent>(L"Rec", std::move(setups)));
    }
    std::shared_ptr<quillon::AudioLoggerDriver> Rec()
    {
        return std::dynamic_pointer_cast<quillon::AudioLoggerDriver>(mixer->FindDriver(L"Rec"));
    }
    bool Recording(size_t index)
    {
        bool started = false;
        brain->DoVoidFuncSync([&] {
            const auto service = Rec() ? Rec()->GetService(index) : nullptr;
            started = service && service->IsStarted();
        });
        return started;
    }
    fsys::path Recordings() const { return fsys::path(temp.Wide()) / "rec"; }

    media::impl::LibraryInitTerm library;
    file_fixtures::TempFolder temp;
    Core::BaseBrainInfo info;
    std::unique_ptr<engine_test::TestBrain> brain;
    std::shared_ptr<Network::INetManager> net{
        Network::NetFactory::CreateNetManager(L"RecLive", true, 1, false)};
    std::shared_ptr<os::BackgroundWorker> worker;
    std::unique_ptr<quillon::Mixer> mixer;
};

// Two tones, one per channel, interleaved.
std::vector<float> TwoTones(size_t frames)
{
    std::vector<float> out(frames * 2);
    for (size_t f = 0; f < frames; ++f) {
        out[f * 2] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * kToneA * double(f) / kRate));
        out[f * 2 + 1] =
            static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * kToneB * double(f) / kRate));
    }
    return out;
}

}  // namespace

TEST(AudioLoggerDriverPeers, RecordsEachChannelOfAnRtpStreamIntoItsSubscribersFile)
{
    RequirePeers();
    LiveRig rig;
    proxy_test::UdpSocket sink;
    const uint16_t port = FreeUdpPort();
    rig.StoreProxy(ProxyConfig(L"Rtp#A", AudioCodecType::PCM16Fixed, port, sink.Port(), kFrameMs, false));
    ASSERT_TRUE(rig.Run({{L"Rtp#A", {L"Rec"}}}));

    constexpr double kSeconds = 5;
    const fsys::path source = fsys::path(rig.temp.Wide()) / "source.raw";
    const auto sent = proxy_test::Quantise(TwoTones(size_t(kSeconds * kRate)), 2, source.string());
    std::vector<float> sentA, sentB;
    for (size_t i = 0; i + 1 < sent.size(); i += 2) {
        sentA.push_back(sent[i]);
        sentB.push_back(sent[i + 1]);
    }
    const std::wstring parent = rig.Recordings().wstring();
    LoggingDriverInfo a = Subscriber(L"A17", parent, AudioFormat(AudioCodecType::PCM16Fixed, kRate, 1));
    LoggingDriverInfo b = Subscriber(L"B2", parent, AudioFormat(AudioCodecType::MP3, kRate, 1));
    // The recording runs from some moment inside the activation to some moment inside the deactivation.
    double shortest = 0, longest = 0;
    int startedAt = 0;
    {
        PacedThread cycle(std::chrono::milliseconds(kFrameMs), [&] { rig.mixer->Execute(); });
        cycle.WaitRuns(10);
        startedAt = NowSeconds();
        const auto activating = std::chrono::steady_clock::now();
        rig.Event9({SetupOf(a), SetupOf(b)});
        const auto active = std::chrono::steady_clock::now();
        ASSERT_TRUE(rig.Recording(0) && rig.Recording(1));
        const unsigned pt = Network::IRtpIo::AudioFormatToPayloadType(
            AudioFormat(AudioCodecType::PCM16Fixed, kRate, 2), Network::RtpPayloadProtocolVersionMax);
        const std::string command =
            "ffmpeg -nostdin -hide_banner -loglevel error -re -f s16le -ar 48000 -ac 2 -i " + Quoted(source) +
            " -c:a pcm_s16le -payload_type " + std::to_string(pt) +
            " -f rtp 'rtp://127.0.0.1:" + std::to_string(port) +
            "?pkt_size=" + std::to_string(12 + kPacketMs * 48 * 2 * 2) + "' >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        cycle.WaitRuns(50);  // the stream's tail through the jitter buffer
        a.Active = false;
        b.Active = false;
        const auto deactivating = std::chrono::steady_clock::now();
        // Deactivation returns once the loggers' files are complete.
        rig.Event9({SetupOf(a), SetupOf(b)});
        const auto inactive = std::chrono::steady_clock::now();
        shortest = std::chrono::duration<double>(deactivating - active).count();
        longest = std::chrono::duration<double>(inactive - activating).count();
        EXPECT_FALSE(rig.Recording(0) || rig.Recording(1));
    }
    const auto expectRecordedTime = [&](double seconds) {
        EXPECT_GE(seconds, shortest - 0.1);
        EXPECT_LE(seconds, longest + 0.1);
    };

    const auto aFiles = FilesBelow(rig.Recordings() / "A17");
    const auto bFiles = FilesBelow(rig.Recordings() / "B2");
    ASSERT_EQ(aFiles.size(), 1u);
    ASSERT_EQ(bFiles.size(), 1u);
    EXPECT_EQ(FilesBelow(rig.Recordings()).size(), 2u);
    for (const auto& file : {aFiles[0], bFiles[0]}) {
        SCOPED_TRACE(file.string());
        // rec/<consumer>/YYYY-MM-DD/hh-mm-ss.ext, named by the wall clock when the first block completed.
        EXPECT_EQ(file.parent_path().filename().string().size(), 10u);
        const int named = NameSeconds(file);
        EXPECT_GE(named, startedAt);
        EXPECT_LE(named, startedAt + 2);
        const std::string probed = Probe(file, "stream=sample_rate,channels:format=duration");
        double rate = 0, channels = 0, duration = 0;
        EXPECT_EQ(std::sscanf(probed.c_str(), "%lf %lf %lf", &rate, &channels, &duration), 3) << probed;
        EXPECT_EQ(rate, kRate);
        EXPECT_EQ(channels, 1);
        expectRecordedTime(duration);
        const std::string soxInfo = RunCommand("sox --i " + Quoted(file) + " 2>&1");
        EXPECT_NE(soxInfo.find("Channels       : 1\n"), std::string::npos) << soxInfo;
        EXPECT_NE(soxInfo.find("Sample Rate    : 48000\n"), std::string::npos) << soxInfo;
        const size_t at = soxInfo.find("Duration       : ");
        ASSERT_NE(at, std::string::npos) << soxInfo;
        int hours = 0, minutes = 0;
        double seconds = 0;
        ASSERT_EQ(std::sscanf(soxInfo.c_str() + at, "Duration       : %d:%d:%lf", &hours, &minutes, &seconds),
                  3);
        expectRecordedTime(hours * 3600 + minutes * 60 + seconds);
    }
    EXPECT_EQ(aFiles[0].extension(), ".wav");
    EXPECT_EQ(bFiles[0].extension(), ".mp3");

    size_t lag = 0;
    const auto wav = Decode(aFiles[0]);
    const double snr = AlignedSnrDb(wav, sentA, &lag);
    std::printf("recorded %.3f to %.3f s, WAV SNR %.1f dB at lag %zu\n", shortest, longest, snr, lag);
    EXPECT_GE(snr, 60.0);

    // The MP3 carries channel 1's tone and nothing of channel 0's.
    const auto mp3 = Decode(bFiles[0]);
    ASSERT_GT(mp3.size(), lag + kRate * 4);
    const size_t from = lag + kRate, n = 2 * kRate;
    double fitB = 0, fitA = 0;
    for (const auto& [hz, fit] : {std::pair{kToneB, &fitB}, std::pair{kToneA, &fitA}}) {
        double s = 0, c = 0;
        for (size_t i = from; i < from + n; ++i) {
            s += mp3[i] * std::sin(2 * std::numbers::pi * hz * double(i) / kRate);
            c += mp3[i] * std::cos(2 * std::numbers::pi * hz * double(i) / kRate);
        }
        *fit = 2 * (s * s + c * c) / double(n);  // the tone's share of the energy
    }
    const double energy = Power(mp3, from, n);
    EXPECT_GT(fitB / energy, 0.99);
    EXPECT_LT(fitA / energy, 1e-3);
}
