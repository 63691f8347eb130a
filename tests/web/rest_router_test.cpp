// tests/web/rest_router_test.cpp
// The REST routes over the service on a running brain whose key storage lives in a temp folder.
#include "common/json/json_value.h"
#include "common/text/text_convert.h"
#include "config/abonent_service_events.h"
#include "config/app_config.h"
#include "config/driver_config.h"
#include "config/driver_state.h"
#include "config/driver_validation.h"
#include "core/core_test_support.h"
#include "web/rest_router.h"
#include "web/rest_service.h"
#include "web/web_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Web::Restinio::HttpMethod;
using web_test::Exchange;
using web_test::Response;

// The smallest body that creates a driver here. Many tests POST it to get a stored driver named d1
// before they try something else on that id.
constexpr const char* kMeter = R"({"DriverId":"d1","Type":"Meter"})";

// GoogleTest builds this fixture anew for each test, so records and subscriptions made in one test
// are not seen by the next.
class RestRoutes : public ::testing::Test
{
protected:
    // The brain is started first because Store hands its write to the brain and waits for it.
    void SetUp() override
    {
        rig.InitAndStart();
        quillon::AppConfig app;
        // The version tests expect this exact text back from /api/version.
        app.DeviceVersion.BuildVersion = L"7.1.0-test";
        Store(quillon::AppConfigTypeId, quillon::AppConfigValue::CreateNewValue(app));
    }

    // Writes on the brain's side and returns when the write is done, so a request made next sees
    // it. The lambda may capture by reference because the call waits. A null value removes the
    // record under the key, which the tests use as a deletion past the REST routes.
    void Store(const std::wstring& key, std::shared_ptr<const Storage::ValueBase> value)
    {
        rig.brain->DoVoidFuncSync([&] { rig.brain->GetKeyStorage()->SetAnyTypeValue(key, value, nullptr); });
    }
    // The key comes from the state itself: for d1 it is "State#d1", so a state and a driver config
    // of the same id live side by side.
    void StoreState(const std::wstring& id)
    {
        quillon::DriverState state;
        state.DriverId = id;
        state.Type = Velorum::Core::ServiceType::Meter;
        Store(state.GetStorageKey(), quillon::DriverStateValue::CreateNewValue(state));
    }
    // Reads past the service, so a test can check what was really stored. The result is empty when
    // the key holds nothing, and DriverConfigValue::Cast on it is empty when the record is of
    // another type.
    std::shared_ptr<const Storage::ValueBase> Stored(const std::wstring& key)
    {
        std::shared_ptr<const Storage::ValueBase> value;
        rig.brain->DoVoidFuncSync([&] { value = rig.brain->GetKeyStorage()->GetAnyTypeValue(key); });
        return value;
    }

    // Hands one request straight to the router on the calling thread and returns the reply.
    // Everything but the router is local to the call, which lets the concurrency tests use it from
    // several threads at once.
    Response Call(HttpMethod method, const std::string& target, const std::string& body = "")
    {
        Exchange exchange(method, target, body);
        router(exchange.request);
        return exchange.Reply();
    }

    // The order of these three members matters: the service is built from the rig's brain and the
    // router from the service. Members are destroyed in reverse, so the brain outlives both users
    // of it.
    core_test::BrainRig rig;
    quillon::RestService service{*rig.brain};
    quillon::RestRouter router{service, false};
};

using web_test::ErrorBody;

TEST_F(RestRoutes, AnswersEveryFailureWithItsStatusTitleAndDetail)
{
    // d1 must exist first. The PUT cases on d1 then get as far as checking the body, the second
    // POST of d1 meets a duplicate, and the state lookup finds a driver that has no state.
    ASSERT_EQ(Call(HttpMethod::Post, "/api/driver", kMeter).statusLine, "HTTP/1.1 200 OK");
    const std::string badJson = "Can't parse request string to JSON::Value";
    // The backslashes belong to the text. Replies are compared as raw JSON, where a quote inside a
    // string is written with a backslash before it.
    const std::string none = R"(\"None\" driver type is not defined)";
    const std::string services = R"(\"None\" service settings serialization error)";
    const struct
    {
        HttpMethod method;
        const char* target;
        const char* body;
        int status;
        std::string title;
        // Empty where the body is not JSON at all: those replies carry a title and no detail.
        std::string detail;
    } cases[] = {
        {HttpMethod::Put, "/api/driver/d1", "{", 422, badJson, ""},
        {HttpMethod::Post, "/api/driver", "{", 422, badJson, ""},
        {HttpMethod::Put, "/api/driver/d1/services", "[", 422, badJson, ""},
        {HttpMethod::Get, "/api/driver/nope", "", 404, "Cannot get driver", "Driver not found"},
        {HttpMethod::Get, "/api/driver/AppConfig", "", 404, "Cannot get driver", "Driver not found"},
        {HttpMethod::Put, "/api/driver/d1", R"({"DriverId":"d1"})", 422, none, R"(\"Type\" is missing)"},
        {HttpMethod::Put, "/api/driver/d1", R"({"DriverId":"d1","Type":"None"})", 422, none,
         R"(\"Type\": \"None\" is not a driver kind)"},
        {HttpMethod::Put, "/api/driver/nope", R"({"Type":"Meter"})", 400, "Cannot change driver",
         "Driver doesn't exist"},
        {HttpMethod::Put, "/api/driver/d1", R"({"DriverId":"d2","Type":"Meter"})", 400,
         "Cannot change driver", "Driver id in path and body differ"},
        {HttpMethod::Put, "/api/driver/a%2Fb", R"({"Type":"Meter"})", 422, "Cannot change driver",
         "Invalid driver id"},
        {HttpMethod::Post, "/api/driver", kMeter, 409, "Cannot create driver",
         "Driver with the same ID already exists"},
        {HttpMethod::Post, "/api/driver", R"({"DriverId":"AppConfig","Type":"Meter"})", 409,
         "Cannot create driver", "Driver id is used by another record"},
        {HttpMethod::Post, "/api/driver", R"({"Type":"Meter"})", 422, "Cannot create driver",
         "Driver id is empty"},
        {HttpMethod::Post, "/api/driver", R"({"DriverId":"..","Type":"Meter"})", 422, "Cannot create driver",
         "Invalid driver id"},
        {HttpMethod::Post, "/api/driver", R"({"DriverId":"a\u0001","Type":"Meter"})", 422,
         "Cannot create driver", "Invalid driver id"},
        {HttpMethod::Get, "/api/driver/d1/state", "", 404, "Cannot get driver state",
         "Device state not found"},
        {HttpMethod::Put, "/api/driver/d1/services", "{}", 422, services,
         "The body is not a JSON array of subscriber setups"},
        {HttpMethod::Put, "/api/driver/d1/services", "[{}]", 422, services, R"(\"[0].Settings\" is missing)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.body);
        const Response r = Call(c.method, c.target, c.body);
        // "HTTP/1.1 " is 9 characters and the code 3 more, so 12 characters compare the status and
        // leave the reason phrase out.
        EXPECT_EQ(r.statusLine.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
        EXPECT_EQ(r.body, ErrorBody(c.status, c.title, c.detail));
        EXPECT_NE(r.head.find("text/json; charset=utf-8"), std::string::npos);
    }
    // One case tried to create a driver with the id AppConfig. Drivers and other records share one
    // key space, so a missed 409 would have overwritten the application's own config with a
    // driver.
    EXPECT_FALSE(quillon::DriverConfigValue::Cast(Stored(L"AppConfig")));
    EXPECT_TRUE(quillon::AppConfigValue::Cast(Stored(L"AppConfig")));
}

TEST_F(RestRoutes, LookupOfWhatIsNotThereIsNoErrorOfTheService)
{
    // Made before the requests, so that the lines they write are there to be searched.
    core_test::ProcessLog log;
    ASSERT_EQ(Call(HttpMethod::Get, "/api/driver/nope").statusLine.substr(0, 12), "HTTP/1.1 404");
    ASSERT_EQ(Call(HttpMethod::Get, "/api/driver/nope/state").statusLine.substr(0, 12), "HTTP/1.1 404");
    for (const wchar_t* detail : {L"Driver not found", L"Device state not found"}) {
        const auto lines = log.Containing(detail);
        // Exactly one line per failed lookup. The two texts do not contain one another, so a
        // missing state must not also be logged as a missing driver.
        ASSERT_EQ(lines.size(), 1u) << text::UTF16_UTF8(detail);
        EXPECT_EQ(lines[0].level, 2) << text::UTF16_UTF8(lines[0].text);
    }
}

TEST_F(RestRoutes, BodyTheConfigReaderRefusesIs422NotA500)
{
    // With d1 stored, the PUT below cannot fail merely because the driver doesn't exist.
    ASSERT_EQ(Call(HttpMethod::Post, "/api/driver", kMeter).statusLine, "HTTP/1.1 200 OK");
    // A generator without its format: the reader throws, which is the client's fault.
    const struct
    {
        HttpMethod method;
        const char* target;
        const char* title;
    } cases[] = {
        {HttpMethod::Put, "/api/driver/d1", "Cannot change driver"},
        {HttpMethod::Post, "/api/driver", "Cannot create driver"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // The same body goes to both routes. The POST names d1, which is already stored, yet 422
        // is expected and not 409: the body is read before the id is checked for a duplicate.
        const Response r = Call(c.method, c.target, R"({"DriverId":"d1","Type":"Generator"})");
        EXPECT_EQ(r.statusLine.substr(0, 12), "HTTP/1.1 422");
        // The closing quote is part of the search, so the title must match to its end. The detail
        // is left open, since it comes from what the reader threw.
        EXPECT_NE(r.body.find(std::string(R"("Title":")") + c.title + "\""), std::string::npos) << r.body;
    }
    // Nothing changed: the stored driver is still the meter.
    const auto stored = quillon::DriverConfigValue::Cast(Stored(L"d1"));
    ASSERT_TRUE(stored);
}

TEST_F(RestRoutes, BodiesThatAreNotUtf8Are422AndWellFormedOnesPass)
{
    // The offsets count from the start of the whole body. The text before the id, {"DriverId":",
    // takes 13 bytes, so the id's first byte is at 13. In "v\xFF\xFE" the first refused byte is
    // therefore at 14. A sequence that breaks off is reported at its lead byte: "ab\xE2\x82" gives
    // 15, not the quote at 17 where the sequence turns out to be short.
    const struct
    {
        const char* id;  // raw bytes
        int badAt;       // offset of the refused byte in the body; -1: taken
    } cases[] = {
        {"caf\xC3\xA9", -1},      {"\xE2\x82\xAC", -1}, {"\xF0\x9D\x84\x9E", -1},
        {"v\xFF\xFE", 14},        {"\xC0\x80", 13},     {"\xED\xA0\x80", 13},
        {"\xF4\x90\x80\x80", 13}, {"ab\xE2\x82", 15},   {"\x80", 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string body = std::string(R"({"DriverId":")") + c.id + R"(","Type":"Meter"})";
        const Response r = Call(HttpMethod::Post, "/api/driver", body);
        // A negative offset marks an id that must be taken, so multi-byte characters as such are
        // no reason to refuse.
        if (c.badAt < 0) {
            EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << r.body;
            continue;
        }
        char detail[80];
        // The cast through unsigned char is needed where plain char is signed: 0xFF would
        // otherwise widen to a negative number and print as FFFFFFFF instead of FF.
        std::snprintf(detail, sizeof detail, "The body is not valid UTF-8: byte 0x%02X at offset %d",
                      static_cast<unsigned>(static_cast<unsigned char>(body[c.badAt])), c.badAt);
        EXPECT_EQ(r.statusLine.substr(0, 12), "HTTP/1.1 422");
        EXPECT_EQ(r.body, ErrorBody(422, "Cannot create driver", detail));
    }
    // "v\xFF\xFE" would have been stored as "v??".
    EXPECT_FALSE(Stored(L"v??"));
}

TEST_F(RestRoutes, ChannelCountAboveTheCapIs422AndStoresNothing)
{
    // The channel count is passed as text and pasted in unquoted, so the body holds the very
    // digits that the expected detail repeats.
    const auto meter = [](const char* id, const char* channels) {
        return std::string(R"({"DriverId":")") + id +
               R"(","Type":"Meter","Format":{"CodecType":"PCM32Float","SampleFreq":48000,"NumChans":)" +
               channels + "}}";
    };
    // Builds the refusal as the reply's JSON writes it. It names both the member at fault and the
    // driver's id.
    const auto detail = [](const char* id, const char* channels) {
        return std::string(R"(\"Format.NumChans\": Driver [)") + id + "] has " + channels +
               " channels; a driver may have at most 256";
    };
    // From the largest signed 32-bit value down to 257, the first count above the cap. A refused
    // count must leave no record under "big".
    for (const char* channels : {"2147483647", "100000", "257"}) {
        SCOPED_TRACE(channels);
        const Response r = Call(HttpMethod::Post, "/api/driver", meter("big", channels));
        EXPECT_EQ(r.body, ErrorBody(422, "Cannot create driver", detail("big", channels)));
        EXPECT_FALSE(Stored(L"big"));
    }
    // 256 is the last count allowed, so this POST checks that the cap itself still passes. It also
    // stores the driver that the refused PUT must not touch.
    ASSERT_EQ(Call(HttpMethod::Post, "/api/driver", meter("d1", "256")).statusLine, "HTTP/1.1 200 OK");
    const Response r = Call(HttpMethod::Put, "/api/driver/d1", meter("d1", "257"));
    EXPECT_EQ(r.body, ErrorBody(422, "Cannot change driver", detail("d1", "257")));
    const auto stored = quillon::DriverConfigValue::Cast(Stored(L"d1"));
    ASSERT_TRUE(stored);
    // Still 256: the PUT with 257 was turned down before anything was written.
    EXPECT_EQ(stored->GetAudioFormatPtr()->GetNumberOfChannels(), 256u);
}

// A body the engine could never start is refused, naming the member and what is wrong with it, and
// nothing is stored: neither a record nor a file. The same body over a stored driver leaves it as it was.
TEST_F(RestRoutes, BodiesOfDriversThatCanNeverStartAre422NamingTheMember)
{
    // A format that is good in itself, added to the cases that test some other member so that the
    // refusal can come from that member alone.
    const std::string format = R"("Format":{"CodecType":"PCM32Float","NumChans":2,"SampleFreq":48000})";
    // Writes the id before the members of the case. The loop relies on this when it replaces the
    // first "bad" it finds.
    const auto body = [&](const std::string& members) { return R"({"DriverId":"bad",)" + members + "}"; };
    const auto generator = [&](const std::string& members) {
        return body(R"("Type":"Generator",)" + members);
    };
    // Each body runs twice: as a POST under the id "new" and as a PUT over the stored driver
    // "bad". The expected detail is the same for both, apart from an id quoted inside it.
    const struct
    {
        const char* name;
        std::string body;
        std::string detail;  // as the reply's JSON writes it
    } cases[] = {
        {"unknown type", body(R"("Type":"Nonsense")"), R"(\"Type\": \"Nonsense\" is not a driver kind)"},
        {"no type", body(R"("Format":{})"), R"(\"Type\" is missing)"},
        {"type not a text", body(R"("Type":3)"), R"(\"Type\": 3 is not a driver kind)"},
        {"frame length 100000000", generator(R"("AudioFrameLength":100000000,)" + format),
         R"(\"AudioFrameLength\": 100000000 ms is out of range: a driver's audio frame is at most 1000 ms)"},
        // The reader takes integers only: it would store 1e8 as its default of 1.
        {"frame length 1e8", generator(R"("AudioFrameLength":1e8,)" + format),
         R"(\"AudioFrameLength\": 100000000.0 is not an integer from 0 to 4294967295)"},
        {"frame length 1001", generator(R"("AudioFrameLength":1001,)" + format),
         R"(\"AudioFrameLength\": 1001 ms is out of range: a driver's audio frame is at most 1000 ms)"},
        {"negative frame length", generator(R"("AudioFrameLength":-1,)" + format),
         R"(\"AudioFrameLength\": -1 is not an integer from 0 to 4294967295)"},
        {"negative channel count", generator(R"("Format":{"CodecType":"PCM32Float","NumChans":-1})"),
         R"(\"Format.NumChans\": -1 is not an integer from 0 to 4294967295)"},
        {"channel count not a number", generator(R"("Format":{"CodecType":"PCM32Float","NumChans":"x"})"),
         R"(\"Format.NumChans\": \"x\" is not an integer from 0 to 4294967295)"},
        {"format not an object", generator(R"("Format":5)"), R"(\"Format\": 5 is not an object)"},
        {"logger without format", body(R"("Type":"Logging")"), R"(\"Format\" is missing)"},
        {"generator without format", body(R"("Type":"Generator")"), R"(\"Format\" is missing)"},
        {"proxy without format", body(R"("Type":"RtpProxy","Remote":{})"), R"(\"Format\" is missing)"},
        {"server link without format", body(R"("Type":"Velorum","ServerConnectionInfo":{})"),
         R"(\"Format\" is missing)"},
        {"proxy without remote", body(R"("Type":"RtpProxy",)" + format), R"(\"Remote\" is missing)"},
        {"proxy with a negative port",
         body(R"("Type":"RtpProxy",)" + format + R"(,"Remote":{"ListenRtpPort":-1})"),
         R"(\"Remote.ListenRtpPort\": -1 is not an integer from 0 to 4294967295)"},
        {"server link without connection", body(R"("Type":"Velorum",)" + format),
         R"(\"ServerConnectionInfo\" is missing)"},
        {"server link port past 16 bits",
         body(R"("Type":"Velorum",)" + format + R"(,"ServerConnectionInfo":{"ServerTcpPortA":70000})"),
         R"(\"ServerConnectionInfo.ServerTcpPortA\": 70000 is not an integer from 0 to 65535)"},
        {"tone frequency not a number", generator(R"("GeneratorType":1,"Frequency":"high",)" + format),
         R"(\"Frequency\": \"high\" is not an integer from 0 to 4294967295)"},
        {"channels past the cap", generator(R"("Format":{"CodecType":"PCM32Float","NumChans":300})"),
         R"(\"Format.NumChans\": Driver [bad] has 300 channels; a driver may have at most 256)"},
        // The reader would store these as its defaults: "24Kbit_s", and "Undefined" (one code a byte).
        {"G.726 bit rate as a number",
         body(R"("Type":"RtpProxy",)" + format +
              R"(,"Remote":{"RemoteCodec":"G726","RemoteCodecParams":{"Bitrate":40}})"),
         R"(\"Remote.RemoteCodecParams.Bitrate\": 40 is not a G.726 bit rate; the rates are 16Kbit_s, 24Kbit_s, )"
         R"(32Kbit_s and 40Kbit_s)"},
        {"G.726 packing the table lacks",
         body(R"("Type":"RtpProxy",)" + format +
              R"(,"Remote":{"RemoteCodec":"G726","RemoteCodecParams":{"Packing":"Left"}})"),
         R"(\"Remote.RemoteCodecParams.Packing\": \"Left\" is not a G.726 packing; the packings are \"Left )"
         R"((MSB)\", \"Right\" and \"Undefined\" (one code a byte))"},
        // Their readers refuse an empty object, and the proxy carries neither.
        {"Opus parameters",
         body(R"("Type":"RtpProxy",)" + format +
              R"(,"Remote":{"RemoteCodec":"OPUS","RemoteCodecParams":{}})"),
         R"(\"Remote.RemoteCodec\": \"OPUS\" is not a codec an RTP proxy carries; it carries PCM16Fixed, )"
         R"(PCM24Fixed, PCM32Fixed, PCM32Float and G726)"},
        {"compressed PCM parameters",
         body(R"("Type":"RtpProxy",)" + format +
              R"(,"Remote":{"RemoteCodec":"CompressedPCM","RemoteCodecParams":{}})"),
         R"(\"Remote.RemoteCodec\": \"CompressedPCM\" is not a codec an RTP proxy carries; it carries )"
         R"(PCM16Fixed, PCM24Fixed, PCM32Fixed, PCM32Float and G726)"},
    };
    // A good driver is stored under "bad" first. Without it the PUTs would be refused because the
    // driver doesn't exist, whatever the body says.
    const std::string fine = generator(format);
    ASSERT_EQ(Call(HttpMethod::Post, "/api/driver", fine).statusLine, "HTTP/1.1 200 OK");
    // Kept to compare with the end of the test, when more than twenty refused PUTs have gone over
    // this driver.
    const Response before = Call(HttpMethod::Get, "/api/driver/bad");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string fresh = c.body;
        // The first "bad" is the value of DriverId, as body writes that member first. The new id
        // is one that is never stored, so the POST cannot end in a duplicate.
        fresh.replace(fresh.find("bad"), 3, "new");
        std::string freshDetail = c.detail;
        // Of these details, the one about the channel cap quotes the driver, as "[bad]". The check
        // is needed because replace throws when it is given npos. Adding 1 steps over the bracket.
        if (const size_t at = freshDetail.find("[bad]"); at != std::string::npos) {
            freshDetail.replace(at + 1, 3, "new");
        }
        EXPECT_EQ(Call(HttpMethod::Post, "/api/driver", fresh).body,
                  ErrorBody(422, "Cannot create driver", freshDetail));
        // A refused create leaves nothing that a GET could find.
        EXPECT_EQ(Call(HttpMethod::Get, "/api/driver/new").statusLine.substr(0, 12), "HTTP/1.1 404");

        // rfind with position 0 asks whether the text starts with the pattern. A PUT whose kind is
        // missing or unknown is titled by the kind, while a PUT with a known kind and a bad member
        // is titled "Cannot change driver". The POST above uses one title for both.
        const bool noKind = c.detail.rfind(R"(\"Type\")", 0) == 0;
        const Response changed = Call(HttpMethod::Put, "/api/driver/bad", c.body);
        EXPECT_EQ(changed.body,
                  ErrorBody(422, noKind ? R"(\"None\" driver type is not defined)" : "Cannot change driver",
                            c.detail));
    }
    EXPECT_EQ(Call(HttpMethod::Get, "/api/driver/bad").body, before.body);
    // Brings the storage's files up to date first. Otherwise a file missing below might just not
    // have been written yet.
    ASSERT_TRUE(rig.brain->SyncStorage());
    // A driver's file is named after its id, so a refused "new" that had slipped into the storage
    // would show up here.
    EXPECT_FALSE(std::filesystem::exists(rig.Storage("DriverConfig-new.json")));
    EXPECT_TRUE(std::filesystem::exists(rig.Storage("DriverConfig-bad.json")));
}

// A subscriber setup the reader cannot take says which member is at fault.
TEST_F(RestRoutes, ServicesSetupsThatCannotBeReadNameTheMember)
{
    // The title says None whatever type the settings name. The detail is what tells one fault from
    // another.
    const std::string title = R"(\"None\" service settings serialization error)";
    // Setups are counted from 0 in the details. In the last case the first setup, with empty
    // settings, raises no complaint, and the fault is reported at [1]. A body that is an object
    // and not an array is refused as a whole, with no index.
    const struct
    {
        const char* body;
        const char* detail;
    } cases[] = {
        {R"({"ConsumerId":"c"})", "The body is not a JSON array of subscriber setups"},
        {R"([5])", R"(\"[0]\" is not an object)"},
        {R"([{"ConsumerId":"c","Settings":{"Type":"Generator"}}])", R"(\"[0].Settings.Format\" is missing)"},
        {R"([{"ConsumerId":"a","Settings":{}},{"ConsumerId":"b","Settings":{"Type":"Generator","Format":{},)"
         R"("GeneratorType":1,"Frequency":-440}}])",
         R"(\"[1].Settings.Frequency\": -440 is not an integer from 0 to 4294967295)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // No driver d1 is stored in this test, and the answer is still 422: a faulty body is
        // reported before a missing driver would be.
        EXPECT_EQ(Call(HttpMethod::Put, "/api/driver/d1/services", c.body).body,
                  ErrorBody(422, title, c.detail));
    }
}

TEST_F(RestRoutes, UnroutedRequestsGetBare404)
{
    // A known path with a method it has no route for counts as unrouted too, and gets 404 like an
    // unknown path. There is no DELETE route: drivers are deleted through the service's
    // deleteDriver.
    for (const auto& [method, target] :
         std::vector<std::pair<HttpMethod, std::string>>{{HttpMethod::Delete, "/api/driver/d1"},
                                                         {HttpMethod::Post, "/api/drivers"},
                                                         {HttpMethod::Get, "/nothing"}}) {
        const Response r = Call(method, target);
        EXPECT_EQ(r.statusLine, "HTTP/1.1 404 Not Found") << target;
        // Unlike the 404 for a missing driver, this reply has no JSON error body, and so no
        // content type either.
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.head.find("Content-Type"), std::string::npos);
    }
}

// A driver id the path cannot carry is the client's mistake, whichever route it reaches.
TEST_F(RestRoutes, IdsThePathCannotCarryAre400)
{
    // Raw and percent-encoded forms stand side by side, since an id may go wrong before or after
    // decoding. Compare a%2Fb in the failure table: the path can carry that one, so it gets as far
    // as the driver id check and is refused with 422.
    const std::string ids[] = {"a;b", "a%0D%0Ab", "a\r\nb", "%FF", "a\xff", "%C3", "a%00b"};
    const std::pair<HttpMethod, std::string> routes[] = {
        {HttpMethod::Get, ""},
        {HttpMethod::Get, "/state"},
        {HttpMethod::Put, ""},
        {HttpMethod::Put, "/services"},
    };
    for (const std::string& id : ids) {
        for (const auto& [method, suffix] : routes) {
            const std::string target = "/api/driver/" + id + suffix;
            // The body suits the route, a driver for the bare id and an empty array of setups for
            // services, so that it is not refused as unreadable.
            const Response r = Call(method, target, suffix.empty() ? kMeter : "[]");
            EXPECT_EQ(r.statusLine, "HTTP/1.1 400 Bad Request") << target << "\n" << r.body;
        }
    }
    EXPECT_FALSE(Stored(L"a;b")) << "nothing is stored under a refused id";
}

TEST_F(RestRoutes, VersionIsTheBareText)
{
    // The body is the build version as it stands, with no JSON quotes around it, under the same
    // content type as the other routes.
    const Response r = Call(HttpMethod::Get, "/api/version");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "7.1.0-test");
    EXPECT_NE(r.head.find("text/json; charset=utf-8"), std::string::npos);
}

TEST_F(RestRoutes, VersionWithoutAppConfigIsEmpty)
{
    // Removes the record that SetUp stored. A missing config is then answered with 200 and an
    // empty body, not with an error.
    Store(L"AppConfig", nullptr);
    const Response r = Call(HttpMethod::Get, "/api/version");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "");
}

// The record a POST answers, a GET shows and the engine starts is the one the kind's check repairs.
TEST_F(RestRoutes, TheRecordStoredAndAnsweredIsTheOneTheKindsCheckRepairs)
{
    // The check is registered for the settings type through a static call, not on this fixture's
    // brain or service. That is why the test has to take it off again at its end.
    quillon::DriverValidators<quillon::RtpProxyDriverInfo>::Register(
        [](const quillon::RtpProxyDriverInfo& settings) {
            quillon::DriverValidationInfo<quillon::RtpProxyDriverInfo> outcome;
            // A wrong rate gives both an error and a repaired copy. The copy is what lets the
            // request succeed. At 8000 the outcome stays empty and the settings go through
            // unchanged.
            if (settings.Format.GetSampleFrequency() != 8000) {
                outcome.result.AddError(L"Driver sampling rate is set to 8000.");
                // The settings come in as const, so the repair is made on a copy and the caller's
                // record is left alone.
                outcome.repaired = std::make_shared<quillon::RtpProxyDriverInfo>(settings);
                outcome.repaired->Format.SetSampleFrequency(8000);
            }
            return outcome;
        });
    // Only the sample rate varies, and it is the one member the check above looks at.
    const auto proxy = [](unsigned rate) {
        return R"({"DriverId":"p","Type":"RtpProxy","AudioFrameLength":1,"Format":{"CodecType":"PCM32Float",)"
               R"("NumChans":1,"SampleFreq":)" +
               std::to_string(rate) +
               R"(},"Remote":{"ListenRtpAddress":"127.0.0.1","ListenRtpPort":5000,"RemoteRtpAddress":"127.0.0.1",)"
               R"("RemoteRtpPort":9}})";
    };
    const Response created = Call(HttpMethod::Post, "/api/driver", proxy(48000));
    ASSERT_EQ(created.statusLine, "HTTP/1.1 200 OK") << created.body;
    // 48000 was sent and 8000 comes back: the reply shows the repaired record, not an echo of the
    // request. The GET below must match it byte for byte.
    EXPECT_NE(created.body.find(R"("SampleFreq":8000)"), std::string::npos) << created.body;
    EXPECT_EQ(Call(HttpMethod::Get, "/api/driver/p").body, created.body);
    // A PUT goes through the same repair. Its reply has no body to look at, so the result is read
    // from the storage: 16000 sent, 8000 stored.
    ASSERT_EQ(Call(HttpMethod::Put, "/api/driver/p", proxy(16000)).statusLine, "HTTP/1.1 200 OK");
    const auto stored = quillon::DriverConfigValue::Cast(Stored(L"p"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->GetIf<quillon::RtpProxyDriverInfo>()->Format.GetSampleFrequency(), 8000u);
    // Takes the check off, so later tests that create proxies at other rates are not changed by
    // it.
    quillon::DriverValidators<quillon::RtpProxyDriverInfo>::Register(nullptr);
}

// A driver whose own two listen places are one would never bind its second socket: 409, the good
// pairs beside.
TEST_F(RestRoutes, ADriverListeningTwiceOnOnePlaceIs409)
{
    const auto proxy = [](const std::string& id, const std::string& second) {
        return R"({"DriverId":")" + id +
               R"(","Type":"RtpProxy","AudioFrameLength":1,"Format":{"CodecType":"PCM32Float","NumChans":1,)"
               R"("SampleFreq":8000},"Remote":{"ListenRtpAddress":"127.0.0.1","ListenRtpPort":5000,)" +
               second + R"("RemoteRtpAddress":"127.0.0.1","RemoteRtpPort":9}})";
    };
    // Here the second argument is just the address. Both addresses share SelfRtpPort, so the same
    // address twice is already the same place.
    const auto link = [](const std::string& id, const std::string& second) {
        return R"({"DriverId":")" + id +
               R"(","Type":"Velorum","AudioFrameLength":1,"Format":{"CodecType":"PCM32Float","NumChans":1,)"
               R"("SampleFreq":8000},"ServerConnectionInfo":{"SelfIpAddr1":"127.0.0.1","SelfIpAddr2":")" +
               second + R"(","SelfRtpPort":17000}})";
    };
    // The common end of the four refusals. It starts with a space because it follows a closing
    // bracket.
    const std::string never = R"( already listens: the driver's second socket could never bind there)";
    const struct
    {
        const char* id;
        std::string body;
        std::string detail;  // empty: 200
    } cases[] = {
        {"a", proxy("a", R"("ListenRtpAddress2":"127.0.0.1",)"),
         R"(\"Remote.ListenRtpAddress2\": 127.0.0.1:5000 is where \"Remote.ListenRtpAddress\" (127.0.0.1:5000))" +
             never},
        {"b", proxy("b", R"("ListenRtpAddress2":"127.1","ListenRtpPort2":5000,)"),
         R"(\"Remote.ListenRtpAddress2\": 127.1:5000 (127.0.0.1) is where \"Remote.ListenRtpAddress\" )"
         R"((127.0.0.1:5000))" +
             never},
        {"c", proxy("c", R"("ListenRtpAddress2":"0.0.0.0",)"),
         R"(\"Remote.ListenRtpAddress2\": 0.0.0.0:5000 is where \"Remote.ListenRtpAddress\" (127.0.0.1:5000))" +
             never},
        {"d", link("d", "127.0.0.1"),
         R"(\"ServerConnectionInfo.SelfIpAddr2\": 127.0.0.1:17000 is where )"
         R"(\"ServerConnectionInfo.SelfIpAddr1\" (127.0.0.1:17000))" +
             never},
        // Good beside the bad.
        {"e", proxy("e", R"("ListenRtpAddress2":"127.0.0.2",)"), ""},
        {"f", proxy("f", R"("ListenRtpAddress2":"127.0.0.1","ListenRtpPort2":5001,)"), ""},
        {"g", link("g", "127.0.0.2"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const Response r = Call(HttpMethod::Post, "/api/driver", c.body);
        if (c.detail.empty()) {
            EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << r.body;
            // Out of the way of the next good one.
            EXPECT_TRUE(service.deleteDriver(text::UTF8_UTF16(c.id)).IsOk());
            continue;
        }
        EXPECT_EQ(r.body, ErrorBody(409, "Cannot create driver", c.detail));
    }
    // A change is refused the same way, and keeps what was stored.
    ASSERT_EQ(Call(HttpMethod::Post, "/api/driver", proxy("h", "")).statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(
        Call(HttpMethod::Put, "/api/driver/h", proxy("h", R"("ListenRtpAddress2":"127.1",)")).statusLine,
        "HTTP/1.1 409 Conflict");
    const auto stored = quillon::DriverConfigValue::Cast(Stored(L"h"));
    ASSERT_TRUE(stored);
    // The stored driver has no second address, just as it was created. The refused change did not
    // leave half of itself behind.
    EXPECT_FALSE(stored->GetIf<quillon::RtpProxyDriverInfo>()->ListenRtpAddress2);
}

TEST_F(RestRoutes, CreatedDriverReadsBackAndSubscriberSeesItInsideTheStep)
{
    // Atomic because the subscriber runs on the brain's side while the test thread reads the flag.
    std::atomic<bool> notified{false};
    // The subscription is made on the brain, like the other uses of the key storage, and is in
    // place when the POST below is sent.
    rig.brain->DoVoidFuncSync([&] {
        rig.brain->GetKeyStorage()->SubscribeValueChangedByKey(
            L"d1", [&](const std::vector<Storage::NotifyStruct>&) { notified = true; });
    });
    const Response created = Call(HttpMethod::Post, "/api/driver", kMeter);
    EXPECT_TRUE(notified);  // before the reply was made
    ASSERT_EQ(created.statusLine, "HTTP/1.1 200 OK");
    const Response read = Call(HttpMethod::Get, "/api/driver/d1");
    EXPECT_EQ(read.statusLine, "HTTP/1.1 200 OK");
    // The reply to a create is the record as a later GET shows it, byte for byte.
    EXPECT_EQ(read.body, created.body);
    EXPECT_NE(read.body.find(R"("DriverId":"d1")"), std::string::npos);
    EXPECT_NE(read.body.find(R"("Type":"Meter")"), std::string::npos);

    const Response list = Call(HttpMethod::Get, "/api/drivers");
    // The list is made of the same texts in square brackets, so a client can use one parser for
    // both.
    EXPECT_EQ(list.body, "[" + created.body + "]");
}

TEST_F(RestRoutes, PutWithoutBodyIdChangesThePathsDriver)
{
    ASSERT_EQ(Call(HttpMethod::Post, "/api/driver", kMeter).statusLine, "HTTP/1.1 200 OK");
    // A second driver shows that the PUT below changes the one in the path and not some other.
    ASSERT_EQ(Call(HttpMethod::Post, "/api/driver", R"({"DriverId":"d2","Type":"Meter"})").statusLine,
              "HTTP/1.1 200 OK");
    // The body has no DriverId, so the id comes from the path. The first test covers a body with
    // another id, which is refused.
    const Response r = Call(HttpMethod::Put, "/api/driver/d1", R"({"Type":"Meter","UseGainAdjuster":true})");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    // A successful PUT answers with an empty body, while a POST returns the record.
    EXPECT_EQ(r.body, "");
    const auto d1 = quillon::DriverConfigValue::Cast(Stored(L"d1"));
    ASSERT_TRUE(d1);
    EXPECT_TRUE(d1->UseGainAdjuster);
    EXPECT_EQ(d1->DriverId, L"d1");
    EXPECT_EQ(quillon::DriverConfigValue::Cast(Stored(L"d2"))->GetServiceType(),
              Velorum::Core::ServiceType::Meter);
}

TEST_F(RestRoutes, StatesListAndRead)
{
    // AppConfig is already in the same storage, and both lists are still empty: records are picked
    // by their type.
    EXPECT_EQ(Call(HttpMethod::Get, "/api/driver_states").body, "[]");
    EXPECT_EQ(Call(HttpMethod::Get, "/api/drivers").body, "[]");
    StoreState(L"d1");
    // d1 has a state but no config. The state route answers all the same, so it does not ask for
    // the driver first.
    const Response one = Call(HttpMethod::Get, "/api/driver/d1/state");
    EXPECT_EQ(one.statusLine, "HTTP/1.1 200 OK");
    EXPECT_NE(one.body.find(R"("DriverId":"d1")"), std::string::npos);
    EXPECT_EQ(Call(HttpMethod::Get, "/api/driver_states").body, "[" + one.body + "]");
}

TEST_F(RestRoutes, ServicesSetupLeavesAsEvent9AfterTheReply)
{
    // This promise marks the moment the test has its reply, and the second one carries what the
    // handler saw back to the test thread.
    std::promise<void> replied;
    std::shared_future<void> repliedFuture = replied.get_future().share();
    std::promise<std::pair<std::wstring, size_t>> seen;
    std::atomic<bool> afterReply{false};
    // Waits for the reply: had the event run inside the request's step, the reply could not come first.
    rig.brain->AddEventHandler(Sync::kQuillonSetupAbonentServicesEventId, [&](const Sync::Event& event) {
        // Holds the brain until the reply is out, for 5 seconds at most. Were the event run as
        // part of the request, the reply would wait for this handler, the wait would run out and
        // afterReply would stay false.
        afterReply = repliedFuture.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        // The cast relies on the event id the handler was registered for: events with that id are
        // of this type.
        const auto& setup = static_cast<const Sync::QuillonSetupAbonentServicesEvent&>(event);
        seen.set_value({setup.DriverId, setup.Abonents.size()});
    });
    ASSERT_EQ(Call(HttpMethod::Post, "/api/driver", web_test::Generator("any id")).statusLine,
              "HTTP/1.1 200 OK");
    // %20 in the path is decoded to a space, so this reaches the driver "any id" stored above. An
    // empty array is a valid setup with no subscribers, hence the size 0 expected below.
    const Response r = Call(HttpMethod::Put, "/api/driver/any%20id/services", "[]");
    replied.set_value();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "");
    auto result = seen.get_future();
    // Longer than the handler's own 5 seconds, so a late event still reaches the checks and fails
    // on afterReply, not on this wait.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), std::make_pair(std::wstring(L"any id"), size_t{0}));
    EXPECT_TRUE(afterReply);
}

TEST_F(RestRoutes, ConcurrentCreatesOfOneIdStoreOnce)
{
    std::atomic<int> ok{0};
    std::atomic<int> conflict{0};
    // Counts change notices for d1. This catches a second write even if its request was answered
    // with 409.
    std::atomic<int> writes{0};
    rig.brain->DoVoidFuncSync([&] {
        rig.brain->GetKeyStorage()->SubscribeValueChangedByKey(
            L"d1", [&](const std::vector<Storage::NotifyStruct>&) { ++writes; });
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i) {
        // All threads send the same body. Looking for the id and storing the driver must be one
        // step on the brain. If they were two, two threads could both find d1 missing and both
        // store it.
        threads.emplace_back([&] {
            const Response r = Call(HttpMethod::Post, "/api/driver", kMeter);
            // Other answers are not counted, so any of them would leave the sum of the two
            // counters below 20 and fail the checks.
            if (r.statusLine == "HTTP/1.1 200 OK")
                ++ok;
            else if (r.statusLine.rfind("HTTP/1.1 409", 0) == 0)
                ++conflict;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(conflict, 19);
    EXPECT_EQ(writes, 1);
}

TEST_F(RestRoutes, DeleteDriverRemovesConfigAndStateInOneBatch)
{
    ASSERT_EQ(Call(HttpMethod::Post, "/api/driver", kMeter).statusLine, "HTTP/1.1 200 OK");
    ASSERT_EQ(Call(HttpMethod::Post, "/api/driver", R"({"DriverId":"d2","Type":"Meter"})").statusLine,
              "HTTP/1.1 200 OK");
    // d1 gets a state and d2 does not, so the two deletions below cover a batch of two changes and
    // a batch of one.
    StoreState(L"d1");
    // Each notice is kept as one entry. This shows whether config and state went together or one
    // after the other, which the final contents of the storage could not tell.
    std::vector<std::vector<Storage::NotifyStruct>> batches;
    rig.brain->DoVoidFuncSync([&] {
        rig.brain->GetKeyStorage()->SubscribeAnyValueChanged(
            [&](const std::vector<Storage::NotifyStruct>& batch) { batches.push_back(batch); });
    });
    EXPECT_TRUE(service.deleteDriver(L"d1").IsOk());
    EXPECT_TRUE(service.deleteDriver(L"d2").IsOk());
    // Deleting d1 again finds no config and answers 404. It must not notify anyone either: three
    // calls, but two batches.
    const ErrInfo missing = service.deleteDriver(L"d1");
    EXPECT_EQ(missing.GetErrorCode(), 404u);
    EXPECT_EQ(missing.GetErrorStr(), L"Driver config not found");

    // Lets the brain finish its queued work before this thread reads batches, which the subscriber
    // fills without a lock.
    rig.Drain();
    ASSERT_EQ(batches.size(), 2u);
    ASSERT_EQ(batches[0].size(), 2u);
    // The config comes first and the state second, in the same batch, so a subscriber never sees
    // the state of a driver whose config has already been deleted in an earlier notice.
    EXPECT_EQ(batches[0][0].key, L"d1");
    EXPECT_EQ(batches[0][1].key, L"State#d1");
    for (const auto& change : batches[0]) {
        // An empty new value is how a deletion looks to a subscriber. Both changes carry the same
        // operation name and description, so the removal of the state can also be traced to this
        // request.
        EXPECT_FALSE(change.newValue);
        ASSERT_TRUE(change.operationInfo);
        EXPECT_EQ(change.operationInfo->operationName, L"deleteDriver");
        EXPECT_EQ(change.operationInfo->description, L"Deletion of driver Id:d1 requested through REST API");
    }
    ASSERT_EQ(batches[1].size(), 1u);  // d2 had no state
    EXPECT_FALSE(Stored(L"d1"));
    EXPECT_FALSE(Stored(L"State#d1"));
}

TEST(RestService, RefusesWith503WhileNoBrainThreadRuns)
{
    core_test::BrainRig rig;
    // Init without a start: the brain exists, but no thread takes its work. A request must then be
    // refused and not wait for an answer that cannot come.
    ASSERT_TRUE(rig.brain->Init().IsOk());  // not started
    quillon::RestService service(*rig.brain);
    quillon::RestRouter router(service, false);
    Exchange exchange(HttpMethod::Get, "/api/drivers");
    router(exchange.request);
    const Response r = exchange.Reply();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(r.body, ErrorBody(503, "Service is stopping", "Service is stopping"));

    // The calls below go to the service without the router, to show that the 503 comes from the
    // service itself. The config is a valid one, so nothing else stands in its way.
    quillon::DriverConfig config{quillon::DriverInfoVar(Velorum::Core::ServiceType::Meter)};
    config.SetDriverId(L"d1");
    EXPECT_EQ(service.createDriver(config).GetError().GetErrorCode(), 503u);
    EXPECT_EQ(service.changeDriver(config).GetErrorCode(), 503u);
    EXPECT_EQ(service.getVersion().GetError().GetErrorCode(), 503u);
}

TEST(RestService, RequestsRacingABrainStopGet503OrAnAnswer)
{
    core_test::BrainRig rig;
    rig.InitAndStart();
    quillon::RestService service(*rig.brain);
    quillon::RestRouter router(service, false);
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200 && !stop; ++i) {
                // Thread and round make each id unique, for example "r2_17". A 409 for a duplicate
                // can therefore not occur and would count as unexpected.
                const std::string id = "r" + std::to_string(t) + "_" + std::to_string(i);
                Exchange exchange(HttpMethod::Post, "/api/driver",
                                  R"({"DriverId":")" + id + R"(","Type":"Meter"})");
                router(exchange.request);
                const Response r = exchange.Reply();
                // Whenever the stop falls, a request must end in one of two ways: done with 200,
                // or refused with 503. A count other than 1 fails as well, even when the status
                // line is right.
                if (r.count != 1 ||
                    (r.statusLine != "HTTP/1.1 200 OK" && r.statusLine != "HTTP/1.1 503 Service Unavailable"))
                    ++unexpected;
            }
        });
    }
    // Gives the workers a chance to start before the stop. The test holds either way, because both
    // answers are allowed.
    std::this_thread::yield();
    // The brain stops before the flag is set, so the workers go on sending requests during the
    // stop and just after it.
    rig.brain->Stop();
    stop = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(unexpected, 0);
}

}  // namespace

namespace {

// A step the brain did not take in time answers 503 and is never run afterwards.
TEST(RestService, AbandonedStepAnswers503AndNeverRuns)
{
    // The reply timeout is cut to 50 ms, so the test need not wait out the usual one.
    core_test::BrainRig rig([](Core::BaseBrainInfo&, Core::BaseBrainSeams& seams) {
        seams.replyTimeout = std::chrono::milliseconds(50);
    });
    rig.InitAndStart();
    quillon::RestService service(*rig.brain);
    // A job that waits for this promise keeps the brain busy. It is queued without waiting, and
    // holds its own copy of the shared future.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    rig.brain->DoVoidFuncAsync([released] { released.wait(); });

    quillon::DriverConfig config{quillon::DriverInfoVar(Velorum::Core::ServiceType::Meter)};
    config.SetDriverId(L"late");
    // The step queues behind the blocked job, gets no turn within 50 ms, and the service gives up
    // on it. At that point the step is still in the queue.
    const auto result = service.createDriver(config);
    EXPECT_EQ(result.GetError().GetErrorCode(), 503u);
    EXPECT_EQ(result.GetError().GetErrorStr(), L"Service did not answer in time");
    // Frees the brain and lets it work through the queue. The abandoned step gets its turn now,
    // and this is where it would store the driver if giving up had not cancelled it.
    release.set_value();
    rig.Drain();
    // Starts as true, so the test fails if the lookup itself never runs.
    bool stored = true;
    rig.brain->DoVoidFuncSync(
        [&] { stored = rig.brain->GetKeyStorage()->GetAnyTypeValue(L"late") != nullptr; });
    EXPECT_FALSE(stored);
}

}  // namespace

namespace {

// The driver list made from copies of the stored records, the way the route made it before it kept one.
std::string UncachedDriverList(quillon::RestService& service)
{
    const auto drivers = service.getDrivers();
    EXPECT_TRUE(drivers);
    // EXPECT records the failure without leaving the function, so the value must be guarded before
    // it is used.
    if (!drivers)
        return {};
    JSON::Value json;
    // The type is set explicitly so that a list with no drivers still reads "[]".
    json.SetTypeArray();
    json.SetArraySize(drivers.GetValue().size());
    for (size_t i = 0; i < drivers.GetValue().size(); ++i)
        drivers.GetValue()[i].GetToJson(json[static_cast<unsigned long>(i)]);
    return text::UTF16_UTF8(json.GetString());
}

// Makes a meter record that tests can store directly, so a change reaches the storage without
// passing through the service. The config is read from JSON, as a request's would be, and then
// gets its id and the one flag that makes two versions of it differ.
std::shared_ptr<const quillon::DriverConfigValue> Meter(const std::wstring& id, bool gainAdjuster)
{
    JSON::Value json;
    EXPECT_TRUE(JSON::Value::Parse(std::string_view(R"({"Type":"Meter"})"), json));
    quillon::DriverConfig config;
    EXPECT_TRUE(config.SetFromJson(json));
    config.SetDriverId(id);
    config.UseGainAdjuster = gainAdjuster;
    return quillon::DriverConfigValue::CreateNewValue(config);
}

// Returns the service's kept text as a copy. On failure it gives an empty string, which matches no
// list, as even an empty list is "[]".
std::string DriverList(quillon::RestService& service)
{
    const auto list = service.getDriversJson();
    EXPECT_TRUE(list);
    return list ? *list.GetValue() : std::string();
}

TEST_F(RestRoutes, DriverListFollowsEveryChangeByteForByte)
{
    quillon::DriverState state;
    state.DriverId = L"d3";
    state.Type = Velorum::Core::ServiceType::Meter;
    // The changes build on each other, so their order matters. The drivers listed after each are:
    // d1; d1 and d2; d1 changed; d1 and d3 once d2 is gone and d3 added; d3 changed; d1 alone when
    // a state record takes the key d3; and none at last.
    const struct
    {
        const char* what;
        std::function<void()> change;
    } changes[] = {
        {"POST", [&] { Call(HttpMethod::Post, "/api/driver", kMeter); }},
        {"POST of a second",
         [&] { Call(HttpMethod::Post, "/api/driver", R"({"DriverId":"d2","Type":"Meter"})"); }},
        {"PUT",
         [&] { Call(HttpMethod::Put, "/api/driver/d1", R"({"Type":"Meter","UseGainAdjuster":true})"); }},
        {"delete through the service", [&] { ASSERT_TRUE(service.deleteDriver(L"d2").IsOk()); }},
        {"added in the storage", [&] { Store(L"d3", Meter(L"d3", false)); }},
        {"changed in the storage", [&] { Store(L"d3", Meter(L"d3", true)); }},
        {"replaced by another record",
         [&] { Store(L"d3", quillon::DriverStateValue::CreateNewValue(state)); }},
        {"deleted in the storage", [&] { Store(L"d1", nullptr); }},
    };
    EXPECT_EQ(Call(HttpMethod::Get, "/api/drivers").body, "[]");
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        // Kept between requests while nothing changes: the same text, not a new one.
        const auto kept = service.getDriversJson();
        ASSERT_TRUE(kept);
        // This compares the pointers and not the texts, so a list made anew with equal contents
        // would fail.
        EXPECT_EQ(service.getDriversJson().GetValue(), kept.GetValue());

        c.change();
        const Response r = Call(HttpMethod::Get, "/api/drivers");
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
        EXPECT_NE(r.head.find("text/json; charset=utf-8"), std::string::npos);
        // The kept list must equal one made from the records at this moment, byte for byte,
        // including the order of the drivers.
        EXPECT_EQ(r.body, UncachedDriverList(service));
        // Guards the table itself: a step that left the list as it was could not show that the
        // list follows changes.
        EXPECT_NE(r.body, *kept.GetValue());
    }
    // The storage still holds a state under d3 at this point, but no driver config, so the list is
    // empty.
    EXPECT_EQ(Call(HttpMethod::Get, "/api/drivers").body, "[]");
}

// A change that lands between the step that reads the records and the end of the serialisation makes
// that list too old to keep: the next request makes a new one.
TEST_F(RestRoutes, ListMadeAcrossAChangeIsNotKept)
{
    // Fifty records give the serialisation some length, so that the change below can fall inside
    // it.
    for (int i = 0; i < 50; ++i)
        Store(L"d" + std::to_wstring(i), Meter(L"d" + std::to_wstring(i), false));
    // The brain job that arms the handler is followed in the queue by the request's step; right
    // after that step the handler changes a driver, while the request goes on serialising.
    struct Trap
    {
        // Guards state and changes, which the brain's handler and the test thread both use.
        std::mutex mutex;
        std::condition_variable changed;
        int state = 0;  // 2: armed by the job now running, 1: armed for the next job
        int changes = 0;
    };
    auto trap = std::make_shared<Trap>();  // the handler stays with the brain until the fixture ends
    Core::BaseBrain& brain = *rig.brain;
    // The handler is called for each job of this kind and counts down. The arming job sets 2, and
    // the handler turns that into 1. After the next job, which is the request's read step, it
    // finds 1, changes d0 and sets 0. At 0 it ignores later jobs until it is armed again.
    const auto handler = brain.AddEventHandler(Sync::kDoVoidFuncEventId, [trap, &brain](const Sync::Event&) {
        std::lock_guard lock(trap->mutex);
        if (trap->state == 2) {
            trap->state = 1;
        } else if (trap->state == 1) {
            trap->state = 0;
            brain.GetKeyStorage()->SetAnyTypeValue(L"d0", Meter(L"d0", true), nullptr);
            ++trap->changes;
            trap->changed.notify_all();
        }
    });
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE(round);
        // Puts the flag of d0 back to false, so the handler's change to true makes a real
        // difference in each round. The trap is at 0 here, so this write does not set it off.
        Store(L"d0", Meter(L"d0", false));
        brain.DoVoidFuncAsync([trap] {
            std::lock_guard lock(trap->mutex);
            trap->state = 2;
        });
        (void)DriverList(service);  // either side of the change: the two overlapped
        {
            std::unique_lock lock(trap->mutex);
            // Waits until this round's change is in the storage. Reading earlier could compare two
            // lists from before the change and prove nothing.
            ASSERT_TRUE(trap->changed.wait_for(lock, std::chrono::seconds(10),
                                               [&] { return trap->changes == round; }));
        }
        // Had the overlapped list been kept, this read would still show d0 without the gain
        // adjuster, while the list made afresh shows it.
        EXPECT_EQ(DriverList(service), UncachedDriverList(service));
    }
    brain.RemoveEventHandler(handler);
}

// Readers keep making and joining rebuilds while drivers change; each read after a finished change
// is current.
TEST_F(RestRoutes, ConcurrentReadsAfterAChangeAreCurrent)
{
    for (int i = 0; i < 50; ++i)
        Store(L"d" + std::to_wstring(i), Meter(L"d" + std::to_wstring(i), false));
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        // These readers check the status alone. They are there to have lists being made and shared
        // at the moment a change comes in.
        readers.emplace_back([&] {
            while (!stop) {
                if (Call(HttpMethod::Get, "/api/drivers").statusLine != "HTTP/1.1 200 OK")
                    ++failed;
            }
        });
    }
    int stale = 0;
    for (int i = 0; i < 100; ++i) {
        // The first 50 rounds switch the flag on and the next 50 switch it off: d0 becomes true at
        // 0 and false at 50. Each write therefore changes the list, and a stale copy can be told
        // from a current one.
        Store(L"d" + std::to_wstring(i % 50), Meter(L"d" + std::to_wstring(i % 50), i < 50));
        // This thread is the one that writes, so the expected list stays right for the three reads
        // that follow.
        const std::string expected = UncachedDriverList(service);
        for (int read = 0; read < 3; ++read) {
            if (DriverList(service) != expected)
                ++stale;
        }
    }
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(stale, 0);
    EXPECT_EQ(failed, 0);
}

TEST_F(RestRoutes, KeptListIsNotServedOnceTheBrainStops)
{
    Call(HttpMethod::Post, "/api/driver", kMeter);
    // This GET leaves the service with a finished list. After the stop it could be served without
    // asking the brain, and that must not happen.
    ASSERT_EQ(Call(HttpMethod::Get, "/api/drivers").statusLine, "HTTP/1.1 200 OK");
    rig.brain->Stop();
    EXPECT_EQ(Call(HttpMethod::Get, "/api/drivers").statusLine, "HTTP/1.1 503 Service Unavailable");
}

TEST_F(RestRoutes, ChangesAfterAServiceHasGoneReachNothingOfIt)
{
    {
        // A second service on the same brain. Reading its list once makes it start to follow
        // driver changes before it is destroyed at the end of the block.
        quillon::RestService gone(*rig.brain);
        EXPECT_EQ(DriverList(gone), "[]");
    }
    // Both changes reach the brain after that service is gone. If it had left a subscriber behind,
    // the notices would call into a destroyed object.
    Store(L"d1", Meter(L"d1", false));
    Store(L"d1", nullptr);
    // The fixture's own service still works and follows both changes: d1 was added and removed
    // again.
    EXPECT_EQ(DriverList(service), "[]");
}

}  // namespace
