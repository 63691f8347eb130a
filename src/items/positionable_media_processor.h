#pragma once

#include "media/elements/media_iface.h"
#include "mediafiles/positionable.h"

namespace media {

// A processor whose output can be positioned: the position goes to its own connected source.
class IPositionableMediaProcessor : public IMediaProcessor, public IPositionable
{
public:
    operator IPositionable*() override { return this; }
    operator IPositionableMediaProcessor*() override { return this; }
};

}  // namespace media
