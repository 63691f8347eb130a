/*
 * Converts the redundancy enumerations to and from text through one small table template. An
 * enumeration's numeric value is the index of its text, so the order of the texts must match the
 * values. Both directions are total: an out-of-range value gets the table's substitute text, and
 * an unknown text gets a fallback chosen in each reading function. The round trip can therefore
 * change a value: an out-of-range running state is written as "Invalid" and read back as Failure.
 */
#include "peer/redundancy_types.h"

#include <array>

namespace Redundancy {

namespace {

// The texts of one enumeration, indexed by value, with the text of every other value. Function-local
// statics, so that callers during static initialisation find them built.
template <size_t N> struct TextTable
{
    // N must equal the number of texts given: with fewer, the remaining elements are silently
    // empty strings that still count as valid indexes.
    std::array<std::wstring, N> texts;
    std::wstring otherText;

    template <typename E> const std::wstring& ToStr(E value) const
    {
        const auto index = static_cast<uint32_t>(value);
        return index < N ? texts[index] : otherText;
    }

    // Compares exactly and does not look at otherText, so "Invalid" is not found and the caller's
    // fallback applies.
    template <typename E> std::optional<E> Find(std::wstring_view text) const
    {
        for (size_t i = 0; i < N; ++i) {
            if (texts[i] == text) {
                return static_cast<E>(i);
            }
        }
        return std::nullopt;
    }
};

const TextTable<5>& RunningStates()
{
    static const TextTable<5> table{{L"Stopped", L"Selection", L"Standby", L"Active", L"Failure"},
                                    L"Invalid"};
    return table;
}

const TextTable<3>& ServicesControls()
{
    static const TextTable<3> table{{L"Inactive", L"Standby", L"Active"}, L"Invalid"};
    return table;
}

const TextTable<2>& Roles()
{
    // The substitute is itself a real role text, so an out-of-range role is written as "A" and
    // cannot be recognised afterwards.
    static const TextTable<2> table{{L"A", L"B"}, L"A"};
    return table;
}

const TextTable<3>& RunningModes()
{
    static const TextTable<3> table{{L"Offline", L"Standalone", L"Redundancy"}, L"Invalid"};
    return table;
}

const TextTable<4>& ConnectionStates()
{
    // The third text has no "State" prefix, unlike its neighbours. Matching is exact, so
    // "StateWaitConnect" would be read as StateDisconnected.
    static const TextTable<4> table{
        {L"StateDisconnected", L"StateConnectSent", L"WaitConnect", L"StateConnected"}, L"UnknownConnState"};
    return table;
}

// The comma expression calls each accessor for its side effect, so the tables are built during
// static initialisation even if no conversion has run yet.
[[maybe_unused]] const bool g_tablesBuilt =
    (RunningStates(), ServicesControls(), Roles(), RunningModes(), ConnectionStates(), true);

}  // namespace

const std::wstring& ServerOpState2Str(ServerRunningState state)
{
    return RunningStates().ToStr(state);
}

ServerRunningState Str2ServerOpState(std::wstring_view text)
{
    return RunningStates().Find<ServerRunningState>(text).value_or(ServerRunningState::Failure);
}

const std::wstring& ServicesControl2Str(ServicesControl control)
{
    return ServicesControls().ToStr(control);
}

ServicesControl Str2ServicesControl(std::wstring_view text)
{
    return ServicesControls().Find<ServicesControl>(text).value_or(ServicesControl::Inactive);
}

const std::wstring& RedundancyRole2Str(RedundancyRole role)
{
    return Roles().ToStr(role);
}

RedundancyRole Str2RedundancyRole(std::wstring_view text)
{
    return Str2RedundancyRoleOpt(text).value_or(RedundancyRole::A);
}

std::optional<RedundancyRole> Str2RedundancyRoleOpt(std::wstring_view text)
{
    return Roles().Find<RedundancyRole>(text);
}

const std::wstring& ServerOpMode2Str(ServerRunningMode mode)
{
    return RunningModes().ToStr(mode);
}

ServerRunningMode Str2ServerOpMode(std::wstring_view text)
{
    return RunningModes().Find<ServerRunningMode>(text).value_or(ServerRunningMode::Offline);
}

const std::wstring& RedundancyConnState2Str(RedundancyConnectionState state)
{
    return ConnectionStates().ToStr(state);
}

RedundancyConnectionState Str2RedundancyConnState(std::wstring_view text)
{
    return ConnectionStates().Find<RedundancyConnectionState>(text).value_or(
        RedundancyConnectionState::StateDisconnected);
}

}  // namespace Redundancy
