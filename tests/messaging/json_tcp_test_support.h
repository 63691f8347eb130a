/*
 * Gives the JSON TCP tests two ways to face a manager. Over real loopback sockets, Peer and
 * PeerListener speak the frames byte by byte, with TLS from the files TestCertificates makes.
 * Without a network, FakeReactor hands out FakeTcpSock objects that record sends, while the test
 * feeds their owner and moves FakeClock by hand. RecordingReceiver and PipeSink store what comes
 * out under a mutex and signal a condition variable, so a test waits for a result instead of
 * sleeping.
 */
#pragma once

#include "common/temp_folder.h"
#include "messaging/json_msg.h"
#include "messaging/json_tcp_manager.h"
#include "messaging/messaging_test_support.h"
#include "net/base_sock.h"
#include "net/itcp_sock.h"
#include "net/net_manager.h"
#include "net/openssl_session.h"
#include "net/packet.h"
#include "net/packet_pipe.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace jsontcp_test {

using namespace std::chrono_literals;

using messaging_test::WaitUntil;

// An error's own text, without the lines an error state adds below it.
inline std::wstring FirstLine(const ErrInfo& err)
{
    const std::wstring& text = err.GetErrorStr();
    return text.substr(0, text.find_first_of(L"\r\n"));
}

// A JSON frame is the text and a closing 0 byte, so "{}" becomes 3 bytes. Adding the literal "\0"
// instead would append nothing.
inline std::string JsonFrame(const std::string& text)
{
    return text + std::string(1, '\0');
}

// The head is 0xFF, the type and the payload length in two bytes, low byte first: 300 bytes of
// type 0 start with FF 00 2C 01. Two bytes hold at most 65535, so a payload must not be longer.
inline std::string BinFrame(const std::string& payload, uint8_t type = 0)
{
    std::string frame{static_cast<char>(0xFF), static_cast<char>(type),
                      static_cast<char>(payload.size() & 0xFF),
                      static_cast<char>((payload.size() >> 8) & 0xFF)};
    return frame + payload;
}

// Makes repeatable bytes a test can compare after a trip. i * 31 alone repeats every 256 bytes; i
// / 253 shifts later blocks, so that lost or swapped blocks show. With seed 0 the byte at 0 is 0,
// at 1 it is 31 and at 256 it is 1; seed 1 starts at 7.
inline std::string Pattern(size_t size, int seed = 0)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7 + i / 253) & 0xFF);
    return s;
}

inline std::shared_ptr<Network::Packet> SharedPacket(const std::string& bytes)
{
    auto packet = std::make_shared<Network::Packet>(bytes.size());
    packet->Append(bytes.data(), bytes.size());
    return packet;
}

inline std::unique_ptr<Network::Packet> UniquePacket(const std::string& bytes)
{
    auto packet = std::make_unique<Network::Packet>(bytes.size());
    packet->Append(bytes.data(), bytes.size());
    return packet;
}

// The message of a JSON frame's text, or null.
inline std::unique_ptr<Network::JsonMsg> MsgOf(const std::string& text)
{
    Network::Packet packet(0);
    // The extra byte is the 0 that c_str() has after the text, which closes a JSON frame; the
    // caller passes the text without it.
    packet.Append(text.c_str(), text.size() + 1);
    return Network::JsonMsg::Create(packet, nullptr, nullptr);
}

// Whether the connection's socket sends small frames at once (Nagle's algorithm off).
inline bool SendsAtOnce(const Network::IJsonTcpConnect& connect)
{
    // The cast gives null for a missing socket or one that is not a BaseSock, and the function
    // then returns false without asking the system.
    auto* base = dynamic_cast<Network::BaseSock*>(connect.GetTcpSocket().get());
    int value = 0;
    socklen_t length = sizeof(value);
    return base != nullptr &&
           getsockopt(base->GetSystemHandle(), IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 && value != 0;
}

// A manual monotonic clock for the manager; starts well away from 0.
class FakeClock
{
public:
    Network::JsonTcpClock Function()
    {
        // The function keeps a pointer to this clock, so the clock must outlive whatever calls it.
        return [this] { return _now.load(); };
    }
    // The clock counts nanoseconds: AdvanceMs(1500) adds 1,500,000,000.
    void AdvanceMs(uint64_t ms) { _now.fetch_add(ms * 1000000); }
    uint64_t Now() const { return _now.load(); }

private:
    // This is 1000 seconds, so subtracting a timeout of a few minutes does not go below 0.
    std::atomic<uint64_t> _now{1000000000000};
};

// Records what a manager reports; waits are on events.
class RecordingReceiver : public Network::IJsonTcpReceiver
{
public:
    using Connect = std::shared_ptr<Network::IJsonTcpConnect>;

    void OnAccept(const Connect& connect) override { _Note("accept", connect); }
    void OnConnect(const Connect& connect) override { _Note("connect", connect); }
    void OnDisconnect(const Connect& connect) override { _Note("disconnect", connect); }
    void OnMsgReceived(const Connect& connect, const std::shared_ptr<Network::JsonMsg>& msg) override
    {
        {
            std::lock_guard lock(_mutex);
            messages.push_back(msg);
            _changed.notify_all();
        }
        // Called after the lock is released, so the callback may use Get or Count, which lock the
        // same non-recursive mutex.
        if (onMessage)
            onMessage(connect, msg);
    }
    void OnError(const Connect& connect, ErrInfo error) override
    {
        std::lock_guard lock(_mutex);
        errors.push_back(error.GetErrorStr());
        error.Silent();
        events.push_back("error");
        connects.push_back(connect);
        _changed.notify_all();
    }

    bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5000ms)
    {
        std::unique_lock lock(_mutex);
        // The condition runs with the mutex held, so it must read the fields directly; calling Get
        // or Count in it would lock the mutex twice.
        return _changed.wait_for(lock, timeout, condition);
    }
    // Takes one of this object's own fields, as in Get(receiver.events), and returns a copy made
    // under the lock, which later callbacks do not change.
    template <typename T> T Get(const T& field)
    {
        std::lock_guard lock(_mutex);
        return field;
    }
    size_t Count(const std::string& event)
    {
        std::lock_guard lock(_mutex);
        size_t n = 0;
        for (const auto& e : events)
            n += e == event ? 1 : 0;
        return n;
    }
    // The first connection reported with that event, waiting for it.
    Connect WaitConnect(const std::string& event, std::chrono::milliseconds timeout = 5000ms)
    {
        std::unique_lock lock(_mutex);
        Connect found;
        // Looks through everything recorded since the last Clear, so an event from before the call
        // is found at once. On timeout the result stays null.
        _changed.wait_for(lock, timeout, [&] {
            for (size_t i = 0; i < events.size(); ++i) {
                if (events[i] == event) {
                    found = connects[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    bool WaitMessages(size_t count, std::chrono::milliseconds timeout = 5000ms)
    {
        return WaitFor([&] { return messages.size() >= count; }, timeout);
    }
    void Clear()
    {
        std::lock_guard lock(_mutex);
        events.clear();
        connects.clear();
        messages.clear();
        errors.clear();
    }

    // Runs on the receiving thread after a message was recorded.
    std::function<void(const Connect&, const std::shared_ptr<Network::JsonMsg>&)> onMessage;

    // events[i] belongs to connects[i]; messages and errors have their own numbering. While
    // callbacks can still come, read these through Get or inside a WaitFor condition.
    std::vector<std::string> events;
    std::vector<Connect> connects;
    std::vector<std::shared_ptr<Network::JsonMsg>> messages;
    std::vector<std::wstring> errors;

private:
    void _Note(const char* event, const Connect& connect)
    {
        std::lock_guard lock(_mutex);
        events.push_back(event);
        connects.push_back(connect);
        _changed.notify_all();
    }

    std::mutex _mutex;
    std::condition_variable _changed;
};

// Collects the packets a packet pipe hands to its receivers.
class PipeSink : public Network::IPacketPipeReceiver
{
public:
    PipeSink(Network::PacketPipeManager& pipes, const std::wstring& name)
        : _pipe(pipes.GetPipe(name, UserId()))
    {
        // Done in the body, when the mutex and the other members exist, since packets may come
        // from here on.
        _pipe->AddReceiver(UserId(), this);
    }
    ~PipeSink() { _pipe->Release(UserId()); }
    // The pipe knows the sink by its address, so a copy would not be registered and would release
    // an id that never asked for the pipe.
    PipeSink(const PipeSink&) = delete;
    PipeSink& operator=(const PipeSink&) = delete;

    void OnDataReceived(std::unique_ptr<Network::Packet>& packet) override
    {
        std::lock_guard lock(_mutex);
        packets.emplace_back(packet->GetDataPtr(), packet->GetDataSize());
        packet.reset();
        _changed.notify_all();
    }
    bool WaitPackets(size_t count, std::chrono::milliseconds timeout = 5000ms)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] { return packets.size() >= count; });
    }
    std::vector<std::string> Packets()
    {
        std::lock_guard lock(_mutex);
        return packets;
    }

    std::vector<std::string> packets;

private:
    uint64_t UserId() const { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)); }

    std::shared_ptr<Network::PacketPipe> _pipe;
    std::mutex _mutex;
    std::condition_variable _changed;
};

// Makes the process's TLS contexts use these settings; false when they can not be loaded.
inline bool InstallTlsSettings(const Network::TlsSettings& settings)
{
    // The settings have to be in place before the contexts are made anew. Both calls act on the
    // whole process, so later tests see the result too.
    Network::OpenSSLSessionImpl::SetTlsSettings(settings);
    ErrInfo made = Network::OpenSSLSessionImpl::ReinitializeSSL(nullptr);
    const bool good = made.IsOk();
    made.Silent();
    return good;
}

// Certificates made with the openssl command: a CA, a server certificate of that CA for 127.0.0.1 (folder
// "good", as the TLS settings want it) and one for another address.
class TestCertificates
{
public:
    TestCertificates()
    {
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        // Returns the shell commands that make a key, a request and a certificate signed by the
        // CA. The address goes through an extension file, which the signing step reads. ca.pem and
        // ca.key must exist by the time the commands run.
        auto sign = [&](const std::string& name, const std::string& san) {
            return "openssl req" + key + " -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + name +
                   " && printf 'subjectAltName=" + san + "\\n' > " + name + ".ext && openssl x509 -req -in " +
                   name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " + name +
                   ".pem -extfile " + name + ".ext";
        };
        const std::string script = "cd '" + _folder.Path() + "' && openssl req -x509" + key +
                                   " -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA && " +
                                   sign("server", "IP:127.0.0.1") + " && " +
                                   sign("elsewhere", "IP:10.9.9.9") +
                                   " && mkdir good && cp ca.pem server.pem server.key good/";
        // The parentheses make the redirection cover the whole chain, and && stops it at the first
        // failure. Nothing is thrown then: ok stays false, and a test has to look at it before
        // using the files.
        ok = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
    }
    std::string Path(const std::string& name) const { return _folder / name; }

    // Makes the process's TLS contexts use the "good" folder.
    bool Install() const
    {
        Network::TlsSettings settings;
        settings.certFolder = _folder.Wide("good");
        return InstallTlsSettings(settings);
    }

    bool ok = false;

private:
    TempFolder _folder;
};

// The far end of a link written in the test: a blocking socket, with TLS done by OpenSSL directly.
class Peer
{
public:
    ~Peer() { Close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Connects to 127.0.0.1:port; null when that fails.
    // A receive buffer size other than 0 is set before connecting (it bounds the window the peer offers).
    static std::unique_ptr<Peer> Connect(uint16_t port, bool tls, int receiveBuffer = 0)
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer != 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_in addr = Loopback(port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            // No Peer owns the descriptor yet, so it is closed by hand; once the Peer exists its
            // destructor does it, also when TLS fails.
            close(fd);
            return nullptr;
        }
        std::unique_ptr<Peer> peer(new Peer(fd));
        if (tls && !peer->_StartTls(false, nullptr))
            return nullptr;
        return peer;
    }
    // Accepts one connection of a listening socket.
    static std::unique_ptr<Peer> Accept(int listenFd, const TestCertificates* tls)
    {
        // Waits until a connection comes: the 5 second timeout is set on the accepted socket, not
        // on the listening one.
        const int fd = accept(listenFd, nullptr, nullptr);
        if (fd < 0)
            return nullptr;
        std::unique_ptr<Peer> peer(new Peer(fd));
        if (tls != nullptr && !peer->_StartTls(true, tls))
            return nullptr;
        return peer;
    }

    static sockaddr_in Loopback(uint16_t port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    // Repeats until the bytes are out, since one call may take only a part. A failure ends the
    // write without a report, so a test has to judge by the far end's reaction.
    void Write(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const size_t left = bytes.size() - done;
            errno = 0;
            const ssize_t n = _ssl ? SSL_write(_ssl, bytes.data() + done, static_cast<int>(left))
                                   : send(_fd, bytes.data() + done, left, MSG_NOSIGNAL);
            if (n <= 0 && _Interrupted(static_cast<int>(n)))
                continue;
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }

    // Exactly count bytes, or fewer when the link closed or nothing came for the timeout.
    std::string Read(size_t count)
    {
        while (_buffer.size() < count && _Fill()) {
        }
        const size_t n = std::min(count, _buffer.size());
        std::string out = _buffer.substr(0, n);
        _buffer.erase(0, n);
        return out;
    }

    // The next frame: a JSON text (without its 0 byte) or a binary payload; none on close or timeout.
    struct Frame
    {
        bool binary = false;
        uint8_t type = 0;
        std::string data;
    };
    std::optional<Frame> ReadFrame()
    {
        std::string first = Read(1);
        if (first.size() != 1)
            return std::nullopt;
        Frame frame;
        // The cast matters where char is signed: 0xFF would then be -1 and never equal. No JSON
        // text starts with this byte, so it tells the two kinds of frame apart.
        if (static_cast<uint8_t>(first[0]) == 0xFF) {
            const std::string head = Read(3);
            if (head.size() != 3)
                return std::nullopt;
            frame.binary = true;
            frame.type = static_cast<uint8_t>(head[0]);
            // Low byte first, as in BinFrame: 2C 01 gives 44 + 256 = 300. A length of 0 is valid
            // and yields empty data.
            const size_t length = static_cast<uint8_t>(head[1]) + 256u * static_cast<uint8_t>(head[2]);
            frame.data = Read(length);
            if (frame.data.size() != length)
                return std::nullopt;
            return frame;
        }
        // Read has already taken this byte out of _buffer, so it is put back in front of the text.
        frame.data = first;
        for (;;) {
            size_t zero;
            while ((zero = _buffer.find('\0')) == std::string::npos) {
                if (!_Fill())
                    return std::nullopt;
            }
            frame.data += _buffer.substr(0, zero);
            _buffer.erase(0, zero + 1);
            return frame;
        }
    }
    // The next JSON frame's message, skipping nothing; null when the next frame is not one.
    std::unique_ptr<Network::JsonMsg> ReadMsg()
    {
        const auto frame = ReadFrame();
        return frame && !frame->binary ? MsgOf(frame->data) : nullptr;
    }

    // True when the far end closed the link within the timeout (data still arriving is read and dropped).
    bool WaitClosed()
    {
        while (_Fill()) {
            _buffer.clear();
        }
        // _Fill returns false for a close and for a timeout alike; _closed tells which. The
        // timeout starts again with each arrival, so steady data prolongs the wait.
        return _closed;
    }

    void SetTimeout(std::chrono::milliseconds timeout)
    {
        // 1500 ms become 1 s and 500000 microseconds. A timeout of 0 would mean waiting without
        // limit.
        timeval tv{static_cast<time_t>(timeout.count() / 1000),
                   static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    int Fd() const { return _fd; }

    void Close()
    {
        // SSL_shutdown sends its closing notice over the socket, so the descriptor is closed last.
        // The cleared members make a second call, such as the destructor's, do nothing.
        if (_ssl) {
            SSL_shutdown(_ssl);
            SSL_free(_ssl);
            _ssl = nullptr;
        }
        if (_ctx) {
            SSL_CTX_free(_ctx);
            _ctx = nullptr;
        }
        if (_fd >= 0) {
            close(_fd);
            _fd = -1;
        }
    }

private:
    explicit Peer(int fd) : _fd(fd)
    {
        // A write to a link the manager dropped must fail, not end the test program.
        signal(SIGPIPE, SIG_IGN);
        const int one = 1;
        setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        SetTimeout(5000ms);
    }

    bool _StartTls(bool server, const TestCertificates* certs)
    {
        // On a failure below, what was made so far stays in _ctx and _ssl, and Close frees it when
        // the Peer goes.
        _ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
        if (_ctx == nullptr)
            return false;
        if (server &&
            (SSL_CTX_use_certificate_chain_file(_ctx, certs->Path("server.pem").c_str()) != 1 ||
             SSL_CTX_use_PrivateKey_file(_ctx, certs->Path("server.key").c_str(), SSL_FILETYPE_PEM) != 1))
            return false;
        // As a client the peer accepts whatever certificate it is shown, and as a server it asks
        // for none.
        SSL_CTX_set_verify(_ctx, SSL_VERIFY_NONE, nullptr);
        _ssl = SSL_new(_ctx);
        SSL_set_fd(_ssl, _fd);
        for (;;) {
            errno = 0;
            const int done = server ? SSL_accept(_ssl) : SSL_connect(_ssl);
            if (done == 1)
                return true;
            if (!_Interrupted(done))
                return false;
        }
    }

    // A blocking call cut short by EINTR: with a receive timeout set, Linux does not restart socket calls
    // after the process was stopped and resumed (a loaded machine does that), even without any handler.
    bool _Interrupted(int result) const
    {
        // The caller must set errno to 0 before its socket call, or an old EINTR would be taken
        // for a new one.
        if (errno != EINTR)
            return false;
        if (!_ssl)
            return true;
        const int e = SSL_get_error(_ssl, result);
        return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
    }

    // Reads what is there into the buffer; false on close or timeout.
    bool _Fill()
    {
        if (_closed)
            return false;
        char chunk[65536];
        errno = 0;
        const ssize_t n = _ssl ? SSL_read(_ssl, chunk, sizeof(chunk)) : recv(_fd, chunk, sizeof(chunk), 0);
        if (n > 0) {
            _buffer.append(chunk, static_cast<size_t>(n));
            return true;
        }
        // Returns true though nothing was added: the callers loop on their own condition and
        // simply ask again.
        if (_Interrupted(static_cast<int>(n)))
            return true;
        // EAGAIN is the receive timeout, and the link may still be used. Anything else counts as
        // closed, also an orderly end, where recv returns 0 and leaves errno alone; that is why
        // errno was set to 0 above.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            _closed = true;
        return false;
    }

    int _fd = -1;
    SSL_CTX* _ctx = nullptr;
    SSL* _ssl = nullptr;
    std::string _buffer;
    bool _closed = false;
};

// A listening socket on 127.0.0.1 with a port of the system's choice, for a manager's client connects.
class PeerListener
{
public:
    PeerListener()
    {
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = Peer::Loopback(0);
        bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        // From here the system completes connects by itself, so a manager can connect before the
        // test calls Accept.
        listen(_fd, 16);
        socklen_t length = sizeof(a);
        // Port 0 was bound, so the chosen port has to be read back; it comes in network byte
        // order.
        getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~PeerListener() { close(_fd); }
    PeerListener(const PeerListener&) = delete;
    PeerListener& operator=(const PeerListener&) = delete;

    std::unique_ptr<Peer> Accept(const TestCertificates* tls = nullptr) { return Peer::Accept(_fd, tls); }
    Network::SockAddr Addr() const { return Network::SockAddr(L"127.0.0.1", port); }

    uint16_t port = 0;

private:
    int _fd = -1;
};

class FakeReactor;

// A socket whose state, queue length and sends the test controls; the test plays the reactor and calls
// the owner's callbacks itself.
class FakeTcpSock : public Network::ITcpSock
{
public:
    explicit FakeTcpSock(Network::INetManager* reactor) : _reactor(reactor) {}

    Network::INetManager* GetNetManager() const override { return _reactor; }
    ErrInfo Open(const Network::TcpSockInfo& info) override
    {
        // Stored before the hook runs and even when the open is refused, so onOpen can already use
        // Owner().
        _info = info;
        ErrInfo err("Open", __FILE__, __LINE__);
        if (onOpen)
            onOpen();
        // Read after the hook, so onOpen can still decide whether this open fails and, through
        // openState, which state follows.
        if (failOpen)
            return err.StrError(L"open refused by the test");
        state = openState;
        return err;
    }
    void Close() override
    {
        // Only counts and changes the state; the owner hears nothing unless the test calls it.
        closes++;
        state = Disconnected;
    }
    ErrInfo Send(const void* data, size_t len) override
    {
        return _Record(std::string(static_cast<const char*>(data), len));
    }
    ErrInfo Send(std::shared_ptr<Network::Packet>* packets, size_t count) override
    {
        std::string bytes;
        // Joins the packets, so one Send gives one entry in Sent() however many packets it had. A
        // null data pointer is replaced by an empty text, as append must not get null.
        for (size_t i = 0; i < count; ++i)
            bytes.append(packets[i]->GetDataPtr() ? packets[i]->GetDataPtr() : "", packets[i]->GetDataSize());
        return _Record(bytes);
    }
    ErrInfo Send(std::shared_ptr<Network::Packet> packet) override { return Send(&packet, 1); }
    const Network::TcpSockInfo& GetTcpSockInfo() const override { return _info; }
    ConnectState GetConnectState() const override { return state.load(); }
    void LogRecord(const wchar_t*) override {}
    size_t GetQueueSize() const override { return queue.load(); }
    bool IsHandleValid() const override { return state.load() != Disconnected; }

    std::shared_ptr<Network::ITcpSockManager> Owner() const { return _info.sockManager.lock(); }
    void Deliver(const std::string& bytes)
    {
        auto packet = SharedPacket(bytes);
        // The locked pointer keeps the owner alive during the callback, which runs on the caller's
        // thread. Once the owner is gone the bytes are dropped.
        if (auto owner = Owner())
            owner->OnDataReceived(this, packet);
    }
    std::vector<std::string> Sent()
    {
        std::lock_guard lock(_mutex);
        return _sent;
    }

    std::atomic<ConnectState> state{Disconnected};
    ConnectState openState = Connecting;
    // Set by the test to stand for unsent data; Send does not change it.
    std::atomic<size_t> queue{0};
    std::atomic<int> closes{0};
    bool failOpen = false;
    std::function<void()> onOpen;

private:
    ErrInfo _Record(std::string bytes)
    {
        ErrInfo err("Send", __FILE__, __LINE__);
        if (state.load() != Connected)
            return err.StrError(L"not connected").Silent();
        std::lock_guard lock(_mutex);
        _sent.push_back(std::move(bytes));
        return err;
    }

    Network::INetManager* _reactor;
    Network::TcpSockInfo _info;
    std::mutex _mutex;
    std::vector<std::string> _sent;
};

class FakeReactor : public Network::INetManager
{
public:
    bool Start() override { return true; }
    void Stop() override {}
    bool IsStarted() override { return true; }
    std::shared_ptr<Network::IUdpSock> CreateUdpSock() override { return nullptr; }
    // Plain and secure sockets are the same fake, so no TLS takes place and Sent() shows the bytes
    // just as the manager passed them.
    std::shared_ptr<Network::ITcpSock> CreateTcpSock() override { return _Make(); }
    std::shared_ptr<Network::ITcpSock> CreateTcpSecureSock() override { return _Make(); }
    std::shared_ptr<Network::ITcpListenSock> CreateTcpListenSock() override { return nullptr; }
    bool IsLogOn() const override { return false; }
    size_t GetNumSockets() override { return sockets.size(); }
    uint64_t GetLoadFactor() override { return 0; }

    // Runs on every new socket before it is handed out.
    std::function<void(FakeTcpSock&)> setUp;
    bool giveSockets = true;
    std::vector<std::shared_ptr<FakeTcpSock>> sockets;

private:
    std::shared_ptr<Network::ITcpSock> _Make()
    {
        if (!giveSockets)
            return nullptr;
        auto sock = std::make_shared<FakeTcpSock>(this);
        // Runs before the socket joins the list, so setUp must use its argument and not
        // sockets.back().
        if (setUp)
            setUp(*sock);
        sockets.push_back(sock);
        return sock;
    }
};

}  // namespace jsontcp_test
