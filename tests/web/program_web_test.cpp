// tests/web/program_web_test.cpp
// The service program with its default settings serves both web servers, in a network namespace of the
// test's own so that the fixed ports cannot meet another run's.
#include "common/build_info.h"
#include "service/service_test_support.h"
#include "support/netns_support.h"
#include "web/controller_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

// Runs the real program and talks to it from its output: a callback counts the lines that announce
// a listener, and on the second sends three curl requests and then SIGTERM to end the run. The
// replies stay in locals outside the callback and are checked after the exit.
TEST(WebProgram, ServesBothServersWithDefaultSettingsAndStopsOnSigterm)
{
    if (!web_test::HaveCurlAndOpenssl())
        GTEST_SKIP() << "curl and openssl are needed";
    QUILLON_IN_NETWORK_NAMESPACE();
    ASSERT_EQ(netns_test::Shell("ip link set lo up"), 0);
    const service_test::ProgramFolder folder;
    ASSERT_TRUE(web_test::InstallCertificates(folder.Path()));

    int opened = 0;
    web_test::CurlReply version, hello, missing;
    const service_test::ProgramRun run = folder.Run({"-v"}, [&](pid_t pid, const std::string& line) {
        // The counter moves only on a matching line, since || stops at the first true operand, so
        // the requests go out once, with both listeners open.
        if (line.find("RestListener opened at https://127.0.0.1:") == std::string::npos || ++opened != 2)
            return;
        version = web_test::Curl("https://127.0.0.1:9992/api/version");
        hello = web_test::Curl("https://127.0.0.1:8081/");
        missing = web_test::Curl("https://127.0.0.1:8081/api/version");
        kill(pid, SIGTERM);
    });
    EXPECT_TRUE(service_test::ExitedWith(run, 0)) << run.out;
    EXPECT_EQ(version.code + " " + version.body, std::string("200 ") + build::kVersion);
    EXPECT_EQ(hello.code + " " + hello.body, "200 Hello from Quillon!");
    EXPECT_EQ(missing.code + " " + missing.body, "404 ");
    // Either listener may open first, so the sequence names no port; the two ports are looked for
    // separately below.
    EXPECT_TRUE(service_test::InOrder(
        run.out, {"QuillonBrain: Start", "RestListener opened at https://127.0.0.1:",
                  "RestListener opened at https://127.0.0.1:", "QuillonBrain: Stop", "Application ended OK"}))
        << run.out;
    EXPECT_NE(run.out.find("RestListener opened at https://127.0.0.1:9992"), std::string::npos);
    EXPECT_NE(run.out.find("RestListener opened at https://127.0.0.1:8081"), std::string::npos);
}

}  // namespace
