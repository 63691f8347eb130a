/*
 * Gives socket tests two things: owners that record what the reactor thread reports, and plain
 * POSIX helpers that play the remote peer. Callbacks store events under a mutex and wake the test
 * thread, which waits on a condition and copies fields out. The accepting owner creates a
 * recording owner for a connection it takes and keeps it alive, since the socket layer gets just a
 * weak pointer. The switches and hooks are read without the lock, so set them before the traffic
 * they should affect.
 */
#pragma once

#include "common/err_info.h"
#include "net/itcp_listen_sock.h"
#include "net/itcp_sock.h"
#include "net/packet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

using namespace std::chrono_literals;

// Records what a TCP socket tells its owner; waits are on events, never sleeps.
class RecordingOwner : public Network::ITcpSockManager
{
public:
    void OnConnect(Network::ITcpSock*) override
    {
        std::lock_guard lock(_mutex);
        ++connects;
        events.push_back("connect");
        _changed.notify_all();
    }
    void OnDataReceived(Network::ITcpSock* sock, const std::shared_ptr<Network::Packet>& packet) override
    {
        {
            std::lock_guard lock(_mutex);
            data.append(packet->GetDataPtr(), packet->GetDataSize());
            // Keeps the delivery sizes that the joined text loses: deliveries of 3 and 5 bytes
            // give 8 bytes of data and chunks {3, 5}.
            chunks.push_back(packet->GetDataSize());
            // Consecutive deliveries collapse into one entry, so the event order does not depend
            // on how TCP split the stream: connect, three deliveries and close give connect, data,
            // close.
            if (events.empty() || events.back() != "data")
                events.push_back("data");
            _changed.notify_all();
        }
        // Runs after the lock is released, so a hook may block or call Get without stopping the
        // test thread from reading the record.
        if (echo)
            sock->Send(packet->GetDataPtr(), packet->GetDataSize());
        if (onData)
            onData();
    }
    void OnError(Network::ITcpSock*, const ErrInfo& error) override
    {
        std::lock_guard lock(_mutex);
        errors.push_back(error.GetErrorStr());
        events.push_back("error");
        _changed.notify_all();
    }
    void OnClose(Network::ITcpSock*, const ErrInfo& error) override
    {
        std::lock_guard lock(_mutex);
        closes.push_back(error.GetErrorStr());
        events.push_back("close");
        _changed.notify_all();
    }

    // True when the condition held within the time.
    bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5000ms)
    {
        // The condition runs with the mutex held and reads the fields directly; calling Get inside
        // it would lock the same mutex twice. It is tested before the first wait, so an event that
        // has already happened counts.
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, condition);
    }
    // Copies the field while holding the lock. The argument is a reference, so nothing is read
    // before the lock is taken; it has to be a field of this same object for the lock to matter.
    template <typename T> T Get(const T& field)
    {
        std::lock_guard lock(_mutex);
        return field;
    }

    bool echo = false;
    // Runs on the reactor thread after each delivery.
    std::function<void()> onData;
    int connects = 0;
    std::string data;
    std::vector<size_t> chunks;
    std::vector<std::wstring> errors;
    std::vector<std::wstring> closes;
    std::vector<std::string> events;

private:
    std::mutex _mutex;
    std::condition_variable _changed;
};

// Owner of a listener: hands every connection to a fresh recording owner (or refuses them all).
class AcceptingOwner : public Network::ITcpListenSockManager
{
public:
    std::weak_ptr<Network::ITcpSockManager> OnAccept(Network::ITcpListenSock*,
                                                     const std::shared_ptr<Network::ITcpSock>& sock) override
    {
        if (onOffer)
            onOffer(sock);
        std::lock_guard lock(_mutex);
        // Counted before the refusal, so Offers() includes refused connections while WaitForOwners
        // does not see them.
        ++offers;
        if (refuse)
            return {};
        auto owner = std::make_shared<RecordingOwner>();
        // Copied at accept time: changing the switch later leaves existing owners as they are.
        owner->echo = echo;
        // This shared pointer keeps the owner alive; without it the returned weak pointer would
        // expire on return.
        owners.push_back(owner);
        sockets.push_back(sock);
        _changed.notify_all();
        return owner;
    }
    void OnError(Network::ITcpListenSock*, const ErrInfo& error) override
    {
        std::lock_guard lock(_mutex);
        errors.push_back(error.GetErrorStr());
    }
    bool WaitForOwners(size_t n, std::chrono::milliseconds timeout = 5000ms)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] { return owners.size() >= n; });
    }
    // Indexed in order of acceptance. Wait for i + 1 owners first, because at() throws when the
    // index does not exist yet.
    std::shared_ptr<RecordingOwner> Owner(size_t i)
    {
        std::lock_guard lock(_mutex);
        return owners.at(i);
    }
    int Offers()
    {
        std::lock_guard lock(_mutex);
        return offers;
    }

    bool refuse = false;
    bool echo = true;
    // Runs first in OnAccept, on the listener's reactor thread.
    std::function<void(const std::shared_ptr<Network::ITcpSock>&)> onOffer;

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    int offers = 0;
    std::vector<std::shared_ptr<RecordingOwner>> owners;
    std::vector<std::shared_ptr<Network::ITcpSock>> sockets;
    std::vector<std::wstring> errors;
};

// Tells which port the kernel chose after a bind to port 0, in host byte order. If getsockname
// fails, the zeroed address makes the result 0.
inline int LocalPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

inline sockaddr_in Loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A plain blocking listening socket on 127.0.0.1 with a free port.
inline int RawListen()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd, 16);
    return fd;
}

// The caller closes the returned descriptor; a failed connect closes it here and gives -1.
inline int RawConnect(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits up to the timeout for readability; false on timeout.
inline bool WaitReadable(int fd, std::chrono::milliseconds timeout)
{
    pollfd p{fd, POLLIN, 0};
    // A hang-up or socket error also makes poll return 1, so a closed peer counts as readable and
    // the following recv reports it.
    return poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// Reads until size bytes arrived, the peer closed or the timeout passed.
inline std::string ReadExactly(int fd, size_t size, std::chrono::milliseconds timeout = 5000ms)
{
    std::string out;
    // One deadline covers the whole read: if data arrives after 2000 of 5000 ms, the next wait
    // gets about 3000 ms.
    const auto end = std::chrono::steady_clock::now() + timeout;
    char buffer[8192];
    while (out.size() < size) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left <= 0ms || !WaitReadable(fd, left))
            break;
        // Capped at what is still wanted, so later bytes stay in the socket: for 10000 bytes a
        // full first read takes 8192 and the next asks for 1808.
        const ssize_t n = recv(fd, buffer, std::min(sizeof(buffer), size - out.size()), 0);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

inline void WriteAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // May accept just part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
        // an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// One way of sending a group of bytes.
struct GroupSend
{
    const char* name;
    size_t length;
    std::function<ErrInfo(Network::ITcpSock&, const std::string&)> send;
};

inline ErrInfo SendAsBytes(Network::ITcpSock& sock, const std::string& bytes)
{
    return sock.Send(bytes.data(), bytes.size());
}

inline ErrInfo SendAsOneBytePackets(Network::ITcpSock& sock, const std::string& bytes)
{
    std::vector<std::shared_ptr<Network::Packet>> packets;
    for (char c : bytes) {
        packets.push_back(std::make_shared<Network::Packet>(1));
        packets.back()->Append(&c, 1);
    }
    return sock.Send(packets.data(), packets.size());
}

// For each way of sending, four threads send a group of one letter each at once; the peer's owner must
// receive one whole run per group: another sender's packets never land inside a group.
inline void ExpectGroupsArriveWhole(Network::ITcpSock& sock, RecordingOwner& receiver,
                                    const std::vector<GroupSend>& ways)
{
    constexpr size_t kThreads = 4;
    // Bytes received before the call are skipped, so the receiver need not be fresh.
    size_t start = receiver.Get(receiver.data).size();
    for (const auto& way : ways) {
        std::vector<std::thread> threads;
        for (size_t t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                EXPECT_TRUE(way.send(sock, std::string(way.length, static_cast<char>('a' + t))).IsOk());
            });
        for (auto& thread : threads)
            thread.join();
        const size_t end = start + kThreads * way.length;
        ASSERT_TRUE(receiver.WaitFor([&] { return receiver.data.size() >= end; }, 10000ms)) << way.name;
        const std::string got = receiver.Get(receiver.data).substr(start);
        bool whole = true;
        // Steps from group to group and looks for the first byte that differs from the group's
        // first. With length 3, "aaabbb" passes (3 >= 3) and "aababb" fails (2 < 3); the last
        // group finds npos, which is larger than any end.
        for (size_t at = 0; at < got.size(); at += way.length)
            whole = whole && got.find_first_not_of(got[at], at) >= at + way.length;
        EXPECT_TRUE(whole) << way.name;
        start = end;
    }
}

// Repeatable letters whose order shifts by one every 251 bytes, so a lost or swapped block shows
// up in a comparison: index 0 gives 'a', 1 gives 'h', 251 gives (1757 + 1) % 26 = 16, 'q'.
inline std::string Pattern(size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

}  // namespace nettest
