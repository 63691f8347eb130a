#pragma once

#include "common/err_info.h"
#include "rtp/legacy/rtp_audio_manager.h"
#include "rtp/legacy/rtp_manager_impl.h"

#include <memory>
#include <set>
#include <vector>

class IDebugLog;

namespace Network {

// Packs float audio into the packets of an inner manager and unpacks it from them; relays that manager's sync
// calls as its own. No lock: the audio calls belong to the owner's cycle, the relay to the reactor thread.
class RtpAudioManager final : public IRtpAudioManager, public ISyncTarget
{
public:
    RtpAudioManager(const ComponentInfo& info, INetManager& netManager);
    ~RtpAudioManager() override
    {
        // The inner manager's destruction ends every delivery, which may still relay to the targets.
        _manager.reset();
    }
    RtpAudioManager(const RtpAudioManager&) = delete;
    RtpAudioManager& operator=(const RtpAudioManager&) = delete;

    void AddTarget(ISyncTarget* target) override { _targets.insert(target); }
    ErrInfo DelTarget(ISyncTarget* target) override;

    ErrInfo Init(const RtpManagerInfo& info) override { return _manager->Init(info); }
    ErrInfo Start() override { return _manager->Start(); }
    void Stop() override { _manager->Stop(); }
    bool IsStarted() const override { return _manager->IsStarted(); }
    size_t RecvChannelsCount() const override { return _manager->RecvChannelsCount(); }
    size_t SendChannelsCount() const override { return _manager->SendChannelsCount(); }
    ErrInfo SetSendChanAddr(size_t index, const SockAddr& dest, const SockAddr& local) override
    {
        return _manager->SetSendChanAddr(index, dest, local);
    }
    ErrInfo SetSendChanAddr2(size_t index, const SockAddr& dest, const SockAddr& local) override
    {
        return _manager->SetSendChanAddr2(index, dest, local);
    }
    ErrInfo SetPayloadType(size_t index, RtpPayloadType pt) override
    {
        return _manager->SetPayloadType(index, pt);
    }
    void RecvPackets(std::vector<std::shared_ptr<Packet>>& packets) override
    {
        _manager->RecvPackets(packets);
    }
    size_t CyclesDue() const override { return _manager->CyclesDue(); }
    void SendPackets(const std::vector<std::shared_ptr<Packet>>& packets) override
    {
        _manager->SendPackets(packets);
    }
    void SetIoProcessor(IRtpIoProcessor* processor) override { _manager->SetIoProcessor(processor); }
    bool IsStreamOk(size_t index) const override { return _manager->IsStreamOk(index); }

    void RecvAudio(const std::vector<float*>& channels, unsigned samples) override;
    void SendAudio(const std::vector<float*>& channels, unsigned samples) override;

    void OnSync(ISyncSource*, long position, int syncFreq) override
    {
        for (ISyncTarget* target : _targets) {
            target->OnSync(this, position, syncFreq);
        }
    }

    // The manager that does the network work.
    RtpManager& Inner() { return *_manager; }

private:
    std::shared_ptr<RtpManager> _manager;
    std::shared_ptr<IDebugLog> _log;
    std::set<ISyncTarget*> _targets;
    // Kept between cycles so that a steady cycle allocates no vector.
    std::vector<std::shared_ptr<Packet>> _recvPackets;
    std::vector<std::shared_ptr<Packet>> _sendPackets;
};

}  // namespace Network
