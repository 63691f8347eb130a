/*
 * Puts a spin lock held in a caller's atomic long, and a first-user/last-user guard, under
 * contention from several threads. In the guard tests each user makes a first call, the
 * initialiser runs once while the others wait, and as many last calls must follow before the
 * termination callback runs. Results are read after the joins, so the threads have finished with
 * the shared locals.
 */
#include "common/threads/single_init.h"
#include "common/threads/spinner.h"
#include "common/threads/thread.h"
#include "common/time/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

TEST(Spinner, LockWaitsForRelease)
{
    std::atomic<long> lock{0};
    sync::spinner::Lock(lock);
    EXPECT_TRUE(sync::spinner::IsLocked(lock));
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        sync::spinner::Lock(lock);
        acquired = true;
        sync::spinner::Release(lock);
    });
    // The sleep gives the other thread time to reach Lock. If it starts late the check below still
    // holds, because acquired cannot become true before the Release.
    os::MyThread::Sleep(5);
    EXPECT_FALSE(acquired);
    sync::spinner::Release(lock);
    other.join();
    EXPECT_TRUE(acquired);
    EXPECT_FALSE(sync::spinner::IsLocked(lock));
}

TEST(Spinner, GuardsACounterAcrossThreads)
{
    std::atomic<long> lock{0};
    // A plain long, so the lock alone keeps increments from being lost: 4 threads times 200 rounds
    // make 800.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                sync::spinner::Lock(lock);
                ++counter;
                sync::spinner::Release(lock);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 800);
}

TEST(SingleInitAndSingleTerm, ConcurrentFirstUsersWaitForOneInitialisation)
{
    sync::SingleInitAndSingleTerm once;
    std::atomic<int> inits{0};
    std::atomic<bool> initDone{false};
    std::atomic<int> returnedEarly{0};
    std::promise<void> go;
    auto start = go.get_future().share();
    std::vector<std::thread> users;
    for (int i = 0; i < 3; ++i) {
        users.emplace_back([&] {
            start.wait();
            once.CallOnceFirstTime([&] {
                ++inits;
                // Keeps the initialiser busy so that the other two users arrive during it.
                // initDone is set after the sleep, so a user let through too soon would still read
                // false and be counted.
                os::MyThread::Sleep(20);
                initDone = true;
            });
            if (!initDone) {
                ++returnedEarly;
            }
        });
    }
    go.set_value();
    for (auto& t : users) {
        t.join();
    }
    EXPECT_EQ(inits, 1);
    EXPECT_EQ(returnedEarly, 0);

    std::atomic<int> terms{0};
    const auto term = [&] { ++terms; };
    // Three first calls were made, so two last calls only count down and the third runs term.
    EXPECT_FALSE(once.CallOnceLastTime(term));
    EXPECT_FALSE(once.CallOnceLastTime(term));
    EXPECT_TRUE(once.CallOnceLastTime(term));
    EXPECT_EQ(terms, 1);
}

TEST(SingleInitAndSingleTerm, InitialisesAgainAfterTermination)
{
    sync::SingleInitAndSingleTerm once;
    int inits = 0;
    once.CallOnceFirstTime([&] { ++inits; });
    EXPECT_TRUE(once.CallOnceLastTime([] {}));
    // An unmatched last call changes nothing and cannot block the next first user.
    EXPECT_FALSE(once.CallOnceLastTime([] { FAIL(); }));
    once.CallOnceFirstTime([&] { ++inits; });
    EXPECT_EQ(inits, 2);
    EXPECT_TRUE(once.CallOnceLastTime([] {}));
}
