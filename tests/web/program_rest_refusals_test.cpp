// tests/web/program_rest_refusals_test.cpp
// The service program answers over REST what it cannot carry out instead of a 200 that changes nothing
// or stores what cannot run: an RTP listen place another driver holds (409), subscriber setups for no
// driver or for one that serves none, and recording settings its recorder cannot record with (422 naming
// the member). A subscriber whose recorder cannot make its folder is not shown running. Each test runs in
// a network namespace of its own, so the fixed ports meet no other run.
#include "common/json/json_value.h"
#include "service/service_test_support.h"
#include "support/netns_support.h"
#include "web/http_connection.h"
#include "web/web_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

using service_test::ProgramFolder;
using service_test::ProgramRun;
using web_test::ErrorBody;
using web_test::HttpConnection;
using web_test::HttpReply;

// The port is seeded into the configuration and used for the connection, while the line below
// repeats it as text. The two must change together: if they differ, the opened line is not
// recognised, so no request is sent and no SIGTERM follows.
constexpr uint16_t kRefusalRestPort = 9992;
constexpr char kRefusalRestOpened[] = "RestListener opened at http://127.0.0.1:9992";

// Plain HTTP REST on the fixed port, no auxiliary server, no stored driver.
ProgramFolder& SeedRefusalRest(ProgramFolder& folder)
{
    // Must be stored before the program runs, since the tests wait for the listener this record
    // enables. The port is spliced in as a bare JSON number between two raw strings.
    service_test::Seed(
        folder.Path(), L"AppConfig", L"AppConfig",
        R"({"Id":"QUILLON#0000D0D1","PeakAndSilenceAnalyzer":{},"RestServer":{"Addresses":["127.0.0.1"],"Enabled":true,"Port":)" +
            std::to_string(kRefusalRestPort) +
            R"(,"TLSEnabled":false},"HttpServer":{"Addresses":[],"Enabled":false}})");
    // Handing back the same folder lets a caller seed and run in one expression; the folder stays
    // owned by the test.
    return folder;
}

// Runs the program and calls body with a connection once REST listens; stops it with SIGTERM after.
void RunRefusalProgram(const ProgramFolder& folder, const std::function<void(HttpConnection&)>& body)
{
    // The callback gets the program's output line by line, and the requests are sent from inside
    // it, so the program is still running while body works. Lines before the listener's message
    // are passed over, because a connection made earlier could be refused.
    const ProgramRun run = folder.Run({"-v"}, [&](pid_t pid, const std::string& line) {
        if (line.find(kRefusalRestOpened) == std::string::npos) {
            return;
        }
        HttpConnection http(kRefusalRestPort);
        body(http);
        // Reached also when an ASSERT in body fails, because a fatal assertion returns from body
        // alone. The program is therefore still told to stop.
        kill(pid, SIGTERM);
    });
    EXPECT_TRUE(service_test::ExitedWith(run, 0)) << run.out;
}

// Builds an RTP proxy setup in which only the id and the listen place vary, so a clash between two
// of them comes from the place. The id and address go into the JSON unescaped and must hold no
// quote or backslash.
std::string ListeningProxy(const std::string& id, const std::string& address, uint16_t port)
{
    return R"({"Type":"RtpProxy","DriverId":")" + id +
           R"(","AudioFrameLength":1,"Format":{"CodecType":"PCM32Float","SampleFreq":8000,"NumChans":1},)"
           R"("Remote":{"RemoteCodec":"G726","PayloadType":97,"RemoteRtpDelay":400,"RemoteRtpDelayMax":800,)"
           R"("RemoteCodecParams":{"Bitrate":"24Kbit_s","Packing":"Right","Encoding":"Linear",)"
           R"("FrameSizeSamples":144},"ListenRtpAddress":")" +
           address + R"(","ListenRtpPort":)" + std::to_string(port) +
           R"(,"RemoteRtpAddress":"127.0.0.1","RemoteRtpPort":9}})";
}

// A recording driver of one channel.
std::string RecorderDriver(const std::string& id, bool gainAdjuster = false)
{
    // The flag gives a second, different setup for the same id: the last test creates the driver
    // with false and then sends true as its change.
    return R"({"Type":"Logging","DriverId":")" + id + R"(","UseGainAdjuster":)" +
           (gainAdjuster ? "true" : "false") +
           R"(,"AudioFrameLength":1,"Format":{"CodecType":"PCM32Float","SampleFreq":8000,"NumChans":1}})";
}

// One active recording subscriber "me" with the given settings members.
std::string RecordingSetup(const std::string& members)
{
    // The members are pasted between two commas, so they need at least one member and no comma at
    // either end; an empty string would give ",," and break the JSON. The result is one object,
    // which callers wrap in "[" and "]" themselves.
    return R"({"ConsumerId":"me","Settings":{"Type":"Logging","Active":true,"ConsumerId":"me",)" + members +
           R"(,"Format":{"CodecType":"PCM16Fixed","SampleFreq":8000,"NumChans":1}}})";
}

// Subscriber 0's "ConsumerId" and the given flag ("Running" or "Active") in the driver's state; none
// without a state.
std::optional<std::pair<std::string, bool>> ShownSubscriber(HttpConnection& http, const std::string& id,
                                                            const wchar_t* flag = L"Running")
{
    const HttpReply reply = http.Request("GET", "/api/driver/" + id + "/state");
    JSON::Value state;
    // The order matters: the body is parsed only after a 200, and the value's type is looked at
    // only once parsing has succeeded.
    if (reply.status != 200 || !JSON::Value::Parse(std::string_view(reply.body), state) ||
        state.Type() != JSON::ObjectType_t::Object) {
        return std::nullopt;
    }
    const JSON::Value& abonents = state[L"Abonents"];
    // Index 0 is read below, so a missing or empty array has to end here.
    if (abonents.Type() != JSON::ObjectType_t::Array || abonents.ArraySize() == 0) {
        return std::nullopt;
    }
    const JSON::Value& first = abonents[0];
    // Missing members fall back to "" and false, so a channel without a subscriber can show as
    // ("", false). That differs from no value, which means that no state or no channel was found.
    const std::wstring consumer = first.TryGet<std::wstring>(L"ConsumerId", L"");
    // Each wide character is cut down to one char, which keeps ASCII ids such as "me" intact but
    // not other text.
    return std::make_pair(std::string(consumer.begin(), consumer.end()), first.TryGet<bool>(flag, false));
}

// Waits until subscriber 0 of the driver shows the consumer, running or not.
bool WaitShownSubscriber(HttpConnection& http, const std::string& id, const std::string& consumer,
                         bool running)
{
    // A steady clock keeps the 10 s limit independent of changes to the system time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        // Name and flag are compared together, so a wait for ("me", false) is not met by an empty
        // channel's ("", false). No value equals no pair, so a state that cannot be read yet just
        // leads to another try.
        if (ShownSubscriber(http, id) == std::make_pair(consumer, running)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(ProgramRestRefusals, AnRtpListenPlaceAnotherDriverHoldsIs409NamingIt)
{
    QUILLON_IN_NETWORK_NAMESPACE();
    // A new network namespace starts with its loopback interface down; without this step nothing
    // could connect to 127.0.0.1.
    ASSERT_EQ(netns_test::Shell("ip link set lo up"), 0);
    ProgramFolder folder;
    RunRefusalProgram(SeedRefusalRest(folder), [](HttpConnection& http) {
        // These two drivers are what the cases work on, so a failure here ends the body at once:
        // "in" holds port 50002, and "near" starts on 50003 to be moved later.
        ASSERT_EQ(http.Request("POST", "/api/driver", ListeningProxy("in", "127.0.0.1", 50002)).status, 200);
        ASSERT_EQ(http.Request("POST", "/api/driver", ListeningProxy("near", "127.0.0.1", 50003)).status,
                  200);
        // The backslashes are part of the text: the reply is compared as raw JSON, where the
        // quotes around the id are escaped.
        const std::string held = R"(Driver \"in\" already listens on 127.0.0.1:50002)";
        const struct
        {
            const char* method;
            const char* id;
            const char* address;
            uint16_t port;
            std::string reply;
        } cases[] = {
            {"POST", "dup", "127.0.0.1", 50002, ErrorBody(409, "Cannot create driver", held)},
            {"POST", "any", "0.0.0.0", 50002, ErrorBody(409, "Cannot create driver", held)},
            {"PUT", "near", "127.0.0.1", 50002, ErrorBody(409, "Cannot change driver", held)},
            {"PUT", "near", "0.0.0.0", 50002, ErrorBody(409, "Cannot change driver", held)},
            // The driver keeps its own place; another address or port is free.
            {"PUT", "in", "127.0.0.1", 50002, ""},
            {"POST", "other", "127.0.0.2", 50002, ""},
            {"PUT", "near", "127.0.0.1", 50004, ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.method) + " " + c.id + " " + c.address + ":" + std::to_string(c.port));
            // A POST takes the id from the setup alone; a PUT names it in the path as well, and
            // both come from the same case.
            const std::string path =
                std::string(c.method) == "POST" ? "/api/driver" : "/api/driver/" + std::string(c.id);
            const HttpReply reply = http.Request(c.method, path, ListeningProxy(c.id, c.address, c.port));
            EXPECT_EQ(reply.status, c.reply.empty() ? 200 : 409);
            if (!c.reply.empty()) {
                EXPECT_EQ(reply.body, c.reply);
            }
        }
        // Nothing refused was stored.
        EXPECT_EQ(http.Request("GET", "/api/driver/dup").status, 404);
        EXPECT_EQ(http.Request("GET", "/api/driver/any").status, 404);
        // The last case moved "near" from 50003 to 50004, so this shows that an accepted change is
        // what a GET returns.
        EXPECT_NE(http.Request("GET", "/api/driver/near").body.find(R"("ListenRtpPort":50004)"),
                  std::string::npos);
    });
}

TEST(ProgramRestRefusals, SubscriberSetupsTheServiceCannotCarryOutAreRefusedNamingTheMember)
{
    QUILLON_IN_NETWORK_NAMESPACE();
    ASSERT_EQ(netns_test::Shell("ip link set lo up"), 0);
    ProgramFolder folder;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // program starts. It gives the "afile" case a name that exists but is no folder.
    std::ofstream(folder.Path() / "afile") << "not a folder";
    RunRefusalProgram(SeedRefusalRest(folder), [&folder](HttpConnection& http) {
        ASSERT_EQ(http.Request("POST", "/api/driver", RecorderDriver("rec")).status, 200);
        ASSERT_EQ(http.Request("POST", "/api/driver", ListeningProxy("in", "127.0.0.1", 50002)).status, 200);
        const std::string title = "Cannot change abonents service settings";
        const std::string generator =
            R"({"ConsumerId":"me","Settings":{"Type":"Generator","Active":true,"ConsumerId":"me",)"
            R"("GeneratorType":1,"Format":{"CodecType":"PCM32Float","SampleFreq":8000,"NumChans":1}}})";
        // Used in two ways: twice in one list, where the entry at index 1 finds no channel on a
        // one-channel driver, and later alone, where it must be accepted. This ties the refusal to
        // the count and not to the settings.
        const std::string good = RecordingSetup(R"("ParentPath":".","AbonentDir":"recordings")");
        const struct
        {
            // The driver goes into the path, and the body is the whole subscriber list, so "[0]"
            // in a detail is the position in that list. Details are written as escaped JSON.
            const char* driver;
            std::string body;
            int status;
            std::string detail;
        } cases[] = {
            {"nobody", "[]", 404, "Driver not found"},
            {"in", "[]", 422, R"(The \"RtpProxy\" driver \"in\" serves no subscribers)"},
            {"rec", "[" + RecordingSetup(R"("ParentPath":".","AbonentDir":"../x")") + "]", 422,
             R"(\"[0].Settings.AbonentDir\": \"..\/x\" holds \"\/\" and cannot name a file or folder)"},
            {"rec", "[" + RecordingSetup(R"("ParentPath":"nodir","AbonentDir":"recordings")") + "]", 422,
             R"(\"[0].Settings.ParentPath\": \"nodir\" is not an existing folder)"},
            {"rec", "[" + RecordingSetup(R"("ParentPath":"","AbonentDir":"d")") + "]", 422,
             R"(\"[0].Settings.ParentPath\": is empty)"},
            {"rec", "[" + RecordingSetup(R"("ParentPath":".","AbonentDir":"afile")") + "]", 422,
             R"(\"[0].Settings.AbonentDir\": names \".\/afile\", which is not a folder)"},
            {"rec",
             "[" + RecordingSetup(R"("ParentPath":".","WriteToRootFolder":true,"FilePrefix":"..")") + "]",
             422,
             R"(\"[0].Settings.FilePrefix\": \"..\" is a relative folder and cannot name a file or folder)"},
            {"rec", "[" + generator + "]", 422,
             R"(\"[0].Settings.Type\": \"Generator\" does not fit the \"Logging\" driver \"rec\")"},
            {"rec", "[" + good + "," + good + "]", 422,
             R"(\"[1]\": the \"Logging\" driver \"rec\" has no channel 1 for it (one subscriber per channel))"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.body);  // the reply's JSON writes "/" as "\/"
            const HttpReply reply =
                http.Request("PUT", "/api/driver/" + std::string(c.driver) + "/services", c.body);
            EXPECT_EQ(reply.status, c.status);
            // The whole body is compared, so a reply that names another member or gives another
            // reason fails even with the right status.
            EXPECT_EQ(reply.body, ErrorBody(c.status, title, c.detail));
        }
        // None of them reached the driver; the good setup does, and records.
        EXPECT_EQ(ShownSubscriber(http, "rec"), std::make_pair(std::string(), false));
        EXPECT_EQ(http.Request("PUT", "/api/driver/rec/services", "[" + good + "]").status, 200);
        // The state is polled because the recorder may come up after the 200.
        EXPECT_TRUE(WaitShownSubscriber(http, "rec", "me", true));
        // The parent "." is taken from the program's folder, which is why the recordings are
        // looked for there.
        EXPECT_TRUE(std::filesystem::is_directory(folder.Path() / "recordings"));
    });
}

TEST(ProgramRestRefusals, ASubscriberWhoseFolderCannotBeMadeIsNotShownRunning)
{
    QUILLON_IN_NETWORK_NAMESPACE();
    ASSERT_EQ(netns_test::Shell("ip link set lo up"), 0);
    ProgramFolder folder;
    // The parent folder has to exist when the setup is sent, since a missing one is refused with
    // 422.
    std::filesystem::create_directory(folder.Path() / "recs");
    // Run is called directly here because the program's output is needed after it has ended, and
    // the shared helper does not return it.
    const ProgramRun run = SeedRefusalRest(folder).Run({"-v"}, [&](pid_t pid, const std::string& line) {
        if (line.find(kRefusalRestOpened) == std::string::npos) {
            return;
        }
        HttpConnection http(kRefusalRestPort);
        // EXPECT and not ASSERT in this callback: a fatal assertion would leave it before the
        // SIGTERM below.
        EXPECT_EQ(http.Request("POST", "/api/driver", RecorderDriver("rec")).status, 200);
        const std::string setup = "[" + RecordingSetup(R"("ParentPath":"recs","AbonentDir":"me")") + "]";
        EXPECT_EQ(http.Request("PUT", "/api/driver/rec/services", setup).status, 200);
        EXPECT_TRUE(WaitShownSubscriber(http, "rec", "me", true));
        // The folder goes while the subscriber records; the changed driver starts again with it.
        std::filesystem::remove_all(folder.Path() / "recs");
        // This changes the driver and not the subscriber's settings, so the answer is still 200
        // although "recs" is gone.
        EXPECT_EQ(http.Request("PUT", "/api/driver/rec", RecorderDriver("rec", true)).status, 200);
        // "me" must still be listed, now as not running. Nothing makes "recs" again, so further
        // attempts to create "recs/me" fail too and the state stays put.
        EXPECT_TRUE(WaitShownSubscriber(http, "rec", "me", false))
            << "a subscriber that cannot record is shown running";
        EXPECT_EQ(ShownSubscriber(http, "rec", L"Active"), std::make_pair(std::string("me"), true))
            << "the user's \"Active\" was taken for the health";
        kill(pid, SIGTERM);
    });
    EXPECT_TRUE(service_test::ExitedWith(run, 0)) << run.out;
    // The two raw strings join into one message. Its path is the "ParentPath" and "AbonentDir"
    // sent above, and the system's error is about the missing parent "recs".
    EXPECT_NE(
        run.out.find(
            R"(Subscriber 0 ("me") cannot run: Can't start AudioLogger: )"
            R"(cannot create folder "recs/me": No such file or directory; it tries again every second)"),
        std::string::npos)
        << run.out;
}

}  // namespace
