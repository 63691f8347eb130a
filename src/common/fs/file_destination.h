#pragma once

#include <cstddef>

namespace cmn {

// A byte sink that a writer appends to; implementations decide what the bytes become.
class IFileDestination
{
public:
    virtual ~IFileDestination() = default;

    virtual bool Append(const unsigned char* data, size_t length) = 0;
    virtual bool Flush() = 0;
};

}  // namespace cmn
