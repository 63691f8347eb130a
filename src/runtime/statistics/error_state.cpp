#include "runtime/statistics/error_state.h"

#include "common/text/string_format.h"

ErrorState::ErrorState(const std::wstring& info) : _info(info), _detector(std::make_unique<MinuteDetector>(1))
{}

ErrorState::~ErrorState() = default;

void ErrorState::SetInfoStr(const std::wstring& info)
{
    // Under the lock, so a change while the tracker is in use cannot tear the text being formatted.
    std::lock_guard lock(_mutex);
    _info = info;
}

ErrInfo& ErrorState::SetState(ErrInfo& result)
{
    if (result.IsOk()) {
        if (_errCount.load() == 0) {
            return result;
        }
        std::lock_guard lock(_mutex);
        const std::uint32_t count = _errCount.load();
        if (count != 0) {
            // Logs itself when it goes out of scope.
            ErrInfo recovered("SetState", __FILE__, __LINE__);
            recovered.StrError(
                wstring_format(L"ErrState: Error->OK, Info='%ls', ErrCount = %u", _info, count));
            _errCount.store(0);
        }
        return result;
    }
    std::lock_guard lock(_mutex);
    if (_errCount.load() == 0) {
        _errCount.store(1);
        _detector->ResetMinue();
        result.AddError(wstring_format(L"ErrState: Ok->Error, Info='%ls', ErrCount = %u", _info, 1u));
        return result;
    }
    // Saturates: a wrap to 0 would read as OK.
    const std::uint32_t previous = _errCount.load();
    const std::uint32_t count = previous == UINT32_MAX ? previous : previous + 1;
    _errCount.store(count);
    if (_detector->CheckMinue()) {
        result.AddError(wstring_format(L"ErrState: Error->Error, Info='%ls', ErrCount = %u", _info, count));
    } else {
        result.Silent();
    }
    return result;
}
