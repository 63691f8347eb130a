#include "mediafiles/audio_pcm_preroller.h"

#include "common/fs/file_system.h"
#include "mediafiles/preroll_base.h"

namespace media {

static fs::FsPointer fsys;

class AudioPcmPreroller final
    : public chain::PrerollBase<IAudioPcmPrerollProcessor, SampleCounter, MediaType::Audio>
{
public:
    static_assert(kNoTarget == kNoPrerollTarget);

    MediaBuffer GetMediaData() override
    {
        // Held for the pull: the source may disconnect this element meanwhile.
        const std::shared_ptr<IMediaSource> source = _source;
        if (!source) {
            return MediaBuffer();
        }
        // Ends at the target or at the source's end of data, which carries no audio.
        for (;;) {
            MediaBuffer buffer = source->GetMediaData();
            if (!buffer.audioBuffer || !_IsOwnStream(buffer)) {
                return buffer;
            }
            AudioBuffer& audio = *buffer.audioBuffer;
            const SampleCounter position = audio.GetAudioPositionCounter();
            const SampleCounter frames = audio.GetNumPcmSamples();
            if (position >= _target) {
                return buffer;
            }
            if (_target >= position + frames) {
                continue;
            }
            const SampleCounter cut = _target - position;
            audio.DropFrontAudioSamples(cut);
            audio.AddAudioPositionCounter(cut);
            return buffer;
        }
    }
};

std::shared_ptr<IAudioPcmPrerollProcessor> CreateAudioPcmPrerollProcessor()
{
    return std::make_shared<AudioPcmPreroller>();
}

}  // namespace media
