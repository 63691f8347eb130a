// tests/web/http_server_test.cpp
// The server wrapper on 127.0.0.1 against curl, openssl s_client and a raw socket client.
#include "common/environment.h"
#include "common/file_fixtures.h"
#include "core/core_test_support.h"
#include "media/wave_test_support.h"
#include "web/http_listener_event.h"
#include "web/http_server.h"
#include "web/test_port.h"

#include <boost/system/system_error.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Server = Web::Restinio::HttpServer<Web::Restinio::Router>;
using file_fixtures::TempFolder;
using wave_test::RunCommand;
using web_test::Port;

class HelloRouter : public Web::Restinio::Router
{
public:
    HelloRouter() : Router(false)
    {
        Add(restinio::http_method_get(), "/hello",
            [this](auto req, auto) { return Reply(req, 200, "hello"); });
        Add(restinio::http_method_post(), "/size",
            [this](auto req, auto) { return Reply(req, 200, std::to_string(req->body().size())); });
    }
};

// A plain HTTP/1.1 client on one connection.
class RawClient
{
public:
    explicit RawClient(uint16_t port)
    {
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        timeval timeout{10, 0};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        setsockopt(_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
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

// What the server's callbacks reported, per port.
class Listeners
{
public:
    void Attach(Web::Restinio::HttpServerBase& server)
    {
        server.OnListenerOpened = [this](const std::wstring& address, uint16_t port, bool) {
            EXPECT_EQ(address, L"127.0.0.1");
            _Count(_opened, port);
        };
        server.OnListenerFailed = [this](const std::wstring&, uint16_t port, bool, std::exception_ptr error) {
            EXPECT_TRUE(error);
            _Count(_failed, port);
        };
    }
    int Opened(uint16_t port) { return _Get(_opened, port); }
    int Failed(uint16_t port) { return _Get(_failed, port); }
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
    Port http, https, encrypted;
    std::vector<Server::Settings> settings;
    settings.push_back(Plain(http.number));
    settings.push_back(Https(https.number, "server.pem"));
    settings.push_back(Https(encrypted.number, "encrypted.pem"));
    Server server(10, settings);
    ASSERT_EQ(server.Listeners().size(), 3u);
    EXPECT_TRUE(server.Listeners()[1].Tls);
    Listeners listeners;
    listeners.Attach(server);
    server.Start();
    for (const uint16_t port : {http.number, https.number, encrypted.number})
        ASSERT_TRUE(listeners.WaitOpened(port));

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
    Port held(true), heldThroughout(true), free;
    std::vector<Server::Settings> settings;
    settings.push_back(Plain(held.number));
    settings.push_back(Plain(free.number));
    settings.push_back(Plain(heldThroughout.number));
    Server server(2, settings, std::chrono::seconds(1));
    Listeners listeners;
    listeners.Attach(server);
    server.Start();

    ASSERT_TRUE(listeners.WaitOpened(free.number));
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
    Port port;
    std::vector<Server::Settings> settings;
    settings.push_back(Plain(port.number));
    Server server(2, settings);
    Listeners listeners;
    listeners.Attach(server);
    server.Start();
    ASSERT_TRUE(listeners.WaitOpened(port.number));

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
    Port port;
    std::vector<Server::Settings> settings;
    settings.push_back(Plain(port.number));
    Server server(1, settings);
    Listeners listeners;
    listeners.Attach(server);
    server.Start();
    ASSERT_TRUE(listeners.WaitOpened(port.number));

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
    Port port;
    std::vector<Server::Settings> one;
    one.push_back(Plain(port.number));
    Server server(1, one);
    server.Stop(Web::Restinio::abort_app_in_error_callback_t{});
}

// Destroying a running server stops it on the way; a second Start is refused before it touches anything.
TEST(WebHttpServer, DestructorStopsARunningServer)
{
    Port port;
    Listeners listeners;
    {
        std::vector<Server::Settings> settings;
        settings.push_back(Plain(port.number));
        Server server(2, settings);
        listeners.Attach(server);
        server.Start();
        ASSERT_TRUE(listeners.WaitOpened(port.number));
        EXPECT_THROW(server.Start(), restinio::exception_t);
        RawClient client(port.number);
        EXPECT_EQ(client.Get("/hello"), "hello");
    }
    EXPECT_EQ(listeners.Opened(port.number), 1) << "a second Start opened it again";
    int status = 0;
    Curl("http://127.0.0.1:" + std::to_string(port.number) + "/hello", &status);
    EXPECT_NE(status, 0) << "still answering";
}

}  // namespace
