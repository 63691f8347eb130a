// The REST kill soak, run by hand: the service program under concurrent PUT and POST, killed with SIGKILL at
// a random moment of every round and started again, must keep every change it answered with 200.
//   rest_durability_soak <quillon program> [rounds = 60] [clients = 8]
// Each client owns its drivers: it creates new ones (POST, one request in seven) and changes its first one
// (PUT, "NestedId" counting up). After each restart the soak reads every driver and counts the answered
// changes it finds (kept) and those it does not (lost); a change is found when its driver exists, or holds
// that count or a later one. Prints the counts and the p50 and p99 reply latency of the answered changes;
// the exit status is 1 when an answered change was lost.
#include "common/json/json_value.h"
#include "common/text/text_convert.h"
#include "support/reserved_port.h"
#include "web/http_connection.h"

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

// A test-signal driver without subscribers: the cheapest driver the service starts (a meter it refuses).
std::string Generator(const std::string& id, uint64_t count)
{
    return R"({"DriverId":")" + id + R"(","NestedId":")" + std::to_string(count) +
           R"(","Type":"Generator","AudioFrameLength":1,)"
           R"("Format":{"CodecType":"PCM32Float","NumChans":2,"SampleFreq":48000}})";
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
    void Stop(int signal)
    {
        if (_pid > 0) {
            kill(_pid, signal);
            int status = 0;
            while (waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
            }
            _pid = -1;
        }
        if (_reader.joinable()) {
            _reader.join();
        }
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

// An answered change, waiting for the next start to be looked for.
struct Answered
{
    std::string id;
    uint64_t count = 0;  // 0: a creation, found when the driver exists
};

struct Client
{
    int number = 0;
    uint64_t nextCreate = 1;
    uint64_t count = 0;
    bool firstExists = false;
    std::vector<Answered> answered;
    std::vector<double> latencyMs;
    uint64_t puts = 0;
    uint64_t posts = 0;
    uint64_t refused = 0;  // answers other than 200

    std::string First() const { return "c" + std::to_string(number) + "_0"; }
};

void Load(Client& client, uint16_t port, const std::atomic<bool>& stop, uint32_t seed)
{
    web_test::HttpConnection http(port);
    std::mt19937 random(seed);
    while (!stop) {
        std::string id;
        std::string body;
        uint64_t count = 0;
        const bool create = !client.firstExists || random() % 7 == 0;
        if (!client.firstExists) {
            id = client.First();
            body = Generator(id, 0);
        } else if (create) {
            id = "c" + std::to_string(client.number) + "_" + std::to_string(client.nextCreate++);
            body = Generator(id, 0);
        } else {
            id = client.First();
            count = ++client.count;
            body = Generator(id, count);
        }
        const auto start = Clock::now();
        const web_test::HttpReply reply = create ? http.Request("POST", "/api/driver", body)
                                                 : http.Request("PUT", "/api/driver/" + id, body);
        const auto end = Clock::now();
        if (reply.status == 0) {
            return;  // the service is gone
        }
        if (reply.status != 200) {
            ++client.refused;
            if (create && reply.status == 409 && id == client.First()) {
                client.firstExists = true;  // made by a creation that was not answered
            }
            continue;
        }
        if (id == client.First()) {
            client.firstExists = true;
        }
        (create ? client.posts : client.puts)++;
        client.answered.push_back({id, count});
        client.latencyMs.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
}

// Every stored driver's "NestedId", by id; false when the list could not be read.
bool ReadDrivers(uint16_t port, std::map<std::string, std::string>& drivers)
{
    web_test::HttpConnection http(port, 60000);
    const web_test::HttpReply reply = http.Request("GET", "/api/drivers");
    JSON::Value list;
    if (reply.status != 200 || !JSON::Value::Parse(std::string_view(reply.body), list) ||
        list.Type() != JSON::ObjectType_t::Array) {
        return false;
    }
    for (size_t i = 0; i < list.ArraySize(); ++i) {
        const JSON::Value& driver = list[static_cast<unsigned long>(i)];
        const std::wstring id = driver.TryGet<std::wstring>(L"DriverId", std::wstring());
        const std::wstring nested = driver.TryGet<std::wstring>(L"NestedId", std::wstring());
        drivers[text::UTF16_UTF8(id)] = text::UTF16_UTF8(nested);
    }
    return true;
}

double Percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    const size_t at =
        std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <quillon program> [rounds = 60] [clients = 8]\n", argv[0]);
        return 2;
    }
    const stdfs::path program = stdfs::absolute(argv[1]);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 60;
    const int clientCount = argc > 3 ? std::atoi(argv[3]) : 8;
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

    std::vector<Client> clients(static_cast<size_t>(clientCount));
    for (int i = 0; i < clientCount; ++i) {
        clients[static_cast<size_t>(i)].number = i;
    }
    std::mt19937 random(12345);
    uint64_t answered = 0;
    uint64_t kept = 0;
    uint64_t lost = 0;
    int killRounds = 0;
    const auto began = Clock::now();
    for (int round = 0; round <= rounds; ++round) {
        Service service(folder, opened);
        if (!service.WaitOpened()) {
            std::fprintf(stderr, "round %d: the service did not open its listener (see %s)\n", round,
                         folder.c_str());
            return 2;
        }
        std::map<std::string, std::string> drivers;
        if (!ReadDrivers(port, drivers)) {
            std::fprintf(stderr, "round %d: the driver list could not be read\n", round);
            return 2;
        }
        for (Client& client : clients) {
            for (const Answered& change : client.answered) {
                const auto found = drivers.find(change.id);
                const bool there =
                    found != drivers.end() &&
                    (change.count == 0 || std::strtoull(found->second.c_str(), nullptr, 10) >= change.count);
                ++answered;
                ++(there ? kept : lost);
                if (!there && lost <= 20) {
                    std::fprintf(stderr, "round %d: lost %s (%llu)\n", round, change.id.c_str(),
                                 static_cast<unsigned long long>(change.count));
                }
            }
            client.answered.clear();
            client.firstExists = drivers.count(client.First()) != 0;
        }
        if (round == rounds) {
            service.Stop(SIGTERM);
            break;
        }
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (Client& client : clients) {
            threads.emplace_back(Load, std::ref(client), port, std::cref(stop),
                                 static_cast<uint32_t>(random()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 700));
        service.Stop(SIGKILL);
        ++killRounds;
        stop = true;
        for (auto& thread : threads) {
            thread.join();
        }
    }

    std::vector<double> latency;
    uint64_t puts = 0;
    uint64_t posts = 0;
    uint64_t refused = 0;
    for (const Client& client : clients) {
        latency.insert(latency.end(), client.latencyMs.begin(), client.latencyMs.end());
        puts += client.puts;
        posts += client.posts;
        refused += client.refused;
    }
    std::printf("rest_durability_soak: %d kill rounds, %d clients, %.0f s\n", killRounds, clientCount,
                std::chrono::duration<double>(Clock::now() - began).count());
    std::printf("  answered 200: %llu (%llu PUT, %llu POST), other answers: %llu\n",
                static_cast<unsigned long long>(answered), static_cast<unsigned long long>(puts),
                static_cast<unsigned long long>(posts), static_cast<unsigned long long>(refused));
    std::printf("  kept %llu, lost %llu\n", static_cast<unsigned long long>(kept),
                static_cast<unsigned long long>(lost));
    std::printf("  reply latency of the answered changes: p50 %.2f ms, p99 %.2f ms\n",
                Percentile(latency, 0.5), Percentile(latency, 0.99));
    stdfs::remove_all(folder, ec);
    return lost == 0 ? 0 : 1;
}
