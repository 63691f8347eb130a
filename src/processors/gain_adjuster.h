#pragma once

#include "media/buffers/media_buffer.h"
#include "media/elements/media_iface.h"

#include <memory>

namespace media {

// A chain element that multiplies every block passing through by a linear gain factor. The gain is set
// at once, ramped linearly over a time, or driven through a fade-in or fade-out sequence; each command
// replaces whatever sequence was running and continues from the gain reached so far. Ramps advance by
// the frames of every PCM block, frame-exactly across block boundaries; only float blocks are scaled.
// The gain commands may come from any thread while another one pulls.
class IGainAdjuster : public IMediaProcessor
{
public:
    operator IGainAdjuster*() override { return this; }

    // A time of exactly 0 sets the gain at once; otherwise the gain ramps to its new value over time
    // seconds (a negative time or one that is not a number: at the next block).
    virtual void SetGain(double gain, double time) = 0;
    // Holds the current gain for delay, jumps to start when that is higher, then ramps to target over
    // duration unless the gain is already above it.
    virtual void FadeIn(double startGain, double targetGain, double delay, double duration) = 0;
    // Holds the current gain for delay, ramps down to target over duration (never up), then jumps to
    // afterGain.
    virtual void FadeOut(double targetGain, double afterGain, double delay, double duration) = 0;
    // The gain reached at the end of the last processed block, or the one set at once since.
    virtual double GetCurrentGain() const = 0;
};

// A gain adjuster without source at gain 1.0.
std::shared_ptr<IGainAdjuster> CreateGainAdjuster();

}  // namespace media
