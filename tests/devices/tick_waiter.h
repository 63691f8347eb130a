// Counts callbacks from a device's clock thread and lets the test wait for a number of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace devices_test {

class TickWaiter
{
public:
    void Tick()
    {
        {
            std::lock_guard lock(_mutex);
            ++_count;
        }
        _changed.notify_all();
    }
    // False when fewer than count ticks came within the time-out.
    bool WaitFor(int count, std::chrono::seconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] { return _count >= count; });
    }
    int Count()
    {
        std::lock_guard lock(_mutex);
        return _count;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    int _count = 0;
};

}  // namespace devices_test
