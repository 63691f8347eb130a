#pragma once

#include "common/err_info.h"
#include "media/formats/audio_format.h"
#include "media/media_position.h"
#include "rtp/metrics/rtp_audio_stats_source.h"
#include "rtp/packets/rtp_header.h"
#include "rtp/rtp_io_info.h"
#include "rtp/rtp_transport.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace media {
class AudioBuffer;
}

namespace Network {

// What an RTP I/O reports to its owner about the received stream.
enum class RtpInputEvent : uint32_t
{
    StreamOk = 0,     // the stream became OK
    StreamError = 1,  // the stream became erroneous: no packet for a second
};

// The RTP audio input/output of a driver: it receives one RTP stream, pulled as audio blocks once per audio
// cycle, and sends the blocks the mixer pushes as a second stream towards the same peer. Counts are
// samples per channel; the vector forms carry one planar 32-bit float array per channel.
//
// Init, Deinit, Start, Stop and SetRtpInputEventHandler run on the set-up thread; the audio operations run
// on the audio-cycle thread; the input event handler runs on whichever thread saw the change and must not
// block. Its static helpers map audio formats onto payload types per payload protocol version and pick
// byte-order variants of PCM codec types.
class IRtpIo : public IRtpAudioStatsSource
{
public:
    ~IRtpIo() override = default;

    virtual ErrInfo Init(const RtpIoInfo& info) = 0;
    virtual void Deinit() = 0;
    virtual ErrInfo Start() = 0;
    virtual void Stop() = 0;
    virtual bool IsStarted() const = 0;
    // The configuration of the last successful Init.
    virtual const RtpIoInfo& GetInfo() const = 0;

    virtual void RecvAudio(media::AudioBuffer& buffer) = 0;
    virtual void RecvAudio(const std::vector<float*>& channels, const media::SampleCounter& count) = 0;
    virtual void RecvAudioChan(float* destination, const media::SampleCounter& count,
                               unsigned int channel) = 0;
    virtual void SendAudio(const media::AudioBuffer& buffer) = 0;
    virtual void SendAudio(const std::vector<float*>& channels, const media::SampleCounter& count) = 0;
    virtual void SendAudioChan(const float* samples, const media::SampleCounter& count,
                               unsigned int channel) = 0;

    virtual bool IsStreamOk() const = 0;
    virtual void SetRtpInputEventHandler(const std::function<void(RtpInputEvent)>& handler) = 0;
    // The audio cycle lost its timing; by default nothing happens.
    virtual void OnSyncError() {}

    // The payload type that stands for the format; RtpPtNone for an invalid format, a version above 5, or a
    // format the version has no type for.
    static RtpPayloadType AudioFormatToPayloadType(const media::AudioFormat& format,
                                                   RtpPayloadProtocolVersion version);
    static RtpPayloadType AudioFormatToPayloadType(const std::shared_ptr<const media::AudioFormat>& format,
                                                   RtpPayloadProtocolVersion version);
    // The payload type a PCM stream's packets carry: its fixed type when one is set, else its format's.
    static RtpPayloadType PcmStreamPayloadType(const RtpTransportContext& context);
    // Whether a PCM stream's samples travel in network byte order (big-endian): under a fixed payload type
    // other than its format's own. Such a type is one agreed with a peer for RTP's L16 or L24, which carry
    // their samples big-endian, and the rule holds for every sample width.
    static bool IsNetworkOrderPcm(const RtpTransportContext& context);
    // A new format: the table's PCM layout (LSB-first whatever the wire order) with its rate and channels;
    // OPUS or CompressedPCM alone for 81 and 82; the empty format for 80 and any unknown type. Legacy types
    // read as their standard counterparts.
    static std::shared_ptr<media::AudioFormat> PayloadTypeToAudioFormat(unsigned pt);

    // A valid format the version has a payload type for; from version 3 a compressed format needs its
    // codec parameters.
    static bool IsValidAudioFormat(const media::AudioFormat& format, RtpPayloadProtocolVersion version);
    static bool IsValidAudioFormat(const std::shared_ptr<const media::AudioFormat>& format,
                                   RtpPayloadProtocolVersion version);

    // The big-endian PCM variants 4, 6, ... 22.
    static bool IsMotorolaByteOrder(media::AudioCodecType type);
    // The little-endian PCM variants 3, 5, ... 21; the 8-bit types are neither.
    static bool IsIntelByteOrder(media::AudioCodecType type);
    // Intel variant n becomes n + 1; anything else unchanged.
    static media::AudioCodecType ToMotorolaByteOrder(media::AudioCodecType type);
    // Motorola variant n becomes n - 1; anything else unchanged.
    static media::AudioCodecType ToIntelByteOrder(media::AudioCodecType type);
};

}  // namespace Network
