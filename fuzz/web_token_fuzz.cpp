// libFuzzer target: the secret files of the REST listeners and the bearer-token check. The input is up to
// two texts separated by "\n--\n": the content of "certs/rest/access_token" (and of "server.pass"), and the
// value of a request's Authorization header (no header when the second text is missing). The files are
// written with a mode the input picks, owner-only or readable by others. The secret is the first line
// of the file without its line end, and a file others may read is never used; a listener that is not on
// a loopback address opens only with a token; the filter lets a request through exactly when its header
// is "Bearer" (any case), a space and the token, blanks around the token aside, and refuses every other
// with a 401 carrying "WWW-Authenticate: Bearer".
#include "../tests/web/web_test_support.h"
#include "fuzz_environment.h"
#include "fuzz_support.h"
#include "web/listener_setup.h"
#include "web/router.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kSeparator = "\n--\n";

std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    return first == std::string::npos ? std::string()
                                      : text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// What the reader must make of a file's bytes.
std::string FirstLine(const std::string& content)
{
    std::string line = content.substr(0, 4096);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

bool Accepted(const std::optional<std::string>& header, const std::string& token)
{
    if (!header || header->size() < 7) {
        return false;
    }
    std::string scheme = header->substr(0, 7);
    for (char& c : scheme) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return scheme == "bearer " && Trim(header->substr(7)) == token;
}

void Write(const stdfs::path& path, const std::string& content, mode_t mode)
{
    stdfs::remove(path);
    std::ofstream(path, std::ios::binary) << content;
    Check(::chmod(path.c_str(), mode) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsupport::MakeEnvironmentKeepingCrashHandlers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const stdfs::path& root = fuzzsupport::ScratchFolder();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find(kSeparator);
    const std::string content(input.substr(0, cut));
    std::optional<std::string> header;
    if (cut != std::string_view::npos) {
        header.emplace(input.substr(cut + kSeparator.size()));
    }
    fuzzsupport::Choices choices(data, size);
    const bool shared = choices.Below(4) == 0;
    const mode_t mode = shared ? (choices.Below(2) == 0 ? 0644 : 0640) : 0600;
    const stdfs::path folder = root / "certs" / "rest";
    stdfs::create_directories(folder);
    Write(folder / "access_token", content, mode);

    const quillon::SecretFile secret = quillon::ReadSecretFile((folder / "access_token").string());
    if (shared) {
        Check(secret.state == quillon::SecretFile::State::Refused);
    } else {
        Check(secret.state == quillon::SecretFile::State::Read);
        Check(secret.value == FirstLine(content));
    }

    const bool tls = choices.Below(2) == 0;
    if (tls) {
        Write(folder / "server.pass", content, mode);
    } else {
        stdfs::remove(folder / "server.pass");
    }
    std::vector<quillon::ListenerPlan> plans =
        quillon::PlanListeners(root.wstring(), {L"127.0.0.1", L"10.1.2.3"}, 8080, tls, L"Fuzz: ");
    const std::string token = shared ? std::string() : Trim(FirstLine(content));
    if (tls && shared) {
        // A pass phrase others may read opens nothing at all.
        Check(plans.empty());
        return 0;
    }
    Check(plans.size() == (token.empty() ? 1u : 2u));
    Check(!plans[0].Token);
    if (tls) {
        Check(plans[0].Tls && plans[0].Tls->PassPhrase == FirstLine(content));
    }
    if (token.empty()) {
        return 0;
    }
    Check(plans[1].Token && *plans[1].Token == token);

    const auto filter = quillon::MakeBearerTokenFilter(*plans[1].Token);
    std::vector<std::pair<std::string, std::string>> fields;
    if (header) {
        fields.emplace_back("Authorization", *header);
    }
    web_test::Exchange exchange(Web::Restinio::HttpMethod::Get, "/api/v1/drivers", "", fields);
    bool passed = false;
    try {
        passed = filter(exchange.request);
        Check(passed);
    } catch (const Web::Restinio::ServiceException& refused) {
        Check(refused.Status() == 401);
    }
    Check(passed == Accepted(header, token));
    return 0;
}
