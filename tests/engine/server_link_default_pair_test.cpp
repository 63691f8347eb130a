// The service's default pair, a server link driver feeding a recording driver, in a mixer running in
// real time against a test server: the server streams a tone per channel and asks two subscribers to
// record; their WAV files hold their channels.
#include "audio_logger_driver_test_support.h"
#include "server_link_test_support.h"

#include "engine/audio_logger_driver.h"
#include "engine/messages/service_setup_message.h"
#include "media/library_init.h"
#include "media/wave_test_support.h"
#include "rtp_relay_support.h"
#include "service/factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace link_test;
using Role = Redundancy::RedundancyRole;
using recording_test::FilesBelow;
using recording_test::OneWallClockRecording;
using Velorum::Core::ServiceType;

namespace fsys = std::filesystem;

namespace {

// The sender and the checks share this set, so each recording is measured against Hz(channel) of
// the very signal that was streamed.
const ToneSet kServerTones{300, 110};

// The 16-bit mono samples of a WAV file, scaled to [-1, 1).
std::vector<float> WavSamples(const fsys::path& path)
{
    // A header that can't be read, or one that leaves position at UINT64_MAX, gives no samples.
    // The file then adds nothing to the joined recording, and the length check in the test notices
    // the shortfall.
    RIFF::AudioFileInfo info;
    uint64_t position = 0;
    if (!wave_test::ReadHeader(path.string(), info, &position) || position == UINT64_MAX) {
        return {};
    }
    std::ifstream file(path, std::ios::binary);
    file.seekg(std::streamoff(position));
    // Everything from position to the end of the file is taken as 2-byte samples: 96044 bytes with
    // position 44 give 48000. This relies on a finished file with nothing behind its samples.
    std::vector<int16_t> raw((fsys::file_size(path) - position) / 2);
    file.read(reinterpret_cast<char*>(raw.data()), std::streamsize(raw.size() * 2));
    std::vector<float> out(raw.size());
    std::transform(raw.begin(), raw.end(), out.begin(), [](int16_t v) { return float(v / 32768.0); });
    return out;
}

}  // namespace

TEST(ServerLinkDefaultPair, SubscribersRecordTheirChannelsOfTheServersStream)
{
    // Declared first, so it is destroyed last, after the brain, the net manager and the mixer.
    media::impl::LibraryInitTerm library;
    FakeServer server({L"127.0.0.1", L"127.0.0.2"}, false);
    ASSERT_TRUE(server.ok);
    file_fixtures::TempFolder temp;
    const fsys::path recordings = fsys::path(temp.Wide()) / "rec";
    fsys::create_directories(recordings);
    Core::BaseBrainInfo info;
    info.root_path = (fsys::path(temp.Wide()) / "brain").wstring();
    fsys::create_directories(info.root_path);
    info.disable_time_events = true;
    PipeBrain brain(info);
    ASSERT_TRUE(brain.Init().IsOk());
    std::shared_ptr<Network::INetManager> net(Network::NetFactory::CreateNetManager(L"Pair", true, 1, false));

    // The pair the service makes from its settings: 16 float channels at the settings' rate and cycle.
    quillon::AppConfig app;
    app.AppServiceType = ServiceType::Logging;
    app.ProcThreadsCount = 1;
    // The stream sent below has 16 channels written out as a number, so a changed default stops
    // the test here and not in a later tone check.
    ASSERT_EQ(app.Channels, 16u);
    const unsigned rate = app.AudioSampleRate;
    const quillon::Factory::VelorumService pair = quillon::Factory::CreateVelorumService(app);
    ASSERT_TRUE(pair.velorum && pair.service && pair.mixer);
    auto* link = pair.velorum->GetIf<quillon::VelorumDriverInfo>();
    link->SelfIpAddr1 = L"127.0.0.1";
    link->SelfIpAddr2.clear();
    link->SelfRtpPort = proxy_test::FreeUdpPort();
    // The A addresses are the two the test server was given; with the B pair empty, that server is
    // the one the link is configured for.
    link->ServerIpAddrA1 = L"127.0.0.1";
    link->ServerIpAddrA2 = L"127.0.0.2";
    link->ServerTcpPortA = server.port;
    link->ServerSecureTcpA = false;
    link->ServerIpAddrB1.clear();
    link->ServerIpAddrB2.clear();
    pair.service->GetIf<quillon::LoggingDriverInfo>()->ParentPath = recordings.wstring();
    const std::wstring linkId = pair.velorum->DriverId;

    auto worker = std::make_shared<os::BackgroundWorker>(L"Pair");
    quillon::DriverFactory factory;
    factory.AddKind(ServiceType::Velorum, quillon::CreateVelorumDriver);
    factory.AddKind(ServiceType::Logging, quillon::CreateAudioLoggerDriver);
    auto mixer = std::make_unique<quillon::Mixer>(brain, net, worker, std::move(factory));
    Storage::IKeyStorage& storage = *brain.GetKeyStorage();
    // The settings and both driver configurations are stored under their ids before the brain
    // starts and before the mixer is initialised.
    storage.SetValue(quillon::AppConfigTypeId, quillon::AppConfigValue::CreateNewValue(app), nullptr);
    storage.SetValue(pair.velorum->DriverId, pair.velorum, nullptr);
    storage.SetValue(pair.service->DriverId, pair.service, nullptr);
    ASSERT_TRUE(brain.Start().IsOk());
    // The mixer is set up, stopped and destroyed through the brain's synchronous call, while
    // Execute runs on the paced thread. The checks inside are EXPECT because an ASSERT would
    // return from the lambda alone.
    ASSERT_TRUE(brain.DoVoidFuncSync([&] {
        EXPECT_TRUE(mixer->Init().IsOk());
        EXPECT_TRUE(mixer->Start().IsOk());
        EXPECT_TRUE(mixer->UpdateMediaChains(pair.mixer).IsOk());
    }));

    {
        ServerRtp rtp(*net, L"127.0.0.1");
        // Leaving this block, even through a failed ASSERT, joins the thread, so no Execute is
        // running when the mixer declared outside is destroyed.
        proxy_test::PacedThread cycle(std::chrono::milliseconds(app.AudioCycleTime),
                                      [&] { mixer->Execute(); });
        ASSERT_TRUE(server.WaitCount(L"login", 1));
        ASSERT_TRUE(server.WaitAccepted(2));

        Peer::JsonMsgBasicConnect connect;
        connect.rtpPort = rtp.port;
        connect.redundRole = Role::A;
        connect.samplingRate = rate;
        connect.rtpDelay = 60;
        connect.rtpDelayMax = 200;
        ASSERT_TRUE(server.Post(connect));
        const auto driver = std::dynamic_pointer_cast<quillon::VelorumDriver>(mixer->FindDriver(linkId));
        ASSERT_TRUE(driver);
        // The poll gives up after 5 s without failing by itself; the ASSERT behind it decides.
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (!driver->IsRtpRunning() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(driver->IsRtpRunning());
        ASSERT_TRUE(rtp.StartSending(media::AudioFormat(media::AudioCodecType::PCM32Float, rate, 16), 5,
                                     kServerTones, link->SelfRtpPort));
        // At the pace where 2000 runs make two seconds, 300 runs are 0.3 s.
        cycle.WaitRuns(300);  // past the receive queue's fill

        // Subscribers 0 and 5 record 16-bit WAV; the others stay idle.
        Network::Quillon::JsonMsgMediaServiceSetup setup;
        setup.DeviceId = linkId;
        // The position in the list stands for the channel: the checks below expect channel 0 in S0
        // and channel 5 in S5.
        for (unsigned i = 0; i < 6; ++i) {
            quillon::AbonentSetup abonent(ServiceType::Logging);
            abonent.ConsumerId = L"S" + std::to_wstring(i);
            auto* settings = abonent.Settings.GetIf<quillon::LoggingDriverInfo>();
            settings->ConsumerId = abonent.ConsumerId;
            settings->ParentPath = recordings.wstring();
            // WavSamples reads 16-bit mono, so this format and that function must change together.
            settings->Format = media::AudioFormat(media::AudioCodecType::PCM16Fixed, rate, 1);
            settings->Active = i == 0 || i == 5;
            settings->LocalTime = false;
            setup.Abonents.push_back(abonent);
        }
        ASSERT_TRUE(server.Post(setup));
        const auto recording = std::chrono::steady_clock::now() + 10s;
        // The wait watches S5 alone, the last in the list; S0 must have its file by the time S5
        // does.
        while (FilesBelow(recordings / "S5").empty() && std::chrono::steady_clock::now() < recording) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_FALSE(FilesBelow(recordings / "S0").empty());
        ASSERT_FALSE(FilesBelow(recordings / "S5").empty());
        cycle.WaitRuns(2000);  // two seconds of recording

        // Stopping the recording completes the files.
        for (auto& abonent : setup.Abonents) {
            abonent.Settings.GetIf<quillon::LoggingDriverInfo>()->Active = false;
        }
        // The same message goes out again with each subscriber inactive. The empty synchronous
        // call and 20 more mixer steps leave time for the stop to take effect while Execute still
        // runs.
        ASSERT_TRUE(server.Post(setup));
        ASSERT_TRUE(brain.DoVoidFuncSync([] {}));
        cycle.WaitRuns(20);
        // The cycle ends before the mixer is stopped, so Execute can't run during or after Stop.
        cycle.Stop();
        ASSERT_TRUE(brain.DoVoidFuncSync([&] { mixer->Stop(); }));
    }

    // S1 was in the setup but inactive, so it must leave no file.
    EXPECT_TRUE(FilesBelow(recordings / "S1").empty());
    for (unsigned channel : {0u, 5u}) {
        const auto files = FilesBelow(recordings / ("S" + std::to_string(channel)));
        ASSERT_TRUE(OneWallClockRecording(files)) << channel << ": " << files.size();
        std::vector<float> samples;
        // A recording may span several files; their samples are joined in the order FilesBelow
        // lists them.
        for (const auto& file : files) {
            const std::vector<float> part = WavSamples(file);
            samples.insert(samples.end(), part.begin(), part.end());
        }
        // More than one second is required, which also keeps the unsigned subtraction below from
        // wrapping: 96000 samples at 48000 Hz put the last second at 48000.
        ASSERT_GT(samples.size(), size_t(rate)) << channel;
        // The whole last second as one fit, and as the median of 10 ms windows.
        const size_t from = samples.size() - rate;
        // This figure is printed for diagnosis; the pass mark below applies to the windowed
        // median.
        const double whole = ToneSnrDb(samples, 1, 0, rate, kServerTones.Hz(channel), from, rate);
        // The file is mono, so its single channel 0 must carry the subscriber's tone: the set
        // starts at that frequency.
        ToneSet own{kServerTones.Hz(channel), 0};
        const double windows = WorstChannelSnrDb(samples, 1, rate, own, 1.0);
        std::printf(
            "subscriber %u: %.1f s recorded, tone SNR %.1f dB over the last second, %.1f dB median of "
            "10 ms windows\n",
            channel, double(samples.size()) / rate, whole, windows);
        EXPECT_GE(windows, 60.0) << channel;
        // Not the neighbouring channel's tone.
        EXPECT_LT(ToneSnrDb(samples, 1, 0, rate, kServerTones.Hz(channel + 1), from, rate), 10.0) << channel;
    }
    // The mixer was built on the brain and the net manager, so it is destroyed while both still
    // run.
    ASSERT_TRUE(brain.DoVoidFuncSync([&] { mixer.reset(); }));
    brain.Stop();
    net->Stop();
}
