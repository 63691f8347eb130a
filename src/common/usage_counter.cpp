#include "common/usage_counter.h"

#include "common/environment.h"

namespace cmn::impl {

namespace {

// The manager a thread took last and the environment stamp it belongs to. Held weakly: the environment
// owns the manager, and a cache must not keep it alive once the environment has let it go.
struct ThreadManagerCache
{
    ~ThreadManagerCache() { gone = true; }

    uint64_t stamp = 0;
    std::weak_ptr<IUsageCounterManager> manager;
    // Objects counted by this thread after its cache was destroyed (in a destructor run at thread or
    // process exit) go through a handle every time.
    static thread_local inline bool gone = false;
};

thread_local ThreadManagerCache threadCache;

}  // namespace

std::shared_ptr<IUsageCounterManager> CurrentUsageCounterManager()
{
    const bool cached = !ThreadManagerCache::gone;
    if (cached && threadCache.stamp == Environment::GetStamp()) {
        if (auto manager = threadCache.manager.lock()) {
            return manager;
        }
    }
    Environment environment;
    auto manager = environment->UsageCounterManager();
    // While this handle lives, the environment it reached stays the current one, and so does the stamp.
    if (cached) {
        threadCache.stamp = Environment::GetStamp();
        threadCache.manager = manager;
    }
    return manager;
}

}  // namespace cmn::impl
