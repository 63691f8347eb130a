/*
 * Chooses and checks the pair of sync scheme and resampler for a stream, starting from the device
 * type. InitToDefault and Setup produce pairs, IsSupportedByDevice judges a pair under a protocol
 * version, and the Resolve functions derive the stretch buffer from it. The branches run from
 * special devices to general groups, and since the groups overlap, their order decides the result.
 */
#include "peer/stream_sync_scheme.h"

#include <cstdint>

namespace Velorum::Core {

namespace {

using dsp::AudioResamplerType;
using Network::RtpSyncScheme;

bool IsPtpScheme(RtpSyncScheme scheme)
{
    // Relies on the numeric order of the enumerators: whatever is numbered above Channels, named
    // or not, counts as PTP.
    return static_cast<uint32_t>(scheme) > static_cast<uint32_t>(RtpSyncScheme::Channels);
}

// Versions are signed on the wire: anything up to 0 is the legacy protocol.
bool IsLegacy(Network::RtpSyncProtocolVersion version)
{
    // The cast matters: 0xFFFFFFFF becomes -1 and counts as legacy, where an unsigned comparison
    // would take it for a very high version.
    return static_cast<int32_t>(version) <= 0;
}

// Desktop, trunk, ingest and this service offer every resampler and any PTP scheme.
bool IsFullSyncDevice(DeviceType device)
{
    return device == DeviceType::Desktop || device == DeviceType::Trunk || device == DeviceType::Ingest ||
           device == DeviceType::QUILLON;
}

}  // namespace

RtpIoStreamSyncScheme::RtpIoStreamSyncScheme(const Network::RtpIoStreamSyncScheme& other)
    : Scheme(other.Scheme)
{
    // When this fails, the member default Bez6 stays. NoSync with Soxr thus becomes NoSync with
    // Bez6, which does not compare equal to the NoSync and None pair that Setup makes.
    if (IsPtpScheme(other.Scheme) && other.ResamplerType != AudioResamplerType::None) {
        ResamplerType = other.ResamplerType;
    }
}

RtpIoStreamSyncScheme::RtpIoStreamSyncScheme(DeviceType device)
{
    InitToDefault(device);
}

RtpIoStreamSyncScheme& RtpIoStreamSyncScheme::InitToDefault(DeviceType device)
{
    if (device == DeviceType::SipProxy) {
        Scheme = RtpSyncScheme::Channels;
        ResamplerType = AudioResamplerType::None;
    } else if (device == DeviceType::QUILLON) {
        // Must come before the IsFullSyncDevice branch, which also matches this device and would
        // give PtpOff with Bez6.
        Scheme = RtpSyncScheme::NoSync;
        ResamplerType = AudioResamplerType::None;
    } else if (device == DeviceType::QM403) {
        // Tested ahead of the other QM4 models because its scheme is the plain PtpOff.
        Scheme = RtpSyncScheme::PtpOff;
        ResamplerType = AudioResamplerType::Bez6;
    } else if (IsDeviceTypeQm4xx(device)) {
        Scheme = RtpSyncScheme::PtpOff_QM4XX;
        ResamplerType = AudioResamplerType::Bez6;
    } else if (IsGatewayDevice(device) || IsFullSyncDevice(device)) {
        Scheme = RtpSyncScheme::PtpOff;
        ResamplerType = AudioResamplerType::Bez6;
    } else {
        Scheme = RtpSyncScheme::NoSync;
        ResamplerType = AudioResamplerType::None;
    }
    return *this;
}

RtpIoStreamSyncScheme& RtpIoStreamSyncScheme::Setup(DeviceType device, bool sync, bool ptpOn,
                                                    AudioResamplerType resampler, ServiceType service)
{
    // The first three branches fix the pair by device and ignore sync, ptpOn and resampler.
    if (device == DeviceType::SipProxy) {
        Scheme = RtpSyncScheme::Channels;
        ResamplerType = AudioResamplerType::None;
    } else if (IsServiceDevice(device, service)) {
        Scheme = RtpSyncScheme::NoSync;
        ResamplerType = AudioResamplerType::None;
    } else if (IsDeviceTypeQm4xx(device)) {
        Scheme = device == DeviceType::QM403 ? RtpSyncScheme::PtpOff : RtpSyncScheme::PtpOff_QM4XX;
        ResamplerType = AudioResamplerType::Bez6;
    } else if (!sync) {
        Scheme = RtpSyncScheme::NoSync;
        ResamplerType = AudioResamplerType::None;
    } else {
        Scheme = ptpOn ? RtpSyncScheme::PtpOn : RtpSyncScheme::PtpOff;
        // A PTP scheme needs a resampler, and IsSupportedByDevice refuses one without it. A
        // desktop with sync, ptpOn and None therefore gets PtpOn with Bez6.
        ResamplerType = resampler == AudioResamplerType::None ? AudioResamplerType::Bez6 : resampler;
    }
    return *this;
}

RtpIoStreamSyncScheme RtpIoStreamSyncScheme::Create(DeviceType device, bool sync, bool ptpOn,
                                                    AudioResamplerType resampler)
{
    RtpIoStreamSyncScheme made;
    // There is no service type to pass on here; a caller whose stream depends on it has to use
    // Setup.
    made.Setup(device, sync, ptpOn, resampler, ServiceType::Undefined);
    return made;
}

bool RtpIoStreamSyncScheme::IsSupportedByDevice(DeviceType device, RtpSyncScheme scheme,
                                                AudioResamplerType resampler,
                                                Network::RtpSyncProtocolVersion version)
{
    // Runs first so that the later branches may accept a PTP scheme without looking for a missing
    // resampler again.
    if (IsPtpScheme(scheme) && resampler == AudioResamplerType::None) {
        return false;
    }
    if (device == DeviceType::SipProxy) {
        return scheme == RtpSyncScheme::Channels;
    }
    // Past the SIP proxy branch, no device may use Channels.
    if (scheme == RtpSyncScheme::Channels) {
        return false;
    }
    if (IsDeviceTypeQm4xx(device)) {
        const RtpSyncScheme own =
            device == DeviceType::QM403 ? RtpSyncScheme::PtpOff : RtpSyncScheme::PtpOff_QM4XX;
        // These models accept exactly the pair that Setup gives them, and only under the legacy
        // protocol; even NoSync is refused.
        return resampler == AudioResamplerType::Bez6 && IsLegacy(version) && scheme == own;
    }
    if (IsVirtualDevice(device) && IsPtpScheme(scheme)) {
        return false;
    }
    if (IsGatewayDevice(device) || IsFullSyncDevice(device)) {
        switch (scheme) {
        case RtpSyncScheme::NoSync:
            return resampler == AudioResamplerType::None;
        case RtpSyncScheme::PtpOff:
        case RtpSyncScheme::PtpOn:
            // The resampler is known not to be None here, but it is not compared with the list of
            // GetSupportedResamplers.
            return true;
        default:
            // PtpOff_QM4XX and schemes without a name.
            return false;
        }
    }
    return true;
}

StretchBufferType
RtpIoStreamSyncScheme::ResolveClientStretchBufferType(Network::RtpSyncProtocolVersion version) const
{
    // Under a newer protocol the scheme alone decides, and the resampler has no influence.
    if (!IsLegacy(version)) {
        return ResolveClientStretchBufferType(Scheme);
    }
    if (!IsPtpScheme(Scheme)) {
        return StretchBufferType::Bypass;
    }
    // Legacy example: PtpOff with Lin gives DD, PtpOff with Bez6 gives Soxr, and NoSync has
    // already left with Bypass.
    return ResamplerType == AudioResamplerType::Lin ? StretchBufferType::DD : StretchBufferType::Soxr;
}

StretchBufferType RtpIoStreamSyncScheme::ResolveClientStretchBufferType(RtpSyncScheme scheme)
{
    // The RTP layer makes the choice in its own buffer type, which is then mapped to the type of
    // the peer protocol.
    return StretchBufferTypeDspToVelServer(
        Network::RtpIoStreamSyncScheme::ResolveClientStretchBufferType(scheme));
}

StretchBufferType RtpIoStreamSyncScheme::ResolveServerStretchBufferType(RtpSyncScheme scheme)
{
    return StretchBufferTypeDspToVelServer(
        Network::RtpIoStreamSyncScheme::ResolveServerStretchBufferType(scheme));
}

void RtpIoStreamSyncScheme::GetToJson(JSON::Value& out) const
{
    out[L"Scheme"] = Network::RtpIoStreamSyncScheme2Str(Scheme);
    out[L"ResamplerType"] = Network::AudioResamplerType2Str(ResamplerType);
}

bool RtpIoStreamSyncScheme::SetFromJson(const JSON::Value& in)
{
    Scheme = Network::Str2RtpIoStreamSyncScheme(in.TryGet<std::wstring>(L"Scheme", L"NoSync"));
    ResamplerType = Network::Str2AudioResamplerType(in.TryGet<std::wstring>(L"ResamplerType", L"None"));
    return true;
}

std::vector<AudioResamplerType> GetSupportedResamplers(DeviceType device,
                                                       Network::RtpSyncProtocolVersion version)
{
    using R = AudioResamplerType;
    // The version is tested before the device groups, so a desktop offers two resamplers under
    // version 0 and nine under version 1.
    if (IsLegacy(version) || IsDeviceTypeQm4xx(device)) {
        return {R::None, R::Bez6};
    }
    if (IsGatewayDevice(device)) {
        return {R::Bez6, R::Lin, R::None};
    }
    if (IsFullSyncDevice(device)) {
        return {R::None, R::Lin, R::Bez6, R::Bez2, R::Bez3, R::Chb44, R::Bez3f, R::Lg6, R::Soxr};
    }
    return {R::None};
}

}  // namespace Velorum::Core
