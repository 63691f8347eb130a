#pragma once

#include "rtp/sync_manager.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace sync_test {

// A clock the test moves by hand.
class TestClock : public Network::ISyncClock
{
public:
    explicit TestClock(std::uint32_t freq, std::int64_t start = 1000000) : _freq(freq), _ticks(start) {}

    std::int64_t GetClock() override { return _ticks.load(); }
    std::uint32_t GetClockFreq() override { return _freq; }

    void Add(std::int64_t ticks) { _ticks += ticks; }

private:
    const std::uint32_t _freq;
    std::atomic<std::int64_t> _ticks;
};

// Keeps what every tick brought, for single-threaded tests.
class TickLog : public Network::ISyncTarget
{
public:
    struct Tick
    {
        Network::ISyncSource* source;
        long position;
        int syncFreq;
    };

    void OnSync(Network::ISyncSource* source, long position, int syncFreq) override
    {
        ticks.push_back({source, position, syncFreq});
    }
    // The positions since the last call.
    std::vector<long> Take()
    {
        std::vector<long> positions;
        for (const Tick& tick : ticks) {
            positions.push_back(tick.position);
        }
        ticks.clear();
        return positions;
    }

    std::vector<Tick> ticks;
};

// Counts ticks and notes every position that does not follow the one before by a step.
class StepChecker : public Network::ISyncTarget
{
public:
    explicit StepChecker(long step) : _step(step) {}
    void OnSync(Network::ISyncSource*, long position, int) override
    {
        if (count > 0 && position != last + _step) {
            ++broken;
        }
        last = position;
        ++count;
    }

    std::int64_t count = 0;
    std::int64_t broken = 0;
    long last = -1;

private:
    long _step;
};

}  // namespace sync_test
