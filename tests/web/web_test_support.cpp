// tests/web/web_test_support.cpp
// The one test file that sees RESTinio: it builds the requests the way a listener does.
#include "web_test_support.h"

#include "web/restinio_request.h"

#include <restinio/message_builders.hpp>

namespace web_test {

// Keeps what a response writes, header block and body as one text.
class Exchange::Connection : public restinio::impl::connection_base_t
{
public:
    Connection() : connection_base_t(1) {}

    // Each write group becomes one entry in writes, so a response sent in several groups counts as
    // several.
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
    // Does nothing, so a request left unanswered is never timed out here.
    void check_timeout(std::shared_ptr<restinio::tcp_connection_ctx_base_t>&) override {}

    std::vector<std::string> writes;
};

Exchange::Exchange(Web::Restinio::HttpMethod method, const std::string& target, std::string body,
                   std::vector<std::pair<std::string, std::string>> fields, Web::Restinio::RequestId id)
    : _connection(std::make_shared<Connection>())
{
    restinio::http_request_header_t header(Web::Restinio::ToRestinio(method), target);
    header.should_keep_alive(true);
    for (auto& [name, value] : fields)
        header.add_field(name, value);
    restinio::no_extra_data_factory_t factory;
    // The request shares _connection with this object, so whatever a handler sends through it
    // lands in the writes that Reply() reads.
    request = Web::Restinio::MakeRequest(std::make_shared<restinio::request_t>(
        id, std::move(header), std::move(body), _connection, restinio::endpoint_t(), factory));
}

Exchange::~Exchange() = default;

// Can be called before any answer: count is then 0 and the texts stay empty.
Response Exchange::Reply() const
{
    Response r;
    r.count = static_cast<int>(_connection->writes.size());
    if (r.count == 0)
        return r;
    // Only the first write is split up; a further one shows in count alone.
    const std::string& all = _connection->writes.front();
    const size_t lineEnd = all.find("\r\n");
    const size_t headEnd = all.find("\r\n\r\n");
    r.statusLine = all.substr(0, lineEnd);
    // Starts past the status line's CRLF and keeps the last field's CRLF: for "HTTP/1.1 200
    // OK\r\nA: b\r\n\r\n", lineEnd is 15 and headEnd 21, so 6 characters from 17 give "A: b\r\n".
    r.head = all.substr(lineEnd + 2, headEnd - lineEnd);
    r.body = all.substr(headEnd + 4);
    return r;
}

}  // namespace web_test
