/*
 * Checks the manager that registers named counters, changes them by index, and writes the non-zero
 * ones to the log once a minute, and the UsageCounter member that counts a class's living objects
 * through it. Tests of the manager give it a memory log of its own, so that its records can be
 * compared exactly. Tests of the member go through the process-wide Environment and call Finalize
 * first, because an environment left by an earlier test would bring its counts along.
 */
#include "common/debug_log.h"
#include "common/environment.h"
#include "common/usage_counter.h"
#include "runtime/usage_counters.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace testing_support;

// What a caller hands to RegisterCounter: the cell that is to hold the count, and the index that
// the manager writes back.
struct Counter
{
    // Attaching a cell sets it to 0, so a cell that still holds 99 was not attached.
    uint64_t value = 99;
    // 0 means not registered yet.
    volatile unsigned long index = 0;
};

// The index a switched-off counter receives; changes made with it are ignored without a record.
constexpr unsigned long kOff = ~0ul;

// Its member counts each object, copies included, until the object is destroyed.
struct Counted
{
    cmn::UsageCounter<Counted> usage{"Counted"};
};

}  // namespace

TEST(UsageCounters, RegistrationGivesIndexesAndRecords)
{
    auto log = MemoryLog();
    // Made before the manager, whose creation already writes the first of the expected records.
    Collector seen(*log);
    auto manager = cmn::CreateUsageCounterManager(log);
    Counter a, b, again, other;
    manager->RegisterCounter("A", &a.value, a.index);
    manager->RegisterCounter("B", &b.value, b.index);
    EXPECT_EQ(a.index, 1u);
    EXPECT_EQ(b.index, 2u);
    EXPECT_EQ(a.value, 0u);
    // Changes go by index to the attached cell. These two make the value 2 that the later records
    // show.
    manager->IncrementCounter(1);
    manager->IncrementCounter(1);
    manager->RegisterCounter("A", &again.value, again.index);  // index 0: the duplicate
    EXPECT_EQ(again.index, 1u);
    EXPECT_EQ(again.value, 99u);                       // not attached
    manager->RegisterCounter("A", &a.value, a.index);  // its own index: exists
    EXPECT_EQ(a.index, 1u);
    // Index 5 was not given out, so the name decides: the call is reported as a mismatch, then
    // handled as a duplicate and given index 1. That takes two records.
    other.index = 5;
    manager->RegisterCounter("A", &other.value, other.index);
    EXPECT_EQ(other.index, 1u);
    EXPECT_EQ(seen.Texts(),
              (std::vector<std::wstring>{
                  L"GetLogStreamState() check for log-id = \"UsageCounters-Stat\"; not found in "
                  L"log_settings; logging is not set",
                  L"GetLogStreamState() check for log-id = \"counter.A\"; not found in log_settings; "
                  L"logging is not set",
                  L"<> RegisterCounter: Create usage counter \"A\" [1] = 0",
                  L"GetLogStreamState() check for log-id = \"counter.B\"; not found in log_settings; "
                  L"logging is not set",
                  L"<> RegisterCounter: Create usage counter \"B\" [2] = 0",
                  L"<> RegisterCounter: Duplicate usage counter \"A\" [1] = 2",
                  L"<> RegisterCounter: Usage counter exists \"A\" [1] = 2",
                  L"<> RegisterCounter: Invalid usage counter index or name mismatch \"A\" [5]; reassign",
                  L"<> RegisterCounter: Duplicate usage counter \"A\" [1] = 2",
              }));
}

TEST(UsageCounters, InvalidIndexesAreReportedAndIgnored)
{
    auto log = MemoryLog();
    auto manager = cmn::CreateUsageCounterManager(log);
    Counter c[3];
    // The address of the element picks its name, so the three counters get the indexes 1 to 3.
    for (auto& counter : c)
        manager->RegisterCounter(&counter == c       ? "X"
                                 : &counter == c + 1 ? "Y"
                                                     : "Z",
                                 &counter.value, counter.index);
    // Made after the registrations, so that only records about the bad indexes are collected.
    Collector seen(*log);
    // The record shows the index less one: 7 is reported as 6, and 4, the first one past the three
    // counters, as 3.
    manager->IncrementCounter(7);
    manager->DecrementCounter(4);
    // 0 and kOff stand for counters without a registration and leave no record, so the list below
    // has two entries.
    manager->IncrementCounter(0);
    manager->DecrementCounter(kOff);
    EXPECT_EQ(seen.Texts(), (std::vector<std::wstring>{
                                L"<> IncrementCounter: Invalid usage counter index [6]; increment ignored",
                                L"<> DecrementCounter: Invalid usage counter index [3]; decrement ignored",
                            }));
    EXPECT_EQ(c[0].value + c[1].value + c[2].value, 0u);
}

TEST(UsageCounters, SwitchedOffCountersAreNeverRegistered)
{
    // Switching off either the common stream or the counter's own is enough.
    for (const wchar_t* stream : {L"UsageCounters-Stat", L"counter.Off"}) {
        auto log = MemoryLog();
        // Must come before the registration, which is where the counter receives kOff.
        log->SetLogEnabled(stream, false);
        auto manager = cmn::CreateUsageCounterManager(log);
        Counter off;
        manager->RegisterCounter("Off", &off.value, off.index);
        EXPECT_EQ(off.index, kOff);
        EXPECT_EQ(off.value, 99u);
        // Callers can go on counting with the index they got, without testing it.
        manager->IncrementCounter(off.index);
        manager->DecrementCounter(off.index);
        EXPECT_EQ(off.value, 99u);
    }
}

TEST(UsageCounters, ConcurrentChangesAreExact)
{
    auto log = MemoryLog();
    auto manager = cmn::CreateUsageCounterManager(log);
    Counter hot;
    manager->RegisterCounter("Hot", &hot.value, hot.index);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // Each thread adds 20000 and takes away 10000, once for each odd i, which leaves 10000
            // per thread.
            for (int i = 0; i < 20000; ++i) {
                manager->IncrementCounter(hot.index);
                if (i % 2)
                    manager->DecrementCounter(hot.index);
            }
        });
    }
    // Registration goes on beside the hot counter.
    Counter more[50];
    for (int i = 0; i < 50; ++i)
        manager->RegisterCounter(("More" + std::to_string(i)).c_str(), &more[i].value, more[i].index);
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(std::atomic_ref<uint64_t>(hot.value).load(), 8u * 10000u);
}

TEST(UsageCounters, ReportsNonZeroCountersOncePerMinute)
{
    auto log = MemoryLog();
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::wstring> texts;
    LogToCallbackSniffer sniffer([&](const IDebugLog::LogItem& item) {
        std::lock_guard lock(mutex);
        texts.push_back(item.text);
        arrived.notify_all();
    });
    // The clock is handed in, in seconds: 600 starts one minute and 660 the next, so the minute
    // changes only when the test says so.
    std::atomic<time_t> now{600};
    auto manager = cmn::impl::CreateUsageCounterManager(
        log, [&] { return now.load(); }, 5);
    Counter a, b, c;
    manager->RegisterCounter("A", &a.value, a.index);
    manager->RegisterCounter("B", &b.value, b.index);
    manager->RegisterCounter("C", &c.value, c.index);
    for (int i = 0; i < 3; ++i) {
        manager->IncrementCounter(a.index);
        manager->IncrementCounter(b.index);
    }
    for (int i = 0; i < 3; ++i)
        manager->DecrementCounter(b.index);  // 0, 3, 0 within the minute: not reported
    manager->IncrementCounter(c.index);
    // Added after the registrations and before the clock moves, so that the texts begin with the
    // report.
    log->AddCallbackSniffer(&sniffer);
    now = 660;  // the next minute
    std::unique_lock lock(mutex);
    // The report comes from another thread, hence the wait. Three texts are the heading and the
    // counters A and C; B is back at 0. The lock stays held during the comparison, so the list
    // cannot change meanwhile.
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return texts.size() >= 3; }));
    EXPECT_EQ(texts, (std::vector<std::wstring>{L"<> Usage counter statistics <> ",
                                                L"STATISTICS: <> -- counter \"A\" = 3",
                                                L"STATISTICS: <> -- counter \"C\" = 1"}));
}

TEST(UsageCounters, ClassIsCountedAgainInEachNewEnvironment)
{
    // The second round shows that the class registers with the new manager and does not reuse an
    // index from the old one, which would be reported as invalid.
    for (int round = 0; round < 2; ++round) {
        Environment::Finalize();
        Environment environment;
        // Declared after the environment and therefore destroyed first, while the log it refers to
        // is still there.
        Collector seen(*environment->DebugLog());
        {
            Counted a;
            Counted b(a);
            EXPECT_EQ(cmn::UsageCounter<Counted>::GetCount(), 2u) << "round " << round;
        }
        EXPECT_EQ(cmn::UsageCounter<Counted>::GetCount(), 0u);
        int created = 0;
        for (const auto& text : seen.Texts()) {
            EXPECT_EQ(text.find(L"Invalid usage counter index"), std::wstring::npos) << text;
            // Two objects were built, but the class must be registered just once per environment.
            created += text.starts_with(L"<> RegisterCounter: Create usage counter \"Counted\"");
        }
        EXPECT_EQ(created, 1) << "round " << round;
    }
    Environment::Finalize();
}

TEST(UsageCounters, ObjectOfAnEarlierEnvironmentLeavesTheNewCountAlone)
{
    Environment::Finalize();
    // Counted by a manager whose environment ends before the object does.
    auto old = std::make_unique<Counted>();
    Environment::Finalize();
    {
        Environment environment;
        Counted fresh;
        // The old object must be taken off the count it was added to. Taken off the new one, it
        // would leave 0 here.
        old.reset();
        EXPECT_EQ(cmn::UsageCounter<Counted>::GetCount(), 1u);
    }
    Environment::Finalize();
}

TEST(UsageCounters, ManagerGoesWithItsEnvironmentOnceNoObjectHoldsIt)
{
    // Counted objects keep the manager they counted with; the manager taken for them must not be kept
    // beyond that, by this thread or another.
    Environment::Finalize();
    // A weak pointer watches the manager without keeping it alive.
    std::weak_ptr<cmn::IUsageCounterManager> manager;
    {
        Environment environment;
        manager = environment->UsageCounterManager();
        Counted here;
        // Counts once on another thread as well, so that a reference kept for that thread would
        // show up below.
        std::thread([] { Counted there; }).join();
        EXPECT_FALSE(manager.expired());
    }
    Environment::Finalize();
    EXPECT_TRUE(manager.expired());
    // Counting works again after the end of an environment and starts from 1.
    Counted next;
    EXPECT_EQ(cmn::UsageCounter<Counted>::GetCount(), 1u);
    Environment::Finalize();
}

TEST(UsageCounters, RegistrationRecordsAreWrittenOutsideTheLock)
{
    // While a record of one registration is being handled, another registration gets through. (Its own
    // records then wait for this synchronous log.)
    auto log = MemoryLog();
    log->GetLogStreamState(L"counter.B");  // asked once, so that the second registration starts silently
    auto manager = cmn::CreateUsageCounterManager(log);
    Counter a, b;
    bool registeredMeanwhile = false;
    std::thread other;
    LogToCallbackSniffer sniffer([&](const IDebugLog::LogItem& item) {
        // Reacts to A's record alone. B's own record comes through here too, and assigning to a
        // std::thread that is still joinable ends the program.
        if (item.text.find(L"Create usage counter \"A\"") == std::wstring::npos)
            return;
        // The log is synchronous, so this runs inside the registration of A. If that still held
        // the manager's lock, B could not get through and its cell would stay at 99.
        other = std::thread([&] { manager->RegisterCounter("B", &b.value, b.index); });
        // A new counter's cell is set to 0 under the manager's lock: nothing to wait on but its value.
        for (int i = 0; i < 2000 && !registeredMeanwhile; ++i) {
            // The wait is limited to 2000 rounds of about 1 ms, so a blocked registration fails
            // the test and does not hang it.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            registeredMeanwhile = std::atomic_ref<uint64_t>(b.value).load() == 0;
        }
    });
    const uint64_t id = log->AddCallbackSniffer(&sniffer);
    manager->RegisterCounter("A", &a.value, a.index);
    log->RemoveCallbackSniffer(id);
    // Joined only here: B's records wait until the log has finished with A's, so a join inside the
    // sniffer would wait for itself.
    other.join();
    EXPECT_TRUE(registeredMeanwhile);
    EXPECT_EQ(b.index, 2u);
}

TEST(UsageCounters, FirstObjectsBuiltAtOnceAreAllCounted)
{
    // Starting without an environment means that the class is not registered yet, so the four
    // threads compete to be first.
    Environment::Finalize();
    Environment environment;
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<Counted>> objects(4);
    // Holds the threads back until all four have arrived, so that they build their objects at
    // nearly the same time.
    std::latch start(static_cast<std::ptrdiff_t>(objects.size()));
    for (auto& object : objects)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            // The captured reference names an element of the vector, which outlives the loop step.
            // Each thread writes its own element, so no lock is needed.
            object = std::make_unique<Counted>();
        });
    for (auto& thread : threads)
        thread.join();
    // If the threads registered the class separately, some objects would be missing from this
    // count.
    EXPECT_EQ(cmn::UsageCounter<Counted>::GetCount(), 4u);
    objects.clear();
    EXPECT_EQ(cmn::UsageCounter<Counted>::GetCount(), 0u);
    Environment::Finalize();
}
