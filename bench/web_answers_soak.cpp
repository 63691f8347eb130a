// The long-answer soak, run by hand: the service program with stored drivers (2,000 answer GET
// "/api/drivers" with about 430 kB) and clients that take long answers in the ways that used to cut them
// off or hold the service's places and memory:
//   web_answers_soak <quillon program> [--phases=answers,stops,resets,trickle,memory] [--drivers=2000]
//                    [--runs=5] [--half-close=20] [--stop-rate=220000] [--slow=12@220000,30@60000]
//                    [--slow-tls=30@150000] [--stop-slow=12@220000,12@60000] [--stop-slow-tls=12@150000]
//                    [--stop-rounds=3] [--stop-after=3] [--resets=5] [--reset-drivers=60]
//                    [--trickle=2048@8] [--trickle-buffer=4096] [--steady=60000] [--memory-clients=64]
//                    [--memory-drivers=3000] [--memory-after=20]
// Phases, each for HTTP and then HTTPS unless said otherwise:
// - answers: `runs` runs of the program (at least 2). Every run has clients that ask for the driver list
//   and end their side at once (`half-close` of them over HTTP in all, half as many over HTTPS), and ends
//   with a stop (SIGTERM) while 4 clients each have 3 driver lists on their way, read at `stop-rate` bytes a
//   second (0: at once). The first run has the slow readers, each pipelining groups of a POST of a new
//   driver and three reads of the list (G@R: G groups read at R bytes a second).
// - stops: for each slow reader of `stop-slow` (`stop-slow-tls`), `stop-rounds` runs stopped `stop-after`
//   seconds into it; the POSTs carried out are counted at the next start and must equal those answered.
// - resets: with `reset-drivers` drivers, `resets` clients with a 2 KiB receive buffer that ask for the
//   list and send behind it a POST whose body goes on coming, one over the size limits, and as many
//   stopped while such a body arrives: each must get the whole list and a clean end.
// - trickle: a client pipelining 8 reads of the list and taking B bytes every S s (`trickle`=B@S), with a
//   receive buffer of `trickle-buffer` bytes (0: the kernel's own), is to be let go (the seconds until the
//   program logs it), while one reading 8 lists at `steady` bytes a second beside it gets them whole.
// - memory (HTTP only): with `memory-drivers` drivers, the program's resident memory before
//   `memory-clients` connections (from four loopback addresses) that each pipeline 8 reads of the list
//   while it changes and read none, while they hold for 5 s, and `memory-after` seconds after they close.
// The exit status is 1 when an answer was cut, a POST was carried out and not answered (or the other way
// round), a connection ended uncleanly before its answer, the trickler was kept or the steady reader not
// served, or a program did not end with 0; 2 when the soak could not run.
#include "support/reserved_port.h"
#include "web/answer_soak.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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

struct Options
{
    int argc;
    char** argv;

    std::string Get(const std::string& name, const std::string& fallback) const
    {
        const std::string prefix = "--" + name + "=";
        for (int i = 2; i < argc; ++i) {
            if (std::string(argv[i]).rfind(prefix, 0) == 0)
                return argv[i] + prefix.size();
        }
        return fallback;
    }
    int Int(const std::string& name, int fallback) const
    {
        return std::atoi(Get(name, std::to_string(fallback)).c_str());
    }
};

void Print(const char* what, const web_test::AnswerTally& tally)
{
    std::printf(
        "  %-10s asked %4llu  whole %4llu  cut %llu  unanswered %llu  503 stopping %llu  other status "
        "%llu\n",
        what, static_cast<unsigned long long>(tally.asked), static_cast<unsigned long long>(tally.whole),
        static_cast<unsigned long long>(tally.cut), static_cast<unsigned long long>(tally.unanswered),
        static_cast<unsigned long long>(tally.stopping), static_cast<unsigned long long>(tally.other));
}

double Since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A working folder of the program with its listener's port, removed at the end.
class SoakFolder
{
public:
    SoakFolder(const std::filesystem::path& program, bool tls, int drivers, int logLevel = 2)
        : tls(tls), port(test_ports::ProcessPort(test_ports::Protocol::Tcp))
    {
        char pattern[] = "/tmp/quillon-answers-XXXXXX";
        path = mkdtemp(pattern);
        made = web_test::PrepareSoakFolder(path, program, port, tls, drivers, logLevel);
        if (!made)
            std::fprintf(stderr, "the folder %s could not be made\n", path.c_str());
    }
    ~SoakFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    SoakFolder(const SoakFolder&) = delete;
    SoakFolder& operator=(const SoakFolder&) = delete;

    const bool tls;
    const uint16_t port;
    std::filesystem::path path;
    bool made = false;
};

// The program in the folder, its listener open; none when it did not open.
std::unique_ptr<web_test::SoakProgram> StartProgram(const SoakFolder& folder)
{
    auto service = std::make_unique<web_test::SoakProgram>(folder.path, folder.port, folder.tls);
    if (!service->Open()) {
        std::fprintf(stderr, "the program did not open its listener (see %s)\n", folder.path.c_str());
        return nullptr;
    }
    return service;
}

// Waits for the end of a program asked to stop; false, and said, when it did not end with 0.
bool EndedWell(web_test::SoakProgram& service, const SoakFolder& folder)
{
    if (service.Ended(std::chrono::seconds(60)))
        return true;
    std::fprintf(stderr, "the program did not end with 0 (see %s)\n", folder.path.c_str());
    return false;
}

// Half-closing clients, slow readers and stops under answers on their way. 1 on a fault, 2 when it could
// not run.
int AnswersPhase(const std::filesystem::path& program, const Options& options)
{
    const int drivers = options.Int("drivers", 2000);
    const int runs = std::max(2, options.Int("runs", 5));
    const int halfClose = options.Int("half-close", 20);
    const uint64_t stopRate = std::strtoull(options.Get("stop-rate", "220000").c_str(), nullptr, 10);
    const std::vector<SlowSpec> slowPlain = ParseSlow(options.Get("slow", "12@220000,30@60000"));
    const std::vector<SlowSpec> slowTls = ParseSlow(options.Get("slow-tls", "30@150000"));
    bool failed = false;
    for (const bool tls : {false, true}) {
        const SoakFolder folder(program, tls, drivers);
        if (!folder.made)
            return 2;
        const int halfCloses = tls ? halfClose / 2 : halfClose;
        web_test::AnswerTally halfClosed, stopped;
        double longestStop = 0;
        std::printf("answers: %s, %d drivers, %d runs\n", tls ? "HTTPS" : "HTTP", drivers, runs);
        for (int run = 0; run < runs; ++run) {
            const auto service = StartProgram(folder);
            if (!service)
                return 2;
            for (int i = run * halfCloses / runs; i < (run + 1) * halfCloses / runs; ++i)
                web_test::HalfCloseRound(folder.port, service->mode, halfClosed);
            if (run == 0) {
                int number = 0;
                for (const SlowSpec& spec : tls ? slowTls : slowPlain) {
                    const std::string prefix = "slow" + std::to_string(number++) + "_";
                    const web_test::SlowReaderTally slow = web_test::SlowReader(
                        folder.port, service->mode, spec.groups, spec.bytesPerSecond, prefix);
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
            double lasted = 0;
            web_test::StopRound(*service, 4, 3, stopRate, stopped, lasted);
            longestStop = std::max(longestStop, lasted);
            failed |= !EndedWell(*service, folder);
        }
        Print("half-close", halfClosed);
        Print("stop", stopped);
        std::printf("  the longest stop's answers took %.1f s after SIGTERM\n", longestStop);
        std::fflush(stdout);
        failed |= halfClosed.cut + halfClosed.unanswered + halfClosed.other + stopped.cut + stopped.other > 0;
    }
    return failed ? 1 : 0;
}

// Stops 3 s into slow readers that pipeline changes and reads: every change carried out is answered.
int StopsPhase(const std::filesystem::path& program, const Options& options)
{
    const int drivers = options.Int("drivers", 2000);
    const int rounds = options.Int("stop-rounds", 3);
    const int stopAfter = options.Int("stop-after", 3);
    bool failed = false;
    for (const bool tls : {false, true}) {
        const std::vector<SlowSpec> specs = ParseSlow(tls ? options.Get("stop-slow-tls", "12@150000")
                                                          : options.Get("stop-slow", "12@220000,12@60000"));
        if (specs.empty())
            continue;
        const SoakFolder folder(program, tls, drivers);
        if (!folder.made)
            return 2;
        std::printf("stops: %s, %d drivers\n", tls ? "HTTPS" : "HTTP", drivers);
        // The changes of a stopped run are counted at the next start.
        std::optional<std::string> uncounted;
        int answered = 0;
        std::string label;
        const auto countUncounted = [&](web_test::SoakProgram& service) {
            if (!uncounted)
                return;
            const int carriedOut = web_test::CountDrivers(folder.port, service.mode, *uncounted);
            std::printf("  %s: POSTs carried out %d, answered %d%s\n", label.c_str(), carriedOut, answered,
                        carriedOut == answered ? "" : "  <-- differ");
            std::fflush(stdout);
            failed |= carriedOut != answered;
            uncounted.reset();
        };
        int number = 0;
        for (const SlowSpec& spec : specs) {
            for (int round = 0; round < rounds; ++round) {
                const auto service = StartProgram(folder);
                if (!service)
                    return 2;
                countUncounted(*service);
                const std::string prefix = "stopped" + std::to_string(number++) + "_";
                const web_test::SlowReaderTally slow = web_test::SlowReader(
                    folder.port, service->mode, spec.groups, spec.bytesPerSecond, prefix,
                    [&] { service->Term(); }, std::chrono::seconds(stopAfter));
                char text[160];
                std::snprintf(
                    text, sizeof text,
                    "round %d, %d groups at %llu B/s, reads answered %d of %d%s, ended %.1f s after "
                    "SIGTERM",
                    round + 1, spec.groups, static_cast<unsigned long long>(spec.bytesPerSecond),
                    slow.readsAnswered, slow.reads, slow.cut ? ", an answer cut off" : "", slow.afterStop);
                label = text;
                answered = slow.postsAnswered;
                uncounted = prefix;
                failed |= slow.cut;
                failed |= !EndedWell(*service, folder);
            }
        }
        const auto service = StartProgram(folder);
        if (!service)
            return 2;
        countUncounted(*service);
        service->Term();
        failed |= !EndedWell(*service, folder);
    }
    return failed ? 1 : 0;
}

// The driver list before a message over the limits, and before a stop while a body still arrives.
int ResetsPhase(const std::filesystem::path& program, const Options& options)
{
    const int drivers = options.Int("reset-drivers", 60);
    const int count = options.Int("resets", 5);
    bool failed = false;
    for (const bool tls : {false, true}) {
        const SoakFolder folder(program, tls, drivers);
        if (!folder.made)
            return 2;
        std::printf("resets: %s, %d drivers, a client with a 2 KiB receive buffer\n", tls ? "HTTPS" : "HTTP",
                    drivers);
        for (const bool stop : {false, true}) {
            int whole = 0;
            std::string received;
            std::unique_ptr<web_test::SoakProgram> service;
            for (int i = 0; i < count; ++i) {
                if (!service && !(service = StartProgram(folder)))
                    return 2;
                const web_test::ResetTally tally = web_test::ResetRound(*service, stop);
                whole += tally.whole && tally.clean ? 1 : 0;
                received += (received.empty() ? "" : ", ") + std::to_string(tally.received) + "/" +
                            std::to_string(tally.expected) + " " + web_test::LinkEndName(tally.end);
                if (stop) {
                    failed |= !EndedWell(*service, folder);
                    service.reset();
                }
            }
            if (service) {
                service->Term();
                failed |= !EndedWell(*service, folder);
            }
            std::printf("  %s: whole with a clean end %d of %d (bytes of the list received: %s)\n",
                        stop ? "stop while a body arrives" : "a body over the limits", whole, count,
                        received.c_str());
            std::fflush(stdout);
            failed |= whole != count;
        }
    }
    return failed ? 1 : 0;
}

// A trickling reader beside a steady one.
int TricklePhase(const std::filesystem::path& program, const Options& options)
{
    const std::string trickle = options.Get("trickle", "2048@8");
    const size_t bite = std::strtoul(trickle.c_str(), nullptr, 10);
    const double every = std::atof(trickle.c_str() + std::min(trickle.size(), trickle.find('@') + 1));
    const uint64_t steadyRate = std::strtoull(options.Get("steady", "60000").c_str(), nullptr, 10);
    // A small receive buffer opens its window by what each bite frees, so the server sees every bite taken;
    // a large one advertises nothing until a whole segment's room is free.
    const int buffer = options.Int("trickle-buffer", 4096);
    const int drivers = options.Int("drivers", 2000);
    bool failed = false;
    for (const bool tls : {false, true}) {
        // The record of a client let go is of level 3.
        const SoakFolder folder(program, tls, drivers, 3);
        if (!folder.made)
            return 2;
        const auto service = StartProgram(folder);
        if (!service)
            return 2;
        std::string eight;
        for (int i = 0; i < 8; ++i)
            eight += web_test::SoakGet("/api/drivers");
        std::atomic<bool> done{false};
        // The steady reader.
        int steadyWhole = 0;
        double steadySeconds = 0;
        std::thread steady([&] {
            web_test::AnswerLink link(folder.port, service->mode, 0, 30);
            const auto start = Clock::now();
            if (!link.Send(eight))
                return;
            for (int i = 0; i < 8; ++i) {
                const auto answer = link.ReadAnswer(steadyRate);
                if (!answer)
                    break;
                steadyWhole += answer->status == "HTTP/1.1 200 OK" ? 1 : 0;
            }
            steadySeconds = Since(start);
        });
        // The trickler: bite bytes every `every` seconds, until the connection ends or three minutes pass.
        web_test::AnswerLink trickler(folder.port, service->mode, buffer, 30);
        const auto start = Clock::now();
        double letGo = -1;
        uint64_t taken = 0;
        if (trickler.Send(eight)) {
            std::thread watch([&] {
                if (service->WaitFor("HttpServer: closing a connection from 127.0.0.1",
                                     std::chrono::minutes(3)))
                    letGo = Since(start);
                done = true;
            });
            std::string chunk;
            while (!done && Since(start) < 180) {
                const auto next = start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(every) * (taken / bite + 1));
                if (!trickler.ReadBytes(bite))
                    break;
                taken += bite;
                while (!done && Clock::now() < next)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            trickler.Abort();
            watch.join();
        }
        steady.join();
        const std::string output = service->Output();
        const size_t record = output.find("HttpServer: closing a connection from 127.0.0.1");
        const std::string why =
            record == std::string::npos ? "" : output.substr(record, output.find('\n', record) - record);
        std::printf(
            "trickle: %s, %d drivers: a reader with a %d B receive buffer taking %zu B every %.0f s was "
            "let go after %.1f s (%llu B taken; \"%s\"); a reader at %llu B/s beside it got %d of 8 "
            "lists whole in %.1f s\n",
            tls ? "HTTPS" : "HTTP", drivers, buffer, bite, every, letGo,
            static_cast<unsigned long long>(taken), why.c_str(), static_cast<unsigned long long>(steadyRate),
            steadyWhole, steadySeconds);
        std::fflush(stdout);
        failed |= letGo < 0 || steadyWhole != 8;
        service->Term();
        failed |= !EndedWell(*service, folder);
    }
    return failed ? 1 : 0;
}

// The memory the kernel holds for all TCP sockets of the machine, in bytes (/proc/net/sockstat counts
// pages); 0 when it cannot be read.
uint64_t KernelTcpBytes()
{
    std::ifstream sockstat("/proc/net/sockstat");
    for (std::string line; std::getline(sockstat, line);) {
        const size_t at = line.rfind(" mem ");
        if (line.rfind("TCP:", 0) == 0 && at != std::string::npos)
            return std::strtoull(line.c_str() + at + 5, nullptr, 10) *
                   static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    }
    return 0;
}

// The program's memory around connections that do not read.
int MemoryPhase(const std::filesystem::path& program, const Options& options)
{
    const int drivers = options.Int("memory-drivers", 3000);
    const int clients = options.Int("memory-clients", 64);
    const int after = options.Int("memory-after", 20);
    const SoakFolder folder(program, false, drivers);
    if (!folder.made)
        return 2;
    const auto service = StartProgram(folder);
    if (!service)
        return 2;
    web_test::AnswerTally warm;
    web_test::HalfCloseRound(folder.port, service->mode, warm);
    const uint64_t before = web_test::ResidentBytesOf(service->Pid());
    const uint64_t kernelBefore = KernelTcpBytes();

    // The list changes all the while: a driver's frame length goes back and forth.
    std::atomic<bool> stop{false};
    int changes = 0;
    std::thread changer([&] {
        web_test::AnswerLink link(folder.port, service->mode, 0, 30);
        for (int i = 0; !stop; ++i) {
            std::string body = web_test::SoakDriver("d0001");
            const std::string length = R"("AudioFrameLength":1)";
            body.replace(body.find(length), length.size(),
                         R"("AudioFrameLength":)" + std::to_string(1 + i % 2));
            const std::string request = "PUT /api/driver/d0001 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                        "application/json\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body;
            if (!link.Send(request) || !link.ReadAnswer())
                return;
            ++changes;
        }
    });
    std::string eight;
    for (int i = 0; i < 8; ++i)
        eight += web_test::SoakGet("/api/drivers");
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
        const int fd = web_test::ConnectSoakFrom("127.0.0." + std::to_string(20 + i % 4), folder.port);
        if (fd >= 0) {
            fds.push_back(fd);
            send(fd, eight.data(), eight.size(), MSG_NOSIGNAL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    uint64_t holding = 0;
    uint64_t kernelHolding = 0;
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        holding = std::max(holding, web_test::ResidentBytesOf(service->Pid()));
        kernelHolding = std::max(kernelHolding, KernelTcpBytes());
    }
    stop = true;
    changer.join();
    for (const int fd : fds)
        close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(after));
    const uint64_t later = web_test::ResidentBytesOf(service->Pid());
    std::printf(
        "memory: HTTP, %d drivers, %zu connections that read none, %d changes meanwhile: resident %.1f MB "
        "before, %.1f MB at most while they held, %.1f MB %d s after they closed; the kernel's TCP "
        "buffers %.1f MB before, %.1f MB at most while they held\n",
        drivers, fds.size(), changes, before / 1e6, holding / 1e6, later / 1e6, after, kernelBefore / 1e6,
        kernelHolding / 1e6);
    std::fflush(stdout);
    service->Term();
    return EndedWell(*service, folder) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s <quillon program> [--phases=answers,stops,resets,trickle,memory] "
                     "[--drivers=2000] [--runs=5] [--half-close=20] [--stop-rate=220000] "
                     "[--slow=12@220000,30@60000] [--slow-tls=30@150000] [--stop-slow=12@220000,12@60000] "
                     "[--stop-slow-tls=12@150000] [--stop-rounds=3] [--stop-after=3] [--resets=5] "
                     "[--reset-drivers=60] [--trickle=2048@8] [--trickle-buffer=4096] [--steady=60000] "
                     "[--memory-clients=64] "
                     "[--memory-drivers=3000] [--memory-after=20]\n",
                     argv[0]);
        return 2;
    }
    const std::filesystem::path program = std::filesystem::absolute(argv[1]);
    const Options options{argc, argv};
    const std::string phases = "," + options.Get("phases", "answers,stops,resets,trickle,memory") + ",";
    signal(SIGPIPE, SIG_IGN);

    int status = 0;
    const struct
    {
        const char* name;
        int (*run)(const std::filesystem::path&, const Options&);
    } all[] = {{"answers", AnswersPhase},
               {"stops", StopsPhase},
               {"resets", ResetsPhase},
               {"trickle", TricklePhase},
               {"memory", MemoryPhase}};
    for (const auto& phase : all) {
        if (phases.find(std::string(",") + phase.name + ",") == std::string::npos)
            continue;
        const int result = phase.run(program, options);
        if (result == 2)
            return 2;
        status = std::max(status, result);
    }
    return status;
}
