#pragma once

#include "common/err_info.h"
#include "media/formats/audio_format.h"
#include "media/media_position.h"
#include "net/packet.h"

#include <functional>
#include <memory>

namespace Network {

// A receive-path step between the reorder queue and decoding: takes every packet and lost-packet marker
// (an empty pointer) in sequence order and hands the packets it makes of them to its output, which answers
// the samples the receiver made of each. Runs on the receive thread; the output runs synchronously.
class IRtpAudioPacketRenderer
{
public:
    using Output = std::function<media::SampleCounter(std::unique_ptr<Packet>)>;

    virtual ~IRtpAudioPacketRenderer() = default;

    // Forgets the stream's history; called when the reorder queue resets.
    virtual void Reset() = 0;
    virtual ErrInfo Init(Output callback) = 0;
    virtual ErrInfo Process(std::unique_ptr<Packet> packet) = 0;
};

// What every renderer's Init checks: a valid compressed format and a callback. The error names the
// renderer ("RtpFragmentedPacketRenderer: Can't initialize - ...").
ErrInfo CheckPacketRendererInit(const wchar_t* renderer, const media::AudioFormat& format,
                                const IRtpAudioPacketRenderer::Output& callback);

}  // namespace Network
