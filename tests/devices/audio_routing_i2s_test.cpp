#include "devices/routing/audio_routing_i2s.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

namespace devices_test {
namespace {

std::int32_t Word(std::uint32_t bits)
{
    return static_cast<std::int32_t>(bits);
}

TEST(AudioRoutingI2s, PacksSamplesWithTheirSlotCodes)
{
    const float samples[] = {1.0f, -1.0f, 0.5f, 0.0f, 2.0f, NAN, -0.5f, 1e-9f, 1.0f};
    std::vector<std::int32_t> words(9);
    media::I2sPack(samples, 9, 8, words.data());
    const std::vector<std::int32_t> expected = {
        Word(0x7FFFFF00), Word(0x80000002), Word(0x40000004), Word(0x00000006), Word(0x7FFFFF08),
        Word(0x8000000A), Word(0xC000000C), Word(0x0000000E), Word(0x7FFFFF00)};  // the codes wrap after 8
    EXPECT_EQ(words, expected);
}

TEST(AudioRoutingI2s, UnpacksEachWordToTheSlotItNames)
{
    const float c = std::bit_cast<float>(std::uint32_t{0x34000001});
    // N = 8: the word 0x00000104 carries sample 1 for channel 2; words are placed by code, not position.
    std::vector<std::int32_t> words(8, Word(0x0000000E));  // silence for channel 7
    words[0] = Word(0x00000104);
    words[5] = Word(0x7FFFFF00);
    std::vector<float> frame(8, -9.0f);
    media::I2sUnpack(words.data(), words.size(), 8, frame.data());
    EXPECT_EQ(frame[2], 1.0f * c);
    EXPECT_EQ(frame[0], 8388607.0f * c);  // word 5 carries slot code 0
    EXPECT_EQ(frame[1], -9.0f);           // named by no word of the group
    // N = 4: a low byte of 0x0A is slot (10 AND 6) / 2 = 1.
    const std::int32_t four[] = {Word(0xFFFFFF0A), Word(0x0000020A), Word(0x00000300), Word(0x00000406)};
    std::vector<float> out(4, -9.0f);
    media::I2sUnpack(four, 4, 4, out.data());
    EXPECT_EQ(out, (std::vector<float>{3 * c, 2 * c, -9.0f, 4 * c}));  // the later word of a slot wins
}

TEST(AudioRoutingI2s, RoundTripKeepsEveryChannelInPlace)
{
    for (unsigned channels : {8u, 4u}) {  // the usual 8 slots and any other count
        std::vector<float> samples(channels * 3);
        for (size_t i = 0; i < samples.size(); ++i) {
            samples[i] = static_cast<float>(i) / 32.0f - 0.3f;
        }
        std::vector<std::int32_t> words(samples.size());
        media::I2sPack(samples.data(), samples.size(), channels, words.data());
        for (size_t i = 0; i < words.size(); ++i) {
            EXPECT_EQ(words[i] & 0xFF, static_cast<std::int32_t>(2 * (i % channels))) << channels << " " << i;
        }
        std::vector<float> back(samples.size(), 0.0f);
        media::I2sUnpack(words.data(), words.size(), channels, back.data());
        for (size_t i = 0; i < samples.size(); ++i) {
            EXPECT_NEAR(back[i], samples[i], 1e-6) << channels << " " << i;
        }
    }
}

}  // namespace
}  // namespace devices_test
