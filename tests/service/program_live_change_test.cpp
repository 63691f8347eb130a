// The service program relays ffmpeg's stream from RTP proxy A to B while A gets a new configuration over
// REST twice, keeping its listen port: each PUT leaves the port bound once, and B carries the stream again
// within a receive delay or two.
#include "config/app_config.h"
#include "config/driver_config.h"
#include "config/mixer_config.h"
#include "engine/rtp_relay_support.h"
#include "program_runner.h"
#include "service_test_support.h"
#include "web/controller_test_support.h"
#include "web/test_port.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace proxy_test;
using namespace std::chrono_literals;

constexpr uint32_t kDelayMs = 100;

std::string Json(const quillon::IJsonSerializable& record)
{
    JSON::Value json;
    record.GetToJson(json);
    return text::UTF16_UTF8(json.GetString());
}

}  // namespace

TEST(ProgramLiveChange, PutOfASourceKeepingItsPortRelinksItAndTheStreamGoesOn)
{
    ASSERT_TRUE(Have("ffmpeg") && Have("curl")) << "run scripts/install-deps";
    const service_test::ProgramFolder folder;
    web_test::Port rest;
    RtpCapture out(true);
    UdpSocket sinkA;
    const uint16_t portA = FreeUdpPort();
    quillon::AppConfig app = web_test::WebConfig(rest.number, 0, false);
    app.Id = L"QUILLON#0000C0DE";
    app.HttpServer.Enabled = false;
    app.AudioSampleRate = kRate;
    app.AudioCycleTime = 1;
    auto a = ProxyConfig(L"RtpA", AudioCodecType::PCM16Fixed, portA, sinkA.Port(), 1, false, kDelayMs);
    const auto b =
        ProxyConfig(L"RtpB", AudioCodecType::PCM16Fixed, FreeUdpPort(), out.Port(), 1, false, kDelayMs);
    quillon::MixerConfig links;
    ASSERT_TRUE(links.AddLink(L"RtpA", L"RtpB").IsOk());
    service_test::Seed(folder.Path(), quillon::AppConfigTypeId, quillon::AppConfigTypeId, Json(app));
    service_test::Seed(folder.Path(), quillon::DriverConfigTypeId, L"RtpA", Json(a));
    service_test::Seed(folder.Path(), quillon::DriverConfigTypeId, L"RtpB", Json(b));
    service_test::Seed(folder.Path(), quillon::MixerConfigTypeId, quillon::MixerConfigTypeId, Json(links));

    service_test::RunningProgram program(folder.Path() / "quillon", folder.Path());
    ASSERT_TRUE(
        program.WaitFor("RestListener opened at http://127.0.0.1:" + std::to_string(rest.number), 20s))
        << program.Output();
    const std::string source = (folder.Path() / "source.raw").string();
    Quantise(Tone(size_t(5 * kRate), 997), 2, source);
    const unsigned pt = Network::IRtpIo::AudioFormatToPayloadType(
        media::AudioFormat(AudioCodecType::PCM16Fixed, kRate, kChannels),
        Network::RtpPayloadProtocolVersionMax);
    std::thread ffmpeg([&] {
        const std::string command =
            "ffmpeg -nostdin -hide_banner -loglevel error -re -f s16le -ar 48000 -ac 2 -i '" + source +
            "' -c:a pcm_s16le -payload_type " + std::to_string(pt) +
            " -f rtp 'rtp://127.0.0.1:" + std::to_string(portA) +
            "?pkt_size=" + std::to_string(12 + 4 * 48 * 2 * 2) + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    });
    EXPECT_TRUE(SoundAfter(out, 0, 3s)) << "B never carried the stream";

    const std::string url = "'http://127.0.0.1:" + std::to_string(rest.number) + "/api/driver/RtpA'";
    for (uint32_t delay : {kDelayMs + 20, kDelayMs}) {
        SCOPED_TRACE("RemoteRtpDelay " + std::to_string(delay));
        a.GetIf<quillon::RtpProxyDriverInfo>()->RemoteRtpDelay = delay;
        const auto put = web_test::Curl("-X PUT -d '" + Json(a) + "' " + url);
        // The answer comes once the driver is replaced and linked again.
        const auto answered = std::chrono::steady_clock::now();
        const size_t from = out.Count();
        EXPECT_EQ(put.code, "200") << put.body;
        EXPECT_EQ(BoundUdpSockets(portA), 1u);
        while (out.Count() == from &&
               std::chrono::steady_clock::now() < answered + std::chrono::milliseconds(delay)) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_GT(out.Count(), from) << "B sends nothing";
        const auto heard = SoundAfter(out, from, std::chrono::milliseconds(2 * delay + 200));
        ASSERT_TRUE(heard) << "B does not carry the stream again";
        const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(*heard - answered).count();
        std::printf("B carries the stream again %lld ms after the PUT was answered\n",
                    static_cast<long long>(after));
    }
    ffmpeg.join();
    const int status = program.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string log = program.Output();
    EXPECT_EQ(log.find("Can't listen for RTP"), std::string::npos) << log;
    EXPECT_EQ(log.find("is not connected"), std::string::npos) << log;
}
