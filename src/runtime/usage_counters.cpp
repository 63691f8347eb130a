/*
 * Counts events in cells that the callers own and logs the values that are not zero when the
 * minute changes. RegisterCounter gives a name its one-based index, with which IncrementCounter
 * and DecrementCounter reach the cell without the lock. A background thread, started by the
 * constructor and joined by the destructor, reads the cells under the lock and writes the report
 * after releasing it. The registry only grows, so an index keeps its meaning for the manager's
 * whole life.
 */
#include "runtime/usage_counters.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/string_format.h"
#include "common/text/text_convert.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace cmn {

namespace {

// _Change ignores this index silently, whereas an unknown one costs a log record for each call.
constexpr unsigned long kSwitchedOff = ~0ul;

// The first manager of the process takes generation 1 and the next one 2, so their indexes can be
// told apart.
std::atomic<uint32_t> g_lastGeneration{0};

class UsageCounterManager final : public IUsageCounterManager
{
public:
    struct CounterDescriptor
    {
        std::string name;
        // Not owned: the reporting thread and _Change use the bare pointer, so the cell must
        // outlive the manager's use of it.
        uint64_t* counter;
    };

    UsageCounterManager(std::shared_ptr<IDebugLog> log, std::function<time_t()> clock, unsigned periodMs)
        : _givenLog(std::move(log)), _clock(std::move(clock)), _periodMs(periodMs)
    {
        // The minute of creation, not of the thread's first run: that minute is never reported.
        _minute = _clock() / 60;
        // Set before the thread starts, since _ThreadBody leaves its loop at once when it finds
        // the flag false.
        _running = true;
        _thread = std::thread([this] { _ThreadBody(); });
        pthread_setname_np(_thread.native_handle(), "UsageCounters");
    }

    ~UsageCounterManager() override
    {
        {
            // Changed under the lock so that the stop can not fall between the thread's look at
            // the flag and its going to sleep; the notification would be lost there and the join
            // would wait out the period.
            std::lock_guard lock(_lock);
            _running = false;
        }
        _wakeUp.notify_all();
        if (_thread.joinable())
            _thread.join();
    }

    void RegisterCounter(const char* name, void* counterCell, volatile unsigned long& index) override;
    void IncrementCounter(unsigned long index) override { _Change(index, +1); }
    void DecrementCounter(unsigned long index) override { _Change(index, -1); }
    uint32_t Generation() const override { return _generation; }

private:
    // Counters change on hot paths: an index is turned into its cell through an array that only grows,
    // read without the lock.
    static constexpr size_t kCapacity = 4096;

    std::shared_ptr<IDebugLog> _Log()
    {
        if (_givenLog)
            return _givenLog;
        Environment environment;
        return environment->DebugLog();
    }

    void _RegisterLocked(const std::string& counterName, uint64_t* cell, volatile unsigned long& index,
                         std::vector<std::string>& records);
    void _Change(unsigned long index, int delta);
    void _ThreadBody();

    std::shared_ptr<IDebugLog> _givenLog;
    std::function<time_t()> _clock;
    unsigned _periodMs;
    const uint32_t _generation = g_lastGeneration.fetch_add(1) + 1;
    time_t _minute = 0;

    std::atomic<bool> _running{false};
    // Guarded by _lock; the entry at position i has the index i + 1, which leaves 0 for a counter
    // not registered yet.
    std::vector<CounterDescriptor> _counters;
    std::array<std::atomic<uint64_t*>, kCapacity> _cells{};
    // How many leading entries of _cells may be read without the lock.
    std::atomic<size_t> _published{0};
    std::mutex _lock;
    std::condition_variable _wakeUp;
    std::thread _thread;
};

uint64_t Read(uint64_t* cell)
{
    // The cell is a plain integer that other threads change meanwhile, hence the atomic access;
    // relaxed order is enough because nothing else is read on the strength of the value.
    return std::atomic_ref<uint64_t>(*cell).load(std::memory_order_relaxed);
}

void UsageCounterManager::RegisterCounter(const char* name, void* counterCell, volatile unsigned long& index)
{
    const std::string counterName = name ? name : "";
    auto log = _Log();
    if (log) {
        // Either stream, the common one or the counter's own, can switch the counter off. This is
        // asked at registration only: turning a stream on later has no effect on the index until
        // the counter is registered again.
        if (log->GetLogStreamState(L"UsageCounters-Stat") == LogStreamState::Off ||
            log->GetLogStreamState(L"counter." + text::UTF8_UTF16(counterName)) == LogStreamState::Off) {
            index = kSwitchedOff;
            return;
        }
    }
    // The records go out after the lock is released: a log that calls back here must not deadlock.
    std::vector<std::string> records;
    {
        std::lock_guard lock(_lock);
        _RegisterLocked(counterName, static_cast<uint64_t*>(counterCell), index, records);
    }
    if (log) {
        for (const auto& text : records)
            log->LogRecord(std::string_view(text));
    }
}

void UsageCounterManager::_RegisterLocked(const std::string& counterName, uint64_t* cell,
                                          volatile unsigned long& index, std::vector<std::string>& records)
{
    // A non-zero index is believed only if its entry carries the same name. An index of 3 with two
    // counters registered, or with another name in _counters[2], is dropped and the name is looked
    // up below.
    const unsigned long current = index;
    if (current != 0) {
        if (current <= _counters.size() && _counters[current - 1].name == counterName) {
            records.push_back(string_format(
                "<> RegisterCounter: Usage counter exists \"%s\" [%lu] = %llu", counterName.c_str(), current,
                static_cast<unsigned long long>(Read(_counters[current - 1].counter))));
            return;
        }
        records.push_back(string_format(
            "<> RegisterCounter: Invalid usage counter index or name mismatch \"%s\" [%lu]; reassign",
            counterName.c_str(), current));
        index = 0;
    }
    // A name registered from a second place shares the first one's index, so its changes go to the
    // first cell and the cell passed here stays unused.
    for (size_t i = 0; i < _counters.size(); ++i) {
        if (_counters[i].name == counterName) {
            index = i + 1;
            records.push_back(string_format("<> RegisterCounter: Duplicate usage counter \"%s\" [%zu] = %llu",
                                            counterName.c_str(), i + 1,
                                            static_cast<unsigned long long>(Read(_counters[i].counter))));
            return;
        }
    }
    if (_counters.size() >= kCapacity) {
        index = kSwitchedOff;
        records.push_back(string_format("<> RegisterCounter: Too many usage counters; \"%s\" is not counted",
                                        counterName.c_str()));
        return;
    }
    _counters.push_back({counterName, cell});
    // The order matters: the cell is zeroed, its pointer stored, and only then the count raised.
    // The release store of _published pairs with the acquire load in _Change, so a thread that
    // reads 3 there finds _cells[2] filled; with the count raised first it could meet a null
    // pointer.
    std::atomic_ref<uint64_t>(*cell).store(0);
    _cells[_counters.size() - 1].store(cell, std::memory_order_release);
    _published.store(_counters.size(), std::memory_order_release);
    records.push_back(string_format("<> RegisterCounter: Create usage counter \"%s\" [%zu] = %llu",
                                    counterName.c_str(), _counters.size(),
                                    static_cast<unsigned long long>(Read(cell))));
    index = _counters.size();
}

void UsageCounterManager::_Change(unsigned long index, int delta)
{
    if (index == 0 || index == kSwitchedOff)
        return;
    if (index <= _published.load(std::memory_order_acquire)) {
        uint64_t* cell = _cells[index - 1].load(std::memory_order_acquire);
        std::atomic_ref<uint64_t> counter(*cell);
        if (delta > 0)
            counter.fetch_add(1, std::memory_order_relaxed);
        else
            counter.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    // The record shows the zero-based position, so index 5 appears as [4], while the registration
    // records show the one-based index.
    if (auto log = _Log()) {
        log->LogRecord(std::string_view(string_format(
            delta > 0 ? "<> IncrementCounter: Invalid usage counter index [%zu]; increment ignored"
                      : "<> DecrementCounter: Invalid usage counter index [%zu]; decrement ignored",
            static_cast<size_t>(index - 1))));
    }
}

// Holds the lock except while it waits or writes to the log. Each pass compares the clock's minute
// with that of the pass before: a clock going from 119 to 120 seconds moves from minute 1 to 2 and
// brings a report.
void UsageCounterManager::_ThreadBody()
{
    std::shared_ptr<IDebugLog> log;
    bool logTaken = false;
    std::unique_lock lock(_lock);
    time_t minute = _minute;
    while (_running.load()) {
        // Wait a whole period; an early wake-up only ends the wait when it is the stop.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(_periodMs);
        if (_wakeUp.wait_until(lock, deadline, [this] { return !_running.load(); }))
            break;
        const time_t now = _clock() / 60;
        if (now != minute && !_counters.empty()) {
            std::vector<std::string> lines;
            // The lines are finished texts, because the registry may grow and move its entries
            // once the lock is released.
            for (const auto& descriptor : _counters) {
                const uint64_t value = Read(descriptor.counter);
                if (value != 0)
                    lines.push_back(string_format("STATISTICS: <> -- counter \"%s\" = %llu",
                                                  descriptor.name.c_str(),
                                                  static_cast<unsigned long long>(value)));
            }
            if (!lines.empty()) {
                // Written without the lock, so that registrations never wait for the log.
                lock.unlock();
                bool switchedOff = false;
                // The log is looked up and its stream state asked at the first report only. If
                // there is no log then, later reports are dropped too; if the stream is off, the
                // thread ends while the counters go on counting.
                if (!logTaken) {
                    logTaken = true;
                    log = _Log();
                    switchedOff = log && log->GetLogStreamState(L"UsageCounters-Stat") == LogStreamState::Off;
                }
                if (log && !switchedOff) {
                    log->LogRecord("<> Usage counter statistics <> ");
                    for (const auto& line : lines)
                        log->LogRecord(std::string_view(line));
                }
                lock.lock();
                if (switchedOff) {
                    _running = false;
                    break;
                }
            }
        }
        // Taken over even when nothing was written, so a minute without figures is passed over and
        // not made up for later. The clock was read before the writing, so a minute that begins
        // during a slow write is still noticed in the next pass.
        minute = now;
    }
    // Dropping the last reference may destroy the log, which should not happen under the lock.
    lock.unlock();
    log.reset();
}

}  // namespace

std::shared_ptr<IUsageCounterManager> CreateUsageCounterManager(std::shared_ptr<IDebugLog> log)
{
    // Waking every 1000 ms, the thread notices a new minute about a second after its start at the
    // latest, unless writing holds it up.
    return impl::CreateUsageCounterManager(
        std::move(log), [] { return time(nullptr); }, 1000);
}

namespace impl {

std::shared_ptr<IUsageCounterManager>
CreateUsageCounterManager(std::shared_ptr<IDebugLog> log, std::function<time_t()> clock, unsigned periodMs)
{
    return std::make_shared<UsageCounterManager>(std::move(log), std::move(clock), periodMs);
}

}  // namespace impl

}  // namespace cmn
