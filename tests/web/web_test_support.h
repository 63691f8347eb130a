// tests/web/web_test_support.h
// Requests built by hand on a fake connection that keeps the reply, for routers without sockets (the
// fuzz programs use it too, so it needs no test framework). The request is RESTinio's, as a listener
// reads it, and the reply is what RESTinio writes.
#pragma once

#include "web/http_request.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace web_test {

struct Response
{
    int count = 0;  // responses written
    std::string statusLine;
    std::string head;  // the header block after the status line
    std::string body;
};

// One request as a client would send it, and what the router answered.
class Exchange
{
public:
    Exchange(Web::Restinio::HttpMethod method, const std::string& target, std::string body = "",
             std::vector<std::pair<std::string, std::string>> fields = {}, Web::Restinio::RequestId id = 7);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    Response Reply() const;

    Web::Restinio::RequestHandle request;

private:
    class Connection;
    std::shared_ptr<Connection> _connection;
};

// The stored body of a meter driver. The service program runs no meter driver and refuses it; the REST
// tests over a brain without the engine take every kind.
inline std::string Meter(const std::string& id, const std::string& nested = "")
{
    return R"({"DriverId":")" + id + R"(","NestedId":")" + nested + R"(","Type":"Meter"})";
}

// The body of a test-signal driver without subscribers: the cheapest driver the service program starts.
inline std::string Generator(const std::string& id, const std::string& nested = "")
{
    return R"({"DriverId":")" + id + R"(","NestedId":")" + nested +
           R"(","Type":"Generator","AudioFrameLength":1,)"
           R"("Format":{"CodecType":"PCM32Float","NumChans":2,"SampleFreq":48000}})";
}

// The body of an error reply.
inline std::string ErrorBody(int status, const std::string& title, const std::string& detail)
{
    return R"({"Detail":")" + detail + R"(","Status":)" + std::to_string(status) + R"(,"Title":")" + title +
           R"("})";
}

}  // namespace web_test
