#include "dsp/analysis/io_rate_meter.h"

#include <gtest/gtest.h>

namespace {

TEST(IoRateMeter, ClosesAChunkOnlyAtTheOutputAfterItIsComplete)
{
    dsp::IoRateMeter m;
    m.Init(48000, 1000, 10);
    EXPECT_EQ(m.GetRate(), 1.0);
    EXPECT_FALSE(m.OnIn(9));  // before any output: ignored
    EXPECT_FALSE(m.OnOut(0));
    EXPECT_FALSE(m.OnOut(5));
    EXPECT_FALSE(m.OnIn(0));
    EXPECT_FALSE(m.OnIn(7));
    EXPECT_FALSE(m.OnOut(5));
    EXPECT_EQ(m.GetRate(), 1.0);
    EXPECT_TRUE(m.OnOut(5));
    EXPECT_DOUBLE_EQ(m.GetRate(), 0.7);
    // The closing 5 frames opened the next chunk.
    EXPECT_FALSE(m.OnIn(8));
    EXPECT_FALSE(m.OnOut(5));
    EXPECT_TRUE(m.OnOut(5));
    EXPECT_DOUBLE_EQ(m.GetRate(), 15.0 / 20.0);
}

TEST(IoRateMeter, ChunkWithoutInputKeepsGrowing)
{
    dsp::IoRateMeter m;
    m.Init(48000, 1000, 10);
    for (int i = 0; i < 100; ++i) {
        EXPECT_FALSE(m.OnOut(10));
    }
    EXPECT_FALSE(m.OnIn(500));
    EXPECT_TRUE(m.OnOut(1));
    EXPECT_DOUBLE_EQ(m.GetRate(), 0.5);
}

TEST(IoRateMeter, WindowDropsOldestChunksAndKeepsAtLeastTheWindow)
{
    dsp::IoRateMeter m;
    m.Init(100, 100, 10);
    // Ten chunks at rate 2, then chunks at rate 1 replace them.
    m.OnOut(10);
    for (int i = 0; i < 10; ++i) {
        m.OnIn(20);
        EXPECT_TRUE(m.OnOut(10));
    }
    EXPECT_DOUBLE_EQ(m.GetRate(), 2.0);
    for (int i = 0; i < 5; ++i) {
        m.OnIn(10);
        EXPECT_TRUE(m.OnOut(10));
    }
    EXPECT_DOUBLE_EQ(m.GetRate(), (5 * 20 + 5 * 10) / 100.0);
    // A larger chunk leaves total output just above the window.
    m.OnOut(5);
    m.OnIn(15);
    EXPECT_TRUE(m.OnOut(10));
    EXPECT_DOUBLE_EQ(m.GetRate(), (4 * 20 + 5 * 10 + 15) / 105.0);
    for (int i = 0; i < 1000; ++i) {
        m.OnIn(11);
        m.OnOut(10);
    }
    EXPECT_NEAR(m.GetRate(), 1.1, 1e-12);
}

TEST(IoRateMeter, ClearRestartsAndZeroChunkIsTakenAsOne)
{
    dsp::IoRateMeter m;
    // A rate below 10 Hz gives a chunk of 0 from rate / 10: must not divide by zero.
    m.Init(5, 5000, 5 / 10);
    m.OnOut(1);
    m.OnIn(3);
    EXPECT_TRUE(m.OnOut(1));
    EXPECT_DOUBLE_EQ(m.GetRate(), 3.0);
    m.Clear();
    EXPECT_EQ(m.GetRate(), 1.0);
    EXPECT_FALSE(m.OnIn(3));
    EXPECT_FALSE(m.OnOut(1));
    EXPECT_FALSE(m.OnOut(1));  // no input in this chunk yet
    m.OnIn(2);
    EXPECT_TRUE(m.OnOut(1));
    EXPECT_DOUBLE_EQ(m.GetRate(), 1.0);
}

TEST(IoRateMeter, WithoutWindowTotalsGrowWithoutLimit)
{
    dsp::IoRateMeter m;
    m.Init(48000, 0, 10);
    m.OnOut(10);
    for (int i = 0; i < 100; ++i) {
        m.OnIn(i < 50 ? 20 : 10);
        EXPECT_TRUE(m.OnOut(10));
    }
    EXPECT_DOUBLE_EQ(m.GetRate(), 1.5);
}

}  // namespace
