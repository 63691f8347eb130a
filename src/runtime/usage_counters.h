#pragma once

#include "common/usage_counter_manager.h"

#include <ctime>
#include <functional>
#include <memory>

class IDebugLog;

namespace cmn {

// The manager that the environment creates; its reporting thread starts here. With a log given it
// writes there; without one it takes the process log when it first needs it.
std::shared_ptr<IUsageCounterManager> CreateUsageCounterManager(std::shared_ptr<IDebugLog> log = nullptr);

namespace impl {
// The same with the wall clock (seconds) and the wake-up period replaced, so that a minute can pass
// quickly.
std::shared_ptr<IUsageCounterManager>
CreateUsageCounterManager(std::shared_ptr<IDebugLog> log, std::function<time_t()> clock, unsigned periodMs);
}  // namespace impl

}  // namespace cmn
