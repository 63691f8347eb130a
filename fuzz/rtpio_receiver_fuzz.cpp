// libFuzzer target: arbitrary datagrams into a stretch receiver of a PCM, Opus, compressed-PCM or G.726
// stream, with pulls in between, as the reactor and the audio cycle would call it.
//
// Input: byte 0 picks the stream (mod 4) and the stretch buffer (bit 2: soxr, else bypass). Then records:
// a mode byte; mode % 3 == 0 takes two bytes as a length (mod 1501) and that many bytes as a raw datagram;
// mode % 3 == 1 builds a datagram of the stream's payload type from the next four bytes (sequence step,
// timestamp step, payload length, fill byte) so that the queue, renderers and decoders are reached; mode
// % 3 == 2 pulls the next byte x 4 + 1 frames through every pull form. Required: no crash, no sanitizer
// finding, every pull filled exactly as asked.
#include "common/debug_log.h"
#include "common/environment.h"
#include "media/buffers/audio_buffer.h"
#include "media/codec/audio_format_compressed_pcm.h"
#include "media/codec/audio_format_g726.h"
#include "media/codec/audio_format_opus.h"
#include "media/library_init.h"
#include "net/net_manager.h"
#include "packet_copy.h"
#include "rtp/packets/rtp_header.h"
#include "rtpio/receive/rtp_stretch_receiver.h"
#include "runtime/metrics/metrics.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

// Last: its Check macro would clash with a member of the same name in the network headers.
#include "fuzz_support.h"

namespace {

Network::RtpStretchReceiverInfo Info(unsigned kind, bool soxr)
{
    Network::RtpStretchReceiverInfo info;
    info.useTcp = true;  // no socket: the fuzzer hands the datagrams in
    info.stretchBufferType = soxr ? Network::StretchBufferType::Soxr : Network::StretchBufferType::Bypass;
    info.delay = 20;
    info.delayMax = 40;
    info.inQueueInfo.QueueLength = 2;
    info.name = L"Fuzz";
    switch (kind) {
    case 0:
        info.payloadProtocolVersion = 1;
        info.format.Setup(media::AudioCodecType::PCM24Fixed, 48000, 2, nullptr);
        break;
    case 1: {
        auto params = std::make_shared<media::OpusAudioCodecParameters>();
        params->FrameSize = opus::FrameSize::Ms10;
        info.format.Setup(media::AudioCodecType::OPUS, 48000, 2, params);
        break;
    }
    case 2: {
        auto params = std::make_shared<media::CompressedPcmAudioCodecParameters>();
        params->FrameLengthMs = 1;
        info.format.Setup(media::AudioCodecType::CompressedPCM, 48000, 2, params);
        break;
    }
    default: {
        auto params = std::make_shared<media::G726AudioCodecParameters>();
        params->SetBitrate(24000);
        params->SetFrameSizeSamples(160);
        info.format.Setup(media::AudioCodecType::G726, 8000, 1, params);
        info.frameLengthMs = 20;
        info.payloadType = 97;
        break;
    }
    }
    return info;
}

uint8_t StreamPayloadType(unsigned kind)
{
    static const uint8_t types[] = {100, Network::RtpPtOpus, Network::RtpPtCompressedPcm, 97};
    return types[kind % 4];
}

void Pull(Network::RtpStretchReceiver& receiver, const Network::RtpStretchReceiverInfo& info,
          media::SampleCounter frames)
{
    const unsigned channels = info.format.GetNumberOfChannels();
    std::vector<std::vector<float>> planes(channels, std::vector<float>(size_t(frames) + 1, 7.0f));
    std::vector<float*> arrays;
    for (auto& plane : planes) {
        arrays.push_back(plane.data());
    }
    receiver.RecvAudio(arrays, frames);
    for (const auto& plane : planes) {
        Check(plane[size_t(frames)] == 7.0f);
    }
    auto buffer = media::AudioBuffer::Allocate(
        media::AudioFormat(media::AudioCodecType::PCM16Fixed, info.format.GetSampleFrequency(), channels),
        frames);
    receiver.RecvAudio(*buffer);
    Check(buffer->GetNumPcmSamples() == frames);
    receiver.RecvAudioChan(planes[0].data(), frames, 0);
    receiver.IsStreamOk();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static media::impl::LibraryInitTerm library;
    static const bool quiet = [] {
        Environment()->DebugLog()->SetLogLevel(-1);
        return true;
    }();
    (void)quiet;
    static std::unique_ptr<Network::INetManager> reactor(
        Network::NetFactory::CreateNetManager(L"Fuzz", false, 1, false));
    static metrics::Registry registry;
    if (size < 1) {
        return 0;
    }
    const unsigned kind = data[0] % 4;
    const auto info = Info(kind, (data[0] & 4) != 0);
    auto receiver = std::make_shared<Network::RtpStretchReceiver>(
        registry, metrics::Labels{{"comp_id", "receiver"}, {"device_id", "Fuzz"}}, ComponentInfo{L"Fuzz"},
        *reactor);
    Check(receiver->Init(info).IsOk());

    uint16_t seq = 0;
    uint32_t timestamp = 0;
    const uint32_t packetFrames = kind == 3 ? 160 : kind == 1 ? 480 : 48;
    size_t at = 1;
    while (at < size) {
        const uint8_t mode = data[at++] % 3;
        if (mode == 0) {
            if (at + 2 > size) {
                break;
            }
            const size_t length = std::min<size_t>(((data[at] << 8) | data[at + 1]) % 1501, size - at - 2);
            at += 2;
            receiver->OnDatagramReceived(0, CopyToPacket(data + at, length));
            at += length;
        } else if (mode == 1) {
            if (at + 4 > size) {
                break;
            }
            seq = static_cast<uint16_t>(seq + static_cast<int8_t>(data[at]) / 16);
            timestamp += static_cast<uint32_t>(static_cast<int8_t>(data[at + 1])) * packetFrames / 4;
            std::vector<uint8_t> bytes(Network::RtpHeader::Size + data[at + 2] * 4u, data[at + 3]);
            auto* header = reinterpret_cast<Network::RtpHeader*>(bytes.data());
            header->Clear(2);
            header->SetPayloadType(StreamPayloadType(kind));
            header->SetSeqNum(seq);
            header->SetTimestamp(timestamp);
            receiver->OnDatagramReceived(1, CopyToPacket(bytes.data(), bytes.size()));
            at += 4;
        } else {
            if (at + 1 > size) {
                break;
            }
            Pull(*receiver, info, media::SampleCounter(data[at]) * 4 + 1);
            at += 1;
        }
    }
    receiver->Deinit();
    return 0;
}
