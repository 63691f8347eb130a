/*
 * Holds the one environment object behind counted handles. Handles and Finalize give up references
 * through env_mutex, and the release that reports success deletes the object that _Detach took
 * out. Creation waits until _GetOrCreate first finds no object, so InitWithWorkingPath has to run
 * before any Get for its path to count.
 */
#include "common/environment.h"

#include "common/threads/singleton_mutex_allocator.h"

#include <mutex>
#include <utility>

namespace {

constinit SingletonMutexAllocator env_mutex;

}  // namespace

IEnvironment* Environment::_ShPtEnvironment = nullptr;

void Environment::_Detach(void* doomed)
{
    *static_cast<IEnvironment**>(doomed) = std::exchange(_ShPtEnvironment, nullptr);
    _stamp.fetch_add(1, std::memory_order_acq_rel);
}

Environment::Environment()
{
    env_mutex.EnsureAllocatedMutex(true);
}

Environment::Environment(const Environment&)
{
    env_mutex.EnsureAllocatedMutex(true);
}

Environment& Environment::operator=(const Environment&)
{
    return *this;
}

Environment::~Environment()
{
    // The object is detached while no handle can appear, then destroyed outside the allocator's lock,
    // because its teardown may log and so make handles of its own.
    IEnvironment* doomed = nullptr;
    if (env_mutex.ReleaseMutex(&Environment::_Detach, &doomed))
        delete doomed;
}

IEnvironment* Environment::_GetOrCreate(const wchar_t* path, bool* created)
{
    // Declared before the lock, so it is destroyed after the unlock and keeps the mutex allocated
    // throughout the call.
    Environment temporary;
    std::lock_guard lock(*env_mutex.GetMutex());
    if (!_ShPtEnvironment) {
        // If Create throws, pointer and stamp are unchanged and the next call tries again.
        _ShPtEnvironment = IEnvironment::Create(path);
        _stamp.fetch_add(1, std::memory_order_acq_rel);
        if (created)
            *created = true;
    }
    return _ShPtEnvironment;
}

IEnvironment* Environment::Get()
{
    return _GetOrCreate(nullptr, nullptr);
}

bool Environment::InitWithWorkingPath(const wchar_t* path)
{
    bool created = false;
    _GetOrCreate(path, &created);
    return created;
}

void Environment::Finalize()
{
    IEnvironment* doomed = nullptr;
    if (env_mutex.ReleasePermanent(&Environment::_Detach, &doomed))
        delete doomed;
}
