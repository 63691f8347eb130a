#pragma once

#include "media/elements/media_iface.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace os {
class BackgroundWorker;
}

namespace media {

// How a preloader is built.
struct BufferPreloaderInfo
{
    // Playing time of queued audio and video to reach, in seconds.
    double AudioQueueThreshold = 0.0;
    double VideoQueueThreshold = 0.0;
    // 0: file preloading (a pass stops at the thresholds, an empty pull ends the source);
    // 1: live source (a pass pulls until the source has nothing, buffers above the thresholds are dropped);
    // other values behave as 0 but an empty pull only makes the preloader idle.
    int32_t PreloadMode = 0;
    // Worker of the refill jobs, not owned; null means the shared preloader worker. It must stay started
    // while the preloader is used.
    os::BackgroundWorker* Worker = nullptr;
    // Held for the whole of every refill pass when given; not owned.
    std::mutex* RefillLock = nullptr;
    // Non-zero: the preloader runs a refill thread of its own and ignores Worker.
    int32_t OwnThread = 0;
    // Own thread only: switch it to FIFO realtime scheduling at the highest priority plus the offset.
    bool RealtimeThread = false;
    int32_t RealtimePriorityOffset = 0;
};

// A processor that reads ahead: it pulls its source on a background thread and serves GetMediaData from
// a queue kept filled up to the playing-time thresholds. Every operation may be called from any thread.
class IBufferPreloader : public IMediaProcessor
{
public:
    // Stops the threads of the shared preloader worker; for times when no preloader uses it.
    static void StopBufferPreloaderCommonThreads();
};

std::shared_ptr<IBufferPreloader> CreateBufferPreloader(const BufferPreloaderInfo& info);

// The shared preloader worker, its threads started on first call; null when the media library is down.
os::BackgroundWorker* GetPreloadersBackgroundWorkerPtr();

namespace impl {

void init_module_buffer_preloader();
void term_module_buffer_preloader();

// What a preloader holds, read once it has no refill requested or running. For tests and diagnostics.
struct BufferPreloaderSnapshot
{
    std::size_t items = 0;
    uint64_t queuedAudio = 0;  // microseconds
    uint64_t queuedVideo = 0;  // microseconds
    uint64_t audioThreshold = 0;
    uint64_t videoThreshold = 0;
    int32_t state = 0;  // 0 flowing, 1 idle, 2 ended
    bool connected = false;
};
BufferPreloaderSnapshot InspectBufferPreloader(IBufferPreloader& preloader);

}  // namespace impl

}  // namespace media
