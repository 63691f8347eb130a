// Requests for the REST router over the service on a running brain. The input is
// "<METHOD> <target>\n<body>": no input may crash, hang, leak or let an exception out, and every
// request gets exactly one reply.
#include "../tests/web/web_test_support.h"
#include "config/app_config.h"
#include "config/driver_config.h"
#include "config/driver_state.h"
#include "core/base_brain.h"
#include "fuzz_support.h"
#include "web/rest_router.h"
#include "web/rest_service.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using Web::Restinio::HttpMethod;

struct Rig
{
    Rig()
    {
        char folder[] = "/tmp/quillon-web-rest-fuzz-XXXXXX";
        Check(mkdtemp(folder) != nullptr);
        Core::BaseBrainInfo info;
        info.root_path = std::wstring(folder, folder + std::string(folder).size());
        info.disable_time_events = true;
        brain = std::make_unique<Core::BaseBrain>(info);
        Check(brain->Init().IsOk());
        Check(brain->Start().IsOk());
        quillon::AppConfig app;
        app.DeviceVersion.BuildVersion = L"fuzz";
        brain->DoVoidFuncSync([&] {
            brain->GetKeyStorage()->SetAnyTypeValue(quillon::AppConfigTypeId,
                                                    quillon::AppConfigValue::CreateNewValue(app), nullptr);
        });
        service = std::make_unique<quillon::RestService>(*brain);
        router = std::make_unique<quillon::RestRouter>(*service, false);
    }

    // Drops what the last input created, so the storage stays small.
    void Reset()
    {
        brain->DoVoidFuncSync([&] {
            const auto& storage = brain->GetKeyStorage();
            std::vector<Storage::SetValuesArgItem> doomed;
            storage->GetValuesByTypeId(doomed, quillon::DriverConfigTypeId);
            storage->GetValuesByTypeId(doomed, quillon::DriverStateTypeId);
            if (doomed.empty()) {
                return;
            }
            for (auto& item : doomed) {
                item.value.reset();
            }
            storage->SetValues(std::move(doomed), nullptr);
        });
    }

    std::unique_ptr<Core::BaseBrain> brain;
    std::unique_ptr<quillon::RestService> service;
    std::unique_ptr<quillon::RestRouter> router;
};

Rig* theRig = nullptr;  // made by the first input, never freed

HttpMethod Method(const std::string& word)
{
    if (word == "POST")
        return HttpMethod::Post;
    if (word == "PUT")
        return HttpMethod::Put;
    if (word == "DELETE")
        return HttpMethod::Delete;
    return HttpMethod::Get;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Rig* rig = [] {
        theRig = new Rig();
        // libFuzzer leaves through exit(): the file worker must be joined before static texts go.
        std::atexit([] {
            theRig->brain->Stop();
            theRig->brain->Deinit();
        });
        return theRig;
    }();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t lineEnd = input.find('\n');
    const std::string line = input.substr(0, lineEnd);
    const std::string body = lineEnd == std::string::npos ? std::string() : input.substr(lineEnd + 1);
    const size_t space = line.find(' ');
    const std::string method = line.substr(0, space);
    std::string target = space == std::string::npos ? std::string("/") : line.substr(space + 1);
    if (target.empty() || target.front() != '/') {
        target.insert(target.begin(), '/');
    }

    web_test::Exchange exchange(Method(method), target, body);
    (*rig->router)(exchange.request);
    const web_test::Response reply = exchange.Reply();
    Check(reply.count == 1);
    Check(reply.statusLine.rfind("HTTP/1.1 ", 0) == 0);
    rig->Reset();
    return 0;
}
