/*
 * Runs the TLS sockets against the openssl command, raw sockets, in-memory OpenSSL clients and
 * each other. Certificates are made once per suite in a temporary folder, and the TLS context is
 * process-wide, so the fixture reloads the "good" folder before each test and undoes what an
 * earlier test selected. Sockets work on a reactor thread; the test thread starts them, then waits
 * on recording owners for the outcome. The pair fixture at the end builds on the first one and
 * connects two sockets of the same reactor to test queueing.
 */
#include "common/environment.h"
#include "common/temp_folder.h"
#include "net/base_sock.h"
#include "net/net_manager.h"
#include "net/net_manager_multi.h"
#include "net/openssl_session.h"
#include "net/tcp_secure_sock.h"
#include "runtime/test_support.h"
#include "support/child_process.h"
#include "tcp_test_support.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

using namespace Network;
using namespace nettest;

namespace {

// Test certificates, made with the openssl command: a CA and a server certificate for 127.0.0.1 that it
// signed, a certificate of the same CA for another address, a certificate of an unknown CA, and a
// self-signed RSA server certificate.
class TestCertificates
{
public:
    // Builds one shell script whose commands are joined with &&, so the first failure stops it and
    // leaves ok false. The certificates last two days, which is enough because each run makes new
    // ones.
    TestCertificates()
    {
        const std::string d = _folder.Path();
        // -nodes leaves the keys unencrypted, so loading them asks for no passphrase. The keys are
        // elliptic curve ones, which the ECDSA cipher suites need.
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string run = "cd '" + d + "' && ";
        auto sign = [&](const std::string& name, const std::string& ca, const std::string& san) {
            return "openssl req" + key + " -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + name +
                   " && printf 'subjectAltName=" + san + "\\n' > " + name + ".ext && openssl x509 -req -in " +
                   name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -days 2 -out " +
                   name + ".pem -extfile " + name + ".ext";
        };
        // Lays out the three folders the tests switch between: "good" has the CA, certificate and
        // key, "empty" has nothing, and "rsa" has a self-signed pair without a CA file.
        const std::string script =
            run + "openssl req -x509" + key + " -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA && " +
            "openssl req -x509" + key +
            " -keyout other-ca.key -out other-ca.pem -days 2 -subj /CN=OtherCA && " +
            sign("server", "ca", "IP:127.0.0.1") + " && " + sign("elsewhere", "ca", "IP:10.9.9.9") + " && " +
            sign("stranger", "other-ca", "IP:127.0.0.1") +
            " && mkdir good empty rsa && cp ca.pem server.pem server.key good/ && openssl req -x509 " +
            "-newkey rsa:2048 -nodes -keyout rsa/server.key -out rsa/server.pem -days 2 -subj /CN=rsa";
        // The parentheses make the redirection cover the whole chain, not just its last command.
        ok = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
    }
    std::string Path(const std::string& name) const { return _folder / name; }
    std::wstring WidePath(const std::string& name) const { return _folder.Wide(name); }

    bool ok = false;

private:
    TempFolder _folder;
};

class TlsSockTest : public ::testing::Test
{
protected:
    // Runs once per suite because making the keys starts many processes. The pair fixture inherits
    // it and so gets a set of its own.
    static void SetUpTestSuite() { _certs = new TestCertificates(); }
    static void TearDownTestSuite()
    {
        delete _certs;
        _certs = nullptr;
    }

    void SetUp() override
    {
        // A fatal failure here makes gtest skip the test body, so no test runs without
        // certificates.
        ASSERT_TRUE(_certs->ok) << "openssl could not make the test certificates";
        UseCertificates("good");
    }

    // The settings go first because the rebuild takes the certificate folder from them. Both calls
    // act on static state, so the change applies to the whole process until the next call.
    static ErrInfo UseCertificates(const std::string& folder)
    {
        TlsSettings settings;
        settings.certFolder = _certs->WidePath(folder);
        OpenSSLSessionImpl::SetTlsSettings(settings);
        return OpenSSLSessionImpl::ReinitializeSSL(nullptr);
    }

    // Listens on port 0 and reads the chosen port back from the system handle, so tests never
    // compete for a fixed port. It uses EXPECT because gtest's ASSERT macros need a function that
    // returns void.
    std::shared_ptr<ITcpListenSock> SecureListen(const std::shared_ptr<AcceptingOwner>& owner, int& port)
    {
        auto listener = _reactor->CreateTcpListenSock();
        TcpListenSockInfo info;
        info.localAddr = SockAddr(L"127.0.0.1", 0);
        info.secure = true;
        info.owner = owner;
        EXPECT_TRUE(listener->Open(info).IsOk());
        port = LocalPort(std::dynamic_pointer_cast<BaseSock>(listener)->GetSystemHandle());
        return listener;
    }

    // Runs openssl s_server with the given certificate; returns its port (0 when it did not start).
    static int StartServer(std::unique_ptr<ChildProcess>& server, const std::string& cert)
    {
        // exec replaces the shell, so the child process is openssl itself. Port 0 takes a free
        // port, -rev answers each line reversed and -naccept 1 ends the server after one
        // connection.
        server = std::make_unique<ChildProcess>("exec openssl s_server -4 -accept 0 -rev -naccept 1 -cert " +
                                                _certs->Path(cert + ".pem") + " -key " +
                                                _certs->Path(cert + ".key"));
        // The line reads "ACCEPT 0.0.0.0:<port>".
        const std::string text = server->ReadLineWith("ACCEPT", 10000ms);
        const size_t at = text.find("ACCEPT");
        const size_t colon = at == std::string::npos ? at : text.find(':', at);
        return colon == std::string::npos ? 0 : std::atoi(text.c_str() + colon + 1);
    }

    // A successful Open says only that the attempt began. The result of the handshake comes later
    // through the owner, as OnConnect or OnError.
    std::shared_ptr<ITcpSock> SecureConnect(const std::shared_ptr<RecordingOwner>& owner, int port)
    {
        auto sock = _reactor->CreateTcpSecureSock();
        TcpSockInfo info;
        info.remoteAddr = SockAddr(L"127.0.0.1", port);
        info.sockManager = owner;
        EXPECT_TRUE(sock->Open(info).IsOk());
        return sock;
    }

    static TestCertificates* _certs;
    // gtest creates a new fixture object for each test, so each test gets its own reactor.
    std::unique_ptr<INetManager> _reactor{NetFactory::CreateNetManager(L"TlsTest", true, 0, false)};
};

TestCertificates* TlsSockTest::_certs = nullptr;

TEST_F(TlsSockTest, ServerHandshakesWithOpensslClientAndEchoes)
{
    auto owner = std::make_shared<AcceptingOwner>();
    int port = 0;
    auto listener = SecureListen(owner, port);
    // -verify_return_error makes the client give up when the certificate does not verify against
    // ca.pem, so the echo also proves that the listener presented a certificate of that CA.
    ChildProcess client("exec openssl s_client -quiet -verify_return_error -CAfile " +
                        _certs->Path("ca.pem") + " -connect 127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(owner->WaitForOwners(1, 10000ms));  // offered only after the handshake
    client.Write("hello over tls\n");
    EXPECT_NE(client.ReadUntil("hello over tls", 5000ms).find("hello over tls"), std::string::npos);
    listener->Close();
}

TEST_F(TlsSockTest, ClientTalksToOpensslServer)
{
    std::unique_ptr<ChildProcess> server;
    const int port = StartServer(server, "server");
    ASSERT_NE(port, 0);
    auto owner = std::make_shared<RecordingOwner>();
    auto sock = SecureConnect(owner, port);
    // Checked right after Open, when the handshake may be running or already done; either state is
    // accepted.
    EXPECT_NE(sock->GetConnectState(), ITcpSock::Disconnected);
    // Waits for success or failure, so a refused handshake ends the wait at once instead of using
    // up the full time.
    ASSERT_TRUE(owner->WaitFor([&] { return owner->connects == 1 || !owner->errors.empty(); }, 10000ms));
    ASSERT_EQ(owner->Get(owner->connects), 1) << (owner->errors.empty() ? "" : "error");
    EXPECT_EQ(sock->GetConnectState(), ITcpSock::Connected);
    // The server answers with the line reversed, "desserts", which cannot be mistaken for an echo
    // of what was sent. The ninth byte is the newline that completes the line.
    ASSERT_TRUE(sock->Send("stressed\n", 9).IsOk());
    ASSERT_TRUE(owner->WaitFor([&] { return owner->data.find("desserts") != std::string::npos; }));
    sock->Close();
    EXPECT_EQ(sock->GetConnectState(), ITcpSock::Disconnected);
}

TEST_F(TlsSockTest, ClientRefusesServersItCannotTrust)
{
    const struct
    {
        const char* cert;
        const char* why;
        const wchar_t* logged;
    } cases[] = {
        {"stranger", "signed by an unknown CA", L"unable to get local issuer certificate"},
        {"elsewhere", "issued for another address", L"IP address mismatch"},
    };
    // Created before the first connection so that it sees the log records of both cases; they are
    // examined after the loop.
    testing_support::Collector records(*Environment()->DebugLog());
    for (const auto& c : cases) {
        std::unique_ptr<ChildProcess> server;
        const int port = StartServer(server, c.cert);
        ASSERT_NE(port, 0) << c.why;
        auto owner = std::make_shared<RecordingOwner>();
        auto sock = SecureConnect(owner, port);
        ASSERT_TRUE(owner->WaitFor([&] { return !owner->errors.empty(); }, 2500ms)) << c.why;
        EXPECT_NE(owner->Get(owner->errors).front().find(L"certificate verify failed"), std::wstring::npos)
            << c.why;
        EXPECT_EQ(owner->Get(owner->connects), 0) << c.why;
        // The socket closes itself in the same event handling, which holds its lock.
        SockLock lock(std::dynamic_pointer_cast<BaseSock>(sock)->GetSockMutex());
        EXPECT_FALSE(sock->IsHandleValid()) << c.why;
    }
    // The log shows why, not only that the handshake failed.
    for (const auto& c : cases) {
        const std::wstring wanted =
            L"SSL/TLS handshake failed: certificate verify failed: " + std::wstring(c.logged);
        size_t found = 0;
        // Adds 0 or 1 per log record. A total of 1 means the reason was logged, and not repeated
        // for the same failure.
        for (const auto& text : records.Texts())
            found += text.find(wanted) != std::wstring::npos;
        EXPECT_EQ(found, 1u) << c.why;
    }
}

TEST_F(TlsSockTest, Tls12OffersOnlyForwardSecretAeadSuites)
{
    // The refused rows separate the two demands. The ECDHE suites with AES128-SHA and
    // AES256-SHA384 have forward secrecy but use CBC; AES128-GCM-SHA256 is AEAD but uses plain RSA
    // key exchange; AES256-SHA lacks both.
    const struct
    {
        const char* folder;
        const char* client;
        bool agreed;
    } cases[] = {
        {"good", "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", true},
        {"good", "-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", true},
        {"good", "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA", false},
        {"good", "-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA384", false},
        {"good", "-tls1_3", true},
        {"rsa", "-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", true},
        {"rsa", "-tls1_2 -cipher AES128-GCM-SHA256", false},
        {"rsa", "-tls1_2 -cipher AES256-SHA", false},
    };
    for (const auto& c : cases) {
        // The folder decides the key type: ECDSA suites need the elliptic curve key of "good", RSA
        // suites the one in "rsa". With the wrong key a suite would fail whatever the server
        // allows.
        ASSERT_TRUE(UseCertificates(c.folder).IsOk()) << c.folder;
        auto owner = std::make_shared<AcceptingOwner>();
        int port = 0;
        auto listener = SecureListen(owner, port);
        // s_client ends with 0 after a handshake and the end of its input, with 1 when none was agreed.
        const std::string command = "timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                    " " + c.client + " </dev/null >/dev/null 2>&1";
        // s_client goes on after a failed certificate check by default, so the exit status
        // reflects the agreement on protocol and cipher and not whether the self-signed
        // certificate is trusted.
        EXPECT_EQ(std::system(command.c_str()) == 0, c.agreed) << c.folder << " " << c.client;
        listener->Close();
    }
}

TEST_F(TlsSockTest, AKeyFileOthersMayReadIsLoadedWithOneWarning)
{
    const struct
    {
        std::filesystem::perms mode;
        const wchar_t* warning;
    } cases[] = {
        {std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, nullptr},
        {std::filesystem::perms(0644), L"(mode 0644)"},
        {std::filesystem::perms(0640), L"(mode 0640)"},
    };
    const std::string key = _certs->Path("good/server.key");
    // Remembered and put back at the end, because later tests of the suite load the same key file.
    const auto before = std::filesystem::status(key).permissions();
    auto log = Environment()->DebugLog();
    for (const auto& c : cases) {
        std::filesystem::permissions(key, c.mode);
        // A new collector per case, so each count covers one reload.
        testing_support::Collector records(*log);
        TlsSettings settings;
        settings.certFolder = _certs->WidePath("good");
        OpenSSLSessionImpl::SetTlsSettings(settings);
        // Called directly and not through UseCertificates, which passes no log and would leave
        // nothing to collect.
        ASSERT_TRUE(OpenSSLSessionImpl::ReinitializeSSL(log).IsOk());
        std::vector<std::wstring> warnings;
        for (const auto& text : records.Texts()) {
            // Other messages of the reload are left out; the count concerns the key file alone.
            if (text.find(L"private key file") != std::wstring::npos)
                warnings.push_back(text);
        }
        // Mode 0600 gives nobody but the owner access, so no warning is expected. 0640 opens the
        // file to the group alone and still has to warn.
        if (c.warning == nullptr) {
            EXPECT_TRUE(warnings.empty());
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u) << c.warning;
        EXPECT_EQ(warnings[0], L"OpenSSLSessionImpl::CreateCTX: the private key file " +
                                   text::UTF8_UTF16(key) + L" is readable by group or others " + c.warning);
    }
    std::filesystem::permissions(key, before);
}

TEST_F(TlsSockTest, PlainClientThatNeverHandshakesIsClosedAfterAboutThreeSeconds)
{
    auto owner = std::make_shared<AcceptingOwner>();
    int port = 0;
    auto listener = SecureListen(owner, port);
    // Taken before connecting, so the measured time includes the connect and cannot come out
    // shorter than the server's own wait.
    const auto start = std::chrono::steady_clock::now();
    const int client = RawConnect(port);
    ASSERT_TRUE(WaitReadable(client, 6000ms));
    char byte;
    // 0 means an orderly close with no bytes before it; a TLS alert would give 1 and a reset -1.
    EXPECT_EQ(recv(client, &byte, 1, 0), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The window around three seconds leaves room for timer granularity below and a busy machine
    // above.
    EXPECT_GE(waited, 2800ms);
    EXPECT_LE(waited, 4500ms);
    // A connection is offered only after its handshake, so the owner never hears of this one.
    EXPECT_EQ(owner->Offers(), 0);
    close(client);
    listener->Close();
}

TEST_F(TlsSockTest, WithoutCertificatesTheServerContextIsMissingAndConnectionsFail)
{
    ErrInfo init = UseCertificates("empty");
    EXPECT_EQ(init.GetErrorStr(), L"Can't create global server SSL context");
    init.Silent();

    // Provides a connected handle without a listener. The socket under test takes the first end;
    // the test keeps the second and closes it itself.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    auto& reactor = dynamic_cast<INetManagerImpl&>(*_reactor);
    auto sock = std::make_shared<TcpSecureSock>(reactor, pair[0], TcpSockInfo{});
    OpenSSLSessionImpl session(sock.get(), reactor, nullptr);
    session.InitContext(SSLRoleServer);
    // Asked directly, the session gives the full error text. The socket's HandshakeStart below
    // reports the same lack of a context as false and gives up its handle.
    ErrInfo created = session.CreateSSL();
    EXPECT_EQ(created.GetErrorStr(),
              L"Predefined SSL context is empty for server TCP socket. Most likely valid "
              L"certificates are not installed");
    created.Silent();
    EXPECT_FALSE(sock->HandshakeStart(L"127.0.0.1:1"));
    EXPECT_FALSE(sock->IsHandleValid());
    close(pair[1]);
}

TEST_F(TlsSockTest, AMissingServerCertificateIsToldOncePlainlyWithTheCommandThatMakesOne)
{
    // A process that only connects out (the server links) never needs it: not an error for its log.
    auto log = Environment()->DebugLog();
    testing_support::Collector records(*log);
    TlsSettings settings;
    settings.certFolder = _certs->WidePath("empty");
    OpenSSLSessionImpl::SetTlsSettings(settings);
    // Passes the log this time, since the message about the missing file is what the test
    // examines.
    ErrInfo init = OpenSSLSessionImpl::ReinitializeSSL(log);
    EXPECT_EQ(init.GetErrorStr(), L"Can't create global server SSL context");
    init.Silent();
    std::vector<IDebugLog::LogItem> told;
    for (const auto& item : records.Items()) {
        // Holds for all records of the reload, not just those that name the certificate.
        EXPECT_NE(item.level, 0) << item.text;
        if (item.text.find(L"server.pem") != std::wstring::npos)
            told.push_back(item);
    }
    ASSERT_EQ(told.size(), 1u);
    // rfind with position 0 can match only at the start, so it returns 0 exactly when the text
    // begins with this prefix.
    EXPECT_EQ(told[0].text.rfind(L"OpenSSL: no certificate " +
                                     text::UTF8_UTF16(_certs->Path("empty/server.pem")) +
                                     L": TLS connections are not accepted",
                                 0),
              0u)
        << told[0].text;
    EXPECT_NE(told[0].text.find(L"openssl req -x509"), std::wstring::npos) << told[0].text;
}

TEST_F(TlsSockTest, EachContextBuildTellsItsOwnMissingCertificate)
{
    // Builds alternate between folders: none may see what an earlier one found.
    const struct
    {
        const char* folder;
        SSLRole role;
        bool built;
        bool missing;
    } cases[] = {
        {"empty", SSLRoleServer, false, true}, {"good", SSLRoleServer, true, false},
        {"empty", SSLRoleClient, true, false}, {"empty", SSLRoleServer, false, true},
        {"rsa", SSLRoleServer, true, false},
    };
    // The client row builds from the same empty folder because a client context needs no
    // certificate of its own. The second "empty" server row follows two successful builds and must
    // report the missing file again.
    for (const auto& c : cases) {
        TlsSettings settings;
        settings.certFolder = _certs->WidePath(c.folder);
        OpenSSLSessionImpl::SetTlsSettings(settings);
        // The result carries the missing flag together with the context, so each call can be
        // checked by itself.
        const OpenSSLSessionImpl::CtxBuild build = OpenSSLSessionImpl::CreateCTX(c.role, false, nullptr);
        EXPECT_EQ(build.ctx != nullptr, c.built) << c.folder << " " << c.role;
        EXPECT_EQ(build.certificateMissing, c.missing) << c.folder << " " << c.role;
    }
}

TEST_F(TlsSockTest, PoolAnswersClientsWhoseHelloIsWaitingWhenTheyAreAccepted)
{
    // Accepted connections go to the pool's other reactor, which reads as soon as it watches them.
    std::unique_ptr<INetManagerMulti> pool{NetFactory::CreateNetManagerMulti(L"TlsPool", true, 2, false)};
    auto owner = std::make_shared<AcceptingOwner>();
    auto listener = pool->CreateTcpListenSock();
    TcpListenSockInfo info;
    info.localAddr = SockAddr(L"127.0.0.1", 0);
    info.secure = true;
    info.owner = owner;
    ASSERT_TRUE(listener->Open(info).IsOk());
    const int port = LocalPort(dynamic_cast<BaseSock&>(*listener).GetSystemHandle());

    // A burst of clients that each write their first handshake flight right after connecting, faster than
    // the listener accepts them.
    constexpr int kClients = 24;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        // Lives for one round: only the first flight is needed, and no handshake is finished.
        // Freeing it also frees both BIOs, which SSL_set_bio handed over to it.
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl.get(), in, out);
        // With memory BIOs the hello is written to out, and the call then returns -1 because in
        // has no reply to read.
        ASSERT_EQ(SSL_connect(ssl.get()), -1);
        char* hello = nullptr;
        // Points into the BIO's own buffer without copying, so the bytes have to be sent before
        // ssl is freed.
        const long size = BIO_get_mem_data(out, &hello);
        ASSERT_GT(size, 0);
        clients.push_back(RawConnect(port));
        WriteAll(clients.back(), std::string(hello, static_cast<size_t>(size)));
    }
    int answered = 0;
    for (int client : clients) {
        char byte;
        // Adds 1 when a first byte of the server's answer arrives. A connection closed without an
        // answer is readable too, but recv then gives 0 and it is not counted.
        answered += WaitReadable(client, 5000ms) && recv(client, &byte, 1, MSG_DONTWAIT) == 1;
        close(client);
    }
    EXPECT_EQ(answered, kClients);
    listener->Close();
}

TEST_F(TlsSockTest, SendsAreRefusedUntilTheHandshakeCompletes)
{
    auto sock = _reactor->CreateTcpSecureSock();
    // The socket was never opened. The two overloads refuse at different points, so each has its
    // own message.
    EXPECT_EQ(sock->Send("x", 1).GetErrorStr(),
              L"Secure socket can't send data - SSL/TLS session is not initialized");
    EXPECT_EQ(sock->Send(std::make_shared<Packet>(1)).GetErrorStr(),
              L"TCP send failure : Socket is not open");
}

}  // namespace

namespace {

// A TLS connection of two sockets of the reactor under test: returns the client; the server side's owner
// echoes unless told otherwise.
class TlsPairTest : public TlsSockTest
{
protected:
    // Opens the listener first because the client needs its port. Waits for both ends, since the
    // client may report the connection before the server side has its owner, and Owner(0) would
    // throw. A failed ASSERT leaves just this helper, not the calling test.
    void Connect()
    {
        _listener = SecureListen(_acceptor, _port);
        _client = SecureConnect(_clientOwner, _port);
        ASSERT_TRUE(_clientOwner->WaitFor([&] { return _clientOwner->connects == 1; }, 10000ms));
        ASSERT_TRUE(_acceptor->WaitForOwners(1, 10000ms));
    }

    std::shared_ptr<AcceptingOwner> _acceptor = std::make_shared<AcceptingOwner>();
    std::shared_ptr<RecordingOwner> _clientOwner = std::make_shared<RecordingOwner>();
    std::shared_ptr<ITcpListenSock> _listener;
    std::shared_ptr<ITcpSock> _client;
    int _port = 0;
};

// Makes separate packet objects, each holding its own copy of the text, for a total of count *
// text.size() bytes.
std::vector<std::shared_ptr<Packet>> Packets(size_t count, const std::string& text)
{
    std::vector<std::shared_ptr<Packet>> packets;
    for (size_t i = 0; i < count; ++i) {
        auto packet = std::make_shared<Packet>(text.size());
        packet->Append(text.data(), text.size());
        packets.push_back(packet);
    }
    return packets;
}

TEST_F(TlsPairTest, MoreThanTheRingHoldsIsQueuedInPiecesAndArrivesWhole)
{
    Connect();
    auto packets = Packets(2500, "0123456789");
    ASSERT_TRUE(_client->Send(packets.data(), packets.size()).IsOk());
    const std::string big = Pattern(100000);
    ASSERT_TRUE(_client->Send(big.data(), big.size()).IsOk());
    auto server = _acceptor->Owner(0);
    // 2500 packets of 10 bytes make 25000, plus 100000 in one byte send: 125000 in all.
    const size_t total = 25000 + big.size();
    ASSERT_TRUE(server->WaitFor([&] { return server->data.size() >= total; }, 10000ms))
        << server->Get(server->data).size();
    const std::string got = server->Get(server->data);
    EXPECT_EQ(got.substr(0, 20), "01234567890123456789");
    // Comparing everything after the packets shows that the second send stayed behind the first
    // and that no extra bytes followed.
    EXPECT_EQ(got.substr(25000), big);
    // The echo comes back through the client.
    ASSERT_TRUE(_clientOwner->WaitFor([&] { return _clientOwner->data.size() >= total; }, 10000ms));
}

TEST_F(TlsPairTest, SendWaitingForRoomFailsWhenTheSocketCloses)
{
    Connect();
    // Hold the reactor thread in the server side's callback, so nothing drains the client's ring.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    auto server = _acceptor->Owner(0);
    bool first = true;
    // Set while no data has been sent yet, because the reactor thread reads the hook without a
    // lock.
    server->onData = [&, released] {
        // Only the first delivery blocks. A second set_value on the promise would throw, so later
        // deliveries return here.
        if (!std::exchange(first, false))
            return;
        entered.set_value();
        released.wait();
    };
    ASSERT_TRUE(_client->Send("x", 1).IsOk());
    // Waits until the reactor thread is really inside the callback; before that it could still
    // drain the ring.
    entered.get_future().wait();

    auto packets = Packets(1001, "y");
    // Runs on its own thread because this Send blocks, and the test thread has to stay free to
    // close the socket.
    auto sending =
        std::async(std::launch::async, [&] { return _client->Send(packets.data(), packets.size()); });
    EXPECT_EQ(sending.wait_for(50ms), std::future_status::timeout);  // the ring is full
    // Has to wake the waiting sender while the reactor thread is still held, so the wake-up cannot
    // depend on that thread.
    _client->Close();
    ErrInfo result = sending.get();
    EXPECT_FALSE(result.IsOk());
    EXPECT_EQ(result.GetErrorStr(), L"TCP send failure : Socket was closed while waiting to queue data");
    // Lets the reactor thread out of the callback, which uses local variables of this test by
    // reference.
    release.set_value();
}

TEST_F(TlsPairTest, GroupsSentFromSeveralThreadsAtOnceArriveWhole)
{
    // Set before Connect because the value is copied into the owner at accept time. Only the
    // server side is checked, so echoes would be needless traffic.
    _acceptor->echo = false;
    // The two rounds below bring 4 * 1500 = 6000 bytes as one-byte packets, then 4 * (20 * 8192 +
    // 5) = 655380 bytes.
    Connect();
    // Arrays of more packets than the ring holds, and bytes cut into several packets.
    ExpectGroupsArriveWhole(*_client, *_acceptor->Owner(0),
                            {{"packets", 1500, SendAsOneBytePackets}, {"bytes", 20 * 8192 + 5, SendAsBytes}});
}

}  // namespace
