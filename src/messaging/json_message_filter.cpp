// src/messaging/json_message_filter.cpp
#include "messaging/json_message_filter.h"

#include "common/time/clock.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_set>

namespace Network {

class JsonMessageFilter : public IJsonMessageFilter
{
public:
    struct HistoryItem
    {
        uint64_t time;
        uint32_t id;
    };

    JsonMessageFilter(uint32_t lifetimeMs, uint32_t historyLength, JsonMessageFilterClock clock)
        : _lifetime(hrt::GetClockTicksByMillisecs(lifetimeMs)), _historyLength(historyLength),
          _clock(clock ? std::move(clock) : JsonMessageFilterClock(&hrt::GetClock))
    {
        // The set never holds more ids than the history has entries (plus the one just added); a huge
        // length is left to grow on demand.
        _seen.reserve(std::min<size_t>(static_cast<size_t>(historyLength) + 1, 4096));
    }

    bool CheckMessageId(uint32_t id) override
    {
        std::lock_guard lock(_mutex);
        const uint64_t now = _clock();
        const auto found = _seen.find(id);
        const bool duplicate = found != _seen.end();
        if (duplicate) {
            // Its history entry stays until it expires.
            _seen.erase(found);
        } else {
            _seen.insert(id);
            _history.push_back({now, id});
        }
        _Expire(now);
        return duplicate;
    }

    void ClearAll() override
    {
        std::lock_guard lock(_mutex);
        _seen.clear();
        _history.clear();
    }

    void IdleCycle() override
    {
        std::lock_guard lock(_mutex);
        _Expire(_clock());
    }

private:
    // An expired entry takes its id out of the set even when a later copy put the id there again.
    void _Expire(uint64_t now)
    {
        while (_history.size() > _historyLength) {
            _seen.erase(_history.front().id);
            _history.pop_front();
        }
        if (now < _lifetime) {
            return;
        }
        const uint64_t cutoff = now - _lifetime;
        while (!_history.empty() && _history.front().time <= cutoff) {
            _seen.erase(_history.front().id);
            _history.pop_front();
        }
    }

    const uint64_t _lifetime;
    const uint32_t _historyLength;
    const JsonMessageFilterClock _clock;
    std::mutex _mutex;
    std::unordered_set<uint32_t> _seen;
    std::deque<HistoryItem> _history;
};

std::shared_ptr<IJsonMessageFilter> CreateJsonMessageFilter(uint32_t lifetimeMs, uint32_t historyLength,
                                                            JsonMessageFilterClock clock)
{
    return std::make_shared<JsonMessageFilter>(lifetimeMs, historyLength, std::move(clock));
}

}  // namespace Network
