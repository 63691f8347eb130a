#pragma once

#include "media/buffers/audio_buffer.h"
#include "media/formats/audio_format.h"
#include "media/media_position.h"

#include <functional>
#include <mutex>

namespace media {

// Re-cuts PCM blocks of any length into periods of a fixed number of frames. Pushed audio is converted
// into the period buffer; every full period goes to the output callback, on the pushing thread with the
// partitioner's lock held. The period buffer is reused, so the callback must finish with it before it
// returns.
class AudioPartitionerPcm
{
public:
    using OutputFunction = std::function<void(const AudioBuffer&, const SampleCounter&)>;
    using CopyFunction = std::function<SampleCounter(
        const SampleCounter& dstOffset, const SampleCounter& srcOffset, const SampleCounter& count)>;

    // A period length of 0 (or a period buffer that cannot be allocated) makes every push do nothing.
    AudioPartitionerPcm(const AudioFormat& format, const SampleCounter& periodFrames);
    AudioPartitionerPcm(const AudioPartitionerPcm&) = delete;
    AudioPartitionerPcm& operator=(const AudioPartitionerPcm&) = delete;
    virtual ~AudioPartitionerPcm();

    // Drops the pending frames and starts over with a new format and period length.
    void Setup(const AudioFormat& format, const SampleCounter& periodFrames);
    void Push(const AudioBuffer& block);
    void Push(const float* const* channels, const SampleCounter& frames);

    // Assigned by the owner after construction; empty drops the periods.
    OutputFunction OutputCallback;

protected:
    // The loop of both pushes; copy moves count frames from srcOffset of the pushed data to dstOffset of
    // the period buffer and answers how many it moved. Runs with the lock held.
    void Append(const CopyFunction& copy, const SampleCounter& frames);

private:
    SampleCounter _fill = 0;
    SampleCounter _periodFrames = 0;
    AudioBufferPtr _period;
    std::mutex _mutex;
};

}  // namespace media
