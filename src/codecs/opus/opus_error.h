#pragma once

#include <cstdint>
#include <exception>

namespace opus {

// A failure of the Opus library, carrying its error code. Thrown only inside the codecs' set-up, which
// turns it into a false result.
class ErrorException : public virtual std::exception
{
public:
    explicit ErrorException(int32_t code) noexcept : _code(code) {}

    int32_t GetErrorCode() const noexcept { return _code; }
    // The library's text for the code.
    const char* what() const noexcept override;

private:
    int32_t _code;
};

}  // namespace opus
