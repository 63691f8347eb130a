#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The redundancy vocabulary of the service and its servers A and B. To-text functions return texts
// that live as long as the process; from-text functions compare the whole text case-sensitively.
namespace Redundancy {

enum class ServerRunningState : uint32_t
{
    Stopped = 0,
    Selection = 1,
    Standby = 2,
    Active = 3,
    Failure = 4,
};

// What a server announces about the services it runs.
enum class ServicesControl : uint32_t
{
    Inactive = 0,
    Standby = 1,
    Active = 2,
};

enum class RedundancyRole : uint32_t
{
    A = 0,
    B = 1,
};

enum class ServerRunningMode : uint32_t
{
    Offline = 0,
    Standalone = 1,
    Redundancy = 2,
};

enum class RedundancyConnectionState : uint32_t
{
    StateDisconnected = 0,
    StateConnectSent = 1,
    WaitConnect = 2,
    StateConnected = 3,
};

// "Invalid" for a value without a text.
const std::wstring& ServerOpState2Str(ServerRunningState state);
// Failure for any text that names no other state.
ServerRunningState Str2ServerOpState(std::wstring_view text);

// "Invalid" for a value without a text; Inactive for an unknown text.
const std::wstring& ServicesControl2Str(ServicesControl control);
ServicesControl Str2ServicesControl(std::wstring_view text);

// "B" for B and "A" for everything else; only "B" reads as B.
const std::wstring& RedundancyRole2Str(RedundancyRole role);
RedundancyRole Str2RedundancyRole(std::wstring_view text);
// Only "A" and "B" give a role.
std::optional<RedundancyRole> Str2RedundancyRoleOpt(std::wstring_view text);

// "Invalid" for a value without a text; Offline for an unknown text.
const std::wstring& ServerOpMode2Str(ServerRunningMode mode);
ServerRunningMode Str2ServerOpMode(std::wstring_view text);

// "UnknownConnState" for a value without a text; StateDisconnected for an unknown text.
const std::wstring& RedundancyConnState2Str(RedundancyConnectionState state);
RedundancyConnectionState Str2RedundancyConnState(std::wstring_view text);

}  // namespace Redundancy
