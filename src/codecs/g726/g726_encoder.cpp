/*
 * Codes PCM into G.726 payloads, one payload for each Encode call. Encode first runs Preprocess,
 * which checks the input and grows the output memory, then reads the samples in place or converts
 * them through the work buffer, and last records the payload's size and passes it to
 * OnEncodedData. Setup has g726::SetupStream fill in the coder and the work buffer that all of
 * this needs, and Cleanup drops both.
 */
#include "codecs/g726/g726_encoder.h"

#include "media/buffers/aligned_memory_buffer.h"

#include <algorithm>

namespace media {

const AudioCodecType supported_encoded_formats_g726[5] = {
    AudioCodecType::PCM32Float, AudioCodecType::PCM16Fixed, AudioCodecType::PCM24Fixed,
    AudioCodecType::PCM32Fixed, AudioCodecType::Undefined};

namespace {

// The coder reads consecutive 16-bit samples of one channel, so only this layout can be handed to
// it by pointer; Encode sends the rest through the work buffer.
bool IsDirectInput(const AudioBuffer& input)
{
    return input.GetAudioCodecType() == AudioCodecType::PCM16Fixed && input.GetNumChannels() == 1;
}

}  // namespace

AudioEncoderSyncG726::AudioEncoderSyncG726() = default;

AudioEncoderSyncG726::~AudioEncoderSyncG726() = default;

void AudioEncoderSyncG726::Cleanup()
{
    _impl.reset();
    _work.reset();
}

bool AudioEncoderSyncG726::Setup(const AudioFormat& format)
{
    return g726::SetupStream(format, _impl, _work);
}

const AudioCodecType* AudioEncoderSyncG726::GetSupportedSampleFormatList() const
{
    return supported_encoded_formats_g726;
}

bool AudioEncoderSyncG726::Preprocess(const std::shared_ptr<AlignedMemoryBuffer>& output,
                                      const AudioBuffer& input, const SampleCounter& position)
{
    if (!_impl || !_impl->HasState() || !output || position < 0 || !input.IsValidAudioBuffer() ||
        !input.IsPcmAudioBuffer()) {
        return false;
    }
    const SampleCounter held = input.GetNumPcmSamples();
    // The first test keeps the difference from going negative when the position lies past the end
    // of the input.
    if (held < position || held - position < static_cast<SampleCounter>(_impl->GetFrameSize())) {
        return false;
    }
    // Every sample after the position is coded, so the payload of all of them must fit, in whole bytes.
    const auto count = static_cast<uint64_t>(held - position);
    // Codes are packed without gaps: 160 samples of 3 bits fill exactly 60 bytes, while 161 would
    // end inside a byte. A length of 0 for a positive count is taken as a refusal.
    const uint64_t bytes = _impl->EstimateEncodedLength(count);
    if (count > g726::MaxEncodeSamples || (bytes == 0 && count > 0)) {
        return false;
    }
    return output->SetMemorySize(static_cast<unsigned long>(std::max<uint64_t>(bytes, 1)), false);
}

std::optional<SampleCounter> AudioEncoderSyncG726::GetFrameSize() const
{
    if (!_impl) {
        return std::nullopt;
    }
    return SampleCounter(_impl->GetFrameSize());
}

SampleCounter AudioEncoderSyncG726::Encode(const std::shared_ptr<AlignedMemoryBuffer>& output,
                                           const AudioBuffer& input, const SampleCounter& position)
{
    if (!Preprocess(output, input, position)) {
        return 0;
    }
    const SampleCounter count = input.GetNumPcmSamples() - position;
    const int16_t* samples = nullptr;
    if (count > 0 && IsDirectInput(input)) {
        samples = reinterpret_cast<const int16_t*>(input.GetSampleMemoryPtrByOffset(position));
    } else if (count > 0) {
        // CopyAudio converts to the work buffer's format, from the input's position to the
        // buffer's start. A partial copy is refused, as the coder would otherwise read samples
        // that are not from this input.
        if (!_work->SetPcmSampleSize(count, false) || _work->CopyAudio(input, 0, position, count) != count) {
            return 0;
        }
        samples = reinterpret_cast<const int16_t*>(_work->GetMemoryPtr());
    }
    const uint64_t bytes =
        samples != nullptr ? _impl->Encode(samples, static_cast<uint64_t>(count), output->GetMemoryPtr()) : 0;
    // Set on failure too: the size becomes 0, so an earlier payload in the same memory does not
    // pass for a new one.
    output->SetDataSize(static_cast<unsigned long>(bytes));
    if (bytes == 0 && count > 0) {
        return 0;
    }
    if (OnEncodedData) {
        OnEncodedData(output->GetMemoryPtr(), bytes, count);
    }
    return count;
}

int32_t AudioEncoderSyncG726::SetBitrate(int32_t bitsPerSecond)
{
    return _impl ? _impl->SetBitrate(bitsPerSecond) : -1;
}

int32_t AudioEncoderSyncG726::GetCurrentBitrate() const
{
    return _impl ? _impl->GetCurrentBitrate() : -1;
}

uint64_t AudioEncoderSyncG726::EstimateEncodedLength() const
{
    return _impl ? _impl->EstimateEncodedLength() : 0;
}

}  // namespace media
