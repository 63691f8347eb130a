// tests/web/controller_test_support.h
// The web controllers on a service brain over a temporary folder, and the files and clients they meet.
#pragma once

#include "common/file_fixtures.h"
#include "common/json/json_value.h"
#include "common/text/text_convert.h"
#include "config/app_config.h"
#include "core/service_brain.h"
#include "core/test_service_brain.h"
#include "media/wave_test_support.h"
#include "web/http_listener_event.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace web_test {

// Its folder is also the controllers' working folder.
using TestServiceBrain = core_test::TestServiceBrain;

// The listener events that reached the brain thread.
class ListenerEvents
{
public:
    void Attach(Core::BaseBrain& brain)
    {
        brain.AddEventHandler(Sync::kHttpListenerStateChangedEventId, [this](const Sync::Event& event) {
            const auto& e = static_cast<const Sync::HttpListenerStateChangedEvent&>(event);
            std::lock_guard lock(_mutex);
            _events.emplace_back(e.Listener, e.Opened);
            _changed.notify_all();
        });
    }
    // Waits up to 10 s for count events of that kind.
    bool WaitFor(bool opened, size_t count)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(10), [&] { return _Count(opened) >= count; });
    }
    std::vector<std::pair<std::wstring, bool>> Events()
    {
        std::lock_guard lock(_mutex);
        return _events;
    }

private:
    size_t _Count(bool opened) const
    {
        size_t n = 0;
        for (const auto& e : _events) {
            n += e.second == opened ? 1 : 0;
        }
        return n;
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::pair<std::wstring, bool>> _events;
};

// Writes "certs/rest" under root: "server.pem" (certificate and key, the key encrypted under phrase when
// one is given) and "dh4096.pem". True when openssl made them.
inline bool InstallCertificates(const std::filesystem::path& root, const std::string& phrase = {})
{
    const std::filesystem::path folder = root / "certs" / "rest";
    std::filesystem::create_directories(folder);
    const std::string key = phrase.empty() ? "-nodes" : "-passout 'pass:" + phrase + "'";
    int status = -1;
    wave_test::RunCommand(
        "(cd '" + folder.string() +
            "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -days 2 "
            "-subj /CN=127.0.0.1 -out cert.pem " +
            key +
            " -keyout key.pem && cat cert.pem key.pem > server.pem && rm cert.pem key.pem && "
            "openssl genpkey -genparam -algorithm DH -pkeyopt dh_param:ffdhe4096 -out dh4096.pem) "
            ">/dev/null 2>&1",
        &status);
    return status == 0;
}

// Writes a secret file with the given mode, and the folders it needs.
inline void WriteSecret(const std::filesystem::path& path, const std::string& content, mode_t mode = 0600)
{
    std::filesystem::create_directories(path.parent_path());
    file_fixtures::WriteFile(path, content);
    chmod(path.c_str(), mode);
}

struct CurlReply
{
    std::string code;  // "000" when nothing answered
    std::string head;  // the status line and header fields
    std::string body;
};

// One request with curl (certificates not checked); arguments go on the command line as they are.
inline CurlReply Curl(const std::string& arguments)
{
    const std::string out = wave_test::RunCommand("curl -sk --max-time 10 -D - -w '\\n%{http_code}' " +
                                                  arguments + " 2>/dev/null");
    CurlReply reply;
    const size_t codeAt = out.rfind('\n');
    reply.code = codeAt == std::string::npos ? out : out.substr(codeAt + 1);
    const std::string rest = codeAt == std::string::npos ? std::string() : out.substr(0, codeAt);
    const size_t headEnd = rest.find("\r\n\r\n");
    reply.head = rest.substr(0, headEnd);
    reply.body = headEnd == std::string::npos ? std::string() : rest.substr(headEnd + 4);
    return reply;
}

inline bool HaveCurlAndOpenssl()
{
    return wave_test::HasTool("curl") && wave_test::HasTool("openssl");
}

// A stored configuration with both servers on the given ports, plain HTTP unless tls.
inline quillon::AppConfig WebConfig(uint16_t restPort, uint16_t httpPort, bool tls)
{
    quillon::AppConfig app;
    app.DeviceVersion.BuildVersion = L"3.2.1";
    app.RestServer.TLSEnabled = tls;
    app.RestServer.Port = restPort;
    app.HttpServer.Port = httpPort;
    return app;
}

// The settings of a service program under test: its REST server alone, plain HTTP at restPort.
inline quillon::AppConfig ProgramConfig(uint16_t restPort, const wchar_t* id)
{
    quillon::AppConfig app = WebConfig(restPort, 0, false);
    app.Id = id;
    app.HttpServer.Enabled = false;
    return app;
}

// A record as the storage writes its value: compact JSON text.
inline std::string RecordJson(const quillon::IJsonSerializable& record)
{
    JSON::Value json;
    record.GetToJson(json);
    return text::UTF16_UTF8(json.GetString());
}

}  // namespace web_test
