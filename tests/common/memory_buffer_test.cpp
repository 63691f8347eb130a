/*
 * Exercises a growable byte buffer and the aligned allocation helpers through what a caller can
 * observe: pointer, data size, capacity and the ownership flag. The buffer tests are sequences, so
 * an expectation often depends on the calls made before it in the same test. In these sequences
 * capacity grows to exactly what a request needs and stays there when the data size drops, until
 * Free resets it.
 */
#include "common/memory/memory_buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

TEST(MemoryBuffer, GrowsToExactSizeKeepingData)
{
    MemoryBuffer buffer;
    buffer.SetDataSize(100);
    EXPECT_EQ(buffer.GetCapacity(), 100u);
    EXPECT_TRUE(buffer.IsOwned());
    for (int i = 0; i < 100; ++i) {
        buffer.GetData()[i] = static_cast<uint8_t>(i);
    }
    uint8_t* first = buffer.GetData();
    // Shrinking lowers only the data size: the block is neither moved nor cut, so the old pointer
    // and the capacity of 100 remain.
    buffer.SetDataSize(50);
    EXPECT_EQ(buffer.GetData(), first);
    EXPECT_EQ(buffer.GetCapacity(), 100u);
    buffer.SetDataSize(120);
    EXPECT_EQ(buffer.GetCapacity(), 120u);
    EXPECT_EQ(buffer.GetDataSize(), 120u);
    // Only 50 bytes are compared, since the data size was 50 when the buffer grew to 120.
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(buffer.GetData()[i], i);
    }
    // Free space starts right after the 120 data bytes, so 120 + 8 gives a capacity of 128.
    uint8_t* free = buffer.EnsureFreeSpace(8);
    EXPECT_EQ(buffer.GetCapacity(), 128u);
    EXPECT_EQ(free, buffer.GetData() + 120);
    EXPECT_EQ(buffer.GetData()[49], 49);
}

TEST(MemoryBuffer, EmptyBufferAndAllocate)
{
    MemoryBuffer buffer;
    EXPECT_EQ(buffer.EnsureFreeSpace(0), nullptr);
    buffer.Allocate(100);
    uint8_t* data = buffer.GetData();
    buffer.SetDataSize(30);
    // 10 bytes fit in the existing 100, so the block is reused, but the data size falls from 30 to
    // 0.
    EXPECT_EQ(buffer.Allocate(10), data);
    EXPECT_EQ(buffer.GetDataSize(), 0u);
    EXPECT_EQ(buffer.GetCapacity(), 100u);
    buffer.Free();
    EXPECT_EQ(buffer.GetData(), nullptr);
    EXPECT_EQ(buffer.GetCapacity(), 0u);
}

TEST(MemoryBuffer, AttachedMemoryIsFreedOnlyWhenOwned)
{
    uint8_t outside[16] = {1, 2, 3};
    {
        MemoryBuffer buffer;
        buffer.Attach(outside, sizeof(outside), 3, false);
        EXPECT_EQ(buffer.GetDataSize(), 3u);
        EXPECT_FALSE(buffer.IsOwned());
        // Growth beyond borrowed memory moves the data into owned memory; the borrowed bytes stay ours.
        buffer.SetDataSize(32);
        EXPECT_TRUE(buffer.IsOwned());
        EXPECT_EQ(buffer.GetData()[2], 3);
    }
    EXPECT_EQ(outside[2], 3);
    auto* heap = static_cast<uint8_t*>(std::malloc(8));
    MemoryBuffer owner;
    owner.Attach(heap, 8, 4, true);  // freed by the buffer (the sanitizer build checks it)
    EXPECT_EQ(owner.GetDataSize(), 4u);
}

TEST(MemoryBuffer, CopyFrom)
{
    MemoryBuffer source, target;
    std::memcpy(source.Allocate(5), "hello", 5);
    source.SetDataSize(5);
    target.CopyFrom(source);
    ASSERT_EQ(target.GetDataSize(), 5u);
    EXPECT_EQ(std::memcmp(target.GetData(), "hello", 5), 0);
    uint8_t* kept = target.GetData();
    MemoryBuffer empty;
    // Copying an empty buffer clears the size and keeps the target's block for reuse.
    target.CopyFrom(empty);
    EXPECT_EQ(target.GetDataSize(), 0u);
    EXPECT_EQ(target.GetData(), kept);
}

TEST(AlignedMemory, AlignsAndRefusesZero)
{
    EXPECT_EQ(os::aligned_malloc(0, 32), nullptr);
    for (size_t alignment : {8u, 32u, 64u, 4096u}) {
        void* p = os::aligned_malloc(1000, alignment);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
        os::aligned_free(p);
    }
    // An alignment of 3 is not a power of two and is refused with null.
    EXPECT_EQ(os::aligned_malloc(10, 3), nullptr);
}

}  // namespace
