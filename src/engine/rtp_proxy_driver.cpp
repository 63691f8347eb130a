#include "engine/rtp_proxy_driver.h"

#include "codecs/audio_decoder_factory.h"
#include "codecs/audio_encoder_factory.h"
#include "common/debug_log.h"
#include "common/text/string_format.h"
#include "common/text/text_convert.h"
#include "config/driver_addresses.h"
#include "core/service_brain.h"
#include "engine/engine_error.h"
#include "engine/messages/rtp_input_stream_events.h"
#include "media/codec/audio_format_g726.h"
#include "media/formats/audio_format.h"
#include "media/library_init.h"
#include "net/net_manager_interfaces.h"
#include "net/sock_addr.h"
#include "rtp/rtp_io.h"
#include "rtp/rtp_io_info.h"
#include "rtpio/rtp_io_factory.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

namespace quillon {

using media::AudioCodecType;

const std::set<AudioCodecType> _supportedRtpProxyCodecs = RtpProxyCodecs();

namespace {

// The PCM layout table the blocks are built from is filled by the media library.
const media::impl::LibraryInitTerm rtpProxyDriverLibraryInitTerm;

constexpr uint32_t kRtpHeaderBytes = 12;
constexpr uint32_t kMaxRtpPacketBytes = 1472;
constexpr uint32_t kG726SampleRate = 8000;

bool IsAcceptedPayloadType(uint32_t type)
{
    return type == 80 || type == 81 || (type >= 96 && type <= 107);
}

// The types a PCM stream takes in place of its format's own (80): the dynamic ones a peer agrees for L16 or
// L24. A static type names a codec and format of its own (8 PCMA, 9 G.722, 81 Opus here), or none.
bool IsDynamicPayloadType(uint32_t type)
{
    return type >= 96 && type <= 107;
}

bool IsUsablePort(uint32_t port)
{
    return port >= 1 && port <= 65535;
}

// The first endpoint or frame-length setting Init can not do without: the member and Init's text; an
// empty member when there is none. Shared by Init and Validate, so that what the check passes, Init takes.
std::pair<std::wstring, std::wstring> FirstUnsetRtpSetting(const RtpProxyDriverInfo& info)
{
    constexpr wchar_t kListen[] = L"Listen address or port is not set";
    constexpr wchar_t kRemote[] = L"Remote address or port is not set";
    // A port that is set but no port at all is told apart from one that is not set.
    const auto portFault = [](uint32_t port, const wchar_t* unset) -> std::wstring {
        return port == 0 ? std::wstring(unset)
                         : wstring_format(L"Port %u is out of range: a port is from 1 to 65535", port);
    };
    if (info.ListenRtpAddress.empty()) {
        return {L"Remote.ListenRtpAddress", kListen};
    }
    if (!IsUsablePort(info.ListenRtpPort)) {
        return {L"Remote.ListenRtpPort", portFault(info.ListenRtpPort, kListen)};
    }
    if (info.RemoteRtpAddress.empty()) {
        return {L"Remote.RemoteRtpAddress", kRemote};
    }
    if (!IsUsablePort(info.RemoteRtpPort)) {
        return {L"Remote.RemoteRtpPort", portFault(info.RemoteRtpPort, kRemote)};
    }
    for (const auto& [member, port] : {std::pair{L"Remote.ListenRtpPort2", info.ListenRtpPort2},
                                       std::pair{L"Remote.RemoteRtpPort2", info.RemoteRtpPort2}}) {
        if (port && *port > 65535) {
            return {member, portFault(*port, L"")};
        }
    }
    if (info.AudioFrameLength == 0) {
        return {L"AudioFrameLength", L"Audio frame length is not set"};
    }
    return {};
}

// Corrects the G.726 part of the copy; false when the settings cannot be used, with the member at fault.
bool ValidateG726(RtpProxyDriverInfo& copy, ErrInfo& messages, std::wstring& member)
{
    if (copy.Format.GetCodecType() != AudioCodecType::PCM32Float) {
        copy.Format.SetCodecType(AudioCodecType::PCM32Float);
        messages.AddError(
            L"Main driver format set to PCM32Float due to limitations of Soxr RtpStretchBuffer");
    }
    if (!copy.RemoteCodecParams) {
        copy.RemoteCodecParams = media::AudioFormat::CreateCodecParameters(AudioCodecType::G726);
        messages.AddError(L"Additional remote codec parameters are missing, default parameters added");
    } else {
        // The settings object shares its parameters with the caller's: correct a copy of them.
        copy.RemoteCodecParams = copy.RemoteCodecParams->Clone();
    }
    auto* g726 = copy.RemoteCodecParams
                     ? static_cast<media::G726AudioCodecParameters*>(*copy.RemoteCodecParams)
                     : nullptr;
    if (g726 == nullptr) {
        auto created = std::make_shared<media::G726AudioCodecParameters>();
        g726 = created.get();
        copy.RemoteCodecParams = std::move(created);
        messages.AddError(L"Missing extended codec parameters: default set created.");
    }
    // The reader gives 0 for a text that names no rate or coding, which the codec refuses: a text the
    // client sent, so it is refused and not replaced by a default.
    // The refusal's text alone: the repairs made before it would never be made.
    const auto refuse = [&messages, &member](const wchar_t* name, const std::wstring& text) {
        messages = ErrInfo();
        messages.AddError(text);
        member = std::wstring(L"Remote.RemoteCodecParams.") + name;
        return false;
    };
    if (g726->GetBitrate() == 0) {
        return refuse(L"Bitrate", L"names no G.726 bit rate; the rates are 16Kbit_s, 24Kbit_s, 32Kbit_s and "
                                  L"40Kbit_s");
    }
    const g726::EncodingType encoding = g726->GetEncoding();
    if (encoding != g726::EncodingType::Linear && encoding != g726::EncodingType::Ulaw &&
        encoding != g726::EncodingType::Alow) {
        return refuse(L"Encoding", L"names no sample coding; the codings are Linear, Ulaw and Alow");
    }
    if (copy.Format.GetSampleFrequency() != kG726SampleRate) {
        copy.Format.SetSampleFrequency(kG726SampleRate);
        messages.AddError(L"Driver sampling rate is set to 8000 due to G.726 codec limitations.");
    }
    const unsigned frameSamples = g726->GetFrameSizeSamples();
    if (frameSamples == 0) {
        return refuse(L"FrameSizeSamples", L"0 samples (or none given) is no G.726 frame: a packet carries "
                                           L"one frame of at least 1 sample");
    }
    if (!g726->IsValidFrameSize(frameSamples)) {
        return refuse(L"FrameSizeSamples",
                      wstring_format(L"G.726 frame of %u samples does not fill whole bytes.", frameSamples));
    }
    if (copy.Format.GetNumberOfChannels() != 1) {
        copy.Format.SetNumberOfChannels(1);
        messages.AddError(L"Rtp codec's number of channels set to 1.");
    }
    // The stream carries the channel count just set, not the one configured.
    const uint64_t channels = copy.Format.GetNumberOfChannels();
    const uint64_t packetBytes =
        uint64_t{g726->GetBitrate() / kG726SampleRate} * frameSamples * channels / 8 + kRtpHeaderBytes;
    if (packetBytes > kMaxRtpPacketBytes) {
        const uint64_t lengthFrames = media::FramesFromMilliseconds(copy.AudioFrameLength, kG726SampleRate);
        // The stream has one channel: only the frame can make the packet smaller.
        return refuse(L"FrameSizeSamples",
                      wstring_format(L"RTP packet size %llu exceeds max packet size: decrease number of "
                                     L"channels [%llu] or packet frame size [%llu].",
                                     static_cast<unsigned long long>(packetBytes),
                                     static_cast<unsigned long long>(channels),
                                     static_cast<unsigned long long>(lengthFrames)));
    }
    return true;
}

// The format of the RTP stream: the remote codec at the driver's rate and channel count.
media::AudioFormat RtpStreamFormat(const RtpProxyDriverInfo& info)
{
    media::AudioFormat stream;
    stream.Setup(info.RemoteCodec, info.Format.GetSampleFrequency(), info.Format.GetNumberOfChannels(),
                 info.RemoteCodecParams ? info.RemoteCodecParams->Clone() : nullptr);
    return stream;
}

// The stream's own codec set up both ways as the transceiver will set it up; the text of the first
// refusal, empty when both take the format. The checks before name the member; this catches the rest.
std::wstring RtpCodecRefusal(const media::AudioFormat& stream)
{
    const std::wstring name = media::AudioCodecTypeToName(stream.GetCodecType());
    const auto encoder = media::CreateAudioStreamEncoderSync(stream.GetCodecType());
    if (!encoder || !encoder->Setup(stream)) {
        return L"the " + name + L" encoder refuses these parameters";
    }
    if (const auto frame = encoder->GetFrameSize(); !frame || *frame <= 0) {
        return L"the " + name + L" encoder has no frame size with these parameters";
    }
    const auto decoder = media::CreateAudioStreamDecoderSync(stream.GetCodecType());
    if (!decoder || !decoder->Setup(stream)) {
        return L"the " + name + L" decoder refuses these parameters";
    }
    return {};
}

// The receiver logs an input socket it could not open and carries on without it; a driver whose listen
// port another socket holds would run deaf, so the port is tried first.
ErrInfo ProbeListenAddress(const Network::SockAddr& addr)
{
    if (!addr.IsSet()) {
        return ErrInfo();
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return ErrInfo();  // the receiver reports what keeps it from making sockets
    }
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(static_cast<const sockaddr_in*>(addr)),
                             sizeof(sockaddr_in));
    const int code = errno;
    ::close(fd);
    if (bound == 0) {
        return ErrInfo();
    }
    return EngineFailure("Init", wstring_format(L"Can't listen for RTP at %ls: %ls", addr.ToString().c_str(),
                                                text::UTF8_UTF16(std::strerror(code)).c_str()));
}

}  // namespace

RtpProxyDriver::RtpProxyDriver(Core::IServiceBrain& brain, Network::INetManager& netManager)
    : RtpProxyDriver(brain, Network::RtpIoFactory::CreateRtpStretchTransceiver(brain.GetMetrics(), netManager,
                                                                               std::wstring()))
{}

RtpProxyDriver::RtpProxyDriver(Core::IServiceBrain& brain, std::shared_ptr<Network::IRtpIo> rtpIo)
    : AudioDriver<RtpProxyDriverInfo>(brain), _rtpIo(std::move(rtpIo))
{
    if (_log) {
        _log->LogRecord(_logPrefix + L"Created", 1);
    }
}

RtpProxyDriver::~RtpProxyDriver()
{
    RtpProxyDriver::Stop().Silent();
    _AbandonOpening();
    _rtpIo.reset();
    if (_log) {
        _log->LogRecord(_logPrefix + L"Destroyed", 1);
    }
}

DriverValidationInfo<RtpProxyDriverInfo> RtpProxyDriver::Validate(const RtpProxyDriverInfo& info,
                                                                  const DriverCheckOptions& options)
{
    DriverValidationInfo<RtpProxyDriverInfo> outcome;
    ErrInfo& messages = outcome.result;
    // The refusal's text alone: the repairs made before it would never be made.
    const auto refuse = [&outcome](const wchar_t* member, const std::wstring& text) {
        outcome.result = ErrInfo();
        outcome.result.AddError(text);
        outcome.unusable = true;
        outcome.member = member;
        return outcome;
    };
    if (!_supportedRtpProxyCodecs.contains(info.RemoteCodec)) {
        return refuse(L"Remote.RemoteCodec", RtpProxyCodecRefusal(info.RemoteCodec));
    }
    // Init would refuse these: the driver could never start.
    if (const auto [member, text] = FirstUnsetRtpSetting(info); !member.empty()) {
        return refuse(member.c_str(), text);
    }
    if (const auto [member, text] = FirstUnusableAddress(DriverAddresses(info), options.hosts);
        !member.empty()) {
        return refuse(member.c_str(), text);
    }
    auto copy = std::make_shared<RtpProxyDriverInfo>(info);
    if (media::IsPcmAudioType(copy->RemoteCodec)) {
        // 0 and the format's own 80 mean the same stream; a dynamic type is the peer's for L16 or L24.
        const uint32_t type = copy->PayloadType;
        if (type != 0 && type != 80 && !IsDynamicPayloadType(type)) {
            messages.AddError(
                type < 96
                    ? wstring_format(L"RTP payload type %u is a static type, which names a codec and "
                                     L"format of its own (or none): a PCM stream takes a dynamic type "
                                     L"in range [96-107], or 0 for the type of its format; setting to 0.",
                                     type)
                    : std::wstring(L"RTP payload type number must be in range [96-107], setting to 0."));
            copy->PayloadType = 0;
        }
    } else if (!IsAcceptedPayloadType(copy->PayloadType)) {
        copy->PayloadType = 0;
        messages.AddError(L"RTP payload type number must be in range [96-107], setting to 0.");
    }
    if (copy->RemoteRtpDelay < 2 * copy->AudioFrameLength) {
        copy->RemoteRtpDelay = 2 * copy->AudioFrameLength;
        messages.AddError(wstring_format(L"RTP queue length increased to %u ms.", copy->RemoteRtpDelay));
    }
    if (copy->RemoteRtpDelayMax < 4 * copy->AudioFrameLength) {
        copy->RemoteRtpDelayMax = 4 * copy->AudioFrameLength;
        messages.AddError(wstring_format(L"RTP queue length increased to %u ms.", copy->RemoteRtpDelayMax));
    }
    if (copy->RemoteCodec == AudioCodecType::G726 && !ValidateG726(*copy, messages, outcome.member)) {
        outcome.unusable = true;
        return outcome;
    }
    if (options.setUpCodecs && media::IsCompressedAudioType(copy->RemoteCodec)) {
        if (const std::wstring refused = RtpCodecRefusal(RtpStreamFormat(*copy)); !refused.empty()) {
            return refuse(L"Remote.RemoteCodecParams", refused);
        }
    }
    if (!messages.IsOk()) {
        outcome.repaired = std::move(copy);
    }
    return outcome;
}

ErrInfo RtpProxyDriver::ValidateRtpSettings(const RtpProxyDriverInfo& info) const
{
    if (const auto [member, text] = FirstUnsetRtpSetting(info); !member.empty()) {
        return EngineFailure("ValidateRtpSettings", text);
    }
    return ErrInfo();
}

Network::RtpIoInfo RtpProxyDriver::MakeRtpIoInfo(const RtpProxyDriverInfo& info)
{
    Network::RtpIoInfo io;
    io.payloadProtocolVersion = 5;
    io.format = RtpStreamFormat(info);
    io.frameLengthMs = info.AudioFrameLength;
    // PCM takes a dynamic type alone: 0 and 80 are its format's own, and any other the check repairs at the
    // next start (a configuration stored through REST is not checked before).
    if (media::IsPcmAudioType(info.RemoteCodec) ? IsDynamicPayloadType(info.PayloadType)
                                                : info.PayloadType != 0) {
        io.payloadType = static_cast<uint16_t>(info.PayloadType);
    }
    if (info.RemoteSync) {
        io.syncScheme = Network::RtpSyncScheme::PtpOff;
        io.resamplerType = dsp::AudioResamplerType::Bez6;
    } else {
        io.syncScheme = Network::RtpSyncScheme::NoSync;
        io.resamplerType = dsp::AudioResamplerType::None;
    }
    io.name = info.DriverId + L"#Remote";
    // A second port left unset means the first; ports were checked to fit 16 bits.
    const auto transport = [&info](Network::RtpTransportInfo& target, const std::wstring& address,
                                   const std::optional<std::wstring>& address2, uint32_t port,
                                   const std::optional<uint32_t>& port2) {
        target.Init(address, address2.value_or(std::wstring()), static_cast<int>(port),
                    static_cast<int>(port2.value_or(port)));
        target.delay = static_cast<int32_t>(info.RemoteRtpDelay);
        target.delayMax = static_cast<int32_t>(info.RemoteRtpDelayMax);
    };
    transport(io.receiveTransport, info.ListenRtpAddress, info.ListenRtpAddress2, info.ListenRtpPort,
              info.ListenRtpPort2);
    transport(io.sendTransport, info.RemoteRtpAddress, info.RemoteRtpAddress2, info.RemoteRtpPort,
              info.RemoteRtpPort2);
    io.serverSide = true;
    io.receiveEnabled = true;
    io.sendEnabled = true;
    return io;
}

const media::AudioBufferPtr* RtpProxyDriver::PullAudioBlock()
{
    if (!_started || !_IsRtpIoStarted()) {
        return nullptr;
    }
    // The base hands out its one block again once the chain has let it go.
    return AudioDriver<RtpProxyDriverInfo>::PullAudioBlock();
}

media::AudioCodecType RtpProxyDriver::SuggestAudioFormat(media::AudioCodecType, media::MediaStreamID)
{
    return AudioCodecType::PCM16Fixed;
}

struct RtpProxyDriver::Opening
{
    std::mutex mutex;
    RtpProxyDriver* driver = nullptr;  // null once the driver no longer waits for the lookup
};

ErrInfo RtpProxyDriver::Init(const DriverInfoVar& info)
{
    if (info.GetIf<RtpProxyDriverInfo>() == nullptr) {
        return EngineFailure("Init", L"Can't initialize RtpProxyDriver: wrong settings type ");
    }
    ErrInfo result = AudioDriver<RtpProxyDriverInfo>::Init(info);
    if (!result.IsOk()) {
        return result;
    }
    _ownStream = media::MediaStreamID();
    _ownStream.SetStreamId(_driverInfo.DriverId);
    _putFormat = std::make_shared<const media::AudioFormat>(_driverInfo.Format);
    if (_log) {
        _log->LogRecord(_logPrefix + L"Setup", 1);
    }
    result = ValidateRtpSettings(_driverInfo);
    if (!result.IsOk()) {
        return result;
    }
    if (!_rtpIo) {
        return EngineFailure("Init", L"RtpIo is not initialized yet");
    }
    const uint32_t payloadType = _driverInfo.PayloadType;
    if (_log && media::IsPcmAudioType(_driverInfo.RemoteCodec) && payloadType != 0 && payloadType != 80 &&
        !IsDynamicPayloadType(payloadType)) {
        _log->LogRecord(_logPrefix + L"[" + _driverInfo.DriverId +
                            wstring_format(L"] payload type %u does not fit a PCM stream, which goes with "
                                           L"the type of its format until the check repairs the setting",
                                           payloadType),
                        1);
    }
    // Our own sockets of an earlier Init go first, so that only a foreign holder of the port counts.
    _AbandonOpening();
    _open = false;
    _rtpIo->Deinit();
    std::vector<std::wstring> hosts;
    for (const DriverAddress& address : DriverAddresses(_driverInfo)) {
        hosts.push_back(address.text);
    }
    if (Network::HostNamesOf(hosts).empty()) {
        result = _Open(_driverInfo);
        _open = result.IsOk();
        return result;
    }
    // A name may keep the resolver for seconds, and Init runs on the brain thread: the sockets open once
    // the names are looked up, and a failure then is logged.
    auto opening = std::make_shared<Opening>();
    opening->driver = this;
    _opening = opening;
    if (_log) {
        _log->LogRecord(_logPrefix + L"[" + _driverInfo.DriverId +
                            L"] looks its host names up before it opens "
                            L"its sockets",
                        1);
    }
    Network::LookUpHostsAsync(hosts, [opening](Network::HostLookupTable looked) {
        std::lock_guard lock(opening->mutex);
        if (opening->driver != nullptr) {
            opening->driver->_Opened(looked);
        }
    });
    return ErrInfo();
}

ErrInfo RtpProxyDriver::_Open(const RtpProxyDriverInfo& info)
{
    const Network::RtpIoInfo io = MakeRtpIoInfo(info);
    for (const Network::SockAddr* listen : {&io.receiveTransport.addr1, &io.receiveTransport.addr2}) {
        if (ErrInfo probed = ProbeListenAddress(*listen); !probed.IsOk()) {
            return probed;
        }
    }
    ErrInfo result = _rtpIo->Init(io);
    if (!result.IsOk()) {
        return result;
    }
    // The handler may run on the reactor thread after this driver is gone: it holds no reference to it.
    _rtpIo->SetRtpInputEventHandler([brain = &_brain,
                                     driverId = info.DriverId](Network::RtpInputEvent event) {
        brain->FireAsyncEvent(std::make_shared<Sync::RtpInputStreamStateChangedEvent>(
            Sync::RtpInputStreamStateChangedEventData{event == Network::RtpInputEvent::StreamOk, driverId}));
    });
    return ErrInfo();
}

void RtpProxyDriver::_Opened(const Network::HostLookupTable& hosts)
{
    // The settings with every name replaced by the address it gave, so that nothing is looked up again.
    RtpProxyDriverInfo resolved = _driverInfo;
    ErrInfo result;
    const std::pair<const wchar_t*, std::wstring*> members[] = {
        {L"Remote.ListenRtpAddress", &resolved.ListenRtpAddress},
        {L"Remote.ListenRtpAddress2", resolved.ListenRtpAddress2 ? &*resolved.ListenRtpAddress2 : nullptr},
        {L"Remote.RemoteRtpAddress", &resolved.RemoteRtpAddress},
        {L"Remote.RemoteRtpAddress2", resolved.RemoteRtpAddress2 ? &*resolved.RemoteRtpAddress2 : nullptr},
    };
    for (const auto& [member, text] : members) {
        if (text == nullptr || text->empty()) {
            continue;
        }
        std::wstring why;
        if (Network::ReplaceNameByAddress(*text, &hosts, why) != Network::HostResolution::Resolved) {
            result = EngineFailure("Init", L"\"" + std::wstring(member) + L"\": " + why);
            break;
        }
    }
    if (result.IsOk()) {
        result = _Open(resolved);
    }
    _open = result.IsOk();
    if (result.IsOk() && _startWanted) {
        result = _StartRtpIo();
    }
    if (!result.IsOk()) {
        result.Silent();
        if (_log) {
            _log->LogRecord(_logPrefix + L"Driver [" + _driverInfo.DriverId + L"] is not started: " +
                                result.GetErrorStr(),
                            0);
        }
    }
}

void RtpProxyDriver::_AbandonOpening()
{
    if (!_opening) {
        return;
    }
    {
        std::lock_guard lock(_opening->mutex);
        _opening->driver = nullptr;
    }
    _opening.reset();
}

ErrInfo RtpProxyDriver::_StartRtpIo()
{
    ErrInfo result = _rtpIo->Start();
    _started = result.IsOk();
    return result;
}

void RtpProxyDriver::DeInit()
{
    Stop().Silent();
    _AbandonOpening();
    if (_log) {
        _log->LogRecord(_logPrefix + L"Deinit", 1);
    }
}

ErrInfo RtpProxyDriver::Start()
{
    if (_started) {
        return ErrInfo();
    }
    AudioDriver<RtpProxyDriverInfo>::Start().Silent();
    if (!_rtpIo) {
        return EngineFailure("Start", L"RtpIo is not initialized yet");
    }
    std::unique_lock<std::mutex> lock;
    if (_opening) {
        lock = std::unique_lock(_opening->mutex);
    }
    _startWanted = true;
    if (_opening && !_open) {
        return ErrInfo();  // the lookup's end starts it
    }
    return _StartRtpIo();
}

ErrInfo RtpProxyDriver::Stop()
{
    {
        std::unique_lock<std::mutex> lock;
        if (_opening) {
            lock = std::unique_lock(_opening->mutex);
        }
        _startWanted = false;
        if (!_started) {
            return ErrInfo();
        }
        _started = false;
    }
    if (_IsRtpIoStarted()) {
        _rtpIo->Stop();
        return ErrInfo();
    }
    return EngineFailure("Stop", L"RtpIo is not started");
}

Velorum::Core::ServiceType RtpProxyDriver::GetServiceType() const
{
    return Velorum::Core::ServiceType::RtpProxy;
}

bool RtpProxyDriver::_IsRtpIoStarted() const
{
    return _rtpIo && _rtpIo->IsStarted();
}

ErrInfo RtpProxyDriver::GetAudio(const media::AudioBufferPtr& block)
{
    if (!_started) {
        return ErrInfo();
    }
    if (!_IsRtpIoStarted()) {
        return EngineFailure("GetAudio", L"RtpIo is not started");
    }
    if (!block || !block->IsValidAudioBuffer()) {
        return EngineFailure("GetAudio", L"Not valid input buffer");
    }
    _rtpIo->RecvAudio(*block);
    return ErrInfo();
}

ErrInfo RtpProxyDriver::PutAudio(const media::AudioBufferPtr& block)
{
    if (!_started) {
        return ErrInfo();
    }
    if (!_IsRtpIoStarted()) {
        return EngineFailure("PutAudio", L"RtpIo is not started");
    }
    if (!block || !block->IsValidAudioBuffer()) {
        return EngineFailure("PutAudio", L"Not valid input buffer");
    }
    std::lock_guard lock(_mutex);
    _rtpIo->SendAudio(*block);
    return ErrInfo();
}

ErrInfo RtpProxyDriver::PutAudio(const void* samples, const media::SampleCounter& frames)
{
    if (!_started) {
        return ErrInfo();
    }
    if (!_IsRtpIoStarted()) {
        return EngineFailure("PutAudio", L"RtpIo is not started");
    }
    if (samples == nullptr || frames <= 0) {
        return EngineFailure("PutAudio", L"zero pcm data");
    }
    if (!_putFormat) {
        return EngineFailure("PutAudio", L"Not valid input buffer");
    }
    const media::PcmFormatInfo& layout = media::GetPcmFormatInfo(_driverInfo.Format.GetCodecType());
    std::lock_guard lock(_mutex);
    // The caller's samples are sent where they lie.
    const media::AudioBufferPtr block = media::AudioBuffer::AllocateAndAttachMemory(
        _putFormat, const_cast<void*>(samples), layout.bitsPerSample, layout.isFloat, frames, frames);
    if (!block) {
        return EngineFailure("PutAudio", L"Not valid input buffer");
    }
    _rtpIo->SendAudio(*block);
    return ErrInfo();
}

void RtpProxyDriver::CollectStatistics(std::wostringstream& out)
{
    std::unique_lock<std::mutex> lock;
    if (_opening) {
        lock = std::unique_lock(_opening->mutex);
    }
    if (_IsRtpIoStarted()) {
        _rtpIo->CollectStatistics(out);
    }
}

std::shared_ptr<IAudioDriver> CreateRtpProxyDriver(const DriverFactoryArgs& args)
{
    if (!args.netManager) {
        return nullptr;
    }
    return std::make_shared<RtpProxyDriver>(args.brain, *args.netManager);
}

void RegisterRtpProxyDriverKind()
{
    RegisterDriverKind(Velorum::Core::ServiceType::RtpProxy, CreateRtpProxyDriver);
    DriverValidators<RtpProxyDriverInfo>::Register(&RtpProxyDriver::Validate);
}

}  // namespace quillon
