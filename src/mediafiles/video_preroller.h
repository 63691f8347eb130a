#pragma once

#include "media/elements/media_iface.h"
#include "media/media_position.h"

#include <memory>

namespace media {

// A chain element that discards the video frames of its stream whose position lies before a target
// frame and hands on everything else unchanged; frames are never cut. The target counts frames at the
// rate of the pulled buffers. Not thread-safe: one consumer drives it.
class IVideoPrerollProcessor : public IMediaProcessor
{
public:
    operator IVideoPrerollProcessor*() override { return this; }

    // Clears the processing state, then sets the first frame to deliver.
    virtual void ResetPreroll(FrameCounter target) = 0;
};

std::shared_ptr<IVideoPrerollProcessor> CreateVideoPrerollProcessor();

}  // namespace media
