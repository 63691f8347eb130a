#pragma once

#include "common/err_info.h"
#include "media/buffers/audio_buffer.h"
#include "media/buffers/media_buffer.h"
#include "media/elements/media_iface.h"
#include "processors/audio_logger.h"

#include <memory>

namespace os {
class BackgroundWorker;
}

namespace media {

// A pass-through tap: every buffer pulled through it is returned unchanged (the same buffer), and while
// started its audio is handed to an audio logger. A failing write is logged once per cause and counted.
class IAudioStreamLogger : public IMediaProcessor
{
public:
    operator IAudioStreamLogger*() override { return this; }

    virtual ErrInfo Setup(const AudioLoggerInfo& info) = 0;
    virtual ErrInfo Start() = 0;
    // Does not wait for the file jobs.
    virtual ErrInfo Stop() = 0;
    virtual bool IsStarted() const = 0;
    // Logs frames from per-channel memory read as samples of the logger's configured format; frames is
    // not changed.
    virtual ErrInfo Write(const float* const* channels, unsigned channelCount, SampleCounter& frames) = 0;
    virtual ErrInfo Write(AudioBufferPtr buffer) = 0;
    // Writes that failed with the cause already logged.
    virtual uint64_t GetFailedWrites() const = 0;
};

std::shared_ptr<IAudioStreamLogger> CreateAudioStreamLogger(std::shared_ptr<os::BackgroundWorker> worker);
std::shared_ptr<IAudioStreamLogger> CreateAudioStreamLogger(std::shared_ptr<os::BackgroundWorker> worker,
                                                            AudioLoggerSeams seams);

}  // namespace media
