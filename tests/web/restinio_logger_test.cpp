// tests/web/restinio_logger_test.cpp
#include "common/environment.h"
#include "core/core_test_support.h"
#include "web/restinio_logger.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(WebRestinioLogger, WritesEachKindAtItsLevelAndBuildsOnlyWhatPasses)
{
    core_test::ProcessLog log;
    auto processLog = Environment()->DebugLog();
    const int previous = processLog->SetLogLevel(4);
    Web::Restinio::Logger logger(processLog);
    int built = 0;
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
    processLog->SetLogLevel(previous);

    const auto items = log.Containing(L"restinio-logger-test ");
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].text, L"restinio-logger-test info \u0436");
    EXPECT_EQ(items[0].level, 4);
    EXPECT_EQ(items[1].level, 2);
    EXPECT_EQ(items[2].level, 0);
    EXPECT_EQ(built, 3) << "the trace message was built though level 5 is off";

    Web::Restinio::Logger none(nullptr);
    none.error(message("none"));
    EXPECT_EQ(built, 3);
}

}  // namespace
