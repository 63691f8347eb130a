/*
 * Lets a network controller watch real interfaces inside a network namespace and checks that the
 * stored NetworkState and the brain's events follow them. Shell commands change the interfaces,
 * the controller's thread notices, and handlers on the brain thread write each event and each
 * storage change into one Journal, whose order is then checked. The test waits for a journal line
 * or log record first and drains the brain before most reads of the state. A second test checks
 * that Init and Deinit without a started brain end promptly.
 */
#include "core/net_controller.h"
#include "core_test_support.h"
#include "storage/operation_info.h"
#include "support/netns_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

using namespace core_test;
using netns_test::Shell;

namespace {

// What reached the brain thread, as short texts in order.
class Journal
{
public:
    void Add(std::string line)
    {
        std::lock_guard lock(_mutex);
        _lines.push_back(std::move(line));
        _changed.notify_all();
    }
    // Counts matching lines since the journal began, not since this call, so waiting for a second
    // occurrence needs count 2. Lines are compared whole.
    bool WaitFor(const std::string& line, int count = 1)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(10), [&] { return _Count(line) >= count; });
    }
    int Count(const std::string& line)
    {
        std::lock_guard lock(_mutex);
        return _Count(line);
    }
    // Position of the first line equal to line, -1 when absent.
    int IndexOf(const std::string& line)
    {
        std::lock_guard lock(_mutex);
        for (size_t i = 0; i < _lines.size(); ++i) {
            if (_lines[i] == line) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    std::string Dump()
    {
        std::lock_guard lock(_mutex);
        std::string all;
        for (const auto& line : _lines) {
            all += line + "\n";
        }
        return all;
    }

private:
    // The caller must already hold _mutex; the public methods lock it and WaitFor evaluates this
    // inside its wait.
    int _Count(const std::string& line) const
    {
        return static_cast<int>(std::count(_lines.begin(), _lines.end(), line));
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::string> _lines;
};

// Tries each event type in turn. An event sent under one of the watched ids but with another type
// gives "?", which makes the expected journal line fail to appear.
std::string InterfaceName(const Sync::Event& event)
{
    if (const auto* added = dynamic_cast<const Network::NetInterfaceAddedEvent*>(&event)) {
        return added->netInterface.GetName();
    }
    if (const auto* removed = dynamic_cast<const Network::NetInterfaceRemovedEvent*>(&event)) {
        return removed->netInterface.GetName();
    }
    if (const auto* changed = dynamic_cast<const Network::NetInterfaceStateChangedEvent*>(&event)) {
        return changed->netInterface.GetName();
    }
    return "?";
}

// User and system CPU time of this process's thread of that name, in clock ticks; -1 when there is none.
long ThreadCpuTicks(const std::string& name)
{
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return -1;
    }
    long ticks = -1;
    while (const dirent* entry = readdir(tasks)) {
        const std::string folder = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(folder + "/comm");
        std::string threadName;
        // A thread may end between listing and reading, in which case its file cannot be read and
        // the entry is skipped. Linux keeps at most 15 characters of a thread name, so a longer
        // name would never match.
        if (!std::getline(comm, threadName) || threadName != name) {
            continue;
        }
        std::ifstream statFile(folder + "/stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        // The second field is the thread name in parentheses and may itself contain spaces or
        // brackets, so parsing starts after the last ')'. Skipping that and the space lands on
        // field 3: for "12 (NetController) S 1" the first word read is S. Fields 14 and 15 are the
        // user and system time.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long utime = 0;
        long stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) {
                utime = std::stol(field);
            } else if (i == 15) {
                stime = std::stol(field);
            }
        }
        ticks = utime + stime;
    }
    closedir(tasks);
    return ticks;
}

// Gives null while no NetworkState is stored, which the last part of the test relies on.
Core::NetworkStateValue::ConstPtr StoredState(Core::BaseBrain& brain)
{
    return brain.GetValueProxyT<Core::NetworkStateValue>();
}

}  // namespace

TEST(NetController, MirrorsTheInterfacesOfANamespaceIntoNetworkState)
{
    QUILLON_IN_NETWORK_NAMESPACE();
    ASSERT_EQ(Shell("ip link set lo up"), 0);
    const auto log = Environment()->DebugLog();
    // Set before the brain exists, so that the log texts awaited later are covered from the first
    // interface on.
    log->SetLogLevel(4);
    log->SetLogEnabled(L"NetMonitor", true);
    log->SetLogEnabled(Core::NetController::LogStringKey, true);
    ProcessLog records;
    BrainRig rig;
    Core::BaseBrain& brain = *rig.brain;
    ASSERT_TRUE(brain.Init().IsOk());
    ASSERT_TRUE(brain.CreateNetworkController(7));
    EXPECT_EQ(brain.CreateNetworkController(7), nullptr) << "the id is taken";

    Journal journal;
    const std::pair<uint32_t, const char*> events[] = {
        {Sync::kNetInterfaceAddedEventId, "added "},
        {Sync::kNetInterfaceRemovedEventId, "removed "},
        {Sync::kNetInterfaceStateChangedEventId, "state "},
    };
    for (const auto& [id, text] : events) {
        // The prefix is copied into the handler, while the journal is shared by reference and must
        // outlast event delivery.
        brain.AddEventHandler(id, [&journal, text = std::string(text)](const Sync::Event& event) {
            journal.Add(text + InterfaceName(event));
        });
    }
    brain.AddEventHandler(Sync::kNetInterfaceEnumerationCompletedEventId,
                          [&](const Sync::Event&) { journal.Add("enumerated"); });
    brain.DoVoidFuncSync([&] {
        brain.GetKeyStorage()->SubscribeValueChangedByKey(L"NetworkState", [&](const auto& changes) {
            for (const Storage::NotifyStruct& change : changes) {
                // A change without operation info gives the line "stored " with a trailing space,
                // which the expected start sequence below contains.
                const std::wstring operation =
                    change.operationInfo ? change.operationInfo->operationName : L"";
                journal.Add(change.newValue ? "stored " + text::UTF16_UTF8(operation) : "deleted");
            }
        });
        // A value left from an earlier run: gone until the first enumeration is stored.
        Core::NetworkState stale;
        // The invented interface must vanish: after the enumeration the state holds exactly one
        // entry, lo.
        stale[L"ghost"].SetName("ghost");
        brain.SetValueT<Core::NetworkStateValue>(Core::NetworkStateValue::CreateNewValue(stale), nullptr);
    });

    ASSERT_TRUE(brain.Start().IsOk());
    ASSERT_TRUE(journal.WaitFor("enumerated")) << journal.Dump();
    // rfind with position 0 tests for a prefix. The first line comes from storing the stale value,
    // then the start deletes it, and the enumerated state is stored before its event is announced.
    EXPECT_EQ(journal.Dump().rfind("stored \ndeleted\nstored \nenumerated\n", 0), 0u) << journal.Dump();
    auto state = StoredState(brain);
    ASSERT_TRUE(state);
    ASSERT_EQ(state->size(), 1u);
    EXPECT_TRUE(state->at(L"lo").HasAddress("127.0.0.1"));
    EXPECT_EQ(state->at(L"lo").GetType(), Network::InterfaceType::Loopback);

    // Hot-plugged: the state change inserts the entry, then the addition is announced.
    ASSERT_EQ(Shell("ip link add va type veth peer name vb"), 0);
    ASSERT_TRUE(journal.WaitFor("added va")) << journal.Dump();
    ASSERT_TRUE(journal.WaitFor("added vb")) << journal.Dump();
    EXPECT_LT(journal.IndexOf("state va"), journal.IndexOf("added va"));
    EXPECT_LT(journal.IndexOf("stored NetController::InterfaceStateChanged"),
              journal.IndexOf("stored NetController::InterfaceAdded"));
    state = StoredState(brain);
    ASSERT_EQ(state->count(L"va"), 1u);
    EXPECT_EQ(state->at(L"va").GetState(), Network::InterfaceState::Down);
    EXPECT_TRUE(records.WaitFor(L"NetworkController: Network interface va was added"));

    // The peer is brought up first because a veth end has a carrier only when both ends are up.
    ASSERT_EQ(Shell("ip addr add 10.9.8.7/24 dev va && ip link set vb up && ip link set va up"), 0);
    ASSERT_TRUE(journal.WaitFor("stored NetController::InterfaceAddressAdded")) << journal.Dump();
    // The first "state va" came with the creation of the interface, so the second one marks this
    // change. The drain that follows lets jobs already queued on the brain thread finish before
    // the state is read.
    ASSERT_TRUE(journal.WaitFor("state va", 2)) << journal.Dump();
    rig.Drain();
    state = StoredState(brain);
    EXPECT_TRUE(state->at(L"va").HasAddress("10.9.8.7"));
    EXPECT_NE(state->at(L"va").GetState(), Network::InterfaceState::Down);

    // The monitoring thread sleeps while nothing happens.
    const long before = ThreadCpuTicks("NetController");
    // Guards against the -1 for a thread that was not found, which would make the difference below
    // meaningless.
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LE(ThreadCpuTicks("NetController") - before, 1) << "clock ticks over 2 s";

    // Deleting one end of a veth pair removes the other as well, hence two removals from one
    // command.
    ASSERT_EQ(Shell("ip link del va"), 0);
    ASSERT_TRUE(journal.WaitFor("removed va")) << journal.Dump();
    ASSERT_TRUE(journal.WaitFor("removed vb")) << journal.Dump();
    rig.Drain();
    state = StoredState(brain);
    EXPECT_EQ(state->count(L"va") + state->count(L"vb"), 0u);
    // Interfaces that come and go later are reported one by one and do not trigger another
    // enumeration.
    EXPECT_EQ(journal.Count("enumerated"), 1);

    // Without a stored value the controller stores nothing and fires nothing.
    brain.SetValueProxyT<Core::NetworkStateValue>(nullptr, nullptr);
    // vc and vd come and go first, and vx and vy follow as markers. Once the monitor has logged
    // both markers it has passed the earlier changes too, so after the drain a missing journal
    // line means that nothing was fired, not that it is still on its way.
    ASSERT_EQ(Shell("ip link add vc type veth peer name vd && ip link del vc && ip link add vx type veth "
                    "peer name vy"),
              0);
    ASSERT_TRUE(records.WaitFor(L"NetMonitor: adding interface vx"));
    ASSERT_TRUE(records.WaitFor(L"NetMonitor: adding interface vy"));
    rig.Drain();
    EXPECT_EQ(journal.Count("added vc") + journal.Count("removed vc") + journal.Count("state vx"), 0)
        << journal.Dump();
    const auto stopStarted = std::chrono::steady_clock::now();
    brain.Stop();
    const auto stopTook = std::chrono::steady_clock::now() - stopStarted;
    // Both bounds count: a Stop that returns in under a second fails here just like one that takes
    // 2.5 seconds or more.
    EXPECT_GE(stopTook, std::chrono::seconds(1));
    EXPECT_LT(stopTook, std::chrono::milliseconds(2500));
    EXPECT_TRUE(records.Containing(L"could not be stopped").empty());
    // Stopping must not bring a state back after the value was cleared above.
    EXPECT_FALSE(StoredState(brain));
}

TEST(NetController, DeinitRightAfterInitEndsTheThread)
{
    BrainRig rig;
    ASSERT_TRUE(rig.brain->Init().IsOk());
    auto* controller = rig.brain->CreateNetworkController(3);
    ASSERT_TRUE(controller);
    // The second round shows that the same controller can be initialised again after Deinit, and
    // that its thread ends just as promptly when it has had hardly any time to run.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(controller->Init().IsOk());
        const auto started = std::chrono::steady_clock::now();
        controller->Deinit();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
    }
}
