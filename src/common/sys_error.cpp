/*
 * Turns errno values into text and tests them, and adds scaled multiplication and sleep helpers.
 * WriteMessage fetches the bare message, and the char-buffer SystemErrCodeText puts the decimal
 * code before it. The wide and string variants format into a local narrow buffer through that
 * function, then convert or copy the result. MulDiv64 and MulShr64 compute in double and share one
 * saturating conversion back to int64_t.
 */
#include "common/sys_error.h"

#include "common/text/int_text.h"
#include "common/text/text_convert.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>

namespace os {

namespace {

constexpr int64_t kInvalidCode = int64_t{1} << 31;
constexpr size_t kTextBuffer = 512;

// The message alone, in the whole buffer (size > 0).
void WriteMessage(int64_t code, char* buffer, size_t size)
{
    buffer[0] = '\0';
    if (code < INT_MIN || code > INT_MAX) {
        // strerror_r takes an int; a code outside its range must not be cut into another errno.
        char digits[24];
        cmn::int2ch(code, digits);
        const std::string unknown = std::string("Unknown error ") + digits;
        const size_t n = std::min(unknown.size(), size - 1);
        std::memcpy(buffer, unknown.data(), n);
        buffer[n] = '\0';
        return;
    }
    // The GNU strerror_r may return a pointer to constant text and leave the buffer untouched. The
    // empty first byte set above reveals that case, and the text is then copied in.
    const char* text = strerror_r(static_cast<int>(code), buffer, size);
    if (buffer[0] == '\0' && text && text != buffer) {
        std::strncpy(buffer, text, size);
        // strncpy adds no NUL when the text fills the buffer.
        buffer[size - 1] = '\0';
    }
}

}  // namespace

int64_t GetLastSysErrCode()
{
    return errno;
}

bool isSuccess(int64_t code)
{
    return code == 0;
}
bool isPathOrFileNotFound(int64_t code)
{
    return code == ENOTDIR;
}
bool isAccessDenied(int64_t code)
{
    return code == EACCES;
}
bool isNoMoreFiles(int64_t code)
{
    return code == 0;
}
bool isRecoverableScanDir(int64_t)
{
    return false;
}
bool isInvalid(int64_t code)
{
    return code == kInvalidCode;
}
int64_t getInvalidSysErrCode()
{
    return kInvalidCode;
}

char* SystemErrCodeText(int64_t code, char* buffer, size_t size)
{
    if (size == 0)
        return buffer;
    if (size <= 12) {
        WriteMessage(code, buffer, size);
        return buffer;
    }
    char digits[24];
    // For 64-bit values int2ch returns the position of the NUL, so the difference is the digit
    // count: code 2 gives length 1, and the message starts at offset 3.
    const size_t length = static_cast<size_t>(cmn::int2ch(code, digits) - digits);
    std::memcpy(buffer, digits, length);
    buffer[length] = ':';
    buffer[length + 1] = ' ';
    WriteMessage(code, buffer + length + 2, size - (length + 2));
    return buffer;
}

wchar_t* SystemErrCodeText(int64_t code, wchar_t* buffer, size_t count)
{
    if (count == 0)
        return buffer;
    char narrow[kTextBuffer];
    SystemErrCodeText(code, narrow, sizeof narrow);
    const std::wstring wide = text::UTF8_UTF16(narrow);
    const size_t n = std::min(wide.size(), count - 1);
    std::wmemcpy(buffer, wide.data(), n);
    buffer[n] = L'\0';
    return buffer;
}

std::wstring& SystemErrCodeText(int64_t code, std::wstring& out)
{
    char narrow[kTextBuffer];
    SystemErrCodeText(code, narrow, sizeof narrow);
    out = text::UTF8_UTF16(narrow);
    if (out.size() > kTextBuffer - 1)
        out.resize(kTextBuffer - 1);
    return out;
}

std::string& SystemErrCodeText(int64_t code, std::string& out)
{
    char narrow[kTextBuffer];
    out = SystemErrCodeText(code, narrow, sizeof narrow);
    return out;
}

std::wstring SystemErrCodeTextW(int64_t code)
{
    std::wstring out;
    SystemErrCodeText(code, out);
    return out;
}

std::string SystemErrCodeText(int64_t code)
{
    std::string out;
    SystemErrCodeText(code, out);
    return out;
}

}  // namespace os

namespace {

int64_t TruncateToInt64(double value)
{
    // 2^63 is exactly representable; every double below it fits after truncation.
    constexpr double kLimit = 9223372036854775808.0;
    // NaN fails both range tests below and would reach the cast, which is undefined for it.
    if (std::isnan(value))
        return 0;
    if (value >= kLimit)
        return INT64_MAX;
    // Strict, unlike the upper test, because -2^63 itself is a valid int64_t.
    if (value < -kLimit)
        return INT64_MIN;
    return static_cast<int64_t>(value);
}

}  // namespace

int64_t MulDiv64(int64_t a, int64_t b, int64_t c)
{
    // The product cannot overflow as an integer one would, but bits beyond a double's 53 are
    // rounded away. 7 * 3 / 2 gives 10, and -7 * 3 / 2 gives -10.
    return TruncateToInt64(static_cast<double>(a) * static_cast<double>(b) / static_cast<double>(c));
}

int64_t MulShr64(int64_t a, int64_t b, uint8_t shift)
{
    double value = static_cast<double>(a) * static_cast<double>(b);
    // Halving is exact here and keeps the fraction: -3 * 1 with shift 1 becomes -1.5 and truncates
    // to -1, where an arithmetic integer shift would give -2.
    for (unsigned i = 0; i < shift; ++i)
        value *= 0.5;
    return TruncateToInt64(value);
}

void SleepMicrosec(uint64_t microseconds)
{
    timespec ts{};
    const uint64_t seconds = microseconds / 1000000;
    ts.tv_sec = static_cast<time_t>(seconds);
    // nanosleep rejects a nanosecond field of 10^9 or more, hence the split: 1500000 gives 1 s and
    // 500000000 ns.
    ts.tv_nsec = static_cast<long>((microseconds % 1000000) * 1000);
    nanosleep(&ts, nullptr);
}
