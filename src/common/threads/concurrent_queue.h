#pragma once

#include <deque>
#include <mutex>
#include <utility>

// A first-in first-out queue guarded by its own mutex, held only for the duration of each operation.
// Closing it drops the queued values and every later push until it is reopened.
template <typename T> class ConcurrentQueue
{
public:
    ConcurrentQueue() = default;
    virtual ~ConcurrentQueue() = default;
    ConcurrentQueue(const ConcurrentQueue&) = delete;
    ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

    // False when the queue is closed and the value was dropped.
    bool PushBack(T value)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_closed) {
            return false;
        }
        _queue.push_back(std::move(value));
        return true;
    }

    // Appends a whole range under one lock.
    template <typename Iterator> bool PushBack(Iterator first, Iterator last)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_closed) {
            return false;
        }
        _queue.insert(_queue.end(), first, last);
        return true;
    }

    bool PushFront(T value)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_closed) {
            return false;
        }
        _queue.push_front(std::move(value));
        return true;
    }

    // The front value, or a default-constructed one when the queue is empty.
    T TryPopFront()
    {
        T value{};
        TryPopFront(value);
        return value;
    }

    bool TryPopFront(T& value)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_queue.empty()) {
            return false;
        }
        value = std::move(_queue.front());
        _queue.pop_front();
        return true;
    }

    // The back value, or a default-constructed one when the queue is empty.
    T TryPopBack()
    {
        T value{};
        TryPopBack(value);
        return value;
    }

    bool TryPopBack(T& value)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_queue.empty()) {
            return false;
        }
        value = std::move(_queue.back());
        _queue.pop_back();
        return true;
    }

    void Clear()
    {
        std::deque<T> doomed;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            doomed.swap(_queue);
        }
    }

    // Drops the queued values and refuses pushes until Open.
    void Close()
    {
        std::deque<T> doomed;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _closed = true;
            doomed.swap(_queue);
        }
    }

    void Open()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _closed = false;
    }

    bool IsClosed() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _closed;
    }

    size_t Size() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _queue.size();
    }

    bool Empty() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _queue.empty();
    }

private:
    mutable std::mutex _mutex;
    std::deque<T> _queue;
    bool _closed = false;
};
