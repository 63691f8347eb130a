// src/core/base_brain_ticks.cpp: the brain's errors, statistics and time ticks.
#include "core/base_brain.h"

#include "common/debug_log.h"
#include "common/threads/timer.h"
#include "runtime/statistics/dur_statistic.h"
#include "runtime/statistics/hardware_computation.h"
#include "runtime/statistics/number_cast.h"
#include "runtime/statistics/statistic_collector.h"

#include <chrono>
#include <utility>

namespace Core {

namespace {

// Keeps the brain's error list, publishes its statistics and produces the second, minute and hour
// events. Errors live in a map by code under _errorsMutex, and an event is queued when a code is
// added or removed. OnNewSecondTimer re-arms its own timer, compares the UTC clock with the values
// kept from the last call and queues an event for each unit that changed. The two minute methods
// write figures into the statistic tree, whose nodes InitStatistic adds from the table.
struct StatisticNode
{
    const wchar_t* path;
    const wchar_t* description;
};

// A parent path stands ahead of its children. The paths written by the minute methods below must
// match these rows letter for letter, and the unit is part of the text: event times are in
// milliseconds, mixer times in microseconds.
constexpr StatisticNode kStatisticNodes[] = {
    {L"Core", L"Общая статистика"},
    {L"Core/CPU", L"Загрузка процессора"},
    {L"Core/CPU/min", L"Минимальная (%)"},
    {L"Core/CPU/avg", L"Средняя (%)"},
    {L"Core/CPU/max", L"Максимальная (%)"},
    {L"Core/Memory", L"Память"},
    {L"Core/Memory/shared", L"Разделяемая (kB)"},
    {L"Core/Memory/private", L"Приватная (kB)"},
    {L"Core/Memory/total", L"Общая (kB)"},
    {L"Core/EventProcessingTime", L"Очередь событий"},
    {L"Core/EventProcessingTime/steps", L"Количество событий"},
    {L"Core/EventProcessingTime/max", L"Максимальная длительность обработки события (мс)"},
    {L"Core/EventProcessingTime/avg", L"Средняя длительность обработки события (мс)"},
    {L"Core/EventProcessingTime/min", L"Минимальная длительность обработки события (мс)"},
    {L"Core/EventProcessingTime/ratio", L"Загрузка (%)"},
    {L"RtpMixer", L"Статистика микшера"},
    {L"RtpMixer/TotalTime", L"Общее время работы"},
    {L"RtpMixer/TotalTime/steps", L"Количество циклов обработки"},
    {L"RtpMixer/TotalTime/max", L"Максимальная длительность обработки (мкс)"},
    {L"RtpMixer/TotalTime/avg", L"Средняя длительность обработки (мкс)"},
    {L"RtpMixer/TotalTime/min", L"Минимальная длительность обработки (мкс)"},
    {L"RtpMixer/TotalTime/sum", L"Общее время работы (мкс)"},
    {L"RtpMixer/TotalTime/whole", L"Общее время измерения (мкс)"},
    {L"RtpMixer/TotalTime/ratio", L"Загрузка (%)"},
    {L"RtpMixer/RtpXchgTime", L"Прием-передача с обработкой аудио"},
    {L"RtpMixer/RtpXchgTime/steps", L"Количество циклов обработки"},
    {L"RtpMixer/RtpXchgTime/max", L"Максимальная длительность обработки (мкс)"},
    {L"RtpMixer/RtpXchgTime/avg", L"Средняя длительность обработки (мкс)"},
    {L"RtpMixer/RtpXchgTime/min", L"Минимальная длительность обработки (мкс)"},
    {L"RtpMixer/RtpXchgTime/ratio", L"Загрузка (%)"},
    {L"RtpMixer/MixingTime", L"Время микширования"},
    {L"RtpMixer/MixingTime/steps", L"Количество циклов обработки"},
    {L"RtpMixer/MixingTime/max", L"Максимальная длительность обработки (мкс)"},
    {L"RtpMixer/MixingTime/avg", L"Средняя длительность обработки (мкс)"},
    {L"RtpMixer/MixingTime/min", L"Минимальная длительность обработки (мкс)"},
    {L"RtpMixer/MixingTime/ratio", L"Загрузка (%)"},
    {L"RtpMixer/WaitTime", L"Время ожидания"},
    {L"RtpMixer/WaitTime/steps", L"Количество циклов обработки"},
    {L"RtpMixer/WaitTime/max", L"Максимальная длительность ожидания (мкс)"},
    {L"RtpMixer/WaitTime/avg", L"Средняя длительность ожидания (мкс)"},
    {L"RtpMixer/WaitTime/min", L"Минимальная длительность ожидания (мкс)"},
    {L"RtpMixer/WaitTime/ratio", L"Загрузка (%)"},
};

}  // namespace

// emplace does not overwrite, so the first text for a code stays until RemoveError. After
// SetError(7, first), a call of SetError(7, second) returns false, keeps the first text and queues
// no event.
bool BaseBrain::SetError(uint32_t code, const std::wstring& text)
{
    {
        std::lock_guard lock(_errorsMutex);
        if (!_errors.emplace(code, text).second) {
            return false;
        }
    }
    // The lock is released first, so _errorsMutex is not held while the event is queued.
    FireAsyncEvent(std::make_shared<Sync::ErrorDetectedEvent>(code, text));
    return true;
}

bool BaseBrain::RemoveError(uint32_t code)
{
    {
        std::lock_guard lock(_errorsMutex);
        if (_errors.erase(code) == 0) {
            return false;
        }
    }
    FireAsyncEvent(std::make_shared<Sync::ErrorFixedEvent>(code));
    return true;
}

// Leaves _errors alone: the text does not show up in GetErrorList, and repeated calls with one
// code each queue an event.
void BaseBrain::NotifyAboutError(uint32_t code, const std::wstring& text)
{
    FireAsyncEvent(std::make_shared<Sync::ErrorNotifyEvent>(code, text));
}

std::map<uint32_t, std::wstring> BaseBrain::GetErrorList() const
{
    std::lock_guard lock(_errorsMutex);
    return _errors;
}

void BaseBrain::InitStatistic()
{
    for (const StatisticNode& node : kStatisticNodes) {
        _statisticCollector->AddNode(node.path, std::wstring(node.description));
    }
}

void BaseBrain::OnNewSecondTimer()
{
    int64_t nowMs = _seams.wallClockMs ? _seams.wallClockMs()
                                       : std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count();
    // A clock before 1970 would turn into a huge number in the unsigned cast below, so it is taken
    // as 0.
    nowMs = std::max<int64_t>(nowMs, 0);
    const uint64_t s = static_cast<uint64_t>(nowMs) / 1000;
    // At nowMs 1234, s is 1 and the wait is 2000 - 1234 = 766 ms, which aims the next call at the
    // start of a second rather than a fixed 1000 ms away.
    const int64_t toNextSecond = static_cast<int64_t>((s + 1) * 1000) - nowMs;
    // Arming comes before the early return below, so the first call also keeps the ticks going.
    // The floor of 10 ms matters near the boundary: at nowMs 1995 the wait of 5 becomes 10.
    _ArmSecondTimer(static_cast<unsigned>(std::max<int64_t>(toNextSecond, 10)));

    // At nowMs 3723000, s is 3723, which gives second 3, minute 2 and hour 1.
    const uint64_t second = s % 60;
    const uint64_t minute = (s / 60) % 60;
    const uint64_t hour = (static_cast<uint64_t>(nowMs) / 3600000) % 24;
    std::vector<std::shared_ptr<Sync::Event>> events;
    {
        std::lock_guard lock(_tickMutex);
        // The first call only records the clock; without this, starting up could pass for a change
        // of second, minute or hour.
        if (!_clockKnown) {
            _clockKnown = true;
            _lastSecond = second;
            _lastMinute = minute;
            _lastHour = hour;
            return;
        }
        const bool fire = !_info.disable_time_events;
        // Testing for inequality makes the wrap from 59 to 0 count, and a clock set back too.
        // Missed seconds are not made up: going from 58 to 1 gives one second event and one minute
        // event.
        if (second != _lastSecond) {
            _lastSecond = second;
            if (fire) {
                events.push_back(std::make_shared<Sync::NewSecondEvent>(static_cast<uint32_t>(minute),
                                                                        static_cast<uint32_t>(second)));
            }
        }
        if (minute != _lastMinute) {
            _lastMinute = minute;
            if (fire) {
                events.push_back(std::make_shared<Sync::NewMinuteEvent>(static_cast<uint32_t>(minute)));
            }
        }
        if (hour != _lastHour) {
            _lastHour = hour;
            if (fire) {
                events.push_back(std::make_shared<Sync::NewHourEvent>(static_cast<uint32_t>(hour)));
            }
        }
    }
    for (const auto& event : events) {
        FireAsyncEvent(event);
    }
}

void BaseBrain::_ArmSecondTimer(unsigned ms)
{
    if (_seams.armSecondTimer) {
        _seams.armSecondTimer(ms);
    } else {
        _secondTimer->StartTimer(ms);
    }
}

// The figure of a node sits in its val member; the changed flag is raised on every write, even if
// the value is the same.
template <typename T> void BaseBrain::_SetStatisticValue(const wchar_t* path, T value)
{
    _statisticCollector->tree.At(path, L'/')[L"val"] = value;
    _statisticCollector->changed = true;
}

void BaseBrain::_OnMinuteEventStatistics()
{
    const DurStatData data = _eventStatistic->GetStatData(true);
    _SetStatisticValue(L"Core/EventProcessingTime/steps", static_cast<int>(data.steps));
    _SetStatisticValue(L"Core/EventProcessingTime/max", static_cast<long>(data.max));
    _SetStatisticValue(L"Core/EventProcessingTime/avg", static_cast<long>(data.avg));
    _SetStatisticValue(L"Core/EventProcessingTime/min", static_cast<long>(data.min));
    _SetStatisticValue(L"Core/EventProcessingTime/ratio",
                       statistics::TruncateToInt<unsigned int>(data.ratio * 100));
    data.ToLog();
}

void BaseBrain::_OnMinuteHardwareStatistics()
{
    if (_log) {
        _log->LogRecord(_hardware->GetCpuLogRecord());
    }
    _SetStatisticValue(L"Core/CPU/min", statistics::TruncateToInt<unsigned int>(_hardware->MinCpu()));
    _SetStatisticValue(L"Core/CPU/avg", statistics::TruncateToInt<unsigned int>(_hardware->AverageCpu()));
    _SetStatisticValue(L"Core/CPU/max", statistics::TruncateToInt<unsigned int>(_hardware->MaxCpu()));
    // The CPU record and the three CPU values are taken before the counting restarts, so they
    // describe the interval that ends here.
    _hardware->RestartCounting();
    // Memory and handles are sampled before their log records and values are read. Without a log
    // the sampling still runs, because the tree needs the memory figures.
    _hardware->CalculateMem();
    _hardware->ReadHandles();
    if (_log) {
        _log->LogRecord(_hardware->GetMemoryLogRecord());
        _log->LogRecord(_hardware->GetHandlesLogRecord());
    }
    _SetStatisticValue(L"Core/Memory/shared", _hardware->CurrentSharedMemory());
    _SetStatisticValue(L"Core/Memory/private", _hardware->CurrentPrivateMemory());
    _SetStatisticValue(L"Core/Memory/total", _hardware->CurrentTotalMemory());
}

}  // namespace Core
