/*
 * Passes made-up results through the error tracker's SetState and checks which errors stay loud,
 * which are silenced, and what the transition line says. The tracker counts the errors of a
 * series, lets the first one of each minute through with a line appended to its text, and ends the
 * series at the next good result. The pinned clock decides which errors share a minute.
 */
#include "runtime/statistics/error_state.h"
#include "statistics_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The text is fixed because Appended strips exactly this text to get at the tracker's line.
ErrInfo Failure()
{
    ErrInfo err("Send", "/src/udp_socket", 7);
    err.StrError(L"send failed");
    return err;
}

// The result's text after its own: the line the tracker appended, if any.
std::wstring Appended(const ErrInfo& err)
{
    const std::wstring& text = err.GetErrorStr();
    const std::wstring own = L"send failed";
    if (text.starts_with(own)) {
        const std::wstring rest = text.substr(own.size());
        const std::wstring& lineBreak = Environment()->DebugLog()->lineBreak;
        return rest.starts_with(lineBreak) ? rest.substr(lineBreak.size()) : rest;
    }
    // A text that does not start as expected comes back whole, so the failed comparison shows it.
    return text;
}

}  // namespace

TEST(ErrorState, OkResultsInTheOkStateChangeNothing)
{
    LogRecords log;
    ErrorState state(L"Udp: ");
    for (int i = 0; i < 3; ++i) {
        ErrInfo ok("Send", __FILE__, __LINE__);
        state.SetState(ok);
        EXPECT_TRUE(ok.IsOk());
    }
    EXPECT_TRUE(state.IsOk());
    EXPECT_TRUE(log.TakeContaining(L"ErrState").empty());
}

TEST(ErrorState, LetsOneErrorPerMinuteThroughAndReportsTheRecovery)
{
    PinnedClock clock(kSomeInstant);
    LogRecords log;
    ErrorState state(L"HardwareComputation: ");
    {
        ErrInfo first = Failure();
        state.SetState(first);
        EXPECT_FALSE(first.IsSilent());
        EXPECT_EQ(Appended(first), L"ErrState: Ok->Error, Info='HardwareComputation: ', ErrCount = 1");
        EXPECT_FALSE(state.IsOk());
        // Silenced only after the checks, since IsSilent would be true from here on.
        first.Silent();
    }
    // The clock stands still, so these ten share the first error's minute: silenced, but counted
    // up to 11.
    for (int i = 0; i < 10; ++i) {
        ErrInfo repeat = Failure();
        state.SetState(repeat);
        EXPECT_TRUE(repeat.IsSilent());
        EXPECT_EQ(Appended(repeat), L"");
    }
    clock.Advance(kMinute);
    {
        ErrInfo next = Failure();
        state.SetState(next);
        EXPECT_FALSE(next.IsSilent());
        EXPECT_EQ(Appended(next), L"ErrState: Error->Error, Info='HardwareComputation: ', ErrCount = 12");
        next.Silent();
    }
    ErrInfo again = Failure();
    state.SetState(again);
    EXPECT_TRUE(again.IsSilent());
    // Empties the records, so that only what the recovery writes is examined below.
    log.Take();

    ErrInfo ok("Send", __FILE__, __LINE__);
    state.SetState(ok);
    EXPECT_TRUE(ok.IsOk());
    EXPECT_EQ(ok.GetErrorStr(), L"");
    EXPECT_TRUE(state.IsOk());
    // The good result's own text stays empty, so the recovery line is looked for in the log.
    const auto records = log.TakeContaining(L"ErrState");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find(L"ErrState: Error->OK, Info='HardwareComputation: ', ErrCount = 13"),
              std::wstring::npos);

    // The next error starts a new series.
    ErrInfo fresh = Failure();
    // This error passes although the minute has not changed, because the recovery ended the
    // series.
    state.SetState(fresh);
    EXPECT_EQ(Appended(fresh), L"ErrState: Ok->Error, Info='HardwareComputation: ', ErrCount = 1");
    fresh.Silent();
}

TEST(ErrorState, UnsilencedResultsReachTheLogWithTheirLine)
{
    LogRecords log;
    ErrorState state(L"Udp: ");
    // Replaces the text given to the constructor; the record below must show the new one.
    state.SetInfoStr(L"UdpSocket 127.0.0.1: ");
    {
        // The block ends the result's life before the log is read.
        ErrInfo first = Failure();
        state.SetState(first);
    }
    {
        ErrInfo repeat = Failure();
        state.SetState(repeat);
    }
    const auto records = log.TakeContaining(L"send failed");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find(L"ErrState: Ok->Error, Info='UdpSocket 127.0.0.1: ', ErrCount = 1"),
              std::wstring::npos);
}
