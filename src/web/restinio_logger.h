// src/web/restinio_logger.h
#pragma once

#include "common/debug_log.h"
#include "common/text/text_convert.h"
#include "runtime/log_rate_limit.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace Web::Restinio {

// RESTinio's logger for one listener: its messages go to the process log, trace at level 5, info at 4,
// warnings at 2 and errors at 0. A message the log would drop is never built. The acceptor's records
// about a connection it drops (one reset before its address was read, one the guard refused) and a
// connection's records of a client that reset it or failed its TLS handshake come one for each connection
// any client opens, so each kind is written at most once a second, with the count left out.
class Logger
{
public:
    explicit Logger(std::shared_ptr<IDebugLog> log) : _log(std::move(log)) {}

    template <typename Builder> void trace(Builder&& builder) { Log(5, std::forward<Builder>(builder)); }
    template <typename Builder> void info(Builder&& builder) { Log(4, std::forward<Builder>(builder)); }
    template <typename Builder> void warn(Builder&& builder) { Log(2, std::forward<Builder>(builder)); }
    template <typename Builder> void error(Builder&& builder) { Log(0, std::forward<Builder>(builder)); }

    template <typename Builder> void Log(int level, Builder&& builder)
    {
        if (!_log || level > _log->GetLogLevel())
            return;
        const std::string message = builder();
        if (LogRateLimit* limit = _DroppedLimit(message))
            limit->Log(_log.get(), level, [&] { return text::UTF8_UTF16(message); });
        else
            _log->LogRecord(text::UTF8_UTF16(message), level);
    }

private:
    LogRateLimit* _DroppedLimit(std::string_view message)
    {
        if (message.starts_with("an exception in 'accept_current_connection'"))
            return &_unreadable;
        if (message.starts_with("accepted connection from ") && message.ends_with(" denied by IP-blocker"))
            return &_refused;
        if (message.starts_with("[connection:") &&
            (message.find("] read socket error: ") != message.npos ||
             message.find("] prepare connection error: ") != message.npos))
            return &_clientFailed;
        return nullptr;
    }

    std::shared_ptr<IDebugLog> _log;
    LogRateLimit _unreadable;
    LogRateLimit _refused;
    LogRateLimit _clientFailed;
};

}  // namespace Web::Restinio
