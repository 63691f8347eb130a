// The long-answer soak, run by hand: the service program with stored drivers (2,000 answer GET
// "/api/drivers" with about 430 kB) and clients that take long answers in the ways that used to cut them
// off:
//   web_answers_soak <quillon program> [--drivers=2000] [--runs=5] [--half-close=20] [--stop-rate=220000]
//                    [--slow=12@220000,30@60000] [--slow-tls=30@150000] [--stop-slow=12@220000]
// For HTTP and then HTTPS, `runs` runs of the program (at least 2). Every run has clients that ask for the
// driver list and end their side at once (`half-close` of them over HTTP in all, half as many over HTTPS),
// and ends with a stop (SIGTERM). The first run has the slow readers, each pipelining groups of a POST of a
// new driver and three reads of the list (G@R: G groups read at R bytes a second), and its stop comes 3 s
// into a slow reader of `stop-slow`; the other runs stop while 4 clients each have 3 driver lists on their
// way, read at `stop-rate` bytes a second (0: at once).
// Prints for each listener kind the answers whole, cut and unanswered of those asked at a half-close and at
// a stop, and for each slow reader its POSTs sent, carried out (found afterwards, for the one stopped at
// the next start) and answered. The exit status is 1 when an answer was cut, a POST was carried out and
// not answered (or the other way round), or a program did not end with 0; 2 when the soak could not run.
#include "support/reserved_port.h"
#include "web/answer_soak.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct SlowSpec
{
    int groups = 0;
    uint64_t bytesPerSecond = 0;
};

std::vector<SlowSpec> ParseSlow(const std::string& text)
{
    std::vector<SlowSpec> specs;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, end - at);
        const size_t sign = item.find('@');
        if (sign != std::string::npos)
            specs.push_back({std::atoi(item.c_str()), std::strtoull(item.c_str() + sign + 1, nullptr, 10)});
        at = end + 1;
    }
    return specs;
}

std::string Option(int argc, char** argv, const std::string& name, const std::string& fallback)
{
    const std::string prefix = "--" + name + "=";
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]).rfind(prefix, 0) == 0)
            return argv[i] + prefix.size();
    }
    return fallback;
}

void Print(const char* what, const web_test::AnswerTally& tally)
{
    std::printf("  %-10s asked %4llu  whole %4llu  cut %llu  unanswered %llu  other status %llu\n", what,
                static_cast<unsigned long long>(tally.asked), static_cast<unsigned long long>(tally.whole),
                static_cast<unsigned long long>(tally.cut), static_cast<unsigned long long>(tally.unanswered),
                static_cast<unsigned long long>(tally.other));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s <quillon program> [--drivers=2000] [--runs=5] [--half-close=20] "
                     "[--stop-rate=220000] [--slow=12@220000,30@60000] [--slow-tls=30@150000] "
                     "[--stop-slow=12@220000]\n",
                     argv[0]);
        return 2;
    }
    const std::filesystem::path program = std::filesystem::absolute(argv[1]);
    const int drivers = std::atoi(Option(argc, argv, "drivers", "2000").c_str());
    const int runs = std::max(2, std::atoi(Option(argc, argv, "runs", "5").c_str()));
    const int halfClose = std::atoi(Option(argc, argv, "half-close", "20").c_str());
    const uint64_t stopRate = std::strtoull(Option(argc, argv, "stop-rate", "220000").c_str(), nullptr, 10);
    const std::vector<SlowSpec> slowPlain = ParseSlow(Option(argc, argv, "slow", "12@220000,30@60000"));
    const std::vector<SlowSpec> slowTls = ParseSlow(Option(argc, argv, "slow-tls", "30@150000"));
    const std::vector<SlowSpec> stopSlow = ParseSlow(Option(argc, argv, "stop-slow", "12@220000"));
    signal(SIGPIPE, SIG_IGN);

    bool failed = false;
    for (const bool tls : {false, true}) {
        char pattern[] = "/tmp/quillon-answers-XXXXXX";
        const std::filesystem::path folder = mkdtemp(pattern);
        const uint16_t port = test_ports::ProcessPort(test_ports::Protocol::Tcp);
        if (!web_test::PrepareSoakFolder(folder, program, port, tls, drivers)) {
            std::fprintf(stderr, "the folder %s could not be made\n", folder.c_str());
            return 2;
        }
        const int halfCloses = tls ? halfClose / 2 : halfClose;
        web_test::AnswerTally halfClosed, stopped;
        double longestStop = 0;
        int stoppedPostsAnswered = 0;
        std::printf("%s, %d drivers, %d runs\n", tls ? "HTTPS" : "HTTP", drivers, runs);
        for (int run = 0; run < runs; ++run) {
            web_test::SoakProgram service(folder, port, tls);
            if (!service.Open()) {
                std::fprintf(stderr, "the program did not open its listener (see %s)\n", folder.c_str());
                return 2;
            }
            for (int i = run * halfCloses / runs; i < (run + 1) * halfCloses / runs; ++i)
                web_test::HalfCloseRound(port, service.mode, halfClosed);
            if (run == 1 && !stopSlow.empty()) {
                const int carriedOut = web_test::CountDrivers(port, service.mode, "stopped_");
                std::printf("  stopped slow reader: POSTs carried out %d, answered %d\n", carriedOut,
                            stoppedPostsAnswered);
                failed |= carriedOut != stoppedPostsAnswered;
            }
            if (run == 0) {
                int number = 0;
                for (const SlowSpec& spec : tls ? slowTls : slowPlain) {
                    const std::string prefix = "slow" + std::to_string(number++) + "_";
                    const web_test::SlowReaderTally slow =
                        web_test::SlowReader(port, service.mode, spec.groups, spec.bytesPerSecond, prefix);
                    std::printf(
                        "  slow reader, %d groups at %llu B/s: POSTs %d, carried out %d, answered %d; "
                        "reads answered %d of %d%s; %.1f s\n",
                        spec.groups, static_cast<unsigned long long>(spec.bytesPerSecond), slow.posts,
                        slow.postsCarriedOut, slow.postsAnswered, slow.readsAnswered, slow.reads,
                        slow.cut ? ", an answer cut off" : (slow.ended ? ", ended early" : ""), slow.seconds);
                    std::fflush(stdout);
                    failed |= slow.postsCarriedOut != slow.postsAnswered || slow.cut || slow.ended;
                }
            }
            if (run == 0 && !stopSlow.empty()) {
                const SlowSpec& spec = stopSlow.front();
                const web_test::SlowReaderTally slow = web_test::SlowReader(
                    port, service.mode, spec.groups, spec.bytesPerSecond, "stopped_", [&] { service.Term(); },
                    std::chrono::seconds(3));
                stoppedPostsAnswered = slow.postsAnswered;
                std::printf(
                    "  slow reader stopped 3 s in, %d groups at %llu B/s: POSTs %d, answered %d; reads "
                    "answered %d of %d%s; the connection ended %.1f s after SIGTERM\n",
                    spec.groups, static_cast<unsigned long long>(spec.bytesPerSecond), slow.posts,
                    slow.postsAnswered, slow.readsAnswered, slow.reads, slow.cut ? ", an answer cut off" : "",
                    slow.afterStop);
                std::fflush(stdout);
                failed |= slow.cut;
            } else {
                double lasted = 0;
                web_test::StopRound(service, 4, 3, stopRate, stopped, lasted);
                longestStop = std::max(longestStop, lasted);
            }
            if (!service.Ended(std::chrono::seconds(60))) {
                std::fprintf(stderr, "run %d: the program did not end with 0 (see %s)\n", run,
                             folder.c_str());
                failed = true;
            }
        }
        Print("half-close", halfClosed);
        Print("stop", stopped);
        std::printf("  the longest stop's answers took %.1f s after SIGTERM\n", longestStop);
        std::fflush(stdout);
        failed |= halfClosed.cut + halfClosed.unanswered + halfClosed.other + stopped.cut + stopped.other > 0;
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    return failed ? 1 : 0;
}
