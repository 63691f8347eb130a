// tests/web/http_server_test.cpp
// The server wrapper on 127.0.0.1 against curl, openssl s_client and a raw socket client.
#include "common/debug_log.h"
#include "common/environment.h"
#include "common/file_fixtures.h"
#include "common/text/text_convert.h"
#include "core/core_test_support.h"
#include "media/wave_test_support.h"
#include "net/flood_clients.h"
#include "runtime/test_support.h"
#include "web/http_listener_event.h"
#include "web/http_server.h"
#include "web/listener_setup.h"
#include "web/listener_sockets.h"
#include "web/rest_router.h"
#include "web/rest_service.h"
#include "web/test_port.h"

#include <boost/system/system_error.hpp>
#include <restinio/exception.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Server = Web::Restinio::HttpServer<Web::Restinio::Router>;
using file_fixtures::TempFolder;
using wave_test::RunCommand;
using Web::Restinio::HttpMethod;
using web_test::Port;
using web_test::WaitServerConnections;

// Answers of "/big" made so far.
std::atomic<int> g_bigAnswers{0};
constexpr size_t kBigAnswer = 1024 * 1024;

class HelloRouter : public Web::Restinio::Router
{
public:
    HelloRouter() : Router(false)
    {
        Add(HttpMethod::Get, "/hello", [this](auto req, auto) { return Reply(req, 200, "hello"); });
        // A large answer of its own each time, as a changing driver list is.
        Add(HttpMethod::Get, "/big", [this](auto req, auto) {
            const int number = ++g_bigAnswers;
            return Reply(req, 200, std::string(kBigAnswer, static_cast<char>('a' + number % 26)));
        });
        Add(HttpMethod::Post, "/size",
            [this](auto req, auto) { return Reply(req, 200, std::to_string(req->Body().size())); });
        // As the REST routes do with a body: parse it.
        Add(HttpMethod::Put, "/json", [this](auto req, auto) {
            return Reply(req, 200,
                         Web::Restinio::ExtractJsonValue(req).Type() == JSON::ObjectType_t::Object ? "object"
                                                                                                   : "other");
        });
    }
};

// Connects fd to the port on 127.0.0.1; true once connected.
bool ConnectToLoopback(int fd, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
}

// A plain HTTP/1.1 client on one connection.
class RawClient
{
public:
    explicit RawClient(uint16_t port, const char* source = nullptr)
    {
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        if (source != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, source, &local.sin_addr);
            const int one = 1;  // the port comes with the connect, as in nettest::ConnectFrom
            setsockopt(_fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
            bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        }
        timeval timeout{10, 0};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        setsockopt(_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        if (!ConnectToLoopback(_fd, port))
            ADD_FAILURE() << "cannot connect to " << port;
    }
    ~RawClient() { close(_fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Sends as much as the server takes; it may close the connection half-way.
    void Send(const std::string& data)
    {
        for (size_t at = 0; at < data.size();) {
            const ssize_t n = send(_fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            at += static_cast<size_t>(n);
        }
    }
    // The body of one whole response, or "closed" when the connection ended before one came.
    std::string Response()
    {
        for (;;) {
            const size_t headEnd = _buffer.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                const size_t at = _buffer.find("Content-Length: ");
                const size_t length = at < headEnd ? std::stoul(_buffer.substr(at + 16)) : 0;
                if (_buffer.size() >= headEnd + 4 + length) {
                    std::string body = _buffer.substr(headEnd + 4, length);
                    _buffer.erase(0, headEnd + 4 + length);
                    return body;
                }
            }
            char chunk[4096];
            const ssize_t n = recv(_fd, chunk, sizeof(chunk), 0);
            if (n <= 0)
                return _buffer.empty() ? "closed" : "partial: " + _buffer;
            _buffer.append(chunk, static_cast<size_t>(n));
        }
    }
    // Everything that comes until the server closes the connection.
    std::string ReadToEnd()
    {
        char chunk[4096];
        for (ssize_t n; (n = recv(_fd, chunk, sizeof(chunk), 0)) > 0;)
            _buffer.append(chunk, static_cast<size_t>(n));
        return std::exchange(_buffer, {});
    }
    std::string Get(const std::string& target, const std::string& fields = "")
    {
        Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n");
        return Response();
    }
    uint16_t LocalPort() const
    {
        sockaddr_in a{};
        socklen_t size = sizeof(a);
        getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &size);
        return ntohs(a.sin_port);
    }

private:
    int _fd = -1;
    std::string _buffer;
};

// The owners report listener states to the brain under this id.
static_assert(Sync::HttpListenerStateChangedEvent::kId == 11);

// A listener's port: its settings hold 0, and the test reads back the port it bound, which no other
// process can take meanwhile.
struct Bound
{
    uint16_t number = 0;
};

// What the server's callbacks reported, per port.
class Listeners
{
public:
    void Attach(Web::Restinio::HttpServerBase& server, std::wstring expected = L"127.0.0.1")
    {
        server.OnListenerOpened = [this, expected](const std::wstring& address, uint16_t port, bool) {
            EXPECT_EQ(address, expected);
            _Count(_opened, port);
        };
        server.OnListenerFailed = [this](const std::wstring&, uint16_t port, bool, std::exception_ptr error) {
            EXPECT_TRUE(error);
            _Count(_failed, port);
        };
    }
    int Opened(uint16_t port) { return _Get(_opened, port); }
    int Failed(uint16_t port) { return _Get(_failed, port); }
    // Starts the server and waits up to 10 s until the listeners with an entry in bound have opened; each
    // entry then holds the port its listener bound (the entry of index i is the listener of index i).
    bool Start(Web::Restinio::HttpServerBase& server, std::initializer_list<Bound*> bound)
    {
        server.Start();
        std::unique_lock lock(_mutex);
        for (size_t i = 0; i < bound.size(); ++i) {
            Bound* entry = bound.begin()[i];
            if (entry == nullptr)
                continue;
            const bool opened = _changed.wait_for(lock, std::chrono::seconds(10), [&] {
                entry->number = server.BoundPort(i);
                return entry->number != 0 && _opened[entry->number] > 0;
            });
            if (!opened) {
                ADD_FAILURE() << "listener " << i << " did not open within 10 s";
                return false;
            }
        }
        return true;
    }
    // Waits up to 10 s until the port's count in opened or failed reaches count.
    bool WaitOpened(uint16_t port, int count = 1) { return _Wait(_opened, port, count); }
    bool WaitFailed(uint16_t port, int count) { return _Wait(_failed, port, count); }

private:
    void _Count(std::map<uint16_t, int>& counts, uint16_t port)
    {
        std::lock_guard lock(_mutex);
        ++counts[port];
        _changed.notify_all();
    }
    int _Get(std::map<uint16_t, int>& counts, uint16_t port)
    {
        std::lock_guard lock(_mutex);
        return counts[port];
    }
    bool _Wait(std::map<uint16_t, int>& counts, uint16_t port, int count)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(10), [&] { return counts[port] >= count; });
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    std::map<uint16_t, int> _opened;
    std::map<uint16_t, int> _failed;
};

Server::Settings Plain(uint16_t port)
{
    return Server::Settings{
        "127.0.0.1", port, std::make_unique<HelloRouter>(), Environment()->DebugLog(), {}};
}

std::string Curl(const std::string& arguments, int* status = nullptr)
{
    return RunCommand("curl -s --max-time 10 " + arguments + " 2>&1", status);
}

// Certificates made once for every test: "server.pem" holds the certificate and its key in one file,
// "encrypted.pem" the same with the key encrypted under the default pass phrase.
class WebHttpsServer : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        _folder = new TempFolder();
        const std::string dir = _folder->Path().string();
        const std::string req = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -days 2 "
                                "-subj /CN=127.0.0.1 -out ";
        int status = -1;
        const std::string commands[] = {
            req + "cert.pem -nodes -keyout key.pem && cat cert.pem key.pem > server.pem",
            req +
                "ecert.pem -passout pass:mirtleb -keyout ekey.pem && cat ecert.pem ekey.pem > encrypted.pem",
            "openssl genpkey -genparam -algorithm DH -pkeyopt dh_param:ffdhe4096 -out dh4096.pem",
        };
        std::string all = "cd " + dir;
        for (const auto& command : commands)
            all += " && " + command;
        RunCommand("(" + all + ") 2>&1", &status);
        _made = status == 0;
    }
    static void TearDownTestSuite()
    {
        delete _folder;
        _folder = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(_made) << "openssl could not make the test certificates"; }

    static Web::Restinio::TlsSettings Tls(const std::string& pem, const std::string& dh = "dh4096.pem")
    {
        Web::Restinio::TlsSettings tls;
        tls.CertificateChainFile = tls.PrivateKeyFile = (*_folder / pem).string();
        tls.DhParamsFile = (*_folder / dh).string();
        return tls;
    }
    static Server::Settings Https(uint16_t port, const std::string& pem)
    {
        auto settings = Plain(port);
        settings.Tls = Tls(pem);
        return settings;
    }

    static inline TempFolder* _folder = nullptr;
    static inline bool _made = false;
};

TEST_F(WebHttpsServer, ServesHttpAndTls13OnlyHttps)
{
    core_test::ProcessLog log;
    Bound http, https, encrypted;
    std::vector<Server::Settings> settings;
    settings.push_back(Plain(0));
    settings.push_back(Https(0, "server.pem"));
    settings.push_back(Https(0, "encrypted.pem"));
    Server server(10, settings);
    ASSERT_EQ(server.Listeners().size(), 3u);
    EXPECT_TRUE(server.Listeners()[1].Tls);
    Listeners listeners;
    listeners.Attach(server);
    ASSERT_TRUE(listeners.Start(server, {&http, &https, &encrypted}));

    const std::string host = "127.0.0.1:";
    EXPECT_EQ(Curl("http://" + host + std::to_string(http.number) + "/hello"), "hello");
    for (const uint16_t port : {https.number, encrypted.number}) {
        const std::string address = host + std::to_string(port);
        EXPECT_EQ(Curl("-k -D - https://" + address + "/hello").find("HTTP/1.1 200 OK\r\n"), 0u);
        int status = -1;
        RunCommand("openssl s_client -connect " + address + " -tls1_3 </dev/null >/dev/null 2>&1", &status);
        EXPECT_EQ(status, 0) << "TLS 1.3 handshake";
        RunCommand("openssl s_client -connect " + address + " -tls1_2 </dev/null >/dev/null 2>&1", &status);
        EXPECT_NE(status, 0) << "TLS 1.2 handshake";
    }
    EXPECT_TRUE(log.WaitFor(L"RestListener opened at http://127.0.0.1:" + std::to_wstring(http.number)));
    EXPECT_TRUE(log.WaitFor(L"RestListener opened at https://127.0.0.1:" + std::to_wstring(https.number)));

    // The watch thread waits out its 30 s; Stop must not.
    const auto start = std::chrono::steady_clock::now();
    server.Stop(Web::Restinio::abort_app_in_error_callback_t{});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    int status = 0;
    Curl("http://" + host + std::to_string(http.number) + "/hello", &status);
    EXPECT_NE(status, 0) << "still answering after Stop";
}

TEST_F(WebHttpsServer, RefusesMissingFilesAndWrongPassPhrase)
{
    core_test::ProcessLog log;
    {
        std::vector<Server::Settings> settings;
        settings.push_back(Plain(0));
        settings.back().Tls = Tls("server.pem", "missing-dh.pem");
        EXPECT_THROW(Server(10, settings), boost::system::system_error);
        const std::wstring line = L"SSL cert file does not exist: " + _folder->Wide("missing-dh.pem");
        EXPECT_EQ(log.Containing(line).size(), 1u);
        EXPECT_EQ(log.Containing(L"SSL cert file does not exist: ").size(), 1u) << "only the missing file";
    }
    {
        std::vector<Server::Settings> settings;
        settings.push_back(Plain(0));
        settings.back().Tls = Tls("encrypted.pem");
        settings.back().Tls->PassPhrase = "not the phrase";
        EXPECT_THROW(Server(10, settings), boost::system::system_error);
        EXPECT_TRUE(log.Containing(L"not the phrase").empty());
    }
}

TEST(WebHttpServer, ReopensFailedListenersWhileOthersServe)
{
    core_test::ProcessLog log;
    Port held(true), heldThroughout(true);
    Bound free;
    std::vector<Server::Settings> settings;
    settings.push_back(Plain(held.number));
    settings.push_back(Plain(0));
    settings.push_back(Plain(heldThroughout.number));
    Server server(2, settings, std::chrono::seconds(1));
    Listeners listeners;
    listeners.Attach(server);

    ASSERT_TRUE(listeners.Start(server, {nullptr, &free}));
    ASSERT_TRUE(listeners.WaitFailed(held.number, 2)) << "no retry";
    EXPECT_TRUE(log.WaitFor(L"failed to start server on 127.0.0.1:" + std::to_wstring(held.number)));
    RawClient client(free.number);
    EXPECT_EQ(client.Get("/hello"), "hello");

    held.Release();
    ASSERT_TRUE(listeners.WaitOpened(held.number));
    EXPECT_EQ(RawClient(held.number).Get("/hello"), "hello");
    // Two more rounds of the watch thread pass without opening it again.
    const int rounds = listeners.Failed(heldThroughout.number);
    ASSERT_TRUE(listeners.WaitFailed(heldThroughout.number, rounds + 2));
    EXPECT_EQ(client.Get("/hello"), "hello");
    server.Stop([](const std::exception_ptr&) { ADD_FAILURE() << "close failed"; });

    EXPECT_EQ(listeners.Opened(held.number), 1);
    EXPECT_EQ(listeners.Opened(free.number), 1);
    EXPECT_EQ(listeners.Failed(free.number), 0);
    EXPECT_EQ(
        log.Containing(L"RestListener opened at http://127.0.0.1:" + std::to_wstring(held.number)).size(),
        1u);
}

TEST(WebHttpServer, OverLimitRequestsCloseOnlyTheirConnection)
{
    Bound port;
    std::vector<Server::Settings> settings;
    settings.push_back(Plain(0));
    Server server(2, settings);
    Listeners listeners;
    listeners.Attach(server);
    ASSERT_TRUE(listeners.Start(server, {&port}));

    RawClient keeper(port.number);
    EXPECT_EQ(keeper.Get("/hello"), "hello");
    std::string manyFields;
    for (int i = 0; i < 101; ++i)
        manyFields += "X-F" + std::to_string(i) + ": v\r\n";
    const std::string body(1024 * 1024 + 1, 'b');
    const struct
    {
        const char* what;
        std::string request;
    } cases[] = {
        {"body", "POST /size HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body},
        {"url", "GET /hello?" + std::string(8 * 1024, 'u') + " HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"field count", "GET /hello HTTP/1.1\r\nHost: h\r\n" + manyFields + "\r\n"},
        {"field value",
         "GET /hello HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(9 * 1024, 'v') + "\r\n\r\n"},
    };
    for (const auto& c : cases) {
        RawClient client(port.number);
        client.Send(c.request);
        EXPECT_EQ(client.Response(), "closed") << c.what;
        EXPECT_EQ(keeper.Get("/hello"), "hello") << "after " << c.what;
    }
    // Just within the limits.
    RawClient client(port.number);
    const std::string largest(1024 * 1024, 'b');
    client.Send("POST /size HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(largest.size()) +
                "\r\n\r\n" + largest);
    EXPECT_EQ(client.Response(), std::to_string(largest.size()));
    server.Stop(Web::Restinio::abort_app_in_error_callback_t{});
}

// The server's end of the connection whose client sits at clientPort: the server runs in this process.
int ServerSideSocket(uint16_t clientPort)
{
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_in peer{};
        socklen_t size = sizeof(peer);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == clientPort)
            return fd;
    }
    return -1;
}

TEST(WebHttpServer, AcceptedConnectionsSendWithoutDelay)
{
    // A reply that leaves in several segments (large lists over TLS) must not wait for the client's
    // delayed acknowledgement: about 40 ms per request before the option was set.
    Bound port;
    std::vector<Server::Settings> settings;
    settings.push_back(Plain(0));
    Server server(1, settings);
    Listeners listeners;
    listeners.Attach(server);
    ASSERT_TRUE(listeners.Start(server, {&port}));

    RawClient client(port.number);
    ASSERT_EQ(client.Get("/hello"), "hello");
    const int fd = ServerSideSocket(client.LocalPort());
    ASSERT_GE(fd, 0);
    int noDelay = 0;
    socklen_t size = sizeof(noDelay);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0);
    server.Stop(Web::Restinio::abort_app_in_error_callback_t{});
}

TEST(WebHttpServer, StartsAndStopsWithoutListeners)
{
    std::vector<Server::Settings> none;
    Server server(1, none);
    server.Start();
    server.Stop(Web::Restinio::abort_app_in_error_callback_t{});
    server.Stop(Web::Restinio::abort_app_in_error_callback_t{});  // nothing left to do
}

TEST(WebHttpServer, RefusesEmptyPoolAndSurvivesStopBeforeStart)
{
    std::vector<Server::Settings> none;
    try {
        Server server(0, none);
        ADD_FAILURE() << "no exception";
    } catch (const restinio::exception_t& e) {
        EXPECT_STREQ(e.what(), "pool_size can't be 0");
    }
    std::vector<Server::Settings> one;
    one.push_back(Plain(0));
    Server server(1, one);
    server.Stop(Web::Restinio::abort_app_in_error_callback_t{});
}

// Destroying a running server stops it on the way; a second Start is refused before it touches anything.
TEST(WebHttpServer, DestructorStopsARunningServer)
{
    Bound port;
    Listeners listeners;
    {
        std::vector<Server::Settings> settings;
        settings.push_back(Plain(0));
        Server server(2, settings);
        listeners.Attach(server);
        ASSERT_TRUE(listeners.Start(server, {&port}));
        EXPECT_THROW(server.Start(), restinio::exception_t);
        RawClient client(port.number);
        EXPECT_EQ(client.Get("/hello"), "hello");
    }
    EXPECT_EQ(listeners.Opened(port.number), 1) << "a second Start opened it again";
    int status = 0;
    Curl("http://127.0.0.1:" + std::to_string(port.number) + "/hello", &status);
    EXPECT_NE(status, 0) << "still answering";
}

// A stop while connections keep arriving: each accept re-arms on a pool thread, and no close may meet one.
TEST(WebHttpServer, StopsWhileConnectionsArrive)
{
    for (int round = 0; round < 10; ++round) {
        Bound port;
        std::vector<Server::Settings> settings;
        settings.push_back(Plain(0));
        Server server(8, settings);
        Listeners listeners;
        listeners.Attach(server);
        ASSERT_TRUE(listeners.Start(server, {&port}));

        std::atomic<int> connected{0};
        std::atomic<bool> done{false};
        const auto connects = [&port] {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            const bool made = ConnectToLoopback(fd, port.number);
            close(fd);
            return made;
        };
        std::thread connector([&] {
            while (!done) {
                if (connects())
                    ++connected;
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (connected < 20 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_GE(connected, 20) << "the server took too few connections before the stop";
        server.Stop([](const std::exception_ptr&) { ADD_FAILURE() << "close failed"; });
        done = true;
        connector.join();
        EXPECT_FALSE(connects()) << "still accepting after Stop";
    }
}

// ---- What one client may hold ----

constexpr std::chrono::milliseconds kTestFirstRequest = 2s;

Web::Restinio::ConnectionLimits TestLimits()
{
    Web::Restinio::ConnectionLimits limits;
    limits.FirstRequest = kTestFirstRequest;
    return limits;
}

// Waits until the process holds at most count descriptors; the count it saw last.
size_t WaitDescriptors(size_t count, std::chrono::milliseconds timeout = 5s)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    size_t now = nettest::OpenDescriptors();
    while (now > count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
        now = nettest::OpenDescriptors();
    }
    return now;
}

struct FloodCase
{
    const char* name;
    bool tls;
    bool token;  // on 0.0.0.0 behind a bearer token, as a listener on a non-loopback address is
};

// Printed as its name, so that the test's name stays the same from run to run.
void PrintTo(const FloodCase& c, std::ostream* os)
{
    *os << c.name;
}

class WebFlood : public WebHttpsServer, public ::testing::WithParamInterface<FloodCase>
{};

// 300 silent and 50 slow connections from 127.0.0.2 take only that address's 32 places: a client on
// 127.0.0.1 is answered all along, the 32 are closed when the first-request limit runs out, the rest at
// once, and afterwards the process holds no more descriptors than before.
TEST_P(WebFlood, OneAddressNeitherStallsOthersNorOutlivesTheLimit)
{
    const FloodCase& c = GetParam();
    core_test::ProcessLog log;
    // Refusals at the address's share are logged once a second, however long the flood takes to arrive.
    testing_support::PinnedLogClock clock;
    Bound port;
    std::vector<Server::Settings> settings;
    settings.push_back(c.tls ? Https(0, "server.pem") : Plain(0));
    if (c.token) {
        settings.back().Address = "0.0.0.0";
        settings.back().Router->AddPreRoute(quillon::MakeBearerTokenFilter("flood-token"));
    }
    Server server(10, settings, 30s, TestLimits());
    Listeners listeners;
    listeners.Attach(server, c.token ? L"0.0.0.0" : L"127.0.0.1");
    ASSERT_TRUE(listeners.Start(server, {&port}));

    const std::string url =
        std::string(c.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port.number);
    const std::string token = c.token ? " -H 'Authorization: Bearer flood-token'" : "";
    const auto ask = [&](const std::string& options = "") {
        return Curl("-k" + token + options + " " + url + "/hello");
    };
    ASSERT_EQ(ask(), "hello");
    if (c.token) {
        EXPECT_NE(Curl("-k " + url + "/hello").find("\"Status\":401"), std::string::npos);
    }
    const size_t descriptors = nettest::OpenDescriptors();

    // A TLS record that announces a ClientHello of 512 bytes and brings a few of them.
    const std::string slowStart = c.tls ? std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)
                                        : "GET /hello HTTP/1.1\r\nHost: h\r\n";
    const auto floodStart = std::chrono::steady_clock::now();
    nettest::Flood flood("127.0.0.2", port.number, 350, 7, slowStart);
    int answered = 0;
    while (std::chrono::steady_clock::now() - floodStart < kTestFirstRequest + 500ms) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ask(), "hello");
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, 1s) << "answer " << answered;
        ++answered;
    }
    EXPECT_GE(answered, 3);
    ASSERT_TRUE(flood.WaitAllClosed(kTestFirstRequest + 3s)) << "flood connections still open";

    const auto lifetimes = flood.Lifetimes();
    size_t held = 0, heldSlow = 0;
    for (size_t i = 0; i < lifetimes.size(); ++i) {
        if (lifetimes[i] >= kTestFirstRequest - 100ms) {
            ++held;
            heldSlow += flood.IsSlow(i) ? 1 : 0;
            EXPECT_LE(lifetimes[i], kTestFirstRequest + 1500ms) << "connection " << i;
        } else {
            EXPECT_LE(lifetimes[i], 1s) << "connection " << i << " was neither refused nor held";
        }
    }
    EXPECT_EQ(held, Web::Restinio::kMaxConnectionsPerAddress);
    EXPECT_GE(heldSlow, 1u) << "a trickle does not keep a connection";
    EXPECT_EQ(log.Containing(L"HttpServer: 127.0.0.2 holds 32 connections to ").size(), 1u);

    EXPECT_LE(WaitDescriptors(descriptors), descriptors);
    // The address has its places back.
    EXPECT_EQ(ask(" --interface 127.0.0.2"), "hello");
    server.Stop(Web::Restinio::abort_app_in_error_callback_t{});
}

INSTANTIATE_TEST_SUITE_P(Listeners, WebFlood,
                         ::testing::Values(FloodCase{"Http", false, false}, FloodCase{"Https", true, false},
                                           FloodCase{"HttpsWithToken", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Connections reset as they come ----

void Reset(int fd)
{
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(fd);
}

// The descriptor of this process that holds the other end of fd's connection; -1 when none does.
int PeerSocketOf(int fd)
{
    sockaddr_storage local{};
    socklen_t size = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int other = std::stoi(entry.path().filename().string());
        sockaddr_storage peer{};
        socklen_t peerSize = sizeof(peer);
        if (other != fd && getpeername(other, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0 &&
            peerSize == size && std::memcmp(&peer, &local, size) == 0)
            return other;
    }
    return -1;
}

// A listener log at RESTinio's trace level that resets a chosen client's connection right when the
// acceptor reports having accepted it, before the acceptor has read its peer's address for the IP
// blocker, and lets the acceptor go on once the server's side has seen the reset.
class ResetOnAccept
{
public:
    ResetOnAccept() : _sniffer([this](const IDebugLog::LogItem& item) { _Seen(item); })
    {
        IDebugLog::CreateParameters p;
        p.writeToDisk = false;
        p.synchronous = true;  // the sniffer runs on the acceptor's thread
        p.entriesPerMinute = 0;
        p.loggingLevel = 5;
        _log = IDebugLog::Create(p, nullptr);
        _id = _log->AddCallbackSniffer(&_sniffer);
    }
    ~ResetOnAccept() { _log->RemoveCallbackSniffer(_id); }
    ResetOnAccept(const ResetOnAccept&) = delete;
    ResetOnAccept& operator=(const ResetOnAccept&) = delete;

    const std::shared_ptr<IDebugLog>& Log() const { return _log; }
    // Records of the acceptor at level 2 or below so far.
    size_t Loud()
    {
        std::lock_guard lock(_mutex);
        return _loud;
    }

    // Connects from source and waits until the connection has been reset in the acceptor's hands.
    bool ConnectAndReset(const char* source, uint16_t port)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source, &local.sin_addr);
        socklen_t size = sizeof(local);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
            close(fd);
            return false;
        }
        {
            // Armed before connecting: the acceptor may take the connection before connect returns.
            std::lock_guard lock(_mutex);
            _armed = fd;
            _connected = false;
            _accepted = L"accept connection from " + text::UTF8_UTF16(source) + L":" +
                        std::to_wstring(ntohs(local.sin_port)) + L" ";
        }
        const bool connected = ConnectToLoopback(fd, port);
        std::unique_lock lock(_mutex);
        _connected = true;
        _changed.notify_all();
        if (connected && _changed.wait_for(lock, 5s, [&] { return _armed < 0; }))
            return true;
        if (_armed >= 0)
            close(std::exchange(_armed, -1));
        return false;
    }

private:
    void _Seen(const IDebugLog::LogItem& item)
    {
        const std::wstring& text = item.text;
        std::unique_lock lock(_mutex);
        _loud += item.level <= 2 && !text.starts_with(L"[connection:") ? 1 : 0;
        if (_armed < 0 || text.find(_accepted) == std::wstring::npos ||
            !_changed.wait_for(lock, 5s, [&] { return _connected; }) || _armed < 0)
            return;
        const int server = PeerSocketOf(_armed);
        Reset(std::exchange(_armed, -1));
        // The reset reaches the server's socket on the way out as a rule; a loaded machine may defer it.
        sockaddr_storage peer{};
        socklen_t size = sizeof(peer);
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (server >= 0 && getpeername(server, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        _changed.notify_all();
    }

    std::shared_ptr<IDebugLog> _log;
    LogToCallbackSniffer _sniffer;
    uint64_t _id = 0;
    std::mutex _mutex;
    std::condition_variable _changed;
    int _armed = -1;
    bool _connected = false;
    size_t _loud = 0;
    std::wstring _accepted;
};

// A client may reset its connection at any moment: right after the accept (the acceptor read the peer's
// address for the IP blocker where an error ended the process), before the accept, during the TLS
// handshake or once the connection has started. Each is dropped, and the listener goes on, with the
// address's places all given back (RESTinio's own connection count lost one for each of these, and after
// some 260 the listener accepted nothing more).
TEST_F(WebHttpsServer, ConnectionsResetAsTheyComeDoNotStopTheListener)
{
    Bound http, https;
    ResetOnAccept hook;
    std::vector<Server::Settings> settings;
    settings.push_back(Plain(0));
    settings.push_back(Https(0, "server.pem"));
    for (auto& s : settings)
        s.Log = hook.Log();
    Server server(4, settings);
    Listeners listeners;
    listeners.Attach(server);
    ASSERT_TRUE(listeners.Start(server, {&http, &https}));
    const size_t descriptors = nettest::OpenDescriptors();

    for (const uint16_t port : {http.number, https.number}) {
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(hook.ConnectAndReset("127.0.0.3", port)) << port << " round " << i;
    }
    // Bursts from a few clients at once, half of those on TLS with part of a ClientHello sent first.
    const std::string helloStart("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> clients;
        for (int t = 0; t < 4; ++t) {
            clients.emplace_back([&, t] {
                for (int i = 0; i < 100; ++i) {
                    const bool tls = (i + t) % 2 == 1;
                    const int fd = nettest::ConnectFrom("127.0.0.3", tls ? https.number : http.number);
                    if (fd < 0)
                        continue;
                    if (tls && i % 4 < 2)
                        send(fd, helloStart.data(), helloStart.size(), MSG_NOSIGNAL);
                    Reset(fd);
                }
            });
        }
        for (auto& client : clients)
            client.join();
    }

    EXPECT_EQ(RawClient(http.number, "127.0.0.3").Get("/hello"), "hello");
    EXPECT_EQ(Curl("-k --interface 127.0.0.3 https://127.0.0.1:" + std::to_string(https.number) + "/hello"),
              "hello");
    EXPECT_LE(WaitDescriptors(descriptors), descriptors);
    // A few records a second of each listener's acceptor, not one for each of the 1200 connections.
    EXPECT_LE(hook.Loud(), 20u);
    server.Stop(Web::Restinio::abort_app_in_error_callback_t{});
}

// A client that opens connections and resets them over and over keeps freeing and taking its address's
// places: its refusals at the share are logged once a second, the next record with the count left out.
TEST(WebHttpServer, LogsRefusalsAtAnAddressShareOnceASecond)
{
    core_test::ProcessLog log;
    testing_support::PinnedLogClock clock;
    Bound port;
    std::vector<Server::Settings> settings;
    settings.push_back(Plain(0));
    Web::Restinio::ConnectionLimits limits;
    limits.PerAddress = 2;
    Server server(2, settings, 30s, limits);
    Listeners listeners;
    listeners.Attach(server);
    ASSERT_TRUE(listeners.Start(server, {&port}));
    const auto open = [&] {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        EXPECT_TRUE(ConnectToLoopback(fd, port.number));
        return fd;
    };
    // A connection let in answers; a refused one ends at once. Refusals are counted by the second they
    // fall in.
    int refused[2] = {0, 0};
    int second = 0;
    const auto admitted = [&](int fd) {
        const std::string request = "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char answer[256];
        if (recv(fd, answer, sizeof answer, 0) > 0)
            return true;
        ++refused[second];
        close(fd);
        return false;
    };
    const auto hold = [&] {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            // A place its client has just reset is free once the server has seen the reset.
            if (const int fd = open(); admitted(fd))
                return fd;
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    };
    std::deque<int> held{hold(), hold()};
    ASSERT_TRUE(held[0] >= 0 && held[1] >= 0) << "no place was let in within 10 s";
    // Each round: one connection more, refused, then one of the two held reset and taken again.
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        if (round == kRounds / 2) {
            clock.Advance();
            second = 1;
        }
        EXPECT_FALSE(admitted(open())) << "round " << round << ": a third connection was let in";
        Reset(held.front());
        held.pop_front();
        held.push_back(hold());
        ASSERT_GE(held.back(), 0) << "round " << round << ": the place of a reset connection was not free "
                                  << "again within 10 s";
    }
    for (const int fd : held)
        close(fd);
    server.Stop(Web::Restinio::abort_app_in_error_callback_t{});
    const auto refusals = log.Containing(L"HttpServer: 127.0.0.1 holds 2 connections to 127.0.0.1:");
    ASSERT_EQ(refusals.size(), 2u);
    EXPECT_TRUE(refusals[0].text.ends_with(L"; further ones are closed at once")) << refusals[0].text;
    EXPECT_TRUE(refusals[1].text.ends_with(L"; further ones are closed at once (" +
                                           std::to_wstring(refused[0] - 1) + L" more)"))
        << refusals[1].text;
}

TEST(WebHttpServer, KeepsClientsThatAskInTimeAndClosesIdleConnections)
{
    Bound port;
    std::vector<Server::Settings> settings;
    settings.push_back(Plain(0));
    Web::Restinio::ConnectionLimits limits = TestLimits();
    limits.Idle = 1s;
    Server server(2, settings, 30s, limits);
    Listeners listeners;
    listeners.Attach(server);
    ASSERT_TRUE(listeners.Start(server, {&port}));

    RawClient client(port.number);
    // A first request that comes in pieces, all within the limits.
    client.Send("GET /hello HTTP/1.1\r\n");
    std::this_thread::sleep_for(300ms);
    client.Send("Host: h\r\n");
    std::this_thread::sleep_for(300ms);
    client.Send("\r\n");
    EXPECT_EQ(client.Response(), "hello");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(client.Get("/hello"), "hello") << "a second request within the idle limit";
    // Then nothing: the connection is closed once it has been idle for the limit.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Response(), "closed");
    const auto idle = std::chrono::steady_clock::now() - start;
    EXPECT_GE(idle, 900ms);
    EXPECT_LE(idle, 3s);
    server.Stop(Web::Restinio::abort_app_in_error_callback_t{});
}

TEST_F(WebHttpsServer, AnswersPipelinedRequestsInOrder)
{
    Bound http, https;
    std::vector<Server::Settings> settings;
    settings.push_back(Plain(0));
    settings.push_back(Https(0, "server.pem"));
    Server server(4, settings);
    Listeners listeners;
    listeners.Attach(server);
    ASSERT_TRUE(listeners.Start(server, {&http, &https}));

    const std::string requests = "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n"
                                 "POST /size HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\ntwelve bytes"
                                 "GET /hello HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    RawClient client(http.number);
    client.Send(requests);
    EXPECT_EQ(client.Response(), "hello");
    EXPECT_EQ(client.Response(), "12");
    EXPECT_EQ(client.Response(), "hello");
    EXPECT_EQ(client.Response(), "closed");

    // The same in one TLS write by openssl s_client, which ends when the server closes: after the session's
    // close_notify, so that it reports no "unexpected eof while reading".
    const std::string file = (*_folder / "pipelined.txt").string();
    std::ofstream(file, std::ios::binary) << requests;
    const std::string out = RunCommand(
        "openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(https.number) + " <" + file + " 2>&1");
    EXPECT_EQ(out.find("unexpected eof"), std::string::npos) << out;
    const size_t first = out.find("\r\n\r\nhello");
    const size_t second = out.find("\r\n\r\n12", first + 1);
    const size_t third = out.find("\r\n\r\nhello", second + 1);
    EXPECT_TRUE(first != std::string::npos && second != std::string::npos && third != std::string::npos)
        << out;
    server.Stop(Web::Restinio::abort_app_in_error_callback_t{});
}

size_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Sends request on every connection at once and reads each one's status line; "closed" for a connection
// that ended first.
std::vector<std::string> ExchangeAll(const std::vector<int>& fds, const std::string& request)
{
    struct State
    {
        size_t sent = 0;
        std::string received;
        bool done = false;
    };
    std::vector<State> states(fds.size());
    const auto finished = [](const State& s) {
        const size_t head = s.received.find("\r\n\r\n");
        if (head == std::string::npos)
            return false;
        const size_t at = s.received.find("Content-Length: ");
        const size_t length = at < head ? std::stoul(s.received.substr(at + 16)) : 0;
        return s.received.size() >= head + 4 + length;
    };
    const auto until = std::chrono::steady_clock::now() + 25s;
    size_t left = fds.size();
    while (left > 0 && std::chrono::steady_clock::now() < until) {
        std::vector<pollfd> polled;
        std::vector<size_t> which;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (states[i].done)
                continue;
            const short events = states[i].sent < request.size() ? POLLOUT | POLLIN : POLLIN;
            polled.push_back({fds[i], events, 0});
            which.push_back(i);
        }
        poll(polled.data(), polled.size(), 100);
        for (size_t k = 0; k < polled.size(); ++k) {
            State& s = states[which[k]];
            if (polled[k].revents & POLLOUT) {
                const ssize_t n = send(polled[k].fd, request.data() + s.sent, request.size() - s.sent,
                                       MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    s.sent += static_cast<size_t>(n);
            }
            if (polled[k].revents & (POLLIN | POLLHUP | POLLERR)) {
                char chunk[4096];
                const ssize_t n = recv(polled[k].fd, chunk, sizeof(chunk), MSG_DONTWAIT);
                if (n > 0)
                    s.received.append(chunk, static_cast<size_t>(n));
                if (n == 0 || (n < 0 && errno != EAGAIN) || finished(s)) {
                    s.done = true;
                    --left;
                }
            }
        }
    }
    std::vector<std::string> statuses;
    for (const State& s : states)
        statuses.push_back(finished(s) ? s.received.substr(0, s.received.find("\r\n")) : "closed");
    return statuses;
}

// 250 clients that each send a 1 MiB body at the same time make the server hold hundreds of megabytes
// for a moment; once they are answered its resident memory is back within 50 MB of where it was.
TEST(WebHttpServer, GivesBackTheMemoryOfAFloodOfLargeBodies)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer holds freed memory in its quarantine";
#endif
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP()
        << "ThreadSanitizer's shadow memory hides what is given back, and its slowdown keeps 250 MiB "
           "from arriving in time";
#endif
    Bound port;
    std::vector<Server::Settings> settings;
    settings.push_back(Plain(0));
    // Memory is the point here, not the time limits: a loaded machine may take its time reading 250 MiB.
    Web::Restinio::ConnectionLimits limits;
    limits.FirstRequest = 60s;
    Server server(10, settings, 30s, limits);
    Listeners listeners;
    listeners.Attach(server);
    ASSERT_TRUE(listeners.Start(server, {&port}));

    std::string body = R"({"DriverId":"big","Blob":")";
    body.append(1024 * 1024 - body.size() - 2, 'b');
    body += "\"}";
    const std::string request =
        "PUT /json HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<int> fds;
    const auto connectAll = [&] {
        // Ten source addresses: one alone may hold only 32 connections.
        for (int i = 0; i < 250; ++i) {
            const std::string source = "127.0.0." + std::to_string(10 + i % 10);
            fds.push_back(nettest::ConnectFrom(source.c_str(), port.number));
        }
    };
    const auto closeAll = [&] {
        for (int fd : fds)
            close(fd);
        fds.clear();
    };
    ASSERT_EQ(RawClient(port.number).Get("/hello"), "hello");
    const size_t before = ResidentBytes();

    connectAll();
    const auto statuses = ExchangeAll(fds, request);
    const size_t peak = ResidentBytes();
    closeAll();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "HTTP/1.1 200 OK"), 250);

    constexpr size_t kSlack = 50u << 20;
    size_t after = ResidentBytes();
    for (int i = 0; i < 100 && after > before + kSlack; ++i) {
        std::this_thread::sleep_for(100ms);
        after = ResidentBytes();
    }
    EXPECT_LE(after, before + kSlack)
        << "resident before " << (before >> 20) << " MiB, after " << (after >> 20) << " MiB";
    std::cout << "resident memory: " << (before >> 20) << " MiB before, " << (peak >> 20)
              << " MiB at the end of the flood, " << (after >> 20) << " MiB after\n";
    server.Stop(Web::Restinio::abort_app_in_error_callback_t{});
}

// 64 clients that each pipeline 8 requests for a large answer of its own and read none: a connection holds
// one answer at a time (the next is carried out only once that one has left), and once the clients have
// gone the server's resident memory comes back.
TEST(WebHttpServer, HoldsOneAnswerForAClientThatDoesNotReadAndGivesItBack)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer holds freed memory in its quarantine";
#endif
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's shadow memory hides what is given back";
#endif
    Bound port;
    std::vector<Server::Settings> settings;
    settings.push_back(Plain(0));
    Web::Restinio::ConnectionLimits limits;
    limits.Write = 60s;  // the clients hold their answers until the test lets them go
    Server server(4, settings, 30s, limits);
    Listeners listeners;
    listeners.Attach(server);
    ASSERT_TRUE(listeners.Start(server, {&port}));
    ASSERT_EQ(RawClient(port.number).Get("/hello"), "hello");
    const size_t before = ResidentBytes();
    g_bigAnswers = 0;

    constexpr int kClients = 64;
    std::string requests;
    for (int i = 0; i < 8; ++i)
        requests += "GET /big HTTP/1.1\r\nHost: h\r\n\r\n";
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
        // Four source addresses: one alone may hold only 32 connections.
        const std::string source = "127.0.0." + std::to_string(20 + i % 4);
        const int fd = nettest::ConnectFrom(source.c_str(), port.number);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        ASSERT_EQ(send(fd, requests.data(), requests.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(requests.size()));
    }
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (g_bigAnswers < kClients && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(g_bigAnswers.load(), kClients) << "the first answers were not all made within 20 s";
    const size_t holding = ResidentBytes();
    for (const int fd : fds)
        close(fd);
    EXPECT_EQ(g_bigAnswers.load(), kClients) << "answers were made ahead of answers still to leave";
    // Each holds one answer: 64 MiB, and the kernel's share of it.
    EXPECT_LE(holding, before + (kClients + 40) * kBigAnswer)
        << "resident before " << (before >> 20) << " MiB, holding " << (holding >> 20) << " MiB";

    constexpr size_t kSlack = 20u << 20;
    size_t after = ResidentBytes();
    for (int i = 0; i < 100 && after > before + kSlack; ++i) {
        std::this_thread::sleep_for(100ms);
        after = ResidentBytes();
    }
    EXPECT_LE(after, before + kSlack)
        << "resident before " << (before >> 20) << " MiB, after " << (after >> 20) << " MiB";
    std::cout << "resident memory: " << (before >> 20) << " MiB before, " << (holding >> 20)
              << " MiB while 64 clients hold their answers, " << (after >> 20) << " MiB after\n";
    server.Stop(Web::Restinio::abort_app_in_error_callback_t{});
}

// ---- Pipelined requests ----

struct Answer
{
    std::string status;
    std::string body;
};

// The whole responses in a byte stream, in order; stops at anything else.
std::vector<Answer> SplitAnswers(const std::string& stream)
{
    std::vector<Answer> answers;
    for (size_t at = 0; stream.compare(at, 9, "HTTP/1.1 ") == 0;) {
        const size_t headEnd = stream.find("\r\n\r\n", at);
        if (headEnd == std::string::npos)
            break;
        const std::string head = stream.substr(at, headEnd - at);
        const size_t field = head.find("Content-Length: ");
        const size_t length = field == std::string::npos ? 0 : std::stoul(head.substr(field + 16));
        if (stream.size() < headEnd + 4 + length)
            break;
        answers.push_back({head.substr(0, head.find("\r\n")), stream.substr(headEnd + 4, length)});
        at = headEnd + 4 + length;
    }
    return answers;
}

size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

struct ListenerCase
{
    const char* name;
    bool tls;
};

void PrintTo(const ListenerCase& c, std::ostream* os)
{
    *os << c.name;
}

class WebPipelining : public WebHttpsServer, public ::testing::WithParamInterface<ListenerCase>
{
protected:
    // Writes the requests at once on one connection (plain, or in TLS records by openssl s_client) and
    // returns everything the server sent until it closed the connection.
    std::string Pipeline(uint16_t port, const std::string& requests)
    {
        if (!GetParam().tls) {
            RawClient client(port);
            client.Send(requests);
            return client.ReadToEnd();
        }
        const std::string file = (*_folder / "pipeline.txt").string();
        std::ofstream(file, std::ios::binary) << requests;
        return RunCommand("openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(port) + " <" + file +
                          " 2>/dev/null");
    }
    Server::Settings Listener(uint16_t port, std::unique_ptr<Web::Restinio::Router> router)
    {
        Server::Settings settings = GetParam().tls ? Https(port, "server.pem") : Plain(port);
        settings.Router = std::move(router);
        return settings;
    }
};

std::string PostDriver(int i)
{
    const std::string body =
        R"({"DriverId":"p)" + std::to_string(i) +
        R"(","Type":"Generator","AudioFrameLength":1,"Format":{"CodecType":"PCM32Float",)"
        R"("NumChans":2,"SampleFreq":48000}})";
    return "POST /api/driver HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Far more pipelined changes than the listener takes in flight: it reads on as answers leave, answers each
// one it carried out, in order, and carries out nothing after the request that asked to close.
TEST_P(WebPipelining, AnswersEveryPipelinedChangeInOrder)
{
    core_test::BrainRig rig;
    rig.InitAndStart();
    quillon::RestService service(*rig.brain);
    Bound port;
    std::vector<Server::Settings> settings;
    settings.push_back(Listener(0, std::make_unique<quillon::RestRouter>(service, false)));
    Server server(10, settings);
    Listeners listeners;
    listeners.Attach(server);
    ASSERT_TRUE(listeners.Start(server, {&port}));

    constexpr int kPosts = 64;
    std::string requests;
    for (int i = 1; i <= kPosts; ++i)
        requests += PostDriver(i);
    requests += "GET /api/drivers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + PostDriver(kPosts + 1);
    const std::vector<Answer> answers = SplitAnswers(Pipeline(port.number, requests));

    ASSERT_EQ(answers.size(), kPosts + 1u);
    for (int i = 1; i <= kPosts; ++i) {
        EXPECT_EQ(answers[i - 1].status, "HTTP/1.1 200 OK") << i;
        EXPECT_NE(answers[i - 1].body.find("\"DriverId\":\"p" + std::to_string(i) + "\""), std::string::npos)
            << i << ": " << answers[i - 1].body;
    }
    EXPECT_EQ(Occurrences(answers.back().body, "\"DriverId\":\"p"), static_cast<size_t>(kPosts));
    EXPECT_EQ(RawClient(port.number).Get("/api/drivers").find("\"p65\""), std::string::npos)
        << "a request after the last one was carried out";
    server.Stop(Web::Restinio::abort_app_in_error_callback_t{});
}

TEST_P(WebPipelining, AnswersEveryPipelinedRead)
{
    Bound port;
    std::vector<Server::Settings> settings;
    settings.push_back(Listener(0, std::make_unique<HelloRouter>()));
    Server server(4, settings);
    Listeners listeners;
    listeners.Attach(server);
    ASSERT_TRUE(listeners.Start(server, {&port}));

    std::string requests;
    for (int i = 0; i < 64; ++i)
        requests += "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    requests += "POST /size HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 3\r\n\r\nend";
    const std::vector<Answer> answers = SplitAnswers(Pipeline(port.number, requests));
    ASSERT_EQ(answers.size(), 65u);
    for (size_t i = 0; i < 64; ++i)
        EXPECT_EQ(answers[i].body, "hello") << i;
    EXPECT_EQ(answers.back().body, "3");
    server.Stop(Web::Restinio::abort_app_in_error_callback_t{});
}

INSTANTIATE_TEST_SUITE_P(Listeners, WebPipelining,
                         ::testing::Values(ListenerCase{"Http", false}, ListenerCase{"Https", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Admission at the total ----

// Connections the test holds open, each from a source address of its own choosing and named
// "<source>#<n>", numbered by source in the order made; each may have had one request answered first.
class HeldConnections
{
public:
    HeldConnections() = default;
    ~HeldConnections()
    {
        for (const Held& h : _held)
            close(h.fd);
    }
    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;

    // True when every connection was made (and answered, with request).
    bool Add(const std::string& source, uint16_t port, size_t count, const std::string& request = "")
    {
        for (size_t i = 0; i < count; ++i) {
            const int fd = nettest::ConnectFrom(source.c_str(), port);
            if (fd < 0)
                return false;
            _held.push_back({source + "#" + std::to_string(_next[source]++), fd});
            if (!request.empty() && !_Ask(fd, request))
                return false;
        }
        return true;
    }
    size_t Count() const { return _held.size(); }

    // Waits up to timeout until the server has closed count of them; the names of all it has closed.
    std::vector<std::string> WaitClosed(size_t count, std::chrono::milliseconds timeout = 5s)
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::vector<pollfd> polled;
            std::vector<std::string> closed;
            for (const Held& h : _held) {
                if (h.closed)
                    closed.push_back(h.name);
                else
                    polled.push_back({h.fd, POLLIN | POLLRDHUP, 0});
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (closed.size() >= count || left <= 0ms || polled.empty())
                return closed;
            if (poll(polled.data(), polled.size(), static_cast<int>(left.count())) <= 0)
                continue;
            for (Held& h : _held) {
                const auto it =
                    std::find_if(polled.begin(), polled.end(), [&](const pollfd& p) { return p.fd == h.fd; });
                char byte;
                if (it != polled.end() && it->revents != 0 && recv(h.fd, &byte, 1, MSG_DONTWAIT) <= 0)
                    h.closed = true;
            }
        }
    }

private:
    struct Held
    {
        std::string name;
        int fd = -1;
        bool closed = false;
    };

    // Sends the request and reads its answer: a head, and with it a short body in the same segment.
    static bool _Ask(int fd, const std::string& request)
    {
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return false;
        std::string answer;
        char chunk[1024];
        while (answer.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1)
                return false;
            const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
            if (n <= 0)
                return false;
            answer.append(chunk, static_cast<size_t>(n));
        }
        return true;
    }

    std::vector<Held> _held;
    std::map<std::string, size_t> _next;  // by source
};

class WebAdmission : public WebHttpsServer, public ::testing::WithParamInterface<ListenerCase>
{};

// 8 addresses hold all 256 places with 32 silent connections each; a client from an address that holds
// none is still let in and answered at once, each time, and the place it takes is that of the oldest
// connection of an address holding the most.
TEST_P(WebAdmission, ANewAddressIsServedWhileOthersHoldEveryPlace)
{
    const bool tls = GetParam().tls;
    Bound port;
    std::vector<Server::Settings> settings;
    settings.push_back(tls ? Https(0, "server.pem") : Plain(0));
    Web::Restinio::ConnectionLimits limits;
    limits.FirstRequest = 30s;  // the silent ones stay for the whole test
    Server server(10, settings, 30s, limits);
    Listeners listeners;
    listeners.Attach(server);
    ASSERT_TRUE(listeners.Start(server, {&port}));
    const std::string url =
        std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port.number);
    ASSERT_EQ(Curl("-k " + url + "/hello"), "hello");
    ASSERT_TRUE(WaitServerConnections(port.number, 0)) << "the first client's connection stays";

    constexpr size_t kAddresses = Web::Restinio::kMaxConnections / Web::Restinio::kMaxConnectionsPerAddress;
    HeldConnections held;
    for (size_t a = 0; a < kAddresses; ++a) {
        ASSERT_TRUE(held.Add("127.0.0." + std::to_string(2 + a), port.number,
                             Web::Restinio::kMaxConnectionsPerAddress));
    }
    ASSERT_EQ(held.Count(), Web::Restinio::kMaxConnections);
    ASSERT_TRUE(WaitServerConnections(port.number, held.Count())) << "the server did not take them all";

    std::chrono::steady_clock::duration slowest{};
    const auto timed = [&slowest](const auto& ask) {
        const auto start = std::chrono::steady_clock::now();
        const std::string answer = ask();
        const auto took = std::chrono::steady_clock::now() - start;
        slowest = std::max(slowest, took);
        EXPECT_LT(took, 1s);
        return answer;
    };
    // The places given up: the oldest of each address, taken from the addresses holding the most, so
    // that no address has given up more than one more than another.
    const auto expectOldestOfTheMost = [&](std::vector<std::string> closed) {
        std::map<std::string, std::vector<size_t>> byAddress;
        for (const std::string& name : closed) {
            const size_t hash = name.find('#');
            byAddress[name.substr(0, hash)].push_back(std::stoul(name.substr(hash + 1)));
        }
        size_t fewest = byAddress.size() < kAddresses ? 0 : closed.size(), most = 0;
        for (auto& [address, indices] : byAddress) {
            std::sort(indices.begin(), indices.end());
            for (size_t i = 0; i < indices.size(); ++i)
                EXPECT_EQ(indices[i], i) << address << " gave up a newer connection first";
            fewest = std::min(fewest, indices.size());
            most = std::max(most, indices.size());
        }
        EXPECT_LE(most, fewest + 1) << "not taken from the address holding the most";
    };

    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(timed([&] { return Curl("-k --interface 127.0.0.1 " + url + "/hello"); }), "hello")
            << "request " << i;
    }
    // As a rule the first one's place is all the curls take: each leaves before the next comes.
    std::vector<std::string> closed = held.WaitClosed(1);
    EXPECT_GE(closed.size(), 1u);
    expectOldestOfTheMost(closed);

    if (!tls) {
        // Clients of new addresses that stay: each takes a place, so every flooding address gives one up.
        std::vector<std::unique_ptr<RawClient>> staying;
        for (size_t a = 0; a < kAddresses; ++a) {
            const std::string source = "127.0.0." + std::to_string(50 + a);
            staying.push_back(std::make_unique<RawClient>(port.number, source.c_str()));
            EXPECT_EQ(timed([&] { return staying.back()->Get("/hello"); }), "hello") << source;
        }
        closed = held.WaitClosed(kAddresses);
        EXPECT_GE(closed.size(), kAddresses);
        expectOldestOfTheMost(closed);
    }
    std::cout << "new addresses' answers with every place held: slowest "
              << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
    server.Stop(Web::Restinio::abort_app_in_error_callback_t{});
}

INSTANTIATE_TEST_SUITE_P(Listeners, WebAdmission,
                         ::testing::Values(ListenerCase{"Http", false}, ListenerCase{"Https", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Answers GET "/wait" only once released.
class WaitingRouter : public HelloRouter
{
public:
    WaitingRouter()
    {
        Add(HttpMethod::Get, "/wait", [this](auto req, auto) {
            std::unique_lock lock(_mutex);
            ++_waiting;
            _changed.notify_all();
            _changed.wait(lock, [this] { return _released; });
            return Reply(req, 200, "waited");
        });
    }
    bool WaitFor(int waiting)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, 10s, [&] { return _waiting >= waiting; });
    }
    void Release()
    {
        std::lock_guard lock(_mutex);
        _released = true;
        _changed.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    int _waiting = 0;
    bool _released = false;
};

// At the total, the place for a new address is taken from the address holding the most that has one to
// give: its oldest connection still waiting for a first request, else the one idle the longest; never a
// connection with a request in hand.
TEST(WebHttpServer, MakesRoomFromTheAddressHoldingTheMost)
{
    Bound port;
    std::vector<Server::Settings> settings;
    settings.push_back(Plain(0));
    auto router = std::make_unique<WaitingRouter>();
    WaitingRouter& waiting = *router;
    settings.back().Router = std::move(router);
    Web::Restinio::ConnectionLimits limits;
    limits.FirstRequest = 30s;
    limits.Total = 7;
    Server server(8, settings, 30s, limits);
    Listeners listeners;
    listeners.Attach(server);
    ASSERT_TRUE(listeners.Start(server, {&port}));

    const std::string hello = "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n";
    HeldConnections held;
    // 127.0.0.2: two idle, then one silent; 127.0.0.3: four with a request in hand.
    ASSERT_TRUE(held.Add("127.0.0.2", port.number, 2, hello));
    ASSERT_TRUE(held.Add("127.0.0.2", port.number, 1));
    std::vector<std::unique_ptr<RawClient>> busy;
    for (int i = 0; i < 4; ++i) {
        busy.push_back(std::make_unique<RawClient>(port.number, "127.0.0.3"));
        busy.back()->Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    ASSERT_TRUE(waiting.WaitFor(4));

    const struct
    {
        const char* source;
        const char* closes;  // the held connection whose place it takes
    } arrivals[] = {
        {"127.0.0.4", "127.0.0.2#2"},  // the silent one, before older idle ones
        {"127.0.0.5", "127.0.0.2#0"},  // then the one idle the longest
    };
    std::vector<std::unique_ptr<RawClient>> staying;
    std::vector<std::string> expected;
    for (const auto& arrival : arrivals) {
        staying.push_back(std::make_unique<RawClient>(port.number, arrival.source));
        EXPECT_EQ(staying.back()->Get("/hello"), "hello") << arrival.source;
        expected.push_back(arrival.closes);
        std::vector<std::string> closed = held.WaitClosed(expected.size());
        std::sort(closed.begin(), closed.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(closed, expected) << arrival.source;
    }
    waiting.Release();
    for (auto& client : busy)
        EXPECT_EQ(client->Response(), "waited") << "a connection with a request in hand was closed";
    server.Stop(Web::Restinio::abort_app_in_error_callback_t{});
}

// ---- Malformed request lines ----

// A raw CR or LF inside the request line: where it cuts the line before its version and the rest reads as
// header fields, the request reaches the router and is answered 400; anywhere else the parser refuses the
// bytes, and the listener answers 400 and closes the connection.
TEST(WebHttpServer, RefusesARequestLineWithARawCrOrLf)
{
    Bound port;
    std::vector<Server::Settings> settings;
    settings.push_back(Plain(0));
    Server server(2, settings);
    Listeners listeners;
    listeners.Attach(server);
    ASSERT_TRUE(listeners.Start(server, {&port}));

    const std::string refused = "HTTP/1.1 400 Bad Request\r\n";
    const struct
    {
        const char* request;
        std::string answer;  // its start; empty: closed without one
        const char* title = "Bad request line";
    } cases[] = {
        {"GET /hello\nHost: h\r\n\r\n", refused},
        {"GET /hello\r\nHost: h\r\n\r\n", refused},
        {"GET /hello\r\n\r\n", refused},
        {"GET /hel\rlo HTTP/1.1\r\nHost: h\r\n\r\n", refused, "Bad request"},
        {"GET /hel\nlo HTTP/1.1\r\nHost: h\r\n\r\n", refused, "Bad request"},
        {"GET /hello\r HTTP/1.1\r\nHost: h\r\n\r\n", refused, "Bad request"},
        {"GET\r/hello HTTP/1.1\r\nHost: h\r\n\r\n", refused, "Bad request"},
        {"GET /hello HT\rTP/1.1\r\nHost: h\r\n\r\n", refused, "Bad request"},
        {"GET /hello HTTP/1.1\rHost: h\r\n\r\n", refused, "Bad request"},
        // A bare LF that ends the line is a line end.
        {"GET /hello HTTP/1.1\nHost: h\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const char ch : std::string(c.request))
            shown += ch == '\r' ? "\\r" : ch == '\n' ? "\\n" : std::string(1, ch);
        RawClient client(port.number);
        client.Send(c.request);
        const std::string answer = client.ReadToEnd();
        if (c.answer.empty()) {
            EXPECT_EQ(answer, "") << shown;
            continue;
        }
        EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << shown;
        if (c.answer == refused) {
            EXPECT_NE(answer.find("\"Title\":\"" + std::string(c.title) + '"'), std::string::npos)
                << shown << answer;
        }
    }
    server.Stop(Web::Restinio::abort_app_in_error_callback_t{});
}

}  // namespace
