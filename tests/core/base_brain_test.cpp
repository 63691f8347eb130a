/*
 * Takes a BaseBrain through its life and checks what each stage promises: Init claims and reads
 * the storage folder, Start brings up the brain thread, Stop ends it and Deinit releases the
 * folder. Most tests get their brain from a BrainRig on a temporary folder, whose callback adjusts
 * settings and seams before the brain is built. Work reaches the brain as events, synchronous or
 * queued, so results of queued work are read after Drain, and a Gate holds a job in place where
 * the order matters. Later tests cover the threads work runs on, the storage thread check and the
 * controllers.
 */
#include "core/controller.h"
#include "core_test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace core_test;

namespace {

// A stored file is named type, dash, key, as in Num-old.json below; here type and key are the same
// word.
const std::string kConfigFile = "BaseBrainConfig-BaseBrainConfig.json";

// The "value" member of a stored file, as compact JSON text.
std::wstring StoredValue(const stdfs::path& file)
{
    JSON::Value json;
    if (!JSON::Value::Parse(ReadFile(file), json)) {
        // Not valid JSON, so it can never equal an expected value, and it shows up readably in the
        // failure message.
        return L"(unreadable)";
    }
    return json[L"value"].GetString();
}

}  // namespace

TEST(BaseBrain, InitMakesStorageFoldersAndTheOperationLogFolderOnlyWhenEnabled)
{
    // The flag is tried both ways, each time in a fresh folder, so a log folder from one pass
    // cannot satisfy the other.
    for (const bool operationLog : {false, true}) {
        BrainRig rig([&](Core::BaseBrainInfo& info, Core::BaseBrainSeams&) {
            info.default_config.OperationLogEnabled = operationLog;
        });
        ASSERT_TRUE(rig.brain->Init().IsOk());
        EXPECT_TRUE(stdfs::is_directory(rig.temp / "storage"));
        EXPECT_TRUE(stdfs::is_directory(rig.temp / "storage" / "backup"));
        EXPECT_FALSE(stdfs::exists(rig.temp / "storage-edit"));
        EXPECT_EQ(stdfs::is_directory(rig.temp / "operation_log"), operationLog);
    }
}

TEST(BaseBrain, FirstInitStoresEveryEffectiveSetting)
{
    BrainRig rig([](Core::BaseBrainInfo& info, Core::BaseBrainSeams&) {
        info.default_config.OperationLogRetentionDays = 30;
        info.default_config.OperationLogTotalBytesLimit = 5000000000;
    });
    ASSERT_TRUE(rig.brain->Init().IsOk());
    // Makes sure the record has reached the disk before the file is read.
    ASSERT_TRUE(rig.brain->SyncStorage());
    // Two members come from the callback above and the other five from the built-in defaults. The
    // byte limit of 5,000,000,000 is beyond 32 bits and must come through uncut.
    EXPECT_EQ(
        StoredValue(rig.Storage(kConfigFile)),
        L"{\"IgnoreStorageReadFailure\":false,\"NetworkMonitorEnabled\":true,\"OperationLogEnabled\":false,"
        L"\"OperationLogRetentionDays\":30,\"OperationLogTotalBytesLimit\":5000000000,"
        L"\"RedundancyOperationLogEnabled\":true,\"WatchDogTimeoutSec\":0}");
}

TEST(BaseBrain, StoredOverridesSurviveNewDefaultsAndAWrongTypedMemberCountsAsAbsent)
{
    BrainRig rig([](Core::BaseBrainInfo& info, Core::BaseBrainSeams&) {
        info.default_config.OperationLogRetentionDays = 365;
        info.default_config.WatchDogTimeoutSec = 0;
    });
    // The record has to be on disk before Init, which loads it.
    stdfs::create_directories(rig.Storage());
    WriteFile(rig.Storage(kConfigFile),
              R"({"key":"BaseBrainConfig","type":"BaseBrainConfig",)"
              R"("value":{"OperationLogRetentionDays":7,"WatchDogTimeoutSec":"abc"}})");
    ProcessLog log;
    ASSERT_TRUE(rig.brain->Init().IsOk());
    const auto config = rig.brain->GetValueT<Core::BaseBrainConfigValue>();
    ASSERT_TRUE(config);
    // The stored 7 wins over the default of 365, while "abc" does not convert and leaves the
    // watchdog at its default of 0, hence the "Disabled" record in the log.
    EXPECT_EQ(config->GetOperationLogRetentionDays(), 7u);
    EXPECT_EQ(config->GetWatchDogTimeoutSec(), 0u);
    EXPECT_EQ(log.Containing(L"CoreWatchDog: Disabled").size(), 1u);
    // The folder must be given up before another brain can open it.
    rig.brain->Deinit();
    rig.brain.reset();

    // The record now carries all seven values, so new defaults no longer reach them.
    Core::BaseBrainInfo info = rig.info;
    info.default_config.OperationLogRetentionDays = 90;
    info.default_config.NetworkMonitorEnabled = false;
    Core::BaseBrain restarted(info, rig.seams);
    ASSERT_TRUE(restarted.Init().IsOk());
    const auto again = restarted.GetValueT<Core::BaseBrainConfigValue>();
    ASSERT_TRUE(again);
    // Without a stored value this would be the new default, 90.
    EXPECT_EQ(again->GetOperationLogRetentionDays(), 7u);
    EXPECT_TRUE(again->GetNetworkMonitorEnabled());
    restarted.Deinit();
}

TEST(BaseBrainConfig, ReadsEachMemberThatConvertsAndKeepsTheDefaultOtherwise)
{
    const struct
    {
        // The expected columns start from the defaults 9, false and 11; a row differs only where
        // its member converts. So -1, 2.5 and null leave 9 in place, while the number 1 is
        // accepted as true.
        const char* json;
        uint32_t watchDog;
        bool operationLog;
        // Wide enough for the last row, whose 8,000,000,000 does not fit in 32 bits.
        uint64_t bytes;
    } cases[] = {
        {R"({})", 9, false, 11},
        {R"([])", 9, false, 11},
        {R"({"WatchDogTimeoutSec":3})", 3, false, 11},
        {R"({"WatchDogTimeoutSec":"abc"})", 9, false, 11},
        {R"({"WatchDogTimeoutSec":-1})", 9, false, 11},
        {R"({"WatchDogTimeoutSec":2.5})", 9, false, 11},
        {R"({"WatchDogTimeoutSec":null})", 9, false, 11},
        {R"({"OperationLogEnabled":true})", 9, true, 11},
        {R"({"OperationLogEnabled":1})", 9, true, 11},
        {R"({"OperationLogEnabled":"yes"})", 9, false, 11},
        {R"({"OperationLogTotalBytesLimit":8000000000})", 9, false, 8000000000},
    };
    Core::DefaultBaseBrainConfig defaults;
    defaults.WatchDogTimeoutSec = 9;
    defaults.OperationLogTotalBytesLimit = 11;
    for (const auto& c : cases) {
        JSON::Value json;
        ASSERT_TRUE(JSON::Value::Parse(c.json, json)) << c.json;
        Core::BaseBrainConfig config;
        // Defaults go in first and the JSON is laid over them; a member that is skipped then
        // simply keeps what is already there.
        config.SetDefaultValues(defaults);
        // A member of the wrong type, or even an array in place of the object, does not count as a
        // failure.
        EXPECT_TRUE(config.SetFromJson(json)) << c.json;
        EXPECT_EQ(config.GetWatchDogTimeoutSec(), c.watchDog) << c.json;
        EXPECT_EQ(config.GetOperationLogEnabled(), c.operationLog) << c.json;
        EXPECT_EQ(config.GetOperationLogTotalBytesLimit(), c.bytes) << c.json;
    }
}

TEST(BaseBrain, ACorruptStoredFileFailsInitUnlessReadFailuresAreIgnored)
{
    for (const bool ignore : {false, true}) {
        BrainRig rig([&](Core::BaseBrainInfo& info, Core::BaseBrainSeams&) {
            info.default_config.IgnoreStorageReadFailure = ignore;
        });
        stdfs::create_directories(rig.Storage());
        WriteFile(rig.Storage("Num-bad.json"), "{nope");
        ErrInfo result = rig.brain->Init();
        result.Silent();
        // Synchronised in both cases, so a missing config file means it was never written, not
        // that the write is still pending.
        ASSERT_TRUE(rig.brain->SyncStorage());
        if (ignore) {
            EXPECT_TRUE(result.IsOk());
            EXPECT_TRUE(stdfs::exists(rig.Storage(kConfigFile)));
        } else {
            EXPECT_EQ(result.GetErrorStr(), L"CANNOT READ STORAGE - JSON FILE(S) CORRUPTED");
            // Init gave up before storing its settings, so the folder is left without a config
            // record.
            EXPECT_FALSE(stdfs::exists(rig.Storage(kConfigFile)));
        }
    }
}

TEST(BaseBrain, ASecondBrainOnTheFolderIsRefusedBeforeItReadsAnything)
{
    BrainRig first;
    ASSERT_TRUE(first.brain->Init().IsOk());
    ASSERT_TRUE(first.brain->SyncStorage());
    // Kept for comparison: the refused brain must leave this file exactly as it is.
    const std::string stored = ReadFile(first.Storage(kConfigFile));
    const auto sameFolder = [&](Core::BaseBrainInfo& info, Core::BaseBrainSeams&) {
        // Replaces the rig's own temporary folder with the one the first brain holds.
        info.root_path = first.temp.Wide();
        info.default_config.WatchDogTimeoutSec = 30;  // would be stored by an Init that went on
    };
    {
        BrainRig second(sameFolder);
        ErrInfo refused = second.brain->Init();
        refused.Silent();
        // Both brains live in this process, so the pid reported is our own; the folder is closed
        // to a second brain even within one process.
        EXPECT_EQ(refused.GetErrorStr(), L"BaseBrain: the folder " + first.temp.Wide() +
                                             L"/storage is in use by another instance (pid " +
                                             std::to_wstring(getpid()) + L")");
        EXPECT_EQ(ReadFile(first.Storage(kConfigFile)), stored);
    }
    // Released with the first brain's storage.
    first.brain->Deinit();
    // Opening the same folder now succeeds, which shows the refusal came from the first brain's
    // hold and left nothing behind.
    BrainRig third(sameFolder);
    EXPECT_TRUE(third.brain->Init().IsOk());
}

TEST(BaseBrain, InitDeletesLoadedValuesWhenAskedThenWritesTheInitialOnes)
{
    BrainRig rig([](Core::BaseBrainInfo& info, Core::BaseBrainSeams&) {
        info.delete_all_values_on_init = true;
        info.initial_values = {{L"fresh", MakeNumber(2)}};
    });
    stdfs::create_directories(rig.Storage());
    // Planted before Init, so it is loaded and then deleted; the initial value written afterwards
    // must survive that deletion.
    WriteFile(rig.Storage("Num-old.json"), R"({"key":"old","type":"Num","value":{"n":1}})");
    ASSERT_TRUE(rig.brain->Init().IsOk());
    // The helper gives -1 for a key that has no value.
    EXPECT_EQ(NumberOf(*rig.brain->GetKeyStorage(), L"old"), -1);
    EXPECT_EQ(NumberOf(*rig.brain->GetKeyStorage(), L"fresh"), 2);
}

TEST(BaseBrain, HandlersRunInOrderAndOneAddedDuringTheDispatchRunsInIt)
{
    BrainRig rig;
    rig.InitAndStart();
    std::vector<int> calls;  // touched on the brain thread only
    rig.brain->AddEventHandler(50, [&](const Sync::Event&) {
        calls.push_back(1);
        // True only in the very first call. When the second event arrives the list already holds
        // three entries, so this handler sees a size of 4 and adds nothing more.
        if (calls.size() == 1) {
            // The handler list grows while it is being walked, and the new entry still takes part
            // in the current dispatch.
            rig.brain->AddEventHandler(50, [&](const Sync::Event&) { calls.push_back(3); });
        }
    });
    rig.brain->AddEventHandler(50, [&](const Sync::Event&) { calls.push_back(2); });
    rig.brain->FireAsyncEvent(50);
    rig.brain->FireAsyncEvent(50);
    rig.Drain();
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 3, 1, 2, 3}));
}

TEST(BaseBrain, AHandlerThatRemovesItselfFinishesAndIsReleasedAfterTheDispatch)
{
    BrainRig rig;
    rig.InitAndStart();
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    // The handler needs its own id, which is known only after AddEventHandler has returned, so it
    // reads it through this shared slot.
    auto self = std::make_shared<Sync::EventHandlerId>();
    bool stillHeldInside = false;
    *self = rig.brain->AddEventHandler(51, [&, token, self](const Sync::Event&) {
        // Removal must not destroy the handler on the spot, since the lines below still use its
        // captures. It would also fail if the second event called the handler again.
        EXPECT_TRUE(rig.brain->RemoveEventHandler(*self));
        ++*token;  // its own captures are still alive
        stillHeldInside = !watch.expired();
    });
    // From here on the handler's captures are the only owners, so the weak pointer expires exactly
    // when the handler is released.
    token.reset();
    self.reset();
    rig.brain->FireAsyncEvent(51);
    rig.brain->FireAsyncEvent(51);
    rig.Drain();
    EXPECT_TRUE(stillHeldInside);
    EXPECT_TRUE(watch.expired());
}

TEST(BaseBrain, QueuedWorkThatThrowsIsLoggedAndTheBrainGoesOn)
{
    BrainRig rig;
    rig.InitAndStart();
    ProcessLog log;
    int second = 0;
    rig.brain->AddEventHandler(52,
                               [](const Sync::Event&) { throw std::runtime_error("first handler broke"); });
    // Follows the throwing handler on the same event, and must still be called.
    rig.brain->AddEventHandler(52, [&](const Sync::Event&) { ++second; });
    rig.brain->DoVoidFuncAsync([] { throw std::runtime_error("job broke"); });
    rig.brain->FireAsyncEvent(52);
    bool later = false;
    rig.brain->DoVoidFuncAsync([&] { later = true; });
    rig.Drain();
    EXPECT_TRUE(later);
    EXPECT_EQ(second, 1);
    // A queued function travels as an event with an id of its own, so its failure is logged in the
    // same form as that of an ordinary handler.
    const auto job = log.Containing(L"BaseBrain: a handler of event 110001 failed: job broke");
    const auto handler = log.Containing(L"BaseBrain: a handler of event 52 failed: first handler broke");
    ASSERT_EQ(job.size(), 1u);
    ASSERT_EQ(handler.size(), 1u);
    EXPECT_EQ(job[0].level, 0);
}

TEST(BaseBrain, DoVoidFuncSyncFromManyThreadsRunsOnTheBrainThreadAndRethrows)
{
    BrainRig rig;
    rig.InitAndStart();
    std::thread::id brainThread;
    // Learns the brain thread's id for the comparisons below; the caller is blocked meanwhile, so
    // capturing a local by reference is fine.
    rig.brain->DoVoidFuncSync([&] { brainThread = std::this_thread::get_id(); });
    ASSERT_NE(brainThread, std::this_thread::get_id());

    long total = 0;  // no lock: every increment runs on the brain thread
    std::atomic<int> offBrain{0};
    std::atomic<int> rethrown{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 10; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                rig.brain->DoVoidFuncSync([&] {
                    ++total;
                    // Adds 0 or 1, so the sum is the number of jobs that ran on a wrong thread.
                    offBrain += std::this_thread::get_id() != brainThread;
                });
            }
            try {
                // The exception is raised on the brain thread and has to arrive, with its type and
                // text, on the thread that asked.
                rig.brain->DoVoidFuncSync([] { throw std::out_of_range("from the brain"); });
            } catch (const std::out_of_range& e) {
                rethrown += std::string(e.what()) == "from the brain";
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    // Ten callers with 200 jobs each; the throwing ones do not count.
    EXPECT_EQ(total, 2000);
    EXPECT_EQ(offBrain.load(), 0);
    EXPECT_EQ(rethrown.load(), 10);

    // Synchronous events from another thread behave alike; on the brain thread the call runs at once.
    rig.brain->AddEventHandler(53, [](const Sync::Event&) { throw std::logic_error("sync handler"); });
    // A queued event would have its handler's exception logged; here the caller is waiting, so it
    // gets the exception itself.
    EXPECT_THROW(rig.brain->FireSyncEvent(53), std::logic_error);
    bool nestedAtOnce = false;
    rig.brain->DoVoidFuncSync([&] {
        bool ran = false;
        // Queueing this call and waiting for it would block the brain thread on itself.
        rig.brain->DoVoidFuncSync([&] { ran = true; });
        nestedAtOnce = ran;
    });
    EXPECT_TRUE(nestedAtOnce);
}

TEST(BaseBrain, WithoutABrainThreadWorkRunsOnTheCallerOneAtATime)
{
    BrainRig rig;
    ASSERT_TRUE(rig.brain->Init().IsOk());
    std::thread::id ranOn;
    rig.brain->DoVoidFuncSync([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    // With no brain thread running, the calling thread counts as the right one.
    EXPECT_TRUE(rig.brain->IsBrainQueueThread());

    ASSERT_TRUE(rig.brain->Start().IsOk());
    // From here the brain is in its stopped state, which must serve callers the same way as before
    // the start.
    rig.brain->Stop();
    long total = 0;  // no lock: the brain serialises the callers
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                rig.brain->DoVoidFuncSync([&] { ++total; });
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(total, 2000);
    rig.brain->DoVoidFuncAsync([&] { total = -1; });  // dropped: the queue is closed
    // Unlike the queued job above, a synchronous one still runs after the stop, on its caller. Had
    // the dropped job run, total would be -1.
    rig.brain->DoVoidFuncSync([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(total, 2000);
}

TEST(BaseBrain, WorkBegunBeforeStartFinishesOnItsThreadAfterStart)
{
    // Posting the nested call would wait for a brain thread that waits for this caller's lock.
    BrainRig rig([](Core::BaseBrainInfo&, Core::BaseBrainSeams& seams) {
        // Short enough that such a deadlock ends as a failed check on nestedRan instead of hanging
        // the test.
        seams.replyTimeout = std::chrono::seconds(2);
    });
    ASSERT_TRUE(rig.brain->Init().IsOk());
    Gate started;
    bool nestedRan = false;
    std::thread::id nestedOn;
    std::thread early([&] {
        rig.brain->DoVoidFuncSync([&] {
            // Keeps a job that began without a brain thread open until Start has returned.
            started.Wait();
            nestedRan = rig.brain->DoVoidFuncSync([&] { nestedOn = std::this_thread::get_id(); });
        });
    });
    ASSERT_TRUE(started.WaitForSomeone());
    // Has to succeed while the early job is still in progress.
    ASSERT_TRUE(rig.brain->Start().IsOk());
    started.Open();
    // Must be read before the join; a joined thread reports the empty id.
    const std::thread::id earlyId = early.get_id();
    early.join();
    EXPECT_TRUE(nestedRan);
    EXPECT_EQ(nestedOn, earlyId);
}

TEST(BaseBrain, AJobNotBegunByTheReplyTimeoutIsNeverRun)
{
    BrainRig rig([](Core::BaseBrainInfo&, Core::BaseBrainSeams& seams) {
        // Short, so the blocked caller gives up quickly.
        seams.replyTimeout = std::chrono::milliseconds(50);
    });
    rig.InitAndStart();
    ProcessLog log;
    Gate gate;
    rig.brain->DoVoidFuncAsync([&] { gate.Wait(); });
    // The brain thread is now held at the gate, so the next job cannot begin in time.
    ASSERT_TRUE(gate.WaitForSomeone());
    std::atomic<bool> ranLate{false};
    // False tells the caller that the job did not run. It must stay that way, because a caller
    // that has stopped waiting may have left the scope its job refers to.
    EXPECT_FALSE(rig.brain->DoVoidFuncSync([&] { ranLate = true; }));
    EXPECT_EQ(log.Containing(L"Reply timeout").size(), 1u);
    gate.Open();
    // Lets the queue reach the abandoned job, which is passed over and noted in the log.
    rig.Drain();
    EXPECT_FALSE(ranLate.load());
    EXPECT_EQ(log.Containing(L"BaseBrain: a job whose caller stopped waiting was not run").size(), 1u);
}

TEST(BaseBrain, ACallerWhoseJobIsDiscardedStopsWaitingAtOnce)
{
    // A brain whose queue loses DoVoidFuncSync jobs, as a stopping queue does.
    class LosingBrain : public Core::BaseBrain
    {
    public:
        using BaseBrain::BaseBrain;
        // Drops the event by not passing it on, while other events still go through. The caller
        // must notice the loss rather than wait for a reply that cannot come.
        void FireAsyncEvent(const std::shared_ptr<Sync::Event>& event) override
        {
            if (!lose || event->id != Sync::kDoVoidFuncEventId) {
                BaseBrain::FireAsyncEvent(event);
            }
        }
        // Atomic, as it is set by the test thread and read by whichever thread posts an event.
        std::atomic<bool> lose{false};
    };
    TempFolder temp;
    Core::BaseBrainInfo info;
    info.root_path = temp.Wide();
    LosingBrain brain(info);
    ASSERT_TRUE(brain.Init().IsOk());
    ASSERT_TRUE(brain.Start().IsOk());
    brain.lose = true;
    const auto begin = std::chrono::steady_clock::now();
    // Starts as true, so a false at the end can only have come from the call.
    bool ran = true;
    std::thread caller([&] { ran = brain.DoVoidFuncSync([] {}); });
    caller.join();
    EXPECT_FALSE(ran);
    // The time matters because a reply timeout would return false as well.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    // Stop and Deinit then work with a queue that loses nothing.
    brain.lose = false;
    brain.Stop();
    brain.Deinit();
}

TEST(BaseBrain, StartEventRunsOnTheBrainThreadAndStopEventOnTheStoppingOne)
{
    BrainRig rig;
    ASSERT_TRUE(rig.brain->Init().IsOk());
    ProcessLog log;
    std::thread::id startedOn;
    std::thread::id stoppedOn;
    // Added before Start, so the start event finds it.
    rig.brain->AddEventHandler(Sync::kStartEventId,
                               [&](const Sync::Event&) { startedOn = std::this_thread::get_id(); });
    // Comes first among the stop handlers; its failure is logged and must not keep the next one
    // from running.
    rig.brain->AddEventHandler(Sync::kStopEventId,
                               [](const Sync::Event&) { throw std::runtime_error("cleanup broke"); });
    rig.brain->AddEventHandler(Sync::kStopEventId,
                               [&](const Sync::Event&) { stoppedOn = std::this_thread::get_id(); });
    ASSERT_TRUE(rig.brain->Start().IsOk());
    // The start event is handled on the other thread, so startedOn is read only after the queue
    // has been worked off.
    rig.Drain();
    rig.brain->Stop();
    // An empty id would mean the handler never ran.
    EXPECT_NE(startedOn, std::thread::id());
    EXPECT_NE(startedOn, std::this_thread::get_id());
    EXPECT_EQ(stoppedOn, std::this_thread::get_id());
    EXPECT_EQ(log.Containing(L"BaseBrain: a handler of event 110003 failed: cleanup broke").size(), 1u);
}

TEST(BaseBrain, TheStorageThreadCheckIsOnOnlyWhileTheBrainThreadRuns)
{
    BrainRig rig;
    rig.InitAndStart();
    ProcessLog log;
    rig.Drain();  // the queue thread has told the self-check who it is
    // This call and the next come from the wrong thread while the brain thread runs, and each must
    // log one assertion. The same calls on the brain thread, and again after the stop, must log
    // none.
    rig.brain->GetKeyStorage()->GetSize();
    rig.brain->AssertBrainQueueThread();
    rig.brain->DoVoidFuncSync([&] {
        rig.brain->GetKeyStorage()->GetSize();
        rig.brain->AssertBrainQueueThread();
    });
    rig.brain->Stop();
    rig.brain->GetKeyStorage()->GetSize();
    rig.brain->AssertBrainQueueThread();

    const auto asserts = log.Containing(L"ASSERT(");
    ASSERT_EQ(asserts.size(), 2u);
    // One of the two assertions comes from the brain's own check, the other from the storage
    // access. The text ends before the line number, so moving the code does not break the test.
    EXPECT_EQ(
        log.Containing(
               L"ASSERT(brain_queue_thread_id == std::thread::id() || brain_queue_thread_id == "
               L"std::this_thread::get_id()) Method=AssertBrainQueueThread File='src/core/base_brain.cpp' "
               L"Line=")
            .size(),
        1u);
}

TEST(BaseBrain, KeysExcludedFromRedundancySync)
{
    // Never initialised: the answer needs nothing but the key.
    BrainRig rig;
    const struct
    {
        const wchar_t* key;
        bool synchronised;
    } cases[] = {{L"BaseBrainConfig", false},
                 {L"ServerRedundancyConfig", false},
                 {L"ServerOperationState", false},
                 {L"NetworkState", false},
                 {L"AppConfig", true},
                 {L"", true}};
    for (const auto& c : cases) {
        EXPECT_EQ(rig.brain->IsStorageItemHasToBeSynchronized(c.key), c.synchronised) << c.key;
    }
}

namespace {

// A controller that records what happens to it, watching the storage key "watched".
class ProbeController : public Core::Controller<Core::BaseBrain, uint32_t>
{
public:
    // The base class gets the start and stop event ids, the events on which set-up and clean-up
    // are run.
    ProbeController(Core::BaseBrain& brain, uint32_t id, std::vector<std::string>& journal,
                    const std::string& name)
        : Controller(brain, id, Sync::kStartEventId, Sync::kStopEventId), _journal(journal), _name(name)
    {}
    // Leaves a trace of when the brain lets go of a controller, accepted or refused.
    ~ProbeController() override { _journal.push_back("delete " + _name); }

    int changes = 0;
    std::thread::id setUpOn;
    std::thread::id cleanedUpOn;

protected:
    void _Setup() override
    {
        setUpOn = std::this_thread::get_id();
        // Kept in the base class's list, so the subscription lasts until clean-up.
        _subscriptions.push_back(_brain.GetKeyStorage()->SubscribeValueChangedByKey(
            L"watched", [this](const std::vector<Storage::NotifyStruct>&) { ++changes; }));
        _journal.push_back("setup " + _name);
    }
    void _Cleanup() override
    {
        cleanedUpOn = std::this_thread::get_id();
        // The base version drops the subscriptions. Without this call the controller would go on
        // counting changes after the stop.
        Controller::_Cleanup();
    }

private:
    // Belongs to the test and is written to even from the destructor, so it has to outlive the
    // controller.
    std::vector<std::string>& _journal;
    std::string _name;
};

}  // namespace

TEST(BaseBrain, ControllersTakeFreeIdsSetUpCleanUpAndGoInIdOrder)
{
    BrainRig rig;
    ASSERT_TRUE(rig.brain->Init().IsOk());
    std::vector<std::string> journal;
    // The brain takes ownership. It returns the controller when the id is accepted and null when
    // it is refused, in which case the controller is deleted straight away.
    auto add = [&](uint32_t id, const std::string& name) {
        return rig.brain->RegisterController(
            std::make_unique<ProbeController>(*rig.brain, id, journal, name));
    };
    // Registered before number 1 on purpose, so the order of deletion at the end can come only
    // from the ids.
    auto* three = static_cast<ProbeController*>(add(3, "three"));
    auto* one = static_cast<ProbeController*>(add(1, "one"));
    ASSERT_TRUE(three && one);
    // Id 0 is refused even though nobody holds it, and 3 because it is taken.
    EXPECT_EQ(add(0, "zero"), nullptr);
    EXPECT_EQ(add(3, "another three"), nullptr);
    EXPECT_EQ(journal, (std::vector<std::string>{"delete zero", "delete another three"}));
    EXPECT_EQ(rig.brain->GetController(3), three);
    EXPECT_EQ(rig.brain->GetController(2), nullptr);

    // The refused ones left no handler behind (ASan would see one called).
    ASSERT_TRUE(rig.brain->Start().IsOk());
    // Goes through the proxy from outside the brain thread. Once it returns, both controllers have
    // been set up and have seen the change, so no Drain is needed.
    rig.brain->GetProxyStorage()->SetAnyTypeValue(L"watched", MakeNumber(1), nullptr);
    // Two deletions of refused controllers and two set-ups.
    EXPECT_EQ(journal.size(), 4u);
    EXPECT_NE(one->setUpOn, std::this_thread::get_id());
    EXPECT_NE(one->setUpOn, std::thread::id());
    EXPECT_EQ(one->changes, 1);

    rig.brain->Stop();
    EXPECT_EQ(one->cleanedUpOn, std::this_thread::get_id());
    // The brain thread is gone, so the key storage can be used directly from here.
    rig.brain->GetKeyStorage()->SetAnyTypeValue(L"watched", MakeNumber(2), nullptr);
    EXPECT_EQ(one->changes, 1);  // the subscription went with the clean-up
    EXPECT_EQ(three->changes, 1);

    rig.brain->Deinit();
    // Skips the four earlier entries and leaves the deletions, where 1 goes before 3 although it
    // was registered later.
    EXPECT_EQ(std::vector<std::string>(journal.begin() + 4, journal.end()),
              (std::vector<std::string>{"delete one", "delete three"}));
}
