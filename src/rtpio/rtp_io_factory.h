#pragma once

#include "common/component_info.h"
#include "rtp/rtp_io.h"
#include "rtp/rtp_transport.h"
#include "rtpio/receive/rtp_audio_packet_renderer.h"
#include "rtpio/receive/rtp_in_queue.h"
#include "rtpio/send/rtp_audio_sender.h"
#include "runtime/metrics/metric.h"

#include <memory>
#include <string>

class IDebugLog;

namespace metrics {
class Registry;
}

namespace Network {

class INetManager;

namespace RtpIoFactory {

// The stretch transceiver a driver uses for one stream ("RtpStretchTransceiver" for an empty name); its
// receiver and sender register their metrics in the registry and make their sockets on the net manager,
// which both must outlive it. Never empty.
std::shared_ptr<IRtpIo> CreateRtpStretchTransceiver(metrics::Registry& registry, INetManager& netManager,
                                                    const std::wstring& name);
// An RTP I/O over the legacy RTP manager, on that reactor, which must outlive it. Never empty.
std::shared_ptr<IRtpIo> CreateRtpIoChan(INetManager& netManager, const std::wstring& name);
// RTP I/O that loops the audio back in memory: unchanged, with each channel pair swapped, or along the
// configuration's channel map. Never empty.
std::shared_ptr<IRtpIo> CreateLoopbackIo(const std::wstring& name);
std::shared_ptr<IRtpIo> CreateSwapIo(const std::wstring& name);
std::shared_ptr<IRtpIo> CreateMappedIo(const std::wstring& name);

// The receive-path renderer of a stream, chosen by its codec type: the fragment joiner for Opus, G.726 and
// other encoded frames, the gap filler for compressed PCM (its gap limit comes from the reorder queue's
// length), nothing for PCM and every other type.
std::unique_ptr<IRtpAudioPacketRenderer> CreateRtpPacketRenderer(const RtpTransportContext& context,
                                                                 const RtpInQueueInfo& queue = {});
// The channels renderer a sender of the Channels scheme feeds and sends through; never empty.
std::unique_ptr<IRtpAudioChannelsRenderer>
CreateRtpChannelsRenderer(metrics::Registry& registry, const metrics::Labels& labels,
                          const ComponentInfo& info, IRtpAudioSender* sender, std::shared_ptr<IDebugLog> log);

// A sender for the format: the PCM sender for a PCM type, the compressed sender for an encoded one, empty for
// any other or an invalid format. Its labels are the given ones, with "comp_id" = "rtp_sender" unless they
// name a "comp_id" already.
std::unique_ptr<IRtpAudioSender> CreateRtpAudioSender(metrics::Registry& registry,
                                                      const metrics::Labels& labels,
                                                      const media::AudioFormat& format,
                                                      const ComponentInfo& info, INetManager& netManager);

}  // namespace RtpIoFactory

}  // namespace Network
