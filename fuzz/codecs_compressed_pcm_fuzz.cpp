// libFuzzer target: any bytes as a received compressed-PCM payload, counted and decoded into a float,
// 16-bit or planar float output of 1 to 16 channels at a start frame, over earlier frames or none. The
// payload lies in memory of exactly its length, so any read past it is an ASan finding. Required: the
// output holds exactly start + result frames afterwards.
//
// Input: byte 0 output layout, byte 1 channels - 1, bytes 2-3 start frame, byte 4 frames the output
// held before, then the payload.
#include "codecs/compressed_pcm/compressed_pcm_decoder.h"
#include "media/buffers/aligned_memory_buffer.h"
#include "media/buffers/audio_buffer.h"
#include "media/codec/audio_format_compressed_pcm.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using media::AudioCodecType;

constexpr AudioCodecType kOutputs[] = {AudioCodecType::PCM32Float, AudioCodecType::PCM16Fixed,
                                       AudioCodecType::PCM32FloatP};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5) {
        return 0;
    }
    const AudioCodecType outputType = kOutputs[data[0] % 3];
    const unsigned channels = 1u + data[1] % 16u;
    const media::SampleCounter start = (data[2] << 8 | data[3]) % 2048;
    const media::SampleCounter before = data[4];
    const uint8_t* payload = data + 5;
    const size_t length = size - 5;

    auto params = std::make_shared<media::CompressedPcmAudioCodecParameters>();
    media::AudioDecoderSyncCompressedPcm decoder;
    if (!decoder.Setup(media::AudioFormat(AudioCodecType::CompressedPCM, 48000, channels, params))) {
        std::abort();
    }
    (void)decoder.GetNumEncodedChannels(payload, length);
    (void)decoder.GetNumEncodedSamples(payload, length);

    // Memory of exactly the payload's length: the buffer's own allocation has a zeroed margin that would
    // hide reads past the end.
    std::vector<uint8_t> exact(payload, payload + length);
    exact.shrink_to_fit();
    auto memory = std::make_shared<media::AlignedMemoryBuffer>();
    if (length > 0 && !memory->AttachMemoryToBuffer(exact.data(), length, length)) {
        std::abort();
    }

    auto output = media::AudioBuffer::Allocate(media::AudioFormat(outputType, 48000, channels), before);
    if (!output) {
        std::abort();
    }
    if (before > 0) {
        std::memset(output->GetMemoryPtr(), 0x5A, output->GetDataSize());
    }
    const uint64_t frames = decoder.Decode(memory, *output, start);
    // No packet holds more than a silent one's 65535 frames or one frame per two payload bytes.
    if (frames > std::max<uint64_t>(65535, length / 2) ||
        output->GetNumPcmSamples() != start + media::SampleCounter(frames)) {
        std::abort();
    }
    return 0;
}
