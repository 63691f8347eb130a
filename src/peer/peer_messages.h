#pragma once

#include "common/err_info.h"
#include "common/json/json_value.h"
#include "media/codec/codec_parameters.h"
#include "media/formats/audio_codec_type.h"
#include "messaging/json_msg.h"
#include "peer/peer_types.h"
#include "peer/redundancy_types.h"
#include "peer/stream_sync_scheme.h"
#include "peer/streaming_protocol.h"
#include "peer/vel_device_capabilities.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The messages the service exchanges with its servers A and B over the two-server client. A reader
// never fails on a single key (a missing or mistyped one gives its default); a message fails to read
// only when its envelope, its channel count or its required values are wrong, and is then dropped.
namespace Network::Velorum::Core {

// The most channels a "setup", "connect" or "login" may announce in "max-chans".
inline constexpr int32_t kMaxPeerChannels = 256;

// The prefix followed by the index in decimal (the index taken as a 32-bit unsigned number).
std::wstring NameJHelper(const wchar_t* prefix, unsigned long index);

// "setup": the audio settings a server wants. The per-channel lists travel as keys of their prefix and
// the channel index, covered by "max-chans".
class JsonMsgBasicSetup : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"setup";

    JsonMsgBasicSetup();
    // The base part of a message with another name.
    explicit JsonMsgBasicSetup(JsonMsgTypeName name);

    ErrInfo Serialize(JSON::Value& value) const override;
    ErrInfo Deserialize(const JSON::Value& value) override;

    uint32_t samplingRate = 0;
    std::optional<bool> enabled;
    std::optional<::Velorum::Core::StreamingProtocol> streamingProtocol;
    std::optional<bool> disablePacketPipe;
    std::optional<uint32_t> chanMask;  // bit i is channel i
    std::wstring buildVer;
    std::wstring buildDate;
    std::wstring hwFirmware;
    std::wstring fpFirmware;
    std::optional<media::AudioCodecType> rtpAudioCodecType;
    // Only for a compressed codec type.
    std::shared_ptr<media::CodecParameters> rtpAudioCodecParams;
    std::optional<::Velorum::Core::RtpIoStreamSyncScheme> rtpIoSyncProfile;
    std::optional<uint32_t> rtpAudioDataLength;

    std::vector<std::optional<float>> gainIn;
    std::vector<std::optional<float>> gainOut;
    std::vector<bool> muteIn;
    std::vector<bool> muteOut;
    std::vector<std::optional<std::wstring>> chanId;
    std::vector<std::optional<std::wstring>> chanName;
    std::vector<std::optional<::Velorum::Core::ETestMode>> testMode;
    std::vector<std::optional<bool>> chanEnabled;

    std::wstring deviceName;  // written only when not empty
    std::optional<float> nominalLevel;
    std::optional<float> levelOverflow;
    std::optional<float> silenceAudioThr;
    std::optional<uint32_t> silenceCountThr;
    std::optional<uint32_t> rtpDelayMax;
    std::optional<uint32_t> rtpDelay;
    std::optional<uint32_t> stretchBufferType;
    std::wstring errors;
    std::optional<bool> useOwnRtpQueueParams;
};

// "connect": a "setup" with the server's RTP port and the role of the active server.
class JsonMsgBasicConnect : public JsonMsgBasicSetup
{
public:
    static constexpr std::wstring_view NameString = L"connect";

    JsonMsgBasicConnect();

    ErrInfo Serialize(JSON::Value& value) const override;
    // Fails when the RTP port or the sample rate is 0.
    ErrInfo Deserialize(const JSON::Value& value) override;

    int32_t rtpPort = 0;
    Redundancy::RedundancyRole redundRole = Redundancy::RedundancyRole::A;
};

// "login": who the client is, sent to a server whenever its links come up, with all "setup" keys.
// Its "password" is masked in every log line (the message's text form does that).
class JsonMsgBasicLogin : public JsonMsgBasicSetup
{
public:
    static constexpr std::wstring_view NameString = L"login";

    JsonMsgBasicLogin();

    ErrInfo Serialize(JSON::Value& value) const override;
    // Fails when the peer id is empty, the peer type is None or the channel count is 0.
    ErrInfo Deserialize(const JSON::Value& value) override;

    std::wstring peerId;
    std::wstring guid;
    std::wstring rtpAddr;
    std::wstring rtpAddr2;
    int32_t rtpPort = 0;
    int32_t numChans = 0;
    int32_t protocolVersion = 0;
    int32_t rtpSyncProtocolVersion = 0;
    std::wstring tcpAddrServerA;
    std::wstring tcpAddrServerA2;
    int32_t tcpPortServerA = 0;
    std::wstring tcpAddrServerB;
    std::wstring tcpAddrServerB2;
    int32_t tcpPortServerB = 0;
    std::optional<::Velorum::Core::VelDeviceCapabilities> capabilities;
    std::optional<std::wstring> macAddr;
    std::optional<std::wstring> macAddr2;
    ::Velorum::Core::DeviceType peerType = ::Velorum::Core::DeviceType::None;
    std::wstring login;
    std::wstring password;
};

// "connections_state": the state of the client's four links, sent to both servers when one changed.
// The wire numbers the links of a server 1 and 2.
class JsonMsgConnectState : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"connections_state";

    JsonMsgConnectState();

    ErrInfo Serialize(JSON::Value& value) const override;
    ErrInfo Deserialize(const JSON::Value& value) override;

    using State = ::Velorum::Core::ClientConnectionState;
    State stateA1 = State::NotConfigured;
    State stateA2 = State::NotConfigured;
    State stateB1 = State::NotConfigured;
    State stateB2 = State::NotConfigured;
};

// "server_mode": the sending server's services-control state and role, both as numbers.
class JsonMsgServerMode : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"server_mode";

    JsonMsgServerMode();
    JsonMsgServerMode(Redundancy::ServicesControl mode, Redundancy::RedundancyRole role);

    ErrInfo Serialize(JSON::Value& value) const override;
    ErrInfo Deserialize(const JSON::Value& value) override;

    Redundancy::ServicesControl mode = Redundancy::ServicesControl::Inactive;
    Redundancy::RedundancyRole role = Redundancy::RedundancyRole::A;
};

// Makes the messages the service receives: "login", "connect", "setup" and "server_mode" (exact,
// case-sensitive names). "connections_state" is only sent, so it is not made. Stateless: any thread.
class JsonMsgFactoryVelorumCore : public IJsonMsgFactory
{
public:
    std::unique_ptr<JsonMsg> CreateJsonMsg(const std::wstring& name) override;
};

// The process's one factory of these messages.
extern JsonMsgFactoryVelorumCore _velorumCoreJsonMsgFactory;

}  // namespace Network::Velorum::Core
