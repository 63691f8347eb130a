/*
 * Pins down how a DriverInfoVar is created, read from JSON, written back, compared and checked.
 * Most tests send text through Parse and SetFromJson into a record, look at the settings kind that
 * "Type" selected with GetIf or the variant index, and compare the text that Written gives back.
 * Creation from a ServiceType is tested apart from reading, because the two paths give different
 * defaults. CheckDriverInfoJson is held against the reader, so a text it refuses at the Readable
 * level is also shown to make SetFromJson throw. The tests share no records and can run in any
 * order.
 */
#include "common/err_info.h"
#include "config/driver_info.h"
#include "config_test_support.h"
#include "media/codec/audio_format_g726.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace quillon {
namespace {

using config_test::IsNewId;
using config_test::Parse;
using config_test::ReadThrows;
using config_test::Written;
using Velorum::Core::ServiceType;

// A read that returns false fails the test but does not stop it, and the record is still returned.
// Callers that dereference GetIf therefore assert first that it is not null where the kind itself
// is in question. Texts that make the reader throw go through ReadThrows instead.
DriverInfoVar ReadDriverInfo(const std::wstring& text)
{
    DriverInfoVar info;
    EXPECT_TRUE(info.SetFromJson(Parse(text))) << text;
    return info;
}

// The type picks both the prefix of the generated id and the alternative held by the settings
// variant, and the two are independent: a type can have a prefix and still no settings.
TEST(DriverInfoVar, InitNewMakesTheIdAndTheKind)
{
    // The variant position does not follow the type number. Meter is type 10 but sits at position
    // 3, so RtpProxy, type 3, comes at 4 and the kinds after it are shifted as well. Types 8 and 9
    // have a prefix but no settings, and the unknown 99 has an empty prefix too.
    const struct
    {
        uint32_t type;
        const wchar_t* prefix;
        // Position in the settings variant; 0 means that the record holds no settings kind.
        size_t alternative;
    } cases[] = {
        {0, L"Undefined", 0},        {1, L"Logging", 1},   {2, L"Generator", 2},
        {3, L"RtpProxy", 4},         {4, L"SharedMem", 5}, {5, L"Aes67", 6},
        {6, L"SysAudio", 7},         {7, L"Velorum", 8},   {8, L"HttpStreamer", 0},
        {9, L"VoiceRecognition", 0}, {10, L"Meter", 3},    {99, L"", 0},
    };
    for (const auto& c : cases) {
        const DriverInfoVar info(static_cast<ServiceType>(c.type));
        EXPECT_TRUE(IsNewId(info.DriverId, c.prefix)) << info.DriverId;
        EXPECT_EQ(info.GetSettings().index(), c.alternative) << c.prefix;
        // A null kind skips this check without a failure, so it is the index comparison above that
        // catches a type whose settings were not created.
        if (const IServiceInfo* kind = info.GetServiceInfo()) {
            EXPECT_EQ(static_cast<uint32_t>(kind->GetServiceType()), c.type);
        }
    }
    // The loop looks at one id at a time and cannot see a repeat, so two records of the same type
    // are compared here.
    EXPECT_NE(DriverInfoVar(ServiceType::Logging).DriverId, DriverInfoVar(ServiceType::Logging).DriverId);
}

TEST(DriverInfoVar, NewRtpProxyCarriesTheIdTwiceAndItsCreationValues)
{
    const DriverInfoVar info(ServiceType::RtpProxy);
    const auto* rtp = info.GetIf<RtpProxyDriverInfo>();
    ASSERT_NE(rtp, nullptr);
    // The id is kept in the outer record and again in the settings record, and creation has to
    // fill both with the same value.
    EXPECT_EQ(rtp->DriverId, info.DriverId);
    // These delays belong to new records only: the same members read from an empty "Remote" object
    // become 0, as the test of the reading defaults shows.
    EXPECT_EQ(rtp->RemoteRtpDelay, 60u);
    EXPECT_EQ(rtp->RemoteRtpDelayMax, 120u);
    EXPECT_TRUE(rtp->RemoteSync);
    EXPECT_EQ(rtp->AudioFrameLength, 1u);
    EXPECT_EQ(info.GetServiceType(), ServiceType::RtpProxy);
}

// The whole text is compared, so a member that is added, renamed or given another creation value
// changes the result. Members come out in alphabetical order, whatever their order in the record.
TEST(DriverInfoVar, NewRecordsWriteTheirCreationValues)
{
    DriverInfoVar logging(ServiceType::Logging);
    // The generated id differs from record to record, so a fixed one takes its place before the
    // text is compared.
    logging.SetDriverId(L"L");
    EXPECT_EQ(Written(logging),
              LR"({"AbonentDir":"","Active":false,"AudioFrameLength":1,"ConsumerId":"","DriverId":"L",)"
              LR"("FilePrefix":"","Format":{"CodecType":"Undefined","NumChans":0,"SampleFreq":0},)"
              LR"("LocalTime":true,"ParentPath":".","Type":"Logging","WriteToRootFolder":false})");
    DriverInfoVar velorum(ServiceType::Velorum);
    velorum.SetDriverId(L"V");
    // The addresses, ports and TLS flags are plain members of VelorumDriverInfo, but in JSON they
    // sit one level down in "ServerConnectionInfo". The nested service and the protocol versions
    // stay at the top level.
    EXPECT_EQ(
        Written(velorum),
        LR"({"AudioFrameLength":1,"DriverId":"V","Format":{"CodecType":"Undefined","NumChans":0,)"
        LR"("SampleFreq":0},"NestedServiceId":"","NestedServiceType":"Undefined","RtpProtocolVersion":5,)"
        LR"("RtpSyncProtocolVersion":1,"ServerConnectionInfo":{"SelfIpAddr1":"127.0.0.1","SelfIpAddr2":"",)"
        LR"("SelfRtpPort":17000,"ServerIpAddrA1":"127.0.0.1","ServerIpAddrA2":"","ServerIpAddrB1":)"
        LR"("127.0.0.3","ServerIpAddrB2":"","ServerSecureTcpA":true,"ServerSecureTcpB":true,)"
        LR"("ServerTcpPortA":15352,"ServerTcpPortB":15352},"Type":"Velorum"})");
    DriverInfoVar rtp(ServiceType::RtpProxy);
    rtp.SetDriverId(L"R");
    // The second addresses, the second ports and the codec parameters are unset in a new record
    // and leave no member in the text, not even an empty one. The remaining proxy settings are
    // grouped under "Remote".
    EXPECT_EQ(Written(rtp),
              LR"({"AudioFrameLength":1,"DriverId":"R","Format":{"CodecType":"Undefined",)"
              LR"("NumChans":0,"SampleFreq":0},"Remote":{"ListenRtpAddress":"","ListenRtpPort":0,)"
              LR"("PayloadType":0,"RemoteCodec":"Undefined","RemoteRtpAddress":"","RemoteRtpDelay":60,)"
              LR"("RemoteRtpDelayMax":120,"RemoteRtpPort":0,"RemoteSync":true},"Type":"RtpProxy"})");
}

// A member missing from the text gets a reading default, not its creation value. Giving both paths
// one set of defaults would change the meaning of texts that leave members out.
TEST(DriverInfoVar, ReadDefaultsDifferFromCreationValues)
{
    // "Format" has to be present even when empty, since a Logging text without it makes the reader
    // throw.
    const DriverInfoVar logging = ReadDriverInfo(LR"({"Type":"Logging","Format":{}})");
    const auto* log = logging.GetIf<LoggingDriverInfo>();
    ASSERT_NE(log, nullptr);
    // A new Logging record has "." here and LocalTime set to true; reading gives an empty path and
    // false.
    EXPECT_EQ(log->ParentPath, L"");
    EXPECT_FALSE(log->LocalTime);
    EXPECT_EQ(logging.DriverId, L"");

    const DriverInfoVar proxy = ReadDriverInfo(LR"({"Type":"RtpProxy","Format":{},"Remote":{}})");
    const auto* rtp = proxy.GetIf<RtpProxyDriverInfo>();
    ASSERT_NE(rtp, nullptr);
    EXPECT_EQ(rtp->RemoteRtpDelay, 0u);
    EXPECT_EQ(rtp->RemoteRtpDelayMax, 0u);
    // Unlike the delays, RemoteSync has the same value on both paths: true when created and true
    // when the member is absent.
    EXPECT_TRUE(rtp->RemoteSync);
    EXPECT_EQ(rtp->RemoteCodec, media::AudioCodecType::Undefined);
    EXPECT_FALSE(rtp->RemoteCodecParams);
    // Absent optional members stay unset, so a reader of the record can tell "not given" from an
    // empty address or port 0.
    EXPECT_FALSE(rtp->RemoteRtpAddress2 || rtp->RemoteRtpPort2 || rtp->ListenRtpAddress2 ||
                 rtp->ListenRtpPort2);

    // The connection part takes the connection record's reading defaults (TLS stays on when absent).
    const DriverInfoVar link = ReadDriverInfo(LR"({"Type":"Velorum","Format":{},"ServerConnectionInfo":{}})");
    const auto* velorum = link.GetIf<VelorumDriverInfo>();
    ASSERT_NE(velorum, nullptr);
    EXPECT_EQ(velorum->SelfIpAddr1, L"");
    EXPECT_EQ(velorum->ServerIpAddrB1, L"");
    // Creation gives port 17000 here and 15352 for the server, while reading an empty connection
    // object gives 0 for both.
    EXPECT_EQ(velorum->SelfRtpPort, 0);
    EXPECT_EQ(velorum->ServerTcpPortA, 0);
    EXPECT_TRUE(velorum->ServerSecureTcpA && velorum->ServerSecureTcpB);
    EXPECT_EQ(velorum->NestedServiceType, ServiceType::Undefined);
    // The protocol versions keep their creation values of 5 and 1 when they are absent, unlike the
    // addresses and ports above.
    EXPECT_EQ(velorum->RtpProtocolVersion, 5u);
    EXPECT_EQ(velorum->RtpSyncProtocolVersion, 1u);
}

// Errors of this sort reach the caller as exceptions, not as a false result from SetFromJson.
TEST(DriverInfoVar, MissingRequiredMembersRaise)
{
    // The first three cases share one message for three different gaps: "Remote", "Format" and
    // "ServerConnectionInfo". The message does not say which one is missing. The generator
    // parameters are strict about type and range, so a frequency of -5 raises, where a bad
    // AudioFrameLength on the driver itself only falls back to its default.
    const struct
    {
        const wchar_t* json;
        const char* error;
    } cases[] = {
        {LR"({"Type":"RtpProxy","Format":{}})", "key not found in object{} for item access"},
        {LR"({"Type":"Logging"})", "key not found in object{} for item access"},
        {LR"({"Type":"Velorum","Format":{}})", "key not found in object{} for item access"},
        {LR"({"Type":"Generator","Format":{},"GeneratorType":1,"GainFactor":"x"})",
         "access 'double' value for object with another type"},
        {LR"({"Type":"Generator","Format":{},"GeneratorType":4,"BlockSize":1.5})",
         "access 'int64_t' value for object with another type"},
        {LR"({"Type":"Generator","Format":{},"GeneratorType":1,"Frequency":-5})",
         "overflow 'uint32_t' value"},
    };
    for (const auto& c : cases) {
        // A fresh record for each case keeps whatever a broken-off read left behind out of the
        // next one.
        DriverInfoVar info;
        EXPECT_EQ(ReadThrows([&] { info.SetFromJson(Parse(c.json)); }), c.error) << c.json;
    }
    DriverInfoVar info;
    // Comparing with an empty string asks only that something is raised and leaves the wording
    // open. A number in place of a format object is refused for the driver's own format and,
    // below, for the generator's stream format.
    EXPECT_NE(ReadThrows([&] { info.SetFromJson(Parse(LR"({"Type":"Logging","Format":5})")); }), "");
    EXPECT_NE(ReadThrows([&] {
                  info.SetFromJson(
                      Parse(LR"({"Type":"Generator","Format":{},"GeneratorType":2,"StreamFormat":1})"));
              }),
              "");
}

// A type that has no settings kind is no error: the read succeeds and keeps the id.
TEST(DriverInfoVar, TypesWithoutAKindReadAsNoSettings)
{
    // The number 3 is the value of ServiceType::RtpProxy, yet as a JSON number it does not select
    // that kind. An unknown name and null end the same way as the two known types without
    // settings.
    for (const wchar_t* type :
         {LR"("HttpStreamer")", LR"("VoiceRecognition")", L"3", LR"("Recorder")", L"null"}) {
        const DriverInfoVar info = ReadDriverInfo(std::wstring(LR"({"DriverId":"x","Type":)") + type + L"}");
        EXPECT_EQ(info.GetSettings().index(), 0u) << type;
        EXPECT_EQ(info.GetServiceType(), ServiceType::Undefined);
        // "Type" is not written back either, so reading such a text and writing it again leaves
        // nothing but the id.
        EXPECT_EQ(Written(info), LR"({"DriverId":"x"})");
    }
    // A text that is valid JSON but not an object also counts as read and gives an empty record.
    // Callers cannot use the result of SetFromJson to detect it.
    const DriverInfoVar notAnObject = ReadDriverInfo(L"[1]");
    EXPECT_EQ(notAnObject.DriverId, L"");
    EXPECT_EQ(notAnObject.GetSettings().index(), 0u);
}

// These four kinds accept a text without "Format", where Logging, RtpProxy and Velorum do not get
// by with so little. On writing they still put out a default format and a frame length of 1.
TEST(DriverInfoVar, KindsWithoutOwnMembersReadWithoutFormat)
{
    const struct
    {
        const wchar_t* type;
        ServiceType expected;
    } cases[] = {{L"Meter", ServiceType::Meter},
                 {L"SharedMem", ServiceType::SharedMem},
                 {L"Aes67", ServiceType::Aes67},
                 {L"SysAudio", ServiceType::SysAudio}};
    for (const auto& c : cases) {
        const DriverInfoVar info =
            ReadDriverInfo(std::wstring(LR"({"DriverId":"m","Type":")") + c.type + L"\"}");
        EXPECT_EQ(info.GetServiceType(), c.expected);
        EXPECT_EQ(Written(info),
                  std::wstring(LR"({"AudioFrameLength":1,"DriverId":"m","Format":{"CodecType":)"
                               LR"("Undefined","NumChans":0,"SampleFreq":0},"Type":")") +
                      c.type + L"\"}");
    }
}

// Members of the driver itself convert leniently: a value that does not fit gives the default and
// does not raise.
TEST(DriverInfoVar, ScalarConversionsFollowTheJsonValue)
{
    // 4294967296 is one more than a uint32_t can hold; cut to 32 bits it would become 0, but the
    // default of 1 is expected. 20.0 is refused as a frame length because it is a real number,
    // while the integer 20 is taken. For the flag, the number 1 counts as true but the string
    // "true" does not.
    const struct
    {
        const wchar_t* member;
        uint32_t frameLength;
        bool active;
    } cases[] = {
        {LR"("AudioFrameLength":-1)", 1, false},
        {LR"("AudioFrameLength":4294967296)", 1, false},
        {LR"("AudioFrameLength":20.0)", 1, false},
        {LR"("AudioFrameLength":20)", 20, false},
        {LR"("Active":1)", 1, true},
        {LR"("Active":"true")", 1, false},
        {LR"("Active":true)", 1, true},
    };
    for (const auto& c : cases) {
        const DriverInfoVar info =
            ReadDriverInfo(std::wstring(LR"({"Type":"Logging","Format":{},)") + c.member + L"}");
        const auto* log = info.GetIf<LoggingDriverInfo>();
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(log->AudioFrameLength, c.frameLength) << c.member;
        EXPECT_EQ(log->Active, c.active) << c.member;
    }
}

// GeneratorType decides whether there is a parameter record and which one, and that in turn
// decides which members are read and written.
TEST(GeneratorDriverInfo, ParameterRecordFollowsTheGeneratorType)
{
    const DriverInfoVar sine =
        ReadDriverInfo(LR"({"Type":"Generator","DriverId":"g","Format":{},"GeneratorType":1})");
    const auto* generator = sine.GetIf<GeneratorDriverInfo>();
    ASSERT_NE(generator, nullptr);
    ASSERT_TRUE(generator->GeneratorInfo);
    // The conversion operator is called by name to get from the general parameter record to the
    // sine one. It gives null when the record belongs to another generator, as the noise case
    // below shows.
    const auto* tone = generator->GeneratorInfo->operator media::SinusToneAudioGeneratorInfo*();
    ASSERT_NE(tone, nullptr);
    EXPECT_EQ(tone->gain, 1.0f);
    EXPECT_EQ(tone->frequency, 1000u);
    EXPECT_EQ(tone->blockSize, 0);
    // The stream format is held by pointer. Reading fills it with a default format even though
    // "StreamFormat" is absent, so it is not null after a read.
    ASSERT_TRUE(tone->format);
    EXPECT_EQ(*tone->format, media::AudioFormat());
    // The generator's parameters are written on the same level as the driver's settings. "Format"
    // is therefore the driver's own format and "StreamFormat" that of the generator.
    EXPECT_EQ(Written(sine),
              LR"({"Active":false,"AudioFrameLength":1,"BlockSize":0,"ConsumerId":"",)"
              LR"("DriverId":"g","Format":{"CodecType":"Undefined","NumChans":0,"SampleFreq":0},)"
              LR"("Frequency":1000,"GainFactor":1.0,"GeneratorType":1,"StreamFormat":)"
              LR"({"CodecType":"Undefined","NumChans":0,"SampleFreq":0},"Type":"Generator"})");

    const DriverInfoVar none =
        ReadDriverInfo(LR"({"Type":"Generator","DriverId":"g","Format":{},"GeneratorType":6,)"
                       LR"("GainFactor":0.5,"Frequency":5})");
    // Type 6 has no parameter record, so the gain and frequency given in the text have nowhere to
    // go: they are dropped without an error and do not come back on writing.
    EXPECT_FALSE(none.GetIf<GeneratorDriverInfo>()->GeneratorInfo);
    const std::wstring text = Written(none);
    for (const wchar_t* key : {L"StreamFormat", L"GainFactor", L"BlockSize", L"Frequency"}) {
        EXPECT_EQ(text.find(key), std::wstring::npos) << key;
    }

    // A noise source has no tone; a gain read as 0.1 is written back as the float it became.
    const DriverInfoVar noise = ReadDriverInfo(
        LR"({"Type":"Generator","DriverId":"g","Format":{},"GeneratorType":4,"GainFactor":0.1,)"
        LR"("BlockSize":480,"StreamFormat":{"CodecType":"PCM16Fixed","SampleFreq":8000,"NumChans":1}})");
    auto& info = *noise.GetIf<GeneratorDriverInfo>()->GeneratorInfo;
    EXPECT_EQ(info.operator media::SinusToneAudioGeneratorInfo*(), nullptr);
    EXPECT_EQ(info.blockSize, 480);
    EXPECT_EQ(info.format->GetSampleFrequency(), 8000u);
    // Writing into a JSON value instead of text lets the gain be compared as a double, without
    // depending on how many digits a writer prints. The comparison is exact, so 0.1 itself would
    // not match.
    JSON::Value json;
    noise.GetToJson(json);
    EXPECT_EQ(json.Find(L"Frequency"), nullptr);
    EXPECT_EQ(static_cast<double>(json[L"GainFactor"]), 0.10000000149011612);
}

TEST(RtpProxyDriverInfo, OptionalMembersAndCodecParametersRoundTrip)
{
    // Of the four optional second addresses and ports, the listening address and the remote port
    // are given and the other two left out, so one read covers both cases.
    const std::wstring text =
        LR"({"AudioFrameLength":20,"DriverId":"r","Format":{"CodecType":"PCM32Float","NumChans":2,)"
        LR"("SampleFreq":48000},"Remote":{"ListenRtpAddress":"0.0.0.0","ListenRtpAddress2":"10.1.1.1",)"
        LR"("ListenRtpPort":5000,"PayloadType":97,"RemoteCodec":"G726","RemoteCodecParams":{"Bitrate":"32Kbit_s"},)"
        LR"("RemoteRtpAddress":"10.0.0.2","RemoteRtpDelay":30,"RemoteRtpDelayMax":60,"RemoteRtpPort":6000,)"
        LR"("RemoteRtpPort2":6002,"RemoteSync":false},"Type":"RtpProxy"})";
    const DriverInfoVar info = ReadDriverInfo(text);
    const auto* rtp = info.GetIf<RtpProxyDriverInfo>();
    ASSERT_NE(rtp, nullptr);
    EXPECT_EQ(rtp->RemoteCodec, media::AudioCodecType::G726);
    ASSERT_TRUE(rtp->RemoteCodecParams);
    EXPECT_NE(rtp->RemoteCodecParams->operator media::G726AudioCodecParameters*(), nullptr);
    EXPECT_EQ(rtp->ListenRtpAddress2, L"10.1.1.1");
    EXPECT_EQ(rtp->RemoteRtpPort2, 6002u);
    EXPECT_FALSE(rtp->RemoteRtpAddress2);
    // The second writing is compared with the first and not with the text above, which names only
    // the bit rate of the codec parameters. The test thus does not depend on which further
    // parameters the writer adds.
    EXPECT_EQ(Written(ReadDriverInfo(Written(info))), Written(info));
    // Equality alone would not be enough here: it ignores the second listening address and the
    // second remote port, so only the comparison of texts can show that they were lost.
    EXPECT_EQ(ReadDriverInfo(Written(info)), info);

    // A codec without a parameter record ignores the member; a port that does not convert is absent.
    const DriverInfoVar pcm =
        ReadDriverInfo(LR"({"Type":"RtpProxy","Format":{},"Remote":{"RemoteCodec":"PCM16Fixed",)"
                       LR"("RemoteCodecParams":{"Bitrate":1},"ListenRtpPort2":-4,"Nope":1}})");
    // The unknown member "Nope" is passed over as well, since ReadDriverInfo expects the read to
    // succeed.
    EXPECT_FALSE(pcm.GetIf<RtpProxyDriverInfo>()->RemoteCodecParams);
    EXPECT_FALSE(pcm.GetIf<RtpProxyDriverInfo>()->ListenRtpPort2);
    // An unknown codec name reads as Undefined without an error, so a misspelt codec cannot be
    // told from one left out by looking at the record.
    EXPECT_EQ(ReadDriverInfo(LR"({"Type":"RtpProxy","Format":{},"Remote":{"RemoteCodec":"Nope"}})")
                  .GetIf<RtpProxyDriverInfo>()
                  ->RemoteCodec,
              media::AudioCodecType::Undefined);
}

// A G.726 parameter the reader would replace by its default is named with what is wrong, a missing one
// keeps its default; the parameters of a codec the proxy does not carry name that codec, since some of
// their readers refuse an empty object.
TEST(RtpProxyDriverInfo, CheckNamesTheCodecParametersTheReaderWouldNotTakeAsWritten)
{
    // The template puts the quotes around the codec name, but params goes in as it stands and has
    // to be complete JSON. That is what lets one case pass an array.
    const auto body = [](const std::wstring& codec, const std::wstring& params) {
        return LR"({"Type":"RtpProxy","Format":{},"Remote":{"RemoteCodec":")" + codec +
               LR"(","RemoteCodecParams":)" + params + L"}}";
    };
    const std::wstring carried = L"is not a codec an RTP proxy carries; it carries PCM16Fixed, PCM24Fixed, "
                                 L"PCM32Fixed, PCM32Float and G726";
    // A bit rate is given by its name, so neither 40 nor "40" will do, only "40Kbit_s". "Left"
    // fails because the full name is "Left (MSB)". An encoding of "Undefined" is accepted although
    // the message for a bad coding does not list it.
    const struct
    {
        std::wstring json;
        std::wstring detail;  // empty: taken as written
    } cases[] = {
        {body(L"G726", LR"({"Bitrate":40})"), L"\"Remote.RemoteCodecParams.Bitrate\": 40 is not a G.726 bit "
                                              L"rate; the rates are 16Kbit_s, 24Kbit_s, "
                                              L"32Kbit_s and 40Kbit_s"},
        {body(L"G726", LR"({"Bitrate":"40"})"),
         L"\"Remote.RemoteCodecParams.Bitrate\": \"40\" is not a G.726"},
        {body(L"G726", LR"({"Packing":"Left"})"),
         L"\"Remote.RemoteCodecParams.Packing\": \"Left\" is not a G.726 packing; the packings are \"Left "
         L"(MSB)\", \"Right\" and \"Undefined\" (one code a byte)"},
        {body(L"G726", LR"({"Packing":2})"),
         L"\"Remote.RemoteCodecParams.Packing\": 2 is not a G.726 packing"},
        {body(L"G726", LR"({"Encoding":"linear"})"),
         L"\"Remote.RemoteCodecParams.Encoding\": \"linear\" is not a sample coding; the codings are Linear, "
         L"Ulaw and Alow"},
        {body(L"G726", LR"({"FrameSizeSamples":"144"})"),
         L"\"Remote.RemoteCodecParams.FrameSizeSamples\": \"144\" is not an integer from 0 to 4294967295"},
        {body(L"G726", LR"({"FrameSizeSamples":-1})"),
         L"\"Remote.RemoteCodecParams.FrameSizeSamples\": -1 is not an integer"},
        {body(L"G726", L"[]"), L"\"Remote.RemoteCodecParams\": [] is not an object"},
        {body(L"OPUS", L"{}"), L"\"Remote.RemoteCodec\": \"OPUS\" " + carried},
        {body(L"CompressedPCM", L"{}"), L"\"Remote.RemoteCodec\": \"CompressedPCM\" " + carried},
        {body(L"MP3", L"{}"), L"\"Remote.RemoteCodec\": \"MP3\" " + carried},
        // Good beside the bad: every name of each table, members left out, a PCM codec's ignored record.
        {body(L"G726",
              LR"j({"Bitrate":"16Kbit_s","Packing":"Left (MSB)","Encoding":"Ulaw","FrameSizeSamples":8})j"),
         L""},
        {body(L"G726",
              LR"({"Bitrate":"40Kbit_s","Packing":"Right","Encoding":"Alow","FrameSizeSamples":144})"),
         L""},
        {body(L"G726", LR"({"Bitrate":"32Kbit_s","Packing":"Undefined","Encoding":"Linear"})"), L""},
        {body(L"G726", LR"({"Bitrate":"24Kbit_s","Encoding":"Undefined"})"), L""},
        {body(L"G726", L"{}"), L""},
        {body(L"PCM16Fixed", LR"({"Bitrate":1})"), L""},
    };
    for (const auto& c : cases) {
        // Narrowing character by character is enough because the texts of these cases are plain
        // ASCII.
        SCOPED_TRACE(std::string(c.json.begin(), c.json.end()));
        ErrInfo result = CheckDriverInfoJson(Parse(c.json), DriverJsonCheck::Whole);
        result.Silent();
        // Searching backwards from position 0 can match only at the start, so detail may be just
        // the beginning of the message. An empty detail matches every message, which is why IsOk
        // is checked as well.
        EXPECT_EQ(result.GetErrorStr().rfind(c.detail, 0), 0u)
            << std::string(result.GetErrorStr().begin(), result.GetErrorStr().end());
        EXPECT_EQ(result.IsOk(), c.detail.empty());
    }
    // What only replaces a default reads; what the reader refuses is named at the reader's level too.
    EXPECT_TRUE(
        CheckDriverInfoJson(Parse(body(L"G726", LR"({"Bitrate":40})")), DriverJsonCheck::Readable).IsOk());
    // The same refusal with the same text as at the Whole level, unlike the bit rate of 40, which
    // only Whole refuses.
    ErrInfo opus = CheckDriverInfoJson(Parse(body(L"OPUS", L"{}")), DriverJsonCheck::Readable);
    opus.Silent();
    EXPECT_EQ(opus.GetErrorStr(), L"\"Remote.RemoteCodec\": \"OPUS\" " + carried);
    // The reader really does throw on this text, which is why Readable may not let it through. Its
    // own message names neither the member nor the codec.
    EXPECT_EQ(ReadThrows([&] {
                  DriverInfoVar info;
                  info.SetFromJson(Parse(body(L"OPUS", L"{}")));
              }),
              "access item in empty object{}");
}

TEST(DriverInfoVar, EqualityLeavesOutWhatEachKindIgnores)
{
    // Each case changes one thing in a copy, and equal tells whether the comparison has to
    // overlook it. The rule differs by kind: the frame length counts for Logging but not for
    // SysAudio. An RTP proxy ignores its second addresses and ports tried here, and Velorum its
    // nested service.
    const struct
    {
        ServiceType type;
        std::function<void(DriverInfoVar&)> change;
        bool equal;
    } cases[] = {
        {ServiceType::RtpProxy, [](DriverInfoVar& v) { v.GetIf<RtpProxyDriverInfo>()->RemoteRtpPort2 = 9; },
         true},
        {ServiceType::RtpProxy,
         [](DriverInfoVar& v) { v.GetIf<RtpProxyDriverInfo>()->ListenRtpAddress2 = L"x"; }, true},
        {ServiceType::RtpProxy, [](DriverInfoVar& v) { v.GetIf<RtpProxyDriverInfo>()->PayloadType = 9; },
         false},
        {ServiceType::RtpProxy,
         [](DriverInfoVar& v) {
             // The codec itself stays Undefined, so the parameter record alone has to make the two
             // unequal.
             v.GetIf<RtpProxyDriverInfo>()->RemoteCodecParams =
                 media::AudioFormat::CreateCodecParameters(media::AudioCodecType::G726);
         },
         false},
        {ServiceType::Velorum, [](DriverInfoVar& v) { v.GetIf<VelorumDriverInfo>()->NestedServiceId = L"n"; },
         true},
        {ServiceType::Velorum,
         [](DriverInfoVar& v) { v.GetIf<VelorumDriverInfo>()->NestedServiceType = ServiceType::Logging; },
         true},
        {ServiceType::Velorum, [](DriverInfoVar& v) { v.GetIf<VelorumDriverInfo>()->ServerTcpPortB = 1; },
         false},
        {ServiceType::Velorum, [](DriverInfoVar& v) { v.GetIf<VelorumDriverInfo>()->RtpProtocolVersion = 4; },
         false},
        {ServiceType::Logging, [](DriverInfoVar& v) { v.GetIf<LoggingDriverInfo>()->FilePrefix = L"p"; },
         false},
        {ServiceType::Logging, [](DriverInfoVar& v) { v.GetIf<LoggingDriverInfo>()->AudioFrameLength = 2; },
         false},
        {ServiceType::Logging,
         [](DriverInfoVar& v) { v.GetIf<LoggingDriverInfo>()->Format.SetSampleFrequency(8000); }, false},
        {ServiceType::Logging, [](DriverInfoVar& v) { v.GetIf<LoggingDriverInfo>()->DriverId = L"other"; },
         false},
        {ServiceType::Generator,
         [](DriverInfoVar& v) {
             v.GetIf<GeneratorDriverInfo>()->GeneratorInfo =
                 std::make_shared<media::AudioStreamGeneratorInfo>();
         },
         false},
        {ServiceType::SysAudio, [](DriverInfoVar& v) { v.GetIf<SysAudioDriverInfo>()->AudioFrameLength = 9; },
         true},
        {ServiceType::Undefined, [](DriverInfoVar& v) { v.DriverId += L"x"; }, false},
        {ServiceType::Undefined, [](DriverInfoVar& v) { v = DriverInfoVar(ServiceType::SysAudio); }, false},
    };
    for (const auto& c : cases) {
        DriverInfoVar a(c.type);
        // The second record is a copy because a new one of the same type would get another id and
        // be unequal from the start.
        DriverInfoVar b = a;
        // Without this check, a case that expects a difference could pass for some reason other
        // than its change.
        EXPECT_TRUE(a == b);
        c.change(b);
        EXPECT_EQ(a == b, c.equal) << static_cast<uint32_t>(c.type);
    }
}

// Gain, block size and stream format count, the frequency does not. Code that looks for changed
// settings with this comparison will not notice a new tone.
TEST(GeneratorDriverInfo, EqualityComparesTheParameterRecordButNotTheTone)
{
    // The closing brace is left off so that each use can add members and then end the object.
    const std::wstring base = LR"({"Type":"Generator","DriverId":"g","Format":{},"GeneratorType":1)";
    const DriverInfoVar a = ReadDriverInfo(base + LR"(,"Frequency":440})");
    EXPECT_EQ(a, ReadDriverInfo(base + LR"(,"Frequency":880})"));
    EXPECT_NE(a, ReadDriverInfo(base + LR"(,"GainFactor":0.5})"));
    EXPECT_NE(a, ReadDriverInfo(base + LR"(,"BlockSize":64})"));

    DriverInfoVar nan = ReadDriverInfo(base + L"}");
    // NaN is unequal to itself, so the record must be too. A shortcut that takes two pointers to
    // the same parameter record as equal would break this.
    nan.GetIf<GeneratorDriverInfo>()->GeneratorInfo->gain = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NE(nan, nan);

    DriverInfoVar noFormat = ReadDriverInfo(base + L"}");
    auto copy = std::make_shared<media::SinusToneAudioGeneratorInfo>();
    // The gain is set to the reading default of 1 so that it is not what makes the records differ;
    // the format is left as the constructor makes it.
    copy->gain = 1.0f;
    noFormat.GetIf<GeneratorDriverInfo>()->GeneratorInfo = copy;
    EXPECT_NE(noFormat, ReadDriverInfo(base + L"}"));
}

TEST(DriverInfoVar, AudioFormatPtrIsAnIndependentCopy)
{
    DriverInfoVar info(ServiceType::Logging);
    info.GetIf<LoggingDriverInfo>()->Format = media::AudioFormat(media::AudioCodecType::PCM32Float, 48000, 2);
    const auto format = info.GetAudioFormatPtr();
    ASSERT_TRUE(format);
    // The change must stay in the copy. If the pointer led into the settings, a caller adjusting
    // its own format would turn the driver's 48000 into 8000.
    format->SetSampleFrequency(8000);
    EXPECT_EQ(info.GetIf<LoggingDriverInfo>()->Format.GetSampleFrequency(), 48000u);
    // Without a settings kind there is no format to copy, so callers have to expect a null
    // pointer.
    EXPECT_FALSE(DriverInfoVar(ServiceType::Undefined).GetAudioFormatPtr());
}

TEST(DriverInfoVar, ReadingReplacesEveryPreviousSetting)
{
    DriverInfoVar info(ServiceType::Logging);
    info.GetIf<LoggingDriverInfo>()->FilePrefix = L"old";
    // The text has the kind that the record already holds, so a reader that filled the existing
    // settings in place would leave "old" behind.
    ASSERT_TRUE(info.SetFromJson(Parse(LR"({"Type":"Logging","DriverId":"d","Format":{}})")));
    EXPECT_EQ(info.GetIf<LoggingDriverInfo>()->FilePrefix, L"");
    // The id from the text has to reach the settings record as well as the outer one.
    EXPECT_EQ(info.GetIf<LoggingDriverInfo>()->DriverId, L"d");
    EXPECT_EQ(info.DriverId, L"d");
}

}  // namespace
}  // namespace quillon
