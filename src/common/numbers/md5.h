#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cmn {

// MD5 message digest (RFC 1321) of memory, strings or a file, incrementally or in one call. Wide strings
// are hashed as their UTF-32 little-endian bytes, four per character.
class MD5Hash
{
public:
    MD5Hash();
    virtual ~MD5Hash() = default;

    void ResetHash();
    void ProcessDataToHash(const void* data, size_t length);
    void CompleteHash();

    bool CalculateHash(const void* data, size_t length);
    bool CalculateHash(const std::string& data);
    bool CalculateHash(const std::wstring& data);
    // False for a file that cannot be opened or read, and for an empty file.
    bool CalculateFileHash(const wchar_t* path);

    // Null until the digest is complete.
    const uint8_t* GetHashDataPtr() const;
    // 32 upper-case hexadecimal digits, or empty until the digest is complete.
    std::string GetHashAsString() const;

    bool operator==(const MD5Hash& other) const;
    bool operator!=(const MD5Hash& other) const { return !(*this == other); }
    bool operator<(const MD5Hash& other) const;

private:
    void Transform(const uint8_t* block);

    uint32_t _state[4];
    uint32_t _count[2];  // bit count, low word first
    uint8_t _digest[16];
    uint8_t _block[64];
    bool _complete = false;
};

std::string CalculateMD5StringHash(const wchar_t* text);
std::string CalculateMD5BufferHash(const void* data, size_t length);
// Empty when the file cannot be hashed (missing, unreadable or empty).
std::string CalculateMD5FileHash(const wchar_t* path);

}  // namespace cmn
