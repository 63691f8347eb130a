#include "common/debug_log.h"
#include "test_support.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace testing_support;

std::shared_ptr<IDebugLog> LimitedMemoryLog(bool synchronous, unsigned perMinute)
{
    IDebugLog::CreateParameters p;
    p.writeToDisk = false;
    p.synchronous = synchronous;
    p.entriesPerMinute = perMinute;
    return IDebugLog::Create(p, nullptr);
}

// The failures that a call of Items reports, and the texts it returns.
struct ItemsCall
{
    std::vector<std::string> failures;
    std::vector<std::wstring> texts;
};

ItemsCall CallItems(Collector& collector)
{
    ItemsCall call;
    testing::TestPartResultArray results;
    {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        call.texts = collector.Texts();
    }
    for (int i = 0; i < results.size(); ++i) {
        call.failures.push_back(results.GetTestPartResult(i).message());
    }
    return call;
}

// A log past its per-minute limit drops the collector's markers as well: Items fails, saying why, in place
// of waiting for them for ever, and hands on the records again once the limit is lifted.
TEST(LogCollector, FailsWithAMessageWhenTheMinutesLimitDropsItsMarker)
{
    const struct
    {
        const char* name;
        int before;     // records written before the collector is made
        bool reported;  // the log's notice surely reaches the collector
    } cases[] = {
        {"limit reached after the collector was made", 0, true},
        {"limit used up before the collector was made", 3, false},
    };
    for (const bool synchronous : {true, false}) {
        for (const auto& c : cases) {
            const std::string name = std::string(c.name) + (synchronous ? ", synchronous log" : "");
            // A minute boundary in the middle opens a fresh window: try again then.
            for (int attempt = 0; attempt < 3; ++attempt) {
                const time_t minute = time(nullptr) / 60;
                auto log = LimitedMemoryLog(synchronous, 3);
                for (int i = 0; i < c.before; ++i) {
                    log->LogRecord(L"early");
                }
                Collector collector(*log, std::chrono::milliseconds(300));
                log->LogRecord(L"r0");
                log->LogRecord(L"r1");
                const ItemsCall limited = CallItems(collector);
                if (time(nullptr) / 60 != minute) {
                    continue;
                }
                ASSERT_EQ(limited.failures.size(), 1u) << name;
                const std::string& text = limited.failures[0];
                EXPECT_NE(text.find("it keeps at most 3 records a minute and drops the rest of the minute"),
                          std::string::npos)
                    << name << ": " << text;
                if (c.reported) {
                    EXPECT_NE(text.find("(it reported that limit reached)"), std::string::npos)
                        << name << ": " << text;
                }

                // A collector whose first marker was dropped collects from the first that arrives.
                log->SetEntriesPerMinLimit(0);
                EXPECT_TRUE(CallItems(collector).failures.empty()) << name;
                log->LogRecord(L"r2");
                const ItemsCall lifted = CallItems(collector);
                EXPECT_TRUE(lifted.failures.empty()) << name;
                ASSERT_FALSE(lifted.texts.empty()) << name;
                EXPECT_EQ(lifted.texts.back(), L"r2") << name;
                break;
            }
        }
    }
}

}  // namespace
