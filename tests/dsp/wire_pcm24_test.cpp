#include "dsp/convert/convert_samples.h"
#include "dsp/convert/wire_pcm24.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// The 3-byte samples of the values in network order.
std::vector<uint8_t> BigEndian(const std::vector<int32_t>& values)
{
    std::vector<uint8_t> bytes;
    for (const int32_t v : values) {
        const auto u = static_cast<uint32_t>(v);
        bytes.push_back(static_cast<uint8_t>(u >> 16));
        bytes.push_back(static_cast<uint8_t>(u >> 8));
        bytes.push_back(static_cast<uint8_t>(u));
    }
    return bytes;
}

}  // namespace

TEST(ConvertBigEndian24ToFloat, GivesTheLittleEndianConversionOfEveryRunLength)
{
    // The extremes, both sides of zero, and values with every byte distinct.
    const std::vector<int32_t> pattern = {0,        1,         -1,       8388607,  -8388608,
                                          0x123456, -0x123456, 0x7F00FF, -0x10000, 255};
    // Every length up to a few vector steps, so that each vector width and its scalar tail are reached.
    for (size_t count = 0; count <= 45; ++count) {
        SCOPED_TRACE(count);
        std::vector<int32_t> values(count);
        for (size_t i = 0; i < count; ++i) {
            values[i] = pattern[(i * 7) % pattern.size()];
        }
        // Exactly the samples' bytes: a read past the last one would leave the allocation.
        const std::vector<uint8_t> wire = BigEndian(values);
        std::vector<uint8_t> little(wire.size());
        for (size_t i = 0; i + 2 < wire.size(); i += 3) {
            little[i] = wire[i + 2];
            little[i + 1] = wire[i + 1];
            little[i + 2] = wire[i];
        }
        std::vector<float> expected(count + 1, 9.0f);
        ASSERT_TRUE(dsp::CopyConvertSamples<float>(expected.data(), little.data(), count, 1, 24, false));
        std::vector<float> got(count + 1, 9.0f);
        dsp::ConvertBigEndian24ToFloat(got.data(), wire.data(), count);
        EXPECT_EQ(got, expected);
        for (size_t i = 0; i < count; ++i) {
            ASSERT_EQ(got[i], static_cast<float>(values[i]) / 8388608.0f) << i;
        }
        EXPECT_EQ(got[count], 9.0f);
    }
}
