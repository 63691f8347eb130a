/*
 * Keeps one-shot timers for sockets in a table keyed by handle and calls each socket back when its
 * time has passed. Setting a timer arms or restarts the socket's entry, and clearing only disarms
 * it. A sweep then erases disarmed entries, moves expired ones out and fires them. One mutex
 * guards the table, while a Timeout has no lock of its own.
 */
#include "net/tls_timer_manager.h"

#include "net/base_sock.h"

#include <vector>

namespace Network {

Timeout::Timeout(std::shared_ptr<BaseSock> sock) : _sock(std::move(sock)) {}

Timeout::Timeout(std::shared_ptr<BaseSock> sock, unsigned int milliseconds) : _sock(std::move(sock))
{
    if (_sock && _sock->GetSystemHandle() != -1)
        Arm(milliseconds);
}

void Timeout::Arm(unsigned int milliseconds)
{
    _callback = [](BaseSock& s) { s.OnTimerEvent(); };
    _start = Clock::now();
    _armed = true;
    _durationMs = milliseconds;
}

void Timeout::Disarm()
{
    _armed = false;
    _callback = nullptr;
}

void Timeout::Set(unsigned int milliseconds)
{
    if (!_sock)
        return;
    if (_sock->GetSystemHandle() == -1) {
        Disarm();
        return;
    }
    Arm(milliseconds);
}

void Timeout::Trigger()
{
    if (!_armed || !_sock || !_callback)
        return;
    if (_sock->GetSystemHandle() != -1) {
        auto callback = std::move(_callback);
        callback(*_sock);
    }
    Disarm();
}

bool Timeout::Check()
{
    if (!_armed || !_sock || !IsExpired() || !_callback)
        return false;
    if (_sock->GetSystemHandle() == -1) {
        Disarm();
        return false;
    }
    auto callback = std::move(_callback);
    // Disarming comes before the call, so a callback that sets this same timer again keeps its new
    // deadline.
    Disarm();
    callback(*_sock);
    return true;
}

int64_t Timeout::ElapsedMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - _start).count();
}

int64_t Timeout::TimeLeft() const
{
    const int64_t elapsed = ElapsedMs();
    return elapsed < _durationMs ? _durationMs - elapsed : 0;
}

bool TlsTimerManagerImpl::SetTimerEvent(BaseSock& sock, unsigned int milliseconds)
{
    const int handle = sock.GetSystemHandle();
    if (handle == -1)
        return false;
    std::lock_guard lock(_mutex);
    auto it = _timers.find(handle);
    // An entry left by a closed socket whose handle number was given to this one is replaced.
    if (it != _timers.end() && it->second.Socket().get() == &sock) {
        it->second.Set(milliseconds);
        return true;
    }
    // The entry holds a shared reference, so the socket stays alive until the entry is replaced or
    // swept out.
    Timeout timer(sock.SharedFromThis(), milliseconds);
    if (it != _timers.end())
        it->second = std::move(timer);
    else
        _timers.emplace(handle, std::move(timer));
    return true;
}

bool TlsTimerManagerImpl::ClearTimerEvent(BaseSock& sock)
{
    const int handle = sock.GetSystemHandle();
    if (handle == -1)
        return false;
    std::lock_guard lock(_mutex);
    auto it = _timers.find(handle);
    // After a handle number is reused, the entry may belong to another socket, whose timer must
    // keep running.
    if (it == _timers.end() || it->second.Socket().get() != &sock)
        return false;
    it->second.Disarm();
    return true;
}

int TlsTimerManagerImpl::CheckAndRunAll()
{
    int64_t next = -1;
    std::vector<Timeout> expired;
    {
        std::lock_guard lock(_mutex);
        for (auto it = _timers.begin(); it != _timers.end();) {
            if (!it->second.IsArmed()) {
                it = _timers.erase(it);
            } else if (it->second.IsExpired()) {
                // The moved timer carries the socket reference, which keeps the socket alive
                // through its callback after the erase.
                expired.push_back(std::move(it->second));
                it = _timers.erase(it);
            } else {
                const int64_t left = it->second.TimeLeft();
                // -1 stands for no timer yet, so the first one replaces it: 300 ms and then 120 ms
                // left give 120.
                next = next == -1 ? left : std::min(next, left);
                ++it;
            }
        }
    }
    // The mutex is not recursive, so a callback that sets or clears a timer here would deadlock if
    // it were still held.
    for (auto& timer : expired)
        timer.Trigger();
    return static_cast<int>(std::min<int64_t>(next, INT32_MAX));
}

}  // namespace Network
