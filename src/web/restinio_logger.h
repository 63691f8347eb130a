// src/web/restinio_logger.h
#pragma once

#include "common/debug_log.h"
#include "common/text_convert.h"

#include <memory>
#include <string>
#include <utility>

namespace Web::Restinio {

// RESTinio's logger for one listener: its messages go to the process log, trace at level 5, info at 4,
// warnings at 2 and errors at 0. A message the log would drop is never built.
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
        _log->LogRecord(text::UTF8_UTF16(message), level);
    }

private:
    std::shared_ptr<IDebugLog> _log;
};

}  // namespace Web::Restinio
