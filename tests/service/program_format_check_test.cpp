// The service program refuses settings its engine could not run: a format without a known codec, rate
// or channel, a rate beyond what its parts serve, a frame without a sample, an enumeration outside its
// values, a port out of range, a body that is not UTF-8. A POST or PUT answers 422 naming the member and
// stores nothing; a stored record is logged with its id and not started while the rest start. A stored
// record that is JSON but that its reader refuses is left on disk as it is, and the rest start.
#include "config/app_config.h"
#include "program_runner.h"
#include "service_test_support.h"
#include "web/controller_test_support.h"
#include "web/test_port.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;

// Runs the quillon program on a folder seeded with JSON records, then judges it from outside by
// its HTTP replies, its log, its exit code and the files on disk. The helpers at the top build
// record texts by plain concatenation, so a test can write values that a typed config object might
// not hold. In each test the records are seeded first, because the program meets them as it
// starts. The tests that use REST then wait for the listener's log line, send requests with curl,
// stop the program and only then read the log. This list is the tail of several expected messages,
// so its names, order and separators must match the program's text exactly.
constexpr char kCodecNames[] =
    "PCM8FixedU, PCM8FixedUP, PCM16Fixed, PCM16FixedM, PCM16FixedP, PCM16FixedPM, PCM24Fixed, PCM24FixedM, "
    "PCM24FixedP, PCM24FixedPM, PCM32Fixed, PCM32FixedM, PCM32FixedP, PCM32FixedPM, PCM32Float, "
    "PCM32FloatM, PCM32FloatP, PCM32FloatPM, PCM64Float, PCM64FloatM, PCM64FloatP, PCM64FloatPM, MP2, MP3, "
    "AAC, AC3, OPUS, CompressedPCM, G726, AC_OTHER";

// The arguments are pasted in as JSON text, not as values. A codec therefore brings its own
// quotes, as in R"("MP3")", while the rate and the channel count are bare numbers.
std::string Format(const std::string& codec, const std::string& rate, const std::string& channels)
{
    return R"({"CodecType":)" + codec + R"(,"SampleFreq":)" + rate + R"(,"NumChans":)" + channels + "}";
}

// The format every accepted driver here uses: with the default frame of 1 ms, 8000 Hz gives 8
// whole samples a frame. Cases that test another member start from it, so that only that member
// can be the reason for the refusal.
const std::string kGoodFormat = Format(R"("PCM32Float")", "8000", "1");

// A driver of the kind with these members besides its id and kind.
std::string Driver(const std::string& id, const std::string& type, const std::string& members)
{
    // A comma is written after the type, so members must not be empty and must not start with a
    // comma. The id goes in unescaped.
    return R"({"DriverId":")" + id + R"(","Type":")" + type + R"(",)" + members + "}";
}

// The text in more follows the format directly, so it must start with its own comma, as in
// R"(,"GeneratorType":99)". The frame length is text too, which lets a case pass "0".
std::string Generator(const std::string& id, const std::string& format, const std::string& more = {},
                      const std::string& frameMs = "1")
{
    return Driver(id, "Generator", R"("AudioFrameLength":)" + frameMs + R"(,"Format":)" + format + more);
}

std::string Proxy(const std::string& id, const std::string& remote)
{
    // The text in remote closes the "Remote" object after a comma already written here, so it
    // needs at least one member and no leading comma. It must supply the listen port and the
    // codec, the two values the cases vary.
    return Driver(id, "RtpProxy",
                  R"("AudioFrameLength":1,"Format":)" + kGoodFormat +
                      R"(,"Remote":{"ListenRtpAddress":"127.0.0.1","RemoteRtpAddress":"127.0.0.1",)"
                      R"("RemoteRtpPort":9,)" +
                      remote + "}");
}

// The JSON text of a detail: its quotes escaped.
std::string Escaped(const std::string& text)
{
    // Only quotes are escaped, which is enough while the expected messages hold no backslash or
    // control character. A message with one of those would need more here.
    std::string out;
    for (char c : text) {
        if (c == '"') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string ErrorBody(const std::string& detail, const std::string& title)
{
    // Replies are compared as whole strings, so the order of the members and the absence of spaces
    // count as well. The detail is passed in unescaped, just as it appears in the log.
    return R"({"Detail":")" + Escaped(detail) + R"(","Status":422,"Title":")" + Escaped(title) + R"("})";
}

void SeedConfig(const service_test::ProgramFolder& folder, uint16_t restPort)
{
    // The configuration is stored with its type id as the record id too. It carries the port
    // reserved by the test, which is how the test knows where to reach the REST listener.
    service_test::Seed(folder.Path(), quillon::AppConfigTypeId, quillon::AppConfigTypeId,
                       web_test::RecordJson(web_test::ProgramConfig(restPort, L"QUILLON#0000F00D")));
}

}  // namespace

TEST(ProgramFormatCheck, SettingsTheEngineCannotRunAreAnswered422AndNeverStarted)
{
    ASSERT_TRUE(wave_test::HasTool("curl")) << "run scripts/install-deps";
    const service_test::ProgramFolder folder;
    web_test::Port rest;
    SeedConfig(folder, rest.number);
    // Left by an older version that took them: logged with the id, never started.
    const struct
    {
        const wchar_t* id;
        std::string json;
        // The text the log must give after "is not started: ". For the unknown codec it differs
        // from the answer to a POST: the stored record is reported as naming no codec, while the
        // POST reply quotes "Bogus".
        std::string why;
    } stored[] = {
        {L"StoredFast", Generator("StoredFast", Format(R"("PCM32Float")", "4000000000", "1")),
         R"("Format.SampleFreq": 4000000000 Hz is out of range: the rate is at most 384000 Hz)"},
        {L"StoredBogus", Generator("StoredBogus", Format(R"("Bogus")", "8000", "1")),
         std::string(R"("Format.CodecType": names no codec; the names are )") + kCodecNames},
    };
    for (const auto& s : stored) {
        service_test::Seed(folder.Path(), L"DriverConfig", s.id, s.json);
    }
    // The control record: it must start although two refused ones lie beside it.
    service_test::Seed(folder.Path(), L"DriverConfig", L"StoredFine", Generator("StoredFine", kGoodFormat));

    service_test::RunningProgram program(folder.Path() / "quillon", folder.Path());
    // Until this line is logged a request could find no listener. The wait ends after 20 s, and
    // the output is then shown with the failure.
    ASSERT_TRUE(
        program.WaitFor("RestListener opened at http://127.0.0.1:" + std::to_string(rest.number), 20s))
        << program.Output();
    // The opening single quote is deliberate: the URL is quoted for the shell, and each use closes
    // the quote after its path, as in base + "driver'".
    const std::string base = "'http://127.0.0.1:" + std::to_string(rest.number) + "/api/";

    const struct
    {
        // Serves as the trace label and as the id looked up after the refusal, so it must equal
        // the DriverId inside the body.
        const char* id;
        std::string body;
        std::string detail;
    } posted[] = {
        {"Rate0", Generator("Rate0", Format(R"("PCM32Float")", "0", "1")),
         R"("Format.SampleFreq": 0 is no sample rate)"},
        {"Rate4G", Generator("Rate4G", Format(R"("PCM32Float")", "4000000000", "1")),
         R"("Format.SampleFreq": 4000000000 Hz is out of range: the rate is at most 384000 Hz)"},
        {"Chans0", Generator("Chans0", Format(R"("PCM32Float")", "8000", "0")),
         R"("Format.NumChans": 0 is no channel count)"},
        {"Frame0", Generator("Frame0", kGoodFormat, "", "0"),
         R"("AudioFrameLength": 0 ms is out of range: a driver's audio frame is at least 1 ms)"},
        {"NoSample", Generator("NoSample", Format(R"("PCM32Float")", "500", "1")),
         R"("AudioFrameLength": 1 ms at 500 Hz holds no whole sample)"},
        {"Type99", Generator("Type99", kGoodFormat, R"(,"GeneratorType":99)"),
         R"("GeneratorType": 99 is not a generator type (0 none, 1 sine, 2 crooked sine, 3 silence, )"
         R"(4 white noise, 5 pink noise))"},
        {"Stream4G",
         Generator("Stream4G", kGoodFormat,
                   R"(,"GeneratorType":1,"StreamFormat":)" + Format(R"("PCM32Float")", "4000000000", "1")),
         R"("StreamFormat.SampleFreq": 4000000000 Hz is out of range: the rate is at most 384000 Hz)"},
        {"LowerCase", Generator("LowerCase", Format(R"("PCM32float")", "8000", "1")),
         std::string(R"("Format.CodecType": "PCM32float" is not a codec name; the names are )") +
             kCodecNames},
        {"Bogus", Generator("Bogus", Format(R"("Bogus")", "8000", "1")),
         std::string(R"("Format.CodecType": "Bogus" is not a codec name; the names are )") + kCodecNames},
        {"NoCodec", Generator("NoCodec", R"({"SampleFreq":8000,"NumChans":1})"),
         std::string(R"("Format.CodecType": names no codec; the names are )") + kCodecNames},
        {"Mp3", Generator("Mp3", Format(R"("MP3")", "8000", "1")),
         R"("Format.CodecType": "MP3" is not a PCM layout: a driver moves PCM blocks)"},
        {"RemoteBogus", Proxy("RemoteBogus", R"("ListenRtpPort":9,"RemoteCodec":"Bogus")"),
         std::string(R"("Remote.RemoteCodec": "Bogus" is not a codec name; the names are )") + kCodecNames},
        {"Port70000", Proxy("Port70000", R"("ListenRtpPort":70000,"RemoteCodec":"PCM16Fixed")"),
         R"("Remote.ListenRtpPort": Port 70000 is out of range: a port is from 1 to 65535)"},
        {"Nested",
         Driver("Nested", "Velorum",
                R"("AudioFrameLength":1,"Format":)" + kGoodFormat +
                    R"(,"ServerConnectionInfo":{},"NestedServiceType":"Bogus")"),
         R"("NestedServiceType": "Bogus" is not a service type; the names are Undefined, Logging, )"
         R"(Generator, RtpProxy, SharedMem, Aes67, SysAudio, Velorum, HttpStreamer, VoiceRecognition, Meter)"},
    };
    for (const auto& p : posted) {
        SCOPED_TRACE(p.id);
        // The body stands in single quotes on the command line, so no case may contain a single
        // quote.
        const auto reply = web_test::Curl("-X POST -d '" + p.body + "' " + base + "driver'");
        EXPECT_EQ(reply.code, "422");
        EXPECT_EQ(reply.body, ErrorBody(p.detail, "Cannot create driver"));
        // A 422 alone would not show that nothing was stored; looking the id up does.
        EXPECT_EQ(web_test::Curl(base + "driver/" + p.id + "'").code, "404");
    }

    // Raw bytes that are no UTF-8 would be stored as "v??", the id of another driver.
    const service_test::TempFolder scratch;
    // The bytes go through a file and --data-binary, which sends them unchanged, instead of
    // through the shell's command line.
    const auto rawBody = scratch.Path() / "body.json";
    file_fixtures::WriteFile(rawBody, Generator("v\xff\xfe", kGoodFormat));
    auto reply = web_test::Curl("-X POST --data-binary @" + rawBody.string() + " " + base + "driver'");
    EXPECT_EQ(reply.code, "422");
    // The offset counts from zero over the whole body: {"DriverId":" takes bytes 0 to 12, v is
    // byte 13, and 0xFF is byte 14. Changing the start of what Driver writes moves it.
    EXPECT_EQ(reply.body,
              ErrorBody("The body is not valid UTF-8: byte 0xFF at offset 14", "Cannot create driver"));

    // A good driver goes in; a change that breaks its format is refused and leaves it as it was.
    reply = web_test::Curl("-X POST -d '" + Generator("gen", kGoodFormat) + "' " + base + "driver'");
    // An assertion, not an expectation: the PUT below and the generator case of the subscriber
    // setups both need this driver to exist.
    ASSERT_EQ(reply.code, "200") << reply.body;
    reply = web_test::Curl("-X PUT -d '" + Generator("gen", Format(R"("PCM32Float")", "0", "1")) + "' " +
                           base + "driver/gen'");
    EXPECT_EQ(reply.code, "422");
    EXPECT_EQ(reply.body, ErrorBody(R"("Format.SampleFreq": 0 is no sample rate)", "Cannot change driver"));
    // The rate from the POST must still be served, not the 0 from the refused PUT.
    EXPECT_NE(web_test::Curl(base + "driver/gen'").body.find(R"("SampleFreq":8000)"), std::string::npos);

    // Subscriber setups carry formats too.
    reply = web_test::Curl("-X POST -d '" +
                           Driver("rec", "Logging", R"("AudioFrameLength":1,"Format":)" + kGoodFormat) +
                           "' " + base + "driver'");
    ASSERT_EQ(reply.code, "200") << reply.body;
    const std::string setupsTitle = "Cannot change abonents service settings";
    // The request body is an array of setups, so the expected member path starts with the index,
    // "[0].Settings.". The logger case pairs MP3 with rate 0 and expects the rate to be named, so
    // the codec must not be what is refused there.
    const struct
    {
        const char* name;
        const char* driver;
        std::string settings;
        std::string detail;
    } setups[] = {
        {"logger rate 0", "rec",
         R"({"Type":"Logging","Active":true,"ConsumerId":"me","Format":)" + Format(R"("MP3")", "0", "1") +
             "}",
         R"("[0].Settings.Format.SampleFreq": 0 is no sample rate)"},
        {"generator type 99", "gen",
         R"({"Type":"Generator","Active":true,"GeneratorType":99,"Format":)" + kGoodFormat + "}",
         R"("[0].Settings.GeneratorType": 99 is not a generator type (0 none, 1 sine, 2 crooked sine, )"
         R"(3 silence, 4 white noise, 5 pink noise))"},
    };
    for (const auto& s : setups) {
        SCOPED_TRACE(s.name);
        // Wraps the settings in an array of one element; the closing quote after "}]" ends the
        // shell argument opened before "[".
        reply = web_test::Curl(R"(-X PUT -d '[{"ConsumerId":"me","Settings":)" + s.settings + "}]' " + base +
                               "driver/" + s.driver + "/services'");
        EXPECT_EQ(reply.code, "422");
        EXPECT_EQ(reply.body, ErrorBody(s.detail, setupsTitle));
    }

    // Finding StoredFine first shows that the list is filled, so the absence of the other two
    // means something. The quotes in the search text keep it to whole ids.
    const auto states = web_test::Curl(base + "driver_states'");
    EXPECT_NE(states.body.find("\"StoredFine\""), std::string::npos) << states.body;
    EXPECT_EQ(states.body.find("\"StoredFast\""), std::string::npos) << states.body;
    EXPECT_EQ(states.body.find("\"StoredBogus\""), std::string::npos) << states.body;

    // The program is stopped before its output is read, so the log is complete for the counts
    // below. Refused records must not turn into a failing exit code or a death by signal.
    const int status = program.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string log = program.Output();
    for (const auto& s : stored) {
        const std::string id = text::UTF16_UTF8(s.id);
        // Exactly one line for each record: zero would hide the reason from the operator, and two
        // would mean it was reported again.
        EXPECT_EQ(service_test::Count(log, "Driver [" + id + "] is not started: " + s.why), 1u) << log;
    }
}

TEST(ProgramFormatCheck, StoredRecordItsReaderRefusesIsLeftAsItIsAndTheRestStart)
{
    ASSERT_TRUE(wave_test::HasTool("curl")) << "run scripts/install-deps";
    const service_test::ProgramFolder folder;
    web_test::Port rest;
    SeedConfig(folder, rest.number);
    // Written by hand: JSON, but an RTP proxy can not do without "Remote".
    const std::string noRemote =
        Driver("NoRemote", "RtpProxy", R"("AudioFrameLength":1,"Format":)" + kGoodFormat);
    service_test::Seed(folder.Path(), L"DriverConfig", L"NoRemote", noRemote);
    // A second kind of refusal: "Format" is there but is a number where an object is needed.
    service_test::Seed(folder.Path(), L"DriverConfig", L"FormatFive",
                       Driver("FormatFive", "Generator", R"("AudioFrameLength":1,"Format":5)"));
    service_test::Seed(folder.Path(), L"DriverConfig", L"Fine", Generator("Fine", kGoodFormat));
    const auto file = folder.Path() / "storage" / service_test::StoredFileName(L"DriverConfig", L"NoRemote");
    // Taken from disk before the start and compared after the stop. The file is read back instead
    // of using noRemote, so the comparison does not depend on how Seed lays out a stored record.
    const std::string before = service_test::ReadFile(file);

    service_test::RunningProgram program(folder.Path() / "quillon", folder.Path());
    ASSERT_TRUE(
        program.WaitFor("RestListener opened at http://127.0.0.1:" + std::to_string(rest.number), 20s))
        << program.Output();
    const std::string base = "'http://127.0.0.1:" + std::to_string(rest.number) + "/api/";
    const auto states = web_test::Curl(base + "driver_states'");
    EXPECT_NE(states.body.find("\"Fine\""), std::string::npos) << states.body;
    // Searched without quotes, so the name may not turn up anywhere in the list, not even inside a
    // message.
    EXPECT_EQ(states.body.find("NoRemote"), std::string::npos) << states.body;
    EXPECT_EQ(web_test::Curl(base + "driver/NoRemote'").code, "404");

    const int status = program.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string log = program.Output();
    EXPECT_EQ(service_test::Count(log, "KvsFiler: Storage file '" +
                                           service_test::StoredFileName(L"DriverConfig", L"NoRemote") +
                                           "' is left as it is and not read: Driver [NoRemote] is not "
                                           "started: \"Remote\" is missing"),
              1u)
        << log;
    // The search starts after the file name, so this count covers the reason and the driver's id
    // but not which file was named.
    EXPECT_EQ(service_test::Count(log, "' is left as it is and not read: Driver [FormatFive] is not started: "
                                       "\"Format\": 5 is not an object"),
              1u)
        << log;
    // That message belongs to files that do not parse, as the last test expects; a record that
    // parses but is refused must not be reported so.
    EXPECT_EQ(log.find("contains syntax errors"), std::string::npos) << log;
    EXPECT_EQ(service_test::ReadFile(file), before);
    // The record must not be set aside under an ".err" name either.
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".err"));
    // No default pair took its place.
    EXPECT_EQ(service_test::StoredFiles(folder.Path())
                  .count(service_test::StoredFileName(L"Quillon.MixerConfig", L"Quillon.MixerConfig")),
              0u);
}

// The counterpart to the test above: a record refused by its reader lets the rest start, but text
// that does not parse ends the whole run with exit code 1. No port is contacted, so curl is not
// needed.
TEST(ProgramFormatCheck, StoredFileThatIsNoJsonStillStopsTheStart)
{
    const service_test::ProgramFolder folder;
    web_test::Port rest;
    SeedConfig(folder, rest.number);
    // The text breaks off after "Type": and so is not JSON. The configuration seeded before it is
    // sound, which leaves this record as the cause of the exit.
    service_test::Seed(folder.Path(), L"DriverConfig", L"Torn", R"({"DriverId":"Torn","Type":)");
    const service_test::ProgramRun run = folder.Run({"-v"});
    EXPECT_TRUE(service_test::ExitedWith(run, 1)) << run.out;
    EXPECT_NE(run.out.find("CANNOT READ STORAGE - JSON FILE(S) CORRUPTED"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("contains syntax errors"), std::string::npos) << run.out;
}
