#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// System error codes are errno values held in a signed 64-bit integer; 0 is success.
namespace os {

int64_t GetLastSysErrCode();

bool isSuccess(int64_t code);
bool isPathOrFileNotFound(int64_t code);  // ENOTDIR only
bool isAccessDenied(int64_t code);
bool isNoMoreFiles(int64_t code);
bool isRecoverableScanDir(int64_t code);
bool isInvalid(int64_t code);
// Marks "no code taken yet": 2^31 as a positive 64-bit value.
int64_t getInvalidSysErrCode();

// "<code>: <system message>". A buffer of 12 bytes or less gets only the message.
char* SystemErrCodeText(int64_t code, char* buffer, size_t size);
wchar_t* SystemErrCodeText(int64_t code, wchar_t* buffer, size_t count);
std::wstring& SystemErrCodeText(int64_t code, std::wstring& out);
std::string& SystemErrCodeText(int64_t code, std::string& out);
std::wstring SystemErrCodeTextW(int64_t code);
std::string SystemErrCodeText(int64_t code);

}  // namespace os

// a * b / c in double precision, truncated toward zero; saturates where the result does not fit
// (0 for NaN, as when c is 0 and a * b is 0).
int64_t MulDiv64(int64_t a, int64_t b, int64_t c);
// a * b / 2^shift in double precision, truncated toward zero; saturates like MulDiv64.
int64_t MulShr64(int64_t a, int64_t b, uint8_t shift);
// One nanosleep; a signal ends it early.
void SleepMicrosec(uint64_t microseconds);
