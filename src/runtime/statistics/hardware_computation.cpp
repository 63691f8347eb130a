/*
 * Samples processor time, resident memory and open descriptors of one process and formats them as
 * log lines. Init fixes the process id, the page size and the first tick baseline; CalculateCPU
 * then measures from the previous sample and feeds the period's minimum, maximum and average.
 * CalculateMem and ReadHandles read below procRoot and replace their figures only after a
 * successful read, so a failure leaves the previous ones in place. Failures go through one shared
 * ErrorState, which thins out repeats.
 */
#include "runtime/statistics/hardware_computation.h"

#include "common/text/string_format.h"
#include "common/text/text_convert.h"

#include <sys/times.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>
#include <system_error>
#include <vector>

namespace {

// Larger than a real load, so the first sample of a period becomes its minimum.
constexpr double kCpuMinStart = std::numeric_limits<double>::max();
// The smallest positive normal double, not 0: a period of idle samples keeps this as its maximum.
constexpr double kCpuMaxStart = std::numeric_limits<double>::min();

// A field of decimal digits only, within 64 bits.
bool ParseCount(const std::string& field, std::uint64_t& out)
{
    const char* end = field.data() + field.size();
    auto [stop, error] = std::from_chars(field.data(), end, out);
    // from_chars stops at the first character that is not a digit, so the end check refuses "12a";
    // an empty field already comes back as an error.
    return error == std::errc() && stop == end;
}

// pages * page size / 1024, saturated to 32 bits.
std::uint32_t Kilobytes(std::uint64_t pages, std::uint32_t pageSize)
{
    std::uint64_t bytes = 0;
    // 2560 pages of 4096 bytes are 10485760 bytes, which gives 10240 kB. The product is checked
    // first, since a wrapped one could pass as a small figure.
    if (__builtin_mul_overflow(pages, std::uint64_t{pageSize}, &bytes) ||
        bytes / 1024 > std::numeric_limits<std::uint32_t>::max()) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(bytes / 1024);
}

}  // namespace

HardwareComputation::ProcessTimes HardwareComputation::ReadProcessTimes()
{
    tms process{};
    const clock_t elapsed = times(&process);
    ProcessTimes result;
    // A negative result, such as the -1 times() returns on failure, becomes 0 instead of a huge
    // unsigned number; CalculateCPU then sees no progress and keeps its last load.
    result.elapsed = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
    result.user = process.tms_utime < 0 ? 0 : static_cast<std::uint64_t>(process.tms_utime);
    result.system = process.tms_stime < 0 ? 0 : static_cast<std::uint64_t>(process.tms_stime);
    return result;
}

std::shared_ptr<IHardwareComputation> CreateHardwareComputation()
{
    return std::make_shared<HardwareComputation>();
}

HardwareComputation::HardwareComputation(Source source)
    : _source(std::move(source)), _cpuMin(kCpuMinStart), _cpuMax(kCpuMaxStart),
      _errorState(std::make_unique<ErrorState>(L"HardwareComputation: "))
{
    Init();
}

void HardwareComputation::Init()
{
    _pid = _source.pid.empty() ? std::to_string(getpid()) : _source.pid;
    if (_source.pageSize != 0) {
        _pageSize = _source.pageSize;
    } else {
        const long pageSize = sysconf(_SC_PAGESIZE);
        _pageSize = pageSize > 0 ? static_cast<std::uint32_t>(pageSize) : 4096;
    }
    // The first CalculateCPU measures from this point, not from the start of the process.
    const ProcessTimes baseline = _source.times();
    _lastElapsed = baseline.elapsed;
    _lastUser = baseline.user;
    _lastSystem = baseline.system;
}

void HardwareComputation::CalculateCPU()
{
    const ProcessTimes now = _source.times();
    // With elapsed 1000 to 1100, user 200 to 230 and system 50 to 70, busy is 50 of 100 ticks, so
    // 50 %. Several running threads can take it above 100. The guard prevents a division by zero
    // and unsigned wrap; when it fails, the previous load is sampled again.
    if (now.elapsed > _lastElapsed && now.system >= _lastSystem && now.user >= _lastUser) {
        const double busy = static_cast<double>((now.system - _lastSystem) + (now.user - _lastUser));
        _currentCpu = busy / static_cast<double>(now.elapsed - _lastElapsed) * 100.0;
    }
    // The baseline moves even when the sample was refused, so the next one starts from fresh
    // counters.
    _lastElapsed = now.elapsed;
    _lastSystem = now.system;
    _lastUser = now.user;
    CalculateCpuMinMaxAverage(_currentCpu);
}

void HardwareComputation::CalculateCpuMinMaxAverage(double cpu)
{
    ++_samples;
    _cpuMin = std::min(cpu, _cpuMin);
    _cpuMax = std::max(cpu, _cpuMax);
    _cpuSum += cpu;
    _cpuAverage = _cpuSum / _samples;
}

void HardwareComputation::RestartCounting()
{
    // The current load and the average are kept. Until the next sample, MinCpu and MaxCpu return
    // the start values while AverageCpu still describes the period that ended.
    _samples = 0;
    _cpuSum = 0;
    _cpuMin = kCpuMinStart;
    _cpuMax = kCpuMaxStart;
}

void HardwareComputation::Calculate()
{
    // Descriptors are not part of this; ReadHandles has to be called separately.
    CalculateCPU();
    CalculateMem();
}

void HardwareComputation::_Report(const char* operation, int line, const std::string& text)
{
    ErrInfo err(operation, __FILE__, line);
    err.StrError(text);
    _errorState->SetState(err);
}

void HardwareComputation::CalculateMem()
{
    const std::string path = _source.procRoot + "/" + _pid + "/statm";
    std::ifstream file(path);
    if (!file) {
        _Report("CalculateMem", __LINE__, "Error reading file: " + path);
        return;
    }
    std::string line;
    std::getline(file, line);
    std::istringstream fields(line);
    std::vector<std::string> values;
    // The leading statm fields are total size, resident and shared, counted in pages. The first is
    // read but not used.
    for (std::string field; values.size() < 3 && fields >> field;) {
        values.push_back(field);
    }
    std::uint64_t resident = 0;
    std::uint64_t shared = 0;
    // Outside data: a field that is not a count is refused like a short line, keeping the figures.
    if (values.size() < 2 || !ParseCount(values[1], resident) ||
        (values.size() > 2 && !ParseCount(values[2], shared))) {
        _Report("CalculateMem", __LINE__, "Error parsing file: " + path);
        return;
    }
    _totalMemory = Kilobytes(resident, _pageSize);
    // With just two fields, shared and private keep their earlier figures. Otherwise 10240 kB
    // resident and 4096 kB shared leave 6144 kB private, and a shared figure above the resident
    // one gives 0.
    if (values.size() > 2) {
        _sharedMemory = Kilobytes(shared, _pageSize);
        _privateMemory = _totalMemory > _sharedMemory ? _totalMemory - _sharedMemory : 0;
    }
}

void HardwareComputation::ReadHandles()
{
    const std::string path = _source.procRoot + "/" + _pid + "/fd";
    std::error_code error;
    std::filesystem::directory_iterator entries(path, error);
    std::uint32_t count = 0;
    // A failed open or increment sets error and ends the loop, so it is tested again afterwards
    // and a partial count is dropped. When a process reads its own folder, the descriptor opened
    // for the listing is counted too.
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        ++count;
    }
    if (error) {
        _Report("ReadHandles", __LINE__, "Error reading folder: " + path);
        return;
    }
    _handles = count;
}

std::wstring HardwareComputation::GetCpuLogRecord() const
{
    // Before the first sample of a period the extremes are still start values and must not be
    // printed.
    if (_samples == 0) {
        return L"STATISTICS: CPU: NOT READY";
    }
    std::wostringstream out;
    out << std::fixed << std::setprecision(1);
    out << L"STATISTICS: CPU: avg = " << _cpuAverage << L" %, min = " << _cpuMin << L" %, max = " << _cpuMax
        << L" %";
    return out.str();
}

std::wstring HardwareComputation::GetMemoryLogRecord() const
{
    return wstring_format(L"STATISTICS: Memory: total = %u kB, shared = %u kB, private = %u kB", _totalMemory,
                          _sharedMemory, _privateMemory);
}

std::wstring HardwareComputation::GetHandlesLogRecord() const
{
    return L"STATISTICS: PID " + text::UTF8_UTF16(_pid) + L" Handles: " + wstring_format(L"%u", _handles);
}
