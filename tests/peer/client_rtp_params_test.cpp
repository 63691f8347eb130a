/*
 * Exercises how a ClientRtpParams record is written to JSON, read back and judged empty. Records
 * are filled by hand or through SetFromJson, written with GetToJson, and compared by field or as a
 * whole. Two sets of defaults are at work: a new record has its own, and SetFromJson uses others
 * for some absent members, replacing what the record held before. Badly typed members such as
 * UseTcp fall back to a default, while a missing format or a malformed audio length throws and can
 * leave the record half read.
 */
#include "media/codec/audio_format_opus.h"
#include "peer/client_rtp_params.h"
#include "peer/peer_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace Velorum::Core {
namespace {

using dsp::AudioResamplerType;
using Network::RtpSyncScheme;

using peer_test::Parse;

// A bare member without outer braces, so tests can splice it in next to others. SetFromJson throws
// without RtpFormat.
const std::wstring kFormat =
    L"\"RtpFormat\":{\"CodecType\":\"PCM16Fixed\",\"NumChans\":2,\"SampleFreq\":48000}";

// Pins the whole text, so a changed default shows up here. RtpAudioDataLength is missing because
// an unset frameLengthMs is left out, not written as 0.
TEST(ClientRtpParams, NewRecordWritesItsDefaults)
{
    const ClientRtpParams params;
    EXPECT_TRUE(params.IsEmpty());
    JSON::Value json;
    params.GetToJson(json);
    EXPECT_EQ(
        json.GetString(),
        L"{\"ClientIpAddress1\":\"\",\"ClientIpAddress2\":\"\",\"RtpFormat\":{\"CodecType\":\"Undefined\","
        L"\"NumChans\":0,\"SampleFreq\":0},\"RtpIoSyncParams\":{\"ResamplerType\":\"Bez6\",\"Scheme\":"
        L"\"NoSync\"},\"RtpQueueParams\":{\"RecvDelay\":5,\"RecvDelayMax\":9,\"StretchBufferParams\":"
        L"{\"Args\":\"\",\"Type\":\"Default\"}},\"RtpSyncProtocolVersion\":1,\"ServerIpAddress1\":\"\","
        L"\"ServerIpAddress2\":\"\",\"TcpAudioRecvPipeId\":\"\",\"TcpAudioSendPipeId\":\"\","
        L"\"UseTcp\":false}");
}

// Absent members take the reader's defaults, which differ from the constructor's for the resampler
// and the sync protocol version.
TEST(ClientRtpParams, OnlyAFormatReadsTheReadingDefaults)
{
    ClientRtpParams params;
    // Non-default values go in first, so the checks below prove that the read clears them.
    params.sendTransport.addr1.Set(L"10.0.0.1:5004");
    params.frameLengthMs = 5;
    params.useTcp = true;
    EXPECT_TRUE(params.SetFromJson(Parse(L"{" + kFormat + L"}")));
    EXPECT_FALSE(params.sendTransport.addr1.IsSet());
    EXPECT_FALSE(params.sendTransport.addr2.IsSet());
    EXPECT_FALSE(params.receiveTransport.addr1.IsSet());
    EXPECT_FALSE(params.receiveTransport.addr2.IsSet());
    EXPECT_FALSE(params.useTcp);
    EXPECT_EQ(params.delay, 5);
    EXPECT_EQ(params.delayMax, 9);
    EXPECT_EQ(params.syncScheme, RtpSyncScheme::NoSync);
    EXPECT_EQ(params.resamplerType, AudioResamplerType::None);  // a new record has Bez6
    EXPECT_FALSE(params.frameLengthMs);
    EXPECT_EQ(params.syncProtocolVersion, Network::RtpSyncProtocolVersion::Legacy);  // a new record has Ver1
    EXPECT_EQ(params.format.GetCodecType(), media::AudioCodecType::PCM16Fixed);
    EXPECT_EQ(params.format.GetSampleFrequency(), 48000u);
    EXPECT_TRUE(params.IsEmpty());
}

TEST(ClientRtpParams, WrittenAndReadBackEqual)
{
    ClientRtpParams params;
    params.sendTransport.addr1.Set(L"10.0.0.1:5004");
    params.sendTransport.addr2.Set(L"10.0.1.1:5006");
    params.receiveTransport.addr1.Set(L"192.168.1.2:6000");
    params.sendTransport.pipeId = L"send";
    params.receiveTransport.pipeId = L"recv";
    params.delay = 3;
    params.delayMax = 12;
    // Zero is a real length, distinct from an unset one: it must be written and come back as a
    // present 0.
    params.frameLengthMs = 0;
    params.syncScheme = RtpSyncScheme::PtpOn;
    params.resamplerType = AudioResamplerType::Soxr;
    params.syncProtocolVersion = Network::RtpSyncProtocolVersion::Legacy;
    auto opus = std::make_shared<media::OpusAudioCodecParameters>();
    opus->FrameSize = opus::FrameSize::Ms10;
    params.format = media::AudioFormat(media::AudioCodecType::OPUS, 48000, 2, opus);

    JSON::Value json;
    params.GetToJson(json);
    // GetString on a member gives its JSON text, so strings keep their quotes. An unset address is
    // written as an empty string, not left out.
    EXPECT_EQ(json[L"ServerIpAddress2"].GetString(), L"\"10.0.1.1:5006\"");
    EXPECT_EQ(json[L"ClientIpAddress2"].GetString(), L"\"\"");
    EXPECT_EQ(json[L"RtpAudioDataLength"].GetString(), L"0");
    ClientRtpParams read;
    EXPECT_TRUE(read.SetFromJson(Parse(json.GetString())));
    EXPECT_EQ(read, params);
    EXPECT_EQ(read.sendTransport.pipeId, L"send");
    EXPECT_EQ(read.receiveTransport.pipeId, L"recv");
    EXPECT_EQ(read.frameLengthMs, 0u);
    EXPECT_FALSE(read.IsEmpty());

    // Pairs without a PTP resampler go out as Bez6.
    params.syncScheme = RtpSyncScheme::Channels;
    params.resamplerType = AudioResamplerType::None;
    params.GetToJson(json);
    EXPECT_EQ(json[L"RtpIoSyncParams"].GetString(), L"{\"ResamplerType\":\"Bez6\",\"Scheme\":\"Channels\"}");
}

// An address needs host and port to count as set. A host alone or a non-text value such as 7
// leaves it unset, and the read still succeeds.
TEST(ClientRtpParams, EachAddressComesFromItsOwnText)
{
    ClientRtpParams params;
    EXPECT_TRUE(params.SetFromJson(Parse(L"{\"ServerIpAddress1\":\"10.0.0.1:5004\",\"ServerIpAddress2\":"
                                         L"\"10.0.0.2:5008\",\"ClientIpAddress1\":\"10.0.0.3\","
                                         L"\"ClientIpAddress2\":7," +
                                         kFormat + L"}")));
    EXPECT_EQ(params.sendTransport.addr1.ToString(), L"10.0.0.1:5004");
    EXPECT_EQ(params.sendTransport.addr2.ToString(), L"10.0.0.2:5008");
    EXPECT_FALSE(params.receiveTransport.addr1.IsSet());  // a host without a port
    EXPECT_FALSE(params.receiveTransport.addr2.IsSet());
    EXPECT_TRUE(params.IsEmpty());  // the receive side has no address

    // Reading into the same record shows that nothing carries over: addr1 is absent and addr2
    // lacks its port, so both earlier send addresses must be gone.
    params.SetFromJson(
        Parse(L"{\"ServerIpAddress2\":\"10.0.0.2\",\"ClientIpAddress2\":\"10.0.0.4:1\"," + kFormat + L"}"));
    EXPECT_FALSE(params.sendTransport.addr1.IsSet());
    EXPECT_FALSE(params.sendTransport.addr2.IsSet());
    EXPECT_EQ(params.receiveTransport.addr2.ToString(), L"10.0.0.4:1");
}

// Each row adds one member to a valid format and checks all five fields, so side effects show up
// too. As a flag, 1 gives true, but text and null give false. A delay of -1 falls back to 5, and
// 4294967296, one above the 32-bit maximum, gives version 0. An unknown scheme name gives NoSync,
// while an unknown resampler name gives Lin, not the None of an absent one.
TEST(ClientRtpParams, MembersThatDoNotConvert)
{
    const struct
    {
        const wchar_t* members;
        bool useTcp;
        int32_t delay;
        RtpSyncScheme scheme;
        AudioResamplerType resampler;
        uint32_t version;
    } cases[] = {
        {L"\"UseTcp\":1", true, 5, RtpSyncScheme::NoSync, AudioResamplerType::None, 0},
        {L"\"UseTcp\":\"true\"", false, 5, RtpSyncScheme::NoSync, AudioResamplerType::None, 0},
        {L"\"UseTcp\":null", false, 5, RtpSyncScheme::NoSync, AudioResamplerType::None, 0},
        {L"\"RtpQueueParams\":{\"RecvDelay\":-1}", false, 5, RtpSyncScheme::NoSync, AudioResamplerType::None,
         0},
        {L"\"RtpQueueParams\":{\"RecvDelay\":7}", false, 7, RtpSyncScheme::NoSync, AudioResamplerType::None,
         0},
        {L"\"RtpIoSyncParams\":{\"Scheme\":\"PtpOff\",\"ResamplerType\":\"None\"}", false, 5,
         RtpSyncScheme::PtpOff, AudioResamplerType::None, 0},
        {L"\"RtpIoSyncParams\":{\"Scheme\":\"x\",\"ResamplerType\":\"x\"}", false, 5, RtpSyncScheme::NoSync,
         AudioResamplerType::Lin, 0},
        {L"\"RtpSyncProtocolVersion\":1", false, 5, RtpSyncScheme::NoSync, AudioResamplerType::None, 1},
        {L"\"RtpSyncProtocolVersion\":\"1\"", false, 5, RtpSyncScheme::NoSync, AudioResamplerType::None, 0},
        {L"\"RtpSyncProtocolVersion\":4294967296", false, 5, RtpSyncScheme::NoSync, AudioResamplerType::None,
         0},
    };
    for (const auto& c : cases) {
        ClientRtpParams params;
        EXPECT_TRUE(params.SetFromJson(Parse(std::wstring(L"{") + c.members + L"," + kFormat + L"}")));
        EXPECT_EQ(params.useTcp, c.useTcp) << c.members;
        EXPECT_EQ(params.delay, c.delay) << c.members;
        EXPECT_EQ(params.syncScheme, c.scheme) << c.members;
        EXPECT_EQ(params.resamplerType, c.resampler) << c.members;
        EXPECT_EQ(static_cast<uint32_t>(params.syncProtocolVersion), c.version) << c.members;
    }
}

// The format must be present and an object; an audio length may be absent, but if given must be an
// unsigned 32-bit number. Messages are compared exactly, so rewording an exception fails here.
TEST(ClientRtpParams, TheRequiredMembersThrow)
{
    const struct
    {
        std::wstring json;
        const char* message;
    } cases[] = {
        {L"{\"UseTcp\":true}", "key not found in object{} for item access"},
        {L"[]", "access object{} item for non-object object"},
        {L"{" + kFormat + L",\"RtpAudioDataLength\":-1}", "overflow 'uint32_t' value"},
        {L"{" + kFormat + L",\"RtpAudioDataLength\":\"5\"}",
         "access 'unsigned int' value for object with another type"},
        {L"{\"UseTcp\":true,\"RtpFormat\":7}", "access object{} item for non-object object"},
    };
    for (const auto& c : cases) {
        ClientRtpParams params;
        // Preset so that an unset length after the throw means the read cleared it.
        params.frameLengthMs = 5;
        try {
            params.SetFromJson(Parse(c.json));
            ADD_FAILURE() << "no exception for " << std::string(c.json.begin(), c.json.end());
        } catch (const JSON::Exception& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // What was read before the failing member stays read; the length is absent either way.
        EXPECT_EQ(params.useTcp, c.json.find(L"\"UseTcp\":true") != std::wstring::npos);
        if (c.json.find(L"RtpAudioDataLength") != std::wstring::npos) {
            EXPECT_FALSE(params.frameLengthMs);
        }
    }
}

// A record is non-empty with TCP on, even without addresses, or with an address on both the send
// and the receive side. Either slot of a side is enough: here addr2 for sending and addr1 for
// receiving.
TEST(ClientRtpParams, EmptinessFollowsTheTransports)
{
    ClientRtpParams params;
    params.useTcp = true;
    EXPECT_FALSE(params.IsEmpty());
    params.useTcp = false;
    params.sendTransport.addr2.Set(L"10.0.0.1:1");
    EXPECT_TRUE(params.IsEmpty());
    params.receiveTransport.addr1.Set(L"10.0.0.2:2");
    EXPECT_FALSE(params.IsEmpty());
    const ClientRtpParams& base = params;
    EXPECT_FALSE(base.IsEmpty());
}

}  // namespace
}  // namespace Velorum::Core
