// tests/support/silent_name_server.h
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace netns_test {

// The name server of a resolver test's namespaces (Resolver::NameServerSilent): it takes every query on
// 127.0.0.1:53 and answers only when the test says, so that a lookup hangs for as long as the test wants
// and no longer. Thread-safe.
class SilentNameServer
{
public:
    SilentNameServer()
    {
        _fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(53);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (_fd >= 0 && bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(_fd);
            _fd = -1;
        }
    }
    ~SilentNameServer()
    {
        if (_fd >= 0) {
            close(_fd);
        }
    }
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    bool Ok() const { return _fd >= 0; }

    // Takes the queries that have come; true once `count` of them for the name are held, false when they
    // did not come within the limit.
    bool WaitQuery(const std::string& name, std::chrono::milliseconds limit, size_t count = 1)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                std::lock_guard lock(_mutex);
                if (static_cast<size_t>(std::count_if(_held.begin(), _held.end(), [&](const Query& query) {
                        return query.name == name;
                    })) >= count) {
                    return true;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd ready{_fd, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(left.count())) == 1) {
                Receive();
            }
        }
    }

    // Answers every held query for the name and forgets it: with the address, or that the name does not
    // exist. Answers the count.
    size_t Answer(const std::string& name, std::optional<in_addr> address)
    {
        while (Pending()) {
            Receive();
        }
        std::lock_guard lock(_mutex);
        size_t answered = 0;
        for (auto it = _held.begin(); it != _held.end();) {
            if (it->name != name) {
                ++it;
                continue;
            }
            const std::vector<uint8_t> reply = Reply(it->bytes, it->questionEnd, address);
            sendto(_fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&it->from),
                   sizeof it->from);
            it = _held.erase(it);
            ++answered;
        }
        return answered;
    }

private:
    struct Query
    {
        std::vector<uint8_t> bytes;
        size_t questionEnd = 0;
        std::string name;
        sockaddr_in from{};
    };

    bool Pending() const
    {
        pollfd ready{_fd, POLLIN, 0};
        return poll(&ready, 1, 0) == 1;
    }

    void Receive()
    {
        Query query;
        query.bytes.resize(1500);
        socklen_t length = sizeof query.from;
        const ssize_t n = recvfrom(_fd, query.bytes.data(), query.bytes.size(), 0,
                                   reinterpret_cast<sockaddr*>(&query.from), &length);
        if (n < 12) {
            return;
        }
        query.bytes.resize(static_cast<size_t>(n));
        // The question: labels up to the root, then its type and class.
        size_t at = 12;
        while (at < query.bytes.size() && query.bytes[at] != 0) {
            if (!query.name.empty()) {
                query.name += '.';
            }
            const size_t label = query.bytes[at];
            query.name.append(reinterpret_cast<const char*>(&query.bytes[at + 1]),
                              std::min(label, query.bytes.size() - at - 1));
            at += label + 1;
        }
        query.questionEnd = at + 5;
        if (query.questionEnd > query.bytes.size()) {
            return;
        }
        std::lock_guard lock(_mutex);
        _held.push_back(std::move(query));
    }

    static std::vector<uint8_t> Reply(const std::vector<uint8_t>& query, size_t questionEnd,
                                      std::optional<in_addr> address)
    {
        std::vector<uint8_t> reply(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(questionEnd));
        reply[2] = 0x81;                   // a response to a recursive query
        reply[3] = address ? 0x80 : 0x83;  // recursion available; no error, or no such name
        reply[6] = 0;
        reply[7] = address ? 1 : 0;  // answers
        reply[8] = reply[9] = reply[10] = reply[11] = 0;
        if (address) {
            const uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
            reply.insert(reply.end(), std::begin(record), std::end(record));
            const auto* bytes = reinterpret_cast<const uint8_t*>(&address->s_addr);
            reply.insert(reply.end(), bytes, bytes + 4);
        }
        return reply;
    }

    int _fd = -1;
    std::mutex _mutex;
    std::vector<Query> _held;
};

}  // namespace netns_test
