// src/core/base_controller.h
#pragma once

#include "common/no_copyable.h"

#include <cstdint>

namespace Core {

// A part of the service that the brain owns under its id, from registration to the brain's Deinit.
class BaseController : public NoCopyable
{
public:
    explicit BaseController(uint32_t id) : id(id) {}
    virtual ~BaseController() = default;

    const uint32_t id;
};

}  // namespace Core
