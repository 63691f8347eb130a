#pragma once

#include "common/debug_log.h"

#include <string>

// The queued layout of a record: local time and ".mmm @ ", thread id as 8 lower-case hexadecimal digits
// and " @ " (each when its flag is on), the text unchanged, CR LF.
std::wstring DbgLogFormatRecord(const IDebugLog::LogItem& item, bool timeLogging, bool threadIdLogging);
