// The REST kill soak, run by hand: the service program under concurrent PUT and POST, stopped at a random
// moment of every round and started again, must keep every change it answered with 200.
//   rest_durability_soak <quillon program> [rounds = 60] [clients = 8] [stop = KILL | TERM]
// Each client owns its drivers: it creates new ones (POST, one request in seven) and changes its first one
// (PUT, "NestedId" counting up). After each restart the soak reads every driver and counts the answered
// changes it finds (kept) and those it does not (lost); a change is found when its driver exists, or holds
// that count or a later one. KILL stops the program with SIGKILL; TERM with SIGTERM, after which every
// request it read must also have been answered: a request sent and not answered must not be found (it was
// not read), and no answer may be cut off. Prints the counts and the p50 and p99 reply latency of the
// answered changes (with TERM also the longest stop); the exit status is 1 when an answered change was
// lost, a request went without a status, or a stopped program did not exit with 0.
#include "support/reserved_port.h"
#include "web/rest_storm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The program must be told its REST port: one out of other processes' reach.
uint16_t FreePort()
{
    return test_ports::ProcessPort(test_ports::Protocol::Tcp);
}

void WriteText(const stdfs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The service program in its own folder, its output drained by a thread of its own.
class Service
{
public:
    Service(const stdfs::path& folder, const std::string& opened)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        const std::string program = (folder / "quillon").string();
        _pid = fork();
        if (_pid == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            if (chdir(folder.c_str()) != 0) {
                _exit(126);
            }
            execl(program.c_str(), program.c_str(), "-v", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        _reader = std::thread([this, fd = fds[0], opened] {
            std::string line;
            char buffer[4096];
            for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
                if (n < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    break;
                }
                for (ssize_t i = 0; i < n; ++i) {
                    if (buffer[i] != '\n') {
                        line.push_back(buffer[i]);
                        continue;
                    }
                    if (line.find(opened) != std::string::npos) {
                        std::lock_guard lock(_mutex);
                        _opened = true;
                        _changed.notify_all();
                    }
                    line.clear();
                }
            }
            close(fd);
            std::lock_guard lock(_mutex);
            _ended = true;
            _changed.notify_all();
        });
    }
    ~Service() { Stop(SIGKILL); }

    bool WaitOpened()
    {
        std::unique_lock lock(_mutex);
        _changed.wait_for(lock, std::chrono::seconds(60), [&] { return _opened || _ended; });
        return _opened;
    }
    // The status waitpid gave; -1 when the program had ended before.
    int Stop(int signal)
    {
        int status = -1;
        if (_pid > 0) {
            kill(_pid, signal);
            while (waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
            }
            _pid = -1;
        }
        if (_reader.joinable()) {
            _reader.join();
        }
        return status;
    }
    pid_t Pid() const { return _pid; }

private:
    pid_t _pid = -1;
    std::thread _reader;
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _opened = false;
    bool _ended = false;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <quillon program> [rounds = 60] [clients = 8] [stop = KILL | TERM]\n",
                     argv[0]);
        return 2;
    }
    const stdfs::path program = stdfs::absolute(argv[1]);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 60;
    const int clientCount = argc > 3 ? std::atoi(argv[3]) : 8;
    const bool term = argc > 4 && std::string(argv[4]) == "TERM";
    signal(SIGPIPE, SIG_IGN);

    char pattern[] = "/tmp/quillon-durability-XXXXXX";
    const stdfs::path folder = mkdtemp(pattern);
    std::error_code ec;
    stdfs::create_hard_link(program, folder / "quillon", ec);
    if (ec) {
        stdfs::copy_file(program, folder / "quillon");
    }
    WriteText(folder / "quillon.log_settings.json", R"({"LogFolderPath":".","LogSegmentSize":0})");
    const uint16_t port = FreePort();
    stdfs::create_directories(folder / "storage" / "copy");
    WriteText(
        folder / "storage" / "AppConfig-AppConfig.json",
        R"({"key":"AppConfig","type":"AppConfig","value":{"Id":"QUILLON#0000D0D0","PeakAndSilenceAnalyzer":{},)"
        R"("RestServer":{"Addresses":["127.0.0.1"],)"
        R"("Enabled":true,"Port":)" +
            std::to_string(port) + R"(,"TLSEnabled":false},"HttpServer":{"Addresses":[],"Enabled":false}}})");
    const std::string opened = "RestListener opened at http://127.0.0.1:" + std::to_string(port);

    std::vector<web_test::StormClient> clients(static_cast<size_t>(clientCount));
    for (int i = 0; i < clientCount; ++i) {
        clients[static_cast<size_t>(i)].number = i;
    }
    std::mt19937 random(12345);
    web_test::StormCount count;
    int stopRounds = 0;
    int badExits = 0;
    double longestStopMs = 0;
    const auto began = Clock::now();
    for (int round = 0; round <= rounds; ++round) {
        Service service(folder, opened);
        if (!service.WaitOpened()) {
            std::fprintf(stderr, "round %d: the service did not open its listener (see %s)\n", round,
                         folder.c_str());
            return 2;
        }
        std::map<std::string, std::string> drivers;
        if (!web_test::ReadStoredDrivers(port, drivers)) {
            std::fprintf(stderr, "round %d: the driver list could not be read\n", round);
            return 2;
        }
        web_test::StormCheck(clients, drivers, term, count, [&](const std::string& what) {
            if (count.lost + count.withoutStatus <= 20) {
                std::fprintf(stderr, "round %d: %s\n", round, what.c_str());
            }
        });
        if (round == rounds) {
            service.Stop(SIGTERM);
            break;
        }
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (web_test::StormClient& client : clients) {
            threads.emplace_back(web_test::StormLoad, std::ref(client), port, std::cref(stop),
                                 static_cast<uint32_t>(random()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 700));
        const auto stopping = Clock::now();
        const int status = service.Stop(term ? SIGTERM : SIGKILL);
        longestStopMs = std::max(longestStopMs,
                                 std::chrono::duration<double, std::milli>(Clock::now() - stopping).count());
        if (term && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            ++badExits;
            std::fprintf(stderr, "round %d: the stopped program ended with status %d\n", round, status);
        }
        ++stopRounds;
        stop = true;
        for (auto& thread : threads) {
            thread.join();
        }
    }

    std::vector<double> latency;
    uint64_t puts = 0;
    uint64_t posts = 0;
    uint64_t refused = 0;
    for (const web_test::StormClient& client : clients) {
        latency.insert(latency.end(), client.latencyMs.begin(), client.latencyMs.end());
        puts += client.puts;
        posts += client.posts;
        refused += client.refused;
    }
    std::printf("rest_durability_soak: %d %s rounds, %d clients, %.0f s\n", stopRounds,
                term ? "SIGTERM" : "SIGKILL", clientCount,
                std::chrono::duration<double>(Clock::now() - began).count());
    std::printf("  answered 200: %llu (%llu PUT, %llu POST), other answers: %llu\n",
                static_cast<unsigned long long>(count.answered), static_cast<unsigned long long>(puts),
                static_cast<unsigned long long>(posts), static_cast<unsigned long long>(refused));
    std::printf("  kept %llu, lost %llu\n", static_cast<unsigned long long>(count.kept),
                static_cast<unsigned long long>(count.lost));
    if (term) {
        std::printf("  without a status %llu, not read %llu, bad exits %d, longest stop %.0f ms\n",
                    static_cast<unsigned long long>(count.withoutStatus),
                    static_cast<unsigned long long>(count.notRead), badExits, longestStopMs);
    }
    std::printf("  reply latency of the answered changes: p50 %.2f ms, p99 %.2f ms\n",
                web_test::StormPercentile(latency, 0.5), web_test::StormPercentile(latency, 0.99));
    stdfs::remove_all(folder, ec);
    return count.lost == 0 && count.withoutStatus == 0 && badExits == 0 ? 0 : 1;
}
