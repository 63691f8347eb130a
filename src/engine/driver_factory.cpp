/*
 * Maps service types to the functions that make their drivers, and keeps one mutex-guarded table
 * for the process, which registration fills and which is handed out as copies.
 */
#include "engine/driver_factory.h"

#include "config/driver_validation.h"

#include <mutex>
#include <utility>

namespace quillon {

void DriverFactory::AddKind(Velorum::Core::ServiceType type, DriverMaker maker)
{
    _makers[type] = std::move(maker);
}

bool DriverFactory::HasKind(Velorum::Core::ServiceType type) const
{
    const auto found = _makers.find(type);
    // A row can hold an empty function, which counts as no row here and in Create, where calling
    // it would throw.
    return found != _makers.end() && found->second;
}

std::shared_ptr<IAudioDriver> DriverFactory::Create(Velorum::Core::ServiceType type,
                                                    const DriverFactoryArgs& args) const
{
    const auto found = _makers.find(type);
    if (found == _makers.end() || !found->second) {
        return nullptr;
    }
    return found->second(args);
}

namespace {

std::mutex& RegistryMutex()
{
    static std::mutex mutex;
    return mutex;
}

DriverFactory& Registry()
{
    static DriverFactory factory;
    return factory;
}

}  // namespace

void RegisterDriverKind(Velorum::Core::ServiceType type, DriverMaker maker)
{
    std::lock_guard lock(RegistryMutex());
    Registry().AddKind(type, std::move(maker));
    // What REST and the start-up walk take is what this program's engine starts.
    RegisterRunnableDriverKind(type);
}

DriverFactory GetRegisteredDriverFactory()
{
    std::lock_guard lock(RegistryMutex());
    // The copy is made before the lock is released, so kinds registered later do not appear in it.
    return Registry();
}

}  // namespace quillon
