#pragma once

#include "rtp/legacy/rtp_manager.h"

#include <memory>
#include <vector>

namespace Network {

// Float audio in and out of PCM RTP packets. Each RTP channel carries as many consecutive audio channels
// as its payload type gives; a call is served only when the buffers match that layout. A null buffer is an
// audio channel nobody wants: it is skipped on receive and sent as silence.
class IRtpAudio
{
public:
    virtual ~IRtpAudio() = default;
    // One buffer per audio channel, each holding samples floats (full scale +-1).
    virtual void RecvAudio(const std::vector<float*>& channels, unsigned samples) = 0;
    virtual void SendAudio(const std::vector<float*>& channels, unsigned samples) = 0;
};

// The legacy RTP manager with a float-audio face. Its sync targets see the received RTP timestamps with
// the audio manager as their source.
class IRtpAudioManager : public IRtpManager, public IRtpAudio
{};

namespace RtpFactory {

// Named after the component ("RtpManager" when the name is empty), on that reactor, which must outlive it.
std::unique_ptr<IRtpAudioManager> CreateRtpAudioManager(const ComponentInfo& info, INetManager& netManager);

}  // namespace RtpFactory

}  // namespace Network
