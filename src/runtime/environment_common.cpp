#include "common/debug_log.h"
#include "common/environment.h"
#include "runtime/process_paths.h"

namespace {

// The process environment: working path and process log. The crash logger and the usage counters
// are not built yet and stay empty.
class EnvironmentCommon final : public IEnvironment
{
public:
    explicit EnvironmentCommon(const wchar_t* workingPath)
        : _workingPath(workingPath ? std::wstring(workingPath) : runtime_impl::ExecutableFolder())
    {
        _debugLog = IDebugLog::Create(nullptr, workingPath);
    }

    ~EnvironmentCommon() override
    {
        _stackTraceLogger.reset();
        _usageCounterManager.reset();
        _debugLog.reset();
    }

    std::shared_ptr<IDebugLog> DebugLog() override { return _debugLog; }
    std::shared_ptr<IStackTraceLogger> StackTraceLogger() override { return _stackTraceLogger; }
    std::shared_ptr<cmn::IUsageCounterManager> UsageCounterManager() override { return _usageCounterManager; }
    const std::wstring& GetWorkingPath() const override { return _workingPath; }

private:
    std::shared_ptr<IDebugLog> _debugLog;
    std::shared_ptr<IStackTraceLogger> _stackTraceLogger;
    std::shared_ptr<cmn::IUsageCounterManager> _usageCounterManager;
    std::wstring _workingPath;
};

}  // namespace

IEnvironment* IEnvironment::Create(const wchar_t* workingPath)
{
    return new EnvironmentCommon(workingPath);
}
