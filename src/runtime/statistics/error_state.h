#pragma once

#include "common/err_info.h"
#include "runtime/statistics/minute_detector.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// Sits between a component that keeps failing in the same way and the log: the component passes the
// result of every attempt to SetState, which lets the first error of a series through with a note,
// silences the repeats except one per wall-clock minute, and logs one line when a success ends it.
class ErrorState
{
public:
    explicit ErrorState(const std::wstring& info);
    virtual ~ErrorState();
    ErrorState(const ErrorState&) = delete;
    ErrorState& operator=(const ErrorState&) = delete;

    void SetInfoStr(const std::wstring& info);
    bool IsOk() const noexcept { return _errCount.load() == 0; }
    // Records one result; may silence it or append a transition line to it.
    ErrInfo& SetState(ErrInfo& result);

private:
    std::wstring _info;
    std::atomic<std::uint32_t> _errCount{0};  // errors in the current series; 0 is OK
    std::unique_ptr<MinuteDetector> _detector;
    std::mutex _mutex;
};
