#include "common/threads/single_init.h"
#include "common/threads/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

TEST(SingleInitAndSingleTerm, ThrowingInitialisationReleasesTheLockAndIsRetried)
{
    sync::SingleInitAndSingleTerm once;
    EXPECT_THROW(once.CallOnceFirstTime([] { throw std::runtime_error("no memory"); }), std::runtime_error);

    // The failed user is not counted, so the next one is the first again and is not left waiting.
    int inits = 0;
    once.CallOnceFirstTime([&] { ++inits; });
    EXPECT_EQ(inits, 1);
    EXPECT_TRUE(once.CallOnceLastTime([] {}));
}

TEST(SingleInitAndSingleTerm, WaiterTakesOverWhenTheFirstInitialisationThrows)
{
    sync::SingleInitAndSingleTerm once;
    std::atomic<bool> firstRunning{false};
    std::atomic<int> calls{0};
    std::thread first([&] {
        EXPECT_THROW(once.CallOnceFirstTime([&] {
            ++calls;
            firstRunning = true;
            // Long enough for the second user to be waiting.
            os::MyThread::Sleep(30);
            throw std::runtime_error("failed");
        }),
                     std::runtime_error);
    });
    while (!firstRunning) {
        os::MyThread::Sleep(1);
    }
    bool secondRan = false;
    once.CallOnceFirstTime([&] {
        ++calls;
        secondRan = true;
    });
    first.join();
    EXPECT_TRUE(secondRan);
    EXPECT_EQ(calls, 2);
    // Only the waiter holds a use now.
    EXPECT_TRUE(once.CallOnceLastTime([] {}));
}

TEST(SingleInitAndSingleTerm, UsersComingAndGoingNeverSeeTheResourceDown)
{
    // Every user drops the last reference often, so first and last users race over and over: none may
    // return from its first call while the termination of a previous last user is still running.
    sync::SingleInitAndSingleTerm once;
    std::atomic<bool> up{false};
    std::atomic<int> doubleInits{0};
    std::atomic<int> doubleTerms{0};
    std::atomic<int> sawDown{0};
    std::atomic<int> inits{0};
    std::atomic<int> terms{0};
    const auto init = [&] {
        if (up.exchange(true)) {
            ++doubleInits;
        }
        ++inits;
    };
    const auto term = [&] {
        if (!up.exchange(false)) {
            ++doubleTerms;
        }
        ++terms;
    };
    std::atomic<int> ready{0};
    std::vector<std::thread> users;
    for (int t = 0; t < 4; ++t) {
        users.emplace_back([&] {
            // All start together, or each would run its rounds alone.
            ++ready;
            while (ready < 4) {
                std::this_thread::yield();
            }
            for (int i = 0; i < 2000; ++i) {
                once.CallOnceFirstTime(init);
                // Held for a while, as a user does: the resource must stay up all along.
                for (int k = 0; k < 3; ++k) {
                    if (!up) {
                        ++sawDown;
                    }
                    std::this_thread::yield();
                }
                once.CallOnceLastTime(term);
            }
        });
    }
    for (auto& u : users) {
        u.join();
    }
    EXPECT_EQ(sawDown, 0);
    EXPECT_EQ(doubleInits, 0);
    EXPECT_EQ(doubleTerms, 0);
    EXPECT_FALSE(up);
    EXPECT_EQ(inits, terms);
}
