#pragma once

#include "common/json/json_value.h"
#include "dsp/resample/direct_resampler.h"
#include "peer/peer_stretch_buffer.h"
#include "peer/peer_types.h"
#include "rtp/rtp_sync_scheme.h"

#include <vector>

namespace Velorum::Core {

// A stream's sync scheme with the resampler that follows the peer's clock, as the peer protocol agrees
// it: the default per device type, the pairs each device accepts and the stretch buffer that follows.
// A PTP scheme is any scheme above Channels.
struct RtpIoStreamSyncScheme
{
    Network::RtpSyncScheme Scheme = Network::RtpSyncScheme::NoSync;
    dsp::AudioResamplerType ResamplerType = dsp::AudioResamplerType::Bez6;

    RtpIoStreamSyncScheme() = default;
    // The resampler is kept only for a PTP scheme with a resampler; otherwise Bez6.
    explicit RtpIoStreamSyncScheme(const Network::RtpIoStreamSyncScheme& other);
    // The device type's default pair.
    explicit RtpIoStreamSyncScheme(DeviceType device);

    bool operator==(const RtpIoStreamSyncScheme&) const = default;

    RtpIoStreamSyncScheme& InitToDefault(DeviceType device);
    // The pair of a stream of that device: fixed for a SIP proxy, for this service as recorder or
    // generator and for the QM4 models; otherwise NoSync without sync, else PtpOn or PtpOff with the
    // resampler (Bez6 for None).
    RtpIoStreamSyncScheme& Setup(DeviceType device, bool sync, bool ptpOn, dsp::AudioResamplerType resampler,
                                 ServiceType service);
    static RtpIoStreamSyncScheme Create(DeviceType device, bool sync, bool ptpOn,
                                        dsp::AudioResamplerType resampler);
    static bool IsSupportedByDevice(DeviceType device, Network::RtpSyncScheme scheme,
                                    dsp::AudioResamplerType resampler,
                                    Network::RtpSyncProtocolVersion version);

    // The client end's stretch buffer of this pair; under the legacy protocol the resampler decides.
    StretchBufferType ResolveClientStretchBufferType(Network::RtpSyncProtocolVersion version) const;
    static StretchBufferType ResolveClientStretchBufferType(Network::RtpSyncScheme scheme);
    static StretchBufferType ResolveServerStretchBufferType(Network::RtpSyncScheme scheme);

    // "Scheme" and "ResamplerType" as texts.
    void GetToJson(JSON::Value& out) const;
    // NoSync and None when missing; a text that names nothing gives NoSync or Lin. Always true.
    bool SetFromJson(const JSON::Value& in);
};

// The resamplers a device offers under the protocol version, in the order it lists them.
std::vector<dsp::AudioResamplerType> GetSupportedResamplers(DeviceType device,
                                                            Network::RtpSyncProtocolVersion version);

}  // namespace Velorum::Core
