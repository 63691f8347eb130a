// tests/core/core_test_support.h
#pragma once

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/file_fixtures.h"
#include "common/json/json_value.h"
#include "core/base_brain.h"
#include "storage/value_base.h"
#include "support/call_counter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace core_test {

namespace stdfs = std::filesystem;
using file_fixtures::ReadFile;
using file_fixtures::TempFolder;
using file_fixtures::WriteFile;

// A stored record holding one number.
struct Number
{
    long n = 0;

    void GetToJson(JSON::Value& out) const { out[L"n"] = n; }
    bool SetFromJson(const JSON::Value& in)
    {
        const JSON::Value* member =
            in.Type() == JSON::ObjectType_t::Object ? in.FindEx(L"n").second : nullptr;
        if (!member || member->Type() != JSON::ObjectType_t::Integer) {
            return false;
        }
        n = static_cast<long>(*member);
        return true;
    }
};

inline constexpr wchar_t kNumberType[] = L"Num";
using NumberValue = Storage::Value<Number, kNumberType, true>;

inline std::shared_ptr<const Storage::ValueBase> MakeNumber(long n)
{
    return NumberValue::CreateNewValue(Number{n});
}

// The number under key, or -1 when the key is absent or of another type.
inline long NumberOf(const Storage::IKeyStorage& storage, const std::wstring& key)
{
    const auto value = NumberValue::Cast(storage.GetAnyTypeValue(key));
    return value ? value->n : -1;
}

// Collects the records of the process log while it lives.
class ProcessLog
{
public:
    ProcessLog()
        : _log(Environment()->DebugLog()), _sniffer([this](const IDebugLog::LogItem& item) {
              std::lock_guard lock(_mutex);
              _items.push_back(item);
              _arrived.notify_all();
          })
    {
        _id = _log->AddCallbackSniffer(&_sniffer);
    }
    ~ProcessLog() { _log->RemoveCallbackSniffer(_id); }
    ProcessLog(const ProcessLog&) = delete;
    ProcessLog& operator=(const ProcessLog&) = delete;

    // Records written so far whose text contains part (a marker record passes the log's writer first).
    std::vector<IDebugLog::LogItem> Containing(const std::wstring& part)
    {
        const std::wstring marker = L"core-test-marker " + std::to_wstring(++_markers);
        _log->LogRecord(std::wstring(marker));
        WaitFor(marker, 1);
        std::lock_guard lock(_mutex);
        return _Matching(part);
    }
    // Waits up to 10 s for count records containing part; true when they came.
    bool WaitFor(const std::wstring& part, size_t count = 1)
    {
        std::unique_lock lock(_mutex);
        return _arrived.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return _Matching(part).size() >= count; });
    }

private:
    std::vector<IDebugLog::LogItem> _Matching(const std::wstring& part) const
    {
        std::vector<IDebugLog::LogItem> found;
        for (const auto& item : _items) {
            if (item.text.find(part) != std::wstring::npos) {
                found.push_back(item);
            }
        }
        return found;
    }

    std::shared_ptr<IDebugLog> _log;
    std::mutex _mutex;
    std::condition_variable _arrived;
    std::vector<IDebugLog::LogItem> _items;
    int _markers = 0;
    LogToCallbackSniffer _sniffer;
    uint64_t _id = 0;
};

// Counts calls and lets a test wait for a number of them.
using Counter = quillon_test::CallCounter;

// Holds whoever calls Wait until Open.
class Gate
{
public:
    void Wait()
    {
        std::unique_lock lock(_mutex);
        ++_waiting;
        _changed.notify_all();
        _changed.wait(lock, [&] { return _open; });
    }
    void Open()
    {
        std::lock_guard lock(_mutex);
        _open = true;
        _changed.notify_all();
    }
    bool WaitForSomeone()
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(10), [&] { return _waiting > 0; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _open = false;
    int _waiting = 0;
};

// A monotonic clock moved by hand that counts its readings.
class FakeClock
{
public:
    explicit FakeClock(uint64_t start) : _now(start) {}

    uint64_t Now()
    {
        std::lock_guard lock(_mutex);
        ++_reads;
        _read.notify_all();
        return _now;
    }
    void Set(uint64_t now)
    {
        std::lock_guard lock(_mutex);
        _now = now;
        _reads = 0;
    }
    // Waits until the clock has been read count times since the last Set.
    bool WaitForReads(int count)
    {
        std::unique_lock lock(_mutex);
        return _read.wait_for(lock, std::chrono::seconds(10), [&] { return _reads >= count; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _read;
    uint64_t _now;
    int _reads = 0;
};

// A brain over a temporary application folder, with the one-second timer replaced by a record of the
// delays it would have been armed with and the wall clock set by the test.
struct BrainRig
{
    explicit BrainRig(const std::function<void(Core::BaseBrainInfo&, Core::BaseBrainSeams&)>& adjust = {})
    {
        info.root_path = temp.Wide();
        seams.wallClockMs = [this] {
            std::lock_guard lock(mutex);
            return nowMs;
        };
        seams.armSecondTimer = [this](unsigned ms) {
            std::lock_guard lock(mutex);
            armed.push_back(ms);
        };
        if (adjust) {
            adjust(info, seams);
        }
        brain = std::make_unique<Core::BaseBrain>(info, seams);
    }
    ~BrainRig()
    {
        if (brain) {
            brain->Stop();
            brain->Deinit();
        }
    }

    void InitAndStart()
    {
        ASSERT_TRUE(brain->Init().IsOk());
        ASSERT_TRUE(brain->Start().IsOk());
    }
    void SetNow(int64_t ms)
    {
        std::lock_guard lock(mutex);
        nowMs = ms;
    }
    // Returns once the brain thread has handled everything queued before (tries again when a shortened
    // reply timeout gave up).
    void Drain()
    {
        while (!brain->DoVoidFuncSync([] {})) {
        }
    }
    stdfs::path Storage(const std::string& name = {}) const
    {
        return name.empty() ? temp / "storage" : temp / "storage" / name;
    }

    TempFolder temp;
    Core::BaseBrainInfo info;
    Core::BaseBrainSeams seams;
    std::mutex mutex;
    int64_t nowMs = 1'700'000'000'000;
    std::vector<unsigned> armed;
    std::unique_ptr<Core::BaseBrain> brain;
};

}  // namespace core_test
