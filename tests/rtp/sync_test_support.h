#pragma once

#include "common/debug_log.h"
#include "common/environment.h"
#include "rtp/clock/sync_manager.h"
#include "runtime/test_support.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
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

// What reaches the process log while it lives; restores the log's level at the end. The process log's
// per-minute limit is lifted meanwhile: the tests before, or an earlier round of a repeated run, may have
// used up the minute's records, and the log would drop those the test looks for.
class ProcessLog
{
public:
    ProcessLog()
        : _log(Environment()->DebugLog()), _level(_log->GetLogLevel()),
          _limit(_log->SetEntriesPerMinLimit(0)), _collector(*_log)
    {}
    ~ProcessLog()
    {
        _log->SetLogLevel(_level);
        _log->SetEntriesPerMinLimit(_limit);
    }
    ProcessLog(const ProcessLog&) = delete;
    ProcessLog& operator=(const ProcessLog&) = delete;

    void SetLevel(int level) { _log->SetLogLevel(level); }

    // The records holding the text that arrived since the last call.
    std::vector<std::wstring> TakeContaining(const std::wstring& text)
    {
        const std::vector<std::wstring> texts = _collector.Texts();
        std::vector<std::wstring> found;
        for (size_t i = _taken; i < texts.size(); ++i) {
            if (texts[i].find(text) != std::wstring::npos) {
                found.push_back(texts[i]);
            }
        }
        _taken = texts.size();
        return found;
    }
    void Skip() { TakeContaining(std::wstring()); }

private:
    Environment _env;
    std::shared_ptr<IDebugLog> _log;
    int _level;
    unsigned _limit;
    testing_support::Collector _collector;
    size_t _taken = 0;
};

}  // namespace sync_test
