/*
 * Packs PCM audio into RTP packets and sends each one once it is full. Both _sendAudio overloads
 * wrap their source, a buffer or separate channel arrays, in a fill step and hand it to
 * DoSendAudio, which cuts the block into packet-sized pieces. A partly filled packet stays in
 * _pending between calls, so block size and packet size need not match.
 */
#include "rtpio/rtp_audio_sender_pcm.h"

#include "common/string_format.h"
#include "media/audio_buffer.h"
#include "media/audio_codec_type.h"
#include "rtp/rtp_header.h"
#include "rtp/rtp_io.h"

#include <algorithm>
#include <utility>

namespace Network {

namespace {

constexpr const char* kSourceFile = "src/rtpio/rtp_audio_sender_pcm.cpp";

}  // namespace

RtpAudioSenderPcm::~RtpAudioSenderPcm()
{
    // The packetizer was built over _pending, so it is dropped before the packet.
    Deinit();
    _packetizer.reset();
    _pending.packet.reset();
}

ErrInfo RtpAudioSenderPcm::Init(const RtpAudioSenderInfo& info)
{
    // Other codecs are refused before the base class sees the configuration.
    if (!media::IsPcmAudioType(info.format.GetCodecType())) {
        ErrInfo err("Init", kSourceFile, __LINE__);
        return err.StrError(wstring_format(L"Can't init RtpAudioSenderPcm with the following codec: %ls",
                                           info.format.GetCodecDecriptionString()));
    }
    return RtpAudioSenderBase::Init(info);
}

// n counts the RTP header as well as the payload.
std::unique_ptr<Packet> RtpAudioSenderPcm::_prepareZeroPacket(unsigned long n)
{
    auto packet = AllocateUdpPacket(n);
    packet->SetDataSize(n);
    if (RtpHeader* header = GetRtpHeader(*packet)) {
        header->Clear(2);
        header->SetPayloadType(
            IRtpIo::AudioFormatToPayloadType(GetInfo().format, GetInfo().payloadProtocolVersion));
    }
    return packet;
}

int64_t RtpAudioSenderPcm::_DurationMks(media::SampleCounter frames) const
{
    // 480 frames at 48000 Hz give 10000 microseconds; a zero rate gives 0 instead of a division by
    // zero.
    const int64_t rate = GetInfo().format.GetSampleFrequency();
    return rate == 0 ? 0 : frames * 1000000 / rate;
}

void RtpAudioSenderPcm::_sendAudio(const media::AudioBuffer& buffer)
{
    OnMetricsSendAudioStarted();
    const media::SampleCounter frames = buffer.GetNumPcmSamples();
    DoSendAudio(
        [&buffer](RtpAudioPacketizerPcm& packetizer, const media::SampleCounter& count,
                  const media::SampleCounter& offset) {
            return packetizer.PutFrameToRtpPacket(buffer, count, offset);
        },
        frames);
    OnMetricsSendAudioCompleted(static_cast<uint64_t>(_DurationMks(frames)));
}

void RtpAudioSenderPcm::_sendAudio(const std::vector<float*>& channels, const media::SampleCounter& count)
{
    OnMetricsSendAudioStarted();
    DoSendAudio(
        [&channels](RtpAudioPacketizerPcm& packetizer, const media::SampleCounter& n,
                    const media::SampleCounter& offset) -> media::SampleCounter {
            const media::AudioFormat& format = packetizer.GetTransportContext().format;
            // The check uses the format of the packet being filled. Returning 0 makes DoSendAudio
            // stop and give up the rest of the block.
            if (!media::IsPcmAudioType(format.GetCodecType()) ||
                format.GetNumberOfChannels() != channels.size()) {
                return 0;
            }
            return packetizer.PutFrameToRtpPacket(channels.data(), static_cast<unsigned>(channels.size()), n,
                                                  offset);
        },
        count);
    OnMetricsSendAudioCompleted(static_cast<uint64_t>(_DurationMks(count)));
}

void RtpAudioSenderPcm::DoSendAudio(const FillStep& fill, const media::SampleCounter& frames)
{
    const media::AudioFormat& format = GetInfo().format;
    const uint32_t channels = format.GetNumberOfChannels();
    if (channels == 0) {
        return;
    }
    const uint32_t bytesPerSample = media::GetPcmFormatInfo(format.GetCodecType()).bytesPerSample;
    const uint64_t frameBytes = uint64_t{channels} * bytesPerSample;
    if (frameBytes == 0) {
        return;
    }
    // Rounds down so that no frame is split: 1000 bytes at 6 bytes per frame allow 166 frames.
    const uint64_t maxFrames = static_cast<uint32_t>(GetInfo().GetMaxRtpBlockLengthBytes() / frameBytes);
    // Without a configured packet size the block itself sets it, with a negative count taken as 0.
    uint64_t packetFrames = GetInfo().CalculatePacketSizeSamples().value_or(
        static_cast<uint64_t>(std::max<media::SampleCounter>(frames, 0)));
    packetFrames = std::min(packetFrames, maxFrames);

    media::SampleCounter remaining = frames;
    media::SampleCounter offset = 0;
    while (remaining > 0) {
        // Taken anew for each piece, so another sending thread may get in between two pieces of
        // one block.
        std::lock_guard lock(_packetMutex);
        const auto chunk =
            std::min<media::SampleCounter>(static_cast<media::SampleCounter>(packetFrames), remaining);
        // Reached when not even one frame fits the block length; without this exit the loop would
        // never end.
        if (chunk <= 0) {
            return;
        }
        OnMetricsEncodingStarted();
        if (!_pending.packet) {
            _packetizer.reset();
            _pending.pcm24InHostOrder = false;
            _pending.packet =
                _prepareZeroPacket(static_cast<unsigned long>(frameBytes * packetFrames + RtpHeader::Size));
            _context = GetInfo();
            _packetizer.emplace(_pending, _context);
        }
        const media::SampleCounter written = fill(*_packetizer, chunk, offset);
        OnMetricsEncodingCompleted();
        if (written <= 0) {
            return;
        }
        // Advances by what was really taken. With 240-frame packets and 160-frame blocks, the
        // second block can add only 80 frames before its packet is full; the other 80 begin the
        // next.
        remaining -= written;
        offset += written;
        // Full at its own size: a packet begun under another packet size goes out as it is rather than
        // waiting for frames that can never fit.
        const media::SampleCounter full = _packetizer->GetPayloadFrames();
        if (_packetizer->GetWritePosition() >= full) {
            _packetizer.reset();
            _sendPacket(std::move(_pending.packet));
            // Counts frames, not bytes, and moves only after _sendPacket has run with the earlier
            // value.
            _timestamp += static_cast<uint64_t>(full);
        }
    }
}

}  // namespace Network
