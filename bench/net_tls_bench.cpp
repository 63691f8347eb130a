// TLS and TCP through the reactor beside minimal blocking programs written here, over loopback:
// handshakes per second and bulk TLS throughput beside a blocking OpenSSL client and server, and plain
// TCP throughput beside a blocking socket pair. The reference's client and server run on two threads,
// so ours do too: the connecting sockets live on one reactor and the listeners (and the connections they
// accept) on another. Certificates are made with the openssl command.
#include "net/base_sock.h"
#include "net/itcp_listen_sock.h"
#include "net/itcp_sock.h"
#include "net/net_manager.h"
#include "net/openssl_session.h"
#include "net/packet.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Network;

namespace {

// 4 MiB, or 4194304 bytes. It is also the item count given to RunSideBySide, so the bulk times
// come out per byte.
constexpr size_t kBulkBytes = 4 << 20;
constexpr int kHandshakes = 10;

// Port 0 is used with bind and lets the kernel pick a free port, which PortOf then reads back.
sockaddr_in Loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int PortOf(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Blocking connect: the descriptor comes back once the TCP handshake is over, and the caller must
// close it.
int ConnectTo(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(port);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
}

// Counts bytes and connections and lets a thread wait for a total. The waiting thread is woken once, at
// its total, on both sides alike: a wake-up per received piece would measure the waiter, not the sockets.
class Counter
{
public:
    // The sum and the test against the awaited total share one lock with WaitFor, so a total
    // reached just before the wait begins is still seen by the waiter's predicate.
    void Add(size_t bytes)
    {
        std::lock_guard lock(_mutex);
        _bytes += bytes;
        if (_bytes >= _awaited)
            _changed.notify_all();
    }
    void WaitFor(size_t total)
    {
        std::unique_lock lock(_mutex);
        // There is room for one awaited total, so one thread at a time may wait on a Counter.
        // Totals are absolute: callers read Bytes() before they start the work and add what they
        // expect.
        _awaited = total;
        _changed.wait(lock, [&] { return _bytes >= total; });
        // With 0 the test in Add holds for every call, so it notifies although nobody waits;
        // nothing depends on those wake-ups.
        _awaited = 0;
    }
    size_t Bytes()
    {
        std::lock_guard lock(_mutex);
        return _bytes;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    size_t _bytes = 0;
    size_t _awaited = 0;
};

// The owner of every socket of the reactor: counts received bytes and connects.
class Owner : public ITcpSockManager, public ITcpListenSockManager
{
public:
    void OnConnect(ITcpSock*) override { connects.Add(1); }
    void OnDataReceived(ITcpSock*, const std::shared_ptr<Packet>& packet) override
    {
        received.Add(packet->GetDataSize());
    }
    void OnError(ITcpSock*, const ErrInfo&) override {}
    // The returned manager makes this same Owner receive the accepted socket's callbacks, so bytes
    // that arrive at the server end are added to received.
    std::weak_ptr<ITcpSockManager> OnAccept(ITcpListenSock*, const std::shared_ptr<ITcpSock>& sock) override
    {
        std::lock_guard lock(_mutex);
        _accepted.push_back(sock);
        return self;
    }
    void OnError(ITcpListenSock*, const ErrInfo&) override {}

    // Weak, because a shared pointer to itself would keep the Owner alive forever. Setup must fill
    // it before it opens a listener, since OnAccept hands it out.
    std::weak_ptr<Owner> self;
    // Counts connections rather than bytes: OnConnect adds 1 for each.
    Counter connects;
    Counter received;

private:
    std::mutex _mutex;
    // Holds a reference to each accepted socket until the Owner goes, so the list grows by one
    // with every connection made to the reactor's listeners.
    std::vector<std::shared_ptr<ITcpSock>> _accepted;
};

// Certificates, the reactor with a plain and a TLS listener, and the blocking reference server.
class Setup
{
public:
    Setup()
    {
        const std::string d = _folder.string();
        std::filesystem::create_directories(_folder);
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string script =
            "cd '" + d + "' && openssl req -x509" + key +
            " -keyout ca.key -out ca.pem -days 2 -subj /CN=BenchCA && openssl req" + key +
            " -keyout server.key -out server.csr -subj /CN=127.0.0.1 && printf "
            "'subjectAltName=IP:127.0.0.1\\n' > ext && openssl x509 -req -in server.csr -CA "
            "ca.pem -CAkey ca.key -CAcreateserial -days 2 -out server.pem -extfile ext";
        // The parentheses send the output of the whole chain to /dev/null, and && makes the result
        // 0 only if each step succeeded.
        ok = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
        TlsSettings settings;
        settings.certFolder = std::wstring(d.begin(), d.end());
        // The folder has to be set before ReinitializeSSL, and both come before the TLS listener
        // is opened. If the script failed, ReinitializeSSL is skipped and ok stays false, which
        // makes the TLS benchmarks skip themselves.
        OpenSSLSessionImpl::SetTlsSettings(settings);
        ok = ok && OpenSSLSessionImpl::ReinitializeSSL(nullptr).IsOk();

        owner->self = owner;
        plainPort = Listen(false, plainListener);
        tlsPort = Listen(true, tlsListener);

        serverCtx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(serverCtx, (d + "/server.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(serverCtx, (d + "/server.key").c_str(), SSL_FILETYPE_PEM);
        clientCtx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(clientCtx, (d + "/ca.pem").c_str(), nullptr);
        // The reference client checks the chain against ca.pem and the address against the
        // certificate, so its handshakes include the cost of verification.
        SSL_CTX_set_verify(clientCtx, SSL_VERIFY_PEER, nullptr);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(clientCtx), "127.0.0.1");
        StartReferenceServers();
    }
    ~Setup()
    {
        // Set before the wake-up connections: an accepting thread that returns from accept must
        // find the flag already true, or it would serve the connection and block again, and join
        // would not return.
        _stopping = true;
        // Wake the accepting threads with one last connection each.
        close(ConnectTo(refTlsPort));
        close(ConnectTo(refPlainPort));
        for (auto& t : _threads)
            t.join();
        // Closed only after the join, so no accepting thread can still be using these descriptors.
        close(_refTls);
        close(_refPlain);
        // Listeners are released before the reactor that created them. The owner is a member, so
        // Setup's reference to it lasts until this body has ended and both reactor pointers are
        // reset.
        plainListener.reset();
        tlsListener.reset();
        reactor.reset();
        serverReactor.reset();
        SSL_CTX_free(serverCtx);
        SSL_CTX_free(clientCtx);
        std::filesystem::remove_all(_folder);
    }

    std::unique_ptr<INetManager> reactor{NetFactory::CreateNetManager(L"TlsBench", true, 0, false)};
    std::unique_ptr<INetManager> serverReactor{
        NetFactory::CreateNetManager(L"TlsBenchServer", true, 0, false)};
    std::shared_ptr<Owner> owner = std::make_shared<Owner>();
    std::shared_ptr<ITcpListenSock> plainListener, tlsListener;
    int plainPort = 0, tlsPort = 0, refTlsPort = 0, refPlainPort = 0;
    SSL_CTX* serverCtx = nullptr;
    SSL_CTX* clientCtx = nullptr;
    Counter refReceived;
    bool ok = false;

private:
    int Listen(bool secure, std::shared_ptr<ITcpListenSock>& listener)
    {
        listener = serverReactor->CreateTcpListenSock();
        TcpListenSockInfo info;
        info.localAddr = SockAddr(L"127.0.0.1", 0);
        info.secure = secure;
        info.owner = owner;
        info.sockManager = owner;
        listener->Open(info);
        // The listener was opened on port 0, so the port really bound is asked from its system
        // handle.
        return PortOf(std::dynamic_pointer_cast<BaseSock>(listener)->GetSystemHandle());
    }

    static int RawListen()
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = Loopback(0);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(fd, 64);
        return fd;
    }

    // One thread per connection: TLS handshake (or none), then read until the peer closes.
    void StartReferenceServers()
    {
        _refTls = RawListen();
        _refPlain = RawListen();
        refTlsPort = PortOf(_refTls);
        refPlainPort = PortOf(_refPlain);
        // One accepting thread for each kind of listener. The flag is captured by value because
        // the loop variable is gone while the threads still run.
        for (bool tls : {true, false}) {
            _threads.emplace_back([this, tls] {
                const int listenFd = tls ? _refTls : _refPlain;
                while (!_stopping) {
                    const int fd = accept(listenFd, nullptr, nullptr);
                    if (fd < 0 || _stopping) {
                        if (fd >= 0)
                            close(fd);
                        continue;
                    }
                    // Detached, so the loop is back in accept at once while a bulk connection
                    // stays open for its whole benchmark.
                    std::thread([this, fd, tls] { Serve(fd, tls); }).detach();
                }
            });
        }
    }

    void Serve(int fd, bool tls)
    {
        std::vector<char> buffer(65536);
        SSL* ssl = nullptr;
        if (tls) {
            ssl = SSL_new(serverCtx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                close(fd);
                return;
            }
        }
        for (;;) {
            const int n = tls ? SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()))
                              : static_cast<int>(recv(fd, buffer.data(), buffer.size(), 0));
            // Zero or less covers both a closed peer and an error; either ends the connection.
            if (n <= 0)
                break;
            refReceived.Add(static_cast<size_t>(n));
        }
        // SSL_free does not close a descriptor given by SSL_set_fd, hence the separate close.
        if (ssl)
            SSL_free(ssl);
        close(fd);
    }

    // The process id keeps runs that overlap from sharing, or deleting, each other's folder.
    std::filesystem::path _folder =
        std::filesystem::temp_directory_path() / ("quillon-tls-bench-" + std::to_string(getpid()));
    std::atomic<bool> _stopping{false};
    int _refTls = -1, _refPlain = -1;
    std::vector<std::thread> _threads;
};

// Built on first use and shared by all benchmarks, so certificates are made once. The counters
// keep growing from one benchmark to the next, which is why every wait is relative to a count read
// beforehand.
Setup& Env()
{
    static Setup setup;
    return setup;
}

std::shared_ptr<ITcpSock> OurConnection(bool secure, int port)
{
    Setup& env = Env();
    auto sock = secure ? env.reactor->CreateTcpSecureSock() : env.reactor->CreateTcpSock();
    TcpSockInfo info;
    info.remoteAddr = SockAddr(L"127.0.0.1", port);
    info.sockManager = env.owner;
    // Read before Open, as OnConnect may run on the reactor thread before Open returns.
    // Connections must be opened one after another, or another one's connect could satisfy this
    // wait.
    const size_t before = env.owner->connects.Bytes();
    sock->Open(info);
    env.owner->connects.WaitFor(before + 1);
    return sock;
}

// Each call makes a new SSL object with no saved session, so the handshake is a full one. The
// caller frees the SSL and then closes fd.
SSL* ReferenceTlsConnection(int& fd)
{
    fd = ConnectTo(Env().refTlsPort);
    SSL* ssl = SSL_new(Env().clientCtx);
    SSL_set_fd(ssl, fd);
    SSL_connect(ssl);
    return ssl;
}

void BM_TlsHandshake(benchmark::State& state)
{
    Setup& env = Env();
    if (!env.ok) {
        state.SkipWithError("no test certificates (openssl command missing?)");
        return;
    }
    RunSideBySide(
        state, kHandshakes,
        [&] {
            for (int i = 0; i < kHandshakes; ++i)
                OurConnection(true, env.tlsPort)->Close();
        },
        [&] {
            for (int i = 0; i < kHandshakes; ++i) {
                int fd = -1;
                SSL* ssl = ReferenceTlsConnection(fd);
                SSL_free(ssl);
                close(fd);
            }
        });
    // The times are per handshake, as kHandshakes is the item count: 500000 ns gives 2000 per
    // second.
    state.counters["ours_per_s"] = 1e9 / state.counters["ours_ns"];
    state.counters["ref_per_s"] = 1e9 / state.counters["ref_ns"];
}

// Sends the bytes through a socket of the reactor and waits until the receiving side has them all.
void SendThrough(ITcpSock& sock, const std::string& data)
{
    Counter& received = Env().owner->received;
    // Taken before Send, because the other reactor may count the first bytes while Send is still
    // running.
    const size_t target = received.Bytes() + data.size();
    sock.Send(data.data(), data.size());
    received.WaitFor(target);
}

// For example, 0.5 ns per byte is 2000 MB per second, with a megabyte of 1000000 bytes.
void AddThroughput(benchmark::State& state)
{
    // Nanoseconds per byte to megabytes per second.
    state.counters["ours_MBps"] = 1e3 / state.counters["ours_ns"];
    state.counters["ref_MBps"] = 1e3 / state.counters["ref_ns"];
}

void BM_TlsBulk(benchmark::State& state)
{
    Setup& env = Env();
    if (!env.ok) {
        state.SkipWithError("no test certificates (openssl command missing?)");
        return;
    }
    const std::string data(kBulkBytes, 'x');
    // Both connections are made outside the timed functions, so handshakes do not count towards
    // the throughput.
    auto ours = OurConnection(true, env.tlsPort);
    int fd = -1;
    SSL* ssl = ReferenceTlsConnection(fd);
    RunSideBySide(
        state, kBulkBytes, [&] { SendThrough(*ours, data); },
        [&] {
            const size_t target = env.refReceived.Bytes() + kBulkBytes;
            // Pieces of up to 65536 bytes, the size of the server's read buffer: 64 full writes
            // for one round.
            for (size_t done = 0; done < kBulkBytes;)
                done += static_cast<size_t>(
                    std::max(0, SSL_write(ssl, data.data() + done,
                                          static_cast<int>(std::min<size_t>(65536, kBulkBytes - done)))));
            env.refReceived.WaitFor(target);
        });
    AddThroughput(state);
    ours->Close();
    SSL_free(ssl);
    close(fd);
}

void BM_TcpBulk(benchmark::State& state)
{
    // No check of ok here, since plain TCP needs no certificates.
    Setup& env = Env();
    const std::string data(kBulkBytes, 'x');
    auto ours = OurConnection(false, env.plainPort);
    const int fd = ConnectTo(env.refPlainPort);
    RunSideBySide(
        state, kBulkBytes, [&] { SendThrough(*ours, data); },
        [&] {
            const size_t target = env.refReceived.Bytes() + kBulkBytes;
            for (size_t done = 0; done < kBulkBytes;) {
                // send may take only part of the data, so the loop goes on from done. MSG_NOSIGNAL
                // turns a closed peer into an error return instead of a SIGPIPE that would end the
                // process.
                const ssize_t n = send(fd, data.data() + done, kBulkBytes - done, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
            }
            env.refReceived.WaitFor(target);
        });
    AddThroughput(state);
    ours->Close();
    close(fd);
}

}  // namespace

// Wall-clock time, because much of the work happens on reactor and server threads, which the
// benchmark thread's processor time would leave out.
BENCHMARK(BM_TlsHandshake)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsBulk)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpBulk)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
