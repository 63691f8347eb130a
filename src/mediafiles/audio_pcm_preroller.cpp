/*
 * Drops one stream's audio before a target frame and trims the buffer that straddles it, deciding
 * buffer by buffer in _Deliver.
 */
#include "mediafiles/audio_pcm_preroller.h"

#include "common/fs/file_system.h"
#include "mediafiles/preroll_base.h"

namespace media {

static fs::FsPointer audioPcmPrerollerFs;

class AudioPcmPreroller final
    : public chain::PrerollBase<IAudioPcmPrerollProcessor, SampleCounter, MediaType::Audio>
{
public:
    static_assert(kNoTarget == kNoPrerollTarget);

protected:
    bool _Deliver(MediaBuffer& buffer) override
    {
        if (!buffer.audioBuffer || !_IsOwnStream(buffer)) {
            return true;
        }
        AudioBuffer& audio = *buffer.audioBuffer;
        const SampleCounter position = audio.GetAudioPositionCounter();
        const SampleCounter frames = audio.GetNumPcmSamples();
        if (position >= _target) {
            return true;
        }
        // At target 150, position 100 with 50 frames is dropped whole, so the cut below always
        // leaves frames.
        if (_target >= position + frames) {
            return false;
        }
        // Target 120 cuts 20 of those frames; moving the position equally keeps the rest in place.
        const SampleCounter cut = _target - position;
        audio.DropFrontAudioSamples(cut);
        audio.AddAudioPositionCounter(cut);
        return true;
    }
};

std::shared_ptr<IAudioPcmPrerollProcessor> CreateAudioPcmPrerollProcessor()
{
    return std::make_shared<AudioPcmPreroller>();
}

}  // namespace media
