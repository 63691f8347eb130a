#pragma once

#include "media/buffers/audio_buffer.h"
#include "media/buffers/audio_partitioner_pcm.h"
#include "media/codec/audio_encoder_sync.h"
#include "rtp/packets/rtp_header.h"
#include "rtpio/send/rtp_audio_sender_base.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Network {

// Sends encoded audio (Opus, G.726, compressed PCM): the blocks are re-cut into the encoder's frames, each
// frame is encoded at once and leaves as one RTP packet or, when it does not fit a UDP datagram, as fragment
// packets with the fragment header extension. Every packet of a frame carries the frame's timestamp.
class RtpAudioSenderCompressed : public RtpAudioSenderBase
{
public:
    // Largest datagram, and the encoded bytes one fragment carries behind its 20-byte header.
    static constexpr unsigned long MaxDatagramBytes = 1472;
    static constexpr unsigned long FragmentPieceBytes = 1452;

    using RtpAudioSenderBase::RtpAudioSenderBase;
    ~RtpAudioSenderCompressed() override;

    // Refuses a format that is not compressed; sets the transport up, then the encoder.
    ErrInfo Init(const RtpAudioSenderInfo& info) override;
    // Samples of an unfinished frame are lost.
    void Deinit() override;

    // Frames too large for a 16-bit fragment count, dropped rather than sent with a wrapped count.
    uint64_t GetOversizedFramesDropped() const { return _oversizedFrames.load(); }

protected:
    std::unique_ptr<Packet> _prepareZeroPacket(unsigned long n) override;
    void _sendAudio(const media::AudioBuffer& buffer) override;
    void _sendAudio(const std::vector<float*>& channels, const media::SampleCounter& count) override;
    // The factory's encoder for the type; empty when there is none.
    virtual std::shared_ptr<media::IAudioStreamEncoderSync> _createEncoder(media::AudioCodecType type);

    ErrInfo _initEncoder(const media::AudioFormat& format);
    void _onFrameReadyToEncrypt(const media::AudioBuffer& frame, const media::SampleCounter& position);
    void _onEncryptedDataReady(const uint8_t* data, uint64_t length, const media::SampleCounter& frames);
    uint64_t _estimateEncodedLength() const;
    void _sendAsSinglePacket(const uint8_t* data, unsigned long length);
    void _sendAsFragmentedPackets(const uint8_t* data, unsigned long length);

private:
    void _ReleaseEncoder();
    // The reading that ends a block begun at start; clears the mark, so that frames encoded outside a block
    // read the clock themselves.
    long _BlockEndMark(long start);
    // Sends one packet and keeps the clock reading at its end for the next metrics event.
    void _sendAndMark(std::unique_ptr<Packet> packet);
    // The same for the datagram of `bytes` being built in _datagram.
    void _sendDatagramAndMark(size_t bytes);
    // The stream's cleared header with the extension bit at the start of _datagram.
    void _StartDatagram(bool extension);

    std::mutex _encoderMutex;
    std::shared_ptr<media::IAudioStreamEncoderSync> _encoder;
    std::unique_ptr<media::AudioPartitionerPcm> _partitioner;
    media::AudioBufferPtr _encoded;
    std::atomic<uint64_t> _oversizedFrames{0};
    // The transport's largest RTP block, taken at Init.
    uint64_t _maxBlockBytes = 0;
    // One datagram at a time is built here and sent in place (under the encoder's lock, like the frames
    // themselves), behind the header _prepareZeroPacket writes, taken once per Init.
    std::vector<uint8_t> _datagram;
    std::array<uint8_t, RtpHeader::Size> _headerTemplate{};
    // The send path's latest clock reading (HRT_GetMicrosec) and whether the frame being encoded sent a
    // packet: one reading ends one metrics interval and begins the next.
    long _metricsMark = 0;
    bool _packetSent = false;
};

}  // namespace Network
