// src/net/host_lookup.cpp
#include "net/host_lookup.h"

#include "common/text/text_convert.h"

#include <netdb.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace Network {

namespace {

// One call's results, filled as the resolver threads answer; the last answer hands them over.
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
        // A resolver thread has no one to hand an exception to; done reports its own failures.
    }
}

// One name handed to getaddrinfo_a: what the request points into lives here until it is answered.
struct LookupRequest
{
    std::shared_ptr<LookupBatch> batch;
    std::wstring host;
    std::string name;
    addrinfo hints{};
    gaicb request{};
    gaicb* list[1] = {&request};
    sigevent event{};
};

void Answered(sigval value)
{
    std::unique_ptr<LookupRequest> request(static_cast<LookupRequest*>(value.sival_ptr));
    HostLookupResult result;
    const int rc = gai_error(&request->request);
    result.resolution =
        JudgeHostAnswer(request->host, rc, request->request.ar_result, result.address, result.why);
    if (request->request.ar_result != nullptr) {
        freeaddrinfo(request->request.ar_result);
    }
    Answer(request->batch, request->host, std::move(result));
}

HostLookupResult Judged(const std::wstring& host)
{
    HostLookupResult result;
    result.resolution = ResolveIPv4Host(host, result.address, result.why);
    return result;
}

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
        // One request a call: a call that fails has queued nothing, so nothing answers it later.
        auto request = std::make_unique<LookupRequest>();
        request->batch = batch;
        request->host = host;
        request->name = text::UTF16_UTF8(host);
        request->hints.ai_family = AF_INET;
        request->request.ar_name = request->name.c_str();
        request->request.ar_request = &request->hints;
        request->event.sigev_notify = SIGEV_THREAD;
        request->event.sigev_notify_function = Answered;
        request->event.sigev_value.sival_ptr = request.get();
        const int rc = getaddrinfo_a(GAI_NOWAIT, request->list, 1, &request->event);
        if (rc == 0) {
            (void)request.release();  // Answered owns it now
            continue;
        }
        HostLookupResult result;
        result.why = L"\"" + host + L"\" could not be looked up: " + text::UTF8_UTF16(gai_strerror(rc));
        Answer(batch, host, std::move(result));
    }
    Answer(batch, std::wstring(), {});
}

}  // namespace Network
