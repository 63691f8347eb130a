// libFuzzer target: datagram sequences through the receive path, as the receiver wires it: reorder queue
// -> fragment renderer, and reorder queue -> missed-packet renderer -> compressed-PCM decoder, the
// renderers reset on the queue's resets. Every datagram lies in memory of exactly its size.
//
// Input: byte 0 the queue length - 1 (mod 4), then records. A record starts with a mode byte: mode & 1
// clear takes the next two bytes as a length (mod 1501) and that many bytes as a raw datagram; set builds
// a datagram near the stream from the next six bytes (sequence step, timestamp step, X bit, fragment
// index and count, piece length) so that the ordering and joining paths are reached. Required: no crash,
// no sanitizer finding, joined frames within the join cap, silent packets that decode into at most one
// packet's worth of frames.
#include "codecs/audio_decoder_factory.h"
#include "common/debug_log.h"
#include "common/environment.h"
#include "fuzz_support.h"
#include "media/buffers/aligned_memory_buffer.h"
#include "media/buffers/audio_buffer.h"
#include "media/codec/audio_format_compressed_pcm.h"
#include "net/packet.h"
#include "packet_copy.h"
#include "rtp/packets/rtp_fragment.h"
#include "rtpio/receive/rtp_fragmented_packet_renderer.h"
#include "rtpio/receive/rtp_in_queue.h"
#include "rtpio/receive/rtp_missed_packets_renderer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Small, so that inputs reach it.
constexpr size_t kCap = 8192;
constexpr uint32_t kPacketFrames = 48;  // 1 ms at 48 kHz

Network::RtpTransportContext OpusContext()
{
    Network::RtpTransportContext context;
    context.format = media::AudioFormat(media::AudioCodecType::OPUS, 48000, 2);
    return context;
}

Network::RtpTransportContext CompressedPcmContext()
{
    auto params = std::make_shared<media::CompressedPcmAudioCodecParameters>();
    params->FrameLengthMs = 1;
    Network::RtpTransportContext context;
    context.format = media::AudioFormat(media::AudioCodecType::CompressedPCM, 48000, 2, params);
    return context;
}

// A datagram near the stream: header fields stepped from the previous one, optionally a fragment.
std::vector<uint8_t> Structured(const uint8_t* b, uint16_t& seq, uint32_t& timestamp)
{
    seq = static_cast<uint16_t>(seq + static_cast<int8_t>(b[0]) / 16);
    timestamp += static_cast<uint32_t>(static_cast<int8_t>(b[1])) * kPacketFrames / 4;
    const bool fragment = (b[2] & 1) != 0;
    const uint16_t index = b[3] % 8;
    const uint16_t count = b[4] % 8;
    const size_t piece = (b[5] & 0x80) ? Network::RtpFragmentPieceSize : b[5];

    std::vector<uint8_t> bytes(Network::RtpHeader::Size);
    auto* header = reinterpret_cast<Network::RtpHeader*>(bytes.data());
    header->Clear(2);
    header->SetExt(fragment);
    header->SetSeqNum(seq);
    header->SetTimestamp(timestamp);
    if (fragment) {
        const uint8_t block[] = {0,
                                 1,
                                 0,
                                 0,
                                 static_cast<uint8_t>(index >> 8),
                                 static_cast<uint8_t>(index),
                                 static_cast<uint8_t>(count >> 8),
                                 static_cast<uint8_t>(count)};
        bytes.insert(bytes.end(), block, block + sizeof block);
    }
    bytes.resize(bytes.size() + piece, b[5]);
    if (!fragment && !bytes.empty() && piece > 0) {
        // A plausible silent compressed-PCM payload now and then.
        bytes[Network::RtpHeader::Size] = (b[2] & 2) ? 0x07 : b[5];
    }
    return bytes;
}

struct Pipelines
{
    explicit Pipelines(uint32_t queueLength)
        : info{queueLength, 200}, fragmentQueue(ComponentInfo{L"FuzzFragments"}, [] { return false; }),
          pcmQueue(ComponentInfo{L"FuzzCompressed"}, [] { return false; }), fragments(OpusContext(), kCap),
          missed(CompressedPcmContext(), info),
          decoder(media::CreateAudioStreamDecoderSync(media::AudioCodecType::CompressedPCM))
    {
        Check(decoder && decoder->Setup(CompressedPcmContext().format));
        fragmentQueue.Init(info);
        pcmQueue.Init(info);
        Check(fragments.Init([](std::unique_ptr<Network::Packet> frame) {
            Check(frame != nullptr);
            const Network::RtpHeader* header = Network::GetRtpHeader(*frame);
            Check(header != nullptr);
            Check(frame->GetDataSize() <= Network::RtpHeader::Size + kCap);
            return media::SampleCounter{0};
        }));
        Check(missed.Init(
            [this](std::unique_ptr<Network::Packet> packet) { return Decode(std::move(packet)); }));
        fragmentQueue.SetPopPacketCallback([this](std::unique_ptr<Network::Packet> packet) {
            fragments.Process(std::move(packet)).Silent();
        });
        pcmQueue.SetPopPacketCallback([this](std::unique_ptr<Network::Packet> packet) {
            received = packet.get();
            missed.Process(std::move(packet)).Silent();
        });
        fragmentQueue.SubscribeEvents([this](Network::RtpInQueueEvent event) {
            if (event == Network::RtpInQueueEvent::ResetFarAhead ||
                event == Network::RtpInQueueEvent::ResetFarBehind) {
                fragments.Reset();
            }
        });
        pcmQueue.SubscribeEvents([this](Network::RtpInQueueEvent event) {
            if (event == Network::RtpInQueueEvent::ResetFarAhead ||
                event == Network::RtpInQueueEvent::ResetFarBehind) {
                missed.Reset();
            }
        });
    }

    media::SampleCounter Decode(std::unique_ptr<Network::Packet> packet)
    {
        Check(packet != nullptr);
        Check(packet->GetDataSize() >= Network::RtpHeader::Size);
        const size_t length = packet->GetDataSize() - Network::RtpHeader::Size;
        const bool silent = packet.get() != received;
        std::vector<uint8_t> exact(
            reinterpret_cast<const uint8_t*>(packet->GetDataPtr()) + Network::RtpHeader::Size,
            reinterpret_cast<const uint8_t*>(packet->GetDataPtr()) + packet->GetDataSize());
        exact.shrink_to_fit();
        auto memory = std::make_shared<media::AlignedMemoryBuffer>();
        if (length > 0) {
            Check(memory->AttachMemoryToBuffer(exact.data(), length, length));
        }
        auto output = media::AudioBuffer::Allocate(
            media::AudioFormat(media::AudioCodecType::PCM32Float, 48000, 2), media::SampleCounter{0});
        Check(output != nullptr);
        const uint64_t frames = decoder->Decode(memory, *output, 0);
        if (silent) {
            Check(frames >= 1 && frames <= kPacketFrames);
        }
        return static_cast<media::SampleCounter>(frames);
    }

    void Push(const std::vector<uint8_t>& bytes)
    {
        fragmentQueue.PushPacket(CopyToPacket(bytes.data(), bytes.size()));
        pcmQueue.PushPacket(CopyToPacket(bytes.data(), bytes.size()));
    }

    Network::RtpInQueueInfo info;
    Network::RtpInQueue fragmentQueue;
    Network::RtpInQueue pcmQueue;
    Network::RtpFragmentedPacketRenderer fragments;
    Network::RtpMissedPacketsRenderer missed;
    std::shared_ptr<media::IAudioStreamDecoderSync> decoder;
    // The packet the queue handed on; anything else reaching the decoder is a silent packet.
    const Network::Packet* received = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        // Reset records are level 0: keep them off the disk.
        Environment()->DebugLog()->SetLogLevel(-1);
        return true;
    }();
    (void)quiet;
    if (size < 1) {
        return 0;
    }
    Pipelines pipelines(1u + data[0] % 4u);
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    size_t at = 1;
    while (at < size) {
        const uint8_t mode = data[at++];
        if (mode & 1) {
            if (at + 6 > size) {
                break;
            }
            pipelines.Push(Structured(data + at, seq, timestamp));
            at += 6;
        } else {
            if (at + 2 > size) {
                break;
            }
            const size_t length = std::min<size_t>(((data[at] << 8) | data[at + 1]) % 1501, size - at - 2);
            at += 2;
            pipelines.Push(std::vector<uint8_t>(data + at, data + at + length));
            at += length;
        }
    }
    return 0;
}
