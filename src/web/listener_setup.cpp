// src/web/listener_setup.cpp
#include "web/listener_setup.h"

#include "common/fs/paths.h"
#include "common/text/string_format.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace quillon {

namespace {

// Decides which of the configured addresses get a listener, with which secrets, and checks bearer
// tokens on requests. PlanListeners reads the secrets through ReadSecretFile, whose state tells a
// missing file from an unreadable or refused one. A pass phrase file that exists but can't be used
// cancels the whole plan, while a token problem drops only the addresses that need a token.
// MakeBearerTokenFilter turns a token into a filter that compares digests and refuses a request by
// throwing.
constexpr size_t kMaxSecretFileSize = 4096;

void LogError(const std::wstring& line)
{
    if (auto log = Environment()->DebugLog()) {
        log->LogRecord(std::wstring_view(line), 0);
    }
}

// Strips spaces, tabs and carriage returns from both ends: for " abc\r" first is 1 and the last
// kept index 3, giving "abc". Text of blanks alone becomes empty, which PlanListeners treats as no
// token.
std::string Trim(std::string text)
{
    const char* const blanks = " \t\r";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

using Digest = std::array<unsigned char, 32>;

Digest Sha256(const std::string& text)
{
    Digest digest{};
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
        // No digest, no match: a request is refused rather than let through.
        throw std::runtime_error("SHA-256 is not available");
    }
    return digest;
}

// Ignores ASCII case and includes the space after the scheme: "BEARER x" passes, while a bare
// "Bearer" is too short with 6 characters against 7.
bool StartsWithBearer(const std::string& value)
{
    constexpr std::string_view kScheme = "bearer ";
    if (value.size() < kScheme.size()) {
        return false;
    }
    for (size_t i = 0; i < kScheme.size(); ++i) {
        const char c = value[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) {
            return false;
        }
    }
    return true;
}

// Never returning matters to the filter, which dereferences the header pointer right after the
// check that calls this.
[[noreturn]] void ThrowUnauthorized(const char* detail)
{
    Web::Restinio::ServiceException error("Unauthorized", 401, detail);
    error.AddHeaderField("WWW-Authenticate", "Bearer");
    throw error;
}

}  // namespace

SecretFile ReadSecretFile(const std::string& path)
{
    SecretFile secret;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Absent is kept apart because a missing pass phrase file is acceptable to PlanListeners,
        // while other open errors are not.
        secret.state = errno == ENOENT ? SecretFile::State::Absent : SecretFile::State::Unreadable;
        return secret;
    }
    struct stat status
    {};
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read below. A directory can be opened read-only too and is turned away here.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        secret.state = SecretFile::State::Unreadable;
        return secret;
    }
    // Mode 0600 passes; 0640 and 0644 are refused.
    if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        close(fd);
        secret.state = SecretFile::State::Refused;
        return secret;
    }
    std::string content(kMaxSecretFileSize, '\0');
    size_t size = 0;
    // One read may return less than asked for, so it repeats until end of file or until the
    // 4096-byte buffer is full.
    while (size < content.size()) {
        const ssize_t n = read(fd, content.data() + size, content.size() - size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            close(fd);
            secret.state = SecretFile::State::Unreadable;
            return secret;
        }
        if (n == 0) {
            break;
        }
        size += static_cast<size_t>(n);
    }
    close(fd);
    content.resize(size);
    // Only the first line counts. Without a newline find returns npos and substr keeps everything;
    // "abc\r\n" ends up as "abc".
    secret.value = content.substr(0, content.find('\n'));
    if (!secret.value.empty() && secret.value.back() == '\r') {
        secret.value.pop_back();
    }
    // An empty file also counts as Read, so callers that need a value must test for emptiness
    // themselves.
    secret.state = SecretFile::State::Read;
    return secret;
}

bool IsLoopbackAddress(const std::wstring& address)
{
    const std::string text = text::UTF16_UTF8(address);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::vector<ListenerPlan> PlanListeners(const std::wstring& workingPath,
                                        const std::vector<std::wstring>& addresses, uint16_t port, bool tls,
                                        const std::wstring& logPrefix)
{
    const std::string folder = text::UTF16_UTF8(fs::JoinPaths(workingPath, L"certs", L"rest"));
    std::optional<Web::Restinio::TlsSettings> tlsSettings;
    if (tls) {
        tlsSettings.emplace();
        tlsSettings->CertificateChainFile = fs::JoinPaths(folder, "server.pem");
        // The certificate chain and the private key come from the same PEM file.
        tlsSettings->PrivateKeyFile = tlsSettings->CertificateChainFile;
        tlsSettings->DhParamsFile = fs::JoinPaths(folder, "dh4096.pem");
        tlsSettings->Method = Web::Restinio::kTlsv13Method;
        const std::string passFile = fs::JoinPaths(folder, "server.pass");
        SecretFile phrase = ReadSecretFile(passFile);
        switch (phrase.state) {
        case SecretFile::State::Absent:
            break;  // the wrapper's default phrase
        case SecretFile::State::Read:
            // Taken with its blanks, unlike the token, which is trimmed on both sides of the
            // comparison.
            tlsSettings->PassPhrase = std::move(phrase.value);
            break;
        case SecretFile::State::Refused:
            LogError(logPrefix + text::UTF8_UTF16(passFile) +
                     L" is readable by group or others and is not used; no listener is opened");
            // An empty result also drops the loopback addresses, since all plans would share these
            // TLS settings.
            return {};
        case SecretFile::State::Unreadable:
            LogError(logPrefix + L"cannot read " + text::UTF8_UTF16(passFile) + L"; no listener is opened");
            return {};
        }
    }

    std::optional<SecretFile> token;  // read when the first address needs it
    const std::string tokenFile = fs::JoinPaths(folder, "access_token");
    std::vector<ListenerPlan> plans;
    for (const std::wstring& address : addresses) {
        ListenerPlan plan{address, tlsSettings, std::nullopt};
        if (!IsLoopbackAddress(address)) {
            // Read at most once, so every address is judged by the same content; a list of
            // loopback addresses alone never touches the file.
            if (!token) {
                token = ReadSecretFile(tokenFile);
            }
            // Stays null only when the file was read and holds more than blanks.
            const wchar_t* reason = nullptr;
            switch (token->state) {
            case SecretFile::State::Absent:
                reason = L"does not exist";
                break;
            case SecretFile::State::Refused:
                reason = L"is readable by group or others";
                break;
            case SecretFile::State::Unreadable:
                reason = L"cannot be read";
                break;
            case SecretFile::State::Read:
                if (Trim(token->value).empty()) {
                    reason = L"holds no token";
                }
                break;
            }
            if (reason != nullptr) {
                LogError(wstring_format(L"%lsthe listener at %ls:%u is not opened: it is not on a loopback "
                                        L"address and the access token file %ls %ls",
                                        logPrefix, address, static_cast<unsigned>(port),
                                        text::UTF8_UTF16(tokenFile), reason));
                // Skips this address only; the others are still planned.
                continue;
            }
            plan.Token = Trim(token->value);
        }
        plans.push_back(std::move(plan));
    }
    return plans;
}

Web::Restinio::Router::PreRouteFilter MakeBearerTokenFilter(std::string token)
{
    // The closure keeps just the digest, computed once here, and not the token text.
    return [expected = Sha256(token)](const Web::Restinio::RequestHandle& request) {
        const std::string* value = request->Field("Authorization");
        if (value == nullptr || !StartsWithBearer(*value)) {
            ThrowUnauthorized("A bearer token is required");
        }
        // Digests of equal length, compared in full: the time says nothing about the token.
        const Digest presented = Sha256(Trim(value->substr(7)));
        if (CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) != 0) {
            ThrowUnauthorized("The bearer token is not valid");
        }
        // Refusals leave by exception, so true is the only value returned.
        return true;
    };
}

}  // namespace quillon
