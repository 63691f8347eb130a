/*
 * Exercises a growable byte buffer through its public calls: capacity rounding, edits at both
 * ends, copying, moving, wrapping of caller memory and refusal of impossible sizes. Two local
 * helpers turn a buffer into a comparable vector and inspect the guard bytes around its block. The
 * tests that read or depend on media::mem_assert_flag set it to 0 first, because that counter is
 * shared beyond one buffer and earlier failures may have raised it. The same counter decides
 * whether a failed allocation is logged, which the last test relies on.
 */
#include "media/buffers/aligned_memory_buffer.h"

#include "common/environment.h"
#include "runtime/test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

using media::AlignedMemoryBuffer;

namespace {

// Copies the data size and not the capacity, so two buffers compare equal when their contents
// match, however much memory each one holds.
std::vector<unsigned char> Bytes(const AlignedMemoryBuffer& b)
{
    // The two pointers select the vector's iterator-range constructor, as they cannot convert to
    // unsigned char elements. An empty buffer with a null pointer gives an empty range.
    return {b.GetMemoryPtr(), b.GetMemoryPtr() + b.GetDataSize()};
}

// Works only on memory the buffer allocated itself, since it reads 32 bytes on either side of the
// block. On attached caller memory the same reads would leave the caller's array.
bool GuardsAreZero(const AlignedMemoryBuffer& b)
{
    const unsigned char* p = b.GetMemoryPtr();
    for (std::size_t i = 1; i <= 32; ++i) {
        // The index must be signed before it is negated, as negating a size_t wraps to a huge
        // positive value. With a capacity of 64, i = 1 checks p[-1] and p[64], and i = 32 checks
        // p[-32] and p[95].
        if (p[-static_cast<std::ptrdiff_t>(i)] != 0 || p[b.GetMemorySize() + i - 1] != 0) {
            return false;
        }
    }
    return true;
}

// Close enough to the type's maximum that rounding up to a multiple of 32 passes it: with 64 bits
// the value is 2^64 - 9, and the next multiple is 2^64, which wraps to 0.
constexpr unsigned long kHuge = std::numeric_limits<unsigned long>::max() - 8;

}  // namespace

TEST(AlignedMemoryBuffer, RoundsCapacityToAlignmentWithZeroGuards)
{
    // The sizes sit on both sides of a multiple: 32 stays as it is, one byte more takes a second
    // block of 32, and 1000 needs 32 blocks, which is 1024.
    const struct
    {
        unsigned long size;
        std::size_t capacity;
    } cases[] = {{1, 32}, {32, 32}, {33, 64}, {1000, 1024}};
    for (const auto& c : cases) {
        AlignedMemoryBuffer b;
        ASSERT_TRUE(b.SetDataSize(c.size));
        EXPECT_EQ(b.GetMemorySize(), c.capacity) << c.size;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.GetMemoryPtr()) % 32, 0u);
        // Fills the whole capacity and not just the data size, so a capacity that overlapped the
        // trailing guard would leave 0xAB there.
        std::memset(b.GetMemoryPtr(), 0xAB, b.GetMemorySize());
        EXPECT_TRUE(GuardsAreZero(b)) << c.size;
    }
}

TEST(AlignedMemoryBuffer, PutAtOffsetExtendsData)
{
    AlignedMemoryBuffer b;
    const unsigned char four[] = {1, 2, 3, 4};
    // The write starts past the end of an empty buffer, so the data size becomes 10 + 4 = 14. The
    // ten bytes before the offset are left out of the checks.
    ASSERT_TRUE(b.PutDataToBuffer(10, four, 4));
    EXPECT_EQ(b.GetDataSize(), 14u);
    EXPECT_EQ(b.GetMemorySize(), 32u);
    EXPECT_EQ(std::memcmp(b.GetMemoryPtr() + 10, four, 4), 0);

    // Putting 0 bytes cuts the data to the offset; a null source with a count is refused.
    EXPECT_TRUE(b.PutDataToBuffer(12, nullptr, 0));
    EXPECT_EQ(b.GetDataSize(), 12u);

    unsigned char out[8] = {};
    // Eight bytes are requested but only 12 - 10 = 2 are held after the offset, so the count is
    // cut. An offset equal to the data size reads 0 bytes.
    EXPECT_EQ(b.GetDataFromBuffer(10, out, 8), 2u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(b.GetDataFromBuffer(12, out, 8), 0u);

    // The data is cut to the offset before the null source is refused.
    EXPECT_FALSE(b.PutDataToBuffer(4, nullptr, 3));
    EXPECT_EQ(b.GetDataSize(), 4u);
}

TEST(AlignedMemoryBuffer, QueueOperations)
{
    AlignedMemoryBuffer b;
    const unsigned char tail[] = {3, 4};
    const unsigned char head[] = {1, 2};
    // The tail goes in first, so the later PushFront has to move existing bytes up and not merely
    // write into an empty block.
    ASSERT_TRUE(b.PushBack(tail, 2));
    ASSERT_TRUE(b.PushFront(head, 2));
    EXPECT_EQ(Bytes(b), (std::vector<unsigned char>{1, 2, 3, 4}));
    EXPECT_FALSE(b.PushBack(nullptr, 1));
    EXPECT_FALSE(b.PushFront(nullptr, 1));

    EXPECT_TRUE(b.PopFront(1));
    EXPECT_EQ(Bytes(b), (std::vector<unsigned char>{2, 3, 4}));
    EXPECT_TRUE(b.PopBack(1));
    EXPECT_EQ(Bytes(b), (std::vector<unsigned char>{2, 3}));
    EXPECT_TRUE(b.PopFront(2));
    EXPECT_EQ(b.GetDataSize(), 0u);

    ASSERT_TRUE(b.PushBack(tail, 2));
    // Popping more than is held returns false and still empties the buffer, so a false result does
    // not mean that the data was kept. PopBack behaves the same way.
    EXPECT_FALSE(b.PopFront(3));
    EXPECT_EQ(b.GetDataSize(), 0u);
    ASSERT_TRUE(b.PushBack(tail, 2));
    EXPECT_FALSE(b.PopBack(3));
    EXPECT_EQ(b.GetDataSize(), 0u);
}

TEST(AlignedMemoryBuffer, PushBackGrowsToExactNextMultiple)
{
    AlignedMemoryBuffer b;
    std::vector<unsigned char> chunk(20, 7);
    ASSERT_TRUE(b.PushBack(chunk.data(), 20));
    EXPECT_EQ(b.GetMemorySize(), 32u);
    // The second push brings the data to 40 bytes, and the capacity goes to the next multiple, 64,
    // with no extra headroom. The first 20 bytes must survive the reallocation.
    ASSERT_TRUE(b.PushBack(chunk.data(), 20));
    EXPECT_EQ(b.GetMemorySize(), 64u);
    EXPECT_EQ(Bytes(b), std::vector<unsigned char>(40, 7));
}

TEST(AlignedMemoryBuffer, AttachedMemoryNeverGrowsOrIsFreed)
{
    std::vector<unsigned char> memory(16, 9);
    {
        // The buffer lives in an inner scope so that its destructor has already run when the
        // caller's memory is checked at the end.
        AlignedMemoryBuffer b;
        ASSERT_TRUE(b.AttachMemoryToBuffer(memory.data(), 16, 8));
        EXPECT_TRUE(b.IsMemoryAttached());
        EXPECT_EQ(b.GetDataSize(), 8u);
        const unsigned char x[16] = {};
        // Each refused call needs one byte more than the 16 attached: 17 directly, 8 held + 9
        // pushed, or offset 10 + 7 written. Attached memory cannot be reallocated, so growth fails
        // instead of switching to an owned block.
        EXPECT_FALSE(b.SetMemorySize(17, false));
        EXPECT_FALSE(b.SetDataSize(17));
        EXPECT_FALSE(b.PushBack(x, 9));
        EXPECT_FALSE(b.PushFront(x, 9));
        EXPECT_FALSE(b.PutDataToBuffer(10, x, 7));
        EXPECT_TRUE(b.SetMemorySize(16, true));
        EXPECT_FALSE(b.SetMemorySize(17, true));
        EXPECT_EQ(b.GetMemoryPtr(), memory.data());
        EXPECT_EQ(b.GetMemorySize(), 16u);

        AlignedMemoryBuffer other;
        ASSERT_TRUE(other.SetDataSize(100));
        // Assignment has no result with which to report that 100 bytes do not fit in 16, so it
        // throws. The target must stay attached to the same memory afterwards.
        EXPECT_THROW(b = other, std::bad_alloc);
        EXPECT_EQ(b.GetMemoryPtr(), memory.data());
    }
    // The buffer left the caller's memory alone (ASan would report a bad free).
    EXPECT_EQ(memory[15], 9);
}

TEST(AlignedMemoryBuffer, RefusesAttachedDataBeyondMemory)
{
    std::vector<unsigned char> memory(16);
    AlignedMemoryBuffer b;
    // A refused attach leaves the buffer without memory and not half attached, which the null
    // pointer and zero capacity show.
    EXPECT_FALSE(b.AttachMemoryToBuffer(memory.data(), 16, 17));
    EXPECT_EQ(b.GetMemoryPtr(), nullptr);
    EXPECT_FALSE(b.AttachMemoryToBuffer(nullptr, 16, 0));
    EXPECT_EQ(b.GetMemorySize(), 0u);
}

TEST(AlignedMemoryBuffer, CopyTakesDataSizeNotCapacity)
{
    AlignedMemoryBuffer b;
    ASSERT_TRUE(b.SetMemorySize(1024, false));
    ASSERT_TRUE(b.SetDataSize(10));
    std::memset(b.GetMemoryPtr(), 5, 10);

    // The copy is sized from the 10 data bytes, which round up to 32, and not from the 1024 bytes
    // of the original's capacity.
    AlignedMemoryBuffer copy(b);
    EXPECT_EQ(copy.GetMemorySize(), 32u);
    EXPECT_EQ(Bytes(copy), Bytes(b));
    EXPECT_NE(copy.GetMemoryPtr(), b.GetMemoryPtr());

    AlignedMemoryBuffer assigned;
    assigned = b;
    EXPECT_EQ(Bytes(assigned), Bytes(b));
    AlignedMemoryBuffer& same = assigned;
    // This is a self-assignment through an alias. A copy that released or cleared its target first
    // would lose the ten bytes.
    assigned = same;
    EXPECT_EQ(assigned.GetDataSize(), 10u);

    AlignedMemoryBuffer empty;
    // Copying from an empty buffer succeeds and clears the data, but the 32 bytes already
    // allocated stay for reuse.
    ASSERT_TRUE(assigned.CopyDataFromAnotherBuffer(empty));
    EXPECT_EQ(assigned.GetDataSize(), 0u);
    EXPECT_EQ(assigned.GetMemorySize(), 32u);
}

TEST(AlignedMemoryBuffer, MoveTakesOwnedMemoryAndCopiesAttached)
{
    AlignedMemoryBuffer source;
    const unsigned char bytes[] = {1, 2, 3};
    ASSERT_TRUE(source.PushBack(bytes, 3));
    // The address is noted before the move, since the source no longer has a pointer afterwards.
    // Finding it in the target proves that the block changed owner without a copy.
    unsigned char* address = source.GetMemoryPtr();

    AlignedMemoryBuffer target;
    ASSERT_TRUE(target.MoveDataFromAnotherBuffer(source));
    EXPECT_EQ(target.GetMemoryPtr(), address);
    EXPECT_EQ(Bytes(target), (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_EQ(source.GetMemoryPtr(), nullptr);
    EXPECT_EQ(source.GetDataSize(), 0u);

    unsigned char outside[4] = {4, 5, 6, 7};
    AlignedMemoryBuffer attached;
    ASSERT_TRUE(attached.AttachMemoryToBuffer(outside, 4, 4));
    // Attached memory belongs to the caller, so the target gets its own block with the bytes
    // copied in. The source is still emptied and detached, just as after a move of owned memory.
    ASSERT_TRUE(target.MoveDataFromAnotherBuffer(attached));
    EXPECT_NE(target.GetMemoryPtr(), outside);
    EXPECT_FALSE(target.IsMemoryAttached());
    EXPECT_EQ(Bytes(target), (std::vector<unsigned char>{4, 5, 6, 7}));
    EXPECT_FALSE(attached.IsMemoryAttached());
    EXPECT_EQ(attached.GetMemoryPtr(), nullptr);
}

TEST(AlignedMemoryBuffer, ExactFitShrinksAndKeepsWhatFits)
{
    AlignedMemoryBuffer b;
    std::vector<unsigned char> data(100);
    for (int i = 0; i < 100; ++i) {
        data[i] = static_cast<unsigned char>(i);
    }
    ASSERT_TRUE(b.PushBack(data.data(), 100));
    // Without the exact flag a smaller request keeps the larger block: 100 bytes took 128, and
    // asking for 40 leaves that.
    ASSERT_TRUE(b.SetMemorySize(40, false));
    EXPECT_EQ(b.GetMemorySize(), 128u);
    // With the exact flag, 40 rounds to 64 and the block shrinks. The data is cut to the new
    // capacity, so 64 bytes remain and not 40.
    ASSERT_TRUE(b.SetMemorySize(40, true));
    EXPECT_EQ(b.GetMemorySize(), 64u);
    EXPECT_EQ(b.GetDataSize(), 64u);
    EXPECT_EQ(Bytes(b), std::vector<unsigned char>(data.begin(), data.begin() + 64));
    ASSERT_TRUE(b.SetMemorySize(0, true));
    EXPECT_EQ(b.GetMemoryPtr(), nullptr);
    EXPECT_EQ(b.GetDataSize(), 0u);
}

TEST(AlignedMemoryBuffer, RefusesSizesThatWrapAndKeepsData)
{
    AlignedMemoryBuffer b;
    const unsigned char bytes[] = {1, 2};
    ASSERT_TRUE(b.PushBack(bytes, 2));
    media::mem_assert_flag = 0;

    EXPECT_FALSE(b.SetMemorySize(kHuge, false));
    EXPECT_FALSE(b.SetDataSize(std::numeric_limits<unsigned long>::max()));
    // The sum of offset and count wraps: 2 + (2^64 - 2) is 0 with 64 bits, which would look like a
    // size that fits. The push below wraps to 1 in the same way.
    EXPECT_FALSE(b.PutDataToBuffer(2, bytes, std::numeric_limits<unsigned long>::max() - 1));
    EXPECT_FALSE(b.PushBack(bytes, std::numeric_limits<unsigned long>::max()));
    EXPECT_EQ(Bytes(b), (std::vector<unsigned char>{1, 2}));
}

TEST(AlignedMemoryBuffer, FailureRunIsCountedUntilASuccess)
{
    AlignedMemoryBuffer b;
    media::mem_assert_flag = 0;
    EXPECT_FALSE(b.SetMemorySize(kHuge, false));
    EXPECT_FALSE(b.SetMemorySize(kHuge, false));
    EXPECT_EQ(media::mem_assert_flag.load(), 2u);
    // One successful allocation ends the run of failures and sets the counter back to 0.
    ASSERT_TRUE(b.SetMemorySize(64, false));
    EXPECT_EQ(media::mem_assert_flag.load(), 0u);
}

TEST(AlignedMemoryBuffer, LogsTheFirstFailureOfARun)
{
    Environment environment;
    auto log = environment->DebugLog();
    ASSERT_TRUE(log);
    testing_support::Collector seen(*log);
    const auto earlier = seen.Texts().size();  // records of earlier tests still on their way
    AlignedMemoryBuffer b;
    media::mem_assert_flag = 0;
    // Of the three failures around one success, the first and the last each begin a new run and
    // are logged. The second only raises the counter, so two records are expected.
    EXPECT_FALSE(b.SetMemorySize(kHuge, false));
    EXPECT_FALSE(b.SetMemorySize(kHuge, false));
    ASSERT_TRUE(b.SetMemorySize(1, false));
    EXPECT_FALSE(b.SetMemorySize(kHuge, false));

    const std::wstring expected =
        L"AlignedMemoryBuffer::_AllocateBufferMemory - aligned_malloc() has failed to "
        L"allocate 18446744073709551607 (0xFFFFFFFFFFFFFFF7) bytes";
    int failures = 0;
    const auto texts = seen.Texts();
    for (std::size_t i = earlier; i < texts.size(); ++i) {
        const std::wstring& text = texts[i];
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test that skips records from other sources.
        if (text.rfind(L"AlignedMemoryBuffer::_AllocateBufferMemory", 0) == 0) {
            EXPECT_EQ(text, expected);
            ++failures;
        }
    }
    EXPECT_EQ(failures, 2);
}
