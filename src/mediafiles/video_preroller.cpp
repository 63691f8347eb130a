#include "mediafiles/video_preroller.h"

#include "common/fs/file_system.h"
#include "media/buffers/video_buffer.h"
#include "mediafiles/preroll_base.h"

namespace media {

static fs::FsPointer videoPrerollerFs;

class VideoPreroller final : public chain::PrerollBase<IVideoPrerollProcessor, FrameCounter, MediaType::Video>
{
public:
protected:
    // Frames are indivisible: the first one at or after the target goes out whole.
    bool _Deliver(MediaBuffer& buffer) override
    {
        return !buffer.videoBuffer || !_IsOwnStream(buffer) ||
               buffer.videoBuffer->GetVideoPositionCounter() >= _target;
    }
};

std::shared_ptr<IVideoPrerollProcessor> CreateVideoPrerollProcessor()
{
    return std::make_shared<VideoPreroller>();
}

}  // namespace media
