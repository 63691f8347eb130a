/*
 * Checks the JSON message layer from both sides: what ToPacket and ToString write, and what
 * JsonMsg::Create accepts or refuses. PacketForm turns a message into packet bytes and FromBytes
 * goes the other way, so a round trip chains the two. A packet is compact JSON text, one zero byte
 * and an optional raw attachment. The id counter JsonMsg::NextMsgId is shared by the whole
 * process, so tests that compare exact ids set it first or give the message an id.
 */
#include "common/environment.h"
#include "common/json/json_value.h"
#include "common/text/text_convert.h"
#include "messaging/json_msg.h"
#include "messaging/json_msg_builtin.h"
#include "messaging_test_support.h"
#include "runtime/metrics/counter.h"
#include "runtime/metrics/family.h"
#include "runtime/metrics/value_stat.h"
#include "runtime/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Network;
using messaging_test::BytesOf;
using messaging_test::LoginMsg;
using messaging_test::PacketOf;
using messaging_test::TestFactory;

namespace {

std::string Utf8(const std::wstring& text)
{
    return text::UTF16_UTF8(text);
}

// Starts from a packet with no room and passes a maximum size of 0, which means no limit, so the
// packet grows as needed. A write failure fails the test but still returns whatever bytes there
// are.
std::string PacketForm(const JsonMsg& msg, bool request = false)
{
    Packet packet(0);
    EXPECT_TRUE(msg.ToPacket(packet, request, 0).IsOk());
    return BytesOf(packet);
}

// Passes no sender, so GetFrom() of the result stays unset. The bytes must already hold the zero
// byte that ends the text, which lets the refusal tests leave it out.
std::unique_ptr<JsonMsg> FromBytes(std::string_view bytes, IJsonMsgFactory* factory = nullptr,
                                   const JsonMsgSizeLimits& limits = {})
{
    return JsonMsg::Create(*PacketOf(bytes), factory, nullptr, limits);
}

// Restores the process log's level when the test ends.
class ProcessLog
{
public:
    // Members are initialised in the order they are declared: _env first, because _log is fetched
    // through it, and records last, because it is built on *_log. For the same reason records is
    // destroyed first, while _log still holds the log.
    ProcessLog() : _log(_env->DebugLog()), _level(_log->GetLogLevel()), records(*_log) {}
    ~ProcessLog() { _log->SetLogLevel(_level); }
    IDebugLog& Log() { return *_log; }

private:
    Environment _env;
    std::shared_ptr<IDebugLog> _log;
    int _level;

public:
    testing_support::Collector records;
};

// Counts records, not occurrences: a record that holds the part twice still adds 1.
size_t RecordsContaining(ProcessLog& log, const std::wstring& part)
{
    size_t n = 0;
    for (const auto& text : log.records.Texts()) {
        n += text.find(part) != std::wstring::npos;
    }
    return n;
}

}  // namespace

TEST(JsonMsg, IdsComeFromOneCounterThatSkipsZero)
{
    JsonMsg::NextMsgId = 1;
    EXPECT_EQ(JsonMsgOk().GetMsgId(), 1u);
    EXPECT_EQ(JsonMsgAck(9).GetMsgId(), 2u);

    // The highest 32-bit id is still handed out. The next step would wrap to 0, which is skipped,
    // so the ids run 0xFFFFFFFF, 1, 2.
    JsonMsg::NextMsgId = 0xFFFFFFFFu;
    EXPECT_EQ(JsonMsgPing().GetMsgId(), 0xFFFFFFFFu);
    EXPECT_EQ(JsonMsgPing().GetMsgId(), 1u);
    EXPECT_EQ(JsonMsgPing().GetMsgId(), 2u);

    JsonMsg::NextMsgId = 0;
    EXPECT_EQ(JsonMsgIdle().GetMsgId(), 1u);
    EXPECT_EQ(JsonMsg::NextMsgId.load(), 2u);
}

// Compares whole byte strings, so a change of member order, spacing or escaping shows up here.
// Members come out sorted by name, whatever order the setters ran in, and the ids run from 40 to
// 43 because four messages are built one after the other.
TEST(JsonMsg, PacketFormIsTheCompactTextAndOneZeroByte)
{
    JsonMsg::NextMsgId = 40;
    JsonMsgAck ack(7);
    const std::string expected = std::string("{\"ack_msg_id\":7,\"msg\":\"ack\",\"msg_id\":40}") + '\0';
    EXPECT_EQ(PacketForm(ack), expected);

    JsonMsgIdle idle;
    EXPECT_EQ(PacketForm(idle), std::string("{\"msg\":\"idle\",\"msg_id\":41}") + '\0');

    JsonMsgAtt segment;
    segment.SetLeaderId(3);
    segment.SetSegCount(2);
    segment.SetSegNumber(1);
    // "att" is not set by hand: it is the attachment's length, here 3. The bytes follow the zero
    // byte as they are, and since one of them is 0 the expected string needs its explicit length.
    segment.SetAttachment({'a', 0, 'b'});
    EXPECT_EQ(PacketForm(segment),
              std::string("{\"att\":3,\"leader_id\":3,\"msg\":\"attach\",\"msg_id\":42,\"seg_count\":2,"
                          "\"seg_number\":1}") +
                  '\0' + std::string("a\0b", 3));

    JsonMsgError error;
    error.SetCode(5);
    error.SetText(L"bad \"x\"\n");
    EXPECT_EQ(PacketForm(error),
              std::string("{\"code\":5,\"msg\":\"error\",\"msg_id\":43,\"txt\":\"bad \\\"x\\\"\\n\"}") +
                  '\0');
}

// The request flag belongs to one write, not to the message: "req":1 goes into the packet, while
// ToString() and IsRequest() are unaffected.
TEST(JsonMsg, RequestArgumentReachesOnlyThePacket)
{
    JsonMsg::NextMsgId = 1;
    JsonMsgGetMetrics request;
    EXPECT_EQ(PacketForm(request, true),
              std::string("{\"msg\":\"get_metrics\",\"msg_id\":1,\"req\":1}") + '\0');
    EXPECT_EQ(request.ToString(), L"{\"msg\":\"get_metrics\",\"msg_id\":1}");
    EXPECT_FALSE(request.IsRequest());
}

TEST(JsonMsg, BuiltInsReadBackFromTheirPackets)
{
    JsonMsgAtt segment;
    segment.SetLeaderId(11);
    segment.SetSegCount(4);
    segment.SetSegNumber(3);
    segment.SetAckMsgId(77);
    // Zero bytes inside and at the end show that the attachment is measured by its announced size
    // and not by a terminator.
    segment.SetAttachment({1, 0, 2, 0});
    Packet packet(0);
    ASSERT_TRUE(segment.ToPacket(packet, false, 0).IsOk());
    const SockAddr from(L"127.0.0.1", 4000);

    auto read = JsonMsg::Create(packet, nullptr, &from);
    auto* att = dynamic_cast<JsonMsgAtt*>(read.get());
    ASSERT_NE(att, nullptr);
    EXPECT_EQ(att->GetMsgId(), segment.GetMsgId());
    EXPECT_EQ(att->GetAckMsgId(), 77u);
    EXPECT_EQ(att->GetLeaderId(), 11u);
    EXPECT_EQ(att->GetSegCount(), 4u);
    EXPECT_EQ(att->GetSegNumber(), 3u);
    EXPECT_EQ(att->GetAttachmentSize(), 4u);
    EXPECT_EQ(att->GetAttachment(), (JsonMsg::Attachment{1, 0, 2, 0}));
    EXPECT_EQ(att->GetFrom(), from);
    EXPECT_FALSE(att->IsRequest());

    JsonMsgError error;
    // The largest 32-bit value would be lost if the code were read as a signed number. The text
    // has characters of two and three UTF-8 bytes.
    error.SetCode(0xFFFFFFFFu);
    error.SetText(L"Fehler \u00e9\u4e2d");
    auto readError = FromBytes(PacketForm(error, true));
    auto* e = dynamic_cast<JsonMsgError*>(readError.get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->GetCode(), 0xFFFFFFFFu);
    EXPECT_EQ(e->GetText(), L"Fehler \u00e9\u4e2d");
    // "req" is never read back.
    EXPECT_FALSE(e->IsRequest());
    EXPECT_FALSE(e->GetFrom().IsSet());

    const struct
    {
        std::string text;
        const wchar_t* name;
    } kinds[] = {
        {"{\"msg\":\"idle\",\"msg_id\":1}", L"idle"},
        {"{\"msg\":\"ping\",\"msg_id\":1}", L"ping"},
        {"{\"msg\":\"ack\",\"msg_id\":1,\"ack_msg_id\":3}", L"ack"},
        {"{\"msg\":\"ok\",\"msg_id\":1}", L"ok"},
        {"{\"msg\":\"get_metrics\",\"msg_id\":1}", L"get_metrics"},
        {"{\"msg\":\"metrics\",\"msg_id\":1,\"Metrics\":[]}", L"metrics"},
    };
    for (const auto& k : kinds) {
        auto msg = FromBytes(k.text + '\0');
        ASSERT_NE(msg, nullptr) << k.text;
        EXPECT_EQ(msg->GetName(), k.name);
    }
}

// The cases go from broken framing through broken JSON to well-formed JSON whose members are
// missing, of the wrong type or out of range. Each must give a null pointer, not a half-filled
// message.
TEST(JsonMsg, UnreadablePacketsGiveNoMessage)
{
    // A literal with a zero byte inside needs an explicit length, since the plain conversion stops
    // there: 1 leading zero plus 23 bytes of object make 24. Names are matched with case, so "ACK"
    // is unknown. 4294967296 is one more than 32 bits hold, and 5.0 is refused although its value
    // is whole.
    const std::string cases[] = {
        "{",
        "{\"msg\":\"ok\",\"msg_id\":1}",  // no 0 byte
        std::string("\0{\"msg\":\"ok\",\"msg_id\":1}", 24),
        std::string("{\"msg\":\"ok\",\"msg_id\":1", 21) + '\0',
        std::string("[1,2]") + '\0',
        std::string("{\"msg_id\":1}") + '\0',
        std::string("{\"msg\":5,\"msg_id\":1}") + '\0',
        std::string("{\"msg\":\"\",\"msg_id\":1}") + '\0',
        std::string("{\"msg\":\"hello\",\"msg_id\":1}") + '\0',
        std::string("{\"msg\":\"ACK\",\"msg_id\":1}") + '\0',
        std::string("{\"msg\":\"ok\",\n\"msg_id\":1}") + '\0',
        std::string("{\"msg\":\"ok\"}") + '\0',
        std::string("{\"msg\":\"ok\",\"msg_id\":-1}") + '\0',
        std::string("{\"msg\":\"ok\",\"msg_id\":4294967296}") + '\0',
        std::string("{\"msg\":\"ok\",\"msg_id\":5.0}") + '\0',
        std::string("{\"msg\":\"ok\",\"msg_id\":\"5\"}") + '\0',
        std::string("{\"msg\":\"attach\",\"msg_id\":1,\"leader_id\":1,\"seg_count\":1}") + '\0',
        std::string("{\"msg\":\"error\",\"msg_id\":1,\"code\":1,\"txt\":2}") + '\0',
        std::string("{\"msg\":\"error\",\"msg_id\":1,\"code\":-1,\"txt\":\"\"}") + '\0',
        std::string("{\"msg\":\"metrics\",\"msg_id\":1}") + '\0',
        std::string("{\"msg\":\"metrics\",\"msg_id\":1,\"Metrics\":{}}") + '\0',
        std::string("{\"msg\":\"metrics\",\"msg_id\":1,\"Metrics\":[{}]}") + '\0',
        std::string("\xC3") + '\0',
    };
    for (const auto& bytes : cases) {
        EXPECT_EQ(FromBytes(bytes), nullptr) << bytes;
    }
    EXPECT_EQ(JsonMsg::Create(Packet(16), nullptr, nullptr), nullptr);
}

// Strict JSON forbids raw line breaks in strings, yet here they are accepted and come through
// unchanged. That ends at the quotes: a line break between two members makes a packet unreadable,
// as the cases above show.
TEST(JsonMsg, RawLineBreaksReadAsEscapesInsideStrings)
{
    auto msg =
        FromBytes(std::string("{\"msg\":\"error\",\"msg_id\":1,\"code\":2,\"txt\":\"a\nb\rc\"}") + '\0');
    auto* error = dynamic_cast<JsonMsgError*>(msg.get());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->GetText(), L"a\nb\rc");
}

// GetAttachmentSize() is the smaller of the announced and the received count, while the vector has
// the announced length. With "att":10 and 4 bytes received, the size is 4 and the vector holds
// those 4 bytes and 6 zeros; with 12 received, the last 2 are ignored. Readers of the vector need
// the size to tell data from padding.
TEST(JsonMsg, AttachmentFollowsTheAnnouncedSize)
{
    const std::string head = "{\"msg\":\"ok\",\"msg_id\":1,\"att\":10}";
    const struct
    {
        std::string tail;
        uint64_t size;
        std::string vector;
    } cases[] = {
        {"abcd", 4, std::string("abcd") + std::string(6, '\0')},
        {"0123456789XY", 10, "0123456789"},
        {"0123456789", 10, "0123456789"},
        {"", 0, std::string(10, '\0')},
    };
    for (const auto& c : cases) {
        auto msg = FromBytes(head + '\0' + c.tail);
        ASSERT_NE(msg, nullptr) << c.tail;
        EXPECT_EQ(msg->GetAttachmentSize(), c.size) << c.tail;
        const auto& bytes = msg->GetAttachment();
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.vector) << c.tail;
    }

    // A bad "att" does not cost the message, as a bad "msg_id" would: these values read as no
    // attachment, and the bytes that follow are ignored.
    for (const char* att : {"-1", "4294967296", "2.5", "\"4\"", "null"}) {
        auto msg =
            FromBytes(std::string("{\"msg\":\"ok\",\"msg_id\":1,\"att\":") + att + "}" + '\0' + "abcd");
        ASSERT_NE(msg, nullptr) << att;
        EXPECT_EQ(msg->GetAttachmentSize(), 0u) << att;
        EXPECT_TRUE(msg->GetAttachment().empty()) << att;
    }
}

TEST(JsonMsg, PeerSizesAboveTheLimitsAreRefused)
{
    // The text limit comes first, then the attachment limit. The two "att" texts are 32 bytes
    // long, so only the attachment limit can decide there.
    const JsonMsgSizeLimits limits{40, 16};
    const std::string att16 = std::string("{\"msg\":\"ok\",\"msg_id\":1,\"att\":16}") + '\0';
    const std::string att17 = std::string("{\"msg\":\"ok\",\"msg_id\":1,\"att\":17}") + '\0';
    // One byte follows the text in both packets, so it is the announced size that is checked, not
    // the received one.
    EXPECT_NE(FromBytes(att16 + "x", nullptr, limits), nullptr);
    EXPECT_EQ(FromBytes(att17 + "x", nullptr, limits), nullptr);

    // 40 bytes of text pass, 41 do not.
    const std::string text40 = "{\"msg\":\"ok\",\"msg_id\":1,\"pad\":\"xxxxxxxx\"}";
    ASSERT_EQ(text40.size(), 40u);
    // The zero byte does not count towards the text limit, or this packet of 41 bytes would be
    // refused.
    EXPECT_NE(FromBytes(text40 + '\0', nullptr, limits), nullptr);
    const std::string text41 = "{\"msg\":\"ok\",\"msg_id\":1,\"pad\":\"xxxxxxxxx\"}";
    EXPECT_EQ(FromBytes(text41 + '\0', nullptr, limits), nullptr);

    // The default limit: an "att" of 4 GiB - 1 from one small datagram allocates nothing.
    EXPECT_EQ(FromBytes(std::string("{\"msg\":\"ok\",\"msg_id\":1,\"att\":4294967295}") + '\0' + "ab"),
              nullptr);
}

// Built-in names are settled before the factory is asked, so a factory cannot take over a name
// such as "ack".
TEST(JsonMsg, FactoryAddsTypesButNeverReplacesBuiltIns)
{
    TestFactory factory;
    auto login = FromBytes(std::string("{\"msg\":\"login\",\"msg_id\":5,\"name\":\"abc\"}") + '\0', &factory);
    ASSERT_NE(dynamic_cast<LoginMsg*>(login.get()), nullptr);
    EXPECT_EQ(static_cast<LoginMsg&>(*login).name, L"abc");
    EXPECT_EQ(login->GetMsgId(), 5u);
    EXPECT_EQ(factory.asked, 1);

    EXPECT_NE(dynamic_cast<JsonMsgAck*>(
                  FromBytes(std::string("{\"msg\":\"ack\",\"msg_id\":1}") + '\0', &factory).get()),
              nullptr);
    EXPECT_EQ(FromBytes(std::string("{\"msg\":\"Login\",\"msg_id\":1,\"name\":\"abc\"}") + '\0', &factory),
              nullptr);
    // Three messages but two questions: "login" and "Login" reached the factory, "ack" did not.
    // "Login" still gave nothing, so the factory's names are matched with case as well.
    EXPECT_EQ(factory.asked, 2);
    EXPECT_EQ(FromBytes(std::string("{\"msg\":\"login\",\"msg_id\":1}") + '\0'), nullptr);
}

// Create is where exceptions end: what a message's reader or the factory throws becomes a null
// result and a log record, so callers need only test the pointer.
TEST(JsonMsg, CreateKeepsEveryReadFailureInsideAndLogsItOnce)
{
    ProcessLog log;
    TestFactory factory;
    const struct
    {
        std::string text;
        const wchar_t* logged;
    } cases[] = {
        // A required member missing: the accessor throws.
        {"{\"msg\":\"login\",\"msg_id\":1}", L"key not found"},
        // A member of the wrong kind.
        {"{\"msg\":\"login\",\"msg_id\":1,\"name\":7}", L"login"},
        // Any standard exception.
        {"{\"msg\":\"login\",\"msg_id\":1,\"name\":\"throw\"}", L"refused by the test"},
        {"{\"msg\":\"explode\",\"msg_id\":1}", L"factory failure"},
        // A built-in's own error.
        {"{\"msg\":\"ok\",\"msg_id\":-3}", L"msg_id"},
    };
    for (const auto& c : cases) {
        log.records.Texts();
        JSON::Value value;
        // The text has to parse, so that the failure comes from reading the message and not from
        // the JSON parser.
        ASSERT_TRUE(JSON::Value::Parse(std::string_view(c.text), value));
        std::unique_ptr<JsonMsg> msg;
        EXPECT_NO_THROW(msg = JsonMsg::Create(value, &factory, nullptr)) << c.text;
        EXPECT_EQ(msg, nullptr) << c.text;
    }
    for (const auto& c : cases) {
        EXPECT_GE(RecordsContaining(log, c.logged), 1u) << c.text;
    }
    // Each failure was written once.
    EXPECT_EQ(RecordsContaining(log, L"can not read a \""), std::size(cases));
}

// An "ack_msg_id" of 2.0 is no integer and reads as 0 without costing the message, whereas a
// "msg_id" written that way makes it unreadable.
TEST(JsonMsg, CreateFromValueTakesTheSenderOnlyOnSuccess)
{
    JSON::Value value;
    ASSERT_TRUE(
        JSON::Value::Parse(std::wstring_view(L"{\"msg\":\"ping\",\"msg_id\":9,\"ack_msg_id\":2.0}"), value));
    const SockAddr from(L"10.1.2.3", 15001);
    auto msg = JsonMsg::Create(value, nullptr, &from);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->GetFrom(), from);
    EXPECT_EQ(msg->GetMsgId(), 9u);
    EXPECT_EQ(msg->GetAckMsgId(), 0u);

    JSON::Value array;
    array.SetTypeArray();
    EXPECT_EQ(JsonMsg::Create(array, nullptr, &from), nullptr);
}

// The limit restrains growth, not the size of the message. For the same 150 bytes, a buffer of 10
// with a limit of 100 is refused and left unchanged, a buffer of 150 with that limit succeeds
// because nothing has to grow, and a limit of 0 lets the small buffer grow freely.
TEST(JsonMsg, MaximumSizeIsConsultedOnlyWhenThePacketMustGrow)
{
    LoginMsg msg;
    // The text with an empty name is 36 bytes, so the name gets 150 - 36 - 1 = 113 letters, the 1
    // being the final zero byte. The sum counts on a one-digit id, hence SetMsgId(1).
    msg.name =
        std::wstring(150 - std::string("{\"msg\":\"login\",\"msg_id\":1,\"name\":\"\"}").size() - 1, L'n');
    msg.SetMsgId(1);
    Packet sized(0);
    ASSERT_TRUE(msg.ToPacket(sized, false, 0).IsOk());
    ASSERT_EQ(sized.GetDataSize(), 150u);

    Packet small(10);
    small.Append("keep", 4);
    const ErrInfo refused = msg.ToPacket(small, false, 100);
    ASSERT_FALSE(refused.IsOk());
    refused.Silent();
    EXPECT_EQ(refused.GetErrorStr(), L"Can not deserialize msg. Packet too small");
    EXPECT_EQ(BytesOf(small), "keep");
    EXPECT_EQ(small.GetBufSize(), 10u);

    Packet large(150);
    large.Append("old data", 8);
    EXPECT_TRUE(msg.ToPacket(large, false, 100).IsOk());
    EXPECT_EQ(BytesOf(large), BytesOf(sized));

    Packet unlimited(10);
    EXPECT_TRUE(msg.ToPacket(unlimited, false, 0).IsOk());
    EXPECT_EQ(BytesOf(unlimited), BytesOf(sized));
}

// A message can fail by returning an error or by throwing, and both must reach the caller in the
// same form: an ErrInfo with the reason, an empty packet and an untouched output string.
TEST(JsonMsg, WritingFailuresAreReported)
{
    class Failing : public JsonMsg
    {
    public:
        explicit Failing(bool doThrow) : JsonMsg(L"failing"), _throw(doThrow) {}
        ErrInfo Serialize(JSON::Value& value) const override
        {
            ErrInfo err = JsonMsg::Serialize(value);
            if (_throw) {
                throw std::runtime_error("no memory for this");
            }
            return err.StrError(L"cannot write");
        }

    private:
        bool _throw;
    };
    for (const bool doThrow : {false, true}) {
        const std::wstring text = doThrow ? L"no memory for this" : L"cannot write";
        Failing msg(doThrow);
        Packet packet(0);
        ErrInfo err = msg.ToPacket(packet, false, 0);
        err.Silent();
        EXPECT_EQ(err.GetErrorStr(), text);
        EXPECT_EQ(packet.GetDataSize(), 0u);
        std::wstring kept = L"kept";
        ErrInfo textErr = msg.ToString(kept);
        textErr.Silent();
        EXPECT_FALSE(textErr.IsOk());
        EXPECT_EQ(kept, L"kept");
        // This overload has no error to return, so the reason goes into the text itself. rfind
        // with position 0 matches only at the start.
        const std::wstring shown = msg.ToString();
        EXPECT_EQ(shown.rfind(L"ERROR:", 0), 0u) << Utf8(shown);
        EXPECT_NE(shown.find(text), std::wstring::npos) << Utf8(shown);
    }

    // A character outside Unicode cannot be written as UTF-8.
    JsonMsgError error;
    // 0x110000 is the first number past U+10FFFF, the last code point. Holding it takes a wchar_t
    // of more than 16 bits.
    error.SetText(std::wstring(1, static_cast<wchar_t>(0x110000)));
    Packet packet(0);
    ErrInfo err = error.ToPacket(packet, false, 0);
    err.Silent();
    EXPECT_EQ(err.GetErrorStr(), L"Can not deserialize msg");
}

// Masking goes by the member's name, compared whole and without regard to case. It replaces the
// entire value whatever its type: the text, the number and the object below all become "***".
TEST(JsonMsg, TextFormHidesPasswordsAtAnyDepthButThePacketKeepsThem)
{
    class Nested : public JsonMsg
    {
    public:
        Nested() : JsonMsg(L"nested") {}
        ErrInfo Serialize(JSON::Value& value) const override
        {
            ErrInfo err = JsonMsg::Serialize(value);
            value[L"password"] = L"s1";
            value[L"Inner"][L"PassWord"] = 12345;
            JSON::Value& list = value[L"Inner"][L"list"];
            list.SetTypeArray();
            list.SetArraySize(2, JSON::ObjectType_t::Object);
            list[0][L"PASSWORD"][L"deep"] = L"s3";
            // Two near misses must stay readable: a name that only starts with "password", and a
            // member whose value, not name, is that word.
            list[1][L"passwords"] = L"visible";
            value[L"user"] = L"password";
            return err;
        }
    };
    Nested msg;
    msg.SetMsgId(1);
    const std::wstring text = msg.ToString();
    EXPECT_EQ(
        text,
        L"{\"Inner\":{\"PassWord\":\"***\",\"list\":[{\"PASSWORD\":\"***\"},{\"passwords\":\"visible\"}]},"
        L"\"msg\":\"nested\",\"msg_id\":1,\"password\":\"***\",\"user\":\"password\"}");
    const std::string packet = PacketForm(msg);
    EXPECT_NE(packet.find("\"password\":\"s1\""), std::string::npos);
    EXPECT_NE(packet.find("\"PassWord\":12345"), std::string::npos);
    EXPECT_NE(packet.find("\"deep\":\"s3\""), std::string::npos);
}

// ToString() is the form meant for logs; the packet's bytes would carry the password as it is.
TEST(JsonMsg, LoggedMessageShowsNoPassword)
{
    ProcessLog log;
    log.Log().SetLogLevel(4);
    LoginMsg login;
    login.name = L"operator";
    login.password = L"hunter2-secret";
    log.Log().LogRecord(L"Send: " + login.ToString(), 4);
    const auto texts = log.records.Texts();
    ASSERT_FALSE(texts.empty());
    const std::wstring& line = texts.back();
    EXPECT_NE(line.find(L"\"password\":\"***\""), std::wstring::npos) << Utf8(line);
    EXPECT_EQ(line.find(L"hunter2"), std::wstring::npos) << Utf8(line);
}

// Families are compared through their JSON text and paired by index, so their order must survive
// the trip as well as their content.
TEST(JsonMsg, MetricsCarryRegistryFamiliesBothWays)
{
    metrics::Registry registry;
    auto& counters =
        registry.AddFamily<metrics::Counter<long>>("packets_total", "Packets", {{"comp_id", "rx"}});
    counters.Add({{"param_id", "in"}}).Increment(17);
    auto& stats = registry.AddFamily<metrics::ValueStat<double>>("level", "Levels", {});
    stats.Add({{"param_id", "peak"}}).Observe(0.25);
    auto& texts = registry.AddFamily<metrics::Info>("version", "Build", {});
    texts.Add({{"param_id", "build"}}).Set("1.2 \"beta\"");

    JsonMsgMetrics sent;
    sent.GetFamilies() = registry.Collect();
    ASSERT_EQ(sent.GetFamilies().size(), 3u);
    sent.SetClientTime(1700000000123456);

    auto read = FromBytes(PacketForm(sent));
    auto* got = dynamic_cast<JsonMsgMetrics*>(read.get());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->GetClientTime(), 1700000000123456);
    ASSERT_EQ(got->GetFamilies().size(), sent.GetFamilies().size());
    for (size_t i = 0; i < sent.GetFamilies().size(); ++i) {
        JSON::Value a;
        JSON::Value b;
        sent.GetFamilies()[i].GetToJson(a);
        got->GetFamilies()[i].GetToJson(b);
        EXPECT_EQ(a.GetString(), b.GetString());
    }
    // The lookup gives the family's label together with the metric's own, so a received metric
    // must carry both.
    const auto* counter = got->GetFamilies()[0].Find({{"comp_id", "rx"}, {"param_id", "in"}});
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(std::get<metrics::ClientMetric::Counter>(counter->value).value, 17);

    JsonMsgMetrics empty;
    empty.SetMsgId(3);
    empty.SetClientTime(-5);
    EXPECT_EQ(empty.ToString(), L"{\"ClientTime\":-5,\"Metrics\":[],\"msg\":\"metrics\",\"msg_id\":3}");
    // A "ClientTime" that is not a number reads as 0 and does not cost the message. The time set
    // by the constructor must not remain, or it would pass for the sender's.
    auto readEmpty = FromBytes(
        std::string("{\"msg\":\"metrics\",\"msg_id\":1,\"ClientTime\":\"x\",\"Metrics\":[]}") + '\0');
    auto* none = dynamic_cast<JsonMsgMetrics*>(readEmpty.get());
    ASSERT_NE(none, nullptr);
    EXPECT_TRUE(none->GetFamilies().empty());
    EXPECT_EQ(none->GetClientTime(), 0);
}

// The constructor stamps the message with the current time, so readings taken before and after it
// give exact bounds without a tolerance.
TEST(JsonMsg, MetricsTimeIsTheWallClockInMicroseconds)
{
    const int64_t before = JsonMsgMetrics::GetMksSinceTheEpoche();
    JsonMsgMetrics msg;
    const int64_t after = JsonMsgMetrics::GetMksSinceTheEpoche();
    EXPECT_GE(msg.GetClientTime(), before);
    EXPECT_LE(msg.GetClientTime(), after);
    // Some time after 2020-01-01.
    EXPECT_GT(before, 1577836800LL * 1000000);
}
