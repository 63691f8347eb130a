/*
 * Holds the addressing of a stream, over two UDP endpoints or a packet pipe, and derives packet
 * sizes from its format and frame length. An Init overload selects the transport and clears what
 * belongs to the other, and IsValid then tests only the selected one. The size calculations store
 * nothing: they read the current fields on each call, so a changed format, protocol version or
 * transport shows in the next result. An empty optional means that the settings give no size.
 */
#include "rtp/rtp_transport.h"

#include "common/text/string_format.h"
#include "media/codec/audio_format_compressed_pcm.h"
#include "media/codec/audio_format_opus.h"

#include <algorithm>

namespace Network {

namespace {

void SetAddress(SockAddr& addr, const std::wstring& host, int port)
{
    // Clearing matters when an object is initialised again: an endpoint from the earlier call
    // would otherwise remain and keep IsValid true.
    if (host.empty()) {
        addr.Clear();
    } else {
        // A host that does not resolve leaves the address unset, which IsValid sees.
        addr.Set(host, port);
    }
}

uint64_t BytesPerSample(media::AudioCodecType type)
{
    return media::GetPcmFormatInfo(type).bytesPerSample;
}

// The cast is not checked at run time, so callers compare the codec type with OPUS first. Null
// means that the format carries no parameters, which each caller handles.
const media::OpusAudioCodecParameters* OpusParams(const media::AudioFormat& format)
{
    const auto& params = format.GetCodecSpecificParameters();
    return params ? static_cast<media::OpusAudioCodecParameters*>(*params) : nullptr;
}

const media::CompressedPcmAudioCodecParameters* CompressedPcmParams(const media::AudioFormat& format)
{
    const auto& params = format.GetCodecSpecificParameters();
    return params ? static_cast<media::CompressedPcmAudioCodecParameters*>(*params) : nullptr;
}

}  // namespace

void RtpTransportInfo::Init(const std::wstring& address1, const std::wstring& address2, int port)
{
    Init(address1, address2, port, port);
}

void RtpTransportInfo::Init(const std::wstring& address1, const std::wstring& address2, int port1, int port2)
{
    SetAddress(addr1, address1, port1);
    SetAddress(addr2, address2, port2);
    useTcp = false;
    pipeManager = nullptr;
}

void RtpTransportInfo::Init(PacketPipeManager* manager, const std::wstring& id)
{
    addr1.Clear();
    addr2.Clear();
    pipeManager = manager;
    useTcp = true;
    pipeId = id;
}

bool RtpTransportInfo::IsValid() const
{
    if (useTcp) {
        return pipeManager != nullptr && !pipeId.empty();
    }
    // One endpoint is enough, so a stream may run on a single network.
    return addr1.IsSet() || addr2.IsSet();
}

bool RtpTransportInfo::operator==(const RtpTransportInfo& other) const
{
    return addr1 == other.addr1 && addr2 == other.addr2 && delay == other.delay &&
           delayMax == other.delayMax && useTcp == other.useTcp && pipeId == other.pipeId &&
           pipeManager == other.pipeManager;
}

bool RtpTransportContext::operator==(const RtpTransportContext& other) const
{
    // The cast selects the base comparison; without it this operator would call itself without
    // end.
    return static_cast<const RtpTransportInfo&>(*this) == other &&
           payloadProtocolVersion == other.payloadProtocolVersion &&
           syncProtocolVersion == other.syncProtocolVersion && format == other.format &&
           payloadType == other.payloadType && frameLengthMs == other.frameLengthMs &&
           syncScheme == other.syncScheme && resamplerType == other.resamplerType;
}

std::optional<uint64_t> RtpTransportContext::CalculateMaxPcmSamplesPerUdpPacket() const
{
    if (format.IsCompressedAudioFormat()) {
        return std::nullopt;
    }
    const uint64_t frameBytes = BytesPerSample(format.GetCodecType()) * format.GetNumberOfChannels();
    // Covers a format without channels and keeps the division below from dividing by zero.
    if (frameBytes == 0) {
        return std::nullopt;
    }
    // Rounds down to whole frames: 3 bytes per sample and 2 channels make 6 bytes, so 1420 / 6
    // gives 236 frames, or 1416 bytes.
    return RtpMaxUdpBlockBytes / frameBytes;
}

std::optional<uint64_t> RtpTransportContext::GetFrameLengthSamples() const
{
    if (!frameLengthMs) {
        return std::nullopt;
    }
    return media::FramesFromMilliseconds(*frameLengthMs, format.GetSampleFrequency());
}

std::optional<uint64_t> RtpTransportContext::CalculatePacketSizeSamples() const
{
    const uint64_t kHz = format.GetSampleFrequency() / 1000;
    if (format.GetCodecType() == media::AudioCodecType::OPUS) {
        if (const auto* opus = OpusParams(format)) {
            const uint32_t mks = opus->GetFrameSizeMks();
            // Returns at once, so a configured frameLengthMs is not used in its place; only
            // missing parameters fall through to it.
            if (mks == UINT32_MAX) {
                return std::nullopt;  // a frame size without a duration
            }
            // Multiplies before dividing to keep fractions of a millisecond: at 48000 Hz, 2500
            // gives 48 * 2500 / 1000 = 120 frames.
            return kHz * mks / 1000;
        }
    } else if (format.GetCodecType() == media::AudioCodecType::CompressedPCM) {
        if (const auto* pcm = CompressedPcmParams(format)) {
            return kHz * pcm->FrameLengthMs;
        }
    }
    return GetFrameLengthSamples();
}

// RtpFragmentedPacketRenderer also uses this, limited by its own cap, to reserve room for a frame
// it joins.
uint64_t RtpTransportContext::GetMaxRtpBlockLengthBytes() const
{
    if (payloadProtocolVersion <= 2) {
        return RtpMaxUdpBlockBytes;
    }
    const uint64_t channels = format.GetNumberOfChannels();
    const uint32_t rate = format.GetSampleFrequency();
    if (format.IsPcmAudioFormat()) {
        const std::optional<uint64_t> frames = GetFrameLengthSamples();
        // Only TCP with a known frame length carries a whole frame as one block. For 240 frames of
        // 6 bytes that is 1440 bytes, more than the 1420 that UDP stays at.
        if (!useTcp || !frames) {
            return RtpMaxUdpBlockBytes;
        }
        return BytesPerSample(format.GetCodecType()) * channels * *frames;
    }
    switch (format.GetCodecType()) {
    case media::AudioCodecType::CompressedPCM: {
        const auto* pcm = CompressedPcmParams(format);
        if (pcm == nullptr) {
            return RtpMaxUdpBlockBytes;
        }
        const uint64_t frames = media::FramesFromMilliseconds(pcm->FrameLengthMs, rate);
        const uint64_t bytes = BytesPerSample(pcm->PcmCodecType) * channels * frames + 2;
        // The unencoded size bounds the block unless the limit is lower: 240 frames of 6 bytes
        // give 1442 with the 2 added above, so UDP yields 1420, while TCP compares with
        // MaxEncodedLength.
        return std::min<uint64_t>(bytes, useTcp ? pcm->MaxEncodedLength : RtpMaxUdpBlockBytes);
    }
    case media::AudioCodecType::G726:
        return RtpMaxUdpBlockBytes;
    case media::AudioCodecType::OPUS: {
        const auto* opus = OpusParams(format);
        return opus ? opus->MaxEncodedLength : RtpMaxUdpBlockBytes;
    }
    default:
        // Other compressed formats and codec types that are neither PCM nor compressed.
        return RtpMaxOtherBlockBytes;
    }
}

std::wstring RtpTransportContext::GetTransportDescriptionString() const
{
    std::wstring text = wstring_format(
        L"[%ls], transport=%ls, protocol=%d, sync=[%ls:%ls]", format.GetCodecDecriptionString(),
        pipeManager ? L"TCP" : L"UDP", static_cast<int>(payloadProtocolVersion),
        RtpIoStreamSyncScheme2Str(syncScheme), AudioResamplerType2Str(resamplerType));
    if (frameLengthMs) {
        text = wstring_format(L"%ls, rtp_frame=[%dms]", text, static_cast<int>(*frameLengthMs));
    }
    return text;
}

}  // namespace Network
