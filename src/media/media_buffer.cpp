/*
 * Answers a buffer's start, end and duration, in seconds or microseconds, from its audio part.
 * Each getter gives PickTime one function that selects an AudioPosition and one that converts it,
 * which keeps the fallback to zero in a single place.
 */
#include "media/media_buffer.h"

namespace media {

namespace {

// The audio value when it has a rate; video buffers carry no times yet.
template <typename R, typename AudioValue, typename Convert>
R PickTime(const AudioBufferPtr& audio, AudioValue audioValue, Convert convert)
{
    if (audio) {
        const AudioPosition position = audioValue(*audio);
        // Rate 0 marks an invalid position. It gives 0 like a missing audio buffer, so a caller
        // can't tell either from a real time of 0.
        if (position.GetSampleRate() != 0) {
            return convert(position);
        }
    }
    return R(0);
}

double Seconds(const AudioPosition& p)
{
    return p.GetSeconds();
}

// Rounds up: one frame at 44100 Hz lasts 22.7 µs and gives 23.
int64_t Micros(const AudioPosition& p)
{
    return p.GetMicrosecs();
}

AudioPosition Start(const AudioBuffer& b)
{
    return b.GetAudioPosition();
}

AudioPosition End(const AudioBuffer& b)
{
    return b.GetEndingAudioPosition();
}

AudioPosition Duration(const AudioBuffer& b)
{
    return b.GetBufferDuration();
}

}  // namespace

double MediaBuffer::GetPosSeconds() const
{
    return PickTime<double>(audioBuffer, Start, Seconds);
}

int64_t MediaBuffer::GetPosMicroseconds() const
{
    return PickTime<int64_t>(audioBuffer, Start, Micros);
}

double MediaBuffer::GetEndingPosSeconds() const
{
    return PickTime<double>(audioBuffer, End, Seconds);
}

int64_t MediaBuffer::GetEndingPosMicroseconds() const
{
    return PickTime<int64_t>(audioBuffer, End, Micros);
}

double MediaBuffer::GetDurationSeconds() const
{
    return PickTime<double>(audioBuffer, Duration, Seconds);
}

int64_t MediaBuffer::GetDurationMicrosecs() const
{
    return PickTime<int64_t>(audioBuffer, Duration, Micros);
}

}  // namespace media
