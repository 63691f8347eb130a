#pragma once

#include "media/media_position.h"

namespace media::filekind {

// The positions the single-stream file kinds share, at the stream's origin rate (0 when unknown).

// p at the rate from seconds, truncated toward zero, except that a time made from a frame (k / rate) maps
// back to k even where the product comes out just under it. False for a rate of 0 or a time p cannot hold.
bool PositionFromSeconds(unsigned rate, double seconds, AudioPosition& p);

// The nearest earlier time, position or video position on the rate's sample grid; unchanged for a rate of 0
// or what cannot be converted. An aligned time converts back (truncating) to its own frame.
double AlignSeconds(unsigned rate, double seconds);
AudioPosition AlignAudioPosition(unsigned rate, const AudioPosition& position);
VideoPosition AlignVideoPosition(unsigned rate, const VideoPosition& position);

}  // namespace media::filekind
