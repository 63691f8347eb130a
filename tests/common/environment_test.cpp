/*
 * Follows the life of the process-wide environment behind the Environment handles. Handles share
 * one object, and a permanent reference keeps it alive between them until Finalize() drops that
 * reference; the object then ends with its last handle. The tests watch this through a weak
 * pointer to the environment's log. The last test checks the reference counting on
 * SingletonMutexAllocator directly.
 */
#include "common/debug_log.h"
#include "common/environment.h"
#include "common/threads/singleton_mutex_allocator.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

// Tears down whatever environment earlier tests of this process left behind.
class EnvironmentLifetime : public ::testing::Test
{
protected:
    // Finalizing on both sides lets each test create its own environment, provided no handle is
    // still alive.
    void SetUp() override { Environment::Finalize(); }
    void TearDown() override { Environment::Finalize(); }

    // The process log dies with its environment, so its expiry shows the environment's end.
    static std::weak_ptr<IDebugLog> WatchLog(const Environment& env) { return env->DebugLog(); }
};

}  // namespace

TEST_F(EnvironmentLifetime, HandlesShareOneEnvironmentThatFinalizeEnds)
{
    std::weak_ptr<IDebugLog> log;
    {
        Environment a;
        Environment b;
        EXPECT_EQ(a.operator->(), b.operator->());
        log = WatchLog(a);
        Environment c(a);
        // Assigning between handles of the same environment must leave the reference count
        // balanced, or the log would not expire after Finalize() below.
        c = b;
        EXPECT_EQ(c.operator->(), a.operator->());
    }
    EXPECT_FALSE(log.expired());  // the permanent reference keeps it
    Environment::Finalize();
    EXPECT_TRUE(log.expired());
    Environment::Finalize();  // a second finalisation has nothing left to drop
}

TEST_F(EnvironmentLifetime, LastHandleEndsEnvironmentAfterFinalize)
{
    std::weak_ptr<IDebugLog> log;
    IEnvironment* first = nullptr;
    {
        Environment handle;
        first = handle.operator->();
        log = WatchLog(handle);
        // Drops only the permanent reference. The handle still holds the environment, so its log
        // stays usable until the scope closes.
        Environment::Finalize();
        EXPECT_FALSE(log.expired());
        EXPECT_EQ(handle->DebugLog(), log.lock());
    }
    EXPECT_TRUE(log.expired());

    // A handle made after the end creates a new environment with a log of its own.
    Environment fresh;
    const std::weak_ptr<IDebugLog> freshLog = WatchLog(fresh);
    EXPECT_FALSE(freshLog.expired());
    EXPECT_NE(freshLog.lock(), nullptr);
    (void)first;
}

TEST_F(EnvironmentLifetime, WorkingPathIsSetOnlyByTheCreatingCall)
{
    // True means that this call created the environment. The second call finds one already there,
    // returns false and leaves the path as it was.
    EXPECT_TRUE(Environment::InitWithWorkingPath(L"/tmp/x"));
    EXPECT_FALSE(Environment::InitWithWorkingPath(L"/tmp/y"));
    Environment env;
    EXPECT_EQ(env->GetWorkingPath(), L"/tmp/x");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(env->DebugLog()->GetLogSettingsPath().rfind(L"/tmp/x/", 0), 0u);
}

TEST_F(EnvironmentLifetime, DefaultWorkingPathIsTheExecutableFolder)
{
    Environment env;
    const std::wstring& path = env->GetWorkingPath();
    ASSERT_FALSE(path.empty());
    // The default path is absolute and has no trailing slash.
    EXPECT_NE(path.back(), L'/');
    EXPECT_EQ(path.front(), L'/');
    EXPECT_NE(env->DebugLog(), nullptr);
    EXPECT_NE(env->StackTraceLogger(), nullptr);
    EXPECT_NE(env->UsageCounterManager(), nullptr);
}

TEST_F(EnvironmentLifetime, ConcurrentFirstUsersGetOneEnvironment)
{
    constexpr int kThreads = 8;
    std::vector<IEnvironment*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&seen, i] {
            Environment env;
            // Each thread writes only its own element, and the vector has its full size from the
            // start, so no lock is needed.
            seen[i] = env.operator->();
        });
    for (auto& t : threads)
        t.join();
    // Holds even if the threads run one after another, because the permanent reference bridges the
    // gaps between their handles.
    for (IEnvironment* e : seen)
        EXPECT_EQ(e, seen[0]);
}

TEST(SingletonMutexAllocator, FirstUserTakesThePermanentReference)
{
    SingletonMutexAllocator allocator;
    allocator.EnsureAllocatedMutex(true);
    // The first call counts twice, once for the caller and once for the permanent reference; later
    // calls add one.
    EXPECT_EQ(allocator.GetUserCount(), 2);
    ASSERT_NE(allocator.GetMutex(), nullptr);
    allocator.EnsureAllocatedMutex(true);
    EXPECT_EQ(allocator.GetUserCount(), 3);
    // The count goes 3, 2, 1 with these two releases. ReleasePermanent() then takes it to 0, and
    // true reports that the mutex was freed.
    EXPECT_FALSE(allocator.ReleaseMutex());
    EXPECT_FALSE(allocator.ReleaseMutex());
    EXPECT_TRUE(allocator.ReleasePermanent());
    EXPECT_EQ(allocator.GetMutex(), nullptr);
    EXPECT_FALSE(allocator.ReleasePermanent());
    EXPECT_FALSE(allocator.ReleaseMutex());  // unbalanced: refused, count stays at zero
    EXPECT_EQ(allocator.GetUserCount(), 0);
}
