#pragma once

#include "common/component_info.h"
#include "common/err_info.h"
#include "rtp/rtp_io.h"
#include "rtp/rtp_io_info.h"
#include "rtpio/send/rtp_audio_sender.h"
#include "runtime/metrics/metric.h"

#include <atomic>
#include <functional>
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
class RtpStretchReceiver;
class IRtpAudioStretchSender;
struct RtpStretchReceiverInfo;

// The RTP I/O of a driver stream: one stretch receiver, pulled once per audio cycle, and one sender towards
// the same peer. For the PtpOff_QM4XX scheme the sender resamples by the inverse of the receiver's io
// ratio, so that the sent stream follows the received clock.
//
// Set-up (Init, Deinit, Start, Stop) runs on one thread, the audio operations on the audio-cycle thread;
// every audio operation does nothing until Start. Made only inside a shared pointer: the receiver's event
// callback holds the transceiver weakly.
class RtpStretchTransceiver : public IRtpIo, public std::enable_shared_from_this<RtpStretchTransceiver>
{
public:
    RtpStretchTransceiver(metrics::Registry& registry, INetManager& netManager, const std::wstring& name);
    ~RtpStretchTransceiver() override;
    RtpStretchTransceiver(const RtpStretchTransceiver&) = delete;
    RtpStretchTransceiver& operator=(const RtpStretchTransceiver&) = delete;

    bool CollectStatistics(std::basic_ostringstream<wchar_t>& out) override;
    // Deinit, then the receiver and the sender as the switches ask; the first failure passes on unchanged.
    ErrInfo Init(const RtpIoInfo& info) override;
    void Deinit() override;
    // Refuses with the last Init's failure; the transceiver then stays stopped.
    ErrInfo Start() override;
    void Stop() override;
    bool IsStarted() const override;
    const RtpIoInfo& GetInfo() const override;

    void RecvAudio(media::AudioBuffer& buffer) override;
    void RecvAudio(const std::vector<float*>& channels, const media::SampleCounter& count) override;
    void RecvAudioChan(float* destination, const media::SampleCounter& count, unsigned int channel) override;
    void SendAudio(const media::AudioBuffer& buffer) override;
    void SendAudio(const std::vector<float*>& channels, const media::SampleCounter& count) override;
    void SendAudioChan(const float* samples, const media::SampleCounter& count,
                       unsigned int channel) override;

    bool IsStreamOk() const override;
    void SetRtpInputEventHandler(const std::function<void(RtpInputEvent)>& handler) override;
    void OnSyncError() override;

    const std::wstring& GetName() const { return _component.name; }
    // For the set-up thread and tests: the parts the last Init made.
    const std::shared_ptr<RtpStretchReceiver>& GetReceiver() const { return _receiver; }
    IRtpAudioSender* GetSender() const { return _sender.get(); }
    // The sender again when it follows the receiver's clock (PtpOff_QM4XX), otherwise none.
    IRtpAudioStretchSender* GetSoxrSender() const { return _soxrSender; }
    // What the next send hands a stretch sender: 1 / the receiver's io ratio, 1.0 without a receiver.
    double GetSendRatio() const;

    static RtpStretchReceiverInfo MakeReceiverInfo(const RtpIoInfo& info);
    static RtpAudioSenderInfo MakeSenderInfo(const RtpIoInfo& info);

protected:
    // The stretch sender for PtpOff_QM4XX, the format's PCM or compressed sender otherwise; empty when the
    // format has neither. Tests replace it.
    virtual std::unique_ptr<IRtpAudioSender> _createSender(const metrics::Labels& labels,
                                                           const RtpIoInfo& info);

private:
    ErrInfo _initReceiver(const RtpIoInfo& info);
    void _deinitReceiver();
    ErrInfo _initSender(const RtpIoInfo& info);
    void _deinitSender();
    // A stretch sender follows the receiver's clock; called on every send.
    void _UpdateSendRatio();

    std::shared_ptr<RtpStretchReceiver> _receiver;
    std::unique_ptr<IRtpAudioSender> _sender;
    IRtpAudioStretchSender* _soxrSender = nullptr;
    // The input event handler, shared with the receiver's event callback: the callback runs on the reactor
    // thread under the receiver's event lock, so it must never hold (and be the last to drop) the
    // transceiver, whose destruction takes that lock.
    struct InputEventSlot
    {
        std::mutex mutex;
        std::function<void(RtpInputEvent)> handler;
    };
    const std::shared_ptr<InputEventSlot> _inputEvents = std::make_shared<InputEventSlot>();
    ComponentInfo _component;
    RtpIoInfo _config;
    std::shared_ptr<IDebugLog> _log;
    INetManager& _netManager;
    metrics::Registry& _registry;
    std::atomic<bool> _started{false};
    // The failure of the last Init, which Start reports.
    ErrInfo _initError;
};

}  // namespace Network
