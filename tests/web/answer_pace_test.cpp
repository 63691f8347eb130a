// tests/web/answer_pace_test.cpp
// The pace a client must keep while answers wait for it, on a clock of the test's own.
#include "web/tcp_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace {

using namespace std::chrono_literals;
using Web::Restinio::AnswerPace;
using Verdict = AnswerPace::Verdict;

// A stall limit of 10 s and 1 KiB a second over 30 s, looked at every second.
struct PaceCase
{
    const char* what;
    uint64_t bytesPerSecond;  // taken, in one bite each `every` seconds
    int every;
    Verdict verdict;  // at the end of 90 s, or the first that is not Keep
    int at;           // the second it came, 90 for Keep
};

TEST(AnswerPace, LetsGoOnlyAClientThatStallsOrTakesLessThanTheRate)
{
    const PaceCase cases[] = {
        {"60 kB a second", 60'000, 1, Verdict::Keep, 90},
        {"just over the rate", 1100, 1, Verdict::Keep, 90},
        {"a bite every 9 s, over the rate", 12'000, 9, Verdict::Keep, 90},
        {"256 B a second", 256, 1, Verdict::TooSlow, 30},
        {"2 KiB every 8 s", 256, 8, Verdict::TooSlow, 30},
        {"a bite every 11 s", 12'000, 11, Verdict::Stalled, 10},
        {"nothing", 0, 1, Verdict::Stalled, 10},
    };
    for (const PaceCase& c : cases) {
        AnswerPace pace(10s, 30s, 1024);
        const auto start = std::chrono::steady_clock::time_point{} + 1h;
        uint64_t acked = 5000;  // what the client took before
        pace.Begin(start, acked);
        Verdict verdict = Verdict::Keep;
        int second = 1;
        for (; second <= 90; ++second) {
            if (second % c.every == 0)
                acked += c.bytesPerSecond * c.every;
            verdict = pace.Look(start + std::chrono::seconds(second), acked);
            if (verdict != Verdict::Keep)
                break;
        }
        EXPECT_EQ(verdict, c.verdict) << c.what;
        EXPECT_EQ(std::min(second, 90), c.at) << c.what;
    }
}

// The window restarts with each answer that waits for the client: the seconds nothing waited for it, or
// what it took before, do not count.
TEST(AnswerPace, MeasuresEachWaitOnItsOwn)
{
    AnswerPace pace(10s, 30s, 1024);
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    pace.Begin(start, 0);
    EXPECT_EQ(pace.Look(start + 5s, 200'000), Verdict::Keep);
    pace.End();
    // A minute later another answer waits, and the client takes 2 KiB a second of it.
    const auto later = start + 65s;
    pace.Begin(later, 200'000);
    Verdict verdict = Verdict::Keep;
    for (int second = 1; second <= 60 && verdict == Verdict::Keep; ++second)
        verdict = pace.Look(later + std::chrono::seconds(second), 200'000 + 2048u * second);
    EXPECT_EQ(verdict, Verdict::Keep);
    // A count the kernel could not give (0) takes nothing, and does not pass for a huge one.
    pace.End();
    pace.Begin(later, 200'000);
    for (int second = 1; second <= 9; ++second)
        EXPECT_EQ(pace.Look(later + std::chrono::seconds(second), second % 2 == 0 ? 0 : 200'000 + second),
                  Verdict::Keep);
    EXPECT_EQ(pace.Look(later + 30s, 0), Verdict::TooSlow);
}

}  // namespace
