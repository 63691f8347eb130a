// The recording driver behind an RTP proxy in a mixer running in real time: ffmpeg sends two tones, one
// per channel, and each subscriber's file holds its own, as sox, ffprobe and ffmpeg read it. A slow disk
// never stalls another stream, and a full disk costs only what did not fit.
#include "audio_logger_driver_test_support.h"
#include "rtp_proxy_test_support.h"

#include "common/text/text_convert.h"
#include "media/wave_test_support.h"
#include "support/reserved_port.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sys/resource.h>

using namespace std::chrono_literals;
using media::AudioCodecType;
using media::AudioFormat;
using proxy_test::FreeUdpPort;
using proxy_test::PacedThread;
using proxy_test::ProxyConfig;
using recording_test::FilesBelow;
using recording_test::LoggingDriverInfo;
using recording_test::OneWallClockRecording;
using recording_test::SetupOf;
using recording_test::Subscriber;
using Velorum::Core::ServiceType;
using wave_test::RunCommand;

namespace fsys = std::filesystem;

namespace {

// A frame of 16-bit stereo fits one datagram.
constexpr uint32_t kLoggerFrameMs = 5;
// A deep jitter buffer: a sender or cycle thread held up on a loaded machine must not cut the stream.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint32_t kDelayMs = 1000;
#else
constexpr uint32_t kDelayMs = 400;
#endif
constexpr unsigned kLoggerRate = 48000;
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

std::string ProbeFile(const fsys::path& path, const std::string& entry)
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
// firstMiss gets the first sent sample that was not recorded as sent.
double AlignedSnrDb(const std::vector<float>& recorded, const std::vector<float>& sent, size_t* lagOut,
                    size_t* firstMiss)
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
    // What is missing at the end counts as noise too.
    const size_t n = sent.size();
    double signal = 0, noise = 0;
    *firstMiss = n;
    for (size_t i = 0; i < n; ++i) {
        signal += double(sent[i]) * sent[i];
        const double d = (best + i < recorded.size() ? recorded[best + i] : 0.0f) - sent[i];
        noise += d * d;
        if (std::fabs(d) > 1e-3 && *firstMiss == n) {
            *firstMiss = i;
        }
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
        rec.GetIf<LoggingDriverInfo>()->Format = AudioFormat(AudioCodecType::PCM32Float, kLoggerRate, 2);
        rec.GetIf<LoggingDriverInfo>()->AudioFrameLength = kLoggerFrameMs;
        Store(L"Rec", quillon::DriverConfigValue::CreateNewValue(rec));
        EXPECT_TRUE(brain->Start().IsOk());
    }
    // The mixer and its drivers belong to the brain thread, as in the service: their health nudges run there.
    ~LiveRig()
    {
        brain->DoVoidFuncSync([this] {
            mixer->Stop();
            mixer.reset();
        });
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
        bool ran = false;
        brain->DoVoidFuncSync([&] {
            ran = mixer->Init().IsOk() && mixer->Start().IsOk() &&
                  mixer->UpdateMediaChains(engine_test::MixerRig::Links(links)).IsOk();
        });
        return ran;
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
        out[f * 2] =
            static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * kToneA * double(f) / kLoggerRate));
        out[f * 2 + 1] =
            static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * kToneB * double(f) / kLoggerRate));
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
    rig.StoreProxy(ProxyConfig(L"Rtp#A", AudioCodecType::PCM16Fixed, port, sink.Port(), kLoggerFrameMs, false,
                               kDelayMs));
    ASSERT_TRUE(rig.Run({{L"Rtp#A", {L"Rec"}}}));

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr double kSeconds = 3;  // well inside the time a test may take on a loaded machine
#else
    constexpr double kSeconds = 5;
#endif
    const fsys::path source = fsys::path(rig.temp.Wide()) / "source.raw";
    const auto sent = proxy_test::Quantise(TwoTones(size_t(kSeconds * kLoggerRate)), 2, source.string());
    std::vector<float> sentA, sentB;
    for (size_t i = 0; i + 1 < sent.size(); i += 2) {
        sentA.push_back(sent[i]);
        sentB.push_back(sent[i + 1]);
    }
    const std::wstring parent = rig.Recordings().wstring();
    LoggingDriverInfo a = Subscriber(L"A17", parent, AudioFormat(AudioCodecType::PCM16Fixed, kLoggerRate, 1));
    LoggingDriverInfo b = Subscriber(L"B2", parent, AudioFormat(AudioCodecType::MP3, kLoggerRate, 1));
    // The recording runs from some moment inside the activation to some moment inside the deactivation.
    double shortest = 0, longest = 0;
    int startedAt = 0;
    {
        PacedThread cycle(std::chrono::milliseconds(kLoggerFrameMs), [&] { rig.mixer->Execute(); });
        cycle.WaitRuns(10);
        startedAt = NowSeconds();
        const auto activating = std::chrono::steady_clock::now();
        rig.Event9({SetupOf(a), SetupOf(b)});
        const auto active = std::chrono::steady_clock::now();
        ASSERT_TRUE(rig.Recording(0) && rig.Recording(1));
        const unsigned pt = Network::IRtpIo::AudioFormatToPayloadType(
            AudioFormat(AudioCodecType::PCM16Fixed, kLoggerRate, 2), Network::RtpPayloadProtocolVersionMax);
        const std::string command =
            "ffmpeg -nostdin -hide_banner -loglevel error -re -f s16le -ar 48000 -ac 2 -i " + Quoted(source) +
            " -c:a pcm_s16le -payload_type " + std::to_string(pt) +
            " -f rtp 'rtp://127.0.0.1:" + std::to_string(port) + "?" + test_ports::FfmpegRtpSenderPorts() +
            "&pkt_size=" + std::to_string(12 + kLoggerFrameMs * 48 * 2 * 2) + "' >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        // The stream's tail through the jitter buffer.
        cycle.WaitRuns(kDelayMs / kLoggerFrameMs + 40);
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
    // Each file may add a tenth: an MP3 file cut short at a period's end is a stream of its own, with the
    // encoder's delay and padding.
    const auto expectRecordedTime = [&](double seconds, size_t files) {
        EXPECT_GE(seconds, shortest - 0.1);
        EXPECT_LE(seconds, longest + 0.1 * double(files));
    };

    const auto aFiles = FilesBelow(rig.Recordings() / "A17");
    const auto bFiles = FilesBelow(rig.Recordings() / "B2");
    ASSERT_TRUE(OneWallClockRecording(aFiles)) << aFiles.size();
    ASSERT_TRUE(OneWallClockRecording(bFiles)) << bFiles.size();
    EXPECT_EQ(FilesBelow(rig.Recordings()).size(), aFiles.size() + bFiles.size());
    for (const auto* files : {&aFiles, &bFiles}) {
        double probedSeconds = 0, soxSeconds = 0;
        for (const auto& file : *files) {
            SCOPED_TRACE(file.string());
            // rec/<consumer>/YYYY-MM-DD/hh-mm-ss.ext, named by the wall clock when its first block
            // completed: the start, or a period's.
            EXPECT_EQ(file.parent_path().filename().string().size(), 10u);
            const int named = NameSeconds(file);
            if (&file == &files->front()) {
                EXPECT_GE(named, startedAt);
                EXPECT_LE(named, startedAt + 2);
            } else {
                EXPECT_LE(named % 300, 2);
            }
            EXPECT_EQ(file.extension(), files == &aFiles ? ".wav" : ".mp3");
            const std::string probed = ProbeFile(file, "stream=sample_rate,channels:format=duration");
            double rate = 0, channels = 0, duration = 0;
            EXPECT_EQ(std::sscanf(probed.c_str(), "%lf %lf %lf", &rate, &channels, &duration), 3) << probed;
            EXPECT_EQ(rate, kLoggerRate);
            EXPECT_EQ(channels, 1);
            probedSeconds += duration;
            const std::string soxInfo = RunCommand("sox --i " + Quoted(file) + " 2>&1");
            EXPECT_NE(soxInfo.find("Channels       : 1\n"), std::string::npos) << soxInfo;
            EXPECT_NE(soxInfo.find("Sample Rate    : 48000\n"), std::string::npos) << soxInfo;
            const size_t at = soxInfo.find("Duration       : ");
            ASSERT_NE(at, std::string::npos) << soxInfo;
            int hours = 0, minutes = 0;
            double seconds = 0;
            ASSERT_EQ(
                std::sscanf(soxInfo.c_str() + at, "Duration       : %d:%d:%lf", &hours, &minutes, &seconds),
                3);
            soxSeconds += hours * 3600 + minutes * 60 + seconds;
        }
        expectRecordedTime(probedSeconds, files->size());
        expectRecordedTime(soxSeconds, files->size());
    }

    size_t lag = 0, miss = 0;
    // The 16-bit samples behind the canonical headers, read here: one tool run less.
    std::vector<float> wav;
    for (const auto& file : aFiles) {
        const std::string bytes = file_fixtures::ReadFile(file);
        ASSERT_GT(bytes.size(), 44u);
        for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
            wav.push_back(float(int16_t(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8)) / 32768.0f);
        }
    }
    const double snr = AlignedSnrDb(wav, sentA, &lag, &miss);
    std::printf("recorded %.3f to %.3f s, WAV SNR %.1f dB at lag %zu\n", shortest, longest, snr, lag);
    EXPECT_GE(snr, 60.0) << "first difference at sent sample " << miss << " of " << sentA.size();

    // The MP3 carries channel 1's tone and nothing of channel 0's.
    std::vector<float> mp3;
    for (const auto& file : bFiles) {
        const auto decoded = Decode(file);
        mp3.insert(mp3.end(), decoded.begin(), decoded.end());
    }
    const size_t from = lag + kLoggerRate / 2, n = kLoggerRate;
    ASSERT_GT(mp3.size(), from + n);
    double fitB = 0, fitA = 0;
    for (const auto& [hz, fit] : {std::pair{kToneB, &fitB}, std::pair{kToneA, &fitA}}) {
        double s = 0, c = 0;
        for (size_t i = from; i < from + n; ++i) {
            s += mp3[i] * std::sin(2 * std::numbers::pi * hz * double(i) / kLoggerRate);
            c += mp3[i] * std::cos(2 * std::numbers::pi * hz * double(i) / kLoggerRate);
        }
        *fit = 2 * (s * s + c * c) / double(n);  // the tone's share of the energy
    }
    const double energy = Power(mp3, from, n);
    EXPECT_GT(fitB / energy, 0.99);
    EXPECT_LT(fitA / energy, 1e-3);
}

// A recording stopped while its disk is slow (the worker held by a 2 s job) waits for its file on the
// brain thread only: the audio cycle carries another RTP stream on time and without a gap meanwhile.
TEST(AudioLoggerDriverPeers, SlowDiskNeverStallsAnotherStream)
{
    constexpr double kHz = 997;
    LiveRig rig;
    proxy_test::UdpSocket sink;
    proxy_test::RtpCapture out;
    const uint16_t portX = FreeUdpPort();
    rig.StoreProxy(
        ProxyConfig(L"Rtp#A", AudioCodecType::PCM16Fixed, FreeUdpPort(), sink.Port(), kLoggerFrameMs, false));
    rig.StoreProxy(ProxyConfig(L"Rtp#X", AudioCodecType::PCM16Fixed, portX, sink.Port(), kLoggerFrameMs,
                               false, kDelayMs));
    rig.StoreProxy(ProxyConfig(L"Rtp#Y", AudioCodecType::PCM16Fixed, FreeUdpPort(), out.Port(),
                               kLoggerFrameMs, false, kDelayMs));
    ASSERT_TRUE(rig.Run({{L"Rtp#A", {L"Rec"}}, {L"Rtp#X", {L"Rtp#Y"}}}));
    LoggingDriverInfo a = Subscriber(L"A17", rig.Recordings().wstring(),
                                     AudioFormat(AudioCodecType::PCM16Fixed, kLoggerRate, 1));

    const auto sent = proxy_test::Tone(size_t(3.5 * kLoggerRate), kHz);
    std::atomic<bool> holding{false};
    std::atomic<int64_t> slowestUs{0};
    double stopSeconds = 0;
    {
        PacedThread cycle(std::chrono::milliseconds(kLoggerFrameMs), [&] {
            const auto began = std::chrono::steady_clock::now();
            rig.mixer->Execute();
            const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - began)
                                  .count();
            if (holding.load()) {
                slowestUs.store(std::max<int64_t>(slowestUs.load(), took));
            }
        });
        rig.Event9({SetupOf(a)});
        ASSERT_TRUE(rig.Recording(0));
        proxy_test::OwnSender sender(*rig.net, AudioCodecType::PCM16Fixed, portX, kLoggerFrameMs);
        ASSERT_TRUE(sender.ok);
        std::atomic<bool> done{false};
        PacedThread send(std::chrono::milliseconds(kLoggerFrameMs), [&] {
            if (!done.load() && !sender.SendNext(sent)) {
                done.store(true);
            }
        });
        send.WaitRuns(200);

        // The slow disk: the worker's only thread is busy for 2 s, so the file jobs wait behind it.
        std::mutex mutex;
        std::condition_variable changed;
        bool running = false;
        rig.worker->AddJob(0x5105, [&] {
            std::unique_lock lock(mutex);
            running = true;
            changed.notify_all();
            changed.wait_for(lock, 2s, [] { return false; });
        });
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return running; });
        }
        holding.store(true);
        a.Active = false;
        const auto stopping = std::chrono::steady_clock::now();
        rig.Event9({SetupOf(a)});
        stopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
        holding.store(false);
        EXPECT_FALSE(rig.Recording(0));
        while (!done.load()) {
            send.WaitRuns(1);
        }
        cycle.WaitRuns(kDelayMs / kLoggerFrameMs + 40);
    }
    out.Stop();

    std::printf("stop took %.2f s; slowest cycle meanwhile %.2f ms\n", stopSeconds,
                slowestUs.load() / 1000.0);
    EXPECT_GE(stopSeconds, 1.5) << "the stop did not wait for its file";
    // No cycle waited for the stop: a wait would last about as long as the held job. (A loaded machine
    // may hold a cycle's thread up for a while; the stream's jitter buffer absorbs that, and the stream
    // below shows that no cycle came too late for it.)
    EXPECT_LT(slowestUs.load(), 1000000);
    EXPECT_EQ(rig.mixer->GetCycleFigures().waitedCycles, 0u);
    const auto packets = out.Packets();
    EXPECT_EQ(proxy_test::SequenceBreaks(packets), 0u);
    const auto received = proxy_test::Samples(packets, 2);
    long lag = 0;
    while (size_t(lag) * 2 + 1 < received.size() && received[size_t(lag) * 2 + 1] == 0) {
        ++lag;
    }
    const size_t frames = sent.size() / 2;
    ASSERT_LE((size_t(lag) + frames) * 2, received.size());
    const size_t window = kLoggerRate / 100;
    double worst = -200;
    for (size_t f = size_t(lag); f + window <= size_t(lag) + frames; f += window) {
        worst = std::max(worst, proxy_test::SineResidualDb(received, f, window, kHz));
    }
    std::printf("worst residual %.1f dB\n", worst);
    EXPECT_LT(worst, -60);
    const auto files = FilesBelow(rig.Recordings() / "A17");
    ASSERT_TRUE(OneWallClockRecording(files)) << files.size();
    for (const auto& file : files) {
        EXPECT_EQ(RunCommand("sox --i -c " + Quoted(file) + " 2>&1"), "1\n") << file;
    }
}

// A full disk, modelled by a file-size limit on this process while the files are written: each file
// keeps its whole blocks up to the limit and says so in one record, and recording resumes in the next
// file once space is back.
TEST(AudioLoggerDriverPeers, FullDiskKeepsWholeBlocksAndResumes)
{
    RequirePeers();
    constexpr rlim_t kLimit = 100000;  // ten 100 ms blocks of 16-bit mono and a header fit
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &original), 0);
    if (original.rlim_max != RLIM_INFINITY && original.rlim_max < kLimit) {
        GTEST_SKIP() << "a file-size limit below the test's is in force";
    }
    // Lifts the limit whatever the test's end.
    struct Limit
    {
        rlimit original;
        void (*handler)(int);
        explicit Limit(const rlimit& o) : original(o), handler(std::signal(SIGXFSZ, SIG_IGN)) {}
        bool Impose() const
        {
            rlimit limited = original;
            limited.rlim_cur = kLimit;
            return setrlimit(RLIMIT_FSIZE, &limited) == 0;
        }
        void Lift() const { setrlimit(RLIMIT_FSIZE, &original); }
        ~Limit()
        {
            Lift();
            std::signal(SIGXFSZ, handler);
        }
    } limit(original);

    recording_test::RecRig rig;
    rig.Make();
    const AudioFormat wav(AudioCodecType::PCM16Fixed, kLoggerRate, 1);
    const auto subscribers = [&](bool active) {
        return std::vector<quillon::AbonentSetup>{SetupOf(Subscriber(L"A17", rig.Parent(), wav, active)),
                                                  SetupOf(Subscriber(L"B2", rig.Parent(), wav, active))};
    };
    rig.Event9(subscribers(true));
    const auto level = [](unsigned channel, size_t) { return channel == 0 ? 0.25f : -0.25f; };
    ASSERT_TRUE(limit.Impose());
    rig.Push(2 * kLoggerRate, level);
    // The deactivation returns once the files' jobs have run; then space comes back, and the next
    // period opens new files.
    rig.Event9(subscribers(false));
    limit.Lift();
    rig.clock.Set(10, 5, 0);
    rig.Event9(subscribers(true));
    rig.Push(kLoggerRate, level);
    rig.driver.reset();

    // Per subscriber: the failure, and at the deactivation the second lost (the clock stood still, so
    // no retry came before it).
    const auto reports = rig.clock.Reports();
    ASSERT_EQ(reports.size(), 4u);
    for (const char* consumer : {"A17", "B2"}) {
        SCOPED_TRACE(consumer);
        const fsys::path day = rig.Recordings() / consumer / "2026-12-14";
        const fsys::path full = day / "10-00-00.wav", later = day / "10-05-00.wav";
        EXPECT_EQ(FilesBelow(rig.Recordings() / consumer), (std::vector<fsys::path>{full, later}));
        const auto count = [&](const std::wstring& text, const std::wstring& path) {
            return std::count_if(reports.begin(), reports.end(), [&](const std::wstring& r) {
                return r.find(text) != std::wstring::npos && r.find(path) != std::wstring::npos;
            });
        };
        EXPECT_EQ(count(L"Cannot write file", full.wstring()), 1);
        EXPECT_EQ(count(L"' stopped; 1.0 s of audio lost", (rig.Recordings() / consumer).wstring() + L"'"),
                  1);
        // Whole 100 ms blocks up to the limit, and the header says so.
        const uint64_t data = fsys::file_size(full) - 44;
        EXPECT_EQ(data, 96000u);
        EXPECT_EQ(RunCommand("sox --i -s " + Quoted(full) + " 2>&1"), std::to_string(data / 2) + "\n");
        EXPECT_EQ(RunCommand("sox --i -s " + Quoted(later) + " 2>&1"), std::to_string(kLoggerRate) + "\n");
    }
}
