// tests/web/restinio_logger_test.cpp
#include "common/environment.h"
#include "core/core_test_support.h"
#include "runtime/test_support.h"
#include "web/restinio_logger.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Sends messages through the logger into the process's debug log and reads back what arrived, by
// text, level and count. Messages are handed over as callables, so a test can tell a message that
// was filtered out from one that was never built. Both tests change the process-wide log level and
// put the earlier one back before they assert.
TEST(WebRestinioLogger, WritesEachKindAtItsLevelAndBuildsOnlyWhatPasses)
{
    core_test::ProcessLog log;
    auto processLog = Environment()->DebugLog();
    // Level 4 lets info (4), warn (2) and error (0) through and keeps trace (5) out, so three of
    // the four calls below leave a record.
    const int previous = processLog->SetLogLevel(4);
    Web::Restinio::Logger logger(processLog);
    int built = 0;
    // Each callable counts its own run. The two bytes at the end are one UTF-8 letter, which must
    // arrive as the single wide character U+0436.
    const auto message = [&](const char* text) {
        return [&built, text] {
            ++built;
            return std::string("restinio-logger-test ") + text + " \xd0\xb6";
        };
    };
    logger.trace(message("trace"));
    logger.info(message("info"));
    logger.warn(message("warn"));
    logger.error(message("error"));
    // Restored before the first ASSERT, which would return from the test and leave level 4 to
    // later tests.
    processLog->SetLogLevel(previous);

    const auto items = log.Containing(L"restinio-logger-test ");
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].text, L"restinio-logger-test info \u0436");
    EXPECT_EQ(items[0].level, 4);
    EXPECT_EQ(items[1].level, 2);
    EXPECT_EQ(items[2].level, 0);
    EXPECT_EQ(built, 3) << "the trace message was built though level 5 is off";

    // Without a log there is nowhere to write, so the message must not be built either: the count
    // stays at 3.
    Web::Restinio::Logger none(nullptr);
    none.error(message("none"));
    EXPECT_EQ(built, 3);
}

// A client causes one of these for each connection it opens and resets, or opens beyond its address's
// share: each kind is written once a second, the next one with the count left out; other records all pass.
TEST(WebRestinioLogger, KeepsRecordsOfDroppedConnectionsToOneASecond)
{
    core_test::ProcessLog log;
    testing_support::PinnedLogClock clock;
    auto processLog = Environment()->DebugLog();
    const int previous = processLog->SetLogLevel(2);
    Web::Restinio::Logger logger(processLog);
    for (int i = 0; i < 3; ++i) {
        for (int n = 0; n < 50; ++n) {
            logger.error([] {
                return std::string("an exception in 'accept_current_connection': remote_endpoint: "
                                   "Transport endpoint is not connected");
            });
            // The port differs in each message, so the limit has to recognise the kind of record
            // and not its whole text.
            logger.warn([n] {
                return "accepted connection from 127.0.0.9:" + std::to_string(40000 + n) +
                       " on socket #0 denied by IP-blocker";
            });
            logger.error([n] {
                return "[connection:" + std::to_string(n) +
                       "] read socket error: Connection reset by peer; parsed bytes: 0";
            });
            logger.error([n] {
                return "[connection:" + std::to_string(100 + n) +
                       "] prepare connection error: unexpected eof";
            });
            logger.error([] { return std::string("restinio-logger-test other"); });
        }
        // Opens the next one-second window: three rounds, hence three records of each limited
        // kind.
        clock.Advance();
    }
    processLog->SetLogLevel(previous);
    const auto unreadable = log.Containing(L"an exception in 'accept_current_connection'");
    ASSERT_EQ(unreadable.size(), 3u);
    EXPECT_EQ(unreadable[0].level, 0);
    // Round one writes the first of its 50 and leaves out 49; the first record of round two
    // reports them.
    EXPECT_EQ(unreadable[1].text, L"an exception in 'accept_current_connection': remote_endpoint: Transport "
                                  L"endpoint is not connected (49 more)");
    const auto refused = log.Containing(L"denied by IP-blocker");
    ASSERT_EQ(refused.size(), 3u);
    EXPECT_EQ(refused[0].level, 2);
    EXPECT_EQ(refused[2].text, L"accepted connection from 127.0.0.9:40000 on socket #0 denied by IP-blocker "
                               L"(49 more)");
    // A client's reset or failed handshake on an accepted connection shares one limit: still seen, never a
    // flood.
    const auto clientFailed = log.Containing(L"[connection:");
    ASSERT_EQ(clientFailed.size(), 3u);
    // Read errors and failed handshakes count together: 50 + 50 in a round, less the one written,
    // gives 99. The read error comes first in the loop, so it is the one shown.
    EXPECT_EQ(clientFailed[1].text,
              L"[connection:0] read socket error: Connection reset by peer; parsed bytes: 0 (99 more)");
    EXPECT_EQ(log.Containing(L"restinio-logger-test other").size(), 150u);
}

}  // namespace
