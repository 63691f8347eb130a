#pragma once

#include "dsp/sample_types.h"
#include "media/media_position.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace media {
class AudioBuffer;
}

namespace Media {

// Events a stretch buffer may report. No buffer of this system raises one; the callback is only stored.
enum class StretchBufEventTypes
{
    Underflow = 0,
    Overflow = 1,
    Resync = 2,
};

using StretchBufEventCallback = std::function<void(StretchBufEventTypes)>;
// Stored like the event callback and never called: the buffers log straight to the process log.
using StretchBufLogCallback = std::function<void(const std::wstring&)>;
// Writes exactly the asked frames to the destination: (destination, frames, frame offset of this piece
// within the push, layout the destination expects, channel index or empty for all channels). The buffer
// decides how many pieces it asks for.
using StretchBufProducer =
    std::function<void(float*, const media::SampleCounter&, const media::SampleCounter&,
                       dsp::AudioChannelPlacement, std::optional<unsigned long>)>;

// A buffer between a thread that produces audio at the sender's clock (the receive path) and one that
// consumes it at the local audio clock (the mixer cycle). Counts are frames (one 32-bit float sample of
// every channel); sample arrays are planar. Pushes and pulls return false when something went wrong
// (refused, overflow, underflow, correction); a pull always fills its whole request, with silence where
// no audio was available.
class ISyncStretchBuffer
{
public:
    virtual ~ISyncStretchBuffer() = default;

    // n frames: the n samples of channel 0, then those of channel 1, and so on.
    virtual bool PushData(const float* samples, const media::SampleCounter& frames) = 0;
    virtual bool PushData(const StretchBufProducer& producer, const media::SampleCounter& frames) = 0;
    // Every frame of a PCM buffer, converted from its sample type and layout.
    virtual bool PushData(const media::AudioBuffer& buffer) = 0;
    // Fills GetNumPcmSamples() frames, converted to the buffer's sample type and layout.
    virtual bool PullData(media::AudioBuffer& buffer) = 0;
    virtual bool PullData(float* samples, const media::SampleCounter& frames) = 0;
    // Fill level in frames.
    virtual uint64_t GetNumElems() const = 0;
    virtual void SetBufferEventCallback(const StretchBufEventCallback& callback) = 0;
    virtual void SetBufferLogCallback(const StretchBufLogCallback& callback) = 0;
    // Input frames per output frame now applied; 1.0 for buffers that do not resample.
    virtual double GetIoRatio() const = 0;
    // Returns the ratio in effect afterwards.
    virtual double SetIoRatio(const double& ratio) = 0;
    // The audio clock reported a synchronisation error.
    virtual void OnSyncError() {}
    // Appends the buffer's statistics; true when something was written.
    virtual bool CollectStatistics(std::basic_ostringstream<wchar_t>&) { return false; }

protected:
    ISyncStretchBuffer() = default;
    ISyncStretchBuffer(const ISyncStretchBuffer&) = delete;
    ISyncStretchBuffer& operator=(const ISyncStretchBuffer&) = delete;
};

// A stretch buffer that also moves single channels. It never resamples as a whole; holders of an
// ISyncStretchBuffer find this interface by dynamic_cast.
class IAsyncStretchBuffer : public ISyncStretchBuffer
{
public:
    double GetIoRatio() const override { return 1.0; }
    double SetIoRatio(const double&) override { return 1.0; }

    virtual bool PushChannelData(unsigned long channel, const float* samples,
                                 const media::SampleCounter& count) = 0;
    virtual bool PullChannelData(unsigned long channel, float* samples,
                                 const media::SampleCounter& count) = 0;
    // The smallest and the largest fill level of the channels, in samples.
    virtual std::pair<uint64_t, uint64_t> GetMinMaxNumElems() const = 0;
};

}  // namespace Media
