#pragma once

#include "common/err_info.h"
#include "config/json_serializable.h"
#include "media/codec/codec_parameters.h"
#include "media/elements/audio_generator_info.h"
#include "media/formats/audio_format.h"
#include "peer/connection_info.h"
#include "peer/peer_types.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

// The settings of every driver kind the service can run, and the wrapper that carries a driver id with
// exactly one kind's settings. Readers follow one rule: a scalar member that is missing, read from
// something that is not an object, or of a type that does not convert takes its reading default (which
// may differ from the value a new record gets); a member the kind cannot do without ("Format", "Remote",
// "ServerConnectionInfo") is taken with the throwing member access, so its absence raises
// JSON::Exception and a storage refuses the value.
namespace quillon {

class IServiceInfo : public IJsonSerializable
{
public:
    virtual Velorum::Core::ServiceType GetServiceType() const = 0;

protected:
    IServiceInfo() = default;
    IServiceInfo(const IServiceInfo&) = default;
    IServiceInfo& operator=(const IServiceInfo&) = default;
    ~IServiceInfo() = default;
};

// The part every driver kind has: its id, media format and frame length.
template <typename Kind> class ServiceInfoImpl : public IServiceInfo
{
public:
    std::wstring DriverId;
    media::AudioFormat Format;
    uint32_t AudioFrameLength = 1;  // ms

    // "Type" (the kind's text), "DriverId", "AudioFrameLength" and "Format".
    void GetToJson(JSON::Value& out) const override;
    // "DriverId", "AudioFrameLength" and the required "Format"; "Type" is not read.
    bool SetFromJson(const JSON::Value& in) override;

protected:
    ServiceInfoImpl() = default;
    ServiceInfoImpl(const ServiceInfoImpl&) = default;
    ServiceInfoImpl& operator=(const ServiceInfoImpl&) = default;
    ~ServiceInfoImpl() = default;

    // Same kind, DriverId, AudioFrameLength and Format.
    bool _CommonEquals(const ServiceInfoImpl& other) const;
    // The common part of the kinds without a form of their own: a missing or unreadable "Format" keeps
    // the default format, so reading them always succeeds.
    bool _SetFromJsonLenient(const JSON::Value& in);
};

// A per-subscriber audio logger.
class LoggingDriverInfo : public ServiceInfoImpl<LoggingDriverInfo>
{
public:
    bool Active = false;
    std::wstring ConsumerId;
    std::wstring ParentPath = L".";  // read default: empty
    std::wstring AbonentDir;
    bool WriteToRootFolder = false;
    std::wstring FilePrefix;
    bool LocalTime = true;  // read default: false

    Velorum::Core::ServiceType GetServiceType() const override { return Velorum::Core::ServiceType::Logging; }
    void GetToJson(JSON::Value& out) const override;
    bool SetFromJson(const JSON::Value& in) override;
    bool operator==(const LoggingDriverInfo& other) const;
};

// A per-subscriber test generator.
class GeneratorDriverInfo : public ServiceInfoImpl<GeneratorDriverInfo>
{
public:
    bool Active = false;
    std::wstring ConsumerId;
    media::AudioGeneratorType GeneratorType{};
    // A sine record for types 1 and 2, a plain record for 3 to 5, none otherwise. Shared between copies.
    std::shared_ptr<media::AudioStreamGeneratorInfo> GeneratorInfo;

    Velorum::Core::ServiceType GetServiceType() const override
    {
        return Velorum::Core::ServiceType::Generator;
    }
    // The parameter record's members "StreamFormat", "GainFactor", "BlockSize" and, for a sine record,
    // "Frequency" sit beside "GeneratorType".
    void GetToJson(JSON::Value& out) const override;
    // A present parameter member that does not convert raises JSON::Exception instead of defaulting.
    bool SetFromJson(const JSON::Value& in) override;
    // The tone frequency takes no part.
    bool operator==(const GeneratorDriverInfo& other) const;
};

class AudioMeterInfo : public ServiceInfoImpl<AudioMeterInfo>
{
public:
    Velorum::Core::ServiceType GetServiceType() const override { return Velorum::Core::ServiceType::Meter; }
    bool SetFromJson(const JSON::Value& in) override { return _SetFromJsonLenient(in); }
};

// An RTP peer. Its own members sit in the object "Remote".
class RtpProxyDriverInfo : public ServiceInfoImpl<RtpProxyDriverInfo>
{
public:
    media::AudioCodecType RemoteCodec = media::AudioCodecType::Undefined;
    std::shared_ptr<media::CodecParameters> RemoteCodecParams;  // shared between copies
    uint32_t RemoteRtpDelay = 60;                               // ms; read default 0
    uint32_t RemoteRtpDelayMax = 120;                           // ms; read default 0
    std::wstring RemoteRtpAddress;
    uint32_t RemoteRtpPort = 0;
    std::wstring ListenRtpAddress;
    uint32_t ListenRtpPort = 0;
    std::optional<std::wstring> RemoteRtpAddress2;
    std::optional<uint32_t> RemoteRtpPort2;
    std::optional<std::wstring> ListenRtpAddress2;
    std::optional<uint32_t> ListenRtpPort2;
    uint32_t PayloadType = 0;
    bool RemoteSync = true;

    Velorum::Core::ServiceType GetServiceType() const override
    {
        return Velorum::Core::ServiceType::RtpProxy;
    }
    void GetToJson(JSON::Value& out) const override;
    bool SetFromJson(const JSON::Value& in) override;
    // The four optional second addresses and ports take no part.
    bool operator==(const RtpProxyDriverInfo& other) const;
};

class SharedMemDriverInfo : public ServiceInfoImpl<SharedMemDriverInfo>
{
public:
    Velorum::Core::ServiceType GetServiceType() const override
    {
        return Velorum::Core::ServiceType::SharedMem;
    }
    bool SetFromJson(const JSON::Value& in) override { return _SetFromJsonLenient(in); }
};

class Aes67DriverInfo : public ServiceInfoImpl<Aes67DriverInfo>
{
public:
    Velorum::Core::ServiceType GetServiceType() const override { return Velorum::Core::ServiceType::Aes67; }
    bool SetFromJson(const JSON::Value& in) override { return _SetFromJsonLenient(in); }
};

class SysAudioDriverInfo : public ServiceInfoImpl<SysAudioDriverInfo>
{
public:
    Velorum::Core::ServiceType GetServiceType() const override
    {
        return Velorum::Core::ServiceType::SysAudio;
    }
    bool SetFromJson(const JSON::Value& in) override { return _SetFromJsonLenient(in); }
};

// The link to the servers A and B; the connection part is the object "ServerConnectionInfo".
class VelorumDriverInfo : public ServiceInfoImpl<VelorumDriverInfo>, public Velorum::Core::ConnectionInfo
{
public:
    // The connection part of a new driver: this host at 127.0.0.1 with RTP port 17000, servers at
    // 127.0.0.1 and 127.0.0.3 on TCP port 15352, TLS on.
    VelorumDriverInfo();

    Velorum::Core::ServiceType NestedServiceType = Velorum::Core::ServiceType::Undefined;
    std::wstring NestedServiceId;
    uint32_t RtpProtocolVersion = 5;
    uint32_t RtpSyncProtocolVersion = 1;

    Velorum::Core::ServiceType GetServiceType() const override { return Velorum::Core::ServiceType::Velorum; }
    void GetToJson(JSON::Value& out) const override;
    // False when the connection part fails to read; the four own members are then left as they were.
    bool SetFromJson(const JSON::Value& in) override;
    // NestedServiceType and NestedServiceId take no part.
    bool operator==(const VelorumDriverInfo& other) const;
};

// A driver id with the settings of exactly one driver kind (or none). The kind carries a second copy of
// the id in its common part: InitNew and reading set both, writing emits the kind's.
class DriverInfoVar : public IJsonSerializable
{
public:
    // Alternative index = position in this list.
    using Settings = std::variant<std::monostate, LoggingDriverInfo, GeneratorDriverInfo, AudioMeterInfo,
                                  RtpProxyDriverInfo, SharedMemDriverInfo, Aes67DriverInfo,
                                  SysAudioDriverInfo, VelorumDriverInfo>;

    // An empty record given a new id and the kind's new settings (InitNew).
    explicit DriverInfoVar(Velorum::Core::ServiceType type = Velorum::Core::ServiceType::Undefined);
    DriverInfoVar(const DriverInfoVar&) = default;
    DriverInfoVar& operator=(const DriverInfoVar&) = default;
    ~DriverInfoVar() = default;

    // A new DriverId, the kind's text (empty for a value outside the table), "#" and 8 upper-case
    // hexadecimal digits of a fresh identifier, and new settings of the kind; types without a kind
    // (0, 8, 9, others) get none.
    void InitNew(Velorum::Core::ServiceType type);

    // "DriverId", then the kind's members; out is not cleared first.
    void GetToJson(JSON::Value& out) const override;
    // Fresh settings of the kind "Type" names, read from the same object; the kind's result. A value
    // that is not an object reads as an empty DriverId without settings.
    bool SetFromJson(const JSON::Value& in) override;

    // The kind's service type; Undefined without settings.
    Velorum::Core::ServiceType GetServiceType() const;
    // A copy of the kind's format (codec parameters cloned); empty without settings.
    std::shared_ptr<media::AudioFormat> GetAudioFormatPtr() const;
    // Null without settings.
    const IServiceInfo* GetServiceInfo() const;
    IServiceInfo* GetServiceInfo();

    template <typename T> T* GetIf() { return std::get_if<T>(&_settings); }
    template <typename T> const T* GetIf() const { return std::get_if<T>(&_settings); }
    const Settings& GetSettings() const { return _settings; }
    Settings& GetSettings() { return _settings; }
    // Sets the wrapper's id and the kind's copy.
    void SetDriverId(const std::wstring& id);

    // Same DriverId and kind; the logging, generator, RTP proxy and server-link kinds also by their own
    // comparison.
    bool operator==(const DriverInfoVar& other) const;
    bool operator!=(const DriverInfoVar& other) const { return !(*this == other); }

    std::wstring DriverId;

private:
    Settings _settings;
};

// New settings of the kind with its creation values; the empty alternative for a type without a kind.
DriverInfoVar::Settings MakeDriverSettings(Velorum::Core::ServiceType type);

// How closely CheckDriverInfoJson looks at a JSON form.
enum class DriverJsonCheck
{
    // What makes the reader refuse it: a required member missing, a member whose conversion raises.
    Readable,
    // Also what the reader would quietly replace by its default: a "Type" that names no kind (or none), a
    // required member that is not an object, a count, length, port or version that is not an integer
    // of its range.
    Whole,
};

// The member below path, as the checks name it ("Format" below "[0].Settings" is "[0].Settings.Format").
std::wstring MemberPath(std::wstring_view path, std::wstring_view member);

// The first member of a driver's settings (a "DriverConfig" body, a subscriber's "Settings") that the
// reader refuses or, for Whole, would replace by its default. The error's text names it by its path below
// `path` ("\"Remote.ListenRtpPort\": -1 is not an integer from 0 to 4294967295"); OK when there is
// none. Reading and this check share the kinds' member lists, so that a body passing it reads as written.
ErrInfo CheckDriverInfoJson(const JSON::Value& in, DriverJsonCheck check, std::wstring_view path = {});

}  // namespace quillon
