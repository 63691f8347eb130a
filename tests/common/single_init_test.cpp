#include "common/single_init.h"
#include "common/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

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
