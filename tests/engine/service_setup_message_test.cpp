/*
 * Checks the JSON text that a service-setup message writes and reads, its creation by name through
 * the message factory, and the ids of the two abonent service events. LoggingSetup builds the list
 * entries, and Written and Read turn a message into text and back, so a test can compare exact
 * text or whole objects. Both helpers report trouble with EXPECT, which records the failure and
 * lets the calling test run on.
 */
#include "config/abonent_service_events.h"
#include "engine/messages/service_setup_message.h"
#include "peer/peer_messages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Network::Quillon::_quillonJsonMsgFactory;
using Network::Quillon::JsonMsgMediaServiceSetup;
using Velorum::Core::ServiceType;

// GetIf must find a LoggingDriverInfo, which is why the setup is constructed with
// ServiceType::Logging first. The consumer id goes into both the entry and its driver settings,
// because the written JSON carries it in both places.
quillon::AbonentSetup LoggingSetup(const std::wstring& consumer, const std::wstring& driverId, bool active)
{
    quillon::AbonentSetup setup(ServiceType::Logging);
    setup.ConsumerId = consumer;
    setup.Settings.SetDriverId(driverId);
    auto* settings = setup.Settings.GetIf<quillon::LoggingDriverInfo>();
    settings->ConsumerId = consumer;
    settings->Active = active;
    return setup;
}

std::wstring Written(const JsonMsgMediaServiceSetup& msg)
{
    // Serialize is handed a value that is already an object, and the message adds its keys to it.
    JSON::Value value;
    value.SetTypeObject();
    EXPECT_TRUE(msg.Serialize(value).IsOk());
    return value.GetString();
}

std::unique_ptr<JsonMsgMediaServiceSetup> Read(const std::wstring& text)
{
    JSON::Value value;
    EXPECT_TRUE(JSON::Value::Parse(text, value)) << text;
    // The message is created even if the parse above failed, so the returned pointer is never null
    // and callers use it without a check.
    auto msg = std::make_unique<JsonMsgMediaServiceSetup>();
    EXPECT_TRUE(msg->Deserialize(value).IsOk()) << text;
    return msg;
}

TEST(ServiceSetupMessage, WritesEmptyList)
{
    JsonMsgMediaServiceSetup msg;
    msg.SetMsgId(7);
    msg.DeviceId = L"Velorum#1";
    EXPECT_EQ(Written(msg),
              L"{\"Abonents\":[],\"DeviceId\":\"Velorum#1\",\"msg\":\"service-setup\",\"msg_id\":7}");
}

TEST(ServiceSetupMessage, WritesSubscribersInOrder)
{
    JsonMsgMediaServiceSetup msg({LoggingSetup(L"c1", L"Log#0", true), LoggingSetup(L"c2", L"Log#1", false)});
    msg.SetMsgId(3);
    msg.DeviceId = L"Log";
    // Only these three parts vary between entries. The other values are the ones LoggingSetup
    // leaves untouched, such as AudioFrameLength 1 and ParentPath ".". The active flag comes in as
    // text because it is pasted into the JSON without quotes.
    auto element = [](const std::wstring& consumer, const std::wstring& id, const std::wstring& active) {
        return L"{\"ConsumerId\":\"" + consumer + L"\",\"Settings\":{\"AbonentDir\":\"\",\"Active\":" +
               active + L",\"AudioFrameLength\":1,\"ConsumerId\":\"" + consumer + L"\",\"DriverId\":\"" + id +
               L"\",\"FilePrefix\":\"\",\"Format\":{\"CodecType\":\"Undefined\",\"NumChans\":0,"
               L"\"SampleFreq\":0},\"LocalTime\":true,\"ParentPath\":\".\",\"Type\":\"Logging\","
               L"\"WriteToRootFolder\":false}}";
    };
    EXPECT_EQ(Written(msg), L"{\"Abonents\":[" + element(L"c1", L"Log#0", L"true") + L"," +
                                element(L"c2", L"Log#1", L"false") +
                                L"],\"DeviceId\":\"Log\",\"msg\":\"service-setup\",\"msg_id\":3}");
}

TEST(ServiceSetupMessage, RoundTrip)
{
    JsonMsgMediaServiceSetup msg({LoggingSetup(L"c1", L"Log#0", true), LoggingSetup(L"c2", L"Log#1", false)});
    msg.DeviceId = L"Log";
    // If writer and reader disagreed on a key, the copy would come back with an empty DeviceId or
    // a shorter list.
    auto copy = Read(Written(msg));
    EXPECT_EQ(copy->DeviceId, L"Log");
    EXPECT_EQ(copy->Abonents, msg.Abonents);
}

// A DeviceId that is missing or not a string reads as empty text, and Abonents that are missing or
// not an array read as no entries. Deserialize still reports success in each case, which Read
// checks.
TEST(ServiceSetupMessage, ReaderNeverFailsOnItsOwnKeys)
{
    JSON::Value one;
    LoggingSetup(L"c1", L"Log#0", true).GetToJson(one);
    const std::wstring good = one.GetString();
    const struct
    {
        const char* what;
        std::wstring body;
        const wchar_t* deviceId;
        // Entries expected after the read. An entry without Settings is not counted, so one good
        // entry followed by such a one gives 1.
        size_t abonents;
    } cases[] = {
        {"no DeviceId", L"\"Abonents\":[]", L"", 0},
        {"numeric DeviceId", L"\"DeviceId\":5,\"Abonents\":[]", L"", 0},
        {"no Abonents", L"\"DeviceId\":\"D\"", L"D", 0},
        {"empty array", L"\"DeviceId\":\"D\",\"Abonents\":[]", L"D", 0},
        {"object", L"\"DeviceId\":\"D\",\"Abonents\":{}", L"D", 0},
        {"second without Settings", L"\"DeviceId\":\"D\",\"Abonents\":[" + good + L",{\"ConsumerId\":\"x\"}]",
         L"D", 1},
        {"two good", L"\"DeviceId\":\"D\",\"Abonents\":[" + good + L"," + good + L"]", L"D", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto msg = Read(L"{\"msg\":\"service-setup\",\"msg_id\":1," + c.body + L"}");
        EXPECT_EQ(msg->DeviceId, c.deviceId);
        // Stops the test on a wrong size, so that index 0 below is not used on an empty list.
        ASSERT_EQ(msg->Abonents.size(), c.abonents);
        if (c.abonents > 0) {
            EXPECT_EQ(msg->Abonents[0], LoggingSetup(L"c1", L"Log#0", true));
        }
    }
}

TEST(ServiceSetupMessage, ReadsAtMostTheLimit)
{
    JSON::Value one;
    LoggingSetup(L"c", L"L#0", true).GetToJson(one);
    std::wstring list;
    // Five entries more than the limit. The read must still succeed and drop the surplus.
    for (size_t i = 0; i < JsonMsgMediaServiceSetup::kMaxAbonents + 5; ++i) {
        list += (i ? L"," : L"") + one.GetString();
    }
    auto msg = Read(L"{\"msg\":\"service-setup\",\"msg_id\":1,\"Abonents\":[" + list + L"]}");
    EXPECT_EQ(msg->Abonents.size(), JsonMsgMediaServiceSetup::kMaxAbonents);
}

TEST(ServiceSetupMessage, FactoryMakesItAndDelegatesPeerNames)
{
    auto made = _quillonJsonMsgFactory.CreateJsonMsg(L"service-setup");
    EXPECT_NE(dynamic_cast<JsonMsgMediaServiceSetup*>(made.get()), nullptr);
    const struct
    {
        const wchar_t* name;
        // False means that the factory returns null for the name. "Service-Setup" is such a case,
        // since names are matched with regard to case.
        bool made;
    } cases[] = {{L"login", true},
                 {L"connect", true},
                 {L"setup", true},
                 {L"server_mode", true},
                 {L"ping", false},
                 {L"Service-Setup", false},
                 {L"connections_state", false}};
    for (const auto& c : cases) {
        // Narrows the name character by character, which is enough because the names are plain
        // ASCII.
        SCOPED_TRACE(std::string(c.name, c.name + std::wcslen(c.name)));
        auto msg = _quillonJsonMsgFactory.CreateJsonMsg(c.name);
        ASSERT_EQ(msg != nullptr, c.made);
        if (msg) {
            EXPECT_EQ(msg->GetName(), c.name);
        }
    }
    // A received text goes through the factory into the message's reader.
    JSON::Value value;
    ASSERT_TRUE(JSON::Value::Parse(L"{\"msg\":\"service-setup\",\"msg_id\":4,\"DeviceId\":\"X\"}", value));
    auto received = Network::JsonMsg::Create(value, &_quillonJsonMsgFactory, nullptr);
    auto* setup = dynamic_cast<JsonMsgMediaServiceSetup*>(received.get());
    ASSERT_NE(setup, nullptr);
    EXPECT_EQ(setup->DeviceId, L"X");
}

TEST(AbonentServiceEvents, CarryTheirIds)
{
    Sync::QuillonSetupAbonentServicesEvent setup(L"L", {LoggingSetup(L"c", L"L#0", true)});
    Sync::QuillonResetAbonentServicesEvent reset(L"L");
    // The numbers are fixed here so that a renumbering of the events shows up as a failure.
    EXPECT_EQ(setup.id, 9u);
    EXPECT_EQ(reset.id, 10u);
    EXPECT_EQ(setup.Abonents.size(), 1u);
}

}  // namespace
