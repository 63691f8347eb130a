#pragma once

#include "runtime/statistics/error_state.h"

#include <cstdint>
#include <memory>
#include <string>

// Measures the service process itself: processor load in percent of one processor (current, and
// minimum, average and maximum over a counting period), resident memory and open file descriptors,
// each group formatted as one "STATISTICS:" line. No lock: one owner thread.
class IHardwareComputation
{
public:
    virtual ~IHardwareComputation() = default;

    virtual void Calculate() = 0;
    virtual double CurrentCpu() const = 0;
    virtual double MinCpu() const = 0;
    virtual double AverageCpu() const = 0;
    virtual double MaxCpu() const = 0;
    virtual std::uint32_t CurrentTotalMemory() const = 0;
    virtual std::uint32_t CurrentSharedMemory() const = 0;
    virtual std::uint32_t CurrentPrivateMemory() const = 0;
    virtual std::wstring GetMemoryLogRecord() const = 0;
    virtual void CalculateCPU() = 0;
    virtual void CalculateMem() = 0;
    virtual void ReadHandles() = 0;
    virtual std::wstring GetCpuLogRecord() const = 0;
    // Take GetCpuLogRecord before this to report the period that ends.
    virtual void RestartCounting() = 0;
    virtual std::wstring GetHandlesLogRecord() const = 0;
};

std::shared_ptr<IHardwareComputation> CreateHardwareComputation();

class HardwareComputation : public IHardwareComputation
{
public:
    // Clock ticks of the process, as times() gives them.
    struct ProcessTimes
    {
        std::uint64_t elapsed = 0;
        std::uint64_t user = 0;
        std::uint64_t system = 0;
    };
    static ProcessTimes ReadProcessTimes();

    // Where the figures come from; the defaults read this process.
    struct Source
    {
        std::string procRoot = "/proc";
        std::string pid;  // empty: this process
        ProcessTimes (*times)() = &ReadProcessTimes;
        std::uint32_t pageSize = 0;  // 0: the system's
    };

    HardwareComputation() : HardwareComputation(Source()) {}
    // Calls Init.
    explicit HardwareComputation(Source source);

    void Init();
    // One sample's share in min, max and average; the current value is not changed.
    void CalculateCpuMinMaxAverage(double cpu);

    void Calculate() override;
    double CurrentCpu() const override { return _currentCpu; }
    double MinCpu() const override { return _cpuMin; }
    double AverageCpu() const override { return _cpuAverage; }
    double MaxCpu() const override { return _cpuMax; }
    std::uint32_t CurrentTotalMemory() const override { return _totalMemory; }
    std::uint32_t CurrentSharedMemory() const override { return _sharedMemory; }
    std::uint32_t CurrentPrivateMemory() const override { return _privateMemory; }
    std::wstring GetMemoryLogRecord() const override;
    void CalculateCPU() override;
    void CalculateMem() override;
    void ReadHandles() override;
    std::wstring GetCpuLogRecord() const override;
    void RestartCounting() override;
    std::wstring GetHandlesLogRecord() const override;

    std::uint32_t Handles() const noexcept { return _handles; }
    bool IsOk() const noexcept { return _errorState->IsOk(); }

private:
    void _Report(const char* operation, int line, const std::string& text);

    Source _source;
    std::uint32_t _pageSize = 0;
    std::string _pid;
    std::uint64_t _lastElapsed = 0;
    std::uint64_t _lastSystem = 0;
    std::uint64_t _lastUser = 0;
    double _currentCpu = 0;
    std::uint32_t _totalMemory = 0;
    std::uint32_t _sharedMemory = 0;
    std::uint32_t _privateMemory = 0;
    std::uint32_t _handles = 0;
    double _cpuSum = 0;
    double _cpuMin;
    double _cpuAverage = 0;
    double _cpuMax;
    std::uint32_t _samples = 0;
    std::unique_ptr<ErrorState> _errorState;
};
