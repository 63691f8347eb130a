// tests/web/program_long_answers_test.cpp
// The service program with 2,000 stored drivers (the driver list is about 430 kB), over HTTP and HTTPS:
// clients that end their side right after asking for the list, a client with a small receive buffer that
// sends a message over the size limits behind it, a slow reader that pipelines changes and reads, and a
// stop while lists are on their way get every answer whole, and every change carried out is answered. The
// short form of bench/web_answers_soak.
#include "service/service_test_support.h"
#include "web/answer_soak.h"
#include "web/test_port.h"

#include <gtest/gtest.h>

namespace {

struct LongAnswerCase
{
    const char* name;
    bool tls;
};

void PrintTo(const LongAnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProgramLongAnswers : public ::testing::TestWithParam<LongAnswerCase>
{};

TEST_P(ProgramLongAnswers, ComeWholeAtAHalfCloseToASlowReaderAndAtAStop)
{
    const file_fixtures::TempFolder folder;
    const web_test::Port port;
    ASSERT_TRUE(web_test::PrepareSoakFolder(folder.Path(), service_test::BuiltProgram(), port.number,
                                            GetParam().tls, 2000));
    web_test::SoakProgram service(folder.Path(), port.number, GetParam().tls);
    ASSERT_TRUE(service.Open()) << service.Output();

    web_test::AnswerTally halfClosed;
    for (int i = 0; i < 4; ++i)
        web_test::HalfCloseRound(port.number, service.mode, halfClosed);
    EXPECT_EQ(halfClosed.whole, 4u) << halfClosed.cut << " cut, " << halfClosed.unanswered << " unanswered";

    const web_test::ResetTally overLimit = web_test::ResetRound(service, false);
    EXPECT_TRUE(overLimit.whole) << overLimit.received << " of " << overLimit.expected << " bytes came";
    EXPECT_TRUE(overLimit.clean) << web_test::LinkEndName(overLimit.end);

    // Two groups of a change and three lists, read at 4 MB/s: about half a second.
    const web_test::SlowReaderTally slow =
        web_test::SlowReader(port.number, service.mode, 2, 4'000'000, "slow_");
    EXPECT_FALSE(slow.cut);
    EXPECT_EQ(slow.postsAnswered, 2);
    EXPECT_EQ(slow.postsCarriedOut, 2);
    EXPECT_EQ(slow.readsAnswered, 6);

    web_test::AnswerTally stopped;
    double lasted = 0;
    web_test::StopRound(service, 3, 2, 0, stopped, lasted);
    EXPECT_EQ(stopped.cut, 0u);
    EXPECT_EQ(stopped.other, 0u) << stopped.otherStatus;
    EXPECT_GT(stopped.whole, 0u);
    EXPECT_TRUE(service.Ended(std::chrono::seconds(30))) << service.Output();
}

INSTANTIATE_TEST_SUITE_P(Listeners, ProgramLongAnswers,
                         ::testing::Values(LongAnswerCase{"Http", false}, LongAnswerCase{"Https", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
