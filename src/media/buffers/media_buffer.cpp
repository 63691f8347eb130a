/*
 * Gives the start, end and duration of a media buffer in seconds or microseconds. Each getter
 * hands PickTime two functions that read the wanted position, one from an audio and one from a
 * video buffer, and a converter that turns it into the result type. PickTime alone decides which
 * buffer answers, so a change to that rule reaches all six getters.
 */
#include "media/buffers/media_buffer.h"

#include "media/buffers/video_buffer.h"

namespace media {

namespace {

// The audio buffer's value when it has a sample rate, else the video buffer's when its frame period is
// valid, else 0.
template <typename R, typename AudioValue, typename VideoValue, typename Convert>
R PickTime(const AudioBufferPtr& audio, const VideoBufferPtr& video, AudioValue audioValue,
           VideoValue videoValue, Convert convert)
{
    // A buffer without a usable rate does not end the search, so audio with sample rate 0 still
    // lets the video answer. Audio with a rate wins even when its time is 0.
    if (audio) {
        const AudioPosition position = audioValue(*audio);
        if (position.GetSampleRate() != 0) {
            return convert(position);
        }
    }
    if (video) {
        const VideoPosition position = videoValue(*video);
        if (position.IsValid()) {
            return convert(position);
        }
    }
    return R(0);
}

// The call operator is a template because PickTime applies the same object to an AudioPosition and
// to a VideoPosition.
struct Seconds
{
    template <typename P> double operator()(const P& p) const { return p.GetSeconds(); }
};

struct Micros
{
    template <typename P> int64_t operator()(const P& p) const { return p.GetMicrosecs(); }
};

AudioPosition AudioStart(const AudioBuffer& b)
{
    return b.GetAudioPosition();
}

VideoPosition VideoStart(const VideoBuffer& b)
{
    return b.GetVideoPosition();
}

AudioPosition AudioEnd(const AudioBuffer& b)
{
    return b.GetEndingAudioPosition();
}

VideoPosition VideoEnd(const VideoBuffer& b)
{
    return b.GetEndingVideoPosition();
}

AudioPosition AudioDuration(const AudioBuffer& b)
{
    return b.GetBufferDuration();
}

VideoPosition VideoDuration(const VideoBuffer& b)
{
    return b.GetBufferDuration();
}

}  // namespace

double MediaBuffer::GetPosSeconds() const
{
    return PickTime<double>(audioBuffer, videoBuffer, AudioStart, VideoStart, Seconds());
}

int64_t MediaBuffer::GetPosMicroseconds() const
{
    return PickTime<int64_t>(audioBuffer, videoBuffer, AudioStart, VideoStart, Micros());
}

double MediaBuffer::GetEndingPosSeconds() const
{
    return PickTime<double>(audioBuffer, videoBuffer, AudioEnd, VideoEnd, Seconds());
}

int64_t MediaBuffer::GetEndingPosMicroseconds() const
{
    return PickTime<int64_t>(audioBuffer, videoBuffer, AudioEnd, VideoEnd, Micros());
}

double MediaBuffer::GetDurationSeconds() const
{
    return PickTime<double>(audioBuffer, videoBuffer, AudioDuration, VideoDuration, Seconds());
}

int64_t MediaBuffer::GetDurationMicrosecs() const
{
    return PickTime<int64_t>(audioBuffer, videoBuffer, AudioDuration, VideoDuration, Micros());
}

}  // namespace media
