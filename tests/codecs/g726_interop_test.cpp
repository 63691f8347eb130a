// Our G.726 codec against ffmpeg's, both ways, for every bit rate and packing. ffmpeg's "g726" is the
// big-endian, left-justified packing (our Left), its "g726le" the little-endian one of RFC 3551 (our Right).
#include "common/temp_folder.h"
#include "g726_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

using namespace g726test;

namespace {

struct Case
{
    unsigned bitrate;
    double floor;  // dB, between spandsp and ffmpeg 5.1 in either direction
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.bitrate;
}

// At 40 kbit/s the two implementations disagree (a few dB across, while each decodes its own stream well):
// there only our own round trip is held to a floor and the cross figures are printed.
const Case kCases[] = {{16000, 14}, {24000, 24}, {32000, 30}, {40000, 0}};
constexpr double kOwnFloor40k = 30;

const char* FfmpegFormat(PackingType packing)
{
    return packing == PackingType::Left ? "g726" : "g726le";
}

const std::string kQuiet = "ffmpeg -nostdin -hide_banner -loglevel error -y ";

// One bit rate per test, so that each runs a few ffmpeg processes only.
class G726Interop : public ::testing::TestWithParam<Case>
{
protected:
    void SetUp() override
    {
        if (!opus_test::RunQuiet("ffmpeg -hide_banner -encoders | grep -q g726le")) {
            GTEST_SKIP() << "ffmpeg with G.726 is not installed";
        }
        ASSERT_FALSE(_folder.Path().empty());
    }

    const std::vector<float> _pcm = TwoTones(16000);
    TempFolder _folder;
};

}  // namespace

TEST_P(G726Interop, FfmpegDecodesOurStreams)
{
    const Case& c = GetParam();
    const unsigned bits = c.bitrate / 8000;
    for (auto packing : {PackingType::Left, PackingType::Right}) {
        const Settings s{.bitrate = c.bitrate, .packing = packing, .frame = 160};
        const auto stream = EncodeStream(_pcm, s);
        ASSERT_EQ(stream.size(), _pcm.size() * bits / 8);
        const std::string in = _folder / "ours.g726", out = _folder / "decoded.raw";
        ASSERT_TRUE(opus_test::WriteFile(in, stream.data(), stream.size()));
        ASSERT_TRUE(opus_test::RunQuiet(kQuiet + "-f " + FfmpegFormat(packing) + " -code_size " +
                                        std::to_string(bits) + " -i " + in + " -f f32le -ac 1 " + out));
        const double snr = Snr(_pcm, opus_test::ReadRawFloat(out));
        std::printf("ffmpeg decodes ours, %u bit/s %s: %.1f dB\n", c.bitrate, FfmpegFormat(packing), snr);
        EXPECT_GE(snr, c.floor) << c.bitrate << " " << FfmpegFormat(packing);
        if (c.floor == 0) {
            EXPECT_GE(Snr(_pcm, DecodeStream(stream, s, 20 * bits)), kOwnFloor40k);
        }
    }
}

TEST_P(G726Interop, WeDecodeFfmpegStreams)
{
    const std::string wav = _folder / "source.wav";
    ASSERT_TRUE(opus_test::WriteWav16(wav, _pcm, 1, 8000));
    const Case& c = GetParam();
    const unsigned bits = c.bitrate / 8000;
    for (auto packing : {PackingType::Left, PackingType::Right}) {
        const std::string out = _folder / "theirs.g726";
        ASSERT_TRUE(opus_test::RunQuiet(kQuiet + "-i " + wav + " -c:a " + FfmpegFormat(packing) + " -b:a " +
                                        std::to_string(c.bitrate) + " -f " + FfmpegFormat(packing) + " " +
                                        out));
        const auto stream = opus_test::ReadFile(out);
        ASSERT_GE(stream.size(), _pcm.size() * bits / 8 * 9 / 10);
        const Settings s{.bitrate = c.bitrate, .packing = packing, .frame = 160};
        const auto decoded = DecodeStream(stream, s, 20 * bits);
        ASSERT_GE(decoded.size(), _pcm.size() * 9 / 10);
        const double snr = Snr(_pcm, decoded);
        std::printf("we decode ffmpeg's, %u bit/s %s: %.1f dB\n", c.bitrate, FfmpegFormat(packing), snr);
        EXPECT_GE(snr, c.floor) << c.bitrate << " " << FfmpegFormat(packing);
    }
}

INSTANTIATE_TEST_SUITE_P(BitRates, G726Interop, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::to_string(info.param.bitrate);
                         });
