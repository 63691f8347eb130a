// A service brain over a storage in a temporary folder, for the engine's benchmarks: no network, no
// pipes, no time events.
#pragma once

#include "core/service_brain.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

class BenchBrain : public Core::IServiceBrain
{
public:
    explicit BenchBrain(const Core::BaseBrainInfo& info) : Core::IServiceBrain(info) {}
    ~BenchBrain() override { Deinit(); }

    std::wstring GetAppId() const override { return L"bench"; }
    const std::shared_ptr<Network::INetManager>& GetNetManager() const override { return _net; }
    const std::shared_ptr<Network::PacketPipeManager>& GetPacketPipeManager() const override
    {
        return _pipes;
    }
    const std::wstring& GetUserAtComputerName() const override { return _user; }

private:
    std::shared_ptr<Network::INetManager> _net;
    std::shared_ptr<Network::PacketPipeManager> _pipes;
    std::wstring _user = L"bench@host";
};
