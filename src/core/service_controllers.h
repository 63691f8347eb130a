// src/core/service_controllers.h
#pragma once

#include "core/base_controller.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace quillon {

// The controllers of the service brain, created in this order.
enum class ControllerId : uint32_t
{
    Audio = 1,
    Rest = 2,
    Http = 3,
};

}  // namespace quillon

namespace Core {

class IServiceBrain;

// Makes one controller of the service brain; a null result means none.
using ServiceControllerFactory = std::function<std::unique_ptr<BaseController>(IServiceBrain& brain)>;
using ServiceControllerFactories = std::map<quillon::ControllerId, ServiceControllerFactory>;

// The process's table of controller factories. The program entry fills it before any brain exists
// (static libraries drop self-registering objects); a brain takes a copy when it is made. A later
// registration under the same id replaces the earlier one.
void RegisterServiceController(quillon::ControllerId id, ServiceControllerFactory factory);
ServiceControllerFactories GetServiceControllerFactories();

}  // namespace Core
