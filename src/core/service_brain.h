// src/core/service_brain.h
#pragma once

#include "core/base_brain.h"

#include <memory>
#include <sstream>
#include <string>

namespace Network {
class INetManager;
class PacketPipeManager;
}  // namespace Network

namespace Core {

// The brain of the service as its controllers see it: the base brain plus what the audio engine and the
// web front ends take from it. The service brain implements it, so those areas never include the
// service's own headers.
class IServiceBrain : public BaseBrain
{
public:
    using BaseBrain::BaseBrain;

    // The "Id" of the stored service settings; empty when there are none. Any thread.
    virtual std::wstring GetAppId() const = 0;
    // The socket reactor, for the brain's whole life.
    virtual const std::shared_ptr<Network::INetManager>& GetNetManager() const = 0;
    // The registry of in-process packet pipes, for the brain's whole life.
    virtual const std::shared_ptr<Network::PacketPipeManager>& GetPacketPipeManager() const = 0;
    // "user@computer", fetched once at construction.
    virtual const std::wstring& GetUserAtComputerName() const = 0;
};

// What the service brain asks of its audio controller: a quiet engine before any controller cleans up,
// and a statistics text once a minute. Both are called on the brain thread.
class IAudioEngineController
{
public:
    virtual ~IAudioEngineController() = default;

    // Stops every driver, clears the stream contexts and stops the audio clock.
    virtual void Deinit() = 0;
    virtual void CollectStatistics(std::wostringstream& out) = 0;
};

}  // namespace Core
