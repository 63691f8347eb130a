#pragma once

#include <cstdint>
#include <string>

namespace Random {

// Eight small multiplicative congruential generators, one byte each, whose byte positions a 32-bit linear
// congruential generator rotates. Not cryptographic. The fixed state gives the same sequence on every run.
class BasicGenerator64
{
public:
    explicit BasicGenerator64(bool randomized);

    void InitDefinite();
    void InitRandomized();
    uint64_t Generate();

private:
    uint32_t _byteState[8];
    uint32_t _rotationState;
};

// BasicGenerator64 behind a shuffle table of 119 values. The white-noise generators depend on the exact
// sequence of the fixed state.
class Generator64
{
public:
    static constexpr unsigned kTableSize = 119;

    explicit Generator64(bool randomized);

    void InitDefinite();
    void InitRandomized();
    // Refills the table from the basic generator's current state, without reseeding.
    void InitRandomTank();
    uint64_t Generate();

private:
    BasicGenerator64 _basic;
    uint32_t _selector;
    uint64_t _table[kTableSize];
};

// 16-byte identifier: 100-ns wall-clock time, a process-wide counter and 48 random bits, laid out as an
// RFC 4122 version 4, variant 10 identifier. Text form: 35 characters in groups 8-4-4-16.
struct UUIDdata
{
    uint8_t b[16] = {};

    void Generate();

    bool operator==(const UUIDdata& other) const;
    bool operator!=(const UUIDdata& other) const { return !(*this == other); }
    bool operator<(const UUIDdata& other) const;

    uint8_t GetHash8() const;
    uint16_t GetHash16() const;
    uint32_t GetHash32() const;
    uint64_t GetHash64() const;

    static constexpr size_t GetFormattedGuidSize() { return 35; }
    // out must hold GetFormattedGuidSize() + 1 wide characters.
    wchar_t* FormatGUID(wchar_t* out) const;
    // True when 16 bytes were read; end (when given) receives where parsing stopped.
    bool ReadGUID(const wchar_t* text, const wchar_t** end);

    static std::wstring MakeNewUuid(UUIDdata* out);
    static std::wstring MakeNewHash32(UUIDdata* out, uint32_t* hash);
    static std::wstring MakeNewHash64(UUIDdata* out, uint64_t* hash);
};

}  // namespace Random
