// src/rtpio/stretch/rtp_channels_stretch_buffer.h
#pragma once

#include "media/buffers/audio_buffer.h"
#include "media/stretch/stretch_buffer.h"
#include "rtp/stretch_buffer_context.h"
#include "runtime/metrics/metric.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace metrics {
class Registry;
}

namespace Media {

// The stretch buffer of the Channels sync scheme: one mono soxr stretch buffer per channel of the
// stream, each correcting its own drift. Per-channel operations reach one channel's buffer; the
// whole-stream operations give every channel the same number of frames in the same call, which keeps
// the channels in step. The buffer has no lock of its own (each channel buffer guards itself), but the
// whole-buffer push and the whole-buffer pull share one scratch buffer and must not run at the same
// time. A channel without a buffer refuses every operation; the other channels are still served.
class RtpChannelsStretchBuffer : public IAsyncStretchBuffer
{
public:
    // Makes the buffer of one channel from its name, its labels and its mono context.
    using ChannelBufferMaker = std::function<std::shared_ptr<ISyncStretchBuffer>(
        metrics::Registry&, const metrics::Labels&, std::wstring, const Network::StretchBufferContext&)>;

    // One soxr stretch buffer per channel of the context's format, named name + " #" + index and
    // labelled by that name; only channel 0 keeps the context's log switches. The labels given here
    // label nothing; they are only kept. The registry's exceptions pass on.
    RtpChannelsStretchBuffer(metrics::Registry& registry, const metrics::Labels& labels,
                             const Network::StretchBufferContext& context, const std::wstring& name);
    // The same with the channel buffers made by maker instead of the soxr stretch buffer.
    RtpChannelsStretchBuffer(metrics::Registry& registry, const metrics::Labels& labels,
                             const Network::StretchBufferContext& context, const std::wstring& name,
                             const ChannelBufferMaker& maker);
    ~RtpChannelsStretchBuffer() override;

    // Planar: channel i's n samples start at samples + i * n.
    bool PushData(const float* samples, const media::SampleCounter& frames) override;
    // Each channel buffer in turn asks the producer for its channel only, planar.
    bool PushData(const StretchBufProducer& producer, const media::SampleCounter& frames) override;
    // Planar 32-bit float (or mono 32-bit float) is read in place, anything else converted once. A
    // buffer of another channel count than the stream's is refused.
    bool PushData(const media::AudioBuffer& buffer) override;
    bool PullData(media::AudioBuffer& buffer) override;
    bool PullData(float* samples, const media::SampleCounter& frames) override;
    // Channel 0's fill level.
    std::uint64_t GetNumElems() const override;
    void SetBufferEventCallback(const StretchBufEventCallback& callback) override;
    void SetBufferLogCallback(const StretchBufLogCallback& callback) override;
    // Channel 0's statistics.
    bool CollectStatistics(std::basic_ostringstream<wchar_t>& out) override;

    bool PushChannelData(unsigned long channel, const float* samples,
                         const media::SampleCounter& count) override;
    bool PullChannelData(unsigned long channel, float* samples, const media::SampleCounter& count) override;
    // (largest value, 0) without channels; a channel without a buffer counts as empty.
    std::pair<std::uint64_t, std::uint64_t> GetMinMaxNumElems() const override;

    const metrics::Labels& GetLabels() const { return _labels; }
    std::size_t GetChannelCount() const { return _channels.size(); }
    // The buffer of one channel; null out of range or where none could be made.
    std::shared_ptr<ISyncStretchBuffer> GetChannelBuffer(std::size_t channel) const;

private:
    // The caller's memory when the buffer holds native planar floats of our channels, else null.
    float* _InPlace(const media::AudioBuffer& buffer) const;
    bool _PushPlanar(const float* samples, const media::SampleCounter& frames);
    bool _PullPlanar(float* samples, const media::SampleCounter& frames);

    const metrics::Labels _labels;
    std::vector<std::shared_ptr<ISyncStretchBuffer>> _channels;
    media::AudioBufferPtr _scratch;  // planar, sized per whole-buffer push or pull
};

}  // namespace Media
