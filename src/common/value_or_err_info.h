#pragma once

#include "common/err_info.h"

#include <optional>
#include <stdexcept>
#include <utility>

namespace cmn {

// The result of an operation that gives either a value or the error of its failure.
template <typename T, typename E = ErrInfo> class ValueOrErrInfoBase
{
public:
    ValueOrErrInfoBase(T value) : _value(std::move(value)) {}
    ValueOrErrInfoBase(E error) : _error(std::move(error)) {}

    bool HasValue() const { return _value.has_value(); }
    explicit operator bool() const { return HasValue(); }

    // Reading the value of a failed result is a programming error: it throws std::logic_error.
    const T& GetValue() const
    {
        if (!_value) {
            throw std::logic_error("ValueOrErrInfoBase: no value");
        }
        return *_value;
    }
    T& GetValue()
    {
        if (!_value) {
            throw std::logic_error("ValueOrErrInfoBase: no value");
        }
        return *_value;
    }

    // The failure's error; an empty value when the result holds a value.
    const E& GetError() const { return _error; }
    E& GetError() { return _error; }

private:
    std::optional<T> _value;
    E _error;
};

}  // namespace cmn
