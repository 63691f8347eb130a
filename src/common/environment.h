#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class IDebugLog;
class IStackTraceLogger;
namespace cmn {
class IUsageCounterManager;
}

// The one environment object of the process: working path, process log, crash logger, usage counters.
// Reached only through an Environment handle.
class IEnvironment
{
public:
    virtual ~IEnvironment() = default;

    virtual std::shared_ptr<IDebugLog> DebugLog() = 0;
    virtual std::shared_ptr<IStackTraceLogger> StackTraceLogger() = 0;
    virtual std::shared_ptr<cmn::IUsageCounterManager> UsageCounterManager() = 0;
    virtual const std::wstring& GetWorkingPath() const = 0;

    // Builds the environment object; a null path means the executable's folder. Throws on failure.
    static IEnvironment* Create(const wchar_t* workingPath);
};

// Counted handle of the process environment. The environment is created by the first operator-> and
// lives while any handle lives and until Finalize; code that logs makes a local handle.
class Environment
{
public:
    Environment();
    Environment(const Environment& other);
    Environment& operator=(const Environment& other);
    ~Environment();

    // Never null once creation succeeded; the pointer stays valid while this handle lives.
    IEnvironment* operator->() const { return Get(); }
    static IEnvironment* Get();

    // Creates the environment with the given working path unless one exists; true when it created it.
    static bool InitWithWorkingPath(const wchar_t* path);

    // Drops the permanent reference: the environment dies now, or with the last live handle.
    static void Finalize();

    // Changes whenever an environment object is created or let go: what a caller took from the
    // environment while holding a handle stays the environment's own as long as the stamp stays the same.
    static uint64_t GetStamp() { return _stamp.load(std::memory_order_acquire); }

private:
    static void _Detach(void* doomed);
    static IEnvironment* _GetOrCreate(const wchar_t* path, bool* created);

    static IEnvironment* _ShPtEnvironment;
    static inline std::atomic<uint64_t> _stamp{0};
};
