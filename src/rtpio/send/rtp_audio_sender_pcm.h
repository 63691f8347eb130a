#pragma once

#include "rtp/packets/rtp_audio_packet_view.h"
#include "rtp/packets/rtp_audio_packetizer_pcm.h"
#include "rtpio/send/rtp_audio_sender_base.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace Network {

// Sends PCM as RTP packets of a fixed number of frames: the transport context's packet size, capped by
// the largest payload the transport carries (all of the block when the context names no size). A packet a
// block does not fill stays pending and the next block completes it, so packet boundaries do not follow
// block boundaries; each packet's timestamp counts the frames sent before it since Init.
class RtpAudioSenderPcm final : public RtpAudioSenderBase
{
public:
    // Writes up to count frames of the caller's block, from frame offset on, into the packetizer's packet;
    // answers the frames written.
    using FillStep = std::function<media::SampleCounter(RtpAudioPacketizerPcm&, const media::SampleCounter&,
                                                        const media::SampleCounter&)>;

    using RtpAudioSenderBase::RtpAudioSenderBase;
    ~RtpAudioSenderPcm() override;

    // Refuses a format that is not PCM.
    ErrInfo Init(const RtpAudioSenderInfo& info) override;

    // A pass whose fill step writes nothing ends the call and drops the rest of the block; the pending
    // packet keeps what it holds.
    void DoSendAudio(const FillStep& fill, const media::SampleCounter& frames);
    void DoSendAudioWithLog(const FillStep& fill, const media::SampleCounter& frames)
    {
        DoSendAudio(fill, frames);
    }

protected:
    std::unique_ptr<Packet> _prepareZeroPacket(unsigned long n) override;
    void _sendAudio(const media::AudioBuffer& buffer) override;
    void _sendAudio(const std::vector<float*>& channels, const media::SampleCounter& count) override;

private:
    // What every packet needs of the configuration, derived again after each Init.
    struct Layout
    {
        uint64_t generation = 0;
        uint64_t frameBytes = 0;
        uint64_t maxFrames = 0;
        // Empty: a packet takes the whole block.
        std::optional<uint64_t> packetFrames;
        uint8_t payloadType = 0;
    };

    int64_t _DurationMks(media::SampleCounter frames) const;
    const Layout& _GetLayout();
    // DoSendAudio with the metrics marks handed through: startMks is the last clock reading, the answer
    // the latest one.
    template <typename Fill> long _DoSendAudio(const Fill& fill, media::SampleCounter frames, long startMks);

    std::mutex _packetMutex;
    // The pending packet lives in the view; the packetizer writes into it and reads the context copy.
    RtpPacketView _pending;
    RtpTransportContext _context;
    uint64_t _contextGeneration = 0;
    Layout _layout;
    // Made in place for every packet: a packet allocates nothing but itself.
    std::optional<RtpAudioPacketizerPcm> _packetizer;
};

}  // namespace Network
