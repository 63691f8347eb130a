/*
 * Checks how the control messages are read from and written to JSON, and how device types and
 * states map to text. Most tests send a text through Read or ReadAs, which use the device's
 * message factory, look at the fields, and turn the message back into text with Write. Together
 * they fix how tolerant each reader is: some bad values refuse the whole message, while others
 * leave a default or cut a list short. The exact output texts matter as much as the fields, since
 * peers see only the text.
 */
#include "devices/network/ombrelink_device_info.h"
#include "devices/network/ombrelink_device_type.h"
#include "devices/network/ombrelink_messages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Network;
using Ombrelink::DeviceConnectState;
using Ombrelink::DeviceType;

namespace {

// The message a peer's JSON text makes, through the device factory; null when it is refused.
std::unique_ptr<JsonMsg> Read(const std::wstring& text)
{
    JSON::Value value;
    // Text that is not JSON is a mistake in the test and is reported as a failure, so a null
    // result without one means that the message was refused.
    if (!JSON::Value::Parse(std::wstring_view(text), value)) {
        ADD_FAILURE() << "bad JSON in the test";
        return nullptr;
    }
    return JsonMsg::Create(value, GetAsioDriverJsonMsgFactory(), nullptr);
}

template <typename T> std::unique_ptr<T> ReadAs(const std::wstring& text)
{
    std::unique_ptr<JsonMsg> msg = Read(text);
    // Ownership moves only if the cast succeeds. For another type, msg still owns the object and
    // frees it on return; otherwise release gives it up just before the new pointer takes it. T
    // may also be a shared base class, as in the bypass test.
    T* typed = dynamic_cast<T*>(msg.get());
    if (typed == nullptr) {
        return nullptr;
    }
    msg.release();
    return std::unique_ptr<T>(typed);
}

// The compact JSON form (keys in ascending order) with the message id 7.
std::wstring Write(JsonMsg& msg)
{
    // The ids in the texts read here are others, such as 1, 3 or 5, so a 7 in the output shows
    // that the id was set anew and not carried over.
    msg.SetMsgId(7);
    JSON::Object value;
    EXPECT_TRUE(msg.Serialize(value).IsOk());
    return value.GetString();
}

SockAddr Addr(const wchar_t* text)
{
    return SockAddr(text);
}

// The port is above 65535, which lets a test tell the full number in the message from the 16 bits
// that DeviceInfo keeps.
const wchar_t* const kDevInfo =
    LR"({"msg":"dev_info","msg_id":3,"unit_id":"QM-7","unit_type":"QM28","hardware":2,"firmware":3,)"
    LR"("software":4,"audio_protocol":1,"control_protocol":2,"rtp_port":70000,"inputs":4,"outputs":1})";

}  // namespace

TEST(OmbrelinkMessages, FactoryKnowsExactlyTheTwentyOneNames)
{
    const wchar_t* names[] = {
        L"dev_find",       L"get_dev_info", L"dev_info",     L"get_state",   L"set_state",   L"state",
        L"get_inputs",     L"set_inputs",   L"inputs",       L"get_fm_freq", L"set_fm_freq", L"fm_freq",
        L"get_fm_quality", L"fm_quality",   L"get_rds_data", L"rds_data",    L"get_time",    L"cur_time",
        L"bypass",         L"get_bypass",   L"set_bypass"};
    AsioDriverJsonMsgFactory& factory = _globalAsioDriverJsonMsgFactory;
    for (const wchar_t* name : names) {
        std::unique_ptr<JsonMsg> msg = factory.CreateJsonMsg(name);
        ASSERT_NE(msg, nullptr) << name;
        EXPECT_EQ(msg->GetName(), name);
    }
    // Names match exactly: a different case or a trailing space or tab is enough to be unknown.
    // "ack" is not a message of this factory either.
    for (const wchar_t* name : {L"", L"Dev_info", L"dev_info ", L"STATE", L"ack", L"get_state\t"}) {
        EXPECT_EQ(factory.CreateJsonMsg(name), nullptr) << name;
    }
    EXPECT_EQ(GetAsioDriverJsonMsgFactory(), &_globalAsioDriverJsonMsgFactory);
}

TEST(OmbrelinkMessages, MessagesWithoutMembersCarryOnlyTheEnvelope)
{
    for (const wchar_t* name : {L"dev_find", L"get_dev_info", L"get_state", L"get_inputs", L"get_fm_freq",
                                L"get_fm_quality", L"get_rds_data", L"get_time", L"get_bypass"}) {
        // The extra member "x" is ignored when read and does not come back when written.
        std::unique_ptr<JsonMsg> msg = Read(std::wstring(LR"({"msg":")") + name + LR"(","msg_id":5,"x":1})");
        ASSERT_NE(msg, nullptr) << name;
        EXPECT_EQ(msg->GetMsgId(), 5u);
        EXPECT_EQ(Write(*msg), std::wstring(LR"({"msg":")") + name + LR"(","msg_id":7})");
    }
}

TEST(OmbrelinkMessages, DevInfoReadsAndWritesEveryKey)
{
    auto msg = ReadAs<JsonMsgDevInfo>(kDevInfo);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->unitId, L"QM-7");
    EXPECT_EQ(msg->unitType, L"QM28");
    EXPECT_EQ(msg->rtpPort, 70000u);
    EXPECT_EQ(Write(*msg),
              LR"({"audio_protocol":1,"control_protocol":2,"firmware":3,"hardware":2,"inputs":4,)"
              LR"("msg":"dev_info","msg_id":7,"outputs":1,"rtp_port":70000,"software":4,)"
              LR"("unit_id":"QM-7","unit_type":"QM28"})");

    Ombrelink::DeviceInfo info;
    Ombrelink::SetDeviceInfoFromJsonMsg(info, *msg);
    EXPECT_EQ(info.type, DeviceType::QM28);
    // The port is cut to its low 16 bits: 70000 - 65536 = 4464.
    EXPECT_EQ(info.rtp_port, 70000 & 0xFFFF);
    EXPECT_EQ(info.inputs, 4u);
    EXPECT_EQ(info.sample_freq, 48000u);
    // Type names are case-sensitive, so "qm2" is unknown and falls back to QM14. The rate becomes
    // 0 with it, because a QM14 reports its rate in "state" and not here.
    msg->unitType = L"qm2";
    Ombrelink::SetDeviceInfoFromJsonMsg(info, *msg);
    EXPECT_EQ(info.type, DeviceType::QM14);
    EXPECT_EQ(info.sample_freq, 0u);

    // A new message starts with versions of 1 but with port 0.
    JsonMsgDevInfo fresh;
    EXPECT_EQ(fresh.hardware, 1u);
    EXPECT_EQ(fresh.audioProtocol, 1u);
    EXPECT_EQ(fresh.rtpPort, 0u);
}

TEST(OmbrelinkMessages, DevInfoMissingOrMistypedKeyIsRefused)
{
    const std::wstring full = kDevInfo;
    for (const wchar_t* key : {L"unit_id", L"unit_type", L"hardware", L"firmware", L"software",
                               L"audio_protocol", L"control_protocol", L"rtp_port", L"inputs", L"outputs"}) {
        JSON::Value value;
        ASSERT_TRUE(JSON::Value::Parse(std::wstring_view(full), value));
        // Parsed anew for each key, so exactly one is missing at a time. All ten are mandatory.
        value.Delete(std::wstring_view(key));
        EXPECT_EQ(JsonMsg::Create(value, GetAsioDriverJsonMsgFactory(), nullptr), nullptr)
            << "without " << key;
    }
    // Each value is wrong in its own way: a number for a text, a text for a number, a negative, a
    // fraction, and 4294967296, which is one more than 32 unsigned bits can hold.
    const std::pair<const wchar_t*, const wchar_t*> mistyped[] = {{L"unit_id", L"5"},
                                                                  {L"hardware", LR"("2")"},
                                                                  {L"inputs", L"-1"},
                                                                  {L"outputs", L"4294967296"},
                                                                  {L"rtp_port", L"1.5"}};
    for (const auto& [key, text] : mistyped) {
        JSON::Value value, member;
        ASSERT_TRUE(JSON::Value::Parse(std::wstring_view(full), value));
        ASSERT_TRUE(JSON::Value::Parse(text, member));
        value[std::wstring_view(key)] = member;
        EXPECT_EQ(JsonMsg::Create(value, GetAsioDriverJsonMsgFactory(), nullptr), nullptr)
            << key << "=" << text;
    }
}

TEST(OmbrelinkMessages, StateReadsByKind)
{
    // InputState lists select, gain and freq. "aes" reads as 1 and "analog" as 2, "-10dBu" as 1
    // and "+4dBu" as 2; 0 means not given or not known, as for "AES" in capitals. A member of the
    // wrong kind is skipped, and an array element that is not an object, such as the 5, still
    // takes its place as {0, 0, 0}, so later inputs keep their index.
    const struct
    {
        const wchar_t* text;
        uint32_t freq;
        std::vector<InputState> inputs;
    } cases[] = {
        {LR"({"msg":"state","msg_id":1})", 0, {}},
        {LR"({"msg":"state","msg_id":1,"device_freq":"48000","inputs":{}})", 0, {}},
        {LR"({"msg":"state","msg_id":1,"device_freq":44100,"inputs":[5,{"select":"aes"}]})",
         44100,
         {{0, 0, 0}, {1, 0, 0}}},
        {LR"({"msg":"state","msg_id":1,"inputs":[{"select":"AES","gain":"+4dBu","freq":32000}]})",
         0,
         {{0, 2, 32000}}},
        {LR"({"msg":"state","msg_id":1,"inputs":[{"select":"analog","gain":"-10dBu","freq":"x"}]})",
         0,
         {{2, 1, 0}}},
    };
    for (const auto& c : cases) {
        auto msg = ReadAs<JsonMsgState>(c.text);
        ASSERT_NE(msg, nullptr) << c.text;
        EXPECT_EQ(msg->deviceFreq, c.freq) << c.text;
        EXPECT_EQ(msg->inputs, c.inputs) << c.text;
    }
    // A number out of range is treated more strictly than a wrong kind: it refuses the whole
    // message, even when it sits inside one input.
    for (const wchar_t* refused : {LR"({"msg":"state","msg_id":1,"device_freq":-1})",
                                   LR"({"msg":"set_state","msg_id":1,"device_freq":4294967296})",
                                   LR"({"msg":"state","msg_id":1,"inputs":[{"freq":-5}]})"}) {
        EXPECT_EQ(Read(refused), nullptr) << refused;
    }
}

TEST(OmbrelinkMessages, StateWritesOnlyGivenValues)
{
    JsonMsgSetState msg;
    msg.inputs = {{1, 0, 0}};
    EXPECT_EQ(Write(msg), LR"({"inputs":[{"select":"aes"}],"msg":"set_state","msg_id":7})");
    msg.deviceFreq = 48000;
    // Select 3 and gain 7 have no text, so nothing is written for them. The element stays as an
    // empty object to hold the position of its input.
    msg.inputs = {{2, 2, 44100}, {3, 7, 0}};
    EXPECT_EQ(Write(msg),
              LR"({"device_freq":48000,"inputs":[{"freq":44100,"gain":"+4dBu","select":"analog"},{}],)"
              LR"("msg":"set_state","msg_id":7})");
    // Without a rate and without inputs, both keys are left out.
    JsonMsgState empty;
    EXPECT_EQ(Write(empty), LR"({"msg":"state","msg_id":7})");
}

TEST(OmbrelinkMessages, SetInputsWritesItsThreeFormsAndReadsThemBack)
{
    JsonMsgSetInputs msg;
    // The pair is a flag and an address. Flag and address give the address text, the flag alone
    // gives "off", and neither gives an empty text.
    msg.inputs = {{true, Addr(L"10.0.0.5:5004")}, {true, SockAddr()}, {false, SockAddr()}};
    const std::wstring text = Write(msg);
    EXPECT_EQ(text, LR"({"inputs":["10.0.0.5:5004","off",""],"msg":"set_inputs","msg_id":7})");
    auto back = ReadAs<JsonMsgSetInputs>(text);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->inputs, msg.inputs);

    // Other kinds and unreadable texts: flag by the text, no address.
    back =
        ReadAs<JsonMsgSetInputs>(LR"({"msg":"set_inputs","msg_id":1,"inputs":[3,"junk","host.example:80"]})");
    ASSERT_NE(back, nullptr);
    // The number 3 clears the flag, while any text that is not an address sets it.
    // "host.example:80" is not resolved, so it reads the same as "junk" and would be written back
    // as "off".
    const std::vector<std::pair<bool, SockAddr>> expected = {
        {false, SockAddr()}, {true, SockAddr()}, {true, SockAddr()}};
    EXPECT_EQ(back->inputs, expected);

    // An empty list leaves the key out, which is what a device without inputs is sent on Start.
    JsonMsgSetInputs none;
    EXPECT_EQ(Write(none), LR"({"msg":"set_inputs","msg_id":7})");
    // A member "inputs" that is not an array refuses the message, whereas a bad element inside an
    // array does not.
    EXPECT_EQ(Read(LR"({"msg":"set_inputs","msg_id":1,"inputs":"off"})"), nullptr);
}

TEST(OmbrelinkMessages, InputsReportsAddressesOrEmptyTexts)
{
    auto msg =
        ReadAs<JsonMsgInputs>(LR"({"msg":"inputs","msg_id":1,"inputs":["127.0.0.1:30004","",7,"x:1"]})");
    ASSERT_NE(msg, nullptr);
    ASSERT_EQ(msg->inputs.size(), 4u);
    EXPECT_EQ(msg->inputs[0], Addr(L"127.0.0.1:30004"));
    // Empty, mistyped and unreadable elements all become unset addresses but keep their place, so
    // the index still matches the input.
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_FALSE(msg->inputs[i].IsSet()) << i;
    }
    EXPECT_EQ(Write(*msg), LR"({"inputs":["127.0.0.1:30004","","",""],"msg":"inputs","msg_id":7})");
    EXPECT_EQ(Read(LR"({"msg":"inputs","msg_id":1,"inputs":{}})"), nullptr);
    // The list may be missing, and the message is then read with no inputs.
    auto none = ReadAs<JsonMsgInputs>(LR"({"msg":"inputs","msg_id":1})");
    ASSERT_NE(none, nullptr);
    EXPECT_TRUE(none->inputs.empty());
}

TEST(OmbrelinkMessages, CurTimeNeedsTwoTimeTextsOf23Characters)
{
    // The form is fixed: 10 characters of date, a space and 12 of time with milliseconds make 23.
    auto msg = ReadAs<JsonMsgCurTime>(
        LR"({"msg":"cur_time","msg_id":1,"td":"2026/12/14 10:11:12.345","utc":"2026/12/14 09:11:12.006"})");
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->localTime.year, 2026);
    EXPECT_EQ(msg->localTime.hour, 10);
    EXPECT_EQ(msg->localTime.millisecond, 345);
    EXPECT_EQ(msg->utcTime.hour, 9);
    EXPECT_EQ(msg->utcTime.millisecond, 6);
    // The writer escapes the solidus.
    EXPECT_EQ(Write(*msg), LR"({"msg":"cur_time","msg_id":7,"td":"2026\/12\/14 10:11:12.345",)"
                           LR"("utc":"2026\/12\/14 09:11:12.006"})");

    // A 23-character text of another form leaves that time as it was.
    auto hyphens = ReadAs<JsonMsgCurTime>(
        LR"({"msg":"cur_time","msg_id":1,"td":"2026-12-14 10:11:12.345","utc":"2026/12/14 09:11:12.006"})");
    ASSERT_NE(hyphens, nullptr);
    // The length check accepts the text, but its hyphens do not match the form, so the local time
    // keeps its default while the other time is read normally.
    EXPECT_EQ(hyphens->localTime, DateTime::UnpackedValue());
    EXPECT_EQ(hyphens->utcTime.day, 14);

    JsonMsgCurTime direct;
    JSON::Value value;
    ASSERT_TRUE(JSON::Value::Parse(
        LR"({"msg":"cur_time","msg_id":1,"td":"2026/12/14 10:11:12.345","utc":"2026/12/14 09:11:12.06"})",
        value));
    // The utc text ends in ".06" and has only 22 characters. Deserialize is called directly
    // because Create returns just null and would hide the error text.
    ErrInfo err = direct.Deserialize(value);
    err.Silent();
    EXPECT_NE(err.GetErrorStr().find(L"Both time string parameters are mandatory for 'cur_time' message"),
              std::wstring::npos);
    EXPECT_EQ(Read(LR"({"msg":"cur_time","msg_id":1,"td":"2026/12/14 10:11:12.345"})"), nullptr);
    EXPECT_EQ(Read(LR"({"msg":"cur_time","msg_id":1,"td":5,"utc":"2026/12/14 09:11:12.006"})"), nullptr);

    JsonMsgCurTime now;
    now.SetFromCurrentTime();
    EXPECT_GE(now.utcTime.year, 2024);
    const std::wstring text = Write(now);
    // The text made from the clock has to pass the reader's own length check, with leading zeros
    // in place whatever the time of the run.
    EXPECT_NE(Read(text), nullptr) << text;
}

TEST(OmbrelinkMessages, TunerListsStopAtTheFirstBadElement)
{
    auto freq = ReadAs<JsonMsgFmFreq>(LR"({"msg":"fm_freq","msg_id":1,"freq":[100500,"x",98000]})");
    ASSERT_NE(freq, nullptr);
    // Reading stops at "x", and the valid 98000 behind it is lost too: the list is cut, not
    // filtered, so the remaining values keep their index.
    EXPECT_EQ(freq->freq, std::vector<int32_t>{100500});
    EXPECT_EQ(Write(*freq), LR"({"freq":[100500],"msg":"fm_freq","msg_id":7})");
    auto big = ReadAs<JsonMsgSetFmFreq>(LR"({"msg":"set_fm_freq","msg_id":1,"freq":[1,2147483648,3]})");
    ASSERT_NE(big, nullptr);
    // 2147483648 is one more than a signed 32-bit number can hold, and it ends the list like a
    // wrong kind does.
    EXPECT_EQ(big->freq, std::vector<int32_t>{1});

    auto quality =
        ReadAs<JsonMsgFmQuality>(LR"({"msg":"fm_quality","msg_id":1,"rssi":[1,2],"multipath":[3],"pilot":5,)"
                                 LR"("valid":[-1,0,1]})");
    ASSERT_NE(quality, nullptr);
    EXPECT_EQ(quality->rssi, (std::vector<int32_t>{1, 2}));
    EXPECT_TRUE(quality->snr.empty());
    EXPECT_EQ(quality->multipath, std::vector<int32_t>{3});
    // A member that is not an array counts as missing and gives an empty list, and the other lists
    // are still read.
    EXPECT_TRUE(quality->pilot.empty());
    EXPECT_EQ(quality->valid, (std::vector<int32_t>{-1, 0, 1}));
    // Empty lists are written as [], unlike in "state" and "set_inputs", where an empty list drops
    // its key.
    EXPECT_EQ(Write(*quality), LR"({"msg":"fm_quality","msg_id":7,"multipath":[3],"pilot":[],"rssi":[1,2],)"
                               LR"("snr":[],"valid":[-1,0,1]})");

    auto rds =
        ReadAs<JsonMsgRdsData>(LR"({"msg":"rds_data","msg_id":1,"psrv":["RADIO 1",2,"X"],"text":["t"]})");
    ASSERT_NE(rds, nullptr);
    // Lists of texts follow the same rule: the 2 ends the list and the "X" after it is not read.
    EXPECT_EQ(rds->psrv, std::vector<std::wstring>{L"RADIO 1"});
    EXPECT_EQ(rds->text, std::vector<std::wstring>{L"t"});
    EXPECT_TRUE(rds->time.empty());
    EXPECT_EQ(Write(*rds), LR"({"msg":"rds_data","msg_id":7,"psrv":["RADIO 1"],"text":["t"],"time":[]})");
}

TEST(OmbrelinkMessages, BypassIsOnOnlyForTheTextOn)
{
    // Anything but the exact lower-case text counts as off, including a JSON true and a missing
    // member; none of these refuses the message.
    const std::pair<const wchar_t*, bool> cases[] = {
        {LR"("bypass":"on")", true}, {LR"("bypass":"off")", false}, {LR"("bypass":"ON")", false},
        {LR"("bypass":"")", false},  {LR"("bypass":true)", false},  {LR"("x":1)", false},
    };
    for (const auto& [member, on] : cases) {
        for (const wchar_t* name : {L"bypass", L"set_bypass"}) {
            const std::wstring text =
                std::wstring(LR"({"msg":")") + name + LR"(","msg_id":1,)" + member + L"}";
            auto msg = ReadAs<JsonMsgBypassBase>(text);
            ASSERT_NE(msg, nullptr) << text;
            EXPECT_EQ(msg->bypass, on) << text;
            // The output carries the member in either state, so a message that came without it is
            // written back with "off".
            EXPECT_EQ(Write(*msg), std::wstring(LR"({"bypass":")") + (on ? L"on" : L"off") + LR"(","msg":")" +
                                       name + LR"(","msg_id":7})");
        }
    }
}

TEST(OmbrelinkDeviceTypes, TextTablesBothWays)
{
    const std::pair<DeviceType, const wchar_t*> types[] = {
        {DeviceType::QM14, L"QM14"}, {DeviceType::QM28, L"QM28"}, {DeviceType::QM2, L"QM2"}};
    for (const auto& [type, text] : types) {
        EXPECT_EQ(Ombrelink::DeviceType2String(type), text);
        EXPECT_EQ(Ombrelink::String2DeviceType(text), type);
    }
    // A value outside the table gives an empty text instead of an error.
    EXPECT_EQ(Ombrelink::DeviceType2String(static_cast<DeviceType>(7)), L"");
    for (const wchar_t* unknown : {L"qm14", L"", L"QM2 ", L"QM3"}) {
        // Unknown texts give QM14, so the result alone does not tell a real QM14 from an
        // unreadable name.
        EXPECT_EQ(Ombrelink::String2DeviceType(unknown), DeviceType::QM14) << unknown;
    }

    const std::pair<DeviceConnectState, const wchar_t*> states[] = {
        {DeviceConnectState::Disconnected, L"Disconnected"},
        {DeviceConnectState::Connected, L"Connected"},
        {DeviceConnectState::RtpActive, L"RtpActive"}};
    for (const auto& [state, text] : states) {
        EXPECT_EQ(Ombrelink::DeviceConnectState2String(state), text);
        EXPECT_EQ(Ombrelink::String2DeviceConnectState(text), state);
    }
    // States also compare by case, and an unknown text falls back to Disconnected.
    EXPECT_EQ(Ombrelink::String2DeviceConnectState(L"rtpactive"), DeviceConnectState::Disconnected);
    // The converter objects can be used directly and give the same results as the functions above.
    EXPECT_EQ(Ombrelink::OMBRELINK_DEVICE_TYPE_CONV.ToStr(DeviceType::QM28), L"QM28");
    EXPECT_EQ(Ombrelink::OMBRELINK_STATE_TYPE_CONV.FromStr(L"Connected"), DeviceConnectState::Connected);
}
