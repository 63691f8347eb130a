// tests/web/web_test_support.h
// Requests built by hand on a fake connection that keeps the reply, for routers without sockets (the
// fuzz programs use it too, so it needs no test framework).
#pragma once

#include "web/restinio_include.h"

#include <restinio/message_builders.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace web_test {

// Keeps what a response writes, header block and body as one text.
class FakeConnection : public restinio::impl::connection_base_t
{
public:
    FakeConnection() : connection_base_t(1) {}

    void write_response_parts(restinio::request_id_t, restinio::response_output_flags_t,
                              restinio::write_group_t wg) override
    {
        std::string out;
        for (const auto& item : wg.items()) {
            const auto buffer = item.buf();
            out.append(static_cast<const char*>(buffer.data()), buffer.size());
        }
        writes.push_back(std::move(out));
    }
    void check_timeout(std::shared_ptr<restinio::tcp_connection_ctx_base_t>&) override {}

    std::vector<std::string> writes;
};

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
    Exchange(restinio::http_method_id_t method, const std::string& target, std::string body = "",
             std::vector<std::pair<std::string, std::string>> fields = {}, restinio::request_id_t id = 7)
        : _connection(std::make_shared<FakeConnection>())
    {
        restinio::http_request_header_t header(method, target);
        header.should_keep_alive(true);
        for (auto& [name, value] : fields)
            header.add_field(name, value);
        restinio::no_extra_data_factory_t factory;
        request = std::make_shared<restinio::request_t>(id, std::move(header), std::move(body), _connection,
                                                        restinio::endpoint_t(), factory);
    }

    Response Reply() const
    {
        Response r;
        r.count = static_cast<int>(_connection->writes.size());
        if (r.count == 0)
            return r;
        const std::string& all = _connection->writes.front();
        const size_t lineEnd = all.find("\r\n");
        const size_t headEnd = all.find("\r\n\r\n");
        r.statusLine = all.substr(0, lineEnd);
        r.head = all.substr(lineEnd + 2, headEnd - lineEnd);
        r.body = all.substr(headEnd + 4);
        return r;
    }

    restinio::request_handle_t request;

private:
    std::shared_ptr<FakeConnection> _connection;
};

}  // namespace web_test
