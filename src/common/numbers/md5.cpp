/*
 * Computes MD5 digests of byte buffers, strings and files. ResetHash starts a message,
 * ProcessDataToHash takes it in pieces of any length, and CompleteHash pads it and stores the
 * digest. Transform mixes each full 64-byte block into _state, while _block holds the bytes still
 * waiting for a full block and _count the message length in bits. The digest getters give null or
 * an empty string until CompleteHash has run. The free functions at the end wrap one whole
 * calculation each.
 */
#include "common/numbers/md5.h"

#include "common/fs/file_system.h"
#include "common/text/int_text.h"

#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

namespace cmn {

namespace {

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must lie between 1 and 31, since a shift by 32 bits is undefined; the kShift entries run from
// 4 to 23.
inline uint32_t Rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

inline uint32_t LoadLE(const uint8_t* p)
{
    // Each byte is widened before its shift, because a byte promoted to int could overflow when
    // shifted by 24. Reading bytewise also works for unaligned input.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void StoreLE(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Wide characters as UTF-32 little-endian bytes, independent of the host's byte order.
void FeedWide(MD5Hash& hash, const wchar_t* text, size_t count)
{
    // Holds 64 characters of four bytes each, so used lands exactly on the chunk size. The caller
    // must reset the hash before and complete it after.
    uint8_t chunk[256];
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
        StoreLE(chunk + used, static_cast<uint32_t>(text[i]));
        used += 4;
        if (used == sizeof(chunk)) {
            hash.ProcessDataToHash(chunk, used);
            used = 0;
        }
    }
    if (used) {
        hash.ProcessDataToHash(chunk, used);
    }
}

}  // namespace

MD5Hash::MD5Hash()
{
    ResetHash();
}

// Has to run before each new message, otherwise the old state and bit count would flow into the
// next digest.
void MD5Hash::ResetHash()
{
    _state[0] = 0x67452301;
    _state[1] = 0xefcdab89;
    _state[2] = 0x98badcfe;
    _state[3] = 0x10325476;
    _count[0] = _count[1] = 0;
    std::memset(_digest, 0, sizeof(_digest));
    std::memset(_block, 0, sizeof(_block));
    _complete = false;
}

// One MD5 step. Callers rotate the order of a, b, c and d from step to step instead of moving the
// values between the variables.
#define QUILLON_MD5_STEP(f, a, b, c, d, k, s, i) a = b + Rotl(a + (f) + x[k] + kSine[i], s)

void MD5Hash::Transform(const uint8_t* block)
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = LoadLE(block + 4 * i);
    }
    uint32_t a = _state[0], b = _state[1], c = _state[2], d = _state[3];
    for (int i = 0; i < 16; i += 4) {
        QUILLON_MD5_STEP((b & c) | (~b & d), a, b, c, d, i, kShift[0][0], i);
        QUILLON_MD5_STEP((a & b) | (~a & c), d, a, b, c, i + 1, kShift[0][1], i + 1);
        QUILLON_MD5_STEP((d & a) | (~d & b), c, d, a, b, i + 2, kShift[0][2], i + 2);
        QUILLON_MD5_STEP((c & d) | (~c & a), b, c, d, a, i + 3, kShift[0][3], i + 3);
    }
    for (int i = 16; i < 32; i += 4) {
        // The second round visits the words in steps of five: for i = 16 the four lines read words
        // 1, 6, 11 and 0.
        QUILLON_MD5_STEP((b & d) | (c & ~d), a, b, c, d, (5 * i + 1) & 15, kShift[1][0], i);
        QUILLON_MD5_STEP((a & c) | (b & ~c), d, a, b, c, (5 * i + 6) & 15, kShift[1][1], i + 1);
        QUILLON_MD5_STEP((d & b) | (a & ~b), c, d, a, b, (5 * i + 11) & 15, kShift[1][2], i + 2);
        QUILLON_MD5_STEP((c & a) | (d & ~a), b, c, d, a, (5 * i + 16) & 15, kShift[1][3], i + 3);
    }
    for (int i = 32; i < 48; i += 4) {
        // Here the words go in steps of three: i = 32 reads 5, 8, 11 and 14.
        QUILLON_MD5_STEP(b ^ c ^ d, a, b, c, d, (3 * i + 5) & 15, kShift[2][0], i);
        QUILLON_MD5_STEP(a ^ b ^ c, d, a, b, c, (3 * i + 8) & 15, kShift[2][1], i + 1);
        QUILLON_MD5_STEP(d ^ a ^ b, c, d, a, b, (3 * i + 11) & 15, kShift[2][2], i + 2);
        QUILLON_MD5_STEP(c ^ d ^ a, b, c, d, a, (3 * i + 14) & 15, kShift[2][3], i + 3);
    }
    for (int i = 48; i < 64; i += 4) {
        // The last round goes in steps of seven: i = 48 reads 0, 7, 14 and 5.
        QUILLON_MD5_STEP(c ^ (b | ~d), a, b, c, d, (7 * i) & 15, kShift[3][0], i);
        QUILLON_MD5_STEP(b ^ (a | ~c), d, a, b, c, (7 * i + 7) & 15, kShift[3][1], i + 1);
        QUILLON_MD5_STEP(a ^ (d | ~b), c, d, a, b, (7 * i + 14) & 15, kShift[3][2], i + 2);
        QUILLON_MD5_STEP(d ^ (c | ~a), b, c, d, a, (7 * i + 21) & 15, kShift[3][3], i + 3);
    }
    // Adding to the old state, rather than replacing it, chains this block to all blocks before
    // it.
    _state[0] += a;
    _state[1] += b;
    _state[2] += c;
    _state[3] += d;
}

#undef QUILLON_MD5_STEP

void MD5Hash::ProcessDataToHash(const void* data, size_t length)
{
    if (length == 0) {
        return;
    }
    const auto* in = static_cast<const uint8_t*>(data);
    // Bytes already waiting in _block, derived from the bit count. After 100 bytes the count is
    // 800, and 100 & 63 gives 36. It must be read before _count changes.
    size_t used = (_count[0] >> 3) & 63;
    uint32_t low = _count[0] + static_cast<uint32_t>(length << 3);
    // A sum smaller than the old value means the low word wrapped, so one is carried into the high
    // word.
    if (low < _count[0]) {
        ++_count[1];
    }
    _count[0] = low;
    // Adds the length bits that the shift by three pushed out of the low word: 2^29 bytes add 0 to
    // the low word and 1 to the high one.
    _count[1] += static_cast<uint32_t>(uint64_t(length) >> 29);

    // Completes a partly filled block first. With 36 bytes waiting and 30 arriving, 28 fill the
    // block and the other 2 end up at the start of _block.
    if (used) {
        size_t room = 64 - used;
        if (length < room) {
            std::memcpy(_block + used, in, length);
            return;
        }
        std::memcpy(_block + used, in, room);
        Transform(_block);
        in += room;
        length -= room;
    }
    while (length >= 64) {
        Transform(in);
        in += 64;
        length -= 64;
    }
    if (length) {
        std::memcpy(_block, in, length);
    }
}

void MD5Hash::CompleteHash()
{
    // The length is saved before padding, because ProcessDataToHash counts the padding bytes too.
    uint8_t bits[8];
    StoreLE(bits, _count[0]);
    StoreLE(bits + 4, _count[1]);
    size_t used = (_count[0] >> 3) & 63;
    static const uint8_t kPadding[64] = {0x80};
    // Pads to 56 bytes modulo 64, leaving room for the eight length bytes. With 36 bytes used it
    // adds 20; with 60 used the length no longer fits, so 60 bytes run on into another block. At
    // least one byte is added, and at most 64, the size of kPadding.
    size_t padLength = used < 56 ? 56 - used : 120 - used;
    ProcessDataToHash(kPadding, padLength);
    ProcessDataToHash(bits, 8);
    for (int i = 0; i < 4; ++i) {
        StoreLE(_digest + 4 * i, _state[i]);
    }
    _complete = true;
}

bool MD5Hash::CalculateHash(const void* data, size_t length)
{
    ResetHash();
    ProcessDataToHash(data, length);
    CompleteHash();
    return true;
}

bool MD5Hash::CalculateHash(const std::string& data)
{
    return CalculateHash(data.data(), data.size());
}

// Hashes four bytes per character, so L"A" and the narrow "A" have different digests.
bool MD5Hash::CalculateHash(const std::wstring& data)
{
    ResetHash();
    FeedWide(*this, data.data(), data.size());
    CompleteHash();
    return true;
}

// Hashes as many bytes as the size reported at the start. An empty file counts as a failure,
// unlike an empty buffer. After a failure the hash stays incomplete, so the getters return
// nothing.
bool MD5Hash::CalculateFileHash(const wchar_t* path)
{
    constexpr uint32_t kReadSize = 65536;
    ResetHash();
    fs::FsPointer fileSystem;
    std::unique_ptr<fs::IFile> file(fileSystem->OpenFile(path, fs::OpenFlagRead, 0));
    if (!file) {
        return false;
    }
    uint64_t remaining = 0;
    if (!file->GetSize(remaining) || remaining == 0) {
        return false;
    }
    std::vector<uint8_t> buffer(kReadSize);
    while (remaining > 0) {
        uint32_t want = remaining < kReadSize ? static_cast<uint32_t>(remaining) : kReadSize;
        uint32_t got = 0;
        // A file that shrank while being read has no digest of the size taken at the start.
        if (!file->Read(buffer.data(), want, got) || got == 0) {
            return false;
        }
        ProcessDataToHash(buffer.data(), got);
        // A read may deliver less than requested; the loop then asks for the rest.
        remaining -= got;
    }
    file.reset();
    CompleteHash();
    return true;
}

const uint8_t* MD5Hash::GetHashDataPtr() const
{
    return _complete ? _digest : nullptr;
}

std::string MD5Hash::GetHashAsString() const
{
    if (!_complete) {
        return {};
    }
    char text[sizeof(_digest) * 2 + 1];
    return cmn::bytes2hex(_digest, sizeof(_digest), text, sizeof(text));
}

bool MD5Hash::operator==(const MD5Hash& other) const
{
    if (_complete != other._complete) {
        return false;
    }
    // Two incomplete hashes are equal, whatever data they have taken in so far.
    return !_complete || std::memcmp(_digest, other._digest, sizeof(_digest)) == 0;
}

bool MD5Hash::operator<(const MD5Hash& other) const
{
    // Incomplete hashes sort before complete ones and are equivalent to each other, which keeps
    // the order consistent with operator== and usable for sorted containers.
    if (!_complete || !other._complete) {
        return !_complete && other._complete;
    }
    return std::memcmp(_digest, other._digest, sizeof(_digest)) < 0;
}

std::string CalculateMD5StringHash(const wchar_t* text)
{
    MD5Hash hash;
    // A null text gives the same digest as an empty one. The constructor has already reset the
    // hash.
    if (text) {
        FeedWide(hash, text, std::wcslen(text));
    }
    hash.CompleteHash();
    return hash.GetHashAsString();
}

std::string CalculateMD5BufferHash(const void* data, size_t length)
{
    MD5Hash hash;
    hash.CalculateHash(data, length);
    return hash.GetHashAsString();
}

std::string CalculateMD5FileHash(const wchar_t* path)
{
    MD5Hash hash;
    // An empty result covers each failure of CalculateFileHash, including an empty file.
    if (!hash.CalculateFileHash(path)) {
        return {};
    }
    return hash.GetHashAsString();
}

}  // namespace cmn
