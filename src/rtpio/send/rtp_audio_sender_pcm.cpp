/*
 * Packs PCM blocks into RTP packets of a fixed number of frames. Both _sendAudio forms and
 * DoSendAudio end in _DoSendAudio, which calls a fill step to write samples into the pending
 * packet, sends the packet once it is full and then moves the timestamp on. A packet left part
 * full waits in _pending for the next block. Values derived from the configuration are cached in a
 * Layout and worked out again when the info generation changes.
 */
#include "rtpio/send/rtp_audio_sender_pcm.h"

#include "common/text/string_format.h"
#include "common/time/clock.h"
#include "media/buffers/audio_buffer.h"
#include "media/formats/audio_codec_type.h"
#include "rtp/packets/rtp_header.h"
#include "rtp/rtp_io.h"

#include <algorithm>
#include <utility>

namespace Network {

namespace {

constexpr const char* kRtpAudioSenderPcmSource = "src/rtpio/send/rtp_audio_sender_pcm.cpp";

}  // namespace

RtpAudioSenderPcm::~RtpAudioSenderPcm()
{
    Deinit();
    // The packetizer writes into the packet that _pending holds, so it goes before the packet, and
    // both go after Deinit.
    _packetizer.reset();
    _pending.packet.reset();
}

ErrInfo RtpAudioSenderPcm::Init(const RtpAudioSenderInfo& info)
{
    // The codec is checked before the base is touched, so a refused format sets nothing up.
    if (!media::IsPcmAudioType(info.format.GetCodecType())) {
        ErrInfo err("Init", kRtpAudioSenderPcmSource, __LINE__);
        return err.StrError(wstring_format(L"Can't init RtpAudioSenderPcm with the following codec: %ls",
                                           info.format.GetCodecDecriptionString()));
    }
    return RtpAudioSenderBase::Init(info);
}

std::unique_ptr<Packet> RtpAudioSenderPcm::_prepareZeroPacket(unsigned long n)
{
    auto packet = AllocateUdpPacket(n);
    packet->SetDataSize(n);
    if (RtpHeader* header = GetRtpHeader(*packet)) {
        header->Clear(2);
        header->SetPayloadType(_GetLayout().payloadType);
    }
    return packet;
}

const RtpAudioSenderPcm::Layout& RtpAudioSenderPcm::_GetLayout()
{
    // The generation tells whether the cached layout still matches the configuration; without this
    // test the sizes and payload type would be derived again for each block and packet.
    if (_layout.generation == _GetInfoGeneration()) {
        return _layout;
    }
    const RtpAudioSenderInfo& info = GetInfo();
    const media::AudioFormat& format = info.format;
    Layout layout;
    layout.generation = _GetInfoGeneration();
    // A stereo frame of 4-byte samples takes 8 bytes, so a block limit of 1440 bytes allows 180
    // frames. A result of 0 leaves maxFrames at 0, and _DoSendAudio then sends nothing.
    layout.frameBytes = uint64_t{format.GetNumberOfChannels()} *
                        media::GetPcmFormatInfo(format.GetCodecType()).bytesPerSample;
    if (layout.frameBytes != 0) {
        layout.maxFrames = static_cast<uint32_t>(info.GetMaxRtpBlockLengthBytes() / layout.frameBytes);
    }
    layout.packetFrames = info.CalculatePacketSizeSamples();
    // A fixed type is the one the peer agreed for this stream; other than the format's own, the packetizer
    // writes its samples in network order.
    layout.payloadType = static_cast<uint8_t>(IRtpIo::PcmStreamPayloadType(info));
    _layout = layout;
    return _layout;
}

int64_t RtpAudioSenderPcm::_DurationMks(media::SampleCounter frames) const
{
    const int64_t rate = GetInfo().format.GetSampleFrequency();
    // Microseconds: 480 frames at 48000 Hz give 10000.
    return rate == 0 ? 0 : frames * 1000000 / rate;
}

void RtpAudioSenderPcm::_sendAudio(const media::AudioBuffer& buffer)
{
    PrefetchSendMetrics();
    long mark = HRT_GetMicrosec();
    OnMetricsSendAudioStartedAt(mark);
    const media::SampleCounter frames = buffer.GetNumPcmSamples();
    mark = _DoSendAudio(
        [&buffer](RtpAudioPacketizerPcm& packetizer, const media::SampleCounter& count,
                  const media::SampleCounter& offset) {
            return packetizer.PutFrameToRtpPacket(buffer, count, offset);
        },
        frames, mark);
    OnMetricsSendAudioCompletedAt(mark, static_cast<uint64_t>(_DurationMks(frames)));
}

void RtpAudioSenderPcm::_sendAudio(const std::vector<float*>& channels, const media::SampleCounter& count)
{
    // The metrics of a cycle's streams are cold by the next cycle: their misses overlap the packing.
    PrefetchSendMetrics();
    long mark = HRT_GetMicrosec();
    OnMetricsSendAudioStartedAt(mark);
    mark = _DoSendAudio(
        [&channels](RtpAudioPacketizerPcm& packetizer, const media::SampleCounter& n,
                    const media::SampleCounter& offset) -> media::SampleCounter {
            const media::AudioFormat& format = packetizer.GetTransportContext().format;
            // Checked against the packetizer's own context, not GetInfo(), because a pending
            // packet may have begun under an earlier Init. Answering 0 makes _DoSendAudio stop and
            // drop the rest of the block.
            if (!media::IsPcmAudioType(format.GetCodecType()) ||
                format.GetNumberOfChannels() != channels.size()) {
                return 0;
            }
            return packetizer.PutFrameToRtpPacket(channels.data(), static_cast<unsigned>(channels.size()), n,
                                                  offset);
        },
        count, mark);
    OnMetricsSendAudioCompletedAt(mark, static_cast<uint64_t>(_DurationMks(count)));
}

void RtpAudioSenderPcm::DoSendAudio(const FillStep& fill, const media::SampleCounter& frames)
{
    // Reports the encoding intervals but no start or completion of a block, unlike the _sendAudio
    // forms.
    _DoSendAudio(fill, frames, HRT_GetMicrosec());
}

template <typename Fill>
long RtpAudioSenderPcm::_DoSendAudio(const Fill& fill, media::SampleCounter frames, long startMks)
{
    long mark = startMks;
    if (GetInfo().format.GetNumberOfChannels() == 0) {
        return mark;
    }
    const Layout& layout = _GetLayout();
    const uint64_t frameBytes = layout.frameBytes;
    if (frameBytes == 0) {
        return mark;
    }
    // The configured packet size, or the whole block when there is none, capped by what the
    // transport carries: 240 configured with a cap of 180 gives 180. A negative block length
    // counts as 0, as the cast to unsigned would make it huge.
    const uint64_t packetFrames = std::min(
        layout.packetFrames.value_or(static_cast<uint64_t>(std::max<media::SampleCounter>(frames, 0))),
        layout.maxFrames);

    media::SampleCounter remaining = frames;
    media::SampleCounter offset = 0;
    while (remaining > 0) {
        // Locked for one pass, not for the whole block, so the lock is free for a moment between
        // packets.
        std::lock_guard lock(_packetMutex);
        const auto chunk =
            std::min<media::SampleCounter>(static_cast<media::SampleCounter>(packetFrames), remaining);
        if (chunk <= 0) {
            return mark;
        }
        const long encodingStart = mark;
        // No packet is pending, so a new one is begun. The old packetizer is dropped first, and
        // the new one is made last, once the packet and the context it works on are in place.
        if (!_pending.packet) {
            _packetizer.reset();
            _pending.pcmInHostOrder = false;
            _pending.packet =
                _prepareZeroPacket(static_cast<unsigned long>(frameBytes * packetFrames + RtpHeader::Size));
            // The packetizer reads the context of the packet it began with; it is copied again only after
            // an Init.
            if (_contextGeneration != layout.generation) {
                _context = GetInfo();
                _contextGeneration = layout.generation;
            }
            _packetizer.emplace(_pending, _context);
        }
        // The step may write less than chunk when the packet has less room. With packets of 192
        // frames, a block of 480 fills two and leaves 96 in a third; the next block is offered 192
        // but writes 96, which completes that packet.
        const media::SampleCounter written = fill(*_packetizer, chunk, offset);
        mark = HRT_GetMicrosec();
        OnMetricsEncodingObserve(encodingStart, mark);
        if (written <= 0) {
            return mark;
        }
        remaining -= written;
        offset += written;
        // Full at its own size: a packet begun under another packet size goes out as it is rather than
        // waiting for frames that can never fit.
        const media::SampleCounter full = _packetizer->GetPayloadFrames();
        if (_packetizer->GetWritePosition() >= full) {
            // The packetizer is dropped before its packet is moved away. The timestamp grows after
            // the send, so the packet carries the position of its first frame.
            _packetizer.reset();
            mark = _sendPacketAt(std::move(_pending.packet), mark);
            _timestamp += static_cast<uint64_t>(full);
        }
    }
    return mark;
}

}  // namespace Network
