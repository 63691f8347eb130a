#include "mediafiles/video_preroller.h"

#include "common/fs/file_system.h"
#include "media/video_buffer.h"
#include "mediafiles/preroll_base.h"

namespace media {

static fs::FsPointer fsys;

class VideoPreroller final : public chain::PrerollBase<IVideoPrerollProcessor, FrameCounter, MediaType::Video>
{
public:
    MediaBuffer GetMediaData() override
    {
        const std::shared_ptr<IMediaSource> source = _source;
        if (!source) {
            return MediaBuffer();
        }
        // Ends at the target or at the source's end of data, which carries no video.
        for (;;) {
            MediaBuffer buffer = source->GetMediaData();
            if (!buffer.videoBuffer || !_IsOwnStream(buffer)) {
                return buffer;
            }
            if (buffer.videoBuffer->GetVideoPositionCounter() >= _target) {
                return buffer;
            }
        }
    }
};

std::shared_ptr<IVideoPrerollProcessor> CreateVideoPrerollProcessor()
{
    return std::make_shared<VideoPreroller>();
}

}  // namespace media
