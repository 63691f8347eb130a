// Rules shared by the file playback chain elements.
#pragma once

#include "media/audio_buffer.h"
#include "media/media_stream_id.h"

namespace media::chain {

// Whether an offered stream is the element's: a cleared id never is; while the element has none
// selected it adopts the offered id (in a descriptor of its own, so later changes of the offerer's
// descriptor do not reach it); otherwise only an equal id is.
inline bool AcceptStream(MediaStreamID& selected, const MediaStreamID& offered)
{
    if (offered.IsCleared()) {
        return false;
    }
    if (selected.IsCleared()) {
        selected = offered.Clone();
        return true;
    }
    return offered == selected;
}

// Gives the buffer frames frames of silence: what a refused copy leaves instead of the memory as
// allocation gave it.
inline void SilenceAudioFrames(AudioBuffer& buffer, SampleCounter frames)
{
    if (frames > 0 && buffer.SetPcmSampleSize(frames, false)) {
        buffer.ClearAudioSamples(0, frames);
    }
}

}  // namespace media::chain
