// src/net/host_lookup.cpp
#include "net/host_lookup.h"

#include "common/text/text_convert.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace Network {

namespace {

// One call's results, filled as the lookup threads answer; the last answer hands them over.
struct LookupBatch
{
    std::mutex mutex;
    HostLookupTable table;
    size_t outstanding = 0;
    std::function<void(HostLookupTable)> done;
};

void Answer(const std::shared_ptr<LookupBatch>& batch, const std::wstring& host, HostLookupResult result)
{
    std::function<void(HostLookupTable)> done;
    HostLookupTable table;
    {
        std::lock_guard lock(batch->mutex);
        if (!host.empty()) {
            batch->table[host] = std::move(result);
        }
        if (--batch->outstanding != 0) {
            return;
        }
        done = std::move(batch->done);
        table = std::move(batch->table);
    }
    try {
        done(std::move(table));
    } catch (...) {
        // A lookup thread has no one to hand an exception to; done reports its own failures.
    }
}

HostLookupResult Judged(const std::wstring& host)
{
    HostLookupResult result;
    result.resolution = ResolveIPv4Host(host, result.address, result.why);
    return result;
}

// The threads that wait on the resolver for LookUpHostsAsync: made as names come, up to a bound, each
// gone after a while without one. A lookup cannot be cut short and a name server may keep it for tens of
// seconds, so the threads are detached: what they use lives in this state, which each of them holds, and
// a process that ends waits for none of them.
class LookupThreads
{
public:
    static LookupThreads& Get()
    {
        static LookupThreads threads;
        return threads;
    }

    void Add(std::shared_ptr<LookupBatch> batch, std::wstring host)
    {
        std::lock_guard lock(_state->mutex);
        _state->jobs.push_back({std::move(batch), std::move(host)});
        // Each idle thread takes one job; a job beyond them gets a thread of its own while the bound lets.
        if (_state->jobs.size() > _state->idle && _state->threads < kMostThreads) {
            ++_state->threads;
            std::thread(Run, _state).detach();
        } else {
            _state->wake.notify_one();
        }
    }

private:
    // Lookups waiting for one name server need not wait behind each other, up to this many at once.
    static constexpr size_t kMostThreads = 16;
    static constexpr std::chrono::seconds kIdleLife{5};

    struct Job
    {
        std::shared_ptr<LookupBatch> batch;
        std::wstring host;
    };
    struct State
    {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Job> jobs;
        size_t threads = 0;
        size_t idle = 0;
    };

    static void Run(std::shared_ptr<State> state)
    {
        pthread_setname_np(pthread_self(), "HostLookup");
        std::unique_lock lock(state->mutex);
        for (;;) {
            if (state->jobs.empty()) {
                ++state->idle;
                const bool woken =
                    state->wake.wait_for(lock, kIdleLife, [&state] { return !state->jobs.empty(); });
                --state->idle;
                if (!woken) {
                    --state->threads;
                    return;
                }
            }
            Job job = std::move(state->jobs.front());
            state->jobs.pop_front();
            lock.unlock();
            Answer(job.batch, job.host, Judged(job.host));
            job = {};
            lock.lock();
        }
    }

    const std::shared_ptr<State> _state = std::make_shared<State>();
};

}  // namespace

std::vector<std::wstring> HostNamesOf(const std::vector<std::wstring>& hosts)
{
    std::vector<std::wstring> names;
    for (const std::wstring& host : hosts) {
        in_addr address{};
        std::wstring why;
        if (ReadIPv4HostText(host, address, why) == HostText::Name &&
            std::find(names.begin(), names.end(), host) == names.end()) {
            names.push_back(host);
        }
    }
    return names;
}

HostLookupTable LookUpHosts(const std::vector<std::wstring>& hosts)
{
    HostLookupTable table;
    for (const std::wstring& host : hosts) {
        if (table.find(host) == table.end()) {
            table.emplace(host, Judged(host));
        }
    }
    return table;
}

struct HostLookupCache::State
{
    struct Entry
    {
        std::optional<HostLookupResult> answer;  // none while the lookup is under way
        std::chrono::steady_clock::time_point at;
    };

    explicit State(std::chrono::milliseconds keep) : keep(keep) {}

    const std::chrono::milliseconds keep;
    std::mutex mutex;
    std::condition_variable answered;
    std::map<std::wstring, Entry, std::less<>> entries;
};

HostLookupCache::HostLookupCache(std::chrono::milliseconds keep) : _state(std::make_shared<State>(keep)) {}

HostLookupCache::~HostLookupCache() = default;

HostLookupTable HostLookupCache::LookUp(const std::vector<std::wstring>& hosts,
                                        std::chrono::milliseconds limit)
{
    HostLookupTable table;
    std::vector<std::wstring> asked;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(_state->mutex);
        for (const std::wstring& name : HostNamesOf(hosts)) {
            auto found = _state->entries.find(name);
            if (found != _state->entries.end() && !found->second.answer) {
                continue;  // another caller's lookup, not answered yet
            }
            if (found != _state->entries.end() && now - found->second.at < _state->keep) {
                table[name] = *found->second.answer;
                continue;
            }
            _state->entries[name] = State::Entry{std::nullopt, now};
            asked.push_back(name);
        }
    }
    if (asked.empty()) {
        return table;
    }
    LookUpHostsAsync(asked, [state = _state](HostLookupTable looked) {
        std::lock_guard lock(state->mutex);
        const auto at = std::chrono::steady_clock::now();
        for (auto& [name, result] : looked) {
            state->entries[name] = State::Entry{std::move(result), at};
        }
        state->answered.notify_all();
    });
    std::unique_lock lock(_state->mutex);
    const auto all = [&] {
        return std::all_of(asked.begin(), asked.end(), [&](const std::wstring& name) {
            return _state->entries[name].answer.has_value();
        });
    };
    _state->answered.wait_for(lock, limit, all);
    for (const std::wstring& name : asked) {
        if (const auto& answer = _state->entries[name].answer) {
            table[name] = *answer;
        }
    }
    return table;
}

void HostLookupCache::Remember(const HostLookupTable& table)
{
    std::lock_guard lock(_state->mutex);
    const auto at = std::chrono::steady_clock::now();
    for (const auto& [name, result] : table) {
        in_addr address{};
        std::wstring why;
        if (ReadIPv4HostText(name, address, why) == HostText::Name) {
            _state->entries[name] = State::Entry{result, at};
        }
    }
}

HostResolution JudgeHost(std::wstring_view host, const HostLookupTable* table, in_addr& address,
                         std::wstring& why)
{
    switch (ReadIPv4HostText(host, address, why)) {
    case HostText::Address:
        return HostResolution::Resolved;
    case HostText::Never:
        return HostResolution::Never;
    case HostText::Name:
        break;
    }
    if (table != nullptr) {
        if (const auto found = table->find(host); found != table->end()) {
            address = found->second.address;
            why = found->second.why;
            return found->second.resolution;
        }
    }
    why = L"\"" + std::wstring(host) + L"\" is not looked up yet";
    return HostResolution::NotNow;
}

HostResolution ReplaceNameByAddress(std::wstring& host, const HostLookupTable* table, std::wstring& why)
{
    in_addr address{};
    const HostResolution resolution = JudgeHost(host, table, address, why);
    if (resolution == HostResolution::Resolved) {
        char numeric[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &address, numeric, sizeof(numeric)) != nullptr) {
            host = text::UTF8_UTF16(numeric);
        }
    }
    return resolution;
}

void LookUpHostsAsync(const std::vector<std::wstring>& hosts, std::function<void(HostLookupTable)> done)
{
    auto batch = std::make_shared<LookupBatch>();
    batch->done = std::move(done);
    const std::vector<std::wstring> names = HostNamesOf(hosts);
    for (const std::wstring& host : hosts) {
        if (std::find(names.begin(), names.end(), host) == names.end()) {
            batch->table.emplace(host, Judged(host));  // no name server asked
        }
    }
    // One more than the names: the last answer cannot come before every name is handed over.
    batch->outstanding = names.size() + 1;
    for (const std::wstring& host : names) {
        LookupThreads::Get().Add(batch, host);
    }
    Answer(batch, std::wstring(), {});
}

}  // namespace Network
