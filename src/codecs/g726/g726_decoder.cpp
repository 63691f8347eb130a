/*
 * Turns packed G.726 payloads into PCM in a buffer of the caller's. Setup has g726::SetupStream
 * fill in the coder and a 16-bit work buffer; without a coder the counts are 0 and Decode refuses.
 * Decode works out the sample count and the checks first, then grows the output, then decodes
 * either straight into it or into the work buffer and copies from there. The coder's state carries
 * over between payloads, so they must come in stream order.
 */
#include "codecs/g726/g726_decoder.h"

#include "media/buffers/aligned_memory_buffer.h"

#include <algorithm>
#include <limits>

namespace media {

const AudioCodecType supported_decoded_formats_g726[5] = {
    AudioCodecType::PCM32Float, AudioCodecType::PCM16Fixed, AudioCodecType::PCM24Fixed,
    AudioCodecType::PCM32Fixed, AudioCodecType::Undefined};

AudioDecoderSyncG726::AudioDecoderSyncG726() = default;

AudioDecoderSyncG726::~AudioDecoderSyncG726() = default;

bool AudioDecoderSyncG726::Setup(const AudioFormat& format)
{
    return g726::SetupStream(format, _impl, _work);
}

void AudioDecoderSyncG726::Reset()
{
    if (_impl && _impl->HasState()) {
        // Re-initialises the library's state in place: nothing is allocated.
        _impl->SetBitrate(_impl->GetCurrentBitrate());
    }
}

const AudioCodecType* AudioDecoderSyncG726::GetSupportedSampleFormatList() const
{
    return supported_decoded_formats_g726;
}

uint64_t AudioDecoderSyncG726::GetNumEncodedSamples(const uint8_t*, uint64_t size) const
{
    return _impl ? _impl->GetNumEncodedSamples(size) : 0;
}

uint32_t AudioDecoderSyncG726::GetNumSamplesPerFrame() const
{
    return _impl ? _impl->GetFrameSize() : 0;
}

uint64_t AudioDecoderSyncG726::Decode(const std::shared_ptr<AlignedMemoryBuffer>& payload,
                                      AudioBuffer& output, const SampleCounter& position)
{
    if (!_impl || !_impl->HasState() || !payload || payload->GetDataSize() == 0 ||
        payload->GetMemoryPtr() == nullptr || position < 0 || !output.IsValidAudioBuffer() ||
        !output.IsPcmAudioBuffer()) {
        return 0;
    }
    const uint64_t bytes = payload->GetDataSize();
    const auto samples = static_cast<SampleCounter>(_impl->GetNumEncodedSamples(bytes));
    const auto frame = static_cast<SampleCounter>(_impl->GetFrameSize());
    // Samples the output already has after the position. A position beyond its end gives 0 here,
    // not a negative number.
    const SampleCounter room = std::max<SampleCounter>(output.GetNumPcmSamples() - position, 0);
    const bool direct =
        output.GetAudioCodecType() == AudioCodecType::PCM16Fixed && output.GetNumChannels() == 1;
    // Everything that refuses is decided before the output or the predictor changes.
    if (samples == 0 || position > std::numeric_limits<SampleCounter>::max() - samples ||
        (direct ? std::max(room, samples) : samples) < frame) {
        return 0;
    }
    // With 160 samples at position 800, an output of 900 has room for 100 and grows to 960; an
    // output that is long enough keeps its length.
    if (room < samples && !output.SetPcmSampleSize(position + samples, false)) {
        return 0;
    }
    if (direct) {
        auto* at = reinterpret_cast<int16_t*>(output.GetSampleMemoryPtrByOffset(position));
        return at != nullptr ? _impl->Decode(payload->GetMemoryPtr(), bytes, at) : 0;
    }
    // The work buffer is sized to this payload before the coder writes into it, since the coder
    // gets a bare pointer and no capacity.
    if (!_work->SetPcmSampleSize(samples, false)) {
        return 0;
    }
    const uint64_t decoded =
        _impl->Decode(payload->GetMemoryPtr(), bytes, reinterpret_cast<int16_t*>(_work->GetMemoryPtr()));
    // A short decode stops before the copy, so samples left in the work buffer by an earlier
    // payload cannot reach the output.
    if (decoded != static_cast<uint64_t>(samples)) {
        return 0;
    }
    const SampleCounter copied = output.CopyAudio(*_work, position, 0, samples);
    return copied == samples ? decoded : 0;
}

}  // namespace media
