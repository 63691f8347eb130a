// src/core/network_state.h
#pragma once

#include "core/event.h"
#include "core/net_interface.h"
#include "storage/value_base.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace Sync {

inline constexpr uint32_t kNetInterfaceEnumerationCompletedEventId = 110021;
inline constexpr uint32_t kNetInterfaceAddedEventId = 110022;
inline constexpr uint32_t kNetInterfaceRemovedEventId = 110023;
inline constexpr uint32_t kNetInterfaceStateChangedEventId = 110024;

}  // namespace Sync

namespace Network {

// The first complete list of the host's interfaces has been stored.
class NetInterfaceEnumerationCompletedEvent : public Sync::Event
{
public:
    static constexpr uint32_t kId = Sync::kNetInterfaceEnumerationCompletedEventId;

    NetInterfaceEnumerationCompletedEvent() : Event(kId) {}
};

class NetInterfaceAddedEvent : public Sync::Event
{
public:
    static constexpr uint32_t kId = Sync::kNetInterfaceAddedEventId;

    explicit NetInterfaceAddedEvent(NetInterface netInterface)
        : Event(kId), netInterface(std::move(netInterface))
    {}

    std::wstring text;  // left empty
    NetInterface netInterface;
};

class NetInterfaceRemovedEvent : public Sync::Event
{
public:
    static constexpr uint32_t kId = Sync::kNetInterfaceRemovedEventId;

    explicit NetInterfaceRemovedEvent(NetInterface netInterface)
        : Event(kId), netInterface(std::move(netInterface))
    {}

    std::wstring text;  // left empty
    NetInterface netInterface;
};

// Carries the interface with its new state.
class NetInterfaceStateChangedEvent : public Sync::Event
{
public:
    static constexpr uint32_t kId = Sync::kNetInterfaceStateChangedEventId;

    explicit NetInterfaceStateChangedEvent(NetInterface netInterface)
        : Event(kId), netInterface(std::move(netInterface))
    {}

    NetInterface netInterface;
};

}  // namespace Network

namespace Core {

// The host's network interfaces by name, as the network controller last saw them. Its JSON form is an
// array of interface records; reading skips the elements it cannot read and always succeeds.
class NetworkState : public std::unordered_map<std::wstring, Network::NetInterface>
{
public:
    void GetToJson(JSON::Value& out) const;
    bool SetFromJson(const JSON::Value& in);
};

inline constexpr wchar_t NetworkStateTypeId[] = L"NetworkState";
using NetworkStateValue = Storage::Value<NetworkState, NetworkStateTypeId, true>;

}  // namespace Core
