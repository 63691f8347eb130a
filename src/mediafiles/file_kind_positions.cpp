/*
 * Converts times and positions to whole frames at a given rate. Conversions truncate, so the two
 * functions taking seconds correct the result afterwards, or a frame's own time could slip to the
 * frame before.
 */
#include "mediafiles/file_kind_positions.h"

#include <cmath>
#include <limits>

namespace media::filekind {

bool PositionFromSeconds(unsigned rate, double seconds, AudioPosition& p)
{
    p = AudioPosition(0, rate);
    if (rate == 0 || !p.SetSeconds(seconds)) {
        return false;
    }
    // At rate 49 the product of 1.0 / 49 and 49 is just under 1 and truncates to 0; 1.0 / 49 <=
    // seconds then lifts the counter to 1. The first test keeps the + 1 from overflowing.
    if (p.GetCounter() < std::numeric_limits<SampleCounter>::max() &&
        static_cast<double>(p.GetCounter() + 1) / rate <= seconds) {
        p.SetCounter(p.GetCounter() + 1);
    }
    return true;
}

double AlignSeconds(unsigned rate, double seconds)
{
    if (rate == 0 || !std::isfinite(seconds)) {
        return seconds;
    }
    const long double frame = std::trunc(static_cast<long double>(rate) * seconds);
    // The double nearest frame / rate may lie just below it: the prerollers would turn that time back into
    // the frame before and start one sample early.
    double aligned = static_cast<double>(frame / rate);
    while (std::trunc(static_cast<long double>(rate) * aligned) < frame) {
        aligned = std::nextafter(aligned, std::numeric_limits<double>::infinity());
    }
    return aligned;
}

AudioPosition AlignAudioPosition(unsigned rate, const AudioPosition& position)
{
    AudioPosition aligned(0, rate);
    if (rate == 0 || !aligned.Set(position)) {
        return position;
    }
    return aligned;
}

VideoPosition AlignVideoPosition(unsigned rate, const VideoPosition& position)
{
    AudioPosition audio(0, rate);
    if (rate == 0 || !audio.Set(position)) {
        return position;
    }
    // The copy keeps the caller's video time base; the grid time is converted back into it.
    VideoPosition aligned = position;
    aligned.SetCounter(0);
    aligned.Set(audio);
    return aligned;
}

}  // namespace media::filekind
