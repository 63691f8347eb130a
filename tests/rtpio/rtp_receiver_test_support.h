// Helpers of the stretch receiver tests: stream settings, receivers fed by hand, RTP packets of PCM,
// Opus and compressed-PCM streams, and simple signal measures.
#pragma once

#include "codecs/audio_encoder_factory.h"
#include "media/buffers/audio_buffer.h"
#include "media/codec/audio_format_compressed_pcm.h"
#include "media/codec/audio_format_g726.h"
#include "media/codec/audio_format_opus.h"
#include "media/formats/audio_format.h"
#include "media/library_init.h"
#include "net/net_manager.h"
#include "net/net_test_support.h"
#include "net/packet.h"
#include "rtp/metrics/rtp_metric_labels.h"
#include "rtp/packets/rtp_header.h"
#include "rtpio/receive/rtp_stretch_receiver.h"
#include "runtime/metrics/metrics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

namespace recv_test {

using Network::RtpStretchReceiver;
using Network::RtpStretchReceiverInfo;
using Network::StretchBufferType;

// 48 kHz stereo 16-bit PCM, payload type 95 in protocol version 1; no input (TCP without a pipe), so
// packets are handed in by the test.
inline RtpStretchReceiverInfo PcmInfo(StretchBufferType type = StretchBufferType::Bypass, int32_t delay = 20,
                                      int32_t delayMax = 40)
{
    // The other stream helpers start from this description and replace only what differs, so a
    // change to the transport, queue length, name or delays here reaches the Opus, compressed-PCM
    // and G726 tests too.
    RtpStretchReceiverInfo info;
    info.useTcp = true;
    info.payloadProtocolVersion = 1;
    info.format.Setup(media::AudioCodecType::PCM16Fixed, 48000, 2, nullptr);
    info.stretchBufferType = type;
    info.delay = delay;
    info.delayMax = delayMax;
    info.inQueueInfo.QueueLength = 2;
    info.name = L"Stream";
    return info;
}

// Sets the frame size alone; every other encoder parameter keeps the default of its struct.
inline std::shared_ptr<media::OpusAudioCodecParameters>
OpusParams(opus::FrameSize frame = opus::FrameSize::Ms10)
{
    auto params = std::make_shared<media::OpusAudioCodecParameters>();
    params->FrameSize = frame;
    return params;
}

// Takes the PCM description and sets its format a second time, which replaces the 16-bit PCM one;
// delays stay at 20 and 40. The frame size travels only inside the codec parameters, as
// info.frameLengthMs is not set here.
inline RtpStretchReceiverInfo OpusInfo(unsigned channels = 2, opus::FrameSize frame = opus::FrameSize::Ms10)
{
    RtpStretchReceiverInfo info = PcmInfo(StretchBufferType::Bypass);
    info.payloadProtocolVersion = 5;
    info.format.Setup(media::AudioCodecType::OPUS, 48000, channels, OpusParams(frame));
    return info;
}

// Wraps 16-bit PCM at 48 kHz. With the defaults a frame is 480 stereo samples, 1920 bytes before
// compression, so the 100000-byte limit on an encoded frame leaves ample room.
inline RtpStretchReceiverInfo CompressedPcmInfo(unsigned channels = 2, uint32_t frameLengthMs = 10)
{
    RtpStretchReceiverInfo info = PcmInfo(StretchBufferType::Bypass);
    info.payloadProtocolVersion = 5;
    auto params = std::make_shared<media::CompressedPcmAudioCodecParameters>();
    params->PcmCodecType = media::AudioCodecType::PCM16Fixed;
    params->FrameLengthMs = frameLengthMs;
    params->MaxEncodedLength = 100000;
    info.format.Setup(media::AudioCodecType::CompressedPCM, 48000, channels, params);
    return info;
}

// The frame length is given twice, in samples for the codec and in ms for the receiver, and the
// two must agree: 160 samples at 8000 Hz are 20 ms. A test that changes one argument has to change
// the other.
inline RtpStretchReceiverInfo G726Info(unsigned frameSamples = 160, uint32_t frameLengthMs = 20)
{
    RtpStretchReceiverInfo info = PcmInfo(StretchBufferType::Bypass);
    info.payloadProtocolVersion = 5;
    auto params = std::make_shared<media::G726AudioCodecParameters>();
    params->SetBitrate(24000);
    params->SetFrameSizeSamples(frameSamples);
    info.format.Setup(media::AudioCodecType::G726, 8000, 1, params);
    info.frameLengthMs = frameLengthMs;
    // This helper alone sets a payload type explicitly; it differs from the 95 that Pcm16 and
    // RampPacket use by default.
    info.payloadType = 97;
    return info;
}

using net_test::FreeUdpPort;

// A receiver with its own registry and reactor (started only when asked).
class ReceiverHarness
{
public:
    explicit ReceiverHarness(bool startReactor = false)
        : _reactor(Network::NetFactory::CreateNetManager(L"RecvTest", startReactor, 1, false))
    {
        // Made in the body rather than the initializer list because it needs the reactor, which is
        // declared after it and so constructed later.
        receiver = std::make_shared<RtpStretchReceiver>(
            registry, metrics::Labels{{"comp_id", "receiver"}, {"device_id", "Stream"}},
            ComponentInfo{L"RtpStretchTransceiver"}, *_reactor);
    }
    ~ReceiverHarness()
    {
        // Members are destroyed in reverse order, which would take the reactor before the receiver
        // that was given a reference to it. Dropping the receiver first prevents that, provided
        // the test keeps no shared_ptr of its own beyond the harness.
        receiver.reset();
        if (_reactor) {
            _reactor->Stop();
        }
    }
    ReceiverHarness(const ReceiverHarness&) = delete;
    ReceiverHarness& operator=(const ReceiverHarness&) = delete;

    Network::INetManager& Reactor() { return *_reactor; }

    // Declared first, so the media library is set up before the other members and released after
    // them.
    media::impl::LibraryInitTerm library;
    metrics::Registry registry;
    std::shared_ptr<RtpStretchReceiver> receiver;

private:
    std::unique_ptr<Network::INetManager> _reactor;
};

// An RTP packet: version 2, the fields, then the payload.
inline std::unique_ptr<Network::Packet> Rtp(uint8_t pt, uint16_t seq, uint32_t timestamp, const void* payload,
                                            size_t bytes)
{
    auto packet = Network::AllocateUdpPacket(Network::RtpHeader::Size + bytes);
    packet->SetDataSize(Network::RtpHeader::Size + bytes);
    Network::RtpHeader* header = Network::GetRtpHeader(*packet);
    // Clearing comes before the setters, which fill in fields of the header it resets.
    header->Clear(2);
    header->SetPayloadType(pt);
    header->SetSeqNum(seq);
    header->SetTimestamp(timestamp);
    // An empty payload may come with a null pointer, which memcpy must not be given even for zero
    // bytes; the packet is then a bare header.
    if (bytes != 0) {
        std::memcpy(packet->GetDataPtr() + Network::RtpHeader::Size, payload, bytes);
    }
    return packet;
}

// Interleaved 16-bit little-endian PCM packet whose samples are the values given.
inline std::unique_ptr<Network::Packet> Pcm16(uint16_t seq, const std::vector<int16_t>& samples,
                                              uint8_t pt = 95)
{
    std::vector<uint8_t> bytes(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        // Low byte first: -2 is 0xFFFE and becomes FE FF.
        bytes[2 * i] = static_cast<uint8_t>(samples[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>((samples[i] >> 8) & 0xFF);
    }
    // The timestamp is 0 in every packet, so only the sequence number tells them apart in order.
    return Rtp(pt, seq, 0, bytes.data(), bytes.size());
}

// Packet seq of a stereo ramp: frame f of the stream carries (v, -v) with v = f + 1 (mod 30000).
inline std::unique_ptr<Network::Packet> RampPacket(uint16_t seq, unsigned frames, uint8_t pt = 95)
{
    std::vector<int16_t> samples(frames * 2);
    for (unsigned i = 0; i < frames; ++i) {
        // With 480 frames, packet 3 starts at 3 * 480 + 1 = 1441. Values stay within 1 to 30000,
        // so both signs fit 16 bits and no ramp sample is zero, which keeps it distinct from
        // silence. The ramp is not continuous over a sequence wrap: packet 65535 ends at 17280 and
        // packet 0 starts at 1.
        const int v = static_cast<int>((uint64_t{seq} * frames + i) % 30000) + 1;
        samples[2 * i] = static_cast<int16_t>(v);
        samples[2 * i + 1] = static_cast<int16_t>(-v);
    }
    return Pcm16(seq, samples, pt);
}

// Encodes interleaved float audio with the project's encoder of the format; one payload per packet.
inline std::vector<std::vector<uint8_t>> Encode(const media::AudioFormat& format,
                                                const std::vector<float>& pcm)
{
    std::vector<std::vector<uint8_t>> payloads;
    auto encoder = media::CreateAudioStreamEncoderSync(format.GetCodecType());
    if (!encoder || !encoder->Setup(format)) {
        // An encoder that is missing or refuses the format gives an empty list, not an error, so
        // callers should check for it.
        return payloads;
    }
    // Copies the bytes out during the callback, so the payloads do not depend on the encoder's
    // buffer afterwards.
    encoder->OnEncodedData = [&payloads](const uint8_t* data, uint64_t size, const media::SampleCounter&) {
        payloads.emplace_back(data, data + size);
    };
    const unsigned channels = format.GetNumberOfChannels();
    // The buffer is sized in samples per channel, while the copy below takes every float, so pcm
    // must hold whole frames.
    auto input = media::AudioBuffer::Allocate(
        media::AudioFormat(media::AudioCodecType::PCM32Float, format.GetSampleFrequency(), channels),
        static_cast<media::SampleCounter>(pcm.size() / channels));
    std::memcpy(input->GetMemoryPtr(), pcm.data(), pcm.size() * sizeof(float));
    auto output = std::make_shared<media::AlignedMemoryBuffer>();
    encoder->Encode(output, *input, 0);
    return payloads;
}

// Interleaved float tone, the same on every channel.
inline std::vector<float> Tone(unsigned channels, size_t frames, double hz, unsigned rate = 48000,
                               double amplitude = 0.5)
{
    std::vector<float> out(frames * channels);
    for (size_t f = 0; f < frames; ++f) {
        // The phase comes from the frame index, not a running sum, so no rounding error builds up.
        // At 1000 Hz and 48000 a period is 48 frames, and frame 12 holds the peak of 0.5.
        const auto v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * double(f) / rate));
        for (unsigned c = 0; c < channels; ++c) {
            out[f * channels + c] = v;
        }
    }
    return out;
}

// Pulls blocks of count frames through the channel-array form; returns channel 0 and 1 interleaved.
inline std::vector<float> PullFrames(RtpStretchReceiver& receiver, unsigned channels, size_t blocks,
                                     media::SampleCounter count)
{
    std::vector<std::vector<float>> planes(channels, std::vector<float>(static_cast<size_t>(count)));
    std::vector<float*> arrays;
    for (auto& p : planes) {
        // These pointers stay valid because planes is not resized after this.
        arrays.push_back(p.data());
    }
    std::vector<float> out;
    for (size_t b = 0; b < blocks; ++b) {
        // The planes are reused without clearing: each block is copied out before the next pull,
        // and samples a call leaves unwritten would show the previous block's values, or zeros in
        // the first.
        receiver.RecvAudio(arrays, count);
        for (media::SampleCounter f = 0; f < count; ++f) {
            for (unsigned c = 0; c < channels; ++c) {
                // Interleaves as many channels as were asked for: 3 blocks of 480 frames in stereo
                // give 2880 floats.
                out.push_back(planes[c][static_cast<size_t>(f)]);
            }
        }
    }
    return out;
}

}  // namespace recv_test
