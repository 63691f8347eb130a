// Counts calls from another thread (callbacks, clock ticks) and lets a test wait for a number of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quillon_test {

class CallCounter
{
public:
    void Add()
    {
        {
            std::lock_guard lock(_mutex);
            ++_count;
        }
        _changed.notify_all();
    }
    // False when fewer than count calls came within the limit.
    bool WaitFor(int count, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, limit, [&] { return _count >= count; });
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

}  // namespace quillon_test
