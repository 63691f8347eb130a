// The service program refuses drivers that can never start, wherever they come from: a stored file, a
// file dropped into the edit folder, a POST. A stored one is kept for correction, logged once with its id
// and not started while the others start; an edited one is refused; a POST answers 422 naming the member
// and stores nothing. The program has every driver kind and settings check of the service registered.
#include "config/app_config.h"
#include "config/driver_config.h"
#include "program_runner.h"
#include "service_test_support.h"
#include "web/controller_test_support.h"
#include "web/test_port.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

std::string LoggerJson(const std::wstring& id, unsigned channels, uint32_t frameMs = 1)
{
    quillon::DriverConfig config{quillon::DriverInfoVar(Velorum::Core::ServiceType::Logging)};
    config.SetDriverId(id);
    auto* logging = config.GetIf<quillon::LoggingDriverInfo>();
    logging->Format = media::AudioFormat(media::AudioCodecType::PCM32Float, 48000, channels);
    logging->AudioFrameLength = frameMs;
    JSON::Value json;
    config.GetToJson(json);
    return text::UTF16_UTF8(json.GetString());
}

// An RTP proxy whose "Remote" members are these (JSON members without braces).
std::string ProxyJson(const std::string& id, const std::string& remote)
{
    return R"({"DriverId":")" + id +
           R"(","Type":"RtpProxy","AudioFrameLength":1,)"
           R"("Format":{"CodecType":"PCM32Float","SampleFreq":48000,"NumChans":2},"Remote":{)" +
           remote + "}}";
}

constexpr char kEndpoints[] = R"("ListenRtpAddress":"127.0.0.1","RemoteRtpAddress":"127.0.0.1",)"
                              R"("RemoteRtpPort":9)";

size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

}  // namespace

TEST(ProgramDriverCheck, DriversThatCanNeverStartAreRefusedFromEverySource)
{
    ASSERT_TRUE(wave_test::HasTool("curl")) << "run scripts/install-deps";
    const service_test::ProgramFolder folder;
    web_test::Port rest;
    service_test::Seed(folder.Path(), quillon::AppConfigTypeId, quillon::AppConfigTypeId,
                       web_test::RecordJson(web_test::ProgramConfig(rest.number, L"QUILLON#0000CAFE")));
    // Written by hand or by an older version: each can never start, and says why by its member.
    const struct
    {
        const wchar_t* id;
        std::string json;
        const char* why;
    } stored[] = {
        {L"Wide", LoggerJson(L"Wide", 100000),
         R"("Format.NumChans": Driver [Wide] has 100000 channels; a driver may have at most 256)"},
        {L"Long", LoggerJson(L"Long", 2, 2000),
         R"("AudioFrameLength": 2000 ms is out of range: a driver's audio frame is at most 1000 ms)"},
        {L"Typeless", R"({"DriverId":"Typeless","Type":"Nonsense"})", R"("Type": names no driver kind)"},
        {L"Meter", R"({"DriverId":"Meter","Type":"Meter"})",
         R"("Type": this service runs no "Meter" driver)"},
        {L"Deaf", ProxyJson("Deaf", std::string(kEndpoints) + R"(,"RemoteCodec":"PCM16Fixed")"),
         R"("Remote.ListenRtpPort": Listen address or port is not set)"},
    };
    for (const auto& s : stored) {
        service_test::Seed(folder.Path(), quillon::DriverConfigTypeId, s.id, s.json);
    }
    service_test::Seed(folder.Path(), quillon::DriverConfigTypeId, L"Fine", LoggerJson(L"Fine", 2));
    const auto edit =
        folder.Path() / "storage-edit" / service_test::StoredFileName(L"DriverConfig", L"Edited");
    std::filesystem::create_directories(edit.parent_path());
    file_fixtures::WriteFile(
        edit, service_test::StoredForm(L"DriverConfig", L"Edited", LoggerJson(L"Edited", 2147483647)));

    service_test::RunningProgram program(folder.Path() / "quillon", folder.Path());
    ASSERT_TRUE(
        program.WaitFor("RestListener opened at http://127.0.0.1:" + std::to_string(rest.number), 20s))
        << program.Output();
    EXPECT_TRUE(
        program.WaitFor("Driver [Edited] has 2147483647 channels; a driver may have at most 256", 10s))
        << program.Output();
    EXPECT_TRUE(std::filesystem::exists(edit.string() + ".err"));

    // Bodies whose faults only the kinds' own checks find; the REST tests show the others.
    const std::string base = "'http://127.0.0.1:" + std::to_string(rest.number) + "/api/";
    const struct
    {
        const char* id;
        std::string body;
        const char* detail;
    } posted[] = {
        {"PostedWide", LoggerJson(L"PostedWide", 2147483647),
         R"(\"Format.NumChans\": Driver [PostedWide] has 2147483647 channels; a driver may have at most 256)"},
        {"PostedMeter", R"({"DriverId":"PostedMeter","Type":"Meter"})",
         R"(\"Type\": this service runs no \"Meter\" driver)"},
        {"PostedDeaf", ProxyJson("PostedDeaf", std::string(kEndpoints) + R"(,"RemoteCodec":"PCM16Fixed")"),
         R"(\"Remote.ListenRtpPort\": Listen address or port is not set)"},
        {"PostedOpus",
         ProxyJson("PostedOpus", std::string(kEndpoints) + R"(,"ListenRtpPort":9,"RemoteCodec":"OPUS")"),
         R"(\"Remote.RemoteCodec\": \"OPUS\" is not a codec an RTP proxy carries; it carries PCM16Fixed, )"
         R"(PCM24Fixed, PCM32Fixed, PCM32Float and G726)"},
        // The readers of these codecs' parameters refuse an empty object: the codec is what is wrong.
        {"PostedOpusParams",
         ProxyJson("PostedOpusParams",
                   std::string(kEndpoints) +
                       R"(,"ListenRtpPort":9,"RemoteCodec":"OPUS","RemoteCodecParams":{})"),
         R"(\"Remote.RemoteCodec\": \"OPUS\" is not a codec an RTP proxy carries; it carries PCM16Fixed, )"
         R"(PCM24Fixed, PCM32Fixed, PCM32Float and G726)"},
        {"PostedCompressedParams",
         ProxyJson("PostedCompressedParams",
                   std::string(kEndpoints) +
                       R"(,"ListenRtpPort":9,"RemoteCodec":"CompressedPCM","RemoteCodecParams":{})"),
         R"(\"Remote.RemoteCodec\": \"CompressedPCM\" is not a codec an RTP proxy carries; it carries )"
         R"(PCM16Fixed, PCM24Fixed, PCM32Fixed, PCM32Float and G726)"},
        {"PostedNoCodec", ProxyJson("PostedNoCodec", std::string(kEndpoints) + R"(,"ListenRtpPort":9)"),
         R"(\"Remote.RemoteCodec\": names no codec; it carries PCM16Fixed, PCM24Fixed, PCM32Fixed, )"
         R"(PCM32Float and G726)"},
    };
    for (const auto& p : posted) {
        SCOPED_TRACE(p.id);
        const auto reply = web_test::Curl("-X POST -d '" + p.body + "' " + base + "driver'");
        EXPECT_EQ(reply.code, "422");
        EXPECT_EQ(reply.body, std::string(R"({"Detail":")") + p.detail +
                                  R"(","Status":422,"Title":"Cannot create driver"})");
        EXPECT_EQ(web_test::Curl(base + "driver/" + p.id + "'").code, "404");
    }
    // Only the driver that can start runs and has a state.
    const auto states = web_test::Curl(base + "driver_states'");
    EXPECT_EQ(states.code, "200");
    EXPECT_NE(states.body.find("\"Fine\""), std::string::npos) << states.body;
    for (const auto& s : stored) {
        EXPECT_EQ(states.body.find(text::UTF16_UTF8(s.id)), std::string::npos) << states.body;
    }
    EXPECT_EQ(states.body.find("Edited"), std::string::npos);
    EXPECT_LT(states.body.size(), 10000u);

    const int status = program.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string log = program.Output();
    for (const auto& s : stored) {
        const std::string id = text::UTF16_UTF8(s.id);
        SCOPED_TRACE(id);
        EXPECT_EQ(Occurrences(log, "Driver [" + id + "] is not started: " + s.why), 1u) << log;
        // Once: no other line names it.
        EXPECT_EQ(Occurrences(log, "[" + id + "]"), id == "Wide" ? 2u : 1u) << log;
    }
    EXPECT_EQ(log.find("Can't create audio driver"), std::string::npos) << log;
}
