/*
 * Keeps a compressed-PCM stream continuous in time by comparing each packet's timestamp with the
 * point where the previous one ended. Process sends silent packets from _createZeroPacket through
 * the output callback, then the real packet, and takes the frame count the callback returns to
 * work out the next expected timestamp. Init has to supply that callback before the first packet;
 * Reset makes the next packet a new starting point.
 */
#include "rtpio/receive/rtp_missed_packets_renderer.h"

#include "codecs/compressed_pcm/compressed_pcm_packet.h"
#include "common/text/string_format.h"
#include "media/codec/audio_format_compressed_pcm.h"
#include "rtp/packets/rtp_header.h"
#include "rtp/rtp_io.h"

#include <algorithm>
#include <utility>

namespace Network {

namespace {

const char* const kRtpMissedPacketsRendererSource = "src/rtpio/receive/rtp_missed_packets_renderer.cpp";

constexpr size_t kZeroPacketSize = RtpHeader::Size + media::PcmPacketHeaderSilent::kSize;
// What the frame-count field of a silent packet holds.
constexpr uint64_t kMaxSilentFrames = 0xFFFF;

}  // namespace

RtpMissedPacketsRenderer::RtpMissedPacketsRenderer(const RtpTransportContext& context,
                                                   const RtpInQueueInfo& queue)
    : _context(context), _gapLimit(2 * queue.QueueLength)
{}

RtpMissedPacketsRenderer::~RtpMissedPacketsRenderer() = default;

void RtpMissedPacketsRenderer::Reset()
{
    // _expectedTimestamp may stay stale: it is not read until a packet has set it again along with
    // _started.
    _started = false;
}

ErrInfo RtpMissedPacketsRenderer::Init(Output callback)
{
    ErrInfo err = CheckPacketRendererInit(L"RtpMissedPacketsRenderer", _context.format, callback);
    if (err) {
        _callback = std::move(callback);
    }
    return err;
}

ErrInfo RtpMissedPacketsRenderer::Process(std::unique_ptr<Packet> packet)
{
    ErrInfo err("Process", kRtpMissedPacketsRendererSource, __LINE__);
    if (!packet) {
        return err;
    }
    if (!_callback) {
        err.StrError(L"RtpPacketRenderer: Can't process packet - not initialized yet");
        return err;
    }
    const RtpHeader* header = GetRtpHeader(*packet);
    if (header == nullptr) {
        // The queue never hands on such a datagram; nothing of it can be read.
        return err;
    }
    const uint32_t timestamp = header->Timestamp();

    if (_started) {
        const std::optional<uint64_t> packetSamples = _context.CalculatePacketSizeSamples();
        // Unsigned 32-bit subtraction carries over the timestamp wrap: expected 4294967200 and
        // received 64 give 160. A packet from before the expected time gives a huge value instead
        // (900 against 1000 is 4294967196), which the gap limit normally turns into an error
        // rather than silence.
        const uint32_t gap = timestamp - _expectedTimestamp;
        if (!packetSamples || *packetSamples == 0) {
            // A packet size of 0 would never fill the gap.
            err.StrError(L"Couldn't calculate frame size, RtpContext is corrupted");
        } else if (gap > uint64_t{_gapLimit} * *packetSamples) {
            err.StrError(wstring_format(L"Too many missed samples: %u", gap));
        } else {
            // With 480-frame packets and a gap of 1200, the loop sends 480, 480 and 240 frames.
            // The cap keeps each count within the 16-bit field that _createZeroPacket casts it to.
            const uint64_t piece = std::min(*packetSamples, kMaxSilentFrames);
            for (uint64_t left = gap; left != 0;) {
                const uint64_t frames = std::min(left, piece);
                _callback(_createZeroPacket(static_cast<media::SampleCounter>(frames)));
                left -= frames;
            }
        }
    }

    // If the output takes no frames from this packet and returns 0, the expected time stays at its
    // start, so the next packet's gap includes it and silence replaces it. The timestamp was read
    // earlier because the packet is moved away here.
    const media::SampleCounter samples = _callback(std::move(packet));
    _started = true;
    _expectedTimestamp = timestamp + static_cast<uint32_t>(samples);
    return err;
}

std::unique_ptr<Packet> RtpMissedPacketsRenderer::_createZeroPacket(const media::SampleCounter& frames) const
{
    const auto* params = dynamic_cast<const media::CompressedPcmAudioCodecParametersData*>(
        _context.format.GetCodecSpecificParameters().get());
    if (params == nullptr) {
        return nullptr;
    }
    std::unique_ptr<Packet> packet = AllocateUdpPacket(kZeroPacketSize);
    // The size is set first because GetRtpHeader yields nothing for data shorter than a header;
    // with it set, the pointer below needs no check.
    packet->SetDataSize(kZeroPacketSize);
    RtpHeader* header = GetRtpHeader(*packet);
    header->Clear(2);
    header->SetPayloadType(
        IRtpIo::AudioFormatToPayloadType(_context.format, _context.payloadProtocolVersion));
    const media::PcmPacketHeaderSilent silent(
        params->PcmCodecType, static_cast<unsigned char>(_context.format.GetNumberOfChannels()),
        static_cast<unsigned short>(frames));
    silent.WriteTo(reinterpret_cast<uint8_t*>(packet->GetDataPtr()) + RtpHeader::Size);
    return packet;
}

}  // namespace Network
