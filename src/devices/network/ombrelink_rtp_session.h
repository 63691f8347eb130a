#pragma once

#include "devices/network/ombrelink_device.h"
#include "rtp/clock/sync_manager.h"
#include "rtp/legacy/rtp_audio_manager.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace Ombrelink {

// One started audio exchange of a device: the RTP manager, the planes and the callbacks, and the gate that
// lets a stop proceed without waiting for a cycle that is inside a client callback. It is the RTP
// manager's sync target, so a cycle never reaches the device object, which may be gone by the time a
// held-up cycle goes on.
class RtpSession final : public Network::ISyncTarget
{
public:
    RtpSession(std::unique_ptr<Network::IRtpAudioManager> manager, const DeviceStartSettings& settings,
               std::uint32_t samples, std::uint32_t capturePlanes, std::uint32_t playbackPlanes,
               std::shared_ptr<void> keepAlive);
    ~RtpSession() override;
    RtpSession(const RtpSession&) = delete;
    RtpSession& operator=(const RtpSession&) = delete;

    Network::IRtpAudioManager& Manager() { return *_rtp_manager; }

    // From the manager, the cycles due; from anyone else, one cycle. A cycle: capture planes, receive,
    // audio callback, send. Nothing once deactivated.
    void OnSync(Network::ISyncSource* source, long position, int step) override;

    // Cycles run from here on; until then deliveries find nothing to do.
    void Activate();
    // No cycle enters a callback afterwards. Waits for a cycle that runs in this object's own code; true
    // when none runs any more, false when one is inside a client callback (it is not waited for).
    bool Deactivate();
    // Blocks until no cycle runs. For the release thread only.
    void WaitCycleEnd();
    // Stops and deletes the RTP manager (waiting for its deliveries), then frees the planes. Only once no
    // cycle runs.
    void Release();
    // Until Release has run, at most the time-out.
    bool WaitReleased(std::chrono::milliseconds timeout);

    // Hands a deactivated session whose cycle is still inside a callback to the release thread.
    static void ReleaseLater(std::shared_ptr<RtpSession> session);

private:
    // Sets flag (a cycle or a callback is running) under the gate; false once deactivated.
    bool MarkIfActive(bool& flag);
    // The rest of a begun cycle, which it ends; false when deactivated on the way.
    bool RunCycle();
    void LeaveCallback();
    void EndCycle();

    std::unique_ptr<Network::IRtpAudioManager> _rtp_manager;
    std::shared_ptr<void> _keep_alive;
    const std::uint32_t _samples;
    const bool _has_audio_callback;
    const bool _has_capture_buffers_callback;
    const bool _clear_playback_buffers;
    const DeviceStartSettings _start_settings;
    // One array of samples floats per plane the session owns.
    std::vector<std::unique_ptr<float[]>> _owned_planes;
    std::vector<float*> _capture_buffers;
    std::vector<float*> _playback_buffers;

    std::mutex _gate;
    std::condition_variable _gate_cond;
    bool _active = false;
    bool _in_cycle = false;
    bool _in_callback = false;
    bool _released = false;
};

}  // namespace Ombrelink
