// src/storage/key_rules.h
#pragma once

#include "common/err_info.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace Storage {

// Keys become file names and log text, and some come from outside (files, the edit folder, REST ids):
// a key holds no NUL or other control character, only valid code points, and at most this many bytes
// as UTF-8. The empty key is allowed.
inline constexpr std::size_t kMaxKeyBytes = 200;

bool IsValidKey(std::wstring_view key);

// OK, or a text error naming the rule the key breaks, created for the caller's function, file and
// line. The error's text quotes the key with control characters escaped.
ErrInfo CheckKey(std::wstring_view key, const char* method, const char* file, int line);

// The key made safe for one log line: control characters and invalid code points as \xNN or \uNNNN,
// cut after 64 characters with "...".
std::wstring PrintableKey(std::wstring_view key);

}  // namespace Storage
