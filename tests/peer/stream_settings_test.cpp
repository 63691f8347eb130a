/*
 * Checks how stream settings turn into names, numbers, JSON text and buffer choices, mostly by
 * running small tables of rows through the conversion under test. The sync scheme tests follow one
 * pair of scheme and resampler from a device's default, through the rules that set it up and the
 * check whether a device accepts it, to the stretch buffer it leads to. Tests share no objects,
 * but inside a test an object may be reused on purpose, so that left-over values show whether a
 * call overwrites or keeps a field.
 */
#include "peer/peer_test_support.h"
#include "peer/pipe_ids.h"
#include "peer/rtp_queue_data.h"
#include "peer/stream_sync_scheme.h"
#include "peer/streaming_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Velorum::Core {
namespace {

using dsp::AudioResamplerType;
using Network::RtpSyncProtocolVersion;
using Network::RtpSyncScheme;
using DspType = Network::StretchBufferType;
using R = AudioResamplerType;
using S = RtpSyncScheme;

constexpr auto Legacy = RtpSyncProtocolVersion::Legacy;
constexpr auto Ver1 = RtpSyncProtocolVersion::Ver1;

using peer_test::Parse;

// Lets the tables name a device by number, including numbers such as 40, so that the rules are
// also checked by value and not just through enumerators.
DeviceType Device(uint32_t v)
{
    return static_cast<DeviceType>(v);
}

TEST(PipeIds, BuiltFromThePrefix)
{
    const std::wstring prefix = quillon::VelorumDriverTcpAudioPipePrefix;
    EXPECT_EQ(prefix, L"VelorumDriverTcpAudio");
    // The client's send id carries a redundancy role after the direction, so roles A and B of one
    // prefix get different ids. The server's send id has the same direction text and no role.
    EXPECT_EQ(Network::GetClientSendPipeId(prefix, Redundancy::RedundancyRole::A),
              L"VelorumDriverTcpAudio.to_tcp.A");
    EXPECT_EQ(Network::GetClientSendPipeId(prefix, Redundancy::RedundancyRole::B),
              L"VelorumDriverTcpAudio.to_tcp.B");
    EXPECT_EQ(Network::GetClientRecvPipeId(prefix), L"VelorumDriverTcpAudio.from_tcp");
    // Both sides build the same receive id, ending in from_tcp. The direction is not mirrored
    // between client and server, so changing one builder alone breaks this match.
    EXPECT_EQ(Network::GetServerRecvPipeId(prefix), Network::GetClientRecvPipeId(prefix));
    EXPECT_EQ(Network::GetServerSendPipeId(prefix), L"VelorumDriverTcpAudio.to_tcp");
    // The prefix is not checked for being empty: the suffix comes out alone, with its leading dot.
    EXPECT_EQ(Network::GetServerSendPipeId(L""), L".to_tcp");
}

TEST(StreamingProtocol, ConvertsBothWays)
{
    EXPECT_EQ(StreamingProtocolToStr(StreamingProtocol::RtpOverUdp), L"RtpOverUdp");
    EXPECT_EQ(StreamingProtocolToStr(StreamingProtocol::RtpOverTcp), L"RtpOverTcp");
    // The value 2 has no text, and the answer is an empty string and not an error.
    EXPECT_EQ(StreamingProtocolToStr(static_cast<StreamingProtocol>(2)), L"");
    EXPECT_EQ(StrToStreamingProtocol(L"RtpOverTcp"), StreamingProtocol::RtpOverTcp);
    // Matching is case-sensitive, and this reader falls back to RtpOverUdp on unknown text. A
    // caller that must tell a misspelling from a real RtpOverUdp needs the Opt form, which answers
    // empty for the same input.
    EXPECT_EQ(StrToStreamingProtocol(L"rtpovertcp"), StreamingProtocol::RtpOverUdp);
    EXPECT_EQ(StrToStreamingProtocolOpt(L"RtpOverTcp"), StreamingProtocol::RtpOverTcp);
    EXPECT_EQ(StrToStreamingProtocolOpt(L"RtpOverUdp"), StreamingProtocol::RtpOverUdp);
    EXPECT_FALSE(StrToStreamingProtocolOpt(L"rtpovertcp"));
    EXPECT_FALSE(StrToStreamingProtocolOpt(L""));
    EXPECT_EQ(StrOptToStreamingProtocolOpt(std::wstring(L"RtpOverTcp")), StreamingProtocol::RtpOverTcp);
    EXPECT_FALSE(StrOptToStreamingProtocolOpt(std::nullopt));
    // Compares addresses, not texts: both calls must return a reference to the same stored string.
    // Returning a copy from either one would break this.
    EXPECT_EQ(&STREAM_PROTO_CONV.ToStr(StreamingProtocol::RtpOverTcp),
              &StreamingProtocolToStr(StreamingProtocol::RtpOverTcp));
}

TEST(StretchBufferType, TextsAndMappings)
{
    // The position in this array is the enumerator's number, from Default at 0 to Channels at 4.
    // Reordering either side breaks the loop below, which casts the index to the type.
    const wchar_t* texts[] = {L"Default", L"DD", L"Soxr", L"Bypass", L"Channels"};
    for (uint32_t i = 0; i < 5; ++i) {
        const auto type = static_cast<StretchBufferType>(i);
        EXPECT_EQ(StretchBufferTypeToStr(type), texts[i]);
        EXPECT_EQ(StrToStretchBufferType(texts[i]), type);
        EXPECT_EQ(StrOptToStretchBufferTypeOpt(std::wstring(texts[i])), type);
    }
    EXPECT_EQ(StretchBufferTypeToStr(static_cast<StretchBufferType>(5)), L"");
    // As with the protocol, the plain reader turns unknown text into a default, while the Opt
    // reader two lines down leaves the result empty.
    EXPECT_EQ(StrToStretchBufferType(L"soxr"), StretchBufferType::Default);
    EXPECT_FALSE(StrOptToStretchBufferTypeOpt(std::wstring(L"soxr")));
    EXPECT_FALSE(StrOptToStretchBufferTypeOpt(std::nullopt));
    // Default is a placeholder that resolves to Soxr; a type that is already concrete, such as DD,
    // comes back unchanged.
    EXPECT_EQ(StretchBufferTypeToConcreteType(StretchBufferType::Default), StretchBufferType::Soxr);
    EXPECT_EQ(StretchBufferTypeToConcreteType(StretchBufferType::DD), StretchBufferType::DD);

    // The RTP layer's numbering into the protocol's.
    const struct
    {
        uint32_t dsp;
        StretchBufferType protocol;
    } toProtocol[] = {
        {0, StretchBufferType::Soxr},     {1, StretchBufferType::Soxr}, {2, StretchBufferType::Bypass},
        {3, StretchBufferType::Channels}, {4, StretchBufferType::Soxr},
    };
    // The mapping loses information: 0, 1 and 4 all become Soxr, so a value that goes to the
    // protocol and back need not return as it was.
    for (const auto& c : toProtocol) {
        EXPECT_EQ(StretchBufferTypeDspToVelServer(static_cast<DspType>(c.dsp)), c.protocol) << c.dsp;
    }

    // And back, without a device and with each device that changes the answer for DD.
    const struct
    {
        uint32_t protocol;
        // The expected answer without a device, then for Trunk, for Ingest, and for a device that
        // changes nothing. Just the rows 1 and 9 differ between columns.
        DspType none, trunk, ingest, other;
    } toDsp[] = {
        {0, DspType::Soxr, DspType::Soxr, DspType::Soxr, DspType::Soxr},
        {1, DspType::Channels, DspType::Bypass, DspType::Soxr, DspType::Channels},
        {2, DspType::Soxr, DspType::Soxr, DspType::Soxr, DspType::Soxr},
        {3, DspType::Bypass, DspType::Bypass, DspType::Bypass, DspType::Bypass},
        {4, DspType::Channels, DspType::Channels, DspType::Channels, DspType::Channels},
        {9, DspType::Channels, DspType::Bypass, DspType::Soxr, DspType::Channels},
    };
    // Row 9 lies outside the named types and takes the same path as DD: Channels without a device,
    // Bypass for Trunk, Soxr for Ingest. It does not fall back to Soxr as Default does.
    for (const auto& c : toDsp) {
        const auto type = static_cast<StretchBufferType>(c.protocol);
        EXPECT_EQ(StretchBufferTypeVelServerToDsp(type, std::nullopt), c.none) << c.protocol;
        EXPECT_EQ(StretchBufferTypeVelServerToDsp(type, DeviceType::Trunk), c.trunk) << c.protocol;
        EXPECT_EQ(StretchBufferTypeVelServerToDsp(type, DeviceType::Ingest), c.ingest) << c.protocol;
        EXPECT_EQ(StretchBufferTypeVelServerToDsp(type, DeviceType::QM403), c.other) << c.protocol;
    }

    // The protocol's DD (1) is the RTP layer's Channels (3), not its DD (0).
    EXPECT_TRUE(StretchBufferType::DD == DspType::Channels);
    // The mixed comparisons agree with the mapping made without a device and not with equal names
    // or numbers. DD maps to Channels, so it is unequal to the other enum's DD.
    EXPECT_TRUE(StretchBufferType::DD != DspType::DD);
    EXPECT_TRUE(StretchBufferType::Default == DspType::Soxr);
    EXPECT_FALSE(StretchBufferType::Bypass != DspType::Bypass);
}

TEST(SyncScheme, DefaultPairPerDeviceType)
{
    // Per device type 0 .. 28.
    const std::pair<S, R> expected[] = {
        {S::NoSync, R::None},       {S::PtpOff, R::Bez6},       {S::PtpOff, R::Bez6},
        {S::PtpOff, R::Bez6},       {S::PtpOff_QM4XX, R::Bez6}, {S::PtpOff_QM4XX, R::Bez6},
        {S::PtpOff, R::Bez6},       {S::PtpOff_QM4XX, R::Bez6}, {S::PtpOff_QM4XX, R::Bez6},
        {S::NoSync, R::None},       {S::NoSync, R::None},       {S::NoSync, R::None},
        {S::PtpOff_QM4XX, R::Bez6}, {S::PtpOff_QM4XX, R::Bez6}, {S::PtpOff_QM4XX, R::Bez6},
        {S::PtpOff_QM4XX, R::Bez6}, {S::PtpOff_QM4XX, R::Bez6}, {S::PtpOff_QM4XX, R::Bez6},
        {S::PtpOff_QM4XX, R::Bez6}, {S::PtpOff_QM4XX, R::Bez6}, {S::PtpOff_QM4XX, R::Bez6},
        {S::PtpOff_QM4XX, R::Bez6}, {S::Channels, R::None},     {S::PtpOff, R::Bez6},
        {S::PtpOff, R::Bez6},       {S::NoSync, R::None},       {S::NoSync, R::None},
        {S::NoSync, R::None},       {S::NoSync, R::None},
    };
    // The row index is the device number, so a row inserted in the middle shifts the expectations
    // of the devices after it. For example, row 22 is the one with Channels and no resampler.
    for (uint32_t v = 0; v < std::size(expected); ++v) {
        const RtpIoStreamSyncScheme made(Device(v));
        EXPECT_EQ(made.Scheme, expected[v].first) << v;
        EXPECT_EQ(made.ResamplerType, expected[v].second) << v;
        RtpIoStreamSyncScheme reset;
        // InitToDefault must return the object it was called on, which lets a caller chain on it.
        // The next line checks that it gives the same pair as the constructor that takes a device.
        EXPECT_EQ(&reset.InitToDefault(Device(v)), &reset);
        EXPECT_EQ(reset, made) << v;
    }
    const RtpIoStreamSyncScheme plain;
    EXPECT_EQ(plain.Scheme, S::NoSync);
    // A pair made without a device holds NoSync with Bez6, whereas the default of a NoSync device
    // such as 0 holds NoSync with None. The two therefore do not compare equal.
    EXPECT_EQ(plain.ResamplerType, R::Bez6);
}

TEST(SyncScheme, SetupRules)
{
    // Devices 22, 6, 5 and 21 get their default pair whatever the flags say: 6 stays on PtpOff
    // with sync off and PTP on. For 3, 9 and 27 the flags choose the scheme, and a PtpOff stream
    // asked for with None gets Bez6, since it needs a resampler.
    const struct
    {
        uint32_t device;
        bool sync, ptpOn;
        R resampler;
        // The service decides for device 27: with the same flags, service 7 gives PtpOn with Soxr,
        // while 1 and 0 give NoSync with None.
        uint32_t service;
        S scheme;
        R result;
    } cases[] = {
        {27, true, true, R::Soxr, 7, S::PtpOn, R::Soxr},
        {27, true, true, R::Soxr, 1, S::NoSync, R::None},
        {27, true, true, R::Soxr, 0, S::NoSync, R::None},
        {27, true, false, R::None, 3, S::PtpOff, R::Bez6},
        {27, false, true, R::Soxr, 3, S::NoSync, R::None},
        {22, false, false, R::Lin, 0, S::Channels, R::None},
        {6, false, true, R::Lin, 0, S::PtpOff, R::Bez6},
        {5, false, true, R::Lin, 0, S::PtpOff_QM4XX, R::Bez6},
        {21, true, true, R::Soxr, 0, S::PtpOff_QM4XX, R::Bez6},
        {3, true, false, R::None, 0, S::PtpOff, R::Bez6},
        {3, true, true, R::Lin, 0, S::PtpOn, R::Lin},
        {9, true, false, R::Lg6, 0, S::PtpOff, R::Lg6},
        {25, false, true, R::Lg6, 0, S::NoSync, R::None},
    };
    for (const auto& c : cases) {
        // Starts as NoSync with Bez6, so the rows that expect None also show that Setup writes the
        // resampler when the scheme stays NoSync.
        RtpIoStreamSyncScheme pair;
        pair.Setup(Device(c.device), c.sync, c.ptpOn, c.resampler, static_cast<ServiceType>(c.service));
        EXPECT_EQ(pair.Scheme, c.scheme) << c.device << "/" << c.service;
        EXPECT_EQ(pair.ResamplerType, c.result) << c.device << "/" << c.service;
        // Create takes no service argument, so it can be compared with Setup just for the rows
        // whose service is 0.
        if (c.service == 0) {
            EXPECT_EQ(RtpIoStreamSyncScheme::Create(Device(c.device), c.sync, c.ptpOn, c.resampler), pair);
        }
    }
    // Create works as this service without a service type: fixed NoSync.
    EXPECT_EQ(RtpIoStreamSyncScheme::Create(DeviceType::QUILLON, true, true, R::Soxr).Scheme, S::NoSync);
}

TEST(SyncScheme, SupportByDevice)
{
    // Acceptance depends on four things together. Device 6 takes PtpOff with Bez6 under Legacy but
    // not under Ver1; device 3 under Ver1 takes NoSync with None but not with Lin, and PtpOn with
    // Soxr but not with None. Device 22 takes Channels with either resampler tried. Scheme number
    // 3 is refused for device 27 although Lin is accepted there with PtpOff.
    const struct
    {
        uint32_t device;
        S scheme;
        R resampler;
        RtpSyncProtocolVersion version;
        bool supported;
    } cases[] = {
        {6, S::PtpOff, R::Bez6, Legacy, true},        {6, S::PtpOff, R::Bez6, Ver1, false},
        {6, S::PtpOff_QM4XX, R::Bez6, Legacy, false}, {5, S::PtpOff_QM4XX, R::Bez6, Legacy, true},
        {5, S::PtpOff_QM4XX, R::Lin, Legacy, false},  {5, S::NoSync, R::None, Legacy, false},
        {3, S::NoSync, R::Lin, Ver1, false},          {3, S::NoSync, R::None, Ver1, true},
        {3, S::PtpOn, R::Soxr, Ver1, true},           {3, S::PtpOn, R::None, Ver1, false},
        {3, S::PtpOff_QM4XX, R::Bez6, Ver1, false},   {3, S::Channels, R::None, Ver1, false},
        {1, S::PtpOff, R::Lin, Legacy, true},         {27, S::PtpOff, R::Lin, Ver1, true},
        {27, static_cast<S>(3), R::Lin, Ver1, false}, {25, S::PtpOn, R::Bez6, Ver1, false},
        {26, S::NoSync, R::Lin, Ver1, true},          {9, S::PtpOff_QM4XX, R::Bez6, Ver1, true},
        {9, S::PtpOff_QM4XX, R::None, Ver1, false},   {9, S::Channels, R::None, Ver1, false},
        {22, S::Channels, R::None, Ver1, true},       {22, S::Channels, R::Lin, Legacy, true},
        {22, S::NoSync, R::None, Ver1, false},        {0, S::NoSync, R::Lin, Ver1, true},
        {40, S::PtpOn, R::Lin, Ver1, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            RtpIoStreamSyncScheme::IsSupportedByDevice(Device(c.device), c.scheme, c.resampler, c.version),
            c.supported)
            << c.device << " scheme " << static_cast<int>(c.scheme) << " resampler "
            << static_cast<int>(c.resampler) << " version " << static_cast<int>(c.version);
    }
    // Every device's own default pair is accepted under the legacy protocol where it syncs at all.
    for (uint32_t v = 0; v <= 27; ++v) {
        // Feeds the constructor's defaults into the support check, so a change to a default that
        // the support rules do not follow fails here.
        const RtpIoStreamSyncScheme pair(Device(v));
        EXPECT_TRUE(
            RtpIoStreamSyncScheme::IsSupportedByDevice(Device(v), pair.Scheme, pair.ResamplerType, Legacy))
            << v;
    }
}

TEST(SyncScheme, SupportedResamplers)
{
    const std::vector<R> all = {R::None,  R::Lin,   R::Bez6, R::Bez2, R::Bez3,
                                R::Chb44, R::Bez3f, R::Lg6,  R::Soxr};
    const std::vector<R> legacy = {R::None, R::Bez6};
    // Vectors compare element by element, so the order is part of the expectation: this list
    // starts with Bez6, the others with None.
    const std::vector<R> gateway = {R::Bez6, R::Lin, R::None};
    const std::vector<R> none = {R::None};
    for (uint32_t v = 0; v <= 28; ++v) {
        // Under Legacy the device makes no difference: the same two resamplers are offered for
        // each number tried.
        EXPECT_EQ(GetSupportedResamplers(Device(v), Legacy), legacy) << v;
        const DeviceType device = Device(v);
        // The QM4xx test comes first, so those devices keep the legacy list under Ver1 too. The
        // operands are all named vectors of one type, so the reference binds to one of them
        // without a copy or a temporary.
        const std::vector<R>& expected = IsDeviceTypeQm4xx(device)                   ? legacy
                                         : (v == 1 || v == 2)                        ? gateway
                                         : (v == 3 || v == 23 || v == 24 || v == 27) ? all
                                                                                     : none;
        EXPECT_EQ(GetSupportedResamplers(device, Ver1), expected) << v;
    }
}

TEST(SyncScheme, StretchBufferOfAStream)
{
    EXPECT_EQ(RtpIoStreamSyncScheme::ResolveClientStretchBufferType(S::PtpOff), StretchBufferType::Soxr);
    EXPECT_EQ(RtpIoStreamSyncScheme::ResolveClientStretchBufferType(S::PtpOn), StretchBufferType::Soxr);
    EXPECT_EQ(RtpIoStreamSyncScheme::ResolveClientStretchBufferType(S::Channels),
              StretchBufferType::Channels);
    EXPECT_EQ(RtpIoStreamSyncScheme::ResolveClientStretchBufferType(S::PtpOff_QM4XX),
              StretchBufferType::Bypass);
    EXPECT_EQ(RtpIoStreamSyncScheme::ResolveClientStretchBufferType(S::NoSync), StretchBufferType::Bypass);
    // For PtpOff_QM4XX the two sides differ: the client bypasses and the server uses Soxr. For
    // Channels it is the client that has a special buffer and the server that bypasses.
    EXPECT_EQ(RtpIoStreamSyncScheme::ResolveServerStretchBufferType(S::PtpOff_QM4XX),
              StretchBufferType::Soxr);
    EXPECT_EQ(RtpIoStreamSyncScheme::ResolveServerStretchBufferType(S::Channels), StretchBufferType::Bypass);
    EXPECT_EQ(RtpIoStreamSyncScheme::ResolveServerStretchBufferType(S::NoSync), StretchBufferType::Bypass);

    const struct
    {
        S scheme;
        R resampler;
        // Under Legacy the resampler matters: PtpOn gives DD with Lin but Soxr with None.
        StretchBufferType legacy;
        StretchBufferType ver1;
    } cases[] = {
        {S::PtpOn, R::Lin, StretchBufferType::DD, StretchBufferType::Soxr},
        {S::PtpOn, R::None, StretchBufferType::Soxr, StretchBufferType::Soxr},
        {S::PtpOff_QM4XX, R::Bez6, StretchBufferType::Soxr, StretchBufferType::Bypass},
        {S::NoSync, R::Lin, StretchBufferType::Bypass, StretchBufferType::Bypass},
        {S::Channels, R::Lin, StretchBufferType::Bypass, StretchBufferType::Channels},
    };
    for (const auto& c : cases) {
        RtpIoStreamSyncScheme pair;
        pair.Scheme = c.scheme;
        pair.ResamplerType = c.resampler;
        EXPECT_EQ(pair.ResolveClientStretchBufferType(Legacy), c.legacy) << static_cast<int>(c.scheme);
        // Under Ver1 the answer equals that of the static overload for the scheme alone, so both
        // PtpOn rows give Soxr whatever their resampler.
        EXPECT_EQ(pair.ResolveClientStretchBufferType(Ver1), c.ver1) << static_cast<int>(c.scheme);
        // A version read as -1 counts as legacy.
        EXPECT_EQ(pair.ResolveClientStretchBufferType(static_cast<RtpSyncProtocolVersion>(0xFFFFFFFF)),
                  c.legacy);
    }
}

TEST(SyncScheme, ConvertingFromTheRtpLayerKeepsOnlyAPtpResampler)
{
    const struct
    {
        S scheme;
        R resampler;
        // Bez6 replaces the given resampler when the scheme is NoSync or Channels, and also when a
        // PTP scheme arrives with None. A converted NoSync pair thus holds Bez6, not the None that
        // Setup stores.
        R kept;
    } cases[] = {
        {S::NoSync, R::Lin, R::Bez6},      {S::Channels, R::Soxr, R::Bez6}, {S::PtpOn, R::Soxr, R::Soxr},
        {S::PtpOff_QM4XX, R::Lin, R::Lin}, {S::PtpOff, R::None, R::Bez6},
    };
    for (const auto& c : cases) {
        const RtpIoStreamSyncScheme pair(Network::RtpIoStreamSyncScheme{c.scheme, c.resampler});
        EXPECT_EQ(pair.Scheme, c.scheme);
        EXPECT_EQ(pair.ResamplerType, c.kept) << static_cast<int>(c.scheme);
    }
}

TEST(SyncScheme, Json)
{
    RtpIoStreamSyncScheme pair;
    pair.Scheme = S::PtpOff_QM4XX;
    pair.ResamplerType = R::Chb44;
    JSON::Value json;
    pair.GetToJson(json);
    // Enumerators are written by name, and the comparison is with the exact text, so key order and
    // spacing count as well.
    EXPECT_EQ(json.GetString(), L"{\"ResamplerType\":\"Chb44\",\"Scheme\":\"PtpOff_QM4XX\"}");
    RtpIoStreamSyncScheme read;
    EXPECT_TRUE(read.SetFromJson(json));
    EXPECT_EQ(read, pair);

    const struct
    {
        const wchar_t* json;
        S scheme;
        R resampler;
    } cases[] = {
        {L"{}", S::NoSync, R::None},
        {L"{\"Scheme\":\"ptpon\",\"ResamplerType\":\"soxr\"}", S::NoSync, R::Lin},
        {L"{\"Scheme\":6,\"ResamplerType\":\"Soxr\"}", S::NoSync, R::Soxr},
        {L"[\"PtpOn\"]", S::NoSync, R::None},
    };
    // The same object is read into again and again, so fields missing from the JSON must be reset,
    // not kept: after the row that leaves Soxr, the array row must give None. Unknown resampler
    // text gives Lin while a missing one gives None, and the call still returns true.
    for (const auto& c : cases) {
        EXPECT_TRUE(read.SetFromJson(Parse(c.json)));
        EXPECT_EQ(read.Scheme, c.scheme) << c.json;
        EXPECT_EQ(read.ResamplerType, c.resampler) << c.json;
    }
}

TEST(RtpQueueData, ValidityAndJson)
{
    RtpQueueData queue;
    // The defaults are a delay of 5 and a maximum of 9, so these limits are met exactly and are
    // inclusive. Raising the lower one to 6 or dropping the upper one to 8 fails.
    EXPECT_TRUE(queue.IsValid(5, 9));
    EXPECT_FALSE(queue.IsValid(6, 9));
    EXPECT_FALSE(queue.IsValid(0, 8));
    queue.RecvDelay = 10;
    EXPECT_FALSE(queue.IsValid(0, 100));  // above the maximum delay

    queue = RtpQueueData();
    JSON::Value json;
    queue.GetToJson(json);
    EXPECT_EQ(
        json.GetString(),
        L"{\"RecvDelay\":5,\"RecvDelayMax\":9,\"StretchBufferParams\":{\"Args\":\"\",\"Type\":\"Default\"}}");

    // The largest 32-bit value must survive the round trip. Written as a signed number it would
    // become -1, which the reader ignores, as the first row of the table below shows.
    queue.RecvDelay = 0xFFFFFFFF;
    queue.StretchBufferParams = {StretchBufferType::Channels, L"x=1"};
    // Writes into the JSON value already filled above, so the old delay and buffer entries have to
    // be replaced for the round trip to match.
    queue.GetToJson(json);
    RtpQueueData read;
    EXPECT_TRUE(read.SetFromJson(json));
    EXPECT_EQ(read, queue);

    const struct
    {
        const wchar_t* json;
        uint32_t delay;
        uint32_t delayMax;
        StretchBufferType type;
    } cases[] = {
        {L"{\"RecvDelay\":-1}", 7, 8, StretchBufferType::Default},
        {L"{\"RecvDelay\":\"5\",\"RecvDelayMax\":4294967296}", 7, 8, StretchBufferType::Default},
        {L"{\"RecvDelay\":1,\"StretchBufferParams\":{\"Type\":\"Bypass\"}}", 1, 8, StretchBufferType::Bypass},
        {L"{\"StretchBufferParams\":{\"Type\":\"bypass\",\"Args\":3}}", 7, 8, StretchBufferType::Default},
        {L"{\"StretchBufferParams\":\"Bypass\"}", 7, 8, StretchBufferType::Default},
    };
    // Starting from 7, 8 and Soxr with old arguments shows two different rules. A delay that is
    // missing, of the wrong type or out of range keeps its previous number: 4294967296 is one past
    // the 32-bit range and leaves 8, not a wrapped 0. The stretch buffer settings are not kept;
    // without a usable entry they return to Default.
    for (const auto& c : cases) {
        RtpQueueData previous;
        previous.RecvDelay = 7;
        previous.RecvDelayMax = 8;
        previous.StretchBufferParams = {StretchBufferType::Soxr, L"old"};
        EXPECT_TRUE(previous.SetFromJson(Parse(c.json)));
        EXPECT_EQ(previous.RecvDelay, c.delay) << c.json;
        EXPECT_EQ(previous.RecvDelayMax, c.delayMax) << c.json;
        EXPECT_EQ(previous.StretchBufferParams.Type, c.type) << c.json;
        // The old arguments are cleared even when a valid Type is given without Args, and a number
        // in their place also reads as empty.
        EXPECT_EQ(previous.StretchBufferParams.Args, L"") << c.json;
    }
}

}  // namespace
}  // namespace Velorum::Core
