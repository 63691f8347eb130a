#pragma once

#include "common/component_info.h"
#include "media/buffers/audio_buffer.h"
#include "media/stretch/stretch_buffer.h"
#include "rtp/clock/sync_manager.h"
#include "rtpio/send/rtp_audio_sender.h"
#include "runtime/metrics/metric.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class IDebugLog;

namespace metrics {
class Registry;
}

namespace Network {

// Lets a sender be fed one channel at a time at the caller's pace while its packets leave at the stream's
// packet rate: channel blocks go into a channels stretch buffer, and the renderer's own clock pulls one
// packet of every channel per tick and hands it to the sender's SendAudio. The stretch buffer is the only
// hand-off between the feeding thread and the clock thread. Initialised once; Deinit detaches the sender
// for good.
class RtpAudioChannelsRenderer final : public IRtpAudioChannelsRenderer, public ISyncTarget
{
public:
    RtpAudioChannelsRenderer(metrics::Registry& registry, const metrics::Labels& labels,
                             const ComponentInfo& info, IRtpAudioSender* sender,
                             std::shared_ptr<IDebugLog> log);
    // The same on a clock the caller supplies.
    RtpAudioChannelsRenderer(metrics::Registry& registry, const metrics::Labels& labels,
                             const ComponentInfo& info, IRtpAudioSender* sender,
                             std::shared_ptr<IDebugLog> log, std::unique_ptr<ISyncManager> syncManager);
    ~RtpAudioChannelsRenderer() override;
    RtpAudioChannelsRenderer(const RtpAudioChannelsRenderer&) = delete;
    RtpAudioChannelsRenderer& operator=(const RtpAudioChannelsRenderer&) = delete;

    // Fails when the transport names no packet size, when no stretch buffer can be made, or when the
    // clock does not start.
    ErrInfo Init(const RtpAudioSenderInfo& info) override;
    void Deinit() override;
    // A block of 0 samples is ignored.
    void AppendAudioChannel(const float* samples, const media::SampleCounter& count,
                            unsigned int channel) override;
    void OnSync(ISyncSource* source, long position, int syncFreq) override;
    bool CollectStatistics(std::basic_ostringstream<wchar_t>& out) override;

    ErrInfo InitStretchBuffer(const RtpAudioSenderInfo& info);

    // The clock's (frequency, step) that ticks once per packet of packetFrames at rate: the 2000-Hz time
    // base where it divides exactly, else the sample rate itself. Empty when either is 0 or too large.
    static std::optional<std::pair<int, int>> ClockFor(uint32_t rate, uint64_t packetFrames);

    const std::wstring& GetName() const { return _name; }
    const std::shared_ptr<Media::IAsyncStretchBuffer>& GetStretchBuffer() const { return _stretchBuffer; }

private:
    void _Deinit();

    const std::wstring _name;
    // Read by the clock thread without a lock; Deinit empties it before stopping the clock.
    std::atomic<IRtpAudioSender*> _sender;
    std::shared_ptr<IDebugLog> _log;
    bool _logEnabled = false;
    bool _stateLogEnabled = false;
    bool _traceLogEnabled = false;
    metrics::Registry* _registry;
    const metrics::Labels _labels;
    std::unique_ptr<ISyncManager> _syncManager;
    RtpAudioSenderInfo _info;
    std::shared_ptr<Media::IAsyncStretchBuffer> _stretchBuffer;
    media::AudioBufferPtr _sendBuffer;
};

}  // namespace Network
