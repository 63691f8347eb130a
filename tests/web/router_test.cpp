// tests/web/router_test.cpp
// The router without sockets: requests are built by hand on a fake connection that keeps the reply.
#include "common/debug_log.h"
#include "common/environment.h"
#include "common/json/json_value.h"
#include "core/core_test_support.h"
#include "web/router.h"
#include "web/web_test_support.h"

#include <restinio/exception.hpp>

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Web::Restinio::HttpMethod;
using Web::Restinio::RequestHandle;
using Web::Restinio::RequestStatus;
using Web::Restinio::Router;
using Web::Restinio::ServiceException;
using web_test::Exchange;
using web_test::Response;

// Routes that show every path of the dispatch.
class TestRouter : public Router
{
public:
    // Routes are tried in the order they are added here, so moving an Add changes which handler
    // answers. The log flag goes to the base class and switches the request records on.
    explicit TestRouter(bool log) : Router(log)
    {
        Add(HttpMethod::Get, "/items/:id", [this](auto req, auto params) {
            return Reply(req, 200, L"item " + Web::Restinio::GetKeyFromArgs(params, "id"));
        });
        // Same method and pattern as the route above; its different text would show if it ever
        // answered in place of the first.
        Add(HttpMethod::Get, "/items/:id",
            [this](auto req, auto) { return Reply(req, 200, std::string("second")); });
        // Echoes the body after parsing it, so the reply is the compact form of the JSON. A body
        // that does not parse ends in an exception, which the router answers with 422.
        Add(HttpMethod::Put, "/items/:id", [this](auto req, auto) {
            return Reply(req, 200, Web::Restinio::ExtractJsonValue(req).GetString());
        });
        // Asks for a parameter the pattern does not have, to reach the error path of the key
        // lookup.
        Add(HttpMethod::Get, "/missing/:id", [this](auto req, auto params) {
            return Reply(req, 200, Web::Restinio::GetKeyFromArgs(params, "other"));
        });
        // The return type is spelled out because each path throws, and a lambda without a return
        // statement would be deduced as void. The kinds cover a narrow and a wide
        // ServiceException, a standard exception, and an int that no handler for std::exception
        // can catch.
        Add(HttpMethod::Delete, "/throw/:kind", [](auto, auto params) -> RequestStatus {
            const std::string kind(params["kind"]);
            if (kind == "zero")
                throw ServiceException("T", 0, "D");
            if (kind == "teapot")
                throw ServiceException(L"T", 418, L"D");
            if (kind == "runtime")
                throw std::runtime_error("boom");
            throw 5;
        });
        // Two equal routes with different replies, so the body tells whether a filter made the
        // router go on to the second.
        Add(HttpMethod::Post, "/once", [this](auto req, auto) { return Reply(req, 200, "first"); });
        Add(HttpMethod::Post, "/once", [this](auto req, auto) { return Reply(req, 200, "next"); });
        // Passes a ready status line and no body, the other form of Reply.
        Add(HttpMethod::Post, "/status", [this](auto req, auto) {
            return Reply(req, Web::Restinio::StatusLine{204, "No Content"});
        });
        // Refuses the first route a request with "X-Skip-Once" reaches; "X-Deny" throws a 401.
        AddPreRoute([this](const RequestHandle& req) {
            if (req->Field("X-Deny") != nullptr)
                throw ServiceException("Unauthorized", 401, "no token");
            // The counter moves only for requests that carry the field, because the left side is
            // tested first. The first such call compares 0 > 0 and refuses; the next compares 1 >
            // 0 and passes. It is never reset, so one router refuses only once.
            return req->Field("X-Skip-Once") == nullptr || _skipped++ > 0;
        });
    }

    // Kept out of the constructor so that tests can also see what the router returns when no such
    // handler is set.
    void WithUnhandled()
    {
        AddUnhandled([this](auto req) { return Reply(req, 404, std::string("unhandled")); });
    }

private:
    mutable int _skipped = 0;
};

// Runs a table of requests through one router and compares the full status line and body. The
// router is shared by all rows, so a second row with "X-Skip-Once" would no longer be refused and
// would get "first".
TEST(WebRouter, AnswersEachKindOfRequest)
{
    // Expected both for a body that is not JSON and for a route parameter that does not exist: the
    // two failures give the same answer.
    const std::string badJson =
        R"({"Detail":"","Status":422,"Title":"Can't parse request string to JSON::Value"})";
    const struct
    {
        HttpMethod method;
        const char* target;
        const char* body;
        std::vector<std::pair<std::string, std::string>> fields;
        const char* statusLine;
        std::string replyBody;
    } cases[] = {
        // First of two equal routes; an escaped unreserved letter is decoded; "=" gives an empty text.
        {HttpMethod::Get, "/items/ab%63d", "", {}, "HTTP/1.1 200 OK", "item abcd"},
        {HttpMethod::Get, "/items/a=b", "", {}, "HTTP/1.1 200 OK", "item "},
        {HttpMethod::Get, "/items/a%2Fb", "", {}, "HTTP/1.1 200 OK", "item a/b"},
        // The method differs from the GET routes: the later PUT route takes it.
        {HttpMethod::Put, "/items/1", R"({"a":[1,"é"]})", {}, "HTTP/1.1 200 OK", R"({"a":[1,"é"]})"},
        {HttpMethod::Put, "/items/1", "not json", {}, "HTTP/1.1 422 Unprocessable Entity", badJson},
        {HttpMethod::Get, "/missing/1", "", {}, "HTTP/1.1 422 Unprocessable Entity", badJson},
        {HttpMethod::Delete,
         "/throw/zero",
         "",
         {},
         "HTTP/1.1 400 Bad Request",
         R"({"Detail":"D","Status":0,"Title":"T"})"},
        {HttpMethod::Delete,
         "/throw/teapot",
         "",
         {},
         "HTTP/1.1 500 Internal Server Error",
         R"({"Detail":"D","Status":418,"Title":"T"})"},
        {HttpMethod::Delete,
         "/throw/runtime",
         "",
         {},
         "HTTP/1.1 500 Internal Server Error",
         R"({"Detail":"boom","Status":500,"Title":"Unexpected exception during request processing"})"},
        {HttpMethod::Delete,
         "/throw/other",
         "",
         {},
         "HTTP/1.1 500 Internal Server Error",
         R"({"Detail":"","Status":500,"Title":"Unexpected exception during request processing"})"},
        // The filter refuses the first /once route: the next one answers.
        {HttpMethod::Post, "/once", "", {{"X-Skip-Once", "1"}}, "HTTP/1.1 200 OK", "next"},
        {HttpMethod::Post,
         "/once",
         "",
         {{"X-Deny", "1"}},
         "HTTP/1.1 401 Unauthorized",
         R"({"Detail":"no token","Status":401,"Title":"Unauthorized"})"},
        {HttpMethod::Patch, "/items/1", "", {}, "HTTP/1.1 404 Not Found", "unhandled"},
    };
    TestRouter router(false);
    router.WithUnhandled();
    for (const auto& c : cases) {
        Exchange exchange(c.method, c.target, c.body, c.fields);
        SCOPED_TRACE(std::string(exchange.request->MethodName()) + " " + c.target);
        // A handler that threw still counts as accepted, since the router has written the error
        // reply itself.
        EXPECT_EQ(router(exchange.request), RequestStatus::Accepted);
        const Response r = exchange.Reply();
        ASSERT_EQ(r.count, 1);
        // The status line and the "Status" in the body can differ. The exception with status 0
        // goes out as 400 and the one with 418 as 500, while the body keeps 0 and 418.
        EXPECT_EQ(r.statusLine, c.statusLine);
        EXPECT_EQ(r.body, c.replyBody);
        EXPECT_NE(r.head.find("Content-Type: text/json; charset=utf-8\r\n"), std::string::npos) << r.head;
        // Checked for the error rows too: an exception in a handler must not cost the client its
        // connection.
        EXPECT_NE(r.head.find("Connection: keep-alive\r\n"), std::string::npos) << r.head;
    }
}

// A broken escape in the target is answered, not dropped with the connection.
TEST(WebRouter, BrokenEscapeGetsJsonError)
{
    TestRouter router(false);
    Exchange exchange(HttpMethod::Get, "/items/%zz");
    EXPECT_EQ(router(exchange.request), RequestStatus::Accepted);
    const Response r = exchange.Reply();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 400 Bad Request");
    JSON::Value body;
    ASSERT_TRUE(JSON::Value::Parse(r.body, body));
    // The status and title are compared one by one, which leaves the wording of the detail free.
    EXPECT_EQ(static_cast<int>(body[L"Status"]), 400);
    EXPECT_EQ(static_cast<const std::wstring&>(body[L"Title"]), L"Bad request target");
}

// With no unhandled handler set, the router returns NotHandled and writes nothing. The first
// request matches a path but no method, the second matches no path at all.
TEST(WebRouter, LeavesUnmatchedRequestsToRestinioWithoutHandler)
{
    TestRouter router(false);
    for (const auto& [method, target] :
         {std::pair{HttpMethod::Patch, "/items/1"}, std::pair{HttpMethod::Get, "/nowhere"}}) {
        Exchange exchange(method, target);
        EXPECT_EQ(router(exchange.request), RequestStatus::NotHandled);
        EXPECT_EQ(exchange.Reply().count, 0);
    }
    // A filter that refuses every matching route leaves the request unmatched too.
    Router refusing(false);
    refusing.Add(HttpMethod::Get, "/x", [&](auto req, auto) { return refusing.Reply(req, 200); });
    refusing.AddPreRoute([](const RequestHandle&) { return false; });
    Exchange exchange(HttpMethod::Get, "/x");
    EXPECT_EQ(refusing(exchange.request), RequestStatus::NotHandled);
    // An empty handle must be turned away before anything is read from it.
    EXPECT_EQ(refusing(RequestHandle()), RequestStatus::NotHandled);
}

// A reply without a body must not announce a content type, unlike the replies with a body in the
// table test above.
TEST(WebRouter, StatusOnlyReplyHasNoContentType)
{
    TestRouter router(false);
    Exchange exchange(HttpMethod::Post, "/status");
    router(exchange.request);
    const Response r = exchange.Reply();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 204 No Content");
    EXPECT_EQ(r.head.find("Content-Type"), std::string::npos);
    EXPECT_EQ(r.body, "");
}

// A restinio request can start only one response. The second attempt has to throw, and the
// connection must still hold just the first reply.
TEST(WebRouter, SecondReplyOnOneRequestThrows)
{
    Router router(false);
    Exchange exchange(HttpMethod::Get, "/");
    router.Reply(exchange.request, 200, std::string("once"));
    EXPECT_THROW(router.Reply(exchange.request, 200, std::string("twice")), restinio::exception_t);
    EXPECT_EQ(exchange.Reply().count, 1);
}

// Raises the process's log level to 4 for each test and restores it afterwards, even when an
// ASSERT ends the test early. Without this, a missing record could merely mean that the level was
// too low.
class WebRouterLog : public ::testing::Test
{
protected:
    void SetUp() override { _previous = Environment()->DebugLog()->SetLogLevel(4); }
    void TearDown() override { Environment()->DebugLog()->SetLogLevel(_previous); }

    // The texts of the records about request id since the collector started.
    std::vector<std::wstring> Lines(core_test::ProcessLog& log, Web::Restinio::RequestId id)
    {
        // The word boundary keeps 9101 from matching a longer number such as 91010, and the
        // leading words drop records that only happen to contain the id.
        const std::wregex about(L"^(Request|REPLY|ELAPSED|NOT HANDLED) " + std::to_wstring(id) + L"\\b.*");
        std::vector<std::wstring> lines;
        for (const auto& item : log.Containing(L" " + std::to_wstring(id))) {
            if (std::regex_match(item.text, about))
                lines.push_back(item.text);
        }
        return lines;
    }

private:
    int _previous = 0;
};

// A request leaves three records in a fixed order: the request, its outcome and the elapsed time.
// Each exchange gets its own id, so its records can be picked out of the shared log.
TEST_F(WebRouterLog, LogsRequestReplyAndElapsedWhenOn)
{
    core_test::ProcessLog log;
    TestRouter router(true);
    Exchange put(HttpMethod::Put, "/items/1?x=1", R"({"k":"ж"})",
                 {{"Host", "127.0.0.1:9992"}, {"authorization", "Bearer secret"}}, 9101);
    router(put.request);
    const auto lines = Lines(log, 9101);
    ASSERT_EQ(lines.size(), 3u);
    // The field's name is logged as it was sent, in lower case here, but its value is replaced, so
    // the name must be matched without regard to case.
    EXPECT_EQ(lines[0], L"Request 9101: PUT /items/1?x=1, HEADERS: Host: 127.0.0.1:9992; authorization: ***, "
                        L"BODY: {\"k\":\"ж\"}");
    EXPECT_EQ(lines[1], L"REPLY 9101: CODE 200, DATA: {\"k\":\"ж\"}");
    EXPECT_TRUE(std::regex_match(lines[2], std::wregex(L"ELAPSED 9101: \\d+ ms")));
    // Searches the whole collected log and not just the lines of this id, so a credential in any
    // other record fails the test as well.
    for (const auto& item : log.Containing(L"secret"))
        ADD_FAILURE() << "credential logged: " << text::UTF16_UTF8(item.text);

    // No body and no reply body: neither part appears; an unmatched request says so.
    Exchange status(HttpMethod::Post, "/status", "", {}, 9102);
    router(status.request);
    const auto statusLines = Lines(log, 9102);
    ASSERT_EQ(statusLines.size(), 3u);
    EXPECT_EQ(statusLines[0], L"Request 9102: POST /status, HEADERS: ");
    EXPECT_EQ(statusLines[1], L"REPLY 9102: CODE 204");

    Exchange lost(HttpMethod::Get, "/nowhere", "", {}, 9103);
    router(lost.request);
    const auto lostLines = Lines(log, 9103);
    ASSERT_EQ(lostLines.size(), 3u);
    EXPECT_EQ(lostLines[1], L"NOT HANDLED 9103");
}

// Masking goes by the whole member name, ignoring case, at any depth of objects and arrays. So
// "PASSWORD" inside a list is hidden, while the member "passwords" and the plain value "password"
// stay visible.
TEST_F(WebRouterLog, MasksPasswordsInLoggedBodies)
{
    core_test::ProcessLog log;
    TestRouter router(true);
    const struct
    {
        const char* body;
        const wchar_t* request;  // the body as the request line shows it
        const wchar_t* reply;    // the reply's DATA part; the route echoes the parsed body
    } cases[] = {
        {R"({"Password":"s1","inner":{"list":[{"PASSWORD":"s2"},{"passwords":"shown"}]},"user":"password"})",
         LR"({"Password":"***","inner":{"list":[{"PASSWORD":"***"},{"passwords":"shown"}]},"user":"password"})",
         LR"({"Password":"***","inner":{"list":[{"PASSWORD":"***"},{"passwords":"shown"}]},"user":"password"})"},
        // Without a password member the body is shown as it came, spacing and all.
        {R"({ "k" : 1 })", LR"({ "k" : 1 })", LR"({"k":1})"},
        // Not JSON: shown only when it says nothing of a password.
        {R"({"password":"s3",)", L"(17 bytes not shown: not JSON, and it mentions a password)", nullptr},
        {"not json", L"not json", nullptr},
    };
    // Incremented before use, so the rows get the ids 9151 to 9154 and their records do not mix.
    Web::Restinio::RequestId id = 9150;
    for (const auto& c : cases) {
        Exchange put(HttpMethod::Put, "/items/1", c.body, {}, ++id);
        router(put.request);
        const auto lines = Lines(log, id);
        ASSERT_EQ(lines.size(), 3u) << c.body;
        EXPECT_EQ(lines[0],
                  L"Request " + std::to_wstring(id) + L": PUT /items/1, HEADERS: , BODY: " + c.request);
        // Null marks the rows whose body is not JSON: the route cannot echo them, and the text of
        // the error record is not compared.
        if (c.reply != nullptr) {
            EXPECT_EQ(lines[1], L"REPLY " + std::to_wstring(id) + L": CODE 200, DATA: " + c.reply);
        }
    }
    for (const wchar_t* secret : {L"s1", L"s2", L"s3"}) {
        // The quotes are part of the search, so only a whole JSON string matches and not two stray
        // characters elsewhere in the log.
        for (const auto& item : log.Containing(L"\"" + std::wstring(secret) + L"\""))
            ADD_FAILURE() << "password logged: " << text::UTF16_UTF8(item.text);
    }
}

// The fixture still holds the level at 4, so the silence comes from the router's own flag. Both
// requests use one id, so a single check covers a throwing handler and an unmatched target.
TEST_F(WebRouterLog, LogsNothingWhenOff)
{
    core_test::ProcessLog log;
    TestRouter router(false);
    Exchange throwing(HttpMethod::Delete, "/throw/runtime", "", {}, 9201);
    router(throwing.request);
    Exchange lost(HttpMethod::Get, "/nowhere", "", {}, 9201);
    router(lost.request);
    EXPECT_TRUE(Lines(log, 9201).empty());
}

// A code outside the table yields the complete 500 line, number and phrase, and not the unknown
// number with a borrowed phrase. That is why a ServiceException with 418 is answered as 500.
TEST(WebStatusLine, KnowsTheTableAndFallsBackTo500)
{
    const struct
    {
        unsigned short code;
        unsigned short line;
        const char* phrase;
    } cases[] = {
        {200, 200, "OK"},
        {440, 440, "Login Time-Out"},
        {505, 505, "HTTP Version not supported"},
        {511, 511, "Network Authentication Required"},
        {0, 500, "Internal Server Error"},
        {306, 500, "Internal Server Error"},
        {418, 500, "Internal Server Error"},
        {426, 500, "Internal Server Error"},
    };
    for (const auto& c : cases) {
        const auto line = Web::Restinio::StatusCodeToRestinioStatusLine(c.code);
        EXPECT_EQ(line.Code, c.line) << c.code;
        EXPECT_EQ(line.Reason, c.phrase) << c.code;
    }
}

// Narrow and wide arguments must end up the same: what() gives UTF-8 text as "title: detail", and
// Title() gives wide text.
TEST(WebServiceException, BuildsWhatTextAndJson)
{
    const ServiceException narrow("Bad ж", 404, "no \"x\"");
    EXPECT_STREQ(narrow.what(), "Bad ж: no \"x\"");
    EXPECT_EQ(narrow.Title(), L"Bad ж");
    const ServiceException wide(L"T\u00e9", 409, L"d");
    EXPECT_STREQ(wide.what(), "T\u00e9: d");

    JSON::Value out;
    // ToJson adds its members to the object it is given, so this one must survive. The text lists
    // members in alphabetical order, which puts "Other" between "Detail" and "Status".
    out[L"Other"] = 1;
    narrow.ToJson(out);
    EXPECT_EQ(out.GetString(),
              L"{\"Detail\":\"no \\\"x\\\"\",\"Other\":1,\"Status\":404,\"Title\":\"Bad ж\"}");
    EXPECT_TRUE(ServiceException().IsEmpty());
    // With both parts empty the separator is left out as well.
    EXPECT_STREQ(ServiceException().what(), "");
}

// A member that is missing or of the wrong type becomes empty or 0 without spoiling the others.
// 4294967297 is 2^32 + 1 and would turn into 1 if cut to 32 bits; it must read as 0. Negative
// numbers are kept.
TEST(WebServiceException, FromJsonReadsEachMemberOnItsOwn)
{
    const struct
    {
        const char* json;
        const wchar_t* title;
        int status;
        const wchar_t* detail;
    } cases[] = {
        {R"({"Title":"t","Status":401,"Detail":"d"})", L"t", 401, L"d"},
        {R"({"Title":5,"Status":"401","Detail":"d"})", L"", 0, L"d"},
        {R"({"Title":"t","Status":4294967297})", L"t", 0, L""},
        {R"({"Status":-2})", L"", -2, L""},
        {R"(["Title","t"])", L"", 0, L""},
        {R"("text")", L"", 0, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        JSON::Value in;
        ASSERT_TRUE(JSON::Value::Parse(c.json, in));
        // Starts with values in all members, so one that FromJson failed to overwrite would show
        // up as "old", 1 or "what".
        ServiceException e("old", 1, "what");
        EXPECT_TRUE(e.FromJson(in));
        EXPECT_EQ(e.Title(), c.title);
        EXPECT_EQ(e.Status(), c.status);
        EXPECT_EQ(e.Detail(), c.detail);
        // what() keeps the text built by the constructor; FromJson replaces only the members.
        EXPECT_STREQ(e.what(), "old: what");
    }
    JSON::Value array;
    array.SetTypeArray();
    ServiceException e;
    e.FromJson(array);
    EXPECT_TRUE(e.IsEmpty());
}

// The lookup takes the first of two fields whose names differ only in case and decodes its UTF-8
// value to wide text. A missing field gives nullopt, which callers can tell from an empty value.
TEST(WebHeaderValue, FindsFirstFieldIgnoringCase)
{
    Exchange exchange(HttpMethod::Get, "/", "",
                      {{"X-Token", "caf\xc3\xa9"}, {"x-token", "second"}, {"Other", "o"}});
    EXPECT_EQ(Web::Restinio::GetHeaderValue(exchange.request, "x-TOKEN"), std::wstring(L"caf\u00e9"));
    EXPECT_EQ(Web::Restinio::GetHeaderValue(exchange.request, "Missing"), std::nullopt);
}

}  // namespace
