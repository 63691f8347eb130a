#pragma once

#include "rtp/legacy/rtp_audio_manager.h"
#include "rtp/rtp_io.h"
#include "rtp/rtp_io_info.h"

#include <memory>
#include <string>
#include <vector>

namespace Network {

class INetManager;

// An RTP I/O over the legacy multi-channel RTP manager: one receive and one send channel of the format's
// standard 16-bit payload type. Audio moves only through the vector forms (a buffer to be sent is turned
// into planar float first); the per-channel forms throw, and no input events are reported. Every call goes
// straight to the manager on the caller's thread.
class RtpIoChan : public IRtpIo
{
public:
    // The manager is named after name, or "RtpIoChan" when it is empty; the reactor must outlive it.
    RtpIoChan(INetManager& netManager, const std::wstring& name);
    RtpIoChan(const RtpIoChan&) = delete;
    RtpIoChan& operator=(const RtpIoChan&) = delete;

    bool CollectStatistics(std::basic_ostringstream<wchar_t>&) override { return false; }

    ErrInfo Init(const RtpIoInfo& info) override;
    void Deinit() override {}
    ErrInfo Start() override { return _manager->Start(); }
    void Stop() override { _manager->Stop(); }
    bool IsStarted() const override { return _manager->IsStarted(); }
    const RtpIoInfo& GetInfo() const override { return _info; }

    void RecvAudio(media::AudioBuffer&) override {}
    void RecvAudio(const std::vector<float*>& channels, const media::SampleCounter& count) override;
    // Throws std::logic_error.
    void RecvAudioChan(float* destination, const media::SampleCounter& count, unsigned int channel) override;
    void SendAudio(const media::AudioBuffer& buffer) override;
    void SendAudio(const std::vector<float*>& channels, const media::SampleCounter& count) override;
    // Throws std::logic_error.
    void SendAudioChan(const float* samples, const media::SampleCounter& count,
                       unsigned int channel) override;

    // False while the manager has no receive channel; else whether its last cycle found a packet.
    bool IsStreamOk() const override;
    void SetRtpInputEventHandler(const std::function<void(RtpInputEvent)>&) override {}
    void OnSyncError() override {}

    // The manager it drives.
    IRtpAudioManager& Manager() { return *_manager; }

private:
    RtpIoInfo _info;
    std::shared_ptr<IRtpAudioManager> _manager;
};

}  // namespace Network
