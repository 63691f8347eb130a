// tests/web/program_stop_reply_test.cpp
// The service program stopped with SIGTERM while eight writers change drivers over REST: every request it
// read is answered before it exits (one sent and left unanswered was not carried out), every change
// answered 200 is there at the next start, and it exits with 0. The short form of the TERM mode of
// bench/rest_durability_soak.
#include "service/service_test_support.h"
#include "web/rest_storm.h"
#include "web/test_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using service_test::ProgramFolder;
using service_test::ProgramRun;

TEST(ProgramStopReply, AStoppedServiceAnswersEveryRequestItReadAndKeepsWhatItAnswered)
{
    const ProgramFolder folder;
    const web_test::Port port;
    service_test::Seed(
        folder.Path(), L"AppConfig", L"AppConfig",
        R"({"Id":"QUILLON#0000D0D0","PeakAndSilenceAnalyzer":{},"RestServer":{"Addresses":["127.0.0.1"],"Enabled":true,"Port":)" +
            std::to_string(port.number) +
            R"(,"TLSEnabled":false},"HttpServer":{"Addresses":[],"Enabled":false}})");
    const std::string opened = "RestListener opened at http://127.0.0.1:" + std::to_string(port.number);
    constexpr int kRounds = 3;
    constexpr int kWriters = 8;
    std::vector<web_test::StormClient> clients(kWriters);
    for (int i = 0; i < kWriters; ++i)
        clients[i].number = i;
    std::mt19937 random(std::random_device{}());
    web_test::StormCount count;
    for (int round = 0; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        bool checked = false;
        const ProgramRun run = folder.Run({"-v"}, [&](pid_t pid, const std::string& line) {
            if (line.find(opened) == std::string::npos)
                return;
            std::map<std::string, std::string> drivers;
            checked = web_test::ReadStoredDrivers(port.number, drivers);
            web_test::StormCheck(clients, drivers, true, count,
                                 [](const std::string& what) { ADD_FAILURE() << what; });
            if (round < kRounds) {
                for (auto& client : clients)
                    writers.emplace_back(web_test::StormLoad, std::ref(client), port.number, std::cref(stop),
                                         static_cast<uint32_t>(random()));
                std::this_thread::sleep_for(std::chrono::milliseconds(150 + random() % 350));
            }
            kill(pid, SIGTERM);
        });
        stop = true;
        for (auto& writer : writers)
            writer.join();
        EXPECT_TRUE(checked) << "the drivers could not be read";
        EXPECT_TRUE(service_test::ExitedWith(run, 0)) << run.out;
    }
    EXPECT_GT(count.answered, 0u);
    EXPECT_EQ(count.lost, 0u);
    EXPECT_EQ(count.withoutStatus, 0u);
    std::cout << "answered " << count.answered << ", not read " << count.notRead << "\n";
}

}  // namespace
