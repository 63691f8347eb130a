/*
 * Runs the audio cycles of one exchange on whichever thread calls OnSync, while another thread may
 * be ending it. Two marks kept under _gate, one for the cycle and one for a client callback inside
 * it, tell the stopping side what to wait for. After Deactivate returns true, Release can follow
 * at once; after false, the session goes through ReleaseLater to a background thread, which waits
 * for the cycle's end and then releases it.
 */
#include "devices/network/ombrelink_rtp_session.h"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <thread>
#include <utility>

namespace Ombrelink {

namespace {

// Releases stopped exchanges whose last cycle was held up inside a client callback. One per process, made
// on first use; at exit it finishes what it holds and is joined.
class SessionReleaser
{
public:
    ~SessionReleaser()
    {
        {
            std::lock_guard lock(_mutex);
            _stop = true;
        }
        _cond.notify_all();
        if (_thread.joinable()) {
            _thread.join();
        }
    }

    void Add(std::shared_ptr<RtpSession> session)
    {
        {
            std::lock_guard lock(_mutex);
            _pending.push_back(std::move(session));
            if (!_thread.joinable()) {
                _thread = std::thread([this] { Run(); });
            }
        }
        _cond.notify_all();
    }

private:
    void Run()
    {
        pthread_setname_np(pthread_self(), "OmbrelinkRelease");
        std::unique_lock lock(_mutex);
        for (;;) {
            _cond.wait(lock, [&] { return _stop || !_pending.empty(); });
            // Reached with an empty queue only when stopping, so sessions queued before that are
            // still released.
            if (_pending.empty()) {
                return;
            }
            std::shared_ptr<RtpSession> session = std::move(_pending.front());
            _pending.pop_front();
            // Waiting unlocked keeps Add from blocking for as long as a client callback lasts.
            lock.unlock();
            session->WaitCycleEnd();
            session->Release();
            session.reset();
            lock.lock();
        }
    }

    std::mutex _mutex;
    std::condition_variable _cond;
    std::deque<std::shared_ptr<RtpSession>> _pending;
    bool _stop = false;
    std::thread _thread;
};

SessionReleaser& Releaser()
{
    static SessionReleaser releaser;
    return releaser;
}

}  // namespace

RtpSession::RtpSession(std::unique_ptr<Network::IRtpAudioManager> manager,
                       const DeviceStartSettings& settings, std::uint32_t samples,
                       std::uint32_t capturePlanes, std::uint32_t playbackPlanes,
                       std::shared_ptr<void> keepAlive)
    : _rtp_manager(std::move(manager)), _keep_alive(std::move(keepAlive)), _samples(samples),
      _has_audio_callback(static_cast<bool>(settings.audio_callback)),
      _has_capture_buffers_callback(static_cast<bool>(settings.capture_buffers_callback)),
      _clear_playback_buffers(!settings.own_playback_buffers), _start_settings(settings)
{
    _capture_buffers.assign(capturePlanes, nullptr);
    _playback_buffers.assign(playbackPlanes, nullptr);
    auto own = [&](std::vector<float*>& planes) {
        for (float*& plane : planes) {
            _owned_planes.push_back(std::make_unique<float[]>(samples));
            plane = _owned_planes.back().get();
        }
    };
    if (!_has_capture_buffers_callback) {
        own(_capture_buffers);
    }
    if (!_clear_playback_buffers) {
        own(_playback_buffers);
    }
    // Registered last, when the planes are in place; deliveries do nothing until Activate.
    _rtp_manager->AddTarget(this);
}

RtpSession::~RtpSession()
{
    Release();
}

// The test and the mark share one lock with Deactivate: either Deactivate finds the mark set, or
// the mark is refused.
bool RtpSession::MarkIfActive(bool& flag)
{
    std::lock_guard lock(_gate);
    if (!_active) {
        return false;
    }
    flag = true;
    return true;
}

// Wakes nobody: the cycle still runs, so neither wait could end on this change.
void RtpSession::LeaveCallback()
{
    std::lock_guard lock(_gate);
    _in_callback = false;
}

void RtpSession::EndCycle()
{
    // Client pointers are dropped before the mark goes, because once _in_cycle is false another
    // thread may clear these vectors.
    if (_has_capture_buffers_callback) {
        std::fill(_capture_buffers.begin(), _capture_buffers.end(), nullptr);
    }
    if (_clear_playback_buffers) {
        std::fill(_playback_buffers.begin(), _playback_buffers.end(), nullptr);
    }
    {
        std::lock_guard lock(_gate);
        _in_cycle = false;
        _in_callback = false;
    }
    _gate_cond.notify_all();
}

void RtpSession::OnSync(Network::ISyncSource* source, long position, int)
{
    if (position < 0) {
        return;
    }
    // A call from the manager runs the cycles due, as many as positions the sender has moved on: a lost
    // datagram still gets its silent cycle, what came before Activate is handed on now, and none runs
    // while one input is merely ahead of another. A call from anyone else is one tick.
    std::size_t cycles = 1;
    // With three cycles due the loop runs three times and marks each cycle anew, so a stop takes
    // effect between them; the count is asked for only in the first.
    for (std::size_t i = 0; i < cycles; ++i) {
        if (!MarkIfActive(_in_cycle)) {
            return;
        }
        // Asked inside the cycle: a stop waits for it before the manager goes.
        if (i == 0 && source == static_cast<Network::ISyncSource*>(_rtp_manager.get())) {
            cycles = _rtp_manager->CyclesDue();
            if (cycles == 0) {
                EndCycle();
                return;
            }
        }
        if (!RunCycle()) {
            return;
        }
    }
}

bool RtpSession::RunCycle()
{
    const std::uint32_t n = _samples;
    if (_has_capture_buffers_callback) {
        if (!MarkIfActive(_in_callback)) {
            EndCycle();
            return false;
        }
        _start_settings.capture_buffers_callback(_capture_buffers, n);
        LeaveCallback();
    }
    _rtp_manager->RecvAudio(_capture_buffers, n);
    if (_has_audio_callback) {
        if (!MarkIfActive(_in_callback)) {
            EndCycle();
            return false;
        }
        _start_settings.audio_callback(_capture_buffers, _playback_buffers, n);
        LeaveCallback();
    }
    // Also reached when the session was deactivated during the audio callback, so the manager must
    // outlive the cycle.
    _rtp_manager->SendAudio(_playback_buffers, n);
    EndCycle();
    return true;
}

void RtpSession::Activate()
{
    std::lock_guard lock(_gate);
    _active = true;
}

// Once _active is false _in_callback can no longer become set, so the wait ends either at once or
// with the cycle. Called from inside a client callback, it returns false instead of waiting for
// itself.
bool RtpSession::Deactivate()
{
    std::unique_lock lock(_gate);
    _active = false;
    _gate_cond.wait(lock, [&] { return !_in_cycle || _in_callback; });
    return !_in_cycle;
}

// Called from a client callback this would never return, as the cycle it waits for is its own
// caller.
void RtpSession::WaitCycleEnd()
{
    std::unique_lock lock(_gate);
    _gate_cond.wait(lock, [&] { return !_in_cycle; });
}

void RtpSession::Release()
{
    {
        // Makes a later call, such as the destructor's, do nothing. The gate is let go before
        // Stop, since a delivery that Stop waits for may need it in MarkIfActive.
        std::lock_guard lock(_gate);
        if (_released) {
            return;
        }
    }
    if (_rtp_manager) {
        // Ends every delivery; a delivery that comes meanwhile finds the session inactive.
        _rtp_manager->Stop();
        _rtp_manager.reset();
    }
    _capture_buffers.clear();
    _playback_buffers.clear();
    _owned_planes.clear();
    // Dropped after the manager, so that what it holds is kept until the manager is gone.
    _keep_alive.reset();
    {
        // Set last, so that WaitReleased reports true only when everything above is freed.
        std::lock_guard lock(_gate);
        _released = true;
    }
    _gate_cond.notify_all();
}

bool RtpSession::WaitReleased(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(_gate);
    return _gate_cond.wait_for(lock, timeout, [&] { return _released; });
}

void RtpSession::ReleaseLater(std::shared_ptr<RtpSession> session)
{
    Releaser().Add(std::move(session));
}

}  // namespace Ombrelink
