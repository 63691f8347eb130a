/*
 * Gives the optional parts of the log interface neutral defaults, so a log without streams or
 * files need not override them, and echoes records to standard output through a sniffer.
 */
#include "common/debug_log.h"

#include "common/text/text_convert.h"

#include <cstdio>

bool IDebugLog::IsLogEnabled(const std::wstring&)
{
    return false;
}
LogStreamState IDebugLog::GetLogStreamState(const std::wstring&)
{
    return LogStreamState::NotSet;
}
void IDebugLog::EnumerateLogStreamIds(const std::function<void(const std::wstring&)>&) {}
bool IDebugLog::SetLogEnabled(const std::wstring&, bool)
{
    return false;
}
bool IDebugLog::StackDumpInDebugEnabled()
{
    return false;
}
void IDebugLog::AddLogOpenCallback(std::function<void()>) {}
std::wstring IDebugLog::ProceedToWriteNextLogFile()
{
    return {};
}
std::wstring IDebugLog::GetCurrentLogFilePath()
{
    return {};
}

void LogToConsoleSniffer::OnLogRecord(const std::wstring& record)
{
    if (!LogToConsole)
        return;
    const std::string bytes = text::UTF16_UTF8(record);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    // An empty record still gives a blank line; testing empty() first matters because back() on an
    // empty string is undefined.
    if (bytes.empty() || bytes.back() != '\n')  // a formatted record brings its own line end
        std::fputc('\n', stdout);
    std::fflush(stdout);
}
