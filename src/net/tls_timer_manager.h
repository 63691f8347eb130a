#pragma once

#include "net/net_manager_interfaces.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace Network {

class BaseSock;

// One one-shot handshake timer of a socket. Measured on the steady clock, so setting the system clock
// neither fires it early nor holds it back.
class Timeout
{
public:
    using Clock = std::chrono::steady_clock;

    Timeout() = default;
    explicit Timeout(std::shared_ptr<BaseSock> sock);
    Timeout(std::shared_ptr<BaseSock> sock, unsigned int milliseconds);

    void Set(unsigned int milliseconds);
    // Calls the socket's OnTimerEvent when armed and the socket still has a handle; disarms either way.
    void Trigger();
    // Fires the timer when it has expired; true when the socket was called.
    bool Check();
    // Whole milliseconds left, 0 once expired.
    int64_t TimeLeft() const;
    bool IsArmed() const { return _armed; }
    bool IsExpired() const { return ElapsedMs() >= _durationMs; }
    const std::shared_ptr<BaseSock>& Socket() const { return _sock; }
    void Disarm();

private:
    int64_t ElapsedMs() const;
    void Arm(unsigned int milliseconds);

    bool _armed = false;
    Clock::time_point _start{};
    int64_t _durationMs = 0;
    std::shared_ptr<BaseSock> _sock;
    std::function<void(BaseSock&)> _callback;
};

// The handshake timers of one reactor, at most one per socket handle. The reactor sweeps them once per
// loop pass with CheckAndRunAll; expired timers fire outside the table lock.
class TlsTimerManagerImpl : public ITLSTimerManager
{
public:
    bool SetTimerEvent(BaseSock& sock, unsigned int milliseconds) override;
    bool ClearTimerEvent(BaseSock& sock) override;
    // Milliseconds to the next expiry, or -1 when no timer is armed.
    int CheckAndRunAll();

private:
    std::mutex _mutex;
    std::unordered_map<int, Timeout> _timers;
};

}  // namespace Network
