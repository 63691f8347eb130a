/*
 * Turns driver settings into JSON and back, compares them, and checks a JSON form ahead of reading
 * it. DriverInfoVar holds one kind's settings in a variant: MakeDriverSettings picks the kind from
 * the service type, and GetServiceInfo or std::visit then reaches it. The logging, generator,
 * proxy and link kinds each handle the common part through ServiceInfoImpl before their own
 * members. The driver id lives both in the wrapper and in the kind, and SetDriverId writes both.
 * CheckDriverInfoJson follows the readers member by member and reports the first problem with its
 * path, so a changed reader needs a matching change there.
 */
#include "config/driver_info.h"

#include "common/numbers/random.h"
#include "common/text/text_convert.h"
#include "config/driver_validation.h"
#include "media/codec/audio_format_g726.h"
#include "peer/json_member.h"

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <type_traits>

namespace quillon {

using Velorum::Core::ServiceType;

namespace {

std::wstring Text(const JSON::Value& in, std::wstring_view key, const std::wstring& byDefault = {})
{
    return in.TryGet<std::wstring>(key, byDefault);
}

uint32_t Unsigned(const JSON::Value& in, std::wstring_view key, uint32_t byDefault)
{
    return in.TryGet<unsigned int>(key, byDefault);
}

bool Bool(const JSON::Value& in, std::wstring_view key, bool byDefault)
{
    return in.TryGet<bool>(key, byDefault);
}

// The member when present (also when it is not an object); null when absent or in is no object.
const JSON::Value* Present(const JSON::Value& in, std::wstring_view key)
{
    return in.FindEx(key).second;
}

// The members each kind reads as unsigned numbers, and the objects they sit in.
constexpr std::initializer_list<const wchar_t*> kFormatCounts = {L"SampleFreq", L"NumChans"};
// CheckDriverInfoJson tests these for Whole only. They match the numbers
// RtpProxyDriverInfo::SetFromJson reads from "Remote"; a number added there goes unchecked until
// its name is listed here.
constexpr std::initializer_list<const wchar_t*> kRemoteNumbers = {
    L"PayloadType",   L"RemoteRtpDelay", L"RemoteRtpDelayMax", L"RemoteRtpPort",
    L"ListenRtpPort", L"RemoteRtpPort2", L"ListenRtpPort2"};
constexpr std::initializer_list<const wchar_t*> kServerPorts = {L"SelfRtpPort", L"ServerTcpPortA",
                                                                L"ServerTcpPortB"};

// The kinds whose settings read without a "Format" (they keep the default one).
bool ReadsFormatLeniently(ServiceType type)
{
    // A kind left out of this list has to bring a "Format": CheckDriverInfoJson sends it through
    // RequiredObject, which reports a missing member under either strength of check.
    return type == ServiceType::Meter || type == ServiceType::SharedMem || type == ServiceType::Aes67 ||
           type == ServiceType::SysAudio;
}

bool SameParameters(const std::shared_ptr<media::CodecParameters>& a,
                    const std::shared_ptr<media::CodecParameters>& b)
{
    // Two absent parameter sets count as equal, one absent and one present as different. Past this
    // test both pointers can be dereferenced.
    if (!a || !b) {
        return !a && !b;
    }
    return a->IsEqualTo(*b);
}

}  // namespace

// ---- common part ----

template <typename Kind> void ServiceInfoImpl<Kind>::GetToJson(JSON::Value& out) const
{
    out[L"Type"] = Velorum::Core::ServiceTypeToStr(GetServiceType());
    out[L"DriverId"] = DriverId;
    out[L"AudioFrameLength"] = AudioFrameLength;
    Format.GetToJson(out[L"Format"]);
}

// The strict form: "Format" is read straight into the field with no catch, so whatever that raises
// reaches the caller, with DriverId and AudioFrameLength already overwritten. When the method does
// return, it returns true.
template <typename Kind> bool ServiceInfoImpl<Kind>::SetFromJson(const JSON::Value& in)
{
    DriverId = Text(in, L"DriverId");
    AudioFrameLength = Unsigned(in, L"AudioFrameLength", 1);
    Format.SetFromJson(in[L"Format"]);
    return true;
}

template <typename Kind> bool ServiceInfoImpl<Kind>::_SetFromJsonLenient(const JSON::Value& in)
{
    DriverId = Text(in, L"DriverId");
    AudioFrameLength = Unsigned(in, L"AudioFrameLength", 1);
    const JSON::Value* member = Present(in, L"Format");
    // A "Format" that is absent or of another type, a string for instance, is passed over and the
    // field keeps its value.
    if (member != nullptr && member->Type() == JSON::ObjectType_t::Object) {
        // Read into a local first: if SetFromJson raises halfway, Format has not been touched and
        // can not end up half overwritten.
        media::AudioFormat format;
        try {
            format.SetFromJson(*member);
            Format = format;
        } catch (const std::exception&) {
            // The kind has no use for its format; a broken one keeps the default.
        }
    }
    return true;
}

// The part of equality that the kinds' own operators build on. DriverId takes part, so two records
// with the same settings under different ids are unequal.
template <typename Kind> bool ServiceInfoImpl<Kind>::_CommonEquals(const ServiceInfoImpl& other) const
{
    return GetServiceType() == other.GetServiceType() && DriverId == other.DriverId &&
           AudioFrameLength == other.AudioFrameLength && Format == other.Format;
}

// ---- logging ----

void LoggingDriverInfo::GetToJson(JSON::Value& out) const
{
    ServiceInfoImpl::GetToJson(out);
    out[L"Active"] = Active;
    out[L"ConsumerId"] = ConsumerId;
    out[L"ParentPath"] = ParentPath;
    out[L"AbonentDir"] = AbonentDir;
    out[L"WriteToRootFolder"] = WriteToRootFolder;
    out[L"FilePrefix"] = FilePrefix;
    out[L"LocalTime"] = LocalTime;
}

// Each logging field is assigned whether its member is there or not, with false or an empty text
// for a missing one, so no logging value from an earlier read survives.
bool LoggingDriverInfo::SetFromJson(const JSON::Value& in)
{
    ServiceInfoImpl::SetFromJson(in);
    Active = Bool(in, L"Active", false);
    ConsumerId = Text(in, L"ConsumerId");
    ParentPath = Text(in, L"ParentPath");
    AbonentDir = Text(in, L"AbonentDir");
    WriteToRootFolder = Bool(in, L"WriteToRootFolder", false);
    FilePrefix = Text(in, L"FilePrefix");
    LocalTime = Bool(in, L"LocalTime", false);
    return true;
}

bool LoggingDriverInfo::operator==(const LoggingDriverInfo& other) const
{
    return _CommonEquals(other) && Active == other.Active && ConsumerId == other.ConsumerId &&
           ParentPath == other.ParentPath && AbonentDir == other.AbonentDir &&
           WriteToRootFolder == other.WriteToRootFolder && FilePrefix == other.FilePrefix &&
           LocalTime == other.LocalTime;
}

// ---- generator ----

void GeneratorDriverInfo::GetToJson(JSON::Value& out) const
{
    ServiceInfoImpl::GetToJson(out);
    out[L"Active"] = Active;
    out[L"ConsumerId"] = ConsumerId;
    // Stored as a number, not as a name: the enumerator values are therefore part of the stored
    // form, and renumbering them would change the meaning of records already written.
    out[L"GeneratorType"] = static_cast<uint32_t>(GeneratorType);
    // A type without a parameter record has nothing more to write. SetFromJson mirrors this by
    // returning before it looks at the parameter members.
    if (!GeneratorInfo) {
        return;
    }
    if (GeneratorInfo->format) {
        GeneratorInfo->format->GetToJson(out[L"StreamFormat"]);
    }
    // Widening a float to double is exact, so the cast back to float in SetFromJson can restore
    // the same gain.
    out[L"GainFactor"] = static_cast<double>(GeneratorInfo->gain);
    out[L"BlockSize"] = static_cast<long long>(GeneratorInfo->blockSize);
    // The record's conversion operator is called by name because it is reached through a smart
    // pointer. It gives null when the record is not a tone, and "Frequency" is then left out.
    if (const auto* sine = GeneratorInfo->operator media::SinusToneAudioGeneratorInfo*()) {
        out[L"Frequency"] = sine->frequency;
    }
}

bool GeneratorDriverInfo::SetFromJson(const JSON::Value& in)
{
    ServiceInfoImpl::SetFromJson(in);
    Active = Bool(in, L"Active", false);
    ConsumerId = Text(in, L"ConsumerId");
    GeneratorType = static_cast<media::AudioGeneratorType>(Unsigned(in, L"GeneratorType", 0));

    // Dropped before the type is looked at, so that a record from an earlier read can not stay
    // behind when the new type has none.
    GeneratorInfo.reset();
    // A second pointer to the same record, kept with its derived type: GeneratorInfo only knows
    // the base, and the frequency is set through this one at the end. It stays null for silence
    // and noise.
    std::shared_ptr<media::SinusToneAudioGeneratorInfo> sine;
    switch (GeneratorType) {
    case media::AudioGeneratorType::SinusTone:
    case media::AudioGeneratorType::CroockedSinusTone:
        sine = std::make_shared<media::SinusToneAudioGeneratorInfo>();
        GeneratorInfo = sine;
        break;
    case media::AudioGeneratorType::DigitalZero:
    case media::AudioGeneratorType::WhiteNoise:
    case media::AudioGeneratorType::PinkNoise:
        GeneratorInfo = std::make_shared<media::AudioStreamGeneratorInfo>();
        break;
    // Still a successful read: GeneratorInfo stays null and the parameter members are not looked
    // at, so unreadable ones do no harm here. CheckGeneratorParameters lists the same five types
    // and has to be kept in step with this switch.
    default:
        return true;
    }

    // A present member that does not convert raises: only a missing one takes the default.
    media::AudioFormat format;
    if (const JSON::Value* member = Present(in, L"StreamFormat")) {
        format.SetFromJson(*member);
    }
    // Set even when "StreamFormat" is absent, so after a read a parameter record always has a
    // format, if only the default one.
    GeneratorInfo->format = std::make_shared<media::AudioFormat>(format);
    const JSON::Value* gain = Present(in, L"GainFactor");
    GeneratorInfo->gain = gain ? static_cast<float>(*gain) : 1.0f;
    // Without the member the block size stays as the new record was constructed, unlike the gain,
    // whose default of 1.0 is given here.
    if (const JSON::Value* blockSize = Present(in, L"BlockSize")) {
        GeneratorInfo->blockSize = static_cast<long>(*blockSize);
    }
    const JSON::Value* frequency = Present(in, L"Frequency");
    // Converted for all five types although only the tones keep it: a white noise record with an
    // unreadable "Frequency" raises too. A tone without the member gets 1000.
    const uint32_t hertz = frequency ? static_cast<unsigned int>(*frequency) : 1000u;
    if (sine) {
        sine->frequency = hertz;
    }
    return true;
}

bool GeneratorDriverInfo::operator==(const GeneratorDriverInfo& other) const
{
    if (!_CommonEquals(other) || GeneratorType != other.GeneratorType || ConsumerId != other.ConsumerId ||
        Active != other.Active) {
        return false;
    }
    // Covers types without a parameter record: two such generators are equal once the fields above
    // match, and a missing record never equals a present one.
    if (!GeneratorInfo || !other.GeneratorInfo) {
        return !GeneratorInfo && !other.GeneratorInfo;
    }
    const auto& a = *GeneratorInfo;
    const auto& b = *other.GeneratorInfo;
    // Both formats present or both absent, otherwise unequal; the next test can then dereference
    // both after looking at one.
    if (static_cast<bool>(a.format) != static_cast<bool>(b.format)) {
        return false;
    }
    if (a.format && *a.format != *b.format) {
        return false;
    }
    return a.streamId == b.streamId && a.blockSize == b.blockSize && a.gain == b.gain;
}

// ---- RTP proxy ----

void RtpProxyDriverInfo::GetToJson(JSON::Value& out) const
{
    ServiceInfoImpl::GetToJson(out);
    JSON::Value& remote = out[L"Remote"];
    remote[L"PayloadType"] = PayloadType;
    remote[L"RemoteSync"] = RemoteSync;
    remote[L"RemoteRtpDelay"] = RemoteRtpDelay;
    remote[L"RemoteRtpDelayMax"] = RemoteRtpDelayMax;
    remote[L"RemoteRtpAddress"] = RemoteRtpAddress;
    remote[L"RemoteRtpPort"] = RemoteRtpPort;
    remote[L"RemoteCodec"] = media::AudioCodecTypeToName(RemoteCodec);
    // The optional members are written only when set. Their absence is what SetFromJson turns back
    // into an empty optional, so writing a zero or an empty text instead would lose the
    // difference.
    if (RemoteRtpAddress2) {
        remote[L"RemoteRtpAddress2"] = *RemoteRtpAddress2;
    }
    if (RemoteRtpPort2) {
        remote[L"RemoteRtpPort2"] = *RemoteRtpPort2;
    }
    if (ListenRtpAddress2) {
        remote[L"ListenRtpAddress2"] = *ListenRtpAddress2;
    }
    if (ListenRtpPort2) {
        remote[L"ListenRtpPort2"] = *ListenRtpPort2;
    }
    remote[L"ListenRtpAddress"] = ListenRtpAddress;
    remote[L"ListenRtpPort"] = ListenRtpPort;
    if (RemoteCodecParams) {
        JSON::Value& params = remote[L"RemoteCodecParams"];
        // Makes the member an object before the codec fills it, so it does not depend on the
        // parameters writing any member of their own.
        params.SetTypeObject();
        RemoteCodecParams->GetToJson(params);
    }
}

bool RtpProxyDriverInfo::SetFromJson(const JSON::Value& in)
{
    ServiceInfoImpl::SetFromJson(in);
    const JSON::Value& remote = in[L"Remote"];
    PayloadType = Unsigned(remote, L"PayloadType", 0);
    RemoteSync = Bool(remote, L"RemoteSync", true);
    RemoteRtpDelay = Unsigned(remote, L"RemoteRtpDelay", 0);
    RemoteRtpDelayMax = Unsigned(remote, L"RemoteRtpDelayMax", 0);
    RemoteRtpAddress = Text(remote, L"RemoteRtpAddress");
    RemoteRtpPort = Unsigned(remote, L"RemoteRtpPort", 0);
    ListenRtpAddress = Text(remote, L"ListenRtpAddress");
    ListenRtpPort = Unsigned(remote, L"ListenRtpPort", 0);
    RemoteRtpAddress2 = Velorum::Core::ReadOptionalText(remote, L"RemoteRtpAddress2");
    ListenRtpAddress2 = Velorum::Core::ReadOptionalText(remote, L"ListenRtpAddress2");
    RemoteRtpPort2 = Velorum::Core::ReadOptionalMember<unsigned int>(remote, L"RemoteRtpPort2");
    ListenRtpPort2 = Velorum::Core::ReadOptionalMember<unsigned int>(remote, L"ListenRtpPort2");
    // Has to be read before "RemoteCodecParams", since the codec decides which parameter class is
    // created. An absent name falls back to the name of Undefined and goes through the same
    // lookup.
    RemoteCodec = media::AudioCodecNameToType(
        Text(remote, L"RemoteCodec", media::AudioCodecTypeToName(media::AudioCodecType::Undefined)));

    // Cleared first, so parameters of a previously read codec can not stay beside the new one.
    // They also stay empty when the member is absent or CreateCodecParameters gives nothing for
    // the codec.
    RemoteCodecParams.reset();
    if (const JSON::Value* member = Present(remote, L"RemoteCodecParams")) {
        if (auto params = media::AudioFormat::CreateCodecParameters(RemoteCodec)) {
            // Read before being stored: if this raises, RemoteCodecParams is still empty and does
            // not hold a partly filled object.
            params->SetFromJson(*member);
            RemoteCodecParams = std::move(params);
        }
    }
    return true;
}

bool RtpProxyDriverInfo::operator==(const RtpProxyDriverInfo& other) const
{
    return _CommonEquals(other) && RemoteCodec == other.RemoteCodec &&
           SameParameters(RemoteCodecParams, other.RemoteCodecParams) && RemoteSync == other.RemoteSync &&
           RemoteRtpAddress == other.RemoteRtpAddress && RemoteRtpPort == other.RemoteRtpPort &&
           ListenRtpAddress == other.ListenRtpAddress && ListenRtpPort == other.ListenRtpPort &&
           RemoteRtpDelay == other.RemoteRtpDelay && RemoteRtpDelayMax == other.RemoteRtpDelayMax &&
           PayloadType == other.PayloadType;
}

// ---- server link ----

VelorumDriverInfo::VelorumDriverInfo()
{
    // The fields set here belong to the ConnectionInfo base. Servers A and B share port 15352 and
    // are told apart by their different loopback addresses.
    SelfIpAddr1 = L"127.0.0.1";
    SelfRtpPort = 17000;
    ServerIpAddrA1 = L"127.0.0.1";
    ServerTcpPortA = 15352;
    ServerIpAddrB1 = L"127.0.0.3";
    ServerTcpPortB = 15352;
    ServerSecureTcpA = true;
    ServerSecureTcpB = true;
}

void VelorumDriverInfo::GetToJson(JSON::Value& out) const
{
    ServiceInfoImpl::GetToJson(out);
    ConnectionInfo::GetToJson(out[L"ServerConnectionInfo"]);
    out[L"NestedServiceType"] = Velorum::Core::ServiceTypeToStr(NestedServiceType);
    out[L"NestedServiceId"] = NestedServiceId;
    out[L"RtpProtocolVersion"] = RtpProtocolVersion;
    out[L"RtpSyncProtocolVersion"] = RtpSyncProtocolVersion;
}

bool VelorumDriverInfo::SetFromJson(const JSON::Value& in)
{
    if (!ServiceInfoImpl::SetFromJson(in)) {
        return false;
    }
    // A refusal here leaves the record mixed: the common part is already new, while the nested
    // service and the protocol versions below still have their old values. A caller that gets
    // false should not use the record.
    if (!ConnectionInfo::SetFromJson(in[L"ServerConnectionInfo"])) {
        return false;
    }
    NestedServiceType = Velorum::Core::StrToServiceType(Text(in, L"NestedServiceType", L"Undefined"));
    NestedServiceId = Text(in, L"NestedServiceId");
    RtpProtocolVersion = Unsigned(in, L"RtpProtocolVersion", 5);
    RtpSyncProtocolVersion = Unsigned(in, L"RtpSyncProtocolVersion", 1);
    return true;
}

bool VelorumDriverInfo::operator==(const VelorumDriverInfo& other) const
{
    return _CommonEquals(other) &&
           static_cast<const ConnectionInfo&>(*this) == static_cast<const ConnectionInfo&>(other) &&
           RtpProtocolVersion == other.RtpProtocolVersion &&
           RtpSyncProtocolVersion == other.RtpSyncProtocolVersion;
}

// The template's member functions are defined in this source file, so other translation units can
// only link to the instantiations made here. A new kind built on ServiceInfoImpl needs its own
// line, or its common part fails to link.
template class ServiceInfoImpl<LoggingDriverInfo>;
template class ServiceInfoImpl<GeneratorDriverInfo>;
template class ServiceInfoImpl<AudioMeterInfo>;
template class ServiceInfoImpl<RtpProxyDriverInfo>;
template class ServiceInfoImpl<SharedMemDriverInfo>;
template class ServiceInfoImpl<Aes67DriverInfo>;
template class ServiceInfoImpl<SysAudioDriverInfo>;
template class ServiceInfoImpl<VelorumDriverInfo>;

// ---- the wrapper ----

DriverInfoVar::Settings MakeDriverSettings(ServiceType type)
{
    switch (type) {
    case ServiceType::Logging:
        return LoggingDriverInfo();
    case ServiceType::Generator:
        return GeneratorDriverInfo();
    case ServiceType::RtpProxy:
        return RtpProxyDriverInfo();
    case ServiceType::SharedMem:
        return SharedMemDriverInfo();
    case ServiceType::Aes67:
        return Aes67DriverInfo();
    case ServiceType::SysAudio:
        return SysAudioDriverInfo();
    case ServiceType::Velorum:
        return VelorumDriverInfo();
    case ServiceType::Meter:
        return AudioMeterInfo();
    // std::monostate stands for "no kind". DriverInfoVar then has a null GetServiceInfo, and
    // CheckDriverInfoJson uses the same result to recognise a type that is not a driver kind.
    default:
        return std::monostate();
    }
}

DriverInfoVar::DriverInfoVar(ServiceType type)
{
    InitNew(type);
}

// Throws away the current settings and starts a record of the given type under a new id, made of
// the type's name, "#" and a random hash. The order matters: replacing _settings also replaces the
// kind's copy of the id, so SetDriverId has to come last to fill it in.
void DriverInfoVar::InitNew(ServiceType type)
{
    DriverId =
        Velorum::Core::ServiceTypeToStr(type) + L"#" + Random::UUIDdata::MakeNewHash32(nullptr, nullptr);
    _settings = MakeDriverSettings(type);
    SetDriverId(DriverId);
}

void DriverInfoVar::SetDriverId(const std::wstring& id)
{
    // InitNew passes this very field as id, so the assignment may be to itself, which std::wstring
    // allows.
    DriverId = id;
    std::visit(
        [&](auto& kind) {
            // std::monostate has no DriverId, and the discarded branch is not compiled for it; a
            // plain if would not build.
            if constexpr (!std::is_same_v<std::decay_t<decltype(kind)>, std::monostate>) {
                kind.DriverId = id;
            }
        },
        _settings);
}

void DriverInfoVar::GetToJson(JSON::Value& out) const
{
    // Without a kind this is the only member written. With one, the kind writes "DriverId" again
    // from its own copy, which is the value that stays, so the two copies have to agree.
    out[L"DriverId"] = DriverId;
    if (const IServiceInfo* info = GetServiceInfo()) {
        info->GetToJson(out);
    }
}

// Replaces the kind as well as the values. The type name selects a default-constructed kind, which
// then reads the whole object, its own "DriverId" included. An absent or unknown "Type" succeeds
// with the id alone and no settings; exceptions from the kind's reader pass through, and by then
// the old settings are gone.
bool DriverInfoVar::SetFromJson(const JSON::Value& in)
{
    DriverId = Text(in, L"DriverId");
    const ServiceType type = Velorum::Core::StrToServiceType(Text(in, L"Type", L"Undefined"));
    _settings = MakeDriverSettings(type);
    IServiceInfo* info = GetServiceInfo();
    return info == nullptr || info->SetFromJson(in);
}

// The pointer leads into _settings, so it must not be kept across InitNew, SetFromJson or an
// assignment, which can replace the kind it points to. It is null when there is no kind.
const IServiceInfo* DriverInfoVar::GetServiceInfo() const
{
    // The return type is spelled out because std::visit needs the same one for each alternative,
    // and the branches would otherwise give nullptr and pointers to different classes.
    return std::visit(
        [](const auto& kind) -> const IServiceInfo* {
            if constexpr (std::is_same_v<std::decay_t<decltype(kind)>, std::monostate>) {
                return nullptr;
            } else {
                return &kind;
            }
        },
        _settings);
}

IServiceInfo* DriverInfoVar::GetServiceInfo()
{
    // Reuses the const overload. Casting const away is allowed here because this overload is only
    // reached through a non-const object.
    return const_cast<IServiceInfo*>(static_cast<const DriverInfoVar&>(*this).GetServiceInfo());
}

ServiceType DriverInfoVar::GetServiceType() const
{
    const IServiceInfo* info = GetServiceInfo();
    return info ? info->GetServiceType() : ServiceType::Undefined;
}

std::shared_ptr<media::AudioFormat> DriverInfoVar::GetAudioFormatPtr() const
{
    return std::visit(
        [](const auto& kind) -> std::shared_ptr<media::AudioFormat> {
            if constexpr (std::is_same_v<std::decay_t<decltype(kind)>, std::monostate>) {
                return nullptr;
            } else {
                // The caller gets a clone and not a pointer into _settings, so it can hold the
                // format after the settings have changed.
                return kind.Format.Clone();
            }
        },
        _settings);
}

// ---- checking a JSON form ----

std::wstring MemberPath(std::wstring_view path, std::wstring_view member)
{
    // "Remote" and "RemoteCodec" give "Remote.RemoteCodec"; an empty path gives the member alone,
    // so top-level members carry no leading dot.
    std::wstring joined(path);
    if (!joined.empty()) {
        joined += L'.';
    }
    return joined.append(member);
}

namespace {

// The value as the body wrote it, cut short: it goes into an answer and a log line.
std::wstring Shown(const JSON::Value& value)
{
    constexpr size_t kLongest = 40;
    std::wstring text;
    try {
        value.GetString(text);
    } catch (const std::exception&) {
        text = L"?";
    }
    // A text of 41 characters becomes its first 40 and "...", 43 in all; one of exactly 40 is left
    // as it is.
    if (text.size() > kLongest) {
        text.resize(kLongest);
        text += L"...";
    }
    return text;
}

// Tries the conversion and drops the result, so the answer is the JSON value's own. T therefore
// has to be the type the reader converts to.
template <typename T> bool Converts(const JSON::Value& value)
{
    try {
        (void)static_cast<T>(value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Checks the listed members that are present in object (an object already) and read as T.
template <typename T>
bool CheckNumbers(ErrInfo& result, const JSON::Value& object, std::wstring_view path,
                  std::initializer_list<const wchar_t*> members, const wchar_t* range)
{
    // Stops at the first member that does not convert, so result holds one message. Absent members
    // pass, as the readers have defaults for them.
    for (const wchar_t* member : members) {
        const JSON::Value* value = Present(object, member);
        if (value != nullptr && !Converts<T>(*value)) {
            result.StrError(L"\"" + MemberPath(path, member) + L"\": " + Shown(*value) + L" is not " + range);
            return false;
        }
    }
    return true;
}

// These texts only word the message. The limit itself comes from the T given to CheckNumbers, so
// the two have to be changed together.
constexpr wchar_t kUnsignedRange[] = L"an integer from 0 to 4294967295";
constexpr wchar_t kPortRange[] = L"an integer from 0 to 65535";

// A member the kind can not do without: present, and for Whole an object.
const JSON::Value* RequiredObject(ErrInfo& result, const JSON::Value& in, std::wstring_view path,
                                  const wchar_t* member, DriverJsonCheck check)
{
    const JSON::Value* value = Present(in, member);
    if (value == nullptr) {
        result.StrError(L"\"" + MemberPath(path, member) + L"\" is missing");
        return nullptr;
    }
    // For the weaker check a member of the wrong type gives null with no error set. Callers
    // therefore can not take null for a refusal and have to ask result as well.
    if (!value->IsObject()) {
        if (check == DriverJsonCheck::Whole) {
            result.StrError(L"\"" + MemberPath(path, member) + L"\": " + Shown(*value) +
                            L" is not an object");
        }
        return nullptr;
    }
    return value;
}

// The generator's parameter members raise when present but unreadable; they are read for the types
// that have a parameter record only.
bool CheckGeneratorParameters(ErrInfo& result, const JSON::Value& in, std::wstring_view path)
{
    // An absent "GeneratorType" counts as 0, just as in the reader, so both take the same branch.
    switch (static_cast<media::AudioGeneratorType>(Unsigned(in, L"GeneratorType", 0))) {
    case media::AudioGeneratorType::SinusTone:
    case media::AudioGeneratorType::CroockedSinusTone:
    case media::AudioGeneratorType::DigitalZero:
    case media::AudioGeneratorType::WhiteNoise:
    case media::AudioGeneratorType::PinkNoise:
        break;
    default:
        return true;
    }
    // Each converter matches the cast in GeneratorDriverInfo::SetFromJson: float, long and
    // unsigned int. All three are tested for each of the five types because the reader converts
    // them for each, "Frequency" of a noise included.
    const struct
    {
        const wchar_t* member;
        bool (*converts)(const JSON::Value&);
        const wchar_t* what;
    } members[] = {
        {L"GainFactor", Converts<float>, L"a number"},
        {L"BlockSize", Converts<long>, L"an integer"},
        {L"Frequency", Converts<unsigned int>, kUnsignedRange},
    };
    if (const JSON::Value* stream = Present(in, L"StreamFormat"); stream != nullptr && !stream->IsObject()) {
        result.StrError(L"\"" + MemberPath(path, L"StreamFormat") + L"\": " + Shown(*stream) +
                        L" is not an object");
        return false;
    }
    for (const auto& m : members) {
        const JSON::Value* value = Present(in, m.member);
        if (value != nullptr && !m.converts(*value)) {
            result.StrError(L"\"" + MemberPath(path, m.member) + L"\": " + Shown(*value) + L" is not " +
                            m.what);
            return false;
        }
    }
    return true;
}

// A name member the reader looks up in a table, taking its default for a name the table lacks: a present
// member must be a name of the table.
bool CheckName(ErrInfo& result, const JSON::Value& object, std::wstring_view path, const wchar_t* member,
               bool (*known)(const std::wstring&), const wchar_t* what, std::wstring (*names)())
{
    const JSON::Value* value = Present(object, member);
    if (value == nullptr) {
        return true;
    }
    // The type is tested first so that the conversion to a string reference is only made on a
    // string.
    if (value->Type() == JSON::ObjectType_t::String && known(static_cast<const std::wstring&>(*value))) {
        return true;
    }
    result.StrError(L"\"" + MemberPath(path, member) + L"\": " + Shown(*value) + L" is not " + what +
                    L"; the names are " + names());
    return false;
}

bool IsCodecName(const std::wstring& name)
{
    // The lookup answers Undefined both for that codec's own name and for a name it lacks.
    // Comparing with the name first tells the two apart, so a written-out Undefined is accepted
    // and a misspelt codec is not.
    return name == media::AudioCodecTypeToName(media::AudioCodecType::Undefined) ||
           media::AudioCodecNameToType(name) != media::AudioCodecType::Undefined;
}

bool IsServiceTypeName(const std::wstring& name)
{
    return name == L"Undefined" || Velorum::Core::StrToServiceType(name) != ServiceType::Undefined;
}

// A format object's counts and codec name.
bool CheckFormatJson(ErrInfo& result, const JSON::Value& format, const std::wstring& path)
{
    return CheckNumbers<unsigned int>(result, format, path, kFormatCounts, kUnsignedRange) &&
           CheckName(result, format, path, L"CodecType", IsCodecName, L"a codec name", CodecNamesText);
}

// An RTP proxy's "RemoteCodecParams": parameters of a codec the proxy does not carry never matter (and the
// readers of some refuse an empty object), so that codec is what is refused; G.726 members the reader
// would replace by their defaults (a value of another type, a name the tables lack) are refused for
// Whole.
bool CheckRemoteCodecParams(ErrInfo& result, const JSON::Value& remote, std::wstring_view path, bool whole)
{
    const JSON::Value* params = Present(remote, L"RemoteCodecParams");
    if (params == nullptr) {
        return true;
    }
    const media::AudioCodecType codec = media::AudioCodecNameToType(
        Text(remote, L"RemoteCodec", media::AudioCodecTypeToName(media::AudioCodecType::Undefined)));
    if (!whole) {
        // Only what makes the reader refuse the record.
        try {
            // A trial read into a throwaway object, with the same calls the proxy's reader makes.
            // A codec without a parameter class has nothing to read and passes.
            if (auto read = media::AudioFormat::CreateCodecParameters(codec)) {
                read->SetFromJson(*params);
            }
            return true;
        } catch (const std::exception& e) {
            // A codec the proxy carries is refused for its parameters. For another codec the
            // exception is dropped and control falls out of this block to the next test, which
            // then reports the codec instead.
            if (RtpProxyCodecs().contains(codec)) {
                result.StrError(L"\"" + MemberPath(path, L"RemoteCodecParams") +
                                L"\": the parameters can not be read: " + text::UTF8_UTF16(e.what()));
                return false;
            }
        }
    }
    if (!RtpProxyCodecs().contains(codec)) {
        result.StrError(L"\"" + MemberPath(path, L"RemoteCodec") + L"\": " + RtpProxyCodecRefusal(codec));
        return false;
    }
    if (codec != media::AudioCodecType::G726) {
        return true;
    }
    const std::wstring member = MemberPath(path, L"RemoteCodecParams");
    if (!params->IsObject()) {
        result.StrError(L"\"" + member + L"\": " + Shown(*params) + L" is not an object");
        return false;
    }
    // An empty name means that nothing was found. Otherwise it has to name a member that params
    // holds, because its value is looked up again and dereferenced for the message.
    if (const auto [name, why] = media::G726AudioCodecParametersData::FirstUnreadMember(*params);
        !name.empty()) {
        result.StrError(L"\"" + MemberPath(member, name) + L"\": " + Shown(*params->FindEx(name).second) +
                        L" " + why);
        return false;
    }
    return true;
}

}  // namespace

// Whole also refuses values that the reader would pass over; the weaker check is about what stops
// the read. The helpers put their message into result and return false only to end the checking
// early, so a call whose answer is ignored still has its error returned. With path "Settings", a
// proxy port that does not convert is named as "Settings.Remote.RemoteRtpPort".
ErrInfo CheckDriverInfoJson(const JSON::Value& in, DriverJsonCheck check, std::wstring_view path)
{
    ErrInfo result("CheckDriverInfoJson", __FILE__, __LINE__);
    const bool whole = check == DriverJsonCheck::Whole;
    if (!in.IsObject()) {
        // Read as settings without a kind.
        if (whole) {
            result.StrError(path.empty() ? std::wstring(L"The body is not a JSON object")
                                         : L"\"" + std::wstring(path) + L"\" is not an object");
        }
        return result;
    }
    const JSON::Value* typeMember = Present(in, L"Type");
    const ServiceType type = Velorum::Core::StrToServiceType(Text(in, L"Type", L"Undefined"));
    // Builds default settings just to see whether the type has a kind, so this test can not drift
    // from what MakeDriverSettings supports.
    if (std::holds_alternative<std::monostate>(MakeDriverSettings(type))) {
        if (!whole) {
            return result;  // read as settings without a kind
        }
        const std::wstring member = L"\"" + MemberPath(path, L"Type") + L"\"";
        if (typeMember == nullptr) {
            return result.StrError(member + L" is missing");
        }
        return result.StrError(member + L": " + Shown(*typeMember) + L" is not a driver kind");
    }
    if (whole && !CheckNumbers<unsigned int>(result, in, path, {L"AudioFrameLength"}, kUnsignedRange)) {
        return result;
    }
    const JSON::Value* format = nullptr;
    if (ReadsFormatLeniently(type)) {
        const JSON::Value* member = Present(in, L"Format");
        // For these kinds a "Format" that is no object is treated as absent, even for Whole,
        // because the lenient reader skips it too.
        format = member != nullptr && member->IsObject() ? member : nullptr;
    } else if ((format = RequiredObject(result, in, path, L"Format", check)) == nullptr && !result.IsOk()) {
        return result;
    }
    // format can still be null here: a lenient kind may have none, and the weaker check lets a
    // "Format" of the wrong type through without an error.
    if (whole && format != nullptr && !CheckFormatJson(result, *format, MemberPath(path, L"Format"))) {
        return result;
    }
    switch (type) {
    case ServiceType::RtpProxy:
        if (const JSON::Value* remote = RequiredObject(result, in, path, L"Remote", check)) {
            const std::wstring remotePath = MemberPath(path, L"Remote");
            // The weaker check skips the numbers and the codec name and goes straight to the
            // parameters. For Whole the name has to pass first, so that a misspelt codec is
            // reported as such and not as one the proxy does not carry.
            if (!whole ||
                (CheckNumbers<unsigned int>(result, *remote, remotePath, kRemoteNumbers, kUnsignedRange) &&
                 CheckName(result, *remote, remotePath, L"RemoteCodec", IsCodecName, L"a codec name",
                           CodecNamesText))) {
                CheckRemoteCodecParams(result, *remote, remotePath, whole);
            }
        }
        break;
    case ServiceType::Velorum:
        if (const JSON::Value* server = RequiredObject(result, in, path, L"ServerConnectionInfo", check)) {
            // The server link's ports, versions and nested type are tested for Whole only. The
            // weaker check asks no more of this kind than that "ServerConnectionInfo" is present.
            if (whole &&
                CheckNumbers<unsigned short>(result, *server, MemberPath(path, L"ServerConnectionInfo"),
                                             kServerPorts, kPortRange)) {
                if (CheckNumbers<unsigned int>(result, in, path,
                                               {L"RtpProtocolVersion", L"RtpSyncProtocolVersion"},
                                               kUnsignedRange)) {
                    CheckName(result, in, path, L"NestedServiceType", IsServiceTypeName, L"a service type",
                              ServiceTypeNamesText);
                }
            }
        }
        break;
    case ServiceType::Generator:
        if (!whole || CheckNumbers<unsigned int>(result, in, path, {L"GeneratorType"}, kUnsignedRange)) {
            // The parameters are tested under both strengths because the reader raises on them;
            // the members inside "StreamFormat" are looked into for Whole only.
            if (CheckGeneratorParameters(result, in, path) && whole) {
                const JSON::Value* stream = Present(in, L"StreamFormat");
                if (stream != nullptr && stream->IsObject()) {
                    CheckFormatJson(result, *stream, MemberPath(path, L"StreamFormat"));
                }
            }
        }
        break;
    default:
        break;
    }
    return result;
}

bool DriverInfoVar::operator==(const DriverInfoVar& other) const
{
    // The index test is what lets std::get below take the same alternative from other without
    // throwing.
    if (DriverId != other.DriverId || _settings.index() != other._settings.index()) {
        return false;
    }
    return std::visit(
        [&](const auto& kind) {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, LoggingDriverInfo> ||
                          std::is_same_v<Kind, GeneratorDriverInfo> ||
                          std::is_same_v<Kind, RtpProxyDriverInfo> ||
                          std::is_same_v<Kind, VelorumDriverInfo>) {
                return kind == std::get<Kind>(other._settings);
            } else {
                return true;
            }
        },
        _settings);
}

}  // namespace quillon
