// tests/web/http_reply_order_test.cpp
// Every request a listener reads is answered, whole and in order, before its connection closes: after the
// client's half-close, before the 400 for malformed bytes that follow, after a slow handler, at a stop,
// and to a client that reads slowly; answers many times the sockets' buffers included. Plain and TLS
// listeners on 127.0.0.1, against a raw socket client and an OpenSSL client of the test's own.
#include "common/environment.h"
#include "core/core_test_support.h"
#include "web/answer_link.h"
#include "web/controller_test_support.h"
#include "web/http_server.h"
#include "web/listener_sockets.h"
#include "web/router.h"
#include "web/test_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Server = Web::Restinio::HttpServer<Web::Restinio::Router>;
using Web::Restinio::HttpMethod;
using web_test::AnswerLink;
using web_test::LinkAnswer;
using web_test::LinkMode;
using web_test::Port;
using web_test::TakeAnswer;
using web_test::TakeAnswers;

// A client's receive buffer that keeps a long answer long in the server's send path.
constexpr int kSmallBuffer = 64 * 1024;
// Reading paces, in bytes a second: a long answer takes an eighth of a second, or a second.
constexpr uint64_t kFastReader = 64 * 1024 * 1024;
constexpr uint64_t kSlowReader = 8 * 1024 * 1024;

// Holds the requests to "/hold" until opened.
class OrderGate
{
public:
    void Pass()
    {
        _arrived.release();
        _opened.wait();
    }
    bool WaitArrived(int count)
    {
        for (int i = 0; i < count; ++i) {
            if (!_arrived.try_acquire_for(10s))
                return false;
        }
        return true;
    }
    void Open()
    {
        std::call_once(_once, [this] { _open.set_value(); });
    }

    // POSTs carried out.
    std::atomic<int> changes{0};

private:
    std::counting_semaphore<> _arrived{0};
    std::promise<void> _open;
    std::shared_future<void> _opened = _open.get_future().share();
    std::once_flag _once;
};

// An answer many times the sockets' buffers on 127.0.0.1 (the kernel lets a send buffer grow to 4 MiB and
// the test clients' receive buffers hold 64 KiB).
constexpr size_t kLongAnswer = 8 * 1024 * 1024;

// The body of "/long/:c": kLongAnswer times the letter c.
bool IsLongAnswer(const std::string& body, char letter)
{
    return body.size() == kLongAnswer &&
           std::all_of(body.begin(), body.end(), [letter](char c) { return c == letter; });
}

// "/n/:n" answers n (a POST n and its body's size, counted as a change carried out); "/late/:ms" answers
// 503 after ms milliseconds, as a change does that waited for the disk in vain; "/hold" answers once the
// gate opens; "/long/:c" answers a long body of the letter c, "/sized/:n" one of n letters z.
class OrderRouter : public Web::Restinio::Router
{
public:
    explicit OrderRouter(std::shared_ptr<OrderGate> gate) : Router(false), _gate(std::move(gate))
    {
        Add(HttpMethod::Get, "/n/:n",
            [this](auto req, auto params) { return Reply(req, 200, std::string(params["n"])); });
        Add(HttpMethod::Get, "/long/:c", [this](auto req, auto params) {
            return Reply(req, 200, std::string(kLongAnswer, params["c"].front()));
        });
        Add(HttpMethod::Post, "/n/:n", [this](auto req, auto params) {
            ++_gate->changes;
            return Reply(req, 200, std::string(params["n"]) + ":" + std::to_string(req->Body().size()));
        });
        Add(HttpMethod::Get, "/sized/:n", [this](auto req, auto params) {
            return Reply(req, 200, std::string(std::stoul(std::string(params["n"])), 'z'));
        });
        Add(HttpMethod::Get, "/late/:ms", [this](auto req, auto params) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::atoi(std::string(params["ms"]).c_str())));
            return Reply(req, 503, "late");
        });
        Add(HttpMethod::Get, "/hold", [this](auto req, auto) {
            _gate->Pass();
            return Reply(req, 200, "held");
        });
    }

private:
    std::shared_ptr<OrderGate> _gate;
};

struct LinkCase
{
    const char* name;
    LinkMode mode;
};

void PrintTo(const LinkCase& c, std::ostream* os)
{
    *os << c.name;
}

// The whole responses in a byte stream, in order.
std::vector<LinkAnswer> SplitOrderAnswers(std::string stream)
{
    return TakeAnswers(stream);
}

std::string GetRequest(const std::string& target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

std::string PostRequest(const std::string& target, const std::string& body)
{
    return "POST " + target + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

class WebReplyOrder : public ::testing::TestWithParam<LinkCase>
{
protected:
    static void SetUpTestSuite()
    {
        _folder = new file_fixtures::TempFolder();
        _made = web_test::InstallCertificates(_folder->Path());
    }
    static void TearDownTestSuite()
    {
        delete _folder;
        _folder = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(_made) << "openssl could not make the test certificates"; }

    // A server of one listener on the port, started; null when it did not open.
    std::unique_ptr<Server> Start(uint16_t port, Web::Restinio::ConnectionLimits limits = {}, size_t pool = 4)
    {
        std::vector<Server::Settings> settings;
        settings.push_back(Server::Settings{
            "127.0.0.1", port, std::make_unique<OrderRouter>(_gate), Environment()->DebugLog(), {}});
        if (GetParam().mode != LinkMode::Plain) {
            Web::Restinio::TlsSettings tls;
            const std::filesystem::path certs = _folder->Path() / "certs" / "rest";
            tls.CertificateChainFile = tls.PrivateKeyFile = (certs / "server.pem").string();
            tls.DhParamsFile = (certs / "dh4096.pem").string();
            settings.back().Tls = tls;
        }
        auto server = std::make_unique<Server>(pool, settings, 30s, limits);
        auto opened = std::make_shared<std::promise<void>>();
        server->OnListenerOpened = [opened](const std::wstring&, uint16_t, bool) { opened->set_value(); };
        server->Start();
        if (opened->get_future().wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the listener did not open";
            return nullptr;
        }
        return server;
    }

    std::shared_ptr<OrderGate> _gate = std::make_shared<OrderGate>();
    static inline file_fixtures::TempFolder* _folder = nullptr;
    static inline bool _made = false;
};

// Clients that send their requests and end their side at once, as `nc -N` does, each on a connection of
// its own and all at the same time: every request is answered, in order, before the server closes.
TEST_P(WebReplyOrder, AHalfClosedClientGetsEveryAnswer)
{
    const Port port;
    const auto server = Start(port.number);
    ASSERT_TRUE(server);
    constexpr int kClients = 24;
    constexpr int kRequests = 25;
    std::vector<std::string> received(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            AnswerLink link(port.number, GetParam().mode);
            EXPECT_TRUE(link.Connected()) << c;
            std::string requests;
            for (int i = 0; i < kRequests; ++i) {
                const std::string target = "/n/" + std::to_string(i);
                requests += i % 2 == 0 ? GetRequest(target) : PostRequest(target, std::string(100 + i, 'b'));
            }
            link.Send(requests);
            link.EndSending();
            received[c] = link.ReadToEnd();
        });
    }
    for (auto& client : clients)
        client.join();
    for (int c = 0; c < kClients; ++c) {
        const std::vector<LinkAnswer> answers = SplitOrderAnswers(received[c]);
        ASSERT_EQ(answers.size(), static_cast<size_t>(kRequests)) << "client " << c;
        for (int i = 0; i < kRequests; ++i) {
            const std::string n = std::to_string(i);
            EXPECT_EQ(answers[i].body, i % 2 == 0 ? n : n + ":" + std::to_string(100 + i)) << c << "/" << i;
        }
    }
    server->Stop(Web::Restinio::LogCloseFailure());
}

// Good requests and, in the same write, bytes the parser refuses: the good ones are answered first, in
// order, then the refused bytes 400, and the connection closes. A message over the limits after good
// requests closes without an answer of its own, theirs sent.
TEST_P(WebReplyOrder, AnswersWhatCameBeforeRefusedBytesThenCloses)
{
    const Port port;
    const auto server = Start(port.number);
    ASSERT_TRUE(server);
    const struct
    {
        const char* what;
        std::string bytes;
        bool answered;  // with a 400
    } cases[] = {
        {"raw CR in the target", "GET /he\rllo HTTP/1.1\r\nHost: h\r\n\r\n", true},
        {"raw CR after the version", "GET /n/1 HTTP/1.1\rHost: h\r\n\r\n", true},
        {"no HTTP", std::string("\x01\x02 junk\r\n\r\n"), true},
        {"a target over the limit", GetRequest("/n/" + std::string(9 * 1024, 'u')), false},
    };
    constexpr int kGood = 10;
    for (const auto& c : cases) {
        AnswerLink link(port.number, GetParam().mode);
        std::string requests;
        for (int i = 0; i < kGood; ++i)
            requests += PostRequest("/n/" + std::to_string(i), "body");
        link.Send(requests + c.bytes + GetRequest("/n/99"));
        const std::vector<LinkAnswer> answers = SplitOrderAnswers(link.ReadToEnd());
        ASSERT_EQ(answers.size(), kGood + (c.answered ? 1u : 0u)) << c.what;
        for (int i = 0; i < kGood; ++i)
            EXPECT_EQ(answers[i].body, std::to_string(i) + ":4") << c.what << " " << i;
        if (!c.answered)
            continue;
        const LinkAnswer& refused = answers.back();
        EXPECT_EQ(refused.status, "HTTP/1.1 400 Bad Request") << c.what;
        EXPECT_NE(refused.head.find("Connection: close"), std::string::npos) << c.what;
        EXPECT_NE(refused.body.find(R"("Status":400,"Title":"Bad request"})"), std::string::npos)
            << c.what << ": " << refused.body;
    }
    server->Stop(Web::Restinio::LogCloseFailure());
}

// A handler slower than the connection's limits (it takes 1.5 s, as a change that waited for the disk in
// vain, where a connection may be idle and stalled 200 ms) has its own answer (503) delivered, and the
// connection serves on.
TEST_P(WebReplyOrder, ASlowHandlerIsAnswered)
{
    const Port port;
    Web::Restinio::ConnectionLimits limits;
    limits.Idle = 200ms;
    limits.Write = 200ms;
    const auto server = Start(port.number, limits);
    ASSERT_TRUE(server);
    AnswerLink link(port.number, GetParam().mode);
    link.Send(GetRequest("/late/1500"));
    const auto late = link.ReadAnswer();
    ASSERT_TRUE(late) << "the connection closed";
    EXPECT_EQ(late->status, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(late->body, "late");
    link.Send(GetRequest("/n/2"));
    EXPECT_EQ(link.ReadAnswer().value_or(LinkAnswer{}).body, "2");
    server->Stop(Web::Restinio::LogCloseFailure());
}

// A stop reads nothing more: idle connections close at once, a connection accepted during the stop is
// closed unread, and a request still in its handler is answered before its connection closes and the stop
// ends; the one behind it in the same write waited for that answer to leave, and is neither carried out
// nor answered.
TEST_P(WebReplyOrder, AStopAnswersTheRequestsItRead)
{
    const Port port;
    auto server = Start(port.number);
    ASSERT_TRUE(server);
    constexpr int kHolders = 3;
    std::vector<std::unique_ptr<AnswerLink>> holders;
    for (int i = 0; i < kHolders; ++i) {
        holders.push_back(std::make_unique<AnswerLink>(port.number, GetParam().mode));
        holders.back()->Send(GetRequest("/hold") + GetRequest("/n/" + std::to_string(i)));
    }
    AnswerLink idle(port.number, GetParam().mode);
    idle.Send(GetRequest("/n/5"));
    ASSERT_EQ(idle.ReadAnswer().value_or(LinkAnswer{}).body, "5");
    ASSERT_TRUE(_gate->WaitArrived(kHolders));

    std::thread stopping([&] { server->Stop(Web::Restinio::LogCloseFailure()); });
    // Whatever fails below, the held handlers go on and the stop ends.
    struct Ending
    {
        OrderGate& gate;
        std::thread& stopping;
        ~Ending()
        {
            gate.Open();
            stopping.join();
        }
    } ending{*_gate, stopping};
    // The idle connection closes.
    EXPECT_EQ(idle.ReadToEnd(), "");
    {
        AnswerLink late(port.number, LinkMode::Plain);
        late.Send(GetRequest("/n/6"));
        EXPECT_EQ(late.ReadToEnd(), "") << "a connection accepted during the stop was served";
    }
    _gate->Open();
    for (int i = 0; i < kHolders; ++i) {
        const std::vector<LinkAnswer> answers = SplitOrderAnswers(holders[i]->ReadToEnd());
        ASSERT_EQ(answers.size(), 1u) << i;
        EXPECT_EQ(answers[0].body, "held") << i;
        EXPECT_TRUE(holders[i]->EndedCleanly()) << i << ": " << web_test::LinkEndName(holders[i]->End());
    }
}

// The client ends its side while the one answer it asked for is still being written: the whole answer
// arrives before the server closes, however slowly the client then reads it.
TEST_P(WebReplyOrder, AHalfCloseDuringALongAnswerGetsAllOfIt)
{
    const Port port;
    const auto server = Start(port.number);
    ASSERT_TRUE(server);
    for (const char letter : {'a', 'b'}) {
        AnswerLink link(port.number, GetParam().mode, kSmallBuffer);
        link.Send(GetRequest(std::string("/long/") + letter));
        ASSERT_TRUE(link.ReadSome()) << letter;
        link.EndSending();
        const std::string stream = link.ReadToEnd(letter == 'a' ? 0 : kFastReader);
        const std::vector<LinkAnswer> answers = SplitOrderAnswers(stream);
        ASSERT_EQ(answers.size(), 1u) << letter << ": " << stream.size() << " bytes came";
        EXPECT_TRUE(IsLongAnswer(answers[0].body, letter)) << letter;
    }
    server->Stop(Web::Restinio::LogCloseFailure());
}

// A stop while a long answer leaves for a slow reader, with requests the listener has not read yet behind
// the ones it has: every answer due arrives whole and in order, nothing read after the stop began is
// carried out, and the connection ends cleanly after the last answer, although the answer takes longer
// than the write limit and the client's unread requests are still there when it closes.
TEST_P(WebReplyOrder, AStopLetsLongAnswersEndWhole)
{
    const Port port;
    Web::Restinio::ConnectionLimits limits;
    limits.Write = 250ms;
    auto server = Start(port.number, limits);
    ASSERT_TRUE(server);
    AnswerLink link(port.number, GetParam().mode, kSmallBuffer);
    // The listener takes 16 requests ahead of their answers besides the one being written, and reads a few
    // KiB ahead (more over TLS); the rest wait in the kernel.
    constexpr int kRequests = 32;
    std::string requests = GetRequest("/long/s");
    for (int i = 1; i < kRequests; ++i)
        requests += PostRequest("/n/" + std::to_string(i), std::string(4096, 'p'));
    link.Send(requests);
    ASSERT_TRUE(link.ReadSome());
    std::thread stopping([&] { server->Stop(Web::Restinio::LogCloseFailure()); });
    // About a second, four times the write limit.
    const std::string stream = link.ReadToEnd(kSlowReader);
    stopping.join();
    std::string rest = stream;
    std::vector<LinkAnswer> answers;
    while (auto answer = TakeAnswer(rest))
        answers.push_back(std::move(*answer));
    EXPECT_EQ(rest.size(), 0u) << "an answer was cut off";
    ASSERT_GE(answers.size(), 1u);
    EXPECT_LE(answers.size(), 17u) << "requests read after the stop began were carried out";
    EXPECT_TRUE(IsLongAnswer(answers[0].body, 's'));
    for (size_t i = 1; i < answers.size(); ++i)
        EXPECT_EQ(answers[i].body, std::to_string(i) + ":4096") << i;
}

// The write limit is on a client that takes nothing: one that takes long answers steadily, each for much
// longer than the limit, gets them all; one that stops taking them is closed once the limit has passed.
TEST_P(WebReplyOrder, TheWriteLimitEndsOnlyAStalledClient)
{
    const Port port;
    Web::Restinio::ConnectionLimits limits;
    limits.Write = 250ms;
    const auto server = Start(port.number, limits);
    ASSERT_TRUE(server);
    {
        AnswerLink slow(port.number, GetParam().mode, kSmallBuffer);
        slow.Send(GetRequest("/long/x") + GetRequest("/long/y") + GetRequest("/n/3") +
                  "GET /n/4 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        const std::vector<LinkAnswer> answers = SplitOrderAnswers(slow.ReadToEnd(kSlowReader));
        ASSERT_EQ(answers.size(), 4u);
        EXPECT_TRUE(IsLongAnswer(answers[0].body, 'x'));
        EXPECT_TRUE(IsLongAnswer(answers[1].body, 'y'));
        EXPECT_EQ(answers[2].body, "3");
        EXPECT_EQ(answers[3].body, "4");
    }
    ASSERT_TRUE(web_test::WaitServerConnections(port.number, 0));
    AnswerLink stalled(port.number, GetParam().mode, kSmallBuffer);
    stalled.Send(GetRequest("/long/z"));
    ASSERT_TRUE(stalled.ReadSome());
    EXPECT_TRUE(web_test::WaitServerConnections(port.number, 0)) << "a client that takes nothing is kept";
    const std::string stream = stalled.ReadToEnd();
    EXPECT_LT(stream.size(), kLongAnswer);
    server->Stop(Web::Restinio::LogCloseFailure());
}

// A client with a small receive buffer asks for an answer many times that buffer, which the server hands
// to the kernel whole, and then sends a message whose body goes on coming: one over the size limits, or
// one still arriving when the server stops. The connection ends only once the client has every byte of
// the answer, and ends cleanly (over TLS after the session's close_notify), not with a reset that drops
// the answer's tail; the message is not carried out.
TEST_P(WebReplyOrder, AnAnswerLeavesWholeBeforeAnOverLimitMessageOrAStop)
{
    constexpr size_t kAnswer = 100'000;
    constexpr int kTinyBuffer = 2048;
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "a stop" : "a message over the limits");
        const Port port;
        auto server = Start(port.number);
        ASSERT_TRUE(server);
        AnswerLink link(port.number, GetParam().mode, kTinyBuffer);
        ASSERT_TRUE(link.Connected());
        ASSERT_TRUE(link.Send(GetRequest("/sized/" + std::to_string(kAnswer))));
        ASSERT_TRUE(link.ReadSome());
        const std::string declared = stop ? "100000" : "2000000";
        ASSERT_TRUE(link.Send("POST /n/1 HTTP/1.1\r\nHost: h\r\nContent-Length: " + declared + "\r\n\r\n" +
                              std::string(32 * 1024, 'p')));
        std::thread stopping;
        if (stop)
            stopping = std::thread([&] { server->Stop(Web::Restinio::LogCloseFailure()); });
        // The server ends the connection while most of the answer waits in its socket, and the body goes
        // on coming.
        EXPECT_TRUE(web_test::WaitServerSocketLeft(port.number, link.LocalPort()));
        link.Send(std::string(8 * 1024, 'p'));
        // A quarter of a second.
        std::string stream = link.ReadToEnd(400'000);
        if (stopping.joinable())
            stopping.join();
        const size_t received = stream.size();
        const std::vector<LinkAnswer> answers = TakeAnswers(stream);
        ASSERT_EQ(answers.size(), 1u)
            << received << " bytes came, then " << web_test::LinkEndName(link.End());
        EXPECT_EQ(answers[0].body, std::string(kAnswer, 'z'));
        EXPECT_TRUE(stream.empty());
        EXPECT_TRUE(link.EndedCleanly()) << web_test::LinkEndName(link.End());
        EXPECT_EQ(_gate->changes.load(), 0);
    }
}

// A client pipelines changes between long answers and reads them slowly; a stop comes while it reads.
// Every change the server carried out is answered, whole, before the connection ends, and none it did not
// carry out is: a request waits for the answers before it to leave before it is carried out, so what a
// stop still owes leaves within its drain limit, however much more the client had asked for.
TEST_P(WebReplyOrder, AStopAnswersEveryChangeItCarriedOut)
{
    const Port port;
    Web::Restinio::ConnectionLimits limits;
    limits.Drain = 4s;
    auto server = Start(port.number, limits);
    ASSERT_TRUE(server);
    AnswerLink link(port.number, GetParam().mode, kSmallBuffer);
    constexpr int kGroups = 12;
    constexpr size_t kAnswer = 1'000'000;
    std::string requests;
    for (int g = 0; g < kGroups; ++g) {
        requests += PostRequest("/n/" + std::to_string(g), "change") +
                    GetRequest("/sized/" + std::to_string(kAnswer));
    }
    ASSERT_TRUE(link.Send(requests));
    // A megabyte a second: the client has asked for 12 s of answers, and the stop comes after one.
    constexpr uint64_t kPace = 1'000'000;
    std::vector<LinkAnswer> answers;
    for (int i = 0; i < 2; ++i) {
        auto answer = link.ReadAnswer(kPace);
        ASSERT_TRUE(answer) << "answer " << i << " did not come";
        answers.push_back(std::move(*answer));
    }
    std::thread stopping([&] { server->Stop(Web::Restinio::LogCloseFailure()); });
    std::string rest = link.ReadToEnd(kPace);
    stopping.join();
    for (LinkAnswer& answer : TakeAnswers(rest))
        answers.push_back(std::move(answer));
    EXPECT_TRUE(rest.empty()) << "an answer was cut off after " << answers.size();
    EXPECT_TRUE(link.EndedCleanly()) << web_test::LinkEndName(link.End());
    int changesAnswered = 0;
    for (size_t i = 0; i < answers.size(); ++i) {
        if (i % 2 == 0) {
            EXPECT_EQ(answers[i].body, std::to_string(i / 2) + ":6") << i;
            ++changesAnswered;
        } else {
            EXPECT_EQ(answers[i].body.size(), kAnswer) << i;
        }
    }
    EXPECT_EQ(changesAnswered, _gate->changes.load()) << "changes carried out and not answered";
    EXPECT_LT(changesAnswered, kGroups) << "the stop came after the last change";
}

// The answer side asks for a rate: a client that takes its answers, but more slowly than the rate over
// the window, is let go, and the record says so; one that takes them faster gets every byte.
TEST_P(WebReplyOrder, AClientTakingItsAnswersTooSlowlyIsLetGo)
{
    core_test::ProcessLog log;
    // The record is of level 3.
    struct Level
    {
        int old = Environment()->DebugLog()->SetLogLevel(3);
        ~Level() { Environment()->DebugLog()->SetLogLevel(old); }
    } level;
    const Port port;
    Web::Restinio::ConnectionLimits limits;
    limits.Write = 5s;  // out of the way: the slow client takes some bytes every quarter of a second
    limits.RateWindow = 1s;
    limits.MinReadRate = 256 * 1024;
    const auto server = Start(port.number, limits);
    ASSERT_TRUE(server);
    {
        AnswerLink slow(port.number, GetParam().mode, kSmallBuffer);
        ASSERT_TRUE(slow.Send(GetRequest("/long/s")));
        // The server has taken the connection once its answer begins, so the wait below is not met before.
        ASSERT_TRUE(slow.ReadSome());
        std::string stream;
        std::thread reader([&] { stream = slow.ReadToEnd(64 * 1024); });
        EXPECT_TRUE(web_test::WaitServerConnections(port.number, 0))
            << "a client taking 64 KiB a second is still held";
        // What the kernel had taken of the answer would still reach it.
        slow.Abort();
        reader.join();

        EXPECT_LT(stream.size(), kLongAnswer);
    }
    EXPECT_TRUE(log.WaitFor(L"of its answers in ")) << "the client let go was not logged";
    EXPECT_EQ(log.Containing(L"slower than the 262144 a second asked").size(), 1u);
    AnswerLink steady(port.number, GetParam().mode, kSmallBuffer);
    ASSERT_TRUE(steady.Send(GetRequest("/long/f")));
    // Two seconds at 4 MB a second.
    const auto answer = steady.ReadAnswer(4'000'000);
    ASSERT_TRUE(answer) << "the steady client was let go";
    EXPECT_TRUE(IsLongAnswer(answer->body, 'f'));
}

INSTANTIATE_TEST_SUITE_P(Listeners, WebReplyOrder,
                         ::testing::Values(LinkCase{"Http", LinkMode::Plain},
                                           LinkCase{"Https", LinkMode::Tls},
                                           LinkCase{"HttpsCloseNotify", LinkMode::TlsNotify}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
