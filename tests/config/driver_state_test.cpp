/*
 * Pins down the stored state of a driver: its key, its JSON form, its equality and the RTP
 * parameters worked out from it. DriverState carries a variant, Specific, which is empty, a server
 * link state or a list of abonents, and reading picks the alternative from "Type". ReadState and
 * Written take a state from text and back, while LinkState and LinkSettings supply the link that
 * the tests then vary. The last tests combine the two, with the active server deciding which peer
 * is used.
 */
#include "config/driver_state.h"
#include "config_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace quillon {
namespace {

using config_test::Parse;
using config_test::ReadThrows;
using config_test::Written;
using Velorum::Core::ServiceType;

// The expected value is the answer of SetFromJson itself. Texts to be refused pass false, and the
// state returned for them is not used.
DriverState ReadState(const std::wstring& text, bool expected = true)
{
    DriverState state;
    EXPECT_EQ(state.SetFromJson(Parse(text)), expected) << text;
    return state;
}

// Only server A gets a peer port here. A test that makes B the active server has to set the port
// of B itself or expect no parameters.
VelorumSpecificState LinkState()
{
    VelorumSpecificState state;
    state.ConnectionStateA0 = Velorum::Core::ClientConnectionState::Connected;
    // This takes no argument and works from members already set, so it has to follow the
    // connection state above.
    state.SetOverallConnectionState();
    state.RtpA.PeerRtpIpAddr0 = L"10.0.0.1";
    state.RtpA.PeerRtpPort = 5004;
    state.RtpFormat = media::AudioFormat(media::AudioCodecType::PCM16Fixed, 48000, 2);
    state.RtpQueueParams.RecvDelay = 7;
    state.RtpIoSyncParams.Scheme = Network::RtpSyncScheme::PtpOff;
    return state;
}

TEST(DriverState, KeyIsThePrefixAndTheDriverId)
{
    DriverState state;
    state.DriverId = L"Logging#00000001";
    EXPECT_EQ(state.GetStorageKey(), L"State#Logging#00000001");
    // The static form builds the same key from an id alone, without a state at hand.
    EXPECT_EQ(DriverState::GetStorageKey(L"x"), L"State#x");
}

TEST(DriverState, GeneratorStateHasOnlyTheCommonMembers)
{
    // The abonent list in this text is dropped without an error, since a generator keeps no such
    // list.
    const DriverState state =
        ReadState(LR"({"DriverId":"g","Type":"Generator","Active":true,"Abonents":[{"Name":"a"}]})");
    EXPECT_EQ(state.Specific.index(), 0u);
    EXPECT_EQ(Written(state), LR"({"Active":true,"DriverId":"g","Type":"Generator"})");

    DriverState generator;
    generator.Type = ServiceType::Generator;
    // Reading leaves the variant empty, but a state can also be filled with the generator's own
    // alternative. Both have to write the same three members.
    generator.Specific.emplace<DriverSpecificStateT<GeneratorDriverInfo>>();
    EXPECT_EQ(Written(generator), LR"({"Active":false,"DriverId":"","Type":"Generator"})");
}

TEST(DriverState, ServerLinkStateRoundTripsItsWrittenMembers)
{
    DriverState state;
    state.DriverId = L"V";
    state.Type = ServiceType::Velorum;
    state.Active = true;
    VelorumSpecificState link = LinkState();
    // These two members are not written. Their values differ from the reading defaults of 1 and
    // RtpOverUdp, so the checks below would notice if one of them got through.
    link.RtpAudioPacketDataLength = 5;
    link.StreamingProtocol = Velorum::Core::StreamingProtocol::RtpOverTcp;
    state.Specific = link;

    const std::wstring text = Written(state);
    EXPECT_EQ(text.find(L"RtpAudioPacketDataLength"), std::wstring::npos);
    EXPECT_EQ(text.find(L"StreamingProtocol"), std::wstring::npos);
    const DriverState read = ReadState(text);
    ASSERT_EQ(read.Specific.index(), 1u);
    const auto& readLink = std::get<VelorumSpecificState>(read.Specific);
    EXPECT_EQ(readLink.RtpAudioPacketDataLength, 1u);
    EXPECT_EQ(readLink.StreamingProtocol, Velorum::Core::StreamingProtocol::RtpOverUdp);
    EXPECT_TRUE(read.Active);
    EXPECT_EQ(read.DriverId, L"V");
    EXPECT_EQ(Written(read), text);
    // Only the packet length is put back before the comparison. The streaming protocol still
    // differs, TCP against UDP, and the two are equal all the same because equality leaves it out.
    link.RtpAudioPacketDataLength = 1;
    EXPECT_EQ(readLink, link);

    // A missing "RtpFormat" raises, whereas a missing abonent list only makes SetFromJson return
    // false.
    EXPECT_EQ(ReadThrows([] {
                  DriverState s;
                  s.SetFromJson(Parse(LR"({"Type":"Velorum","RtpIoSyncParams":{}})"));
              }),
              "key not found in object{} for item access");
    // The streaming protocol is taken when a text gives it, although the writer never puts it
    // there.
    const DriverState tcp = ReadState(LR"({"Type":"Velorum","RtpFormat":{},"RtpIoSyncParams":{},)"
                                      LR"("StreamingProtocol":"RtpOverTcp"})");
    EXPECT_EQ(std::get<VelorumSpecificState>(tcp.Specific).StreamingProtocol,
              Velorum::Core::StreamingProtocol::RtpOverTcp);
}

TEST(DriverState, AbonentKindsNeedTheirList)
{
    // The list may be empty but not absent, and an object in its place is refused too.
    ReadState(LR"({"Type":"Logging"})", false);
    const DriverState empty = ReadState(LR"({"Type":"Logging","Abonents":[]})");
    EXPECT_TRUE(std::get<DriverSpecificStateT<LoggingDriverInfo>>(empty.Specific).Abonents.empty());
    ReadState(LR"({"Type":"Logging","Abonents":{}})", false);
    // An RTP proxy abonent without its required members cannot be read.
    ReadState(LR"({"Type":"RtpProxy","Abonents":[{"Format":{}}]})", false);

    const DriverState logger = ReadState(LR"({"Type":"Logging","Abonents":[{"Format":{}},)"
                                         LR"({"Format":{},"Name":"n","InputGain":0.5,"OutputGain":-1}]})");
    const auto& abonents = std::get<DriverSpecificStateT<LoggingDriverInfo>>(logger.Specific).Abonents;
    ASSERT_EQ(abonents.size(), 2u);
    // The first abonent names nothing, so it shows the reading defaults: the name "SVC" and both
    // gains 0.
    EXPECT_EQ(abonents[0].Name, L"SVC");
    EXPECT_EQ(abonents[0].InputGain, 0.0f);
    EXPECT_EQ(abonents[0].OutputGain, 0.0f);
    EXPECT_EQ(abonents[1].Name, L"n");
    EXPECT_EQ(abonents[1].OutputGain, -1.0f);
    EXPECT_EQ(Written(ReadState(Written(logger))), Written(logger));
}

// "Running" is the driver's to say: shown beside the settings, never read from what is written in.
TEST(DriverState, RunningIsShownButNeverRead)
{
    DriverState state;
    state.DriverId = L"L";
    state.Type = ServiceType::Logging;
    auto& list = state.Specific.emplace<DriverSpecificStateT<LoggingDriverInfo>>();
    list.Abonents.resize(2);
    // Active and Running are both set on the first abonent, but only Active may survive the read.
    list.Abonents[0].Settings.Active = true;
    list.Abonents[0].Running = true;
    const std::wstring text = Written(state);
    JSON::Value json = Parse(text);
    // The fallback handed to TryGet is the opposite of the expected value in both lines, so a
    // member missing from the text fails the check instead of passing by luck.
    EXPECT_TRUE(json[L"Abonents"][0ul].TryGet<bool>(L"Running", false)) << text;
    EXPECT_FALSE(json[L"Abonents"][1ul].TryGet<bool>(L"Running", true)) << text;

    const DriverState read = ReadState(text);
    const auto& abonents = std::get<DriverSpecificStateT<LoggingDriverInfo>>(read.Specific).Abonents;
    ASSERT_EQ(abonents.size(), 2u);
    EXPECT_FALSE(abonents[0].Running);
    EXPECT_TRUE(abonents[0].Settings.Active);
}

TEST(DriverState, EqualityIncludesActivityAndToleratesTinyInputGainDifferences)
{
    DriverState a;
    a.DriverId = L"L";
    a.Type = ServiceType::Logging;
    DriverSpecificStateT<LoggingDriverInfo> abonents;
    abonents.Abonents.resize(1);
    abonents.Abonents[0].InputGain = 0.5f;
    a.Specific = abonents;

    // Floats from 0.5 up to 1 are about 6e-8 apart, so adding 5e-8 to 0.5 moves the input gain to
    // the next float, and an exact comparison would call that a change. The output gain has no
    // such tolerance: even 1e-9 counts. Changing Type alone also counts, although the specific
    // part stays the same.
    const struct
    {
        std::function<void(DriverState&)> change;
        bool equal;
    } cases[] = {
        {[](DriverState&) {}, true},
        {[](DriverState& s) { s.Active = true; }, false},
        {[](DriverState& s) { std::get<2>(s.Specific).Abonents[0].InputGain += 5e-8f; }, true},
        {[](DriverState& s) { std::get<2>(s.Specific).Abonents[0].InputGain += 1e-3f; }, false},
        {[](DriverState& s) { std::get<2>(s.Specific).Abonents[0].OutputGain = 1e-9f; }, false},
        {[](DriverState& s) { std::get<2>(s.Specific).Abonents[0].Name = L"x"; }, false},
        // The driver's showing of its health is no change of what the user asked for.
        {[](DriverState& s) { std::get<2>(s.Specific).Abonents[0].Running = true; }, true},
        {[](DriverState& s) { std::get<2>(s.Specific).Abonents[0].Settings.FilePrefix = L"p"; }, false},
        {[](DriverState& s) { std::get<2>(s.Specific).Abonents.emplace_back(); }, false},
        {[](DriverState& s) { s.Specific = std::monostate(); }, false},
        {[](DriverState& s) { s.Type = ServiceType::RtpProxy; }, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        DriverState b = a;
        cases[i].change(b);
        EXPECT_EQ(a == b, cases[i].equal) << i;
    }

    DriverState link;
    link.Specific = LinkState();
    DriverState other = link;
    std::get<VelorumSpecificState>(other.Specific).StreamingProtocol =
        Velorum::Core::StreamingProtocol::RtpOverTcp;
    // Equality overlooks the streaming protocol, but ShouldReconfigureRtp does not. Code that
    // skips its work when two states are equal would miss a switch between UDP and TCP.
    EXPECT_EQ(link, other);
}

// Connection states may change without touching the stream, while a change to anything that shapes
// the stream asks for a new setup. The port of server B counts even though B is not the active
// server in the base state.
TEST(VelorumSpecificState, OnlyStreamMattersForReconfiguration)
{
    const VelorumSpecificState base = LinkState();
    const struct
    {
        std::function<void(VelorumSpecificState&)> change;
        bool reconfigure;
    } cases[] = {
        {[](VelorumSpecificState& s) {
             s.ConnectionStateB1 = Velorum::Core::ClientConnectionState::Connected;
         },
         false},
        {[](VelorumSpecificState& s) {
             s.OverallConnState = Velorum::Core::ClientConnectionState::Disconnected;
         },
         false},
        {[](VelorumSpecificState& s) { s.ActiveServer = Redundancy::RedundancyRole::B; }, true},
        {[](VelorumSpecificState& s) { s.StreamingProtocol = Velorum::Core::StreamingProtocol::RtpOverTcp; },
         true},
        {[](VelorumSpecificState& s) { s.RtpB.PeerRtpPort = 7; }, true},
        {[](VelorumSpecificState& s) { s.RtpFormat.SetNumberOfChannels(1); }, true},
        {[](VelorumSpecificState& s) { s.RtpQueueParams.RecvDelayMax = 20; }, true},
        {[](VelorumSpecificState& s) { s.RtpIoSyncParams.ResamplerType = dsp::AudioResamplerType::Soxr; },
         true},
        {[](VelorumSpecificState& s) { s.RtpAudioPacketDataLength = 4; }, true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        VelorumSpecificState changed = base;
        cases[i].change(changed);
        EXPECT_EQ(base.ShouldReconfigureRtp(changed), cases[i].reconfigure) << i;
    }
    EXPECT_FALSE(base.ShouldReconfigureRtp(base));
}

// The frame length is a parameter because the delays scale with it. The second addresses of this
// host and of server A stay unset. The format differs from that of LinkState in codec and channel
// count, which shows where each part of the result comes from.
VelorumDriverInfo LinkSettings(uint32_t frameLength)
{
    VelorumDriverInfo settings;
    settings.DriverId = L"Velorum#00000001";
    settings.AudioFrameLength = frameLength;
    settings.Format = media::AudioFormat(media::AudioCodecType::PCM32Float, 48000, 4);
    settings.SelfIpAddr1 = L"127.0.0.1";
    settings.SelfRtpPort = 17000;
    settings.ServerIpAddrA1 = L"127.0.0.2";
    settings.ServerIpAddrB1 = L"127.0.0.3";
    settings.ServerIpAddrB2 = L"127.0.0.4";
    settings.RtpProtocolVersion = 4;
    return settings;
}

TEST(VelorumSpecificState, ClientRtpParamsFollowTheActiveServer)
{
    VelorumSpecificState state = LinkState();
    state.RtpQueueParams.RecvDelay = 5;
    state.RtpQueueParams.RecvDelayMax = 9;
    state.RtpAudioPacketDataLength = 5;
    state.ActiveServer = Redundancy::RedundancyRole::B;
    state.RtpB.PeerRtpPort = 6000;

    // The expected delays fit (delay - 1) * frame length, taken up to a multiple of the packet
    // length 5. For frames of 10, (5 - 1) * 10 = 40 and (9 - 1) * 10 = 80. For frames of 1 further
    // down, 4 becomes 5 and 8 becomes 10.
    const auto params = state.GetClientRtpParams(LinkSettings(10));
    ASSERT_TRUE(params);
    EXPECT_EQ(params->name, L"Velorum#00000001");
    EXPECT_TRUE(params->receiveEnabled && params->sendEnabled);
    // The channel count comes from the settings, which have 4 against 2 in the state; the codec
    // comes from the state.
    EXPECT_EQ(params->format.GetNumberOfChannels(), 4u);
    EXPECT_EQ(params->format.GetCodecType(), media::AudioCodecType::PCM16Fixed);
    EXPECT_EQ(params->receiveTransport.delay, 40);
    EXPECT_EQ(params->receiveTransport.delayMax, 80);
    EXPECT_EQ(params->sendTransport.delay, 40);
    // The settings give the addresses of server B and the state gives its port, which both
    // addresses share.
    EXPECT_EQ(params->sendTransport.addr1.ToString(), L"127.0.0.3:6000");
    EXPECT_EQ(params->sendTransport.addr2.ToString(), L"127.0.0.4:6000");
    EXPECT_EQ(params->receiveTransport.addr1.ToString(), L"127.0.0.1:17000");
    EXPECT_FALSE(params->receiveTransport.addr2.IsSet());
    EXPECT_FALSE(params->useTcp);
    // This is the packet length of the state, not the frame length of 10 from the settings.
    EXPECT_EQ(params->frameLengthMs, 5u);
    EXPECT_EQ(params->syncScheme, Network::RtpSyncScheme::PtpOff);
    EXPECT_EQ(params->payloadProtocolVersion, 4u);
    EXPECT_EQ(params->syncProtocolVersion, Network::RtpSyncProtocolVersion::Ver1);

    const auto shortFrames = state.GetClientRtpParams(LinkSettings(1));
    ASSERT_TRUE(shortFrames);
    EXPECT_EQ(shortFrames->receiveTransport.delay, 5);
    EXPECT_EQ(shortFrames->receiveTransport.delayMax, 10);

    // Delays that would overflow saturate instead of wrapping to small or negative ones.
    const auto huge = state.GetClientRtpParams(LinkSettings(std::numeric_limits<uint32_t>::max()));
    ASSERT_TRUE(huge);
    // By the same sum even the shorter delay is 4 * 4294967295 = 17179869180, far above the limit
    // of 2147483647.
    EXPECT_EQ(huge->receiveTransport.delay, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(huge->sendTransport.delayMax, std::numeric_limits<int32_t>::max());
}

TEST(VelorumSpecificState, ClientRtpParamsNeedThePortOverUdpOnly)
{
    VelorumSpecificState state = LinkState();
    state.ActiveServer = Redundancy::RedundancyRole::B;
    // Server A has a usable port but is not active, so its port must not stand in for the missing
    // one of B.
    state.RtpA.PeerRtpPort = 5004;
    state.RtpB.PeerRtpPort.reset();
    EXPECT_FALSE(state.GetClientRtpParams(LinkSettings(1)));
    // Port 0 is treated like a port that is not set.
    state.RtpB.PeerRtpPort = 0;
    EXPECT_FALSE(state.GetClientRtpParams(LinkSettings(1)));

    state.StreamingProtocol = Velorum::Core::StreamingProtocol::RtpOverTcp;
    // With the port of A gone as well, no peer port is left, yet TCP still gives parameters.
    state.RtpA.PeerRtpPort.reset();
    const auto tcp = state.GetClientRtpParams(LinkSettings(1));
    ASSERT_TRUE(tcp);
    EXPECT_TRUE(tcp->useTcp && tcp->receiveTransport.useTcp && tcp->sendTransport.useTcp);
    // Over TCP the send address stays unset even though the settings name the servers.
    EXPECT_FALSE(tcp->sendTransport.addr1.IsSet());
}

}  // namespace
}  // namespace quillon
