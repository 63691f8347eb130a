// tests/core/brain_redundancy_test.cpp
#include "core_test_support.h"

#include <gtest/gtest.h>

using namespace core_test;
using Redundancy::RedundancyConnectionState;
using Redundancy::RedundancyRole;
using Redundancy::ServerRedundancyConfig;
using Redundancy::ServerRedundancyConfigValue;
using Redundancy::ServerRunningMode;
using Redundancy::ServicesControl;

namespace {

// A started brain over an empty storage that counts the changes of the redundancy configuration.
struct RedundancyRig : BrainRig
{
    // The flag has to go in through the BrainRig callback, because the constructor body already
    // starts the brain and a later change to default_config would come after the start.
    explicit RedundancyRig(bool operationLog = false)
        : BrainRig([operationLog](Core::BaseBrainInfo& info, Core::BaseBrainSeams&) {
              info.default_config.OperationLogEnabled = operationLog;
          })
    {
        InitAndStart();
        // Subscribing comes before any test body touches the key, so configChanges starts at 0 and
        // the creation of the defaults counts as a change of its own.
        OnBrain([&] {
            brain->GetKeyStorage()->SubscribeValueChangedByKey(
                L"ServerRedundancyConfig", [this](const std::vector<Storage::NotifyStruct>& changes) {
                    // Adds the number of notifications in the batch, not 1 per callback, so two
                    // changes delivered together still count as two.
                    configChanges += static_cast<int>(changes.size());
                });
        });
    }

    // Runs the job on the brain thread and waits for it. Jobs capture locals of the test by
    // reference and the test reads them on the next line, which relies on the job being finished
    // at return. A failed assertion leaves only this helper; the calling test goes on.
    void OnBrain(const std::function<void()>& job) { ASSERT_TRUE(brain->DoVoidFuncSync(job)); }
    // The stored configuration, read on the brain thread.
    ServerRedundancyConfigValue::ConstPtr Stored()
    {
        // The pointer itself is handed out, not a copy of the fields, so tests can tell "same
        // stored object" from "equal content".
        ServerRedundancyConfigValue::ConstPtr stored;
        OnBrain([&] { stored = brain->GetValueT<ServerRedundancyConfigValue>(); });
        return stored;
    }

    // Tests read it right after an OnBrain call without draining, so they rely on the notification
    // having arrived before that call returns.
    int configChanges = 0;  // brain thread
};

// The records of every operation log file below folder.
std::string OperationLogText(const stdfs::path& folder)
{
    std::string text;
    // Directory order is unspecified, so the joined text is good for substring searches but says
    // nothing about the order of records in different files. A folder that does not exist makes
    // the iterator throw.
    for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            text += ReadFile(entry.path());
        }
    }
    return text;
}

}  // namespace

// Reading is also what creates the configuration: the first call stores the defaults, the second
// finds them and leaves the storage alone.
TEST(BrainRedundancy, GetRedundancyConfigStoresTheDefaultsOnce)
{
    RedundancyRig rig;
    ServerRedundancyConfigValue::ConstPtr first;
    ServerRedundancyConfigValue::ConstPtr second;
    rig.OnBrain([&] {
        first = rig.brain->GetRedundancyConfig();
        second = rig.brain->GetRedundancyConfig();
    });
    ASSERT_TRUE(first);
    EXPECT_EQ(static_cast<const ServerRedundancyConfig&>(*first), ServerRedundancyConfig{});
    EXPECT_EQ(first->Role, RedundancyRole::A);
    EXPECT_EQ(first->OperationMode, ServerRunningMode::Standalone);
    EXPECT_EQ(first->RedundancyServerPort, 15355u);
    EXPECT_TRUE(first->RedundancySecureTCP);
    // Joining the four addresses checks them in one comparison. The order is A0, A1, B0, B1, so
    // the last numbers run 1, 3, 2, 4: the A side has the odd ones and the B side the even ones.
    EXPECT_EQ(first->RedundancyIpAddrA0 + L" " + first->RedundancyIpAddrA1 + L" " +
                  first->RedundancyIpAddrB0 + L" " + first->RedundancyIpAddrB1,
              L"127.0.0.1 127.0.0.3 127.0.0.2 127.0.0.4");
    // These compare pointers: both calls and the storage must give the very same object, not
    // merely equal defaults.
    EXPECT_EQ(second, first);
    EXPECT_EQ(rig.Stored(), first);
    EXPECT_EQ(rig.configChanges, 1);

    ASSERT_TRUE(rig.brain->SyncStorage());
    // SyncStorage has to run first, since the check reads the file from disk. The search is on raw
    // text, so it also pins the field name and the lack of spaces around the colon.
    const std::string file = ReadFile(rig.Storage("ServerRedundancyConfig-ServerRedundancyConfig.json"));
    EXPECT_NE(file.find(R"("RedundancyIpAddrB1":"127.0.0.4")"), std::string::npos) << file;
}

// The setter's result tells whether the call had to create the configuration, not whether it
// changed anything. A real change to an existing configuration therefore still returns false.
TEST(BrainRedundancy, SetServerRunningModeCreatesOnceAndStoresOnlyChanges)
{
    RedundancyRig rig;
    // Both flags start at the opposite of the expected result, so a job that never ran would fail
    // the checks.
    bool created = false;
    bool again = true;
    rig.OnBrain([&] {
        created = rig.brain->SetServerRunningMode(ServerRunningMode::Redundancy);
        again = rig.brain->SetServerRunningMode(ServerRunningMode::Redundancy);
    });
    EXPECT_TRUE(created);
    EXPECT_FALSE(again);
    // Creation already includes the requested mode: one notification, not one for the defaults and
    // a second for the mode.
    EXPECT_EQ(rig.configChanges, 1);
    ServerRedundancyConfig expected;
    expected.OperationMode = ServerRunningMode::Redundancy;
    EXPECT_EQ(static_cast<const ServerRedundancyConfig&>(*rig.Stored()), expected);

    bool result = true;
    rig.OnBrain([&] { result = rig.brain->SetServerRunningMode(ServerRunningMode::Offline); });
    EXPECT_FALSE(result) << "an existing configuration was updated";
    // The count rises from 1 to 2 although the setter returned false, which separates "updated"
    // from "created".
    EXPECT_EQ(rig.configChanges, 2);
    EXPECT_EQ(rig.Stored()->OperationMode, ServerRunningMode::Offline);
}

TEST(BrainRedundancy, SettersChangeOnlyWhatDiffers)
{
    RedundancyRig rig;
    // Creates the configuration up front, so every case below works on an existing one and has to
    // return false.
    rig.OnBrain([&] { rig.brain->GetRedundancyConfig(); });
    // Each case has a setter call, whether it should store a new value, and the edit that brings
    // the expected record in line. For addresses nullptr means "keep" and an empty string is a
    // real value that clears the field; port 0 also means "keep".
    const struct
    {
        const char* name;
        std::function<bool(Core::BaseBrain&)> set;
        bool stores;
        std::function<void(ServerRedundancyConfig&)> expect;
    } cases[] = {
        {"no address and port 0",
         [](auto& b) { return b.SetRedundancyPeerLink(nullptr, nullptr, nullptr, nullptr, 0); }, false,
         [](auto&) {}},
        {"the stored addresses and port",
         [](auto& b) { return b.SetRedundancyPeerLink(L"127.0.0.1", nullptr, nullptr, L"127.0.0.4", 15355); },
         false, [](auto&) {}},
        {"B1 only",
         [](auto& b) { return b.SetRedundancyPeerLink(nullptr, nullptr, nullptr, L"10.0.0.9", 0); }, true,
         [](auto& c) { c.RedundancyIpAddrB1 = L"10.0.0.9"; }},
        {"an empty A0 and a new port",
         [](auto& b) { return b.SetRedundancyPeerLink(L"", nullptr, nullptr, nullptr, 16000); }, true,
         [](auto& c) {
             c.RedundancyIpAddrA0.clear();
             c.RedundancyServerPort = 16000;
         }},
        {"role B", [](auto& b) { return b.SetServerRedundancyRole(RedundancyRole::B); }, true,
         [](auto& c) { c.Role = RedundancyRole::B; }},
        {"role B again", [](auto& b) { return b.SetServerRedundancyRole(RedundancyRole::B); }, false,
         [](auto&) {}},
        {"the whole record with only the secure switch changed",
         [](auto& b) {
             // Copies the plain record out of the stored value, because the stored object is
             // shared and read-only. Only the copy is edited and handed back.
             ServerRedundancyConfig whole = *b.GetRedundancyConfig();
             whole.RedundancySecureTCP = false;
             return b.SetWholeRedundancyStruct(whole);
         },
         true, [](auto& c) { c.RedundancySecureTCP = false; }},
        {"the same whole record",
         [](auto& b) { return b.SetWholeRedundancyStruct(*b.GetRedundancyConfig()); }, false, [](auto&) {}},
    };
    // Lives across the loop and collects the edits, so the order of the cases matters: "role B
    // again" stores nothing only because the case before it has set role B, and after the port
    // case each later record must still have port 16000.
    ServerRedundancyConfig expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Holding the old value keeps its address in use, so the pointer comparison at the end of
        // the loop cannot be fooled by a new value placed at the same address.
        const auto before = rig.Stored();
        const int changesBefore = rig.configChanges;
        bool result = true;
        rig.OnBrain([&] { result = c.set(*rig.brain); });
        EXPECT_FALSE(result) << "a configuration existed";
        c.expect(expected);
        const auto after = rig.Stored();
        EXPECT_EQ(static_cast<const ServerRedundancyConfig&>(*after), expected);
        EXPECT_EQ(rig.configChanges - changesBefore, c.stores ? 1 : 0);
        EXPECT_EQ(after != before, c.stores) << "a change is a new value; the old one is never edited";
    }
}

TEST(BrainRedundancy, AValueOfAnotherTypeUnderTheKeyIsReplacedByTheDefaults)
{
    RedundancyRig rig;
    bool created = false;
    rig.OnBrain([&] {
        // Puts a plain number under the configuration's key. The setter has to treat it like an
        // absent configuration: it returns true and applies role B on top of the defaults.
        rig.brain->GetKeyStorage()->SetAnyTypeValue(L"ServerRedundancyConfig", MakeNumber(3), nullptr);
        created = rig.brain->SetServerRedundancyRole(RedundancyRole::B);
    });
    EXPECT_TRUE(created);
    ASSERT_TRUE(rig.Stored());
    EXPECT_EQ(rig.Stored()->Role, RedundancyRole::B);
}

TEST(BrainRedundancy, ServerOperationStateStartsClearedAndIsStoredOnce)
{
    RedundancyRig rig;
    Redundancy::ServerOperationStateValue::ConstPtr first;
    Redundancy::ServerOperationStateValue::ConstPtr second;
    rig.OnBrain([&] {
        // As with the configuration, the first read stores the cleared state and the second
        // returns the same object.
        first = rig.brain->GetServerOperationState();
        second = rig.brain->GetServerOperationState();
    });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->RunningState, Redundancy::ServerRunningState::Stopped);
    EXPECT_EQ(first->ConfigGUID, Random::UUIDdata{});
    EXPECT_EQ(first->Generation, 0u);
    EXPECT_EQ(second, first);
    // Called from the test thread, not through OnBrain; the proxy must give the same object as the
    // brain thread got.
    EXPECT_EQ(rig.brain->GetValueProxyT<Redundancy::ServerOperationStateValue>(), first);
}

TEST(BrainRedundancy, ServicesControlStateFollowsModeAndOperationStateWithoutStoringAnything)
{
    RedundancyRig rig;
    // Read from this thread, through the proxy.
    EXPECT_EQ(rig.brain->GetServicesControlState(), ServicesControl::Inactive);
    // The query above must not create defaults the way GetRedundancyConfig and
    // GetServerOperationState do, so both keys are still empty.
    EXPECT_FALSE(rig.brain->GetValueProxyT<ServerRedundancyConfigValue>());
    EXPECT_FALSE(rig.brain->GetValueProxyT<Redundancy::ServerOperationStateValue>());

    // Stores an operation state from the test thread. Without withConfig the GUID stays zero,
    // which marks a state that has no configuration behind it.
    const auto storeState = [&](Redundancy::ServerRunningState running, bool withConfig) {
        Redundancy::ServerOperationState state;
        state.RunningState = running;
        if (withConfig) {
            state.InitConfigKeepState();
        }
        rig.brain->SetValueProxyT(std::shared_ptr<const Redundancy::ServerOperationStateValue>(
                                      Redundancy::ServerOperationStateValue::CreateNewValue(state)),
                                  nullptr);
    };
    const auto setMode = [&](ServerRunningMode mode) {
        rig.OnBrain([&] { rig.brain->SetServerRunningMode(mode); });
    };

    // No operation state is stored yet, so the results for Standalone and Offline come from the
    // mode alone.
    setMode(ServerRunningMode::Standalone);
    EXPECT_EQ(rig.brain->GetServicesControlState(), ServicesControl::Active);
    setMode(ServerRunningMode::Offline);
    EXPECT_EQ(rig.brain->GetServicesControlState(), ServicesControl::Inactive);
    // In Redundancy mode the operation state decides. It counts only once it exists and has a
    // nonzero GUID: Standby with a zero GUID gives Inactive, the same state with a GUID gives
    // Standby.
    setMode(ServerRunningMode::Redundancy);
    EXPECT_EQ(rig.brain->GetServicesControlState(), ServicesControl::Inactive) << "no operation state";
    rig.OnBrain([&] { rig.brain->GetServerOperationState(); });
    EXPECT_EQ(rig.brain->GetServicesControlState(), ServicesControl::Inactive) << "cleared operation state";
    storeState(Redundancy::ServerRunningState::Standby, false);
    EXPECT_EQ(rig.brain->GetServicesControlState(), ServicesControl::Inactive) << "zero GUID";
    storeState(Redundancy::ServerRunningState::Standby, true);
    EXPECT_EQ(rig.brain->GetServicesControlState(), ServicesControl::Standby);
    storeState(Redundancy::ServerRunningState::Active, true);
    EXPECT_EQ(rig.brain->GetServicesControlState(), ServicesControl::Active);
    setMode(ServerRunningMode::Standalone);
    EXPECT_EQ(rig.brain->GetServicesControlState(), ServicesControl::Active);
}

TEST(BrainRedundancy, ControlCommandIsQueuedAsOneEvent)
{
    RedundancyRig rig;
    std::vector<uint32_t> commands;  // brain thread
    rig.brain->AddEventHandler(Sync::kServerControlOperationStateEventId, [&](const Sync::Event& event) {
        // The cast to a reference throws if the event is of another type, so a wrong event class
        // cannot pass unnoticed.
        commands.push_back(static_cast<uint32_t>(
            dynamic_cast<const Redundancy::ServerControlOperationStateEvent&>(event).command));
    });
    // The number goes in through a cast and has to come out of the event unchanged.
    rig.brain->SendRedundancyControlCommand(static_cast<Redundancy::RedundancyControlCmd>(7));
    rig.Drain();
    // The vector belongs to the brain thread, so it is compared there, after the drain has let the
    // queued event reach the handler.
    rig.OnBrain([&] { EXPECT_EQ(commands, std::vector<uint32_t>{7}); });
}

TEST(BrainRedundancy, LinkStatesComeFromTheAttachedSourceAndAreDisconnectedWithout)
{
    // The two links report different states, so mixing up main and reserve would show.
    struct Source : Core::IRedundancyLinkStateSource
    {
        RedundancyConnectionState GetMainLinkState() const override
        {
            return RedundancyConnectionState::StateConnected;
        }
        RedundancyConnectionState GetReserveLinkState() const override
        {
            return RedundancyConnectionState::WaitConnect;
        }
    };
    RedundancyRig rig;
    const auto states = [&] {
        std::pair<RedundancyConnectionState, RedundancyConnectionState> result;
        rig.OnBrain([&] {
            result = {rig.brain->GetRedundancyMainLinkState(), rig.brain->GetRedundancyReserveLinkState()};
        });
        return result;
    };
    EXPECT_EQ(states(), std::make_pair(RedundancyConnectionState::StateDisconnected,
                                       RedundancyConnectionState::StateDisconnected));
    // The test keeps no pointer of its own, so the brain has to hold the source for the states to
    // be readable afterwards.
    rig.brain->SetRedundancyLinkStateSource(std::make_shared<Source>());
    EXPECT_EQ(states(), std::make_pair(RedundancyConnectionState::StateConnected,
                                       RedundancyConnectionState::WaitConnect));
    // A null source detaches the old one and brings back the disconnected answer.
    rig.brain->SetRedundancyLinkStateSource(nullptr);
    EXPECT_EQ(states().first, RedundancyConnectionState::StateDisconnected);
}

TEST(BrainRedundancy, ChangesCarryTheirOperationNamesIntoTheOperationLog)
{
    RedundancyRig rig(true);
    rig.OnBrain([&] {
        rig.brain->GetRedundancyConfig();
        rig.brain->SetWholeRedundancyStruct(ServerRedundancyConfig{});  // unchanged: not logged
        rig.brain->SetServerRunningMode(ServerRunningMode::Redundancy);
        rig.brain->SetServerRedundancyRole(RedundancyRole::B);
        rig.brain->SetRedundancyPeerLink(L"10.0.0.1", nullptr, nullptr, nullptr, 0);
        rig.brain->GetServerOperationState();
    });
    // Stop, Deinit and destruction have to come before the files are read, as the last records are
    // written only when the brain goes away. After the reset, OnBrain and Stored can no longer be
    // used.
    rig.brain->Stop();
    rig.brain->Deinit();
    rig.brain.reset();  // writes the open groups

    const std::string text = OperationLogText(rig.temp / "operation_log");
    for (const char* operation :
         {"System @ Set.GetConfig.Server.Redundancy.Config", "System @ Set.Mode.Server.Redundancy.Config",
          "System @ Set.Role.Server.Redundancy.Config", "System @ Set.IPaddrPort.Server.Redundancy.Config",
          "System @ CreateDefaultServerOperationState"}) {
        EXPECT_NE(text.find(operation), std::string::npos) << operation << "\n" << text;
    }
    // The whole-record call wrote the defaults over equal defaults, so its name must not show up
    // at all.
    EXPECT_EQ(text.find("Set.Whole.Server.Redundancy.Config"), std::string::npos) << text;
}
