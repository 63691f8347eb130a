// libFuzzer target: any bytes as received G.726 payloads, at every bit rate, packing and sample coding,
// decoded into a 16-bit or float output (mono, or stereo through the work buffer) at a start frame over
// earlier frames or none. The payload is cut in two, so that a partial code can meet the next payload.
// Each part lies in memory of exactly its length, so any read past it is an ASan finding. Required: a
// decode answers 0 or the payload's GetNumEncodedSamples; the output then holds start + that many frames
// (or more when it held more before), and after a refusal exactly what it held before.
//
// Input: byte 0 bit rate, packing and coding; byte 1 output layout; bytes 2-3 start frame; byte 4 frames
// the output held before (x 16); byte 5 frame size (x 8); byte 6 length of the first part; then the
// payload.
#include "codecs/g726/g726_decoder.h"
#include "media/buffers/aligned_memory_buffer.h"
#include "media/buffers/audio_buffer.h"
#include "media/codec/audio_format_g726.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using media::AudioCodecType;
using media::SampleCounter;

struct Output
{
    AudioCodecType type;
    unsigned channels;
};

constexpr Output kOutputs[] = {{AudioCodecType::PCM16Fixed, 1},
                               {AudioCodecType::PCM32Float, 1},
                               {AudioCodecType::PCM24Fixed, 1},
                               {AudioCodecType::PCM16Fixed, 2}};
constexpr unsigned kBitrates[] = {16000, 24000, 32000, 40000};

void DecodePart(media::AudioDecoderSyncG726& decoder, const uint8_t* data, size_t length,
                media::AudioBuffer& output, SampleCounter start)
{
    // Memory of exactly the part's length: the buffer's own allocation has a zeroed margin that would
    // hide reads past the end.
    std::vector<uint8_t> exact(data, data + length);
    exact.shrink_to_fit();
    auto memory = std::make_shared<media::AlignedMemoryBuffer>();
    if (length > 0 && !memory->AttachMemoryToBuffer(exact.data(), length, length)) {
        std::abort();
    }
    const SampleCounter before = output.GetNumPcmSamples();
    const uint64_t expected = decoder.GetNumEncodedSamples(data, length);
    const uint64_t frames = decoder.Decode(memory, output, start);
    if (frames != 0 && frames != expected) {
        std::abort();
    }
    const SampleCounter after = frames == 0 ? before : std::max(before, start + SampleCounter(frames));
    if (output.GetNumPcmSamples() != after) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 7) {
        return 0;
    }
    auto params = std::make_shared<media::G726AudioCodecParameters>();
    params->SetBitrate(kBitrates[data[0] % 4]);
    params->SetPacking(static_cast<g726::PackingType>(data[0] / 4 % 3));
    params->SetEncoding(static_cast<g726::EncodingType>(1 + data[0] / 12 % 3));
    if (!params->SetFrameSizeSamples(8u * data[5])) {
        std::abort();
    }
    const Output out = kOutputs[data[1] % 4];
    const SampleCounter start = (data[2] << 8 | data[3]) % 4096;
    const SampleCounter before = SampleCounter{data[4]} * 16;
    const uint8_t* payload = data + 7;
    const size_t length = size - 7;
    const size_t first = std::min<size_t>(data[6], length);

    media::AudioDecoderSyncG726 decoder;
    if (!decoder.Setup(media::AudioFormat(AudioCodecType::G726, 8000, 1, params))) {
        std::abort();
    }
    auto output = media::AudioBuffer::Allocate(media::AudioFormat(out.type, 8000, out.channels), before);
    if (!output) {
        std::abort();
    }
    if (before > 0) {
        std::memset(output->GetMemoryPtr(), 0x5A, output->GetDataSize());
    }
    DecodePart(decoder, payload, first, *output, start);
    DecodePart(decoder, payload + first, length - first, *output, start);
    return 0;
}
