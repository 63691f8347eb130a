#pragma once

#include "media/audio_format.h"
#include "rtp/rtp_audio_stats_source.h"
#include "rtp/rtp_header.h"
#include "rtp/rtp_transport.h"

#include <memory>

namespace Network {

// The RTP audio input/output of a driver. Its static helpers map audio formats onto payload types per
// payload protocol version and pick byte-order variants of PCM codec types.
class IRtpIo : public IRtpAudioStatsSource
{
public:
    virtual ~IRtpIo() = default;

    // The payload type that stands for the format; RtpPtNone for an invalid format, a version above 5, or a
    // format the version has no type for.
    static RtpPayloadType AudioFormatToPayloadType(const media::AudioFormat& format,
                                                   RtpPayloadProtocolVersion version);
    static RtpPayloadType AudioFormatToPayloadType(const std::shared_ptr<const media::AudioFormat>& format,
                                                   RtpPayloadProtocolVersion version);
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
