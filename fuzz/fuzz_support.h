// What the fuzz programs share: choices drawn from the input, and a check that aborts with its line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzzsupport {

// A small generator seeded from the input, so that a crash reproduces from its file.
class Choices
{
public:
    Choices(const std::uint8_t* data, std::size_t size)
    {
        for (std::size_t i = 0; i < size && i < 64; ++i) {
            _state = _state * 31 + data[i];
        }
    }
    unsigned Below(unsigned n)
    {
        _state = _state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<unsigned>(_state >> 33) % n;
    }

private:
    std::uint64_t _state = 0x9E3779B97F4A7C15ULL;
};

}  // namespace fuzzsupport

#define Check(condition)                                                                                     \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            std::fprintf(stderr, "failed at line %d: %s\n", __LINE__, #condition);                           \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (false)
