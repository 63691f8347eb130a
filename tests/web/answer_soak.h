// tests/web/answer_soak.h
// The service program with a long driver list (2,000 stored drivers answer GET "/api/drivers" with about
// 430 kB) and clients that take their answers in the ways that used to cut them off: a half-close right
// after the request, a stop while answers are on their way, and a slow reader with pipelined changes and
// reads. The long-answer soak and its short form in the web tests share them; no test framework.
#pragma once

#include "common/text/text_convert.h"
#include "service/program_runner.h"
#include "storage/storage_file_names.h"
#include "web/answer_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace web_test {

namespace soakfs = std::filesystem;

// A test-signal driver without subscribers, the cheapest one the service starts.
inline std::string SoakDriver(const std::string& id)
{
    return R"({"DriverId":")" + id +
           R"(","Type":"Generator","AudioFrameLength":1,"Format":{"CodecType":"PCM32Float","NumChans":2,)"
           R"("SampleFreq":48000}})";
}

inline void WriteSoakFile(const soakfs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

inline void SeedSoakValue(const soakfs::path& folder, const std::wstring& type, const std::string& key,
                          const std::string& valueJson)
{
    const std::wstring file = Storage::MakeValueFileName(type, text::UTF8_UTF16(key));
    WriteSoakFile(folder / "storage" / text::UTF16_UTF8(file), R"({"key":")" + key + R"(","type":")" +
                                                                   text::UTF16_UTF8(type) + R"(","value":)" +
                                                                   valueJson + "}");
}

// Makes the program's working folder: the program, log settings (records up to logLevel), the REST
// listener on 127.0.0.1 at port (HTTPS when tls, with certificate files made by openssl), no auxiliary
// server, and drivers "d0001" on. False when a file could not be made.
inline bool PrepareSoakFolder(const soakfs::path& folder, const soakfs::path& program, uint16_t port,
                              bool tls, int drivers, int logLevel = 2)
{
    std::error_code ec;
    soakfs::create_directories(folder / "storage" / "copy", ec);
    soakfs::create_hard_link(program, folder / "quillon", ec);
    if (ec && !soakfs::copy_file(program, folder / "quillon", ec))
        return false;
    WriteSoakFile(folder / "quillon.log_settings.json",
                  R"({"LogFolderPath":".","LogSegmentSize":0,"LoggingLevel":)" + std::to_string(logLevel) +
                      "}");
    SeedSoakValue(
        folder, L"AppConfig", "AppConfig",
        R"({"Id":"QUILLON#0000D0D0","PeakAndSilenceAnalyzer":{},"RestServer":{"Addresses":["127.0.0.1"],)"
        R"("Enabled":true,"Port":)" +
            std::to_string(port) + R"(,"TLSEnabled":)" + (tls ? "true" : "false") +
            R"(},"HttpServer":{"Addresses":[],"Enabled":false}})");
    for (int i = 1; i <= drivers; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "d%04d", i);
        SeedSoakValue(folder, L"DriverConfig", id, SoakDriver(id));
    }
    if (!tls)
        return true;
    const soakfs::path certs = folder / "certs" / "rest";
    soakfs::create_directories(certs, ec);
    const std::string command =
        "cd '" + certs.string() +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
        "/CN=127.0.0.1 "
        "-keyout - -out - >server.pem 2>/dev/null && chmod 600 server.pem && openssl genpkey -genparam "
        "-algorithm DH -pkeyopt dh_param:ffdhe4096 -out dh4096.pem 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

// The program running in its folder with its REST listener open.
class SoakProgram
{
public:
    SoakProgram(const soakfs::path& folder, uint16_t port, bool tls)
        : port(port), mode(tls ? LinkMode::Tls : LinkMode::Plain), _program(folder / "quillon", folder)
    {
        const std::string opened = std::string("RestListener opened at ") + (tls ? "https" : "http") +
                                   "://127.0.0.1:" + std::to_string(port);
        _open = _program.Started() && _program.WaitFor(opened, std::chrono::seconds(60));
    }
    bool Open() const { return _open; }
    // Asks the program to stop, as the service manager does.
    void Term() { kill(_program.Pid(), SIGTERM); }
    pid_t Pid() const { return _program.Pid(); }
    // Waits until the output holds the text.
    bool WaitFor(const std::string& text, std::chrono::milliseconds limit)
    {
        return _program.WaitFor(text, limit);
    }
    // Waits for the end of a program asked to stop; false when it did not end well in time.
    bool Ended(std::chrono::seconds limit)
    {
        const bool ended = _program.WaitFor("Application ended OK", limit);
        _program.Stop();
        return ended;
    }
    std::string Output() { return _program.Output(); }

    const uint16_t port;
    const LinkMode mode;

private:
    service_test::RunningProgram _program;
    bool _open = false;
};

inline std::string SoakGet(const std::string& target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// What the clients got of the answers they asked for.
struct AnswerTally
{
    uint64_t asked = 0;
    uint64_t whole = 0;       // 200 with every byte
    uint64_t cut = 0;         // begun and not ended
    uint64_t unanswered = 0;  // no byte of it came
    // Whole, 503 "Service is stopping": a request the listener carried out while the service stopped, once
    // the brain had stopped and before the listener read no more; refused, so nothing was changed unanswered.
    uint64_t stopping = 0;
    uint64_t other = 0;       // whole, with another status
    std::string otherStatus;  // the last of those

    void Add(std::string stream, uint64_t askedHere)
    {
        asked += askedHere;
        uint64_t got = 0;
        for (const LinkAnswer& answer : TakeAnswers(stream)) {
            ++got;
            if (answer.status == "HTTP/1.1 200 OK") {
                ++whole;
            } else if (answer.status == "HTTP/1.1 503 Service Unavailable" &&
                       answer.body.find("\"Service is stopping\"") != std::string::npos) {
                ++stopping;
            } else {
                ++other;
                otherStatus = answer.status + " " + answer.body.substr(0, 200);
            }
        }
        if (!stream.empty()) {
            ++cut;
            ++got;
        }
        unanswered += askedHere > got ? askedHere - got : 0;
    }
};

// One client asks for the driver list on a kept-alive connection and ends its side right after sending,
// as `nc -N` does, then reads to the end.
inline void HalfCloseRound(uint16_t port, LinkMode mode, AnswerTally& tally)
{
    AnswerLink link(port, mode, 0, 30);
    if (!link.Connected() || !link.Send(SoakGet("/api/drivers"))) {
        tally.Add({}, 1);
        return;
    }
    link.EndSending();
    tally.Add(link.ReadToEnd(), 1);
}

// Clients that each ask for the driver list `each` times in one write; the program is asked to stop as the
// first answer's bytes arrive, and every client reads on at bytesPerSecond (0: at once). Answers to
// requests the program read before the stop must arrive whole; the rest are never answered. The seconds
// from the stop until the last connection ended go to lasted.
inline void StopRound(SoakProgram& program, int clients, int each, uint64_t bytesPerSecond,
                      AnswerTally& tally, double& lasted)
{
    std::string requests;
    for (int i = 0; i < each; ++i)
        requests += SoakGet("/api/drivers");
    std::vector<std::unique_ptr<AnswerLink>> links;
    for (int c = 0; c < clients; ++c) {
        links.push_back(std::make_unique<AnswerLink>(program.port, program.mode, 0, 30));
        links.back()->Send(requests);
    }
    links.front()->ReadSome();
    program.Term();
    const auto termed = std::chrono::steady_clock::now();
    std::vector<std::string> streams(links.size());
    std::vector<std::thread> readers;
    for (size_t c = 0; c < links.size(); ++c)
        readers.emplace_back([&, c] { streams[c] = links[c]->ReadToEnd(bytesPerSecond); });
    for (auto& reader : readers)
        reader.join();
    lasted = std::chrono::duration<double>(std::chrono::steady_clock::now() - termed).count();
    for (auto& stream : streams)
        tally.Add(std::move(stream), static_cast<uint64_t>(each));
}

struct SlowReaderTally
{
    int posts = 0;
    int postsAnswered = 0;     // with 200
    int postsCarriedOut = -1;  // drivers found afterwards; -1 when the list could not be read
    int reads = 0;
    int readsAnswered = 0;  // whole, with 200
    bool cut = false;       // an answer began and did not end
    bool ended = false;     // the connection ended, between answers, before the last one
    double seconds = 0;
    double afterStop = -1;  // from the stop to the end of the connection
};

// The number of drivers in the list whose id begins with prefix; -1 when the list could not be read.
inline int CountDrivers(uint16_t port, LinkMode mode, const std::string& prefix)
{
    AnswerLink link(port, mode, 0, 30);
    if (!link.Connected() || !link.Send(SoakGet("/api/drivers")))
        return -1;
    const auto answer = link.ReadAnswer();
    if (!answer || answer->status != "HTTP/1.1 200 OK")
        return -1;
    const std::string needle = R"("DriverId":")" + prefix;
    int count = 0;
    for (size_t at = answer->body.find(needle); at != std::string::npos;
         at = answer->body.find(needle, at + 1))
        ++count;
    return count;
}

// One client pipelines `groups` times a POST of a new driver (ids prefix + number) and three reads of the
// driver list, and reads its answers steadily at bytesPerSecond. Every POST the program carried out must
// be answered. With stop, the client calls it once it has read for stopAfter, and reads on until the
// connection ends; the caller then counts the drivers carried out, at the program's next start.
inline SlowReaderTally SlowReader(uint16_t port, LinkMode mode, int groups, uint64_t bytesPerSecond,
                                  const std::string& prefix, const std::function<void()>& stop = {},
                                  std::chrono::milliseconds stopAfter = {})
{
    SlowReaderTally tally;
    std::string requests;
    for (int g = 0; g < groups; ++g) {
        const std::string body = SoakDriver(prefix + std::to_string(g));
        requests += "POST /api/driver HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
        for (int r = 0; r < 3; ++r)
            requests += SoakGet("/api/drivers");
    }
    tally.posts = groups;
    tally.reads = groups * 3;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point stopped;
    {
        AnswerLink link(port, mode, 0, 30);
        link.Send(requests);
        for (int i = 0; i < groups * 4; ++i) {
            if (stop && stopped == std::chrono::steady_clock::time_point{} &&
                std::chrono::steady_clock::now() - start >= stopAfter) {
                stop();
                stopped = std::chrono::steady_clock::now();
            }
            const auto answer = link.ReadAnswer(bytesPerSecond);
            if (!answer) {
                (link.Pending() > 0 ? tally.cut : tally.ended) = true;
                break;
            }
            const bool ok = answer->status == "HTTP/1.1 200 OK";
            (i % 4 == 0 ? tally.postsAnswered : tally.readsAnswered) += ok ? 1 : 0;
        }
    }
    const auto end = std::chrono::steady_clock::now();
    tally.seconds = std::chrono::duration<double>(end - start).count();
    if (stop) {
        if (stopped != std::chrono::steady_clock::time_point{})
            tally.afterStop = std::chrono::duration<double>(end - stopped).count();
    } else {
        tally.postsCarriedOut = CountDrivers(port, mode, prefix);
    }
    return tally;
}

// What a client got of the driver list it asked for before a message whose body went on coming.
struct ResetTally
{
    uint64_t expected = 0;  // the list's Content-Length; 0 when its head did not come
    uint64_t received = 0;  // bytes of the list's body that came
    bool whole = false;
    LinkEnd end = LinkEnd::Open;
    bool clean = false;  // a plain end, over TLS after the session's close_notify
};

// One client with a 2 KiB receive buffer asks for the driver list and, once its first bytes came, sends a
// POST whose body goes on coming: one over the size limits ("Content-Length: 2000000"), or, with stop, one
// still arriving when the program is asked to stop; it goes on sending for a second, then reads to the
// end.
inline ResetTally ResetRound(SoakProgram& program, bool stop)
{
    ResetTally tally;
    AnswerLink link(program.port, program.mode, 2048, 30);
    const std::string head =
        "POST /api/driver HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::string(stop ? "100000" : "2000000") + "\r\n\r\n";
    // The list has been handed over when the message comes.
    if (!link.Connected() || !link.Send(SoakGet("/api/drivers")) || !link.ReadSome() ||
        !link.Send(head + std::string(32 * 1024, ' ')))
        return tally;
    if (stop)
        program.Term();
    // The body goes on coming for a second, by when the program has ended the connection or stopped.
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        link.Send(std::string(1024, ' '));
    }
    std::string stream = link.ReadToEnd();
    tally.end = link.End();
    tally.clean = link.EndedCleanly();
    const size_t headEnd = stream.find("\r\n\r\n");
    const size_t field = stream.find("Content-Length: ");
    if (headEnd == std::string::npos || field == std::string::npos || field > headEnd)
        return tally;
    tally.expected = std::stoull(stream.substr(field + 16));
    tally.received = std::min<uint64_t>(stream.size() - headEnd - 4, tally.expected);
    tally.whole = TakeAnswers(stream).size() == 1 && stream.empty();
    return tally;
}

// The resident memory of a process in bytes; 0 when it cannot be read.
inline uint64_t ResidentBytesOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return 0;
}

// A plain TCP connection to 127.0.0.1 from a source address of the loopback; -1 when it failed.
inline int ConnectSoakFrom(const std::string& source, uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    const int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace web_test
