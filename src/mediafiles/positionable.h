#pragma once

#include "media/elements/media_iface.h"
#include "media/media_position.h"

namespace media {

// A source that can be moved to another time. Positions of either kind are converted to time through
// their own rate; one that has no rate is refused.
class IPositionable : public virtual IMediaIfaceBase
{
public:
    virtual bool SetMediaPosition(double seconds) = 0;
    virtual bool SetMediaPosition(const AudioPosition& position) = 0;
    virtual bool SetMediaPosition(const VideoPosition& position) = 0;
    // Seconds; negative when the length is not known.
    virtual double GetMediaDuration() const = 0;

    operator IPositionable*() override { return this; }
};

// A pull source that can be positioned.
class IPositionableMediaSource : public IMediaSource, public IPositionable
{
public:
    operator IMediaSource*() override { return this; }
    operator IPositionable*() override { return this; }
    operator IPositionableMediaSource*() override { return this; }
};

}  // namespace media
