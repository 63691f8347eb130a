#pragma once

#include "rtp/rtp_transport.h"
#include "rtpio/receive/rtp_audio_packet_renderer.h"
#include "rtpio/receive/rtp_in_queue.h"

#include <cstdint>
#include <memory>

namespace Network {

// Fills the timestamp gaps of a compressed-PCM stream: when a packet starts later than the previous one
// ended, silent packets covering the missing samples go to the output first, each at most one packet's
// worth (and at most 65535 frames, what a silent packet can say). Gaps are found by timestamp, so the
// queue's lost-packet markers are ignored. A gap of more than 2 x QueueLength packets is not filled: it is
// reported as an error and the packet is still handed on, restarting the tracking from it.
class RtpMissedPacketsRenderer final : public IRtpAudioPacketRenderer
{
public:
    // The gap limit is twice the reorder queue's length.
    RtpMissedPacketsRenderer(const RtpTransportContext& context, const RtpInQueueInfo& queue);
    ~RtpMissedPacketsRenderer() override;

    // The next packet is handed on without filling.
    void Reset() override;
    ErrInfo Init(Output callback) override;
    ErrInfo Process(std::unique_ptr<Packet> packet) override;

    // 16 bytes: an RTP header of the stream's payload type and a silent header for the frames; empty when
    // the format carries no compressed-PCM parameters.
    std::unique_ptr<Packet> _createZeroPacket(const media::SampleCounter& frames) const;

private:
    RtpTransportContext _context;
    bool _started = false;
    uint32_t _expectedTimestamp = 0;
    uint32_t _gapLimit;
    Output _callback;
};

}  // namespace Network
