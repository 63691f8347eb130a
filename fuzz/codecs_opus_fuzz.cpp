// libFuzzer target: arbitrary payloads of 0 to 1500 bytes into mono, stereo and 6-channel Opus decoders,
// decoded into outputs of random layout, length and channel count at a random position. Required: no
// crash, no sanitizer finding, and every Decode result is 0, -1 or the count GetNumEncodedSamples
// announced. Direct layouts often sit on memory sized exactly, so that any overrun is seen.
//
// Input: [kind] [layout] [frames lo] [frames hi] [position lo] [position hi] payload...
#include "codecs/opus/audio_decoder_sync_opus.h"
#include "media/buffers/aligned_memory_buffer.h"
#include "media/buffers/audio_buffer.h"
#include "media/codec/audio_format_opus.h"
#include "media/formats/audio_format.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

namespace {

using media::AudioCodecType;

constexpr std::size_t kHeader = 6;
constexpr std::size_t kMaxPayload = 1500;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < kHeader || size - kHeader > kMaxPayload) {
        return 0;
    }
    const unsigned kinds[] = {1, 2, 6};
    const unsigned channels = kinds[data[0] % 3];
    const bool attach = (data[0] & 0x10) != 0;
    const bool otherChannels = (data[0] & 0xE0) == 0xE0;
    const auto layout = AudioCodecType(1 + data[1] % 22);
    const media::SampleCounter frames = (data[2] | data[3] << 8) % 6200;
    const media::SampleCounter position = (data[4] | data[5] << 8) % (frames + 3);
    const uint8_t* packet = data + kHeader;
    const std::size_t packetSize = size - kHeader;

    media::AudioDecoderSyncOpus decoder;
    auto params = std::make_shared<media::OpusAudioCodecParameters>();
    params->FrameSize = opus::FrameSize(5001 + data[1] / 22 % 9);
    if (!decoder.Setup(media::AudioFormat(AudioCodecType::OPUS, 48000, channels, params))) {
        std::abort();
    }
    const uint32_t announcedChannels = decoder.GetNumEncodedChannels(packet, packetSize);
    if (announcedChannels > std::max(channels, 2u)) {
        std::abort();
    }
    const uint64_t announced = decoder.GetNumEncodedSamples(packetSize ? packet : nullptr, packetSize);

    const unsigned outChannels = otherChannels ? channels % 6 + 1 : channels;
    const media::AudioFormat outFormat(layout, 48000, outChannels);
    std::vector<uint8_t> memory;
    media::AudioBufferPtr output;
    const bool direct = layout == AudioCodecType::PCM32Float || layout == AudioCodecType::PCM16Fixed;
    if (attach && direct) {
        memory.resize(static_cast<std::size_t>(frames) * outFormat.GetPcmFrameSize());
        output = media::AudioBuffer::AllocateAndAttachMemory(outFormat, static_cast<void*>(memory.data()),
                                                             static_cast<unsigned long>(memory.size()),
                                                             static_cast<unsigned long>(memory.size()));
    } else {
        output = media::AudioBuffer::Allocate(outFormat, frames);
    }
    if (!output) {
        return 0;
    }

    std::shared_ptr<media::AlignedMemoryBuffer> payload;
    if (packetSize > 0 || (data[0] & 0x08) != 0) {
        payload = std::make_shared<media::AlignedMemoryBuffer>();
        payload->PutDataToBuffer(0, packet, static_cast<unsigned long>(packetSize));
    }
    const uint64_t result = decoder.Decode(payload, *output, position);
    if (result != 0 && result != std::numeric_limits<uint64_t>::max() && result != announced) {
        std::abort();
    }
    if (result != 0 && result != std::numeric_limits<uint64_t>::max() &&
        output->GetNumPcmSamples() != position + static_cast<media::SampleCounter>(result)) {
        std::abort();
    }
    return 0;
}
