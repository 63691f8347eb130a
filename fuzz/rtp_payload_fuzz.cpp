// libFuzzer target: arbitrary packets through the PCM and compressed depacketizers, the PCM packetizer and
// the float payload helpers. The first 8 input bytes choose the stream (payload protocol version, codec
// type, channels, rate) and the offsets, counts and channel of the requests; the rest is the datagram,
// read as a packet of exactly its size so that a read past it is a read past the allocation.
#include "media/buffers/aligned_memory_buffer.h"
#include "media/buffers/audio_buffer.h"
#include "media/codec/audio_decoder_sync.h"
#include "net/packet.h"
#include "packet_copy.h"
#include "rtp/packets/rtp_audio_depacketizer_compressed.h"
#include "rtp/packets/rtp_audio_depacketizer_pcm.h"
#include "rtp/packets/rtp_audio_packetizer_pcm.h"
#include "rtp/packets/rtp_packet.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using media::AudioCodecType;
using media::SampleCounter;

// Reads its counts from the payload itself, as a real decoder parses a frame header, and writes that
// many frames.
class EchoDecoder : public media::IAudioStreamDecoderSync
{
public:
    void ClearProcessingState() override {}
    bool Setup(const media::AudioFormat&) override { return true; }
    void Reset() override {}
    const AudioCodecType* GetSupportedSampleFormatList() const override { return nullptr; }
    uint64_t GetNumEncodedSamples(const uint8_t* data, uint64_t size) const override
    {
        return size == 0 ? 120 : data[0] % 200;
    }
    uint32_t GetNumEncodedChannels(const uint8_t* data, uint64_t size) const override
    {
        return size < 2 ? 0 : data[1] % 4;
    }
    uint32_t GetNumSamplesPerFrame() const override { return 120; }
    uint64_t Decode(const std::shared_ptr<media::AlignedMemoryBuffer>& payload, media::AudioBuffer& output,
                    const SampleCounter& position) override
    {
        const uint64_t frames =
            payload ? GetNumEncodedSamples(payload->GetMemoryPtr(), payload->GetDataSize()) : 120;
        const unsigned channels = output.GetNumChannels();
        if (channels == 0 || frames == 0) {
            return 0;
        }
        std::vector<float> pcm(frames * channels, 0.25f);
        return static_cast<uint64_t>(output.PutAudioToBuffer(
            pcm.data(), 32, true, static_cast<SampleCounter>(frames), channels, false, position, 0, 0));
    }
};

const AudioCodecType kTypes[] = {
    AudioCodecType::PCM8FixedU,  AudioCodecType::PCM16Fixed,    AudioCodecType::PCM16FixedM,
    AudioCodecType::PCM16FixedP, AudioCodecType::PCM24Fixed,    AudioCodecType::PCM24FixedM,
    AudioCodecType::PCM24FixedP, AudioCodecType::PCM32Fixed,    AudioCodecType::PCM32Float,
    AudioCodecType::PCM32FloatP, AudioCodecType::PCM64Float,    AudioCodecType::OPUS,
    AudioCodecType::G726,        AudioCodecType::CompressedPCM, AudioCodecType::Undefined,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Datagrams reach at most 64 KiB; 4 KiB covers every layout and keeps the caller arrays small.
    if (size < 8 || size > 8 + 4096) {
        return 0;
    }
    const uint8_t* knobs = data;
    data += 8;
    size -= 8;

    Network::RtpTransportContext context;
    context.payloadProtocolVersion = knobs[0] % 7;
    const unsigned channels = knobs[1] % 6;  // 0 is an invalid format
    const AudioCodecType type = kTypes[knobs[2] % std::size(kTypes)];
    context.format.Setup(type, knobs[2] & 0x80 ? 48000 : 0, channels);
    const SampleCounter offset = knobs[3] % 64;
    const SampleCounter count = knobs[4] % 300;
    const unsigned channel = knobs[5] % 8;
    const size_t step = knobs[6] % 3;

    // Caller memory large enough for any request the knobs can make.
    constexpr size_t kRoom = 8 * 2048;
    std::vector<float> a(kRoom, 0.5f), b(kRoom, -0.5f);
    float* planes[8];
    for (auto& p : planes) {
        p = a.data();
    }

    {
        Network::RtpPacketView view(CopyToPacket(data, size));
        Network::RtpAudioDepacketizerPcm depacketizer(view, context);
        const SampleCounter frames = depacketizer.GetNumOfSamples();
        if (frames < 0 ||
            static_cast<size_t>(frames) * depacketizer.GetNumOfChannels() > view.packet->GetDataSize()) {
            std::abort();
        }
        auto out = media::AudioBuffer::Allocate(media::AudioFormat(AudioCodecType::PCM32Float, 48000, 2));
        depacketizer.GetFrameFromRtpPacket(*out, count, offset, offset);
        depacketizer.GetFrameFromRtpPacket(planes, 8, count, offset, 0);
        depacketizer.GetPcmAudioChannel(b.data(), channel, 1, offset, count);
        depacketizer.GetPayloadBuffer();

        // The same packet on to a sender, as a relay would.
        Network::RtpAudioPacketizerPcm packetizer(view, context);
        const float* sources[8] = {a.data(), a.data(), a.data(), a.data(),
                                   a.data(), a.data(), a.data(), a.data()};
        packetizer.PutFrameToRtpPacket(sources, channels, count, offset);
        packetizer.PutFrameToRtpPacket(*out);
        packetizer.PutFrameToRtpPacket(*out, count, offset);
        packetizer.PutPcmAudioChannel(b.data(), channel, offset, count);
        packetizer.ZeroPcmAudioChannel(channel, offset, count);
    }
    {
        Network::RtpPacketView view(CopyToPacket(data, size));
        Network::RtpAudioDepacketizerCompressed depacketizer(view, context, std::make_shared<EchoDecoder>());
        auto out = media::AudioBuffer::Allocate(media::AudioFormat(AudioCodecType::PCM32Float, 48000, 2));
        depacketizer.GetNumOfChannels();
        depacketizer.GetNumOfSamples();
        depacketizer.GetFrameFromRtpPacket(*out, count, offset, offset);
        depacketizer.GetFrameFromRtpPacket(planes, 8, count, offset, 0);
    }
    {
        std::shared_ptr<Network::Packet> packet(CopyToPacket(data, size));
        Network::RtpPacket rtp(packet);
        const size_t frames = Network::RtpPacket::AudioPayloadSmplSize(packet.get());
        if (frames * rtp.GetHeader().AudioPayloadChannels() > size) {
            std::abort();
        }
        // Whole-payload forms read and write every channel of up to 2048 frames.
        if (frames * rtp.GetHeader().AudioPayloadChannels() <= kRoom) {
            Network::RtpPacket::GetAudioPayload(packet.get(), b.data(), static_cast<size_t>(offset),
                                                static_cast<size_t>(count));
            Network::RtpPacket::SetAudioPayload(a.data(), packet.get(), static_cast<size_t>(offset),
                                                static_cast<size_t>(count));
            rtp.GetAudioPayload(b.data(), static_cast<size_t>(offset));
            Network::RtpPacket::GetAudioPayload(*packet, b.data(), channel + 1);
        }
        if (frames * (step + 1) <= kRoom) {
            rtp.AddAudioPayloadChan(a.data(), channel, step, static_cast<size_t>(offset),
                                    static_cast<size_t>(count));
            rtp.SetAudioPayloadChan(a.data(), channel, step);
            rtp.GetAudioPayloadChan(b.data(), channel, step, static_cast<size_t>(offset),
                                    static_cast<size_t>(count));
            rtp.ClrAudioPayloadChan(channel, static_cast<size_t>(offset), static_cast<size_t>(count));
        }
    }
    return 0;
}
