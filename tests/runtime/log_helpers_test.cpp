/*
 * Checks the helpers built around the log: record tagging, a rate limit, a scope timer, the
 * console sniffer, stack dumps and the shared environment. The tests that compare record texts
 * attach a Collector first, act through the helper and then read back what arrived, so the
 * collector has to exist before the first record. The pinned clock, the console switch and the
 * environment's log level are changed during a test and put back before it ends, since they
 * outlast the object under test.
 */
#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/text_convert.h"
#include "common/time/clock.h"
#include "runtime/debug_log_helper.h"
#include "runtime/log_rate_limit.h"
#include "runtime/stack_trace_logger.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace testing_support;

// One real frame per level: neither inlined nor folded into a loop.
__attribute__((noinline)) int Depth(int n, std::string& out)
{
    // Read again after the recursive call returns, so that call is no tail call and every level
    // keeps its own stack frame.
    volatile int keep = n;
    if (n == 0) {
        ProcessDumper_LINUX dumper;
        out = dumper.Backtrace();
        return 0;
    }
    return Depth(n - 1, out) + keep;
}

}  // namespace

TEST(DebugLogHelper, TagsRecordsUntilReleased)
{
    auto log = MemoryLog();
    Collector seen(*log);
    DebugLogHelper helper(log, L"Kvs", nullptr);
    helper.LogRecord(L"stored");
    helper.LogRecord(std::wstring(L"again"));
    helper.LogSubId(L"9", L"changed");
    EXPECT_EQ(helper.GetLog(), log);
    helper.Release();
    EXPECT_EQ(helper.GetLog(), nullptr);
    // Both calls after Release must leave no trace: the expected list ends with "changed".
    helper.LogRecord(L"after release");
    helper.LogSubId(L"9", std::wstring(L"after release"));
    EXPECT_EQ(seen.Texts(),
              (std::vector<std::wstring>{L"ID=Kvs SUB_ID= MSG=stored", L"ID=Kvs SUB_ID= MSG=again",
                                         L"ID=Kvs SUB_ID=9 MSG=changed"}));
    DebugLogHelper empty(nullptr, L"x", L"y");
    empty.LogRecord(L"nothing");
}

TEST(LogRateLimit, WritesOnceAnIntervalWithTheCountLeftOut)
{
    auto log = MemoryLog();
    Collector seen(*log);
    LogRateLimit limit(std::chrono::seconds(1));
    // Five hours in, so the last call, 10 seconds before this point, still has a positive clock
    // value.
    const LogRateLimit::Clock::time_point start{std::chrono::hours(5)};
    // (ms after start, written)
    const std::pair<int, bool> calls[] = {{0, true},     {1, false},   {999, false},  {1000, true},
                                          {1000, false}, {2500, true}, {2600, false}, {-10000, false}};
    int built = 0;
    // Call 0 writes, 1 and 999 are held back, and 1000 is exactly one interval on, so it writes
    // with "(2 more)". The second 1000 is held back and 2500 reports it as "(1 more)". A clock
    // that jumps back, as at -10000, does not open the limit.
    for (const auto& [ms, written] : calls) {
        LogRateLimit::Pin(start + std::chrono::milliseconds(ms));
        limit.Log(log.get(), 0, [&] { return L"bad packet " + std::to_wstring(++built); });
    }
    LogRateLimit::Unpin();
    // Texts are built only for the records written.
    EXPECT_EQ(built, 3);
    EXPECT_EQ(seen.Texts(), (std::vector<std::wstring>{L"bad packet 1", L"bad packet 2 (2 more)",
                                                       L"bad packet 3 (1 more)"}));
    // Starts at a value other than the expected 0, so the check shows that Pass sets it even when
    // nothing was left out.
    uint64_t skipped = 99;
    EXPECT_TRUE(LogRateLimit().Pass(skipped));
    EXPECT_EQ(skipped, 0u);
}

TEST(DbgDuration, LogsScopesOfFiveMillisecondsOrMore)
{
    const uint64_t ms = hrt::GetClockFreq() / 1000;
    // One tick short of 5 ms gives no text; the next line is exactly on the threshold.
    EXPECT_EQ(DbgDuration::FormatDuration(4 * ms + ms - 1, L"load"), L"");
    EXPECT_EQ(DbgDuration::FormatDuration(5 * ms, L"load"), L"DURATION: 5 ms : load");
    EXPECT_EQ(DbgDuration::FormatDuration(6000 * ms, L"load"), L"DURATION: 6000 ms : load");

    Environment env;
    auto log = env->DebugLog();
    Collector seen(*log);
    const int previous = log->SetLogLevel(0);
    {
        DbgDuration quick(L"quick");
    }
    {
        DbgDuration slow(L"slow scope");
        // Spins on the same clock the limit is computed from; 6 ms leaves one to spare above the
        // threshold. The record appears when the scope closes.
        const uint64_t until = hrt::GetClock() + 6 * ms;
        while (hrt::GetClock() < until) {
        }
    }
    log->SetLogLevel(previous);
    const auto items = seen.Items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].text.starts_with(L"DURATION: ")) << text::UTF16_UTF8(items[0].text);
    EXPECT_TRUE(items[0].text.ends_with(L" ms : slow scope"));
    EXPECT_EQ(items[0].level, 0);
}

TEST(ConsoleSniffer, WritesEachRecordOnALineOfItsOwnWithoutBlankLines)
{
    LogToConsoleSniffer sniffer;
    testing::internal::CaptureStdout();
    // This record brings its own line end and gets no second one; the bare one below gains a "\n".
    sniffer.OnLogRecord(L"caf\u00e9\r\n");
    sniffer.OnLogRecord(L"bare");
    LogToConsoleSniffer::LogToConsole = false;
    sniffer.OnLogRecord(L"hidden\r\n");
    LogToConsoleSniffer::LogToConsole = true;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "caf\xC3\xA9\r\nbare\n");
}

TEST(ProcessDumper, ListsFramesBelowItselfAndMarksDeepStacks)
{
    std::string shallow;
    Depth(3, shallow);
    ASSERT_FALSE(shallow.empty());
    EXPECT_TRUE(shallow.starts_with("1   ")) << shallow;
    EXPECT_EQ(shallow.find("[truncated]"), std::string::npos);
    // The first non-blank character in these 18 columns must begin the "0x" of the address,
    // whatever the padding before it.
    EXPECT_EQ(shallow.substr(4, 18).find("0x"), shallow.substr(4, 18).find_first_not_of(' ')) << shallow;

    std::string deep;
    // 200 levels exceed the 127 frames a dump lists, so the mark must close it.
    Depth(200, deep);
    EXPECT_TRUE(deep.ends_with("[truncated]\n")) << deep.substr(deep.size() - 200);
    EXPECT_EQ(CountOf(deep, "\n"), 128u);  // frames 1 to 127 and the mark
}

TEST(Environment, HoldsLogCountersAndCrashLoggerAtTheWorkingPath)
{
    Environment env;
    const std::wstring& path = env->GetWorkingPath();
    ASSERT_FALSE(path.empty());
    EXPECT_NE(path.back(), L'/');
    EXPECT_TRUE(stdfs::exists(text::UTF16_UTF8(path) + "/quillon_runtime_tests"));
    EXPECT_NE(env->DebugLog(), nullptr);
    EXPECT_NE(env->StackTraceLogger(), nullptr);
    EXPECT_NE(env->UsageCounterManager(), nullptr);
    // The settings file is named after the executable, so renaming the test binary breaks this
    // check and the one on its path above.
    EXPECT_EQ(env->DebugLog()->GetLogSettingsPath(), path + L"/quillon_runtime_tests.log_settings.json");
}
