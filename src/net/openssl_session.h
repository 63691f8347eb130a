#pragma once

#include "common/err_info.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/ssl.h>

class IDebugLog;

namespace openssl {

// Frees an OpenSSL object through its own free function.
template <typename T, void (*Free)(T*)> struct static_function_deleter
{
    void operator()(T* p) const { Free(p); }
};

std::wstring GetOpenSSLErrorStr(unsigned long code);

// Seeds OpenSSL's random pool from the seed file or /dev/urandom when OpenSSL reports it unseeded; fails
// when the pool is still unseeded afterwards.
ErrInfo SeedPRNG();

}  // namespace openssl

namespace Network {

class TcpSecureSock;
class INetManagerImpl;

// printf-style narrow formatting without a length limit.
std::string string_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

enum SSLRole : uint32_t
{
    SSLRoleNone = 0,
    SSLRoleClient = 1,
    SSLRoleServer = 2,
};

enum SSLMode : uint32_t
{
    SSLModeDefault = 0,
};

enum SSLState : uint32_t
{
    SSLStateIdle = 0,
    SSLStateStarting = 1,
    SSLStateHandshaking = 2,
    SSLStateEstablished = 3,
    SSLStateFailed = 4,
    SSLStateClosing = 5,
};

struct SSLCertInfo
{
    std::string sessionName;
    std::string reserved2;
    std::string certFile;
    std::string keyFile;
    std::string passPhrase;
    std::string reserved6;
    std::string reserved7;
    std::string reserved8;
};

// How the process's TLS contexts are built. Set before the first TLS socket, or apply a change with
// OpenSSLSessionImpl::ReinitializeSSL.
struct TlsSettings
{
    // Folder of "server.pem", "server.key" and "ca.pem"; empty means "certs/json" under the working folder.
    std::wstring certFolder;
    // Outgoing connections check the server's certificate chain against "ca.pem" of the certificate folder
    // or, when that file is absent, the system's trust store, and the certificate's name against the
    // address connected to. Turning it off is logged each time a client context is made.
    bool verifyPeer = true;
    // Pass phrase of an encrypted "server.key"; never prompted for and never logged.
    std::string keyPassPhrase;
};

// Client-side cache of TLS sessions by name; holds one reference to each stored session.
class OpenSSLSessionCache
{
public:
    OpenSSLSessionCache(SSLMode mode, SSL_CTX* context);
    ~OpenSSLSessionCache();
    OpenSSLSessionCache(const OpenSSLSessionCache&) = delete;
    OpenSSLSessionCache& operator=(const OpenSSLSessionCache&) = delete;

    SSL_SESSION* Lookup(const std::string& name) const;
    // Takes over the caller's reference.
    void AddSession(const std::string& name, SSL_SESSION* session);
    SSL_CTX* GetSSLContext() const { return _context; }
    SSLMode GetSSLMode() const { return _mode; }

private:
    SSLMode _mode;
    SSL_CTX* _context;
    std::map<std::string, SSL_SESSION*> _sessions;
};

// The TLS engine of one TLS socket: an SSL object whose network side is a pair of memory BIOs, so
// OpenSSL never touches the socket. Driven under its socket's lock; takes no lock of its own.
class OpenSSLSessionImpl
{
public:
    using CtxPtr = std::unique_ptr<SSL_CTX, openssl::static_function_deleter<SSL_CTX, SSL_CTX_free>>;

    // What building a context gave: the context, or none and whether that is for want of the server's
    // certificate file (no fault for a process that only connects out, so it is told once, plainly).
    struct CtxBuild
    {
        CtxPtr ctx;
        bool certificateMissing = false;
    };

    // Builds the process's contexts once, when the first session of the process is made.
    class SSLGlobalInitializer
    {
    public:
        static SSLGlobalInitializer* Instance(std::shared_ptr<IDebugLog> log);
        ~SSLGlobalInitializer();

    private:
        explicit SSLGlobalInitializer(std::shared_ptr<IDebugLog> log);
    };

    OpenSSLSessionImpl(TcpSecureSock* owner, INetManagerImpl& reactor, std::shared_ptr<IDebugLog> log);
    virtual ~OpenSSLSessionImpl();
    OpenSSLSessionImpl(const OpenSSLSessionImpl&) = delete;
    OpenSSLSessionImpl& operator=(const OpenSSLSessionImpl&) = delete;

    virtual void Cleanup();
    virtual void SetIgnoreBadCert(bool ignore) { _ignoreBadCert = ignore; }
    virtual void SetSSLMode(SSLMode mode) { _mode = mode; }
    virtual void SetSSLRole(SSLRole role) { _role = role; }
    virtual SSLMode GetSSLMode() const { return _mode; }
    virtual SSLRole GetSSLRole() const { return _role; }
    virtual SSLState GetSSLState() const { return _state; }

    void InitContext(SSLRole role);
    void SetCertInfo(const SSLCertInfo& info) { _certInfo = info; }
    ErrInfo CreateSSL();
    // Reports a failed OpenSSL call to the owner socket: OnClose (when close) and then OnError, both silent.
    void Error(const std::wstring& prefix, int ret, bool close);
    void LogSSLErrors(const std::wstring& prefix);

    // A host name the server's certificate must carry; empty checks the IP address connected to.
    void SetExpectedPeerName(const std::string& name) { _expectedPeerName = name; }

    // Builds both contexts unless built; *serverCertificateMissing (when given) tells whether this build
    // found no server certificate file.
    static ErrInfo InitializeSSL(std::shared_ptr<IDebugLog> log, bool* serverCertificateMissing = nullptr);
    static ErrInfo CleanupSSL();
    // Stores the settings; they apply to contexts built afterwards.
    static void SetTlsSettings(const TlsSettings& settings);
    static TlsSettings GetTlsSettings();
    // Rebuilds both contexts with the current settings (a failed build leaves that context empty).
    static ErrInfo ReinitializeSSL(std::shared_ptr<IDebugLog> log);
    static CtxBuild CreateCTX(SSLRole role, bool cacheOn, std::shared_ptr<IDebugLog> log);
    static ErrInfo LoadCertificates(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile);
    static int SSLCertVerifyCallback(int preverify, X509_STORE_CTX* store);
    static int SSLDummyTrueCallback(X509_STORE_CTX* store, void* arg);
    static int SSLPasswordCallback(char* buffer, int size, int rwflag, void* userData);
    static void TlsSessionInfoCallback(const SSL* ssl, int where, int ret);
    static int SSLNewSessionCallback(SSL* ssl, SSL_SESSION* session);
    // The problem bit of the certificate problem flags for an X509_V_ERR code.
    static uint32_t CertProblemBit(int verifyError);

    // Fields the TLS socket drives.
    SSL* GetSSL() const { return _ssl; }
    BIO* GetBioIn() const { return _bioIn; }
    BIO* GetBioOut() const { return _bioOut; }
    void SetState(SSLState state) { _state = state; }
    void SetPeerName(std::string name) { _peerName = std::move(name); }
    const std::string& GetPeerName() const { return _peerName; }
    uint32_t GetCertProblems() const { return _certProblems; }
    bool IsVerifyPeer() const { return _verifyPeer; }
    void SetSessionCache(OpenSSLSessionCache* cache) { _sessionCache = cache; }

private:
    bool LogOn() const { return _logOn && _log; }
    void Log(const std::wstring& text, int level) const;
    std::wstring SocketText() const;

    OpenSSLSessionCache* _sessionCache = nullptr;
    SSLCertInfo _certInfo;
    TcpSecureSock* _owner;
    bool _verifyPeer = false;
    bool _requirePeerCert = false;
    uint32_t _certProblems = 0;
    std::shared_ptr<IDebugLog> _log;
    INetManagerImpl& _reactor;
    bool _logOn;
    SSL* _ssl = nullptr;
    BIO* _bioIn = nullptr;
    BIO* _bioOut = nullptr;
    std::string _peerName;
    std::string _expectedPeerName;
    // Read without the socket lock by the reactor's ready-to-send pass.
    std::atomic<SSLState> _state{SSLStateIdle};
    SSLMode _mode = SSLModeDefault;
    SSLRole _role = SSLRoleNone;
    bool _ignoreBadCert = false;
    SSLGlobalInitializer* _globalInitializer = nullptr;

    static CtxPtr _CTXSSL_Client;
    static CtxPtr _CTXSSL_Server;
    static int _SSLSockIndex;
    static std::mutex OpenSSLInitializeMutex;
    static bool OpenSSLInitialized;
};

}  // namespace Network
