/*
 * Builds the process-wide services in order of dependency and takes them down in reverse, through
 * one teardown shared by the destructor and a failed constructor. The debug log comes first
 * because the usage counters and the crash logger are handed it. The service getters return shared
 * pointers, so a caller's copy can keep a service alive after the environment is gone.
 */
#include "common/debug_log.h"
#include "common/environment.h"
#include "common/fs/module_name.h"
#include "common/fs/paths.h"
#include "runtime/signals.h"
#include "runtime/stack_trace_logger.h"
#include "runtime/usage_counters.h"

namespace {

// The process environment: working path, process log, usage counters, signal table and crash logger.
// Nothing here may take an Environment handle while it is being built: the handle's lock is held.
class EnvironmentCommon final : public IEnvironment
{
public:
    explicit EnvironmentCommon(const wchar_t* workingPath)
    {
        // A null path falls back to the folder of the running module, while the log's Create below
        // still receives the null itself.
        _workingPath = workingPath ? std::wstring(workingPath)
                                   : fs::GetFileParentPathW(fs::GetRunningModuleNameW(true, false));
        try {
            _debugLog = IDebugLog::Create(nullptr, workingPath);
            _usageCounterManager = cmn::CreateUsageCounterManager(_debugLog);
            os::impl::signals_cpp_startup();
            _stackTraceLogger = IStackTraceLogger::Create();
            _stackTraceLogger->Init();
            StackTraceLogger::SetCrashLog(_debugLog.get());
        } catch (...) {
            // The destructor does not run for an object whose constructor threw, so the signal
            // set-up and the crash log pointer have to be undone here.
            _TearDown();
            throw;
        }
    }

    ~EnvironmentCommon() override { _TearDown(); }

    std::shared_ptr<IDebugLog> DebugLog() override { return _debugLog; }
    std::shared_ptr<IStackTraceLogger> StackTraceLogger() override { return _stackTraceLogger; }
    std::shared_ptr<cmn::IUsageCounterManager> UsageCounterManager() override { return _usageCounterManager; }
    const std::wstring& GetWorkingPath() const override { return _workingPath; }

private:
    void _TearDown()
    {
        // The crash logger was given a raw pointer that owns nothing, so it is cleared before the
        // log can be released below.
        StackTraceLogger::SetCrashLog(nullptr);
        _stackTraceLogger.reset();
        os::impl::signals_cpp_cleanup();
        _usageCounterManager.reset();
        _debugLog.reset();
        _workingPath.clear();
    }

    std::shared_ptr<IDebugLog> _debugLog;
    std::shared_ptr<IStackTraceLogger> _stackTraceLogger;
    std::shared_ptr<cmn::IUsageCounterManager> _usageCounterManager;
    std::wstring _workingPath;
};

}  // namespace

// The caller owns the returned object, and an exception from the constructor passes through to it.
IEnvironment* IEnvironment::Create(const wchar_t* workingPath)
{
    return new EnvironmentCommon(workingPath);
}
