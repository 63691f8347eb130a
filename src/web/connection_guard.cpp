// src/web/connection_guard.cpp
#include "web/connection_guard.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/string_format.h"
#include "common/text/text_convert.h"

#include <restinio/variant.hpp>

#include <poll.h>

#include <chrono>
#include <utility>
#include <vector>

namespace Web::Restinio {

namespace {

// Decides at accept time whether a connection may start, then follows it by id until it closes, so
// that the limits, making room and a stop all work from the same tables. inspect leaves its
// verdict in this per-thread pointer and the peer's address in _admitting; TakeAdmitting and
// Admitted pick them up as the connection starts. RequestArrived and Answered keep the pending
// count that shields a busy connection from being chosen, and a closed notice ends in _Forget,
// which wakes WaitClosed. One mutex guards the tables; log records are written and connection
// callbacks run after it is released.
thread_local ConnectionGuard* t_admitting = nullptr;

constexpr std::chrono::seconds kRefusalLogInterval{1};

void Log(const std::wstring& line, int level)
{
    if (auto log = Environment()->DebugLog())
        log->LogRecord(std::wstring_view(line), level);
}

std::wstring Text(const boost::asio::ip::address& address)
{
    boost::system::error_code ignored;
    return text::UTF8_UTF16(address.to_string(ignored));
}

}  // namespace

ConnectionGuard::ConnectionGuard(const ConnectionLimits& limits, std::wstring listener)
    : _limits(limits), _listener(std::move(listener))
{}

ConnectionGuard* ConnectionGuard::TakeAdmitting() noexcept
{
    return std::exchange(t_admitting, nullptr);
}

restinio::ip_blocker::inspection_result_t
ConnectionGuard::inspect(const restinio::ip_blocker::incoming_info_t& info) noexcept
{
    // Drops an admission that no connection start took: the verdict at the end is read from this
    // pointer, and a stale one could let a refused connection in.
    t_admitting = nullptr;
    std::wstring refusal;
    bool full = false;
    std::function<void()> close;
    boost::asio::ip::address address;
    try {
        address = info.remote_endpoint().address();
        std::lock_guard lock(_mutex);
        // Nothing below changes _perAddress, so the iterator stays good through every branch. The
        // count includes connections that are leaving, until _Forget drops them.
        const auto own = _perAddress.find(address);
        bool admit = false;
        // Leaving connections have already given up their place in the total: with Total 100, 100
        // listed and 1 leaving make 99, and the accept goes on to its address's share. _leaving
        // counts entries of the map, so the subtraction cannot wrap.
        if (_ending) {
            // Stopping: the request would not be read.
        } else if (_connections.size() - _leaving >= _limits.Total) {
            const bool holdsNone = own == _perAddress.end() || _AllGone(address);
            // One attacker's many addresses must not lock everyone else out.
            if (Connection* chosen = holdsNone ? _ChooseToClose() : nullptr) {
                // Copied under the lock, because the chosen entry may be erased as soon as the
                // lock is released.
                close = chosen->close;
                admit = true;
            } else {
                full = true;
            }
        } else if (own != _perAddress.end() && own->second >= _limits.PerAddress) {
            const auto now = LogRateLimit::Now();
            _PruneRefusals(now);
            RefusalLog& log = _refusals[address];
            // With refusals at 0, 0.2, 0.7 and 1.1 seconds, the first is logged and sets next to
            // 1, the two after it raise skipped to 2, and the fourth is logged with those 2 and
            // starts the count again.
            if (now >= log.next) {
                refusal =
                    wstring_format(L"HttpServer: %ls holds %u connections to %ls; further ones are closed "
                                   L"at once",
                                   Text(address), static_cast<unsigned>(_limits.PerAddress), _listener);
                LogRateLimit::AppendSkipped(refusal, std::exchange(log.skipped, 0));
                log.next = now + kRefusalLogInterval;
            } else {
                ++log.skipped;
            }
        } else {
            admit = true;
        }
        if (admit) {
            _admitting = address;
            t_admitting = this;
        }
    } catch (...) {
        // The admission is the last step of the try block, so a failure before it leaves none
        // pending and the connection is refused.
        return restinio::ip_blocker::deny();
    }
    // The verdict already stands in t_admitting; a failure to format or log must not change it.
    try {
        if (!refusal.empty())
            Log(refusal, 2);
        // Places come free and are taken again all the time under a flood: once a second at most.
        if (full) {
            _fullLimit.Log(Environment()->DebugLog().get(), 2, [&] {
                return wstring_format(
                    L"HttpServer: %ls holds %u connections; further ones are closed at once", _listener,
                    static_cast<unsigned>(_limits.Total));
            });
        }
        if (close) {
            // Posts to the chosen connection's strand.
            close();
            _madeRoom.Log(Environment()->DebugLog().get(), 2, [&] {
                return wstring_format(L"HttpServer: %ls holds %u connections; one of the address holding "
                                      L"the most is closed to let in %ls",
                                      _listener, static_cast<unsigned>(_limits.Total), Text(address));
            });
        }
    } catch (...) {
    }
    return t_admitting == this ? restinio::ip_blocker::allow() : restinio::ip_blocker::deny();
}

// Called with _mutex held before a refusal is recorded, so that _refusals does not grow with every
// address ever refused. An address still within its interval stays, or its next refusal would pass
// for a first one and be logged early.
void ConnectionGuard::_PruneRefusals(LogRateLimit::Clock::time_point now)
{
    for (auto it = _refusals.begin(); it != _refusals.end();) {
        if (now >= it->second.next && _perAddress.find(it->first) == _perAddress.end())
            it = _refusals.erase(it);
        else
            ++it;
    }
}

bool ConnectionGuard::_AllGone(const boost::asio::ip::address& address) const
{
    std::vector<pollfd> open;
    for (const auto& [id, c] : _connections) {
        if (c.address != address || c.leaving != Leaving::No)
            continue;
        // An answer still owed, or no socket to ask about, is enough to treat the address as
        // present.
        if (c.pending != 0 || c.fd < 0)
            return false;
        // poll counts the sockets that have an event, hang-ups and errors included, and the zero
        // timeout keeps it from blocking under the lock. With 3 sockets of which 2 have ended it
        // returns 2, and on failure -1; neither equals the size, so the address still holds
        // something.
        open.push_back(pollfd{c.fd, POLLRDHUP, 0});
    }
    // The end of stream may still wait unread for the connection's strand; the kernel knows already.
    return open.empty() || poll(open.data(), open.size(), 0) == static_cast<int>(open.size());
}

// Called with _mutex held, in two passes: the first gathers for each address its count and its
// best candidates, the second picks the address. The pointer returned is good only while the lock
// is held.
ConnectionGuard::Connection* ConnectionGuard::_ChooseToClose()
{
    struct Candidates
    {
        size_t held = 0;
        Connection* waiting = nullptr;  // the oldest still waiting for its first request
        Connection* idle = nullptr;     // the one idle the longest
        Connection* Best() const { return waiting != nullptr ? waiting : idle; }
    };
    std::map<boost::asio::ip::address, Candidates> byAddress;
    for (auto& [id, c] : _connections) {
        if (c.leaving != Leaving::No)
            continue;
        // Busy connections add to what the address holds although they cannot be picked
        // themselves.
        Candidates& candidates = byAddress[c.address];
        ++candidates.held;
        // A request in hand would lose its answer, and a connection without a way to close stays.
        if (c.pending != 0 || !c.close)
            continue;
        // A reference to the slot, so that the assignment below replaces the candidate in the map.
        Connection*& best = c.firstRequest ? candidates.waiting : candidates.idle;
        if (best == nullptr || c.since < best->since)
            best = &c;
    }
    const Candidates* most = nullptr;
    for (const auto& [address, candidates] : byAddress) {
        const Connection* best = candidates.Best();
        if (best == nullptr)
            continue;
        // If A holds 5, all busy, it has no candidate and is passed over; if B and C hold 3 each,
        // with candidates dating from second 20 and second 12, C is taken for the older one.
        if (most == nullptr || candidates.held > most->held ||
            (candidates.held == most->held && best->since < most->Best()->since))
            most = &candidates;
    }
    if (most == nullptr)
        return nullptr;
    Connection* chosen = most->Best();
    // Frees the place before the socket closes: at a total of 100 the newcomer makes 101 listed
    // with 1 leaving, which still counts as 100.
    _Leave(*chosen, Leaving::Chosen);
    return chosen;
}

void ConnectionGuard::_Leave(Connection& connection, Leaving how)
{
    // Only the step away from No is counted, so a connection going from Chosen to Shut does not
    // free its place twice.
    if (connection.leaving == Leaving::No)
        ++_leaving;
    connection.leaving = how;
}

void ConnectionGuard::Admitted(restinio::connection_id_t id, int fd,
                               std::shared_ptr<boost::asio::steady_timer> timer, std::function<void()> close,
                               std::function<void()> endInput) noexcept
{
    bool ending = false;
    try {
        std::lock_guard lock(_mutex);
        // Read under the same lock that lists the connection: either EndInput finds it in the map,
        // or the flag is seen here and its input is ended below.
        ending = _ending;
        // endInput is copied, not moved, because it may still be called after the entry has been
        // made.
        Connection connection{_admitting, fd, std::move(timer), std::move(close), endInput, Clock::now()};
        // An id already listed keeps its first entry and is not counted again.
        if (_connections.emplace(id, std::move(connection)).second)
            ++_perAddress[_admitting];
    } catch (...) {
        // Left uncounted and without a limit: a failure to allocate here is no reason to drop a client.
    }
    // Let in as the stop began.
    if (ending && endInput)
        endInput();
}

bool ConnectionGuard::RequestArrived(restinio::connection_id_t id, bool keepAlive) noexcept
{
    std::shared_ptr<boost::asio::steady_timer> timer;
    {
        std::lock_guard lock(_mutex);
        const auto it = _connections.find(id);
        // A connection that Admitted could not list has no entry; its requests run uncounted.
        if (it == _connections.end())
            return true;
        Connection& c = it->second;
        // After a request with keepAlive false, another one pipelined behind it is refused here,
        // before it adds to pending.
        if (c.leaving == Leaving::Shut || c.lastCame)
            return false;
        if (c.leaving == Leaving::Chosen) {
            // Busy now: it keeps its place, and the total is passed until a connection closes.
            c.leaving = Leaving::No;
            --_leaving;
        }
        ++c.pending;
        c.lastCame = !keepAlive;
        // Leaves the entry's timer empty, which is how Waiting and _ChooseToClose know that the
        // first request has come.
        timer = std::move(c.firstRequest);
    }
    // Destroying the timer cancels its wait; outside the lock, as the handler takes it.
    timer.reset();
    return true;
}

void ConnectionGuard::Answered(restinio::connection_id_t id, Clock::time_point handed) noexcept
{
    std::lock_guard lock(_mutex);
    const auto it = _connections.find(id);
    // The test for zero keeps the unsigned count from wrapping.
    if (it == _connections.end() || it->second.pending == 0)
        return;
    // With 2 requests pending, the first answer leaves since alone; the second brings the count to
    // 0 and starts the idle time.
    if (--it->second.pending == 0)
        it->second.since = handed;
}

bool ConnectionGuard::Waiting(restinio::connection_id_t id) const noexcept
{
    std::lock_guard lock(_mutex);
    const auto it = _connections.find(id);
    // False as well for a connection already chosen or shut, so its limit handler does not report
    // it as late.
    return it != _connections.end() && it->second.firstRequest && it->second.leaving == Leaving::No;
}

void ConnectionGuard::Expired(restinio::connection_id_t id) noexcept
{
    std::shared_ptr<boost::asio::steady_timer> timer;
    boost::asio::ip::address address;
    {
        std::lock_guard lock(_mutex);
        const auto it = _connections.find(id);
        if (it == _connections.end())
            return;
        // The local was declared outside the lock's scope, so the timer is destroyed only after
        // the lock is released.
        timer = std::move(it->second.firstRequest);
        address = it->second.address;
        // Marked before the caller shuts the socket down: a request coming in between is refused,
        // and the place is free at once.
        _Leave(it->second, Leaving::Shut);
    }
    try {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(_limits.FirstRequest).count();
        Log(wstring_format(L"HttpServer: closing a connection from %ls to %ls: no request within %lld ms",
                           Text(address), _listener, static_cast<long long>(ms)),
            3);
    } catch (...) {
    }
}

bool ConnectionGuard::Evicting(restinio::connection_id_t id) noexcept
{
    std::shared_ptr<boost::asio::steady_timer> timer;
    {
        std::lock_guard lock(_mutex);
        const auto it = _connections.find(id);
        if (it == _connections.end() || it->second.leaving != Leaving::Chosen)
            return false;
        // _leaving was raised when the connection was chosen, so only the state changes here.
        it->second.leaving = Leaving::Shut;
        timer = std::move(it->second.firstRequest);
    }
    timer.reset();
    return true;
}

void ConnectionGuard::LetGo(restinio::connection_id_t id, uint64_t bytes,
                            std::chrono::steady_clock::duration over) noexcept
{
    try {
        boost::asio::ip::address address;
        {
            std::lock_guard lock(_mutex);
            const auto it = _connections.find(id);
            if (it == _connections.end())
                return;
            // Only the address is taken; the entry and its place stay until the closed notice
            // arrives.
            address = it->second.address;
        }
        // Many such clients at once are one record a second.
        _letGo.Log(Environment()->DebugLog().get(), 3, [&] {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(over).count();
            return wstring_format(L"HttpServer: closing a connection from %ls to %ls: it took %llu bytes of "
                                  L"its answers in %lld ms, slower than the %llu a second asked",
                                  Text(address), _listener, static_cast<unsigned long long>(bytes),
                                  static_cast<long long>(ms),
                                  static_cast<unsigned long long>(_limits.MinReadRate));
        });
    } catch (...) {
    }
}

void ConnectionGuard::EndInput() noexcept
{
    std::vector<std::function<void()>> ends;
    bool listed = true;
    {
        std::lock_guard lock(_mutex);
        _ending = true;
        // The callbacks are copied to be run without the lock. If memory runs out midway, those
        // copied so far still run.
        try {
            for (const auto& [id, c] : _connections) {
                if (c.endInput)
                    ends.push_back(c.endInput);
            }
        } catch (...) {
            listed = false;
        }
    }
    // Each posts to its connection's strand.
    for (const auto& end : ends)
        end();
    if (!listed) {
        try {
            Log(L"HttpServer: out of memory; some connections of " + _listener + L" read on until they close",
                0);
        } catch (...) {
        }
    }
}

bool ConnectionGuard::WaitClosed(Clock::time_point deadline)
{
    std::unique_lock lock(_mutex);
    // Returns at once when nothing is listed, and a wake-up with connections left goes back to
    // waiting. A connection that Admitted could not list is not waited for.
    return _closed.wait_until(lock, deadline, [this] { return _connections.empty(); });
}

void ConnectionGuard::state_changed(const restinio::connection_state::notice_t& notice) noexcept
{
    const auto cause = notice.cause();
    if (restinio::get_if<restinio::connection_state::closed_t>(&cause) == nullptr)
        return;
    // Declared outside the lock's scope so that the timer, and what close has captured, are
    // destroyed without the lock.
    std::shared_ptr<boost::asio::steady_timer> timer;
    std::function<void()> close;
    {
        std::lock_guard lock(_mutex);
        const auto it = _connections.find(notice.connection_id());
        if (it == _connections.end())
            return;
        timer = std::move(it->second.firstRequest);
        close = std::move(it->second.close);
        _Forget(it);
    }
    timer.reset();
}

void ConnectionGuard::_Forget(Connections::iterator it)
{
    // Copied because erasing the entry destroys the original, and the count is looked up
    // afterwards.
    const boost::asio::ip::address address = it->second.address;
    if (it->second.leaving != Leaving::No)
        --_leaving;
    _connections.erase(it);
    const auto count = _perAddress.find(address);
    // The count may be missing when Admitted listed the connection but failed to allocate it. A
    // count reaching 0 is erased, so a missing entry means that the address holds none.
    if (count != _perAddress.end() && --count->second == 0)
        _perAddress.erase(count);
    if (_connections.empty())
        _closed.notify_all();
}

}  // namespace Web::Restinio
