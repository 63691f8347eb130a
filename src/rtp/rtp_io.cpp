/*
 * Maps audio formats to RTP payload types and back, and converts PCM codec types between their
 * byte-order variants. The payload protocol version decides how much a type tells: versions 0 and
 * 1 encode width, rate and channels in it, while later ones use a single type for PCM streams. The
 * validity checks build on the same mapping, so a format is accepted only if a type exists for it.
 */
#include "rtp/rtp_io.h"

namespace Network {

namespace {

using media::AudioCodecType;

constexpr uint32_t Value(AudioCodecType type)
{
    return static_cast<uint32_t>(type);
}

}  // namespace

RtpPayloadType IRtpIo::AudioFormatToPayloadType(const media::AudioFormat& format,
                                                RtpPayloadProtocolVersion version)
{
    if (!format.IsValidAudioFormat() || version > RtpPayloadProtocolVersionMax) {
        return RtpPtNone;
    }
    const AudioCodecType type = format.GetCodecType();
    // Compressed types must be settled before the PCM branch below, which looks at the version
    // alone. OPUS has a type from version 3, CompressedPCM from version 4.
    if (version >= 3 && media::IsCompressedAudioType(type)) {
        if (type == AudioCodecType::OPUS) {
            return RtpPtOpus;
        }
        if (version >= 4 && type == AudioCodecType::CompressedPCM) {
            return RtpPtCompressedPcm;
        }
        return RtpPtNone;
    }
    // This type carries no layout, so PayloadTypeToAudioFormat can return just an empty format for
    // it.
    if (version >= 2) {
        return RtpPtStreamPcm;
    }
    const unsigned rate = format.GetSampleFrequency();
    const unsigned channels = format.GetNumberOfChannels();
    switch (type) {
    // Both variants of a width share one type, so the type does not tell them apart. Stereo 24-bit
    // at 48000 Hz gives 100 in version 1 and 72 in version 0.
    case AudioCodecType::PCM24Fixed:
    case AudioCodecType::PCM24FixedM:
        if (channels != 2) {
            return RtpPtNone;
        }
        if (rate == 44100) {
            return static_cast<RtpPayloadType>(version == 1 ? 101 : 74);
        }
        if (rate == 48000) {
            return static_cast<RtpPayloadType>(version == 1 ? 100 : 72);
        }
        return RtpPtNone;
    case AudioCodecType::PCM16Fixed:
    case AudioCodecType::PCM16FixedM: {
        const RtpPayloadType pt = RtpHeader::AudioGetPayloadType(rate, channels);
        return version == 0 ? RtpHeader::ConvertToLegacy(pt) : pt;
    }
    default:
        return RtpPtNone;
    }
}

RtpPayloadType IRtpIo::AudioFormatToPayloadType(const std::shared_ptr<const media::AudioFormat>& format,
                                                RtpPayloadProtocolVersion version)
{
    return format ? AudioFormatToPayloadType(*format, version) : RtpPtNone;
}

RtpPayloadType IRtpIo::PcmStreamPayloadType(const RtpTransportContext& context)
{
    // An RTP header has seven bits for the payload type, so a higher bit is cut off: 224 becomes
    // 96.
    if (context.payloadType) {
        return static_cast<RtpPayloadType>(*context.payloadType & 0x7Fu);
    }
    return AudioFormatToPayloadType(context.format, context.payloadProtocolVersion);
}

bool IRtpIo::IsNetworkOrderPcm(const RtpTransportContext& context)
{
    // For PCM24Fixed stereo at 48000 Hz in version 1 the format's own type is 100: a fixed type of
    // 96 means network order, a fixed 100 does not.
    return context.payloadType && media::IsPcmAudioType(context.format.GetCodecType()) &&
           *context.payloadType != AudioFormatToPayloadType(context.format, context.payloadProtocolVersion);
}

std::shared_ptr<media::AudioFormat> IRtpIo::PayloadTypeToAudioFormat(unsigned pt)
{
    auto format = std::make_shared<media::AudioFormat>();
    const RtpPayloadType standard = RtpHeader::ConvertToStandard(pt);
    switch (standard) {
    case RtpPtStreamPcm:
        return format;
    case RtpPtOpus:
        format->SetCodecType(AudioCodecType::OPUS);
        return format;
    case RtpPtCompressedPcm:
        format->SetCodecType(AudioCodecType::CompressedPCM);
        return format;
    default:
        break;
    }
    if (!RtpHeader::IsAudioPayloadType(standard)) {
        return format;
    }
    // Any audio type that is not 3 bytes wide is read as 16-bit.
    const AudioCodecType type = RtpHeader::AudioBytePerSampleFromPayloadType(standard) == 3
                                    ? AudioCodecType::PCM24Fixed
                                    : AudioCodecType::PCM16Fixed;
    format->Setup(type, RtpHeader::AudioSampleRateFromPayloadType(standard),
                  RtpHeader::AudioNumChannelsFromPayloadType(standard));
    return format;
}

bool IRtpIo::IsValidAudioFormat(const media::AudioFormat& format, RtpPayloadProtocolVersion version)
{
    if (!format.IsValidAudioFormat() || version > RtpPayloadProtocolVersionMax) {
        return false;
    }
    // Having a payload type is not enough here: OPUS in version 3 maps to one, yet is refused
    // without its parameters.
    if (version >= 3 && format.IsCompressedAudioFormat() && !format.GetCodecSpecificParameters()) {
        return false;
    }
    return AudioFormatToPayloadType(format, version) != RtpPtNone;
}

bool IRtpIo::IsValidAudioFormat(const std::shared_ptr<const media::AudioFormat>& format,
                                RtpPayloadProtocolVersion version)
{
    return format && IsValidAudioFormat(*format, version);
}

bool IRtpIo::IsMotorolaByteOrder(AudioCodecType type)
{
    // The test relies on the numbering of the codec enum, where each little-endian variant is odd
    // and its big-endian partner is the next number, from 3 and 4 up to 21 and 22. Renumbering or
    // inserting types would break all four byte-order helpers.
    const uint32_t v = Value(type);
    return v >= 4 && v <= 22 && v % 2 == 0;
}

bool IRtpIo::IsIntelByteOrder(AudioCodecType type)
{
    const uint32_t v = Value(type);
    return v >= 3 && v <= 21 && v % 2 == 1;
}

AudioCodecType IRtpIo::ToMotorolaByteOrder(AudioCodecType type)
{
    // The range check keeps the result inside the pairs: 21 becomes 22, and 22 stays as it is.
    return IsIntelByteOrder(type) ? static_cast<AudioCodecType>(Value(type) + 1) : type;
}

AudioCodecType IRtpIo::ToIntelByteOrder(AudioCodecType type)
{
    return IsMotorolaByteOrder(type) ? static_cast<AudioCodecType>(Value(type) - 1) : type;
}

}  // namespace Network
