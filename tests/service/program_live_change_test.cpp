// The service program relays ffmpeg's stream from RTP proxy A to B while A gets a new configuration over
// REST, keeping its listen port: each PUT leaves the port bound once, and B carries the stream again
// within a receive delay or two, also when the links were dropped through the edit folder before the PUT
// and are linked again after it.
#include "config/app_config.h"
#include "config/driver_config.h"
#include "config/mixer_config.h"
#include "engine/rtp_relay_support.h"
#include "program_runner.h"
#include "service_test_support.h"
#include "support/reserved_port.h"
#include "web/controller_test_support.h"
#include "web/test_port.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace proxy_test;
using namespace std::chrono_literals;

constexpr uint32_t kDelayMs = 100;

quillon::MixerConfig LinkAToB()
{
    quillon::MixerConfig links;
    EXPECT_TRUE(links.AddLink(L"RtpA", L"RtpB").IsOk());
    return links;
}

// The program with RTP proxies A and B linked, A's stream going to a sink and B's to a capture.
class RelayProgram
{
public:
    RelayProgram()
    {
        quillon::AppConfig app = web_test::ProgramConfig(rest.number, L"QUILLON#0000C0DE");
        app.AudioSampleRate = kRate;
        app.AudioCycleTime = 1;
        const auto b =
            ProxyConfig(L"RtpB", AudioCodecType::PCM16Fixed, FreeUdpPort(), out.Port(), 1, false, kDelayMs);
        service_test::Seed(folder.Path(), quillon::AppConfigTypeId, quillon::AppConfigTypeId,
                           web_test::RecordJson(app));
        service_test::Seed(folder.Path(), quillon::DriverConfigTypeId, L"RtpA", web_test::RecordJson(a));
        service_test::Seed(folder.Path(), quillon::DriverConfigTypeId, L"RtpB", web_test::RecordJson(b));
        service_test::Seed(folder.Path(), quillon::MixerConfigTypeId, quillon::MixerConfigTypeId,
                           web_test::RecordJson(LinkAToB()));
        // Used only when it is there at the start.
        std::filesystem::create_directories(folder.Path() / "storage-edit");
        program = std::make_unique<service_test::RunningProgram>(folder.Path() / "quillon", folder.Path());
        Quantise(Tone(size_t(2 * kRate), 997), 2, (folder.Path() / "tone.raw").string());
    }

    bool Listening()
    {
        return program->WaitFor("RestListener opened at http://127.0.0.1:" + std::to_string(rest.number),
                                20s);
    }
    // ffmpeg sending the raw file into A in real time, as RTP of the format's payload type.
    std::thread Send(const std::string& file)
    {
        const unsigned pt = Network::IRtpIo::AudioFormatToPayloadType(
            media::AudioFormat(AudioCodecType::PCM16Fixed, kRate, kChannels),
            Network::RtpPayloadProtocolVersionMax);
        const std::string command =
            "ffmpeg -nostdin -hide_banner -loglevel error -re -f s16le -ar 48000 -ac 2 -i '" +
            (folder.Path() / file).string() + "' -c:a pcm_s16le -payload_type " + std::to_string(pt) +
            " -f rtp 'rtp://127.0.0.1:" + std::to_string(portA) + "?" + test_ports::FfmpegRtpSenderPorts() +
            "&pkt_size=" + std::to_string(12 + 4 * 48 * 2 * 2) + "' >/dev/null 2>&1";
        return std::thread([command] { EXPECT_EQ(std::system(command.c_str()), 0) << command; });
    }
    web_test::CurlReply PutA(uint32_t delay)
    {
        a.GetIf<quillon::RtpProxyDriverInfo>()->RemoteRtpDelay = delay;
        return web_test::Curl("-X PUT -d '" + web_test::RecordJson(a) +
                              "' 'http://127.0.0.1:" + std::to_string(rest.number) + "/api/driver/RtpA'");
    }
    // Drops the mixer configuration into the edit folder and waits until the program has taken it.
    bool Edit(const quillon::MixerConfig& links)
    {
        const auto edit =
            folder.Path() / "storage-edit" /
            service_test::StoredFileName(quillon::MixerConfigTypeId, quillon::MixerConfigTypeId);
        const auto part = folder.Path() / "storage-edit" / "links.part";
        file_fixtures::WriteFile(part, service_test::StoredForm(quillon::MixerConfigTypeId,
                                                                quillon::MixerConfigTypeId,
                                                                web_test::RecordJson(links)));
        std::filesystem::rename(part, edit);
        for (const auto end = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < end;) {
            if (!std::filesystem::exists(edit)) {
                return !std::filesystem::exists(edit.string() + ".err");
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    const service_test::ProgramFolder folder;
    web_test::Port rest;
    RtpCapture out{true};
    UdpSocket sinkA;
    const uint16_t portA = FreeUdpPort();
    quillon::DriverConfig a =
        ProxyConfig(L"RtpA", AudioCodecType::PCM16Fixed, portA, sinkA.Port(), 1, false, kDelayMs);
    std::unique_ptr<service_test::RunningProgram> program;
};

// The sounding datagrams B sent from index from on, counted once none has come for a while: the stream
// into A has ended and both receive delays have played out.
size_t SoundingUntilQuiet(RtpCapture& out, size_t from)
{
    size_t sounding = 0;
    auto changed = std::chrono::steady_clock::now();
    for (const auto end = changed + 10s; std::chrono::steady_clock::now() < end;) {
        const auto packets = out.Packets();
        const size_t now = SoundingPackets(packets, from, packets.size());
        if (now != sounding) {
            sounding = now;
            changed = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - changed > std::chrono::milliseconds(4 * kDelayMs)) {
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    return sounding;
}

}  // namespace

TEST(ProgramLiveChange, PutOfASourceKeepingItsPortRelinksItAndTheStreamGoesOn)
{
    ASSERT_TRUE(Have("ffmpeg") && Have("curl")) << "run scripts/install-deps";
    RelayProgram relay;
    ASSERT_TRUE(relay.Listening()) << relay.program->Output();
    Quantise(Tone(size_t(5 * kRate), 997), 2, (relay.folder.Path() / "source.raw").string());
    std::thread ffmpeg = relay.Send("source.raw");
    EXPECT_TRUE(SoundAfter(relay.out, 0, 3s)) << "B never carried the stream";

    for (uint32_t delay : {kDelayMs + 20, kDelayMs}) {
        SCOPED_TRACE("RemoteRtpDelay " + std::to_string(delay));
        const auto put = relay.PutA(delay);
        // The answer comes once the driver is replaced and linked again.
        const auto answered = std::chrono::steady_clock::now();
        const size_t from = relay.out.Count();
        EXPECT_EQ(put.code, "200") << put.body;
        EXPECT_EQ(BoundUdpSockets(relay.portA, relay.program->Pid()), 1u);
        while (relay.out.Count() == from &&
               std::chrono::steady_clock::now() < answered + std::chrono::milliseconds(delay)) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_GT(relay.out.Count(), from) << "B sends nothing";
        const auto heard = SoundAfter(relay.out, from, std::chrono::milliseconds(2 * delay + 200));
        ASSERT_TRUE(heard) << "B does not carry the stream again";
        const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(*heard - answered).count();
        std::printf("B carries the stream again %lld ms after the PUT was answered\n",
                    static_cast<long long>(after));
    }
    ffmpeg.join();
    const int status = relay.program->Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string log = relay.program->Output();
    EXPECT_EQ(log.find("Can't listen for RTP"), std::string::npos) << log;
    EXPECT_EQ(log.find("is not connected"), std::string::npos) << log;
}

// A tone through A -> B, the links dropped through the edit folder, A PUT with another delay, A -> B
// linked again the same way, and the same tone: B sounds as long as before.
TEST(ProgramLiveChange, SourcePutWhileUnlinkedIsHeardAgainOnceRelinked)
{
    ASSERT_TRUE(Have("ffmpeg") && Have("curl")) << "run scripts/install-deps";
    RelayProgram relay;
    ASSERT_TRUE(relay.Listening()) << relay.program->Output();
    relay.Send("tone.raw").join();
    const size_t before = SoundingUntilQuiet(relay.out, 0);

    ASSERT_TRUE(relay.Edit(quillon::MixerConfig{})) << relay.program->Output();
    for (uint32_t delay : {kDelayMs + 20, kDelayMs}) {
        SCOPED_TRACE("RemoteRtpDelay " + std::to_string(delay));
        const auto put = relay.PutA(delay);
        EXPECT_EQ(put.code, "200") << put.body;
        EXPECT_EQ(BoundUdpSockets(relay.portA, relay.program->Pid()), 1u);
    }
    ASSERT_TRUE(relay.Edit(LinkAToB())) << relay.program->Output();
    EXPECT_EQ(BoundUdpSockets(relay.portA, relay.program->Pid()), 1u);
    const size_t from = relay.out.Count();
    relay.Send("tone.raw").join();
    const size_t after = SoundingUntilQuiet(relay.out, from);
    std::printf("sounding packets from B for a 2-s tone into A: %zu before the unlink, %zu after the "
                "unlink, the PUTs and the relink\n",
                before, after);
    // B sends a datagram a millisecond.
    EXPECT_GE(before, 1800u);
    EXPECT_GE(after, before * 9 / 10);

    const int status = relay.program->Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string log = relay.program->Output();
    EXPECT_EQ(log.find("Can't listen for RTP"), std::string::npos) << log;
    EXPECT_EQ(log.find("is not connected"), std::string::npos) << log;
}
