/*
 * Checks the redundancy enumerations, the server configuration and the server operation state in
 * memory, with JSON trees in place of stored files. Records are written with GetToJson and read
 * with SetFromJson, and the tests keep apart two sets of defaults: those of a new record and those
 * used when a member cannot be read. The last tests follow the configuration identity, a GUID with
 * a generation, through being set up and cleared. That identity and RunningState together decide
 * what the services are told to do.
 */
#include "peer/server_operation_state.h"
#include "peer/server_redundancy_config.h"

#include <gtest/gtest.h>

#include <string>

namespace Redundancy {
namespace {

// Uses EXPECT because the fatal ASSERT macros of GoogleTest need a function returning void. On a
// bad text the failure is recorded and the value is still returned.
JSON::Value Parse(const wchar_t* text)
{
    JSON::Value value;
    EXPECT_TRUE(JSON::Value::Parse(text, value)) << text;
    return value;
}

TEST(RedundancyTypes, EnumerationsConvertBothWaysWithTheirFallbacks)
{
    // In these arrays the index is the enumerator's number, so Standby is 2 as a running state but
    // 1 as a services control. Reordering either enumeration fails here.
    const wchar_t* states[] = {L"Stopped", L"Selection", L"Standby", L"Active", L"Failure"};
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(ServerOpState2Str(static_cast<ServerRunningState>(i)), states[i]);
        EXPECT_EQ(Str2ServerOpState(states[i]), static_cast<ServerRunningState>(i));
    }
    const wchar_t* controls[] = {L"Inactive", L"Standby", L"Active"};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ServicesControl2Str(static_cast<ServicesControl>(i)), controls[i]);
        EXPECT_EQ(Str2ServicesControl(controls[i]), static_cast<ServicesControl>(i));
    }
    const wchar_t* modes[] = {L"Offline", L"Standalone", L"Redundancy"};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ServerOpMode2Str(static_cast<ServerRunningMode>(i)), modes[i]);
        EXPECT_EQ(Str2ServerOpMode(modes[i]), static_cast<ServerRunningMode>(i));
    }
    const wchar_t* links[] = {L"StateDisconnected", L"StateConnectSent", L"WaitConnect", L"StateConnected"};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(RedundancyConnState2Str(static_cast<RedundancyConnectionState>(i)), links[i]);
        EXPECT_EQ(Str2RedundancyConnState(links[i]), static_cast<RedundancyConnectionState>(i));
    }
    EXPECT_EQ(RedundancyRole2Str(RedundancyRole::A), L"A");
    EXPECT_EQ(RedundancyRole2Str(RedundancyRole::B), L"B");

    // Values without a text.
    EXPECT_EQ(ServerOpState2Str(static_cast<ServerRunningState>(7)), L"Invalid");
    EXPECT_EQ(ServicesControl2Str(static_cast<ServicesControl>(3)), L"Invalid");
    EXPECT_EQ(ServerOpMode2Str(static_cast<ServerRunningMode>(5)), L"Invalid");
    EXPECT_EQ(RedundancyConnState2Str(static_cast<RedundancyConnectionState>(4)), L"UnknownConnState");
    // A role has no text for unnamed numbers: 5 is written as A, so it reads back as a valid role.
    EXPECT_EQ(RedundancyRole2Str(static_cast<RedundancyRole>(5)), L"A");

    // Texts without a value; comparison is case-sensitive.
    for (const wchar_t* text : {L"Failure", L"Invalid", L"", L"stopped"}) {
        // Invalid, the text written for an unnamed state, comes back as Failure and not as
        // Stopped, the state numbered 0. The other enumerations below fall back to their value
        // numbered 0.
        EXPECT_EQ(Str2ServerOpState(text), ServerRunningState::Failure) << text;
    }
    EXPECT_EQ(Str2ServicesControl(L"active"), ServicesControl::Inactive);
    EXPECT_EQ(Str2ServerOpMode(L"Invalid"), ServerRunningMode::Offline);
    EXPECT_EQ(Str2RedundancyConnState(L"UnknownConnState"), RedundancyConnectionState::StateDisconnected);
    EXPECT_EQ(Str2RedundancyRole(L"b"), RedundancyRole::A);
    EXPECT_EQ(Str2RedundancyRole(L"B"), RedundancyRole::B);
    // The optional reader reports a bad role, which the plain one hides by answering A.
    EXPECT_FALSE(Str2RedundancyRoleOpt(L"b"));
    EXPECT_FALSE(Str2RedundancyRoleOpt(L""));
    EXPECT_EQ(Str2RedundancyRoleOpt(L"A"), RedundancyRole::A);
    EXPECT_EQ(Str2RedundancyRoleOpt(L"B"), RedundancyRole::B);
}

TEST(ServerRedundancyConfig, NewRecordWritesItsDefaultsAndReadsBackEqual)
{
    const ServerRedundancyConfig config;
    // Starts with a foreign member to show that GetToJson replaces the whole tree instead of
    // merging into it.
    JSON::Value json = Parse(L"{\"stale\":1}");
    config.GetToJson(json);
    // The comparison is on the exact text, so member names, their alphabetical order and the
    // unquoted number and boolean are all fixed here.
    EXPECT_EQ(json.GetString(),
              L"{\"OperationMode\":\"Standalone\",\"RedundancyIpAddrA0\":\"127.0.0.1\","
              L"\"RedundancyIpAddrA1\":\"127.0.0.3\",\"RedundancyIpAddrB0\":\"127.0.0.2\","
              L"\"RedundancyIpAddrB1\":\"127.0.0.4\",\"RedundancyRole\":\"A\",\"RedundancySecureTCP\":true,"
              L"\"RedundancyServerPort\":15355}");

    ServerRedundancyConfig changed;
    changed.Role = RedundancyRole::B;
    changed.OperationMode = ServerRunningMode::Redundancy;
    changed.RedundancySecureTCP = false;
    // Above 65535, so cutting the port to 16 bits would break the equality below. It also shows
    // that no range check turns it away.
    changed.RedundancyServerPort = 70000;
    changed.RedundancyIpAddrB1 = L"10.0.0.9";
    changed.GetToJson(json);
    // A fresh record holds the new-record defaults, so the changed values can come just from the
    // JSON.
    ServerRedundancyConfig read;
    EXPECT_TRUE(read.SetFromJson(json));
    EXPECT_EQ(read, changed);
}

TEST(ServerRedundancyConfig, ReadingDefaultsDifferFromTheNewRecord)
{
    ServerRedundancyConfig config;
    // An empty object is read with success. The addresses become empty instead of 127.0.0.x and
    // the mode Offline instead of Standalone, while the port is 15355 in both cases.
    EXPECT_TRUE(config.SetFromJson(Parse(L"{}")));
    EXPECT_EQ(config.RedundancyIpAddrA0, L"");
    EXPECT_EQ(config.RedundancyIpAddrA1, L"");
    EXPECT_EQ(config.RedundancyIpAddrB0, L"");
    EXPECT_EQ(config.RedundancyIpAddrB1, L"");
    EXPECT_EQ(config.RedundancyServerPort, 15355u);
    EXPECT_TRUE(config.RedundancySecureTCP);  // kept
    EXPECT_EQ(config.Role, RedundancyRole::A);
    EXPECT_EQ(config.OperationMode, ServerRunningMode::Offline);

    // The secure switch keeps its value whenever the member does not convert.
    config.RedundancySecureTCP = false;
    // Mixes bad members with a good one. The role "b" falls back to A and the port "1", being a
    // text, to 15355, yet the valid mode is still taken.
    config.SetFromJson(Parse(L"{\"RedundancySecureTCP\":\"yes\",\"RedundancyRole\":\"b\","
                             L"\"OperationMode\":\"Standalone\",\"RedundancyServerPort\":\"1\"}"));
    EXPECT_FALSE(config.RedundancySecureTCP);
    EXPECT_EQ(config.Role, RedundancyRole::A);
    EXPECT_EQ(config.OperationMode, ServerRunningMode::Standalone);
    EXPECT_EQ(config.RedundancyServerPort, 15355u);

    // Not an object: every member as missing.
    config.RedundancyIpAddrA0 = L"x";
    // The address was filled just before because the earlier reads had already emptied it;
    // otherwise the check below would pass without any clearing.
    EXPECT_TRUE(config.SetFromJson(Parse(L"[1]")));
    EXPECT_EQ(config.RedundancyIpAddrA0, L"");
}

TEST(ServerRedundancyConfig, EqualityAndLinkAddresses)
{
    ServerRedundancyConfig a;
    ServerRedundancyConfig b;
    EXPECT_EQ(a, b);
    // One differing member is enough; the secure switch takes part in equality.
    b.RedundancySecureTCP = false;
    EXPECT_NE(a, b);

    EXPECT_EQ(a.GetRedundancyLinkAddress(0), L"127.0.0.1");
    EXPECT_EQ(a.GetRedundancyLinkAddress(1), L"127.0.0.3");
    a.Role = RedundancyRole::B;
    EXPECT_EQ(a.GetRedundancyLinkAddress(0), L"127.0.0.2");
    EXPECT_EQ(a.GetRedundancyLinkAddress(1), L"127.0.0.4");
    // There are two links, so index 2 gives an empty address.
    EXPECT_EQ(a.GetRedundancyLinkAddress(2), L"");
    EXPECT_EQ(GetRedundancyConfigStorageKey(), L"ServerRedundancyConfig");
}

TEST(ServerOperationState, DefaultWritesZeroGuidAndReadsBack)
{
    const ServerOperationState state;
    JSON::Value json;
    state.GetToJson(json);
    // The GUID text has groups of 8, 4, 4 and 16 digits with three dashes, unlike the common form
    // with four. Stored states depend on this layout.
    EXPECT_EQ(json.GetString(), L"{\"ConfigGUID\":\"00000000-0000-0000-0000000000000000\",\"Generation\":0,"
                                L"\"RunningState\":\"Stopped\"}");
    ServerOperationState read;
    // Set away from the default so that the Stopped compared below must have come from the JSON.
    read.RunningState = ServerRunningState::Active;
    EXPECT_TRUE(read.SetFromJson(json));
    EXPECT_EQ(read, state);

    ServerOperationState loaded;
    loaded.InitConfig();
    loaded.RunningState = ServerRunningState::Standby;
    // The largest 64-bit value. Passing through a double would round it to 2 to the power 64 and
    // lose equality.
    loaded.Generation = 0xFFFFFFFFFFFFFFFFull;
    loaded.GetToJson(json);
    EXPECT_TRUE(read.SetFromJson(json));
    EXPECT_EQ(read, loaded);

    loaded.RunningState = static_cast<ServerRunningState>(9);
    loaded.GetToJson(json);
    // GetString on a member returns its JSON text, so the quotes belong to the expected value.
    EXPECT_EQ(json[L"RunningState"].GetString(), L"\"Invalid\"");
    EXPECT_EQ(GetServerOperationStateStorageKey(), L"ServerOperationState");
}

TEST(ServerOperationState, ReadingDefaults)
{
    ServerOperationState state;
    state.InitConfig();
    // InitConfig gave the state a GUID, yet reading without that member resets it to zero instead
    // of keeping it. An absent running state reads as Failure, not as the Stopped of a new record.
    EXPECT_TRUE(state.SetFromJson(Parse(L"{\"Generation\":5}")));
    EXPECT_EQ(state.RunningState, ServerRunningState::Failure);
    EXPECT_EQ(state.Generation, 5u);
    EXPECT_EQ(state.ConfigGUID, Random::UUIDdata());

    state.SetFromJson(Parse(L"{\"Generation\":\"5\",\"RunningState\":\"Standby\"}"));
    // A quoted number does not convert, and the generation drops to 0 rather than keeping the 5
    // read before.
    EXPECT_EQ(state.Generation, 0u);
    EXPECT_EQ(state.RunningState, ServerRunningState::Standby);
}

TEST(ServerOperationState, AnUnreadableGuidNamesNoConfiguration)
{
    // A bad digit pair after a good first group must not leave a mix of old and new bytes.
    ServerOperationState state;
    state.InitConfig();
    // The group 01020304 is readable and XY is not; the result must be all zero, neither the GUID
    // from InitConfig nor a half-filled one.
    state.SetFromJson(Parse(L"{\"ConfigGUID\":\"01020304-XY\",\"RunningState\":\"Active\"}"));
    EXPECT_EQ(state.ConfigGUID, Random::UUIDdata());
    // Being Active is not enough: with a zero GUID the services stay Inactive.
    EXPECT_EQ(state.GetServicesControlStateInRedundancyMode(), ServicesControl::Inactive);
}

TEST(ServerOperationState, ConfigLifecycleAndServicesControl)
{
    ServerOperationState state;
    // Covers the five named states and the unnamed 5. Without a configuration none of them lets
    // services run.
    for (uint32_t s = 0; s <= 5; ++s) {
        state.RunningState = static_cast<ServerRunningState>(s);
        EXPECT_EQ(state.GetServicesControlStateInRedundancyMode(), ServicesControl::Inactive) << s;
    }

    state.RunningState = ServerRunningState::Standby;
    // Sets a GUID and generation 1 but leaves RunningState alone, unlike InitConfig below.
    state.InitConfigKeepState();
    EXPECT_EQ(state.RunningState, ServerRunningState::Standby);
    EXPECT_EQ(state.Generation, 1u);
    EXPECT_NE(state.ConfigGUID, Random::UUIDdata());
    // With a configuration in place the running state counts: Standby and Active map to the
    // control of the same name, while Failure maps to Inactive.
    EXPECT_EQ(state.GetServicesControlStateInRedundancyMode(), ServicesControl::Standby);
    state.RunningState = ServerRunningState::Active;
    EXPECT_EQ(state.GetServicesControlStateInRedundancyMode(), ServicesControl::Active);
    state.RunningState = ServerRunningState::Failure;
    EXPECT_EQ(state.GetServicesControlStateInRedundancyMode(), ServicesControl::Inactive);

    const Random::UUIDdata first = state.ConfigGUID;
    // Called on a state that already has a configuration, it still replaces the GUID and goes back
    // to Stopped.
    state.InitConfig();
    EXPECT_EQ(state.RunningState, ServerRunningState::Stopped);
    EXPECT_NE(state.ConfigGUID, first);

    state.RunningState = ServerRunningState::Active;
    // Clears the GUID and the generation together but keeps Active, which on its own no longer
    // enables services.
    state.ClearConfigKeepState();
    EXPECT_EQ(state.RunningState, ServerRunningState::Active);
    EXPECT_EQ(state.Generation, 0u);
    EXPECT_EQ(state.ConfigGUID, Random::UUIDdata());
    // Sets up a configuration again so that ClearConfig has something to remove; it also resets
    // the running state, leaving a record equal to a new one.
    state.InitConfigKeepState();
    state.ClearConfig();
    EXPECT_EQ(state, ServerOperationState());
}

}  // namespace
}  // namespace Redundancy
