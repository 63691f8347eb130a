#pragma once

#include "engine/audio_driver.h"
#include "peer/peer_types.h"

#include <functional>
#include <map>
#include <memory>

namespace Core {
class IServiceBrain;
}
namespace Network {
class INetManager;
}
namespace os {
class BackgroundWorker;
}

namespace quillon {

// What a driver kind may take at construction.
struct DriverFactoryArgs
{
    Core::IServiceBrain& brain;
    // The audio controller's job pool (recording drivers, stream loggers).
    const std::shared_ptr<os::BackgroundWorker>& worker;
    // The socket reactor (drivers that open sockets).
    const std::shared_ptr<Network::INetManager>& netManager;
};

// Makes a new, not yet initialised driver of one kind; a null result means none.
using DriverMaker = std::function<std::shared_ptr<IAudioDriver>(const DriverFactoryArgs& args)>;

// The driver kinds a mixer can create, one maker per service type. Each driver kind adds its own row; a
// service type without a row gives no driver.
class DriverFactory
{
public:
    // Replaces an earlier row of the type.
    void AddKind(Velorum::Core::ServiceType type, DriverMaker maker);
    bool HasKind(Velorum::Core::ServiceType type) const;
    std::shared_ptr<IAudioDriver> Create(Velorum::Core::ServiceType type,
                                         const DriverFactoryArgs& args) const;

private:
    std::map<Velorum::Core::ServiceType, DriverMaker> _makers;
};

// The process's table of driver kinds. The program entry fills it before a mixer is made (static
// libraries drop self-registering objects); a mixer takes a copy when it is made. Each kind added is also
// one the configuration checks take as runnable (RegisterRunnableDriverKind).
void RegisterDriverKind(Velorum::Core::ServiceType type, DriverMaker maker);
DriverFactory GetRegisteredDriverFactory();

}  // namespace quillon
