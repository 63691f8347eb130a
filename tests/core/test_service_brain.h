// A service brain without network parts over a storage the test names.
#pragma once

#include "core/service_brain.h"

#include <memory>
#include <string>

namespace core_test {

// Not started: its brain-thread work runs on the calling thread until a test starts it.
class TestServiceBrain : public Core::IServiceBrain
{
public:
    explicit TestServiceBrain(const Core::BaseBrainInfo& info, std::wstring appId = L"test")
        : Core::IServiceBrain(info), _appId(std::move(appId))
    {}
    ~TestServiceBrain() override
    {
        Stop();
        Deinit();
    }

    std::wstring GetAppId() const override { return _appId; }
    const std::shared_ptr<Network::INetManager>& GetNetManager() const override { return _net; }
    const std::shared_ptr<Network::PacketPipeManager>& GetPacketPipeManager() const override
    {
        return _pipes;
    }
    const std::wstring& GetUserAtComputerName() const override { return _user; }

private:
    std::wstring _appId;
    std::shared_ptr<Network::INetManager> _net;
    std::shared_ptr<Network::PacketPipeManager> _pipes;
    std::wstring _user = L"test@host";
};

}  // namespace core_test
