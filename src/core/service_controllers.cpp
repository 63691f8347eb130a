// src/core/service_controllers.cpp
#include "core/service_controllers.h"

#include <mutex>
#include <utility>

namespace Core {

namespace {

std::mutex& TableMutex()
{
    // Built on first use, so a registration made during static initialization already finds it
    // constructed.
    static std::mutex mutex;
    return mutex;
}

ServiceControllerFactories& Table()
{
    static ServiceControllerFactories table;
    return table;
}

}  // namespace

void RegisterServiceController(quillon::ControllerId id, ServiceControllerFactory factory)
{
    std::lock_guard lock(TableMutex());
    Table()[id] = std::move(factory);
}

ServiceControllerFactories GetServiceControllerFactories()
{
    std::lock_guard lock(TableMutex());
    // The copy is complete before the lock is released, so a concurrent registration cannot change
    // the map halfway through.
    return Table();
}

}  // namespace Core
