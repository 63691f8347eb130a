#pragma once

#include "common/err_info.h"
#include "common/time/date_time.h"
#include "media/buffers/audio_buffer.h"
#include "media/formats/audio_format.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace os {
class BackgroundWorker;
}

namespace media {

// Settings of an audio logger.
struct AudioLoggerInfo
{
    // A codec type outside 1..30 makes a raw logger.
    AudioFormat format;
    // Raw loggers only, dot included; empty means ".raw".
    std::wstring fileExtension;
    std::wstring parentFolder;
    // Counted from midnight; at least 1.
    uint64_t filePeriodMinutes = 5;
    // Audio loggers: milliseconds per block, 0 meaning 100. Raw loggers: bytes per block.
    uint64_t accumulatorLength = 0;
    // 0 keeps everything; otherwise day folders more than this many days old are deleted.
    uint64_t keepDays = 0;
    bool localTime = false;
    // With a non-empty prefix: files go straight into the parent folder.
    bool writeToRootFolder = false;
    std::wstring filePrefix;
};

// What a logger takes from its surroundings; tests replace the clock, the log and the queue bound.
struct AudioLoggerSeams
{
    // The current time, local or UTC; the wall clock when empty.
    std::function<DateTime::UnpackedValue(bool localTime)> clock;
    // Receives one record per failed file and cause; the process log when empty.
    std::function<void(const std::wstring&)> report;
    // Audio queued for the worker before further blocks are dropped.
    uint64_t maxQueuedMilliseconds = 60000;
    // Told on the worker when the audio stops reaching files (true, with the failure that began it) and
    // when it reaches a file again (false: at the first write of each run, at the first write after a
    // failure, and when a run ends during one). Only changes are told.
    std::function<void(bool failing, const std::wstring& failure)> health;
};

// Records audio buffers (WAV or MP3) or raw bytes into files named by date and time, a new file at the
// first full block of each period and of each date. The caller's thread only copies into a block; files,
// encoding and expiry run as jobs on the background worker. Log never waits: when the worker falls
// behind by more than the queue bound, blocks are dropped and counted. A file that goes away while it is
// written (its folder removed) is noticed within a second of audio and the recording goes on in a new
// one, the folder made again where it can be. One thread at a time.
class IAudioLogger
{
public:
    virtual ~IAudioLogger() = default;

    virtual ErrInfo Init(const AudioLoggerInfo& info) = 0;
    virtual const AudioLoggerInfo& GetInfo() const = 0;
    virtual ErrInfo Start() = 0;
    // Writes the partly filled block and ends the file; with true, waits until the file jobs have run.
    virtual ErrInfo Stop(bool waitForJobs) = 0;
    virtual bool IsStarted() const = 0;
    virtual ErrInfo Log(AudioBufferPtr buffer) = 0;
    virtual ErrInfo Log(const void* data, size_t length) = 0;
    // Queues the deletion of expired day folders when keepDays is not 0.
    virtual void DeleteExpiredLogs() = 0;

    // Bytes of audio that did not reach a file: dropped blocks and failed writes.
    virtual uint64_t GetLostBytes() const = 0;
    // Blocks dropped because the worker was too far behind or refused the work.
    virtual uint64_t GetDroppedBlocks() const = 0;
};

std::unique_ptr<IAudioLogger> CreateAudioLogger(std::shared_ptr<os::BackgroundWorker> worker);
std::unique_ptr<IAudioLogger> CreateAudioLogger(std::shared_ptr<os::BackgroundWorker> worker,
                                                AudioLoggerSeams seams);

}  // namespace media
