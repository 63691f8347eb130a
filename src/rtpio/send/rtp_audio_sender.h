#pragma once

#include "common/err_info.h"
#include "media/media_position.h"
#include "net/sock_addr.h"
#include "rtp/metrics/rtp_audio_stats_source.h"
#include "rtp/stretch_buffer_context.h"

#include <array>
#include <memory>
#include <vector>

namespace media {
class AudioBuffer;
}

namespace Network {

class IUdpSock;

// The configuration of one stream's sender: the stretch context (its transport gives the destinations,
// the send mode and the pipe; its name is the device id of the sender's metrics) and the sender's own
// settings. Copied by value; the sender keeps its own copy.
struct RtpAudioSenderInfo : StretchBufferContext
{
    // Bind addresses of socket 0 and 1; unset sends from an ephemeral port.
    SockAddr localAddr1;
    SockAddr localAddr2;
    bool autoReopenSockets = false;  // the self-reopening UDP sockets
    // Sockets the stream's receiver already holds on local address 1 and 2. A second socket on a port
    // either fails to bind or steals the receiver's datagrams, so where one is given the sender sends
    // through it, to its destination named on every send, and never closes it.
    std::array<std::shared_ptr<IUdpSock>, 2> localSockets;
};

// One sent RTP audio stream, fed once per audio cycle. Counts are sample frames; channel arrays are
// planar 32-bit float.
class IRtpAudioSender : public IRtpAudioStatsSource
{
public:
    ~IRtpAudioSender() override = default;

    // (Re)configures the sender and its transport.
    virtual ErrInfo Init(const RtpAudioSenderInfo& info) = 0;
    // Releases the transport.
    virtual void Deinit() = 0;
    virtual void SendAudio(const media::AudioBuffer& buffer) = 0;
    virtual void SendAudio(const std::vector<float*>& channels, const media::SampleCounter& count) = 0;
    // One channel of a block, for the channels renderer of the Channels scheme.
    virtual void SendAudioChan(const float* samples, const media::SampleCounter& count,
                               unsigned int channel) = 0;
};

// Takes a sender's blocks one channel at a time and sends them on its own clock.
class IRtpAudioChannelsRenderer : public IRtpAudioStatsSource
{
public:
    ~IRtpAudioChannelsRenderer() override = default;

    virtual ErrInfo Init(const RtpAudioSenderInfo& info) = 0;
    virtual void Deinit() = 0;
    virtual void AppendAudioChannel(const float* samples, const media::SampleCounter& count,
                                    unsigned int channel) = 0;
};

}  // namespace Network
