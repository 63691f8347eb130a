#pragma once

#include "common/component_info.h"
#include "dsp/resample/direct_resampler.h"
#include "media/buffers/audio_buffer.h"
#include "media/formats/audio_format.h"
#include "rtp/metrics/rtp_audio_sender_metrics.h"
#include "rtpio/send/rtp_audio_sender.h"
#include "runtime/metrics/metric.h"
#include "runtime/statistics/dur_statistic.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class IDebugLog;

namespace metrics {
class Registry;
}

namespace Network {

class INetManager;

// A sender whose outgoing audio follows a variable io ratio (input frames per output frame), so that the
// sent stream can follow the clock of a received one.
class IRtpAudioStretchSender : public virtual IRtpAudioSender
{
public:
    ~IRtpAudioStretchSender() override = default;

    // Takes effect at the next send; any thread may call it. The second argument is unused.
    virtual void SetIoRatio(double ratio, unsigned int transitionFrames) = 0;
};

// Resamples every block by the requested io ratio with the sixth-order Bezier interpolator, then hands it to
// an inner PCM or compressed sender made at Init. Sends and ratio changes come from the audio cycle thread;
// CollectStatistics may run on another.
class RtpSoxrStretchSender : public IRtpAudioStretchSender
{
public:
    RtpSoxrStretchSender(metrics::Registry& registry, const metrics::Labels& labels,
                         const ComponentInfo& info, INetManager& netManager);
    // With the resampler given (for tests and measurements).
    RtpSoxrStretchSender(metrics::Registry& registry, const metrics::Labels& labels,
                         const ComponentInfo& info, INetManager& netManager,
                         std::unique_ptr<dsp::IAudioResamplerDirect> resampler);
    ~RtpSoxrStretchSender() override;
    RtpSoxrStretchSender(const RtpSoxrStretchSender&) = delete;
    RtpSoxrStretchSender& operator=(const RtpSoxrStretchSender&) = delete;

    // Needs a valid format and the RTP frame length; the inner sender's error passes on unchanged.
    ErrInfo Init(const RtpAudioSenderInfo& info) override;
    void Deinit() override;
    // Blocks whose channel count is not the stream's are dropped; nothing is sent before a good Init.
    void SendAudio(const media::AudioBuffer& buffer) override;
    void SendAudio(const std::vector<float*>& channels, const media::SampleCounter& count) override;
    // Sends nothing: this sender has no channels renderer.
    void SendAudioChan(const float*, const media::SampleCounter&, unsigned int) override {}
    void SetIoRatio(double ratio, unsigned int transitionFrames) override;
    bool CollectStatistics(std::basic_ostringstream<wchar_t>& out) override;

    const std::wstring& GetName() const { return _name; }

protected:
    // The sender the resampled audio goes to; empty for a format neither PCM nor compressed.
    virtual std::unique_ptr<IRtpAudioSender> _createInnerSender(const metrics::Labels& labels,
                                                                const media::AudioFormat& format);

    void _sendAudioInterleave(const media::AudioBuffer& block);
    void _sendAudioInterleave(const float* in, const media::SampleCounter& frames);

private:
    metrics::Registry* _registry;
    INetManager* _netManager;
    const std::wstring _name;
    std::shared_ptr<IDebugLog> _log;
    bool _logEnabled = false;
    bool _stateLogEnabled = false;
    bool _traceLogEnabled = false;
    std::unique_ptr<IRtpAudioSender> _inner;
    std::unique_ptr<dsp::IAudioResamplerDirect> _resampler;
    std::atomic<double> _requestedIoRatio{1.0};
    double _appliedIoRatio = 1.0;
    std::shared_ptr<media::AudioFormat> _workingFormat;
    media::AudioBufferPtr _output;
    media::AudioBufferPtr _conversion;
    // The channel arrays of a planar send, kept so that a send allocates nothing.
    std::vector<const void*> _arrays;
    DurStatistic _totalStat;
    DurStatistic _soxrStat;
    RtpSoxrAudioSenderMetrics _metrics;
    std::mutex _statMutex;
};

}  // namespace Network
