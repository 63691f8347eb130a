/*
 * Pins how a channel mask is read against a channel count: bits beyond the existing channels are
 * ignored, and a count of 0 or above 32 selects nothing and is never full.
 */
#include "dsp/channels/channel_mask.h"

#include <gtest/gtest.h>

namespace {

TEST(ChannelMask, CountsSelectedChannelsAndReportsHighestBit)
{
    const struct
    {
        unsigned int channels;
        unsigned int mask;
        unsigned int count;
        // The value of the top selected bit, not its index: 4 channels with mask 10 (binary 1010)
        // give 8.
        unsigned int highest;
    } cases[] = {
        {2, 7, 2, 2},  // bit 2 lies beyond the two channels
        {32, 0xFFFFFFFF, 32, 0x80000000},
        {8, 0x10, 1, 0x10},
        {4, 10, 2, 8},
        {1, 3, 1, 1},
        {8, 0, 0, 0},
        {0, 0xFFFFFFFF, 0, 0},
        {33, 1, 0, 0},
        {31, 0x80000000, 0, 0},
    };
    for (const auto& c : cases) {
        unsigned int highest = 12345;  // cleared first, whatever happens
        EXPECT_EQ(dsp::MaskToNumChannels(c.channels, c.mask, &highest), c.count)
            << c.channels << " " << c.mask;
        EXPECT_EQ(highest, c.highest) << c.channels << " " << c.mask;
        // The pointer is optional, and the count must not depend on it.
        EXPECT_EQ(dsp::MaskToNumChannels(c.channels, c.mask, nullptr), c.count);
    }
}

TEST(ChannelMask, FullWhenEveryExistingChannelIsSelected)
{
    const struct
    {
        unsigned int channels;
        unsigned int mask;
        // Spare bits do no harm, so 3 channels with 0xFF are full, while mask 5 lacks channel 1
        // and is not.
        bool full;
    } cases[] = {
        {3, 7, true},   {3, 0xFF, true},        {3, 5, false},
        {1, 1, true},   {32, 0xFFFFFFFF, true}, {32, 0x7FFFFFFF, false},
        {32, 0, false}, {0, 0xFFFFFFFF, false}, {33, 0xFFFFFFFF, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dsp::isChannelMaskFull(c.channels, c.mask), c.full) << c.channels << " " << c.mask;
    }
}

}  // namespace
