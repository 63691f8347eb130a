#pragma once

#include "common/err_info.h"
#include "media/media_position.h"
#include "net/sock_addr.h"
#include "rtp/metrics/rtp_audio_stats_source.h"
#include "rtp/stretch_buffer_context.h"
#include "rtpio/receive/rtp_in_queue.h"

#include <vector>

namespace media {
class AudioBuffer;
}

namespace Network {

// The configuration of one stream's receiver: the stretch buffer's context (whose transport gives the
// inputs and the receive delays) and the receiver's own settings.
struct RtpStretchReceiverInfo : StretchBufferContext
{
    RtpInQueueInfo inQueueInfo;
    bool autoReopenSockets = false;  // the self-reopening UDP sockets
    // The addresses the stream's peer sends from (any port). Datagrams from other addresses are dropped
    // while the filter is on; an empty list lets every datagram in.
    std::vector<SockAddr> peerAddrs;
    bool peerFilterEnabled = true;
};

// One received RTP stream, pulled once per audio cycle. Counts are sample frames; channel arrays are
// planar 32-bit float.
class IRtpAudioReceiver : public IRtpAudioStatsSource
{
public:
    ~IRtpAudioReceiver() override = default;

    virtual ErrInfo Init(const RtpStretchReceiverInfo& info) = 0;
    virtual void Deinit() = 0;
    // False until a packet arrives, and again one second after the last one.
    virtual bool IsStreamOk() const = 0;
    // Exactly count frames into each of the arrays, one per configured channel.
    virtual void RecvAudio(const std::vector<float*>& channels, const media::SampleCounter& count) = 0;
    // Fills every frame of a valid PCM buffer; any other buffer is left alone.
    virtual void RecvAudio(media::AudioBuffer& buffer) = 0;
    // One channel, for the per-channel stretch buffer only.
    virtual void RecvAudioChan(float* destination, const media::SampleCounter& count,
                               unsigned int channel) = 0;
};

}  // namespace Network
