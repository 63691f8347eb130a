/*
 * Gives per-channel float pointers into a PCM buffer, converting it to planar float first when
 * needed. Without a conversion the pointers refer to the caller's buffer, which must then outlive
 * them.
 */
#include "rtpio/planar_float_channels.h"

#include <memory>

namespace Network {

PlanarFloatChannels::PlanarFloatChannels(const media::AudioBuffer& buffer)
{
    if (!buffer.IsValidAudioBuffer() || !buffer.IsPcmAudioBuffer()) {
        return;
    }
    const media::SampleCounter frames = buffer.GetNumPcmSamples();
    const media::AudioBuffer* planar = &buffer;
    if (buffer.GetAudioCodecType() != media::AudioCodecType::PCM32FloatP) {
        auto format = buffer.GetAudioFormatPtr()->Clone();
        format->SetCodecType(media::AudioCodecType::PCM32FloatP);
        _converted = media::AudioBuffer::Allocate(
            std::shared_ptr<const media::AudioFormat>(std::move(format)), frames);
        // An incomplete copy counts as failure: no pointers are handed out.
        if (!_converted || _converted->CopyAudio(buffer, 0, 0, frames) != frames) {
            return;
        }
        planar = _converted.get();
    }
    auto* samples = reinterpret_cast<float*>(planar->GetMemoryPtr());
    if (frames <= 0 || samples == nullptr) {
        return;
    }
    _frames = frames;
    for (unsigned k = 0; k < planar->GetNumChannels(); ++k) {
        // Channels lie one after another, so with 480 frames the second starts at float 480.
        _pointers.push_back(samples + static_cast<size_t>(frames) * k);
    }
}

}  // namespace Network
