/*
 * Produces repeatable or clock-seeded pseudo-random 64-bit values and builds 16-byte identifiers
 * on top of them. BasicGenerator64 assembles a value from eight byte generators; Generator64 hands
 * out stored values in scrambled order and replaces the one it takes with a fresh one. Seeding
 * must come before the table is filled, because filling draws from the seeded state. UUIDdata
 * combines the clocks, an atomic counter and a draw from one mutex-guarded generator, and its
 * other methods compare, fold, print and parse the bytes.
 */
#include "common/numbers/random.h"

#include "common/text/int_text.h"
#include "common/time/clock.h"
#include "common/time/file_time.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace Random {

namespace {

struct ByteGeneratorConst
{
    uint32_t multiplier;
    uint32_t modulus;
};

constexpr ByteGeneratorConst kByteGenerators[8] = {
    {13297, 32713}, {23563, 32717}, {14303, 32719}, {3301, 32749},
    {19661, 32713}, {7027, 32717},  {23339, 32719}, {16057, 32749},
};

}  // namespace

BasicGenerator64::BasicGenerator64(bool randomized)
{
    if (randomized) {
        InitRandomized();
    } else {
        InitDefinite();
    }
}

void BasicGenerator64::InitDefinite()
{
    for (auto& s : _byteState) {
        s = 1;
    }
    _rotationState = 0;
}

namespace {

// One byte generator step with its constants known at compile time, so that the remainder and the division
// become multiplications.
template <unsigned K> inline uint64_t ByteStep(uint32_t& state)
{
    constexpr uint32_t multiplier = kByteGenerators[K].multiplier;
    constexpr uint32_t modulus = kByteGenerators[K].modulus;
    // state < 2^15 and multiplier < 2^15: the product fits 32 bits.
    state = (state * multiplier) % modulus;
    // A state in 1..modulus - 1 is scaled to 0..255. For K = 0 a state of 1 steps to 13297, and
    // 13296 * 256 / 32712 gives byte 104.
    return uint64_t(((state - 1) * 256u) / (modulus - 1));
}

template <unsigned... K>
inline uint64_t GenerateBytes(uint32_t* states, unsigned p, std::integer_sequence<unsigned, K...>)
{
    // Generator K fills byte (p + K) & 7, so the eight bytes land in distinct places and the OR
    // never mixes them. With p = 3, generator 6 writes byte 1.
    return ((ByteStep<K>(states[K]) << (8 * ((p + K) & 7))) | ...);
}

}  // namespace

uint64_t BasicGenerator64::Generate()
{
    _rotationState = _rotationState * 22695477u + 1u;
    const unsigned p = _rotationState >> 29;
    return GenerateBytes(_byteState, p, std::make_integer_sequence<unsigned, 8>());
}

Generator64::Generator64(bool randomized) : _basic(randomized)
{
    InitRandomTank();
}

void Generator64::InitDefinite()
{
    _basic.InitDefinite();
    InitRandomTank();
}

void Generator64::InitRandomized()
{
    _basic.InitRandomized();
    InitRandomTank();
}

void Generator64::InitRandomTank()
{
    _selector = 1;
    for (auto& v : _table) {
        v = _basic.Generate();
    }
}

uint64_t Generator64::Generate()
{
    _selector = static_cast<uint32_t>((uint64_t(_selector) * 17509u) % 32719u);
    // The selector starts at 1 and, the modulus 32719 being prime, stays within 1..32718, so the
    // slot is at most 118. The first call gives 17509, and 17508 * 119 / 32718 selects slot 63.
    unsigned slot = static_cast<unsigned>((uint64_t(_selector - 1) * kTableSize) / 32718u);
    uint64_t result = _table[slot];
    _table[slot] = _basic.Generate();
    return result;
}

bool UUIDdata::operator==(const UUIDdata& other) const
{
    return std::memcmp(b, other.b, sizeof(b)) == 0;
}

namespace {

uint64_t ReadLE64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

}  // namespace

// Orders by two little-endian 64-bit halves, the first half deciding first, so b[7] weighs most.
// This differs from a byte-by-byte order: of two otherwise equal identifiers, one starting 2, 0
// sorts before one starting 0, 1, because 2 is less than 256.
bool UUIDdata::operator<(const UUIDdata& other) const
{
    uint64_t a = ReadLE64(b), c = ReadLE64(other.b);
    if (a != c) {
        return a < c;
    }
    return ReadLE64(b + 8) < ReadLE64(other.b + 8);
}

uint8_t UUIDdata::GetHash8() const
{
    unsigned sum = 0;
    for (auto x : b) {
        sum += x;
    }
    return static_cast<uint8_t>(sum);
}

uint16_t UUIDdata::GetHash16() const
{
    unsigned even = 0, odd = 0;
    for (int i = 0; i < 16; i += 2) {
        even += b[i];
        odd += b[i + 1];
    }
    return static_cast<uint16_t>(even * 256u + odd);
}

uint32_t UUIDdata::GetHash32() const
{
    uint32_t s[4] = {};
    for (int i = 0; i < 16; ++i) {
        s[i % 4] += b[i];
    }
    return (s[0] << 24) + (s[1] << 16) + (s[2] << 8) + s[3];
}

uint64_t UUIDdata::GetHash64() const
{
    // Adds byte i of a half to the byte eight places on. Carries move up within the 32-bit half
    // and are lost at its top, so half(4) never disturbs half(0).
    auto half = [this](int base) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v += uint32_t(b[base + i] + b[base + 8 + i]) << (24 - 8 * i);
        }
        return v;
    };
    return (uint64_t(half(0)) << 32) | half(4);
}

namespace {

int HexValue(wchar_t c)
{
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    if (c >= L'a' && c <= L'f') {
        return c - L'a' + 10;
    }
    if (c >= L'A' && c <= L'F') {
        return c - L'A' + 10;
    }
    return -1;
}

}  // namespace

wchar_t* UUIDdata::FormatGUID(wchar_t* out) const
{
    // Byte positions in print order, with -1 for a hyphen. The first three groups run backwards
    // and the last eight bytes forwards, which ReadGUID undoes.
    static constexpr int kOrder[] = {3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, 10, 11, 12, 13, 14, 15};
    wchar_t* p = out;
    for (int index : kOrder) {
        if (index < 0) {
            *p++ = L'-';
        } else {
            cmn::byte2hex(b[index], p);
            p += 2;
        }
    }
    *p = 0;
    return out;
}

// Reads hexadecimal pairs group by group and reverses the bytes of a group unless its index is 3,
// so a FormatGUID text returns the original bytes: 01020304 at the start is stored as 04 03 02 01.
// A bad digit stops at its pair and keeps the bytes stored so far; text that ends early has the
// rest zeroed. Both give false. Text after the sixteenth byte is not examined.
bool UUIDdata::ReadGUID(const wchar_t* text, const wchar_t** end)
{
    auto finish = [end](const wchar_t* at, bool result) {
        if (end) {
            *end = at;
        }
        return result;
    };
    if (!text) {
        return finish(text, false);
    }
    const wchar_t* p = text;
    size_t filled = 0;
    for (int group = 0;; ++group) {
        size_t groupStart = filled;
        while (filled < 16 && *p != 0 && *p != L'-') {
            int hi = HexValue(p[0]);
            // The second digit is read only after a valid first one, so parsing never looks past
            // the terminator.
            int lo = hi < 0 ? -1 : HexValue(p[1]);
            if (lo < 0) {
                return finish(p, false);
            }
            b[filled++] = static_cast<uint8_t>(hi * 16 + lo);
            p += 2;
        }
        if (filled == groupStart) {
            if (*p == 0 && filled < 16) {
                break;
            }
            return finish(p, false);
        }
        if (group != 3) {
            for (size_t i = groupStart, j = filled - 1; i < j; ++i, --j) {
                std::swap(b[i], b[j]);
            }
        }
        if (filled == 16) {
            return finish(p, true);
        }
        if (*p == 0) {
            break;
        }
        ++p;  // the "-"
    }
    std::memset(b + filled, 0, 16 - filled);
    return finish(p, false);
}

namespace {

std::atomic<uint64_t> uuidgen_counter{0};

// The identifiers' shared random source, seeded from the clocks on first use. Built once by the
// thread-safe initialisation of a local static and kept until the process ends.
struct SharedGenerator
{
    SharedGenerator() : generator(true) {}

    std::mutex cs_gen;
    Generator64 generator;
};

uint64_t NextSharedRandom()
{
    static SharedGenerator shared;
    std::lock_guard<std::mutex> lock(shared.cs_gen);
    return shared.generator.Generate();
}

}  // namespace

void BasicGenerator64::InitRandomized()
{
    FileTimeVal now;
    os::GetSystemTime(now);
    uint64_t t = static_cast<uint64_t>(now.value);
    uint64_t c = hrt::GetClock();
    _rotationState = static_cast<uint32_t>(c) + static_cast<uint32_t>(c >> 32);
    uint64_t seed = (t + c) ^ 0xF0F0F0F0DEADBEEFull;
    for (unsigned k = 0; k < 8; ++k) {
        uint32_t byte = static_cast<uint32_t>((seed >> (8 * k)) & 0xFF);
        // A zero byte would pin its generator at 0, so it becomes 1.
        _byteState[k] = byte == 0 ? 1 : byte;
    }
}

void UUIDdata::Generate()
{
    uint64_t n = uuidgen_counter.fetch_add(1);
    FileTimeVal now;
    os::GetSystemTime(now);
    uint64_t t = static_cast<uint64_t>(now.value);
    constexpr uint64_t f = hrt::GetClockFreq();
    // Whole seconds come from the wall clock and the fraction from the monotonic one: with f =
    // 1000 and a clock of 2500, 500 * 10000000 / 1000 gives 5000000 units of 100 ns, half a
    // second.
    if (f != 0) {
        // Sub-second resolution from the monotonic clock, which is finer than the wall clock's.
        t = (t / 10000000u) * 10000000u + (hrt::GetClock() % f) * 10000000u / f;
    }
    uint64_t r = NextSharedRandom();

    b[0] = uint8_t(t >> 24);
    b[1] = uint8_t(t >> 16);
    b[2] = uint8_t(t >> 8);
    b[3] = uint8_t(t);
    b[4] = uint8_t(t >> 40);
    b[5] = uint8_t(t >> 32);
    b[6] = uint8_t(0x40 + ((t >> 56) & 0x0F));
    b[7] = uint8_t(t >> 48);
    // The variant bits 10 leave room for 14 bits of the counter, which tell apart up to 16384
    // identifiers generated at the same clock reading.
    b[8] = uint8_t(0x80 + ((n >> 8) & 0x3F));
    b[9] = uint8_t(n);
    for (int i = 0; i < 6; ++i) {
        b[10 + i] = uint8_t(r >> (40 - 8 * i));
    }
}

namespace {

UUIDdata NewIdentifier(UUIDdata* out)
{
    UUIDdata id;
    id.Generate();
    if (out) {
        *out = id;
    }
    return id;
}

}  // namespace

std::wstring UUIDdata::MakeNewUuid(UUIDdata* out)
{
    UUIDdata id = NewIdentifier(out);
    wchar_t text[GetFormattedGuidSize() + 1];
    return id.FormatGUID(text);
}

std::wstring UUIDdata::MakeNewHash32(UUIDdata* out, uint32_t* hash)
{
    UUIDdata id = NewIdentifier(out);
    uint32_t value = id.GetHash32();
    if (hash) {
        *hash = value;
    }
    wchar_t text[9];
    return cmn::int2hex(value, text);
}

std::wstring UUIDdata::MakeNewHash64(UUIDdata* out, uint64_t* hash)
{
    UUIDdata id = NewIdentifier(out);
    uint64_t value = id.GetHash64();
    if (hash) {
        *hash = value;
    }
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = uint8_t(value >> (8 * i));  // least significant byte first
    }
    wchar_t text[17];
    return cmn::bytes2hex(bytes, sizeof(bytes), text, sizeof(text) / sizeof(text[0]));
}

}  // namespace Random
