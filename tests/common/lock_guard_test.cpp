/*
 * Checks the record that LockGuard logs when a lock span reaches its time limit, and its silence
 * when the span is quick. LockRecords listens to the process log and queues the lock records,
 * which the tests take out with Next. It must be created before the guards under test, or their
 * records would be missed.
 */
#include "common/debug_log.h"
#include "common/environment.h"
#include "common/threads/event_waiter.h"
#include "common/threads/lock_guard.h"
#include "common/threads/thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cwchar>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Collects the "LOCK:" records that reach the process log while it lives.
class LockRecords
{
public:
    // Members are initialised in declaration order, so the mutex, the list and the waiter exist
    // before the last step registers the callback that uses them.
    LockRecords()
        : _log(Environment()->DebugLog()), _sniffer([this](const IDebugLog::LogItem& item) {
              if (item.text.rfind(L"LOCK: ", 0) == 0) {
                  std::lock_guard<std::mutex> lock(_mutex);
                  _texts.push_back(item.text);
                  _arrived.NotifyOne();
              }
          }),
          _id(_log->AddCallbackSniffer(&_sniffer))
    {}
    // The callback captures this, so it is removed before the members it uses are destroyed.
    ~LockRecords() { _log->RemoveCallbackSniffer(_id); }

    // The next record, or an empty text when none comes.
    std::wstring Next()
    {
        // Looks at the queue before waiting, so a record that came earlier is returned at once.
        // After a wake-up it looks again, since the signal may belong to a record already taken.
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(_mutex);
                if (_taken < _texts.size()) {
                    return _texts[_taken++];
                }
            }
            // Waits without holding the mutex, which the callback needs to add a record.
            if (!_arrived.WaitFor(5s)) {
                return {};
            }
        }
    }
    std::size_t Count()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _texts.size();
    }

private:
    Environment _env;
    std::shared_ptr<IDebugLog> _log;
    std::mutex _mutex;
    std::vector<std::wstring> _texts;
    // Taking a record only moves this index on, so Count includes the records already taken.
    std::size_t _taken = 0;
    EventWaiter _arrived;
    LogToCallbackSniffer _sniffer;
    std::uint64_t _id;
};

}  // namespace

TEST(LockGuard, ReportsASlowSpanWithItsParts)
{
    LockRecords records;
    DebugMutex<std::mutex> mutex(L"Test::Mutex");
    EventWaiter held;
    std::thread holder([&] {
        std::lock_guard<DebugMutex<std::mutex>> lock(mutex);
        held.NotifyOne();
        std::this_thread::sleep_for(50ms);
    });
    // Makes sure the other thread owns the mutex first; otherwise the guard below might not have
    // to wait.
    ASSERT_TRUE(held.WaitFor(5s));
    {
        // The 7 ms sleep alone exceeds the limit of 5, so the span is reported however short the
        // wait was.
        LockGuard<DebugMutex<std::mutex>> guard(mutex, L"label", 5, "Method", "/src/file.cpp", 42);
        std::this_thread::sleep_for(7ms);
    }
    holder.join();
    const std::wstring text = records.Next();
    const std::wstring prefix = L"LOCK: Test::Mutex label: ";
    const std::wstring suffix = L" Method=Method File=/src/file.cpp Line=42";
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text.c_str();
    // Keeps the subtraction in the next line from wrapping below zero.
    ASSERT_GT(text.size(), prefix.size() + suffix.size()) << text.c_str();
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
    int total = -1, waiting = -1, owning = -1, release = -1;
    ASSERT_EQ(std::swscanf(text.c_str() + prefix.size(), L"Total=%d Waiting=%d Owning=%d Release=%d", &total,
                           &waiting, &owning, &release),
              4)
        << text.c_str();
    EXPECT_GE(owning, 7);
    EXPECT_GE(waiting, 1);
    EXPECT_GE(total, owning + waiting);
    // Allows for rounding: if times are cut to whole milliseconds, 1.9 + 7.9 + 0.9 = 10.7 shows a
    // total of 10 but parts of 1, 7 and 0.
    EXPECT_LE(total, owning + waiting + release + 2);
}

TEST(LockGuard, QuickSpansLogNothing)
{
    LockRecords records;
    DebugMutex<std::recursive_mutex> mutex(L"Test::Recursive");
    {
        LockGuard<DebugMutex<std::recursive_mutex>> outer(mutex, L"", 1000);
        // The recursive mutex lets the same thread lock it twice.
        LockGuard<DebugMutex<std::recursive_mutex>> inner(mutex, L"", 1000);
    }
    // A guard that always reports shows that the quiet ones above wrote nothing.
    {
        LockGuard<DebugMutex<std::recursive_mutex>> marker(mutex, L"marker", 0);
    }
    // A record from a quiet guard would have been queued earlier and returned here in place of the
    // marker.
    EXPECT_EQ(records.Next().rfind(L"LOCK: Test::Recursive marker: Total=", 0), 0u);
    EXPECT_EQ(records.Count(), 1u);
}

TEST(LockGuard, MethodPartNeedsFunctionFileAndLine)
{
    LockRecords records;
    DebugMutex<std::mutex> mutex(L"M");
    // Each case lacks one of the three: the function, the file or the line.
    const struct
    {
        const char* function;
        const char* file;
        int line;
    } cases[] = {{nullptr, "f.cpp", 3}, {"Fn", nullptr, 3}, {"Fn", "f.cpp", 0}};
    for (const auto& c : cases) {
        {
            LockGuard<DebugMutex<std::mutex>> guard(mutex, L"x", 0, c.function, c.file, c.line);
        }
        const std::wstring text = records.Next();
        EXPECT_EQ(text.rfind(L"LOCK: M x: Total=", 0), 0u) << text.c_str();
        EXPECT_EQ(text.find(L"Method="), std::wstring::npos) << text.c_str();
    }
    {
        // A null label is written as empty text, and the UTF-8 bytes C3 A9 in the path must arrive
        // as the single character U+00E9.
        LockGuard<DebugMutex<std::mutex>> guard(mutex, nullptr, 0, "Fn", "dir/f\xc3\xa9.cpp", 9);
    }
    const std::wstring text = records.Next();
    EXPECT_NE(text.find(L"LOCK: M : Total="), std::wstring::npos) << text.c_str();
    EXPECT_NE(text.find(L" Method=Fn File=dir/f\u00e9.cpp Line=9"), std::wstring::npos) << text.c_str();
    EXPECT_TRUE(DbgLockGuardImpl::IsLoggingOn());
}
