#pragma once

#include "common/err_info.h"

#include <cstdint>
#include <string>

class MemoryBuffer;

// Whole-file reading and writing reporting through ErrInfo. Text files are UTF-8 without a byte-order mark
// and without line-end conversion.
namespace fs {

// Replaces the file (overwrite) or appends to it; with flush the data is forced to the device.
ErrInfo WriteToFile(const wchar_t* path, const void* data, uint64_t size, bool overwrite, bool flush);
ErrInfo WriteWholeFile(const wchar_t* path, const void* data, uint64_t size);

// Narrow C strings up to their NUL, byte strings whole, wide text as UTF-8 up to its first NUL.
ErrInfo WriteStringToFile(const wchar_t* path, const char* content);
ErrInfo WriteStringToFile(const wchar_t* path, const wchar_t* content);
ErrInfo WriteStringToFile(const wchar_t* path, const std::wstring& content);
ErrInfo WriteStringToFile(const wchar_t* path, const std::string& content);
ErrInfo WriteStringToFile(const char* path, const char* content);
ErrInfo WriteStringToFile(const char* path, const wchar_t* content);
ErrInfo WriteStringToFile(const char* path, const std::wstring& content);
ErrInfo WriteStringToFile(const char* path, const std::string& content);

ErrInfo ReadWholeFile(const wchar_t* path, std::string& out);
ErrInfo ReadWholeFile(const char* path, std::string& out);
// The buffer is not cleared first; its data size becomes the file's size.
ErrInfo ReadWholeFile(const wchar_t* path, MemoryBuffer& out);

ErrInfo ReadStringFromFile(const wchar_t* path, std::string& out);
ErrInfo ReadStringFromFile(const char* path, std::string& out);
ErrInfo ReadStringFromFile(const wchar_t* path, std::wstring& out);
ErrInfo ReadStringFromFile(const char* path, std::wstring& out);

}  // namespace fs
