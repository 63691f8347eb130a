#include "net/openssl_session.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/fs/key_file_mode.h"
#include "common/fs/paths.h"
#include "common/text/string_format.h"
#include "common/text/text_convert.h"
#include "net/tcp_secure_sock.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cstdarg>
#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr const char* kOpensslSessionSource = "subm_common/src/ssl/OpenSSLSessionImpl";
// TLS 1.2 suites: forward-secret key exchange and AEAD encryption only. TLS 1.3 keeps OpenSSL's suites.
constexpr const char* kCipherList = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!eNULL";

std::mutex& SettingsMutex()
{
    static std::mutex mutex;
    return mutex;
}

Network::TlsSettings& Settings()
{
    static Network::TlsSettings settings;
    return settings;
}

// The pass phrase the key loader may ask for; lives as long as the process, never logged.
Network::SSLCertInfo& KeyPassInfo()
{
    static Network::SSLCertInfo info;
    return info;
}

void LogTo(const std::shared_ptr<IDebugLog>& log, const std::wstring& text, int level)
{
    if (log)
        log->LogRecord(std::wstring_view(text), level);
}

bool FileExists(const std::string& path)
{
    struct stat st
    {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string CertFolder()
{
    std::wstring folder;
    {
        std::lock_guard lock(SettingsMutex());
        folder = Settings().certFolder;
    }
    if (!folder.empty())
        return text::UTF16_UTF8(folder);
    Environment env;
    return fs::JoinPaths(text::UTF16_UTF8(env->GetWorkingPath()), "certs", "json");
}

// The IP part of "a.b.c.d:port".
std::string HostPart(const std::string& peer)
{
    const auto colon = peer.find(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

bool IsIpLiteral(const std::string& host)
{
    in_addr a4{};
    in6_addr a6{};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

namespace openssl {

std::wstring GetOpenSSLErrorStr(unsigned long code)
{
    char buffer[256] = {};
    ERR_error_string_n(code, buffer, sizeof(buffer));
    return text::UTF8_UTF16(buffer);
}

ErrInfo SeedPRNG()
{
    ErrInfo err("SeedPRNG", "subm_common/src/ssl/my_openssl", __LINE__);
    if (RAND_status() != 0)
        return err;
    char path[512] = {};
    const char* file = RAND_file_name(path, sizeof(path));
    if (!file)
        return err.StrError(L"No environment variables RANDFILE or HOME, or filename of rand file too long");
    if (RAND_load_file(file, -1) <= 0 && RAND_load_file("/dev/urandom", 1024) <= 0)
        return err.StrError(L"RAND_load_file failed to load from both files: /root/.rnd and /dev/urandom");
    // Time and rand() carry no entropy: the pool counts as seeded only from the files above.
    if (RAND_status() == 0)
        return err.StrError(L"Random file + time + pseudo randomness is not enough, giving up");
    RAND_write_file(file);
    return err;
}

}  // namespace openssl

namespace Network {

std::string string_format(const char* format, ...)
{
    std::vector<char> buffer(1024, 0);
    for (;;) {
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(buffer.data(), buffer.size(), format, args);
        va_end(args);
        if (n < 0) {
            buffer.assign(buffer.size() * 2, 0);
        } else if (static_cast<size_t>(n) >= buffer.size()) {
            buffer.assign(static_cast<size_t>(n) + 1, 0);
        } else {
            return std::string(buffer.data());
        }
    }
}

OpenSSLSessionCache::OpenSSLSessionCache(SSLMode mode, SSL_CTX* context) : _mode(mode), _context(context)
{
    if (_context)
        SSL_CTX_up_ref(_context);
}

OpenSSLSessionCache::~OpenSSLSessionCache()
{
    for (auto& [name, session] : _sessions)
        SSL_SESSION_free(session);
    if (_context)
        SSL_CTX_free(_context);
}

SSL_SESSION* OpenSSLSessionCache::Lookup(const std::string& name) const
{
    auto it = _sessions.find(name);
    return it == _sessions.end() ? nullptr : it->second;
}

void OpenSSLSessionCache::AddSession(const std::string& name, SSL_SESSION* session)
{
    auto& slot = _sessions[name];
    if (slot)
        SSL_SESSION_free(slot);
    slot = session;
}

OpenSSLSessionImpl::CtxPtr OpenSSLSessionImpl::_CTXSSL_Client;
OpenSSLSessionImpl::CtxPtr OpenSSLSessionImpl::_CTXSSL_Server;
int OpenSSLSessionImpl::_SSLSockIndex = -1;
std::mutex OpenSSLSessionImpl::OpenSSLInitializeMutex;
bool OpenSSLSessionImpl::OpenSSLInitialized = false;

OpenSSLSessionImpl::SSLGlobalInitializer*
OpenSSLSessionImpl::SSLGlobalInitializer::Instance(std::shared_ptr<IDebugLog> log)
{
    static SSLGlobalInitializer instance(std::move(log));
    return &instance;
}

OpenSSLSessionImpl::SSLGlobalInitializer::SSLGlobalInitializer(std::shared_ptr<IDebugLog> log)
{
    bool certificateMissing = false;
    ErrInfo result = InitializeSSL(log, &certificateMissing);
    if (result.IsOk())
        LogTo(log, L"OpenSSL successfully initialized", 4);
    else if (!certificateMissing)
        LogTo(log, result.GetErrorStr(), 0);
    // Written above: the result must not write itself a second time.
    result.Silent();
}

OpenSSLSessionImpl::SSLGlobalInitializer::~SSLGlobalInitializer()
{
    CleanupSSL();
}

OpenSSLSessionImpl::OpenSSLSessionImpl(TcpSecureSock* owner, INetManagerImpl& reactor,
                                       std::shared_ptr<IDebugLog> log)
    : _owner(owner), _log(std::move(log)), _reactor(reactor), _logOn(reactor.IsLogOn())
{
    _globalInitializer = SSLGlobalInitializer::Instance(_log);
    _certInfo.certFile = "certs/json/server.pem";
    _certInfo.keyFile = "certs/json/server.key";
}

OpenSSLSessionImpl::~OpenSSLSessionImpl()
{
    OpenSSLSessionImpl::Cleanup();
}

void OpenSSLSessionImpl::Cleanup()
{
    _state = SSLStateIdle;
    if (_ssl) {
        SSL* ssl = _ssl;
        _ssl = nullptr;
        SSL_free(ssl);
    }
    _bioIn = nullptr;
    _bioOut = nullptr;
}

void OpenSSLSessionImpl::InitContext(SSLRole role)
{
    SetSSLMode(SSLModeDefault);
    SetSSLRole(role);
    // Outgoing connections check who answers unless the settings explicitly say otherwise.
    if (role != SSLRoleServer) {
        std::lock_guard lock(SettingsMutex());
        _verifyPeer = Settings().verifyPeer;
    }
}

void OpenSSLSessionImpl::Log(const std::wstring& text, int level) const
{
    if (LogOn())
        _log->LogRecord(std::wstring_view(text), level);
}

std::wstring OpenSSLSessionImpl::SocketText() const
{
    return wstring_format(L"%ls: SSL Session %d (%08X)", _reactor.Name().c_str(), _owner->GetSystemHandle(),
                          _owner->GetIdentity());
}

ErrInfo OpenSSLSessionImpl::CreateSSL()
{
    ErrInfo err("CreateSSL", kOpensslSessionSource, __LINE__);
    const bool server = GetSSLRole() == SSLRoleServer;
    SSL_CTX* ctx = nullptr;
    {
        std::lock_guard lock(OpenSSLInitializeMutex);
        ctx = server ? _CTXSSL_Server.get() : _CTXSSL_Client.get();
        if (ctx)
            SSL_CTX_up_ref(ctx);
    }
    if (!ctx) {
        std::wstring text = wstring_format(L"Predefined SSL context is empty for %ls TCP socket. Most likely "
                                           L"valid certificates are not installed",
                                           server ? L"server" : L"client");
        Log(text, 0);
        return err.StrError(std::move(text));
    }
    SSL* ssl = SSL_new(ctx);
    // The SSL object holds its own reference to the context from here on.
    SSL_CTX_free(ctx);
    if (_ssl)
        SSL_free(_ssl);
    _ssl = ssl;
    _bioIn = _bioOut = nullptr;
    if (!_ssl) {
        LogSSLErrors(L"CreateSSL");
        return err.StrError(L"Can't create OpenSSL session");
    }
    {
        std::lock_guard lock(OpenSSLInitializeMutex);
        if (_SSLSockIndex == -1)
            _SSLSockIndex = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, const_cast<char*>("SSL socket"),
                                                    nullptr, nullptr, nullptr);
    }
    if (_SSLSockIndex == -1) {
        std::wstring text =
            L"Init socket fatal error: failed to get application data index for new SSL socket. Error: " +
            openssl::GetOpenSSLErrorStr(ERR_get_error());
        Log(text, 0);
        return err.StrError(std::move(text));
    }
    SSL_set_ex_data(_ssl, _SSLSockIndex, this);
    if (server) {
        int mode = _verifyPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE;
        if (_verifyPeer && _requirePeerCert)
            mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        SSL_set_verify(_ssl, mode, SSLCertVerifyCallback);
        SSL_set_accept_state(_ssl);
    } else {
        SSL_set_verify(_ssl, _verifyPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, SSLCertVerifyCallback);
        if (_verifyPeer) {
            // The certificate must name what we connect to: the configured host name, else the IP address.
            const std::string host = _expectedPeerName.empty() ? HostPart(_peerName) : _expectedPeerName;
            bool ok = false;
            if (IsIpLiteral(host)) {
                ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(_ssl), host.c_str()) == 1;
            } else if (!host.empty()) {
                ok = SSL_set1_host(_ssl, host.c_str()) == 1;
                SSL_set_tlsext_host_name(_ssl, host.c_str());
            }
            if (!ok)
                return err.StrError(L"Can't set the expected peer name '" + text::UTF8_UTF16(host) +
                                    L"' for certificate verification");
        }
        SSL_set_connect_state(_ssl);
    }
    _bioIn = BIO_new(BIO_s_mem());
    if (!_bioIn)
        return err.StrError(L"Can't create BioIn buffer");
    _bioOut = BIO_new(BIO_s_mem());
    if (!_bioOut) {
        BIO_free(_bioIn);
        _bioIn = nullptr;
        return err.StrError(L"Can't create BioOut buffer");
    }
    SSL_set_bio(_ssl, _bioIn, _bioOut);
    SSL_set_ex_data(_ssl, 0, this);
    SSL_set_mode(_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return err;
}

void OpenSSLSessionImpl::Error(const std::wstring& prefix, int ret, bool close)
{
    _state = SSLStateFailed;
    const int code = _ssl ? SSL_get_error(_ssl, ret) : SSL_ERROR_SSL;
    const std::wstring text =
        wstring_format(L"%ls: OpenSSL error %d [%ls]", SocketText().c_str(), code, prefix.c_str());
    Log(text, 0);
    if (close) {
        ErrInfo closeErr("Error", kOpensslSessionSource, __LINE__);
        closeErr.StrError(std::wstring_view(text)).Silent();
        _owner->OnClose(closeErr);
    }
    ErrInfo errorErr("Error", kOpensslSessionSource, __LINE__);
    errorErr.StrError(std::wstring_view(prefix)).Silent();
    _owner->OnError(errorErr);
}

void OpenSSLSessionImpl::LogSSLErrors(const std::wstring& prefix)
{
    if (!_logOn)
        return;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[200] = {};
        ERR_error_string_n(code, buffer, sizeof(buffer));
        if (_log)
            _log->LogRecord(prefix + L": " + text::UTF8_UTF16(buffer), 0);
    }
}

ErrInfo OpenSSLSessionImpl::InitializeSSL(std::shared_ptr<IDebugLog> log, bool* serverCertificateMissing)
{
    ErrInfo err("InitializeSSL", kOpensslSessionSource, __LINE__);
    if (serverCertificateMissing)
        *serverCertificateMissing = false;
    std::lock_guard lock(OpenSSLInitializeMutex);
    if (OpenSSLInitialized)
        return err;
    if (OPENSSL_init_ssl(0, nullptr) != 1)
        return err.StrError(L"Can't initialize OpenSSL");
    LogTo(log, L"OPENSSL_init_ssl completed successfully", 4);
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1)
        LogTo(log, L"OpenSSL error strings loaded successfully", 4);
    else
        LogTo(log, L"OpenSSL error strings loading failed", 0);
    // ERR_load_BIO_strings is deprecated in OpenSSL 3; this is what it does there.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    LogTo(log, L"ERR_load_BIO_strings passed successfully", 4);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    LogTo(log, L"OpenSSL_add_all_algorithms passed successfully", 4);
    if (RAND_poll() == 1)
        LogTo(log, L"OpenSSL random pool initialization passed successfully", 4);
    else
        LogTo(log,
              L"OpenSSL random numbers pool initialization failed. The reason is there is not enough "
              L"enthropy in "
              L"the system.",
              0);
    _CTXSSL_Client = std::move(CreateCTX(SSLRoleClient, false, log).ctx);
    if (!_CTXSSL_Client)
        return err.StrError(L"Can't create global client SSL context");
    LogTo(log, L"Global client SSL context created successfully", 4);
    CtxBuild server = CreateCTX(SSLRoleServer, false, log);
    _CTXSSL_Server = std::move(server.ctx);
    if (!_CTXSSL_Server) {
        if (serverCertificateMissing)
            *serverCertificateMissing = server.certificateMissing;
        return err.StrError(L"Can't create global server SSL context");
    }
    LogTo(log, L"Global server SSL context created successfully", 4);
    OpenSSLInitialized = true;
    return err;
}

ErrInfo OpenSSLSessionImpl::CleanupSSL()
{
    std::lock_guard lock(OpenSSLInitializeMutex);
    _CTXSSL_Client.reset();
    _CTXSSL_Server.reset();
    return ErrInfo("CleanupSSL", kOpensslSessionSource, __LINE__);
}

void OpenSSLSessionImpl::SetTlsSettings(const TlsSettings& settings)
{
    std::lock_guard lock(SettingsMutex());
    Settings() = settings;
}

TlsSettings OpenSSLSessionImpl::GetTlsSettings()
{
    std::lock_guard lock(SettingsMutex());
    return Settings();
}

ErrInfo OpenSSLSessionImpl::ReinitializeSSL(std::shared_ptr<IDebugLog> log)
{
    SSLGlobalInitializer::Instance(log);
    CleanupSSL();
    {
        std::lock_guard lock(OpenSSLInitializeMutex);
        OpenSSLInitialized = false;
    }
    return InitializeSSL(std::move(log));
}

OpenSSLSessionImpl::CtxBuild OpenSSLSessionImpl::CreateCTX(SSLRole role, bool cacheOn,
                                                           std::shared_ptr<IDebugLog> log)
{
    const bool server = role == SSLRoleServer;
    const wchar_t* roleName = server ? L"server" : L"client";
    const SSL_METHOD* method = server ? TLS_server_method() : TLS_client_method();
    LogTo(log, L"OpenSSLSessionImpl::CreateCTX: Starting OpenSSLSessionImpl::CreateCTX", 4);
    SSL_CTX* ctx = SSL_CTX_new(method);
    LogTo(log, L"OpenSSLSessionImpl::CreateCTX: SSL_CTX_new passed", 4);
    if (!ctx) {
        LogTo(log, std::wstring(L"OpenSSLSessionImpl::CreateCTX: Can't create SSL context for ") + roleName,
              0);
        return {};
    }
    auto fail = [&](const std::wstring& text) -> CtxBuild {
        LogTo(log, text, 0);
        SSL_CTX_free(ctx);
        LogTo(log, L"OpenSSLSessionImpl::CreateCTX: SSL_CTX_free passed successfully", 4);
        return {};
    };
    LogTo(log, L"OpenSSLSessionImpl::CreateCTX: SSL_CTX_set_cipher_list loading", 4);
    if (SSL_CTX_set_cipher_list(ctx, kCipherList) == 0)
        return fail(std::wstring(L"Can't set SSL cipher list for ") + roleName);
    LogTo(log, L"OpenSSLSessionImpl::CreateCTX: SSL_CTX_set_cipher_list passed successfully", 4);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        return fail(std::wstring(L"Can't set the minimum TLS version for ") + roleName);

    const TlsSettings settings = GetTlsSettings();
    const std::string folder = CertFolder();
    const std::string certFile = fs::JoinPaths(folder, "server.pem");
    const std::string keyFile = fs::JoinPaths(folder, "server.key");
    LogTo(log, L"OpenSSLSessionImpl::CreateCTX: loading certificates", 4);
    if (server) {
        // A key with a pass phrase takes it from the settings; OpenSSL must never prompt on a terminal.
        KeyPassInfo().passPhrase = settings.keyPassPhrase;
        SSL_CTX_set_default_passwd_cb(ctx, SSLPasswordCallback);
        SSL_CTX_set_default_passwd_cb_userdata(ctx, &KeyPassInfo());
    }
    if (server) {
        if (!FileExists(certFile)) {
            // Only accepted connections need it; the server links connect out.
            LogTo(log,
                  L"OpenSSL: no certificate " + text::UTF8_UTF16(certFile) +
                      L": TLS connections are not accepted (outgoing ones, such as the server links, do not "
                      L"need it); to accept them, make one with: (umask 077; openssl req -x509 -newkey ec "
                      L"-pkeyopt ec_paramgen_curve:P-256 -noenc -days 3650 -subj /CN=127.0.0.1 -keyout '" +
                      text::UTF8_UTF16(keyFile) + L"' -out '" + text::UTF8_UTF16(certFile) + L"')",
                  1);
            SSL_CTX_free(ctx);
            return CtxBuild{nullptr, true};
        }
        // Loaded all the same: refusing would stop the control link over a mode an operator can mend.
        if (const std::wstring exposed = fs::KeyFileExposure(keyFile); !exposed.empty())
            LogTo(log, L"OpenSSLSessionImpl::CreateCTX: " + exposed, 0);
    }
    ErrInfo loaded = server ? LoadCertificates(ctx, certFile, keyFile) : LoadCertificates(ctx, {}, {});
    if (!loaded.IsOk()) {
        const std::wstring text = loaded.GetErrorStr();
        loaded.Silent();
        return fail(text);
    }
    LogTo(log, L"OpenSSLSessionImpl::CreateCTX: certificates are loaded successfully", 4);
    if (!server) {
        if (settings.verifyPeer) {
            const std::string caFile = fs::JoinPaths(folder, "ca.pem");
            if (FileExists(caFile)) {
                if (SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1)
                    return fail(L"OpenSSLSessionImpl::CreateCTX: can't load the CA file " +
                                text::UTF8_UTF16(caFile));
            } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
                return fail(L"OpenSSLSessionImpl::CreateCTX: can't load the system's trusted certificates");
            }
        } else {
            LogTo(
                log,
                L"OpenSSLSessionImpl::CreateCTX: peer verification is switched off by the settings; outgoing "
                L"TLS connections accept any server certificate",
                0);
        }
    }
    if (cacheOn) {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
        SSL_CTX_sess_set_new_cb(ctx, SSLNewSessionCallback);
    }
    SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_SSLv3);
    LogTo(log, L"OpenSSLSessionImpl::CreateCTX: certificates are loaded successfully", 4);
    return CtxBuild{CtxPtr(ctx), false};
}

ErrInfo OpenSSLSessionImpl::LoadCertificates(SSL_CTX* ctx, const std::string& certFile,
                                             const std::string& keyFile)
{
    ErrInfo err("LoadCertificates", kOpensslSessionSource, __LINE__);
    if (certFile.empty() || keyFile.empty())
        return err;
    if (SSL_CTX_use_certificate_file(ctx, certFile.c_str(), SSL_FILETYPE_PEM) != 1)
        return err.StrError(L"SSL_CTX_use_certificate_file failed to load " + text::UTF8_UTF16(certFile));
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        return err.StrError(L"SSL_CTX_use_PrivateKey_file failed to load " + text::UTF8_UTF16(keyFile));
    if (SSL_CTX_check_private_key(ctx) != 1)
        return err.StrError(L"SSL_CTX_check_private_key failed. The public key doesn't match to certificate");
    return err;
}

uint32_t OpenSSLSessionImpl::CertProblemBit(int e)
{
    switch (e) {
    case X509_V_OK:
        return 0;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        return 0x1;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_CERT_UNTRUSTED:
        return 0x2;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return 0x4;
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return 0x8;
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_CERT_REJECTED:
    case X509_V_ERR_INVALID_CA:
        return 0x10;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SUBJECT_ISSUER_MISMATCH:
    case X509_V_ERR_AKID_SKID_MISMATCH:
    case X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
        return 0x20;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
        return 0x40;
    case X509_V_ERR_CERT_REVOKED:
        return 0x80;
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
        return 0x100;
    default:
        return 0x80000000u;
    }
}

int OpenSSLSessionImpl::SSLCertVerifyCallback(int preverify, X509_STORE_CTX* store)
{
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (!ssl || _SSLSockIndex == -1)
        return preverify;
    auto* session = static_cast<OpenSSLSessionImpl*>(SSL_get_ex_data(ssl, _SSLSockIndex));
    if (!session)
        return preverify;
    session->_certProblems |= CertProblemBit(X509_STORE_CTX_get_error(store));
    return session->_verifyPeer ? preverify : 1;
}

int OpenSSLSessionImpl::SSLDummyTrueCallback(X509_STORE_CTX*, void*)
{
    return 1;
}

int OpenSSLSessionImpl::SSLPasswordCallback(char* buffer, int size, int, void* userData)
{
    const auto* info = static_cast<const SSLCertInfo*>(userData);
    if (!info || !buffer || size < 0)
        return 0;
    const size_t n = info->passPhrase.size();
    if (static_cast<size_t>(size) < n)
        return 0;
    std::memcpy(buffer, info->passPhrase.data(), n);
    return static_cast<int>(n);
}

void OpenSSLSessionImpl::TlsSessionInfoCallback(const SSL* ssl, int where, int ret)
{
    auto* session = static_cast<OpenSSLSessionImpl*>(SSL_get_ex_data(ssl, 0));
    if (!session || !session->LogOn())
        return;
    const char* side = (where & SSL_ST_CONNECT) ? "Client " : (where & SSL_ST_ACCEPT) ? "Server " : "";
    const char* longState = SSL_state_string_long(ssl);
    if (!longState)
        longState = "<INVALID>";
    auto log = [&](const std::string& text) { session->_log->LogRecord(text::UTF8_UTF16(text), 2); };
    if (where & (SSL_CB_LOOP | SSL_CB_HANDSHAKE_START | SSL_CB_HANDSHAKE_DONE)) {
        log(string_format("Handshake state [%s]: %s - %s", SSL_state_string(ssl), side, longState));
    } else if (where & SSL_CB_ALERT) {
        const int alert = ret & 0xFF;
        if (alert == 0)
            return;
        if (where & SSL_CB_READ) {
            log(string_format("Client sent %s TLS alert(%d) - %s", SSL_alert_type_string_long(ret), alert,
                              SSL_alert_desc_string_long(ret)));
            if (alert == 48)
                log("Verify the client has a copy of the server's Certificate Authority (CA) installed, and "
                    "trusts that CA");
        } else {
            log(string_format("Sending client %s TLS alert(%d) - %s", SSL_alert_type_string_long(ret), alert,
                              SSL_alert_desc_string_long(ret)));
            if (alert == 70)
                log("Client requested a TLS protocol version that is not enabled or not supported.");
        }
    } else if ((where & SSL_CB_EXIT) && ret == 0) {
        log(string_format("Handshake exit state: %s - %s", side, longState));
    }
}

int OpenSSLSessionImpl::SSLNewSessionCallback(SSL* ssl, SSL_SESSION* session)
{
    auto* self = static_cast<OpenSSLSessionImpl*>(SSL_get_ex_data(ssl, 0));
    // Without a cache OpenSSL keeps the session.
    if (!self || !self->_sessionCache)
        return 0;
    self->Log(L"Caching SSL session for " + text::UTF8_UTF16(self->_certInfo.sessionName), 2);
    self->_sessionCache->AddSession(self->_certInfo.sessionName, session);
    return 1;
}

}  // namespace Network
