#pragma once

#include "rtp/rtp_transport.h"
#include "rtpio/rtp_audio_packet_renderer.h"
#include "rtpio/rtp_in_queue.h"

#include <memory>

namespace Network {

namespace RtpIoFactory {

// The receive-path renderer of a stream, chosen by its codec type: the fragment joiner for Opus, G.726 and
// other encoded frames, the gap filler for compressed PCM (its gap limit comes from the reorder queue's
// length), nothing for PCM and every other type.
std::unique_ptr<IRtpAudioPacketRenderer> CreateRtpPacketRenderer(const RtpTransportContext& context,
                                                                 const RtpInQueueInfo& queue = {});

}  // namespace RtpIoFactory

}  // namespace Network
