/*
 * Drives a brain with a settable clock and checks what its ticks, error list and statistics
 * produce. The tick tests set the time, call the timer handler by hand, drain the queue and then
 * compare the armed delay and the events fired. Handlers run on the brain thread, so their results
 * are read only after a drain. The last test queues time events itself and inspects a copy of the
 * statistics tree taken on the brain thread.
 */
#include "common/text/text_convert.h"
#include "core_test_support.h"
#include "runtime/statistics/statistic_collector.h"

#include <gtest/gtest.h>

#include <string>

using namespace core_test;

namespace {

// Milliseconds since 1970 of a UTC time on 2023-11-14.
constexpr int64_t At(int hour, int minute, int second, int ms)
{
    constexpr int64_t kDay = 1699920000000;  // 2023-11-14 00:00:00 UTC
    // At(12, 34, 59, 700) is 754 minutes, then 45299 seconds, so 45299700 ms are added to the
    // start of the day.
    return kDay + ((hour * 60 + minute) * 60 + second) * 1000LL + ms;
}

// Records the time events a brain fires, as text.
struct TimeEvents
{
    // The handlers capture this, so the object must stay in place while the brain fires events.
    // Numbers are written without padding: 12:35:00 gives "second 35:0".
    explicit TimeEvents(Core::BaseBrain& brain)
    {
        brain.AddEventHandler(Sync::kNewSecondEventId, [this](const Sync::Event& e) {
            const auto& s = static_cast<const Sync::NewSecondEvent&>(e);
            seen.push_back("second " + std::to_string(s.minute) + ":" + std::to_string(s.second));
        });
        brain.AddEventHandler(Sync::kNewMinuteEventId, [this](const Sync::Event& e) {
            seen.push_back("minute " + std::to_string(static_cast<const Sync::NewMinuteEvent&>(e).minute));
        });
        brain.AddEventHandler(Sync::kNewHourEventId, [this](const Sync::Event& e) {
            seen.push_back("hour " + std::to_string(static_cast<const Sync::NewHourEvent&>(e).hour));
        });
    }
    std::vector<std::string> seen;  // written on the brain thread; read after a drain
};

}  // namespace

TEST(BrainTicks, ReArmForTheNextWholeSecondAndFireOnChangedFields)
{
    // The delay is the rest of the current second, but at least 10 ms: 700 ms gives 300, 999 ms
    // gives 10. Events come from comparing minute:second, minute and hour with the tick before.
    // Going from 13:00:00 back to 12:00:00 changes just the hour, so only "hour 12" fires.
    const struct
    {
        int64_t now;
        unsigned delay;
        std::vector<std::string> events;
    } ticks[] = {
        {At(12, 34, 59, 700), 300, {}},  // the first tick only learns the clock
        {At(12, 35, 0, 5), 995, {"second 35:0", "minute 35"}},
        {At(12, 35, 0, 500), 500, {}},
        {At(12, 35, 3, 0), 1000, {"second 35:3"}},  // late by seconds: one event
        {At(12, 59, 59, 989), 11, {"second 59:59", "minute 59"}},
        {At(13, 0, 0, 0), 1000, {"second 0:0", "minute 0", "hour 13"}},
        {At(13, 0, 0, 990), 10, {}},
        {At(13, 0, 0, 999), 10, {}},           // 1 ms before the second: never below 10 ms
        {At(12, 0, 0, 0), 1000, {"hour 12"}},  // a step back fires the new values
    };
    BrainRig rig;
    ASSERT_TRUE(rig.brain->Init().IsOk());
    // Handlers go in between Init and Start, because Start already runs a tick whose events must
    // be seen.
    TimeEvents events(*rig.brain);
    rig.SetNow(ticks[0].now);
    ASSERT_TRUE(rig.brain->Start().IsOk());  // Start runs the first tick
    for (size_t i = 0; i < std::size(ticks); ++i) {
        if (i > 0) {
            rig.SetNow(ticks[i].now);
            rig.brain->OnNewSecondTimer();
        }
        // Events are queued, so the drain has to come before the comparison; clearing afterwards
        // leaves each row with its own events only.
        rig.Drain();
        EXPECT_EQ(rig.armed.back(), ticks[i].delay) << "tick " << i;
        EXPECT_EQ(events.seen, ticks[i].events) << "tick " << i;
        events.seen.clear();
    }
}

TEST(BrainTicks, SuppressedTimeEventsFireNothing)
{
    BrainRig rig([](Core::BaseBrainInfo& info, Core::BaseBrainSeams&) { info.disable_time_events = true; });
    ASSERT_TRUE(rig.brain->Init().IsOk());
    TimeEvents events(*rig.brain);
    rig.SetNow(At(10, 59, 59, 0));
    ASSERT_TRUE(rig.brain->Start().IsOk());
    // Both steps change the minute and the second, and the first also the hour, so each would fire
    // events if they were not suppressed.
    for (int64_t now : {At(11, 0, 0, 0), At(11, 1, 1, 0)}) {
        rig.SetNow(now);
        rig.brain->OnNewSecondTimer();
    }
    rig.Drain();
    EXPECT_TRUE(events.seen.empty());
    // The timer is still re-armed: once by Start and once per call, each on a whole second and so
    // with the full 1000 ms.
    EXPECT_EQ(rig.armed, (std::vector<unsigned>{1000, 1000, 1000}));
}

TEST(BrainErrors, ListEachCodeOnceAndQueueOneEventPerChange)
{
    BrainRig rig;
    rig.InitAndStart();
    std::vector<std::string> seen;
    rig.brain->AddEventHandler(Sync::kErrorDetectedEventId, [&](const Sync::Event& e) {
        const auto& error = static_cast<const Sync::ErrorDetectedEvent&>(e);
        seen.push_back("detected " + std::to_string(error.code) + " " + text::UTF16_UTF8(error.text));
    });
    rig.brain->AddEventHandler(Sync::kErrorFixedEventId, [&](const Sync::Event& e) {
        seen.push_back("fixed " + std::to_string(static_cast<const Sync::ErrorFixedEvent&>(e).code));
    });
    rig.brain->AddEventHandler(Sync::kErrorNotifyEventId, [&](const Sync::Event& e) {
        const auto& error = static_cast<const Sync::ErrorNotifyEvent&>(e);
        seen.push_back("notify " + std::to_string(error.code) + " " + text::UTF16_UTF8(error.text));
    });

    EXPECT_TRUE(rig.brain->SetError(5, L"a"));
    // A code already in the list is refused and keeps its first text, so "a" stays and no second
    // event is queued.
    EXPECT_FALSE(rig.brain->SetError(5, L"b"));
    EXPECT_EQ(rig.brain->GetErrorList(), (std::map<uint32_t, std::wstring>{{5, L"a"}}));
    // Queues an event without entering the list, which is why the list is empty once code 5 is
    // removed.
    rig.brain->NotifyAboutError(6, L"passing");
    EXPECT_TRUE(rig.brain->RemoveError(5));
    EXPECT_FALSE(rig.brain->RemoveError(5));
    rig.Drain();
    EXPECT_TRUE(rig.brain->GetErrorList().empty());
    // Five calls give three events, in call order; the refused ones leave no trace.
    EXPECT_EQ(seen, (std::vector<std::string>{"detected 5 a", "notify 6 passing", "fixed 5"}));
}

TEST(BrainStatistics, TheTreeHasTheNamedNodesAndTheMinuteFillsTheCoreValues)
{
    BrainRig rig;
    rig.InitAndStart();
    // Has to exist before the minute event, whose handling writes the statistics line counted at
    // the end.
    ProcessLog log;
    // The second event goes first, so at least one processed event is on record when the minute
    // fills the values.
    rig.brain->FireAsyncEvent(std::make_shared<Sync::NewSecondEvent>(0, 1));
    rig.brain->FireAsyncEvent(std::make_shared<Sync::NewMinuteEvent>(1));
    JSON::Value tree;
    // The job is queued behind both events, so the copy shows the tree after the minute was
    // handled.
    rig.brain->DoVoidFuncSync([&] { tree = rig.brain->GetStatisticCollector()->tree; });

    const struct
    {
        const wchar_t* path;
        const wchar_t* name;
    } nodes[] = {
        {L"Core", L"Общая статистика"},
        {L"Core/CPU/avg", L"Средняя (%)"},
        {L"Core/EventProcessingTime/max", L"Максимальная длительность обработки события (мс)"},
        {L"RtpMixer/RtpXchgTime", L"Прием-передача с обработкой аудио"},
        {L"RtpMixer/WaitTime/min", L"Минимальная длительность ожидания (мкс)"},
    };
    for (const auto& node : nodes) {
        const JSON::Value* found = tree.FindMultiKey(node.path, L'/');
        ASSERT_NE(found, nullptr) << text::UTF16_UTF8(node.path);
        EXPECT_EQ(found->TryGet<std::wstring>(L"name", L""), node.name);
    }
    const JSON::Value* steps = tree.FindMultiKey(L"Core/EventProcessingTime/steps/val", L'/');
    ASSERT_NE(steps, nullptr);
    EXPECT_GE(static_cast<int>(*steps), 1);  // at least the new-second event
    const JSON::Value* total = tree.FindMultiKey(L"Core/Memory/total/val", L'/');
    ASSERT_NE(total, nullptr);
    EXPECT_GT(static_cast<unsigned>(*total), 0u);
    // Only presence is checked, as the load depends on the machine.
    EXPECT_NE(tree.FindMultiKey(L"Core/CPU/max/val", L'/'), nullptr);
    // The minute event fills the core values only; the mixer nodes have names but no values here.
    EXPECT_EQ(tree.FindMultiKey(L"RtpMixer/TotalTime/steps/val", L'/'), nullptr);
    EXPECT_EQ(log.Containing(L"STATISTICS: BrainEvents (ms)").size(), 1u);
}
