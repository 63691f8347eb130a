/*
 * Looks the process log up anew for each record and moves the text into it.
 */
#include "runtime/statistics/snapshot_reports.h"

#include "common/debug_log.h"
#include "common/environment.h"

namespace statistics {

void LogPlainRecord(std::wstring text)
{
    Environment env;
    env->DebugLog()->LogRecord(std::move(text));
}

}  // namespace statistics
