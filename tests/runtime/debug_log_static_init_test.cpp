#include "common/debug_log.h"
#include "common/environment.h"
#include "common/err_info.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Made while the globals of the program are still being built: this file's initialisation may run before
// that of the log's own file.
const std::wstring g_joinedDuringStart = [] {
    std::wstring text;
    {
        Environment environment;
        ErrInfo err("Start", "static_init", 1);
        err.AddError(L"outer");
        err.AddError(L"inner");
        text = err.GetErrorStr();
        err.Silent();
    }
    Environment::Finalize();
    return text;
}();

}  // namespace

TEST(DebugLog, LogMadeDuringStaticInitialisationJoinsLinesWithTheFullBreak)
{
    EXPECT_EQ(g_joinedDuringStart, L"outer\r\n" + std::wstring(37, L' ') + L"inner");
}
