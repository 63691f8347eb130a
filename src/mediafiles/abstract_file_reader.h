#pragma once

#include <cstdint>

namespace media {

// Raw access to the bytes of an opened media file, for the code that understands its format. Positions
// are byte offsets; a failed seek leaves the position where it was.
class IAbstractFileReader
{
public:
    virtual ~IAbstractFileReader() = default;

    // Bracket each seek-and-read pair.
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual bool IsFileOpened() const = 0;
    // method 0 counts from the beginning, 1 from the current position, 2 from the end.
    virtual bool SetFilePointer(uint64_t offset, int method, uint64_t& newPosition) = 0;
    // All ones when the position cannot be read.
    virtual uint64_t GetFilePointer() const = 0;
    // Reads at the current position; a short read succeeds with the bytes it got, a failed one puts the
    // position back.
    virtual bool ReadRawFileBytes(void* buffer, uint32_t size, uint32_t& readCount) = 0;
};

}  // namespace media
