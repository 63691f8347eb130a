// src/web/connection_guard.cpp
#include "web/connection_guard.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/string_format.h"
#include "common/text_convert.h"

#include <restinio/variant.hpp>

#include <chrono>
#include <utility>

namespace Web::Restinio {

namespace {

thread_local ConnectionGuard* t_admitting = nullptr;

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
    t_admitting = nullptr;
    std::wstring refusal;
    try {
        const boost::asio::ip::address address = info.remote_endpoint().address();
        std::lock_guard lock(_mutex);
        if (_connections.size() >= _limits.Total) {
            if (!std::exchange(_full, true)) {
                refusal =
                    wstring_format(L"HttpServer: %ls holds %u connections; further ones are closed at once",
                                   _listener, static_cast<unsigned>(_limits.Total));
            }
        } else if (const auto it = _perAddress.find(address);
                   it != _perAddress.end() && it->second >= _limits.PerAddress) {
            if (_refusing.insert(address).second) {
                refusal =
                    wstring_format(L"HttpServer: %ls holds %u connections to %ls; further ones are closed "
                                   L"at once",
                                   Text(address), static_cast<unsigned>(_limits.PerAddress), _listener);
            }
        } else {
            _admitting = address;
            t_admitting = this;
            return restinio::ip_blocker::allow();
        }
    } catch (...) {
        return restinio::ip_blocker::deny();
    }
    if (!refusal.empty()) {
        try {
            Log(refusal, 2);
        } catch (...) {
        }
    }
    return restinio::ip_blocker::deny();
}

void ConnectionGuard::Admitted(restinio::connection_id_t id,
                               std::shared_ptr<boost::asio::steady_timer> timer) noexcept
{
    try {
        std::lock_guard lock(_mutex);
        if (_connections.emplace(id, Connection{_admitting, std::move(timer)}).second)
            ++_perAddress[_admitting];
    } catch (...) {
        // Left uncounted and without a limit: a failure to allocate here is no reason to drop a client.
    }
}

void ConnectionGuard::RequestArrived(restinio::connection_id_t id) noexcept
{
    std::shared_ptr<boost::asio::steady_timer> timer;
    {
        std::lock_guard lock(_mutex);
        const auto it = _connections.find(id);
        if (it == _connections.end())
            return;
        timer = std::move(it->second.firstRequest);
    }
    // Destroying the timer cancels its wait; outside the lock, as the handler takes it.
    timer.reset();
}

bool ConnectionGuard::Waiting(restinio::connection_id_t id) const noexcept
{
    std::lock_guard lock(_mutex);
    const auto it = _connections.find(id);
    return it != _connections.end() && it->second.firstRequest;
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
        timer = std::move(it->second.firstRequest);
        address = it->second.address;
    }
    try {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(_limits.FirstRequest).count();
        Log(wstring_format(L"HttpServer: closing a connection from %ls to %ls: no request within %lld ms",
                           Text(address), _listener, static_cast<long long>(ms)),
            3);
    } catch (...) {
    }
}

void ConnectionGuard::state_changed(const restinio::connection_state::notice_t& notice) noexcept
{
    const auto cause = notice.cause();
    if (restinio::get_if<restinio::connection_state::closed_t>(&cause) == nullptr)
        return;
    std::shared_ptr<boost::asio::steady_timer> timer;
    {
        std::lock_guard lock(_mutex);
        const auto it = _connections.find(notice.connection_id());
        if (it == _connections.end())
            return;
        timer = std::move(it->second.firstRequest);
        _Forget(it);
    }
    timer.reset();
}

void ConnectionGuard::_Forget(std::unordered_map<restinio::connection_id_t, Connection>::iterator it)
{
    const boost::asio::ip::address address = it->second.address;
    _connections.erase(it);
    const auto count = _perAddress.find(address);
    if (count != _perAddress.end() && --count->second == 0)
        _perAddress.erase(count);
    // Below the share and the total again: the next refusal is news.
    _refusing.erase(address);
    _full = false;
}

}  // namespace Web::Restinio
