// src/core/redundancy_control.h
#pragma once

#include "core/event.h"
#include "peer/redundancy_types.h"

#include <cstdint>

namespace Sync {

inline constexpr uint32_t kServerControlOperationStateEventId = 110011;

}  // namespace Sync

namespace Redundancy {

// A command to the redundancy control of a server. This program names no commands; it only carries
// the value to whoever handles the event.
enum class RedundancyControlCmd : uint32_t
{
};

// Queued to the brain thread by BaseBrain::SendRedundancyControlCommand.
class ServerControlOperationStateEvent : public Sync::Event
{
public:
    static constexpr uint32_t kId = Sync::kServerControlOperationStateEventId;

    explicit ServerControlOperationStateEvent(RedundancyControlCmd command) : Event(kId), command(command) {}

    RedundancyControlCmd command;
};

}  // namespace Redundancy

namespace Core {

// Where a brain learns the states of its main and reserve redundancy links. Called on the brain thread.
class IRedundancyLinkStateSource
{
public:
    virtual ~IRedundancyLinkStateSource() = default;

    virtual Redundancy::RedundancyConnectionState GetMainLinkState() const = 0;
    virtual Redundancy::RedundancyConnectionState GetReserveLinkState() const = 0;
};

}  // namespace Core
