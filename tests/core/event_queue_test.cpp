/*
 * Runs a Sync::EventQueue with its worker thread and checks order per producer, the fate of events
 * sent while it is stopped or closed, the errors for misuse, the idle timeout and the survival of
 * a throwing listener. Listeners record on the worker thread and then raise a counter, which the
 * test thread waits on before it goes further. They are registered before Start, so the first
 * delivery already reaches them. The gathered results are read after the final Stop, when nothing
 * is delivered any more.
 */
#include "core/event_queue.h"
#include "core_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace core_test;

namespace {

// An event sent by one producer with its sequence number.
class NumberedEvent : public Sync::Event
{
public:
    NumberedEvent(uint32_t producer, uint32_t sequence) : Event(1), producer(producer), sequence(sequence) {}

    const uint32_t producer;
    const uint32_t sequence;
};

// Remembers the events it receives and the thread they arrive on.
class Recorder : public Sync::IEventListener
{
public:
    // Both vectors grow under one lock, so entry i of threads belongs to entry i of events. The
    // counter is raised only after the event is stored, so a test woken by WaitFor(n) finds at
    // least n entries.
    void OnEvent(const std::shared_ptr<Sync::Event>& event) override
    {
        {
            std::lock_guard lock(_mutex);
            events.push_back(event);
            threads.push_back(std::this_thread::get_id());
        }
        arrived.Add();
    }
    // A null event shows up as id 0, so a faulty delivery fails the comparison instead of crashing
    // here.
    std::vector<uint32_t> Ids()
    {
        std::lock_guard lock(_mutex);
        std::vector<uint32_t> ids;
        for (const auto& event : events) {
            ids.push_back(event ? event->id : 0);
        }
        return ids;
    }

    std::mutex _mutex;
    std::vector<std::shared_ptr<Sync::Event>> events;
    std::vector<std::thread::id> threads;
    Counter arrived;
};

// Checks the order per producer on the fly, so that 400,000 events need no list.
class OrderChecker : public Sync::IEventListener
{
public:
    explicit OrderChecker(size_t producers) : _next(producers, 0) {}

    // The unchecked cast requires that nothing but NumberedEvent objects enters the queue. After a
    // mismatch the expectation restarts from the event just seen, so one gap counts once: with 5
    // expected and 7 arriving, outOfOrder rises by one and 8 is expected next. A repeated event is
    // counted the same way.
    void OnEvent(const std::shared_ptr<Sync::Event>& event) override
    {
        const auto& numbered = static_cast<const NumberedEvent&>(*event);
        if (numbered.sequence != _next[numbered.producer]) {
            ++outOfOrder;
        }
        _next[numbered.producer] = numbered.sequence + 1;
        // Signalling once per thousand spares the counter a lock and wake-up for every single
        // event.
        if (++received % 1000 == 0) {
            thousands.Add();
        }
    }

    std::vector<uint32_t> _next;  // only the queue thread touches it
    std::atomic<int> outOfOrder{0};
    std::atomic<int> received{0};
    Counter thousands;
};

std::shared_ptr<Sync::Event> Make(uint32_t id)
{
    return std::make_shared<Sync::Event>(id);
}

}  // namespace

TEST(EventQueue, DeliversEveryProducersEventsInOrderOnceToEachListener)
{
    constexpr uint32_t kProducers = 4;
    constexpr uint32_t kPerProducer = 100000;
    Sync::EventQueue queue;
    OrderChecker first(kProducers);
    OrderChecker second(kProducers);
    queue.AddListener(&first);
    queue.AddListener(&second);
    ASSERT_TRUE(queue.Start().IsOk());
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < kProducers; ++p) {
        // p is copied because the loop changes it while the thread may still be starting; the
        // queue is shared by reference and outlives the joins.
        producers.emplace_back([&, p] {
            for (uint32_t i = 0; i < kPerProducer; ++i) {
                queue.OnEvent(std::make_shared<NumberedEvent>(p, i));
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    // 4 * 100000 / 1000 gives 400 signals per listener. The total must stay a multiple of 1000, or
    // the last events would arrive after the final signal and the wait could end too early.
    constexpr int kThousands = kProducers * kPerProducer / 1000;
    ASSERT_TRUE(first.thousands.WaitFor(kThousands, std::chrono::seconds(60)));
    ASSERT_TRUE(second.thousands.WaitFor(kThousands, std::chrono::seconds(60)));
    queue.Stop(false);
    EXPECT_EQ(first.received.load(), static_cast<int>(kProducers * kPerProducer));
    EXPECT_EQ(second.received.load(), static_cast<int>(kProducers * kPerProducer));
    EXPECT_EQ(first.outOfOrder.load(), 0);
    EXPECT_EQ(second.outOfOrder.load(), 0);
}

TEST(EventQueue, KeepsEventsWhileStoppedAndDropsThemOnceClosed)
{
    Sync::EventQueue queue;
    Recorder recorder;
    queue.AddListener(&recorder);
    // A default-constructed thread id means that no worker is running.
    EXPECT_EQ(queue.GetQueueThreadId(), std::thread::id());

    queue.OnEvent(Make(1));
    EXPECT_TRUE(queue.Stop(true).IsOk());  // never started: nothing changes, the event stays
    ASSERT_TRUE(queue.Start().IsOk());
    ASSERT_TRUE(recorder.arrived.WaitFor(1));
    const std::thread::id worker = queue.GetQueueThreadId();
    EXPECT_NE(worker, std::thread::id());
    EXPECT_NE(worker, std::this_thread::get_id());

    queue.Stop(true);
    EXPECT_EQ(queue.GetQueueThreadId(), std::thread::id());
    queue.OnEvent(Make(2));  // closed: dropped
    // Starting again reopens the queue. Event 3 is therefore the second arrival, and the final
    // list {1, 3} shows that event 2 was not merely delayed.
    ASSERT_TRUE(queue.Start().IsOk());
    queue.OnEvent(Make(3));
    ASSERT_TRUE(recorder.arrived.WaitFor(2));
    queue.Stop(false);
    queue.OnEvent(Make(4));  // open, but nobody delivers it
    EXPECT_EQ(recorder.Ids(), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(recorder.threads.front(), worker);
}

TEST(EventQueue, ReportsTheTwoMisusesWithTheirTexts)
{
    Sync::EventQueue queue;
    Recorder a;
    Recorder b;
    queue.AddListener(&a);
    queue.AddListener(&b);
    // The second registration of a makes the removal below meaningful: if it took out both
    // entries, a would never receive event 7, and if it took out none, a would list it twice.
    queue.AddListener(&a);

    // The queue's own address serves as a pointer that was never registered.
    ErrInfo missing = queue.DelListener(reinterpret_cast<Sync::IEventListener*>(&queue));
    missing.Silent();
    EXPECT_EQ(missing.GetErrorStr(), L"Can`t find listener for delete");
    EXPECT_TRUE(queue.DelListener(&a).IsOk());  // the first of the two entries only

    ASSERT_TRUE(queue.Start().IsOk());
    ErrInfo twice = queue.Start();
    twice.Silent();
    EXPECT_EQ(twice.GetErrorStr(), L"EventQueue already started");
    queue.OnEvent(Make(7));
    ASSERT_TRUE(a.arrived.WaitFor(1));
    ASSERT_TRUE(b.arrived.WaitFor(1));
    queue.Stop(false);
    EXPECT_EQ(a.Ids(), (std::vector<uint32_t>{7}));
    EXPECT_EQ(b.Ids(), (std::vector<uint32_t>{7}));
}

TEST(EventQueue, IdleTimeoutFiresOnlyWithoutTraffic)
{
    Sync::EventQueue queue;
    Recorder recorder;
    queue.AddListener(&recorder);
    // The timeout is far above the traffic's gaps, so that a loaded machine's late wake-ups do not make one.
    queue.SetTimeout(250, Make(99));
    ASSERT_TRUE(queue.Start().IsOk());

    // Steady traffic, an event every 5 ms for 150 ms: never idle for 250 ms.
    for (int i = 0; i < 30; ++i) {
        queue.OnEvent(Make(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto quietFrom = std::chrono::steady_clock::now();
    // 33 arrivals are the 30 traffic events plus three timeouts. The last event went out about 5
    // ms before quietFrom, so three periods take roughly 745 ms, and the 600 ms bound below leaves
    // some slack.
    ASSERT_TRUE(recorder.arrived.WaitFor(33));
    const auto elapsed = std::chrono::steady_clock::now() - quietFrom;
    queue.Stop(false);

    const auto ids = recorder.Ids();
    // A timeout during traffic would push a traffic event past position 30, so both counts would
    // fail. The tail is measured by its real size because a further timeout may arrive before
    // Stop.
    EXPECT_EQ(std::count(ids.begin(), ids.begin() + 30, 99), 0) << "a timeout during traffic";
    EXPECT_EQ(std::count(ids.begin() + 30, ids.end(), 99), static_cast<long>(ids.size() - 30));
    EXPECT_GE(elapsed, std::chrono::milliseconds(600));  // three quiet periods of 250 ms after the last event
}

TEST(EventQueue, AThrowingListenerIsLoggedAndTheOthersGoOn)
{
    struct Thrower : Sync::IEventListener
    {
        void OnEvent(const std::shared_ptr<Sync::Event>& event) override
        {
            if (event->id == 5) {
                throw std::runtime_error("listener broke");
            }
        }
    };
    ProcessLog log;
    Sync::EventQueue queue;
    Thrower thrower;
    Recorder recorder;
    // The thrower is registered ahead of the recorder, so event 5 reaching the recorder shows that
    // the exception did not cut off later listeners, and event 6 shows that the worker survived.
    queue.AddListener(&thrower);
    queue.AddListener(&recorder);
    std::thread::id startedOn;
    queue.SetThreadStartedCallback([&] { startedOn = std::this_thread::get_id(); });
    ASSERT_TRUE(queue.Start().IsOk());
    queue.OnEvent(Make(5));
    queue.OnEvent(Make(6));
    ASSERT_TRUE(recorder.arrived.WaitFor(2));
    // The id has to be taken before Stop, which resets it to the empty id.
    const std::thread::id worker = queue.GetQueueThreadId();
    queue.Stop(false);

    EXPECT_EQ(recorder.Ids(), (std::vector<uint32_t>{5, 6}));
    EXPECT_EQ(startedOn, worker);
    const auto records = log.Containing(L"EventQueue: listener failed on event 5: listener broke");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 0);
}
