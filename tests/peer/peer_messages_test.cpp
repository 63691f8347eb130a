/*
 * Pins down the JSON form of the messages exchanged with peers: which keys are written, what a
 * reader accepts and what it falls back to. Writing tests compare the whole text, and reading
 * tests feed hand-written text either through the common reader with the shared factory or
 * straight into one message's Deserialize. The first way gives null for a refused message, while
 * the second also gives the reason. A round trip then ties both sides together, so a key renamed
 * on one side only is noticed.
 */
#include "peer/peer_messages.h"

#include "common/text/text_convert.h"
#include "media/codec/audio_format_opus.h"
#include "media/formats/audio_format.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace Network::Velorum::Core {
namespace {

namespace VC = ::Velorum::Core;
using Redundancy::RedundancyRole;
using Redundancy::ServicesControl;

// Failure output goes to narrow streams, so wide text is converted before it is printed.
std::string Utf8(const std::wstring& text)
{
    return text::UTF16_UTF8(text);
}

// The compact JSON text the message writes, with a fixed id.
std::wstring TextOf(JsonMsg& msg)
{
    // The id is overwritten in the caller's message, so that the whole text can be compared
    // literally. Keys come out sorted by character code, capitals first, which is why Mode stands
    // before msg in the expected texts.
    msg.SetMsgId(7);
    JSON::Value value;
    value.SetTypeObject();
    EXPECT_TRUE(msg.Serialize(value).IsOk());
    return value.GetString();
}

JSON::Value Parse(const std::wstring& text)
{
    JSON::Value value;
    // EXPECT and not ASSERT, because an ASSERT can only be used in a function returning void.
    // After bad text the caller goes on with whatever the value holds.
    EXPECT_TRUE(JSON::Value::Parse(text, value)) << Utf8(text);
    return value;
}

// The message the common reader makes of the text with the factory; null when it is refused.
std::unique_ptr<JsonMsg> Received(const std::wstring& text)
{
    return JsonMsg::Create(Parse(text), &_velorumCoreJsonMsgFactory, nullptr);
}

template <typename T> std::unique_ptr<T> ReceivedAs(const std::wstring& text)
{
    // On a wrong type, msg still owns the object and frees it on return. Only after the cast has
    // succeeded is ownership released and handed to the typed pointer, so there is one owner at
    // each moment.
    std::unique_ptr<JsonMsg> msg = Received(text);
    auto* typed = dynamic_cast<T*>(msg.get());
    EXPECT_NE(typed, nullptr) << Utf8(text);
    if (typed == nullptr) {
        return nullptr;
    }
    msg.release();
    return std::unique_ptr<T>(typed);
}

// The first line of the error a direct read gives, empty when it succeeded.
std::wstring ReadError(JsonMsg& msg, const std::wstring& text)
{
    // Bypasses the factory, so it also works for a message that the factory does not make, and it
    // shows the error that the common reader turns into null.
    ErrInfo err = msg.Deserialize(Parse(text));
    err.Silent();
    if (err.IsOk()) {
        return {};
    }
    const std::wstring& all = err.GetErrorStr();
    // Only the first line is compared, so whatever follows it does not matter to the tests. If
    // there is no line break, find_first_of gives npos and substr returns the whole text.
    return all.substr(0, all.find_first_of(L"\r\n"));
}

TEST(PeerMessages, SetupWritesItsAlwaysWrittenKeysAndMaxChansOnlyForWrittenChannels)
{
    // A fresh message shows which keys are unconditional: the plain texts and the sampling rate
    // appear even when empty or zero, while unset optional values leave no key.
    JsonMsgBasicSetup empty;
    EXPECT_EQ(TextOf(empty), L"{\"build-date\":\"\",\"build-ver\":\"\",\"errors\":\"\",\"fp-firmware\":\"\","
                             L"\"hw-firmware\":\"\",\"msg\":\"setup\",\"msg_id\":7,\"sampling-rate\":0}");

    // Absent entries write nothing, but the last present one sets the count.
    JsonMsgBasicSetup gains;
    // resize fills the list with absent entries. Only index 3 is then set, so a single gain key is
    // written, and max-chans is 3 + 1 = 4.
    gains.gainIn.resize(4);
    gains.gainIn[3] = 1.5f;
    EXPECT_EQ(TextOf(gains), L"{\"build-date\":\"\",\"build-ver\":\"\",\"errors\":\"\",\"fp-firmware\":\"\","
                             L"\"gain-in-3\":1.5,\"hw-firmware\":\"\",\"max-chans\":4,\"msg\":\"setup\","
                             L"\"msg_id\":7,\"sampling-rate\":0}");

    // Mute entries are always written, false ones too.
    JsonMsgBasicSetup mutes;
    // These are plain bools with no absent state, so two entries give two keys and a count of 2.
    mutes.muteIn = {false, false};
    EXPECT_EQ(TextOf(mutes), L"{\"build-date\":\"\",\"build-ver\":\"\",\"errors\":\"\",\"fp-firmware\":\"\","
                             L"\"hw-firmware\":\"\",\"max-chans\":2,\"msg\":\"setup\",\"msg_id\":7,"
                             L"\"mute-in-0\":false,\"mute-in-1\":false,\"sampling-rate\":0}");
}

TEST(PeerMessages, LoginWritesEveryKeyWithPeerTypeAsText)
{
    // With no channel lists filled there is no max-chans key. Addresses and ports left alone still
    // appear, as empty texts and zeros.
    JsonMsgBasicLogin login;
    login.peerId = L"q1";
    login.peerType = VC::DeviceType::QUILLON;
    login.numChans = 2;
    login.rtpPort = 5004;
    login.tcpPortServerA = 15355;
    // Written as a nested object, with the service type as its name and not as a number.
    login.capabilities = VC::VelDeviceCapabilities{true, VC::ServiceType::Logging};
    login.macAddr = L"00:11:22:33:44:55";
    login.macAddr2 = L"66:77:88:99:aa:bb";
    login.login = L"user";
    login.password = L"secret";
    EXPECT_EQ(TextOf(login),
              L"{\"build-date\":\"\",\"build-ver\":\"\",\"capabilities\":{\"rtp-over-tcp\":true,"
              L"\"service-type\":\"Logging\"},\"errors\":\"\",\"fp-firmware\":\"\",\"guid\":\"\","
              L"\"hw-firmware\":\"\",\"login\":\"user\",\"mac-addr\":\"00:11:22:33:44:55\","
              L"\"mac-addr2\":\"66:77:88:99:aa:bb\",\"msg\":\"login\",\"msg_id\":7,\"num-chans\":2,"
              L"\"password\":\"secret\",\"peer-id\":\"q1\",\"peer-type\":\"QUILLON\",\"protocol-version\":0,"
              L"\"rtp-addr\":\"\",\"rtp-addr2\":\"\",\"rtp-port\":5004,\"rtp-sync-protocol-version\":0,"
              L"\"sampling-rate\":0,\"tcp-addr-server-a\":\"\",\"tcp-addr-server-a2\":\"\","
              L"\"tcp-addr-server-b\":\"\",\"tcp-addr-server-b2\":\"\",\"tcp-port-server-a\":15355,"
              L"\"tcp-port-server-b\":0}");
}

TEST(PeerMessages, ServerModeAndLinkStatesAreNumbersWithLinksCountedFromOne)
{
    // Unlike the peer type in a login, both enums go out as numbers: Active is 2 and role B is 1.
    JsonMsgServerMode mode(ServicesControl::Active, RedundancyRole::B);
    EXPECT_EQ(TextOf(mode), L"{\"Mode\":2,\"RedundancyRole\":1,\"msg\":\"server_mode\",\"msg_id\":7}");

    // A new message reports 2, not configured, for all four links, so a link that nobody has
    // filled in is not taken for a disconnected one.
    JsonMsgConnectState fresh;
    EXPECT_EQ(TextOf(fresh), L"{\"ConnectionStateA1\":2,\"ConnectionStateA2\":2,\"ConnectionStateB1\":2,"
                             L"\"ConnectionStateB2\":2,\"msg\":\"connections_state\",\"msg_id\":7}");
    JsonMsgConnectState states;
    // Connected is 1 and Disconnected is 0. Setting the first link of A and the second of B shows
    // that no pair of keys is crossed.
    states.stateA1 = VC::ClientConnectionState::Connected;
    states.stateB2 = VC::ClientConnectionState::Disconnected;
    EXPECT_EQ(TextOf(states), L"{\"ConnectionStateA1\":1,\"ConnectionStateA2\":2,\"ConnectionStateB1\":2,"
                              L"\"ConnectionStateB2\":0,\"msg\":\"connections_state\",\"msg_id\":7}");
}

TEST(PeerMessages, ChannelKeysAreReadOnlyUpToMaxChans)
{
    // max-chans 2 admits indices 0 and 1 only. The text mixes valid entries with an index beyond
    // the count, values of the wrong type and odd spellings of an index; none of these makes the
    // message fail.
    auto covered = ReceivedAs<JsonMsgBasicSetup>(
        L"{\"msg\":\"setup\",\"msg_id\":1,\"max-chans\":2,\"gain-in-0\":1.5,\"gain-in-5\":3,"
        L"\"mute-out-1\":true,\"chan-name-1\":\"Left\",\"chan-enabled-0\":1,\"test-mode-0\":255,"
        L"\"test-mode-1\":\"Tone\",\"chan-id-0\":7,\"gain-out-01\":2,\"gain-out-1x\":2,\"gain-out-\":2}");
    ASSERT_NE(covered, nullptr);
    // The size comes from the count and not from the keys found, so index 1 exists but is empty,
    // and gain-in-5 is dropped.
    ASSERT_EQ(covered->gainIn.size(), 2u);
    EXPECT_EQ(covered->gainIn[0], 1.5f);
    EXPECT_FALSE(covered->gainIn[1]);
    // Mute lists have no absent state, so the missing mute-out-0 reads as false.
    EXPECT_EQ(covered->muteOut, (std::vector<bool>{false, true}));
    EXPECT_EQ(covered->chanName[1], L"Left");
    EXPECT_FALSE(covered->chanId[0]);  // not a text
    // The text has the number 1 here, which is accepted as true.
    EXPECT_EQ(covered->chanEnabled[0], true);
    // 255 is a number and so is read, giving NotSet. That differs from an absent entry, which is
    // what the text value at index 1 leaves.
    EXPECT_EQ(covered->testMode[0], VC::ETestMode::NotSet);
    EXPECT_FALSE(covered->testMode[1]);  // not a number
    // Only the writer's own form of a channel number counts.
    EXPECT_EQ(covered->gainOut, (std::vector<std::optional<float>>{std::nullopt, std::nullopt}));

    // Every key here would be valid for channel 0, but without max-chans the count is zero and no
    // list gets an entry.
    auto uncovered = ReceivedAs<JsonMsgBasicSetup>(
        L"{\"msg\":\"setup\",\"msg_id\":1,\"gain-in-0\":1,\"gain-out-0\":1,\"mute-in-0\":true,"
        L"\"mute-out-0\":true,\"chan-id-0\":\"a\",\"chan-name-0\":\"b\",\"test-mode-0\":1,"
        L"\"chan-enabled-0\":true}");
    ASSERT_NE(uncovered, nullptr);
    EXPECT_TRUE(uncovered->gainIn.empty() && uncovered->gainOut.empty() && uncovered->muteIn.empty() &&
                uncovered->muteOut.empty() && uncovered->chanId.empty() && uncovered->chanName.empty() &&
                uncovered->testMode.empty() && uncovered->chanEnabled.empty());
}

TEST(PeerMessages, ChannelCountOutsideZeroTo256IsRefused)
{
    // 256 is the last count accepted. 4294967296 is 2 to the power of 32, which would turn into 0
    // if it were cut to 32 bits before the range check, so it must be refused as it stands. The
    // quoted number is accepted because a value of the wrong type counts as missing.
    const struct
    {
        const wchar_t* count;
        bool accepted;
    } cases[] = {
        {L"0", true},   {L"256", true},         {L"257", false},
        {L"-1", false}, {L"4294967296", false}, {L"\"9999\"", true},  // not a number: no channels
    };
    // Each kind complete but for the count.
    const struct
    {
        const wchar_t* name;
        const wchar_t* required;
    } kinds[] = {
        {L"setup", L""},
        {L"connect", L",\"rtp-port\":5004"},
        {L"login", L",\"peer-id\":\"p\",\"peer-type\":\"QM440\",\"num-chans\":1"},
    };
    for (const auto& c : cases) {
        for (const auto& kind : kinds) {
            const std::wstring text = std::wstring(L"{\"msg\":\"") + kind.name +
                                      L"\",\"msg_id\":1,\"sampling-rate\":48000,\"max-chans\":" + c.count +
                                      kind.required + L"}";
            EXPECT_EQ(Received(text) != nullptr, c.accepted) << Utf8(text);
        }
        // Reads the same count directly as well, to see that the message itself reports the error.
        JsonMsgBasicSetup setup;
        const std::wstring error = ReadError(
            setup, std::wstring(L"{\"msg\":\"setup\",\"msg_id\":1,\"max-chans\":") + c.count + L"}");
        EXPECT_EQ(error.empty(), c.accepted) << Utf8(c.count) << " " << Utf8(error);
        if (c.accepted) {
            // No accepted count may produce a list longer than the limit, and this includes the
            // quoted 9999.
            EXPECT_LE(setup.muteIn.size(), 256u);
        }
    }
}

TEST(PeerMessages, CodecParametersAreReadOnlyForACompressedType)
{
    // Has the Multistream object that the OPUS reader requires. The broken message further down
    // leaves it out.
    const wchar_t* params = L",\"rtp-audio-codec-params\":{\"Complexity\":5,\"Multistream\":{}}";
    // A parameters object appears only when the type is one that has parameters and the parameters
    // are present too. With no type, or with PCM16Fixed, the key is ignored and the message still
    // reads.
    const struct
    {
        std::wstring extra;
        bool withParams;
    } cases[] = {
        {params, false},
        {std::wstring(L",\"rtp-audio-codec-type\":\"PCM16Fixed\"") + params, false},
        {L",\"rtp-audio-codec-type\":\"OPUS\"", false},
        {std::wstring(L",\"rtp-audio-codec-type\":\"OPUS\"") + params, true},
        {std::wstring(L",\"rtp-audio-codec-type\":\"AAC\"") + params, false},  // no parameters object
    };
    for (const auto& c : cases) {
        auto setup = ReceivedAs<JsonMsgBasicSetup>(L"{\"msg\":\"setup\",\"msg_id\":1" + c.extra + L"}");
        ASSERT_NE(setup, nullptr);
        EXPECT_EQ(setup->rtpAudioCodecParams != nullptr, c.withParams) << Utf8(c.extra);
        if (c.withParams) {
            auto* opus = dynamic_cast<media::OpusAudioCodecParameters*>(setup->rtpAudioCodecParams.get());
            ASSERT_NE(opus, nullptr);
            // The value from the text must have arrived; an object holding mere defaults is not
            // enough.
            EXPECT_EQ(opus->Complexity, 5);
        }
    }

    // A parameters object its reader can not do without makes the message malformed, not an exception.
    JsonMsgBasicSetup broken;
    EXPECT_NE(ReadError(broken, L"{\"msg\":\"setup\",\"msg_id\":1,\"rtp-audio-codec-type\":\"OPUS\","
                                L"\"rtp-audio-codec-params\":{\"Complexity\":5}}"),
              L"");
    // The failed read must not leave a half-filled parameters object in the message.
    EXPECT_EQ(broken.rtpAudioCodecParams, nullptr);
}

TEST(PeerMessages, ConnectAndLoginNeedTheirRequiredValues)
{
    // One good text for each kind, followed by variants with a single required value spoiled. For
    // connect, a missing sampling rate, a zero port and a port given as text all fail. For login,
    // so do peer type None, an unknown type, an empty peer id and a missing channel count.
    const struct
    {
        const wchar_t* text;
        const wchar_t* error;  // empty: reads
    } cases[] = {
        {L"{\"msg\":\"connect\",\"msg_id\":1,\"rtp-port\":5004,\"sampling-rate\":48000}", L""},
        {L"{\"msg\":\"connect\",\"msg_id\":1,\"rtp-port\":5004}", L"wrong 'connect' message!"},
        {L"{\"msg\":\"connect\",\"msg_id\":1,\"rtp-port\":0,\"sampling-rate\":48000}",
         L"wrong 'connect' message!"},
        {L"{\"msg\":\"connect\",\"msg_id\":1,\"rtp-port\":\"5004\",\"sampling-rate\":48000}",
         L"wrong 'connect' message!"},
        {L"{\"msg\":\"login\",\"msg_id\":1,\"peer-id\":\"p\",\"peer-type\":\"QUILLON\",\"num-chans\":2}",
         L""},
        {L"{\"msg\":\"login\",\"msg_id\":1,\"peer-id\":\"p\",\"peer-type\":\"None\",\"num-chans\":2}",
         L"wrong 'login' message!"},
        {L"{\"msg\":\"login\",\"msg_id\":1,\"peer-id\":\"p\",\"peer-type\":\"QM999\",\"num-chans\":2}",
         L"wrong 'login' message!"},
        {L"{\"msg\":\"login\",\"msg_id\":1,\"peer-id\":\"\",\"peer-type\":\"QUILLON\",\"num-chans\":2}",
         L"wrong 'login' message!"},
        {L"{\"msg\":\"login\",\"msg_id\":1,\"peer-id\":\"p\",\"peer-type\":\"QUILLON\"}",
         L"wrong 'login' message!"},
    };
    for (const auto& c : cases) {
        const bool connect = std::wstring(c.text).find(L"\"connect\"") != std::wstring::npos;
        // The first branch names the base pointer type explicitly, because the two make_unique
        // results have no common type that the conditional could choose.
        std::unique_ptr<JsonMsg> msg = connect
                                           ? std::unique_ptr<JsonMsg>(std::make_unique<JsonMsgBasicConnect>())
                                           : std::make_unique<JsonMsgBasicLogin>();
        // Compares the exact text, so an accepted message must give no error and a refused one
        // must name its kind.
        EXPECT_EQ(ReadError(*msg, c.text), c.error) << Utf8(c.text);
        // The common reader drops what fails.
        EXPECT_EQ(Received(c.text) != nullptr, c.error[0] == 0) << Utf8(c.text);
    }
}

TEST(PeerMessages, ServerModeReadsNumbersWithZeroDefaults)
{
    auto active = ReceivedAs<JsonMsgServerMode>(L"{\"msg\":\"server_mode\",\"msg_id\":1,\"Mode\":2,"
                                                L"\"RedundancyRole\":1}");
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(active->mode, ServicesControl::Active);
    EXPECT_EQ(active->role, RedundancyRole::B);
    // Mode is given as text here, which does not count as a number, and the role is missing. Both
    // fall back to zero, which is Inactive and role A.
    auto bare = ReceivedAs<JsonMsgServerMode>(L"{\"msg\":\"server_mode\",\"msg_id\":1,\"Mode\":\"Active\"}");
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->mode, ServicesControl::Inactive);
    EXPECT_EQ(bare->role, RedundancyRole::A);
}

// What each class writes, its reader reads back: every key name agrees on both sides.
TEST(PeerMessages, EveryFieldSurvivesWritingAndReading)
{
    // A login also carries the channel, codec and device fields of a setup, so this single message
    // covers most of the key names.
    JsonMsgBasicLogin sent;
    sent.samplingRate = 48000;
    sent.enabled = false;
    sent.streamingProtocol = VC::StreamingProtocol::RtpOverTcp;
    sent.disablePacketPipe = true;
    sent.chanMask = 5;
    sent.buildVer = L"1.2";
    sent.buildDate = L"2024-01-02";
    sent.hwFirmware = L"h";
    sent.fpFirmware = L"f";
    sent.rtpAudioCodecType = media::AudioCodecType::OPUS;
    sent.rtpAudioCodecParams = media::AudioFormat::CreateCodecParameters(media::AudioCodecType::OPUS);
    sent.rtpIoSyncProfile = VC::RtpIoStreamSyncScheme();
    sent.rtpIoSyncProfile->Scheme = Network::RtpSyncScheme::PtpOn;
    sent.rtpAudioDataLength = 10;
    // The gaps sit at different positions in the lists, so the trip must keep the index of each
    // entry and not just the values in order.
    sent.gainIn = {0.5f, std::nullopt};
    sent.gainOut = {std::nullopt, -6.0f};
    // Deliberately shorter than the other lists. The count written is 2, from the longest list, so
    // this one comes back with a false added.
    sent.muteIn = {true};
    sent.muteOut = {false, true};
    sent.chanId = {L"i0", std::nullopt};
    sent.chanName = {std::nullopt, L"n1"};
    sent.testMode = {VC::ETestMode::Tone2, std::nullopt};
    sent.chanEnabled = {std::nullopt, false};
    sent.deviceName = L"dev";
    sent.nominalLevel = -18.0f;
    sent.levelOverflow = -1.0f;
    sent.silenceAudioThr = -60.0f;
    sent.silenceCountThr = 3;
    sent.rtpDelayMax = 200;
    sent.rtpDelay = 40;
    sent.stretchBufferType = 2;
    sent.errors = L"e";
    sent.useOwnRtpQueueParams = true;
    sent.peerId = L"p";
    sent.guid = L"g";
    sent.rtpAddr = L"10.0.0.1";
    sent.rtpAddr2 = L"10.0.0.2";
    sent.rtpPort = 5004;
    sent.numChans = 2;
    sent.protocolVersion = 3;
    sent.rtpSyncProtocolVersion = 1;
    sent.tcpAddrServerA = L"a1";
    sent.tcpAddrServerA2 = L"a2";
    sent.tcpPortServerA = 1;
    sent.tcpAddrServerB = L"b1";
    sent.tcpAddrServerB2 = L"b2";
    sent.tcpPortServerB = 2;
    // The service type is left out, so the trip also covers capabilities that are only partly
    // filled.
    sent.capabilities = VC::VelDeviceCapabilities{false, std::nullopt};
    sent.macAddr = L"m";
    sent.peerType = VC::DeviceType::QUILLON;
    sent.login = L"l";
    sent.password = L"pw";

    auto got = ReceivedAs<JsonMsgBasicLogin>(TextOf(sent));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->samplingRate, sent.samplingRate);
    EXPECT_EQ(got->enabled, sent.enabled);
    EXPECT_EQ(got->streamingProtocol, sent.streamingProtocol);
    EXPECT_EQ(got->disablePacketPipe, sent.disablePacketPipe);
    EXPECT_EQ(got->chanMask, sent.chanMask);
    // Joining the four texts checks them in one comparison and still notices a swap, because the
    // values differ.
    EXPECT_EQ(got->buildVer + got->buildDate + got->hwFirmware + got->fpFirmware, L"1.22024-01-02hf");
    EXPECT_EQ(got->rtpAudioCodecType, sent.rtpAudioCodecType);
    ASSERT_NE(got->rtpAudioCodecParams, nullptr);
    // Reading creates a new object, so the contents are compared and not the pointers.
    EXPECT_TRUE(got->rtpAudioCodecParams->IsEqualTo(*sent.rtpAudioCodecParams));
    EXPECT_EQ(got->rtpIoSyncProfile, sent.rtpIoSyncProfile);
    EXPECT_EQ(got->rtpAudioDataLength, sent.rtpAudioDataLength);
    EXPECT_EQ(got->gainIn, sent.gainIn);
    EXPECT_EQ(got->gainOut, sent.gainOut);
    EXPECT_EQ(got->muteIn, (std::vector<bool>{true, false}));  // every list takes the count
    EXPECT_EQ(got->muteOut, sent.muteOut);
    EXPECT_EQ(got->chanId, sent.chanId);
    EXPECT_EQ(got->chanName, sent.chanName);
    EXPECT_EQ(got->testMode, sent.testMode);
    EXPECT_EQ(got->chanEnabled, sent.chanEnabled);
    EXPECT_EQ(got->deviceName, sent.deviceName);
    EXPECT_EQ(got->nominalLevel, sent.nominalLevel);
    EXPECT_EQ(got->levelOverflow, sent.levelOverflow);
    EXPECT_EQ(got->silenceAudioThr, sent.silenceAudioThr);
    EXPECT_EQ(got->silenceCountThr, sent.silenceCountThr);
    EXPECT_EQ(got->rtpDelayMax, sent.rtpDelayMax);
    EXPECT_EQ(got->rtpDelay, sent.rtpDelay);
    EXPECT_EQ(got->stretchBufferType, sent.stretchBufferType);
    EXPECT_EQ(got->errors, sent.errors);
    EXPECT_EQ(got->useOwnRtpQueueParams, sent.useOwnRtpQueueParams);
    EXPECT_EQ(got->peerId + got->guid + got->rtpAddr + got->rtpAddr2, L"pg10.0.0.110.0.0.2");
    EXPECT_EQ(got->tcpAddrServerA + got->tcpAddrServerA2 + got->tcpAddrServerB + got->tcpAddrServerB2,
              L"a1a2b1b2");
    EXPECT_EQ(got->rtpPort, 5004);
    EXPECT_EQ(got->numChans, 2);
    EXPECT_EQ(got->protocolVersion, 3);
    EXPECT_EQ(got->rtpSyncProtocolVersion, 1);
    EXPECT_EQ(got->tcpPortServerA, 1);
    EXPECT_EQ(got->tcpPortServerB, 2);
    EXPECT_EQ(got->capabilities, sent.capabilities);
    EXPECT_EQ(got->macAddr, sent.macAddr);
    // Never set on the sending side, so it must come back as absent and not as an empty text.
    EXPECT_FALSE(got->macAddr2);
    EXPECT_EQ(got->peerType, sent.peerType);
    EXPECT_EQ(got->login, sent.login);
    EXPECT_EQ(got->password, sent.password);

    JsonMsgBasicConnect connect;
    connect.samplingRate = 44100;
    connect.rtpPort = 6000;
    // Role B is 1, so a reader that lost the value and fell back to zero would give A and be
    // noticed.
    connect.redundRole = RedundancyRole::B;
    auto connected = ReceivedAs<JsonMsgBasicConnect>(TextOf(connect));
    ASSERT_NE(connected, nullptr);
    EXPECT_EQ(connected->samplingRate, 44100u);
    EXPECT_EQ(connected->rtpPort, 6000);
    EXPECT_EQ(connected->redundRole, RedundancyRole::B);

    JsonMsgConnectState states;
    states.stateA2 = VC::ClientConnectionState::Connected;
    // Read directly, because the shared factory makes no object for this name and the common
    // reader would give null.
    JsonMsgConnectState readBack;
    ASSERT_EQ(ReadError(readBack, TextOf(states)), L"");
    EXPECT_EQ(readBack.stateA1, VC::ClientConnectionState::NotConfigured);
    EXPECT_EQ(readBack.stateA2, VC::ClientConnectionState::Connected);
    JsonMsgConnectState missing;
    ASSERT_EQ(ReadError(missing, L"{\"msg\":\"connections_state\",\"msg_id\":1}"), L"");
    // A missing key reads as zero, which is Disconnected. Reading therefore overwrites the not
    // configured state that a new message starts with.
    EXPECT_EQ(missing.stateB2, VC::ClientConnectionState::Disconnected);
}

TEST(PeerMessages, FactoryKnowsTheReceivedNamesExactly)
{
    // Names must match exactly: a capital letter or a trailing space finds nothing.
    // connections_state has a class of its own but is not made here, since this factory serves
    // only the messages the service receives.
    const struct
    {
        const wchar_t* name;
        std::wstring_view made;  // empty: none
    } cases[] = {
        {L"login", JsonMsgBasicLogin::NameString},
        {L"connect", JsonMsgBasicConnect::NameString},
        {L"setup", JsonMsgBasicSetup::NameString},
        {L"server_mode", JsonMsgServerMode::NameString},
        {L"connections_state", L""},
        {L"Login", L""},
        {L"", L""},
        {L"setup ", L""},
    };
    for (const auto& c : cases) {
        std::unique_ptr<JsonMsg> msg = _velorumCoreJsonMsgFactory.CreateJsonMsg(c.name);
        // A null result becomes an empty view, so the cases that expect no message compare equal
        // to the empty text.
        EXPECT_EQ(msg ? msg->GetName() : std::wstring_view(), c.made) << Utf8(c.name);
    }
    // Checks the class as well as the name. The temporary pointer lives until the end of the full
    // expression, so the object still exists during the cast.
    EXPECT_NE(dynamic_cast<JsonMsgBasicConnect*>(_velorumCoreJsonMsgFactory.CreateJsonMsg(L"connect").get()),
              nullptr);
}

TEST(PeerMessages, NameJHelperAppendsTheIndexInDecimal)
{
    EXPECT_EQ(NameJHelper(L"chan-name-", 12), L"chan-name-12");
    EXPECT_EQ(NameJHelper(L"gain-in-", 0), L"gain-in-0");
    EXPECT_EQ(NameJHelper(L"mute-out-", 4294967295ul), L"mute-out-4294967295");
    // 4294967296 + 5 leaves 5 once the upper bits are gone, so a larger index wraps silently. The
    // largest index written unchanged is 4294967295, as in the case above.
    EXPECT_EQ(NameJHelper(L"x-", 4294967296ul + 5), L"x-5");  // taken as 32 bits
}

}  // namespace
}  // namespace Network::Velorum::Core
