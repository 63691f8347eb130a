// Files from every input type, checked in-process and by the standard tools (ffprobe, ffmpeg, mpg123, sox).
#include "codecs/mpeg/mpeg_encoder.h"

#include "codecs/mpeg_test_support.h"
#include "codecs/mpeg_tool_support.h"
#include "common/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Length of the test signal in seconds. The probed duration is compared with this same value.
constexpr double kSeconds = 3.0;

struct EncoderFileCase
{
    const char* name;
    unsigned layer;
    int rate;
    int channels;
    std::uint16_t mode;
    std::uint32_t flags;
    std::int32_t bitRate;
    const char* codec;
    // Samples per channel in one coded frame: 1152, but 576 for layer III at 22050 Hz. The
    // duration and length tolerances below are built from it.
    int frameSamples;
    // Decides whether the probed rate must equal bitRate exactly or only lie between 32000 and
    // 320000 bit/s, both ends excluded.
    bool constantBitRate;
    double minSnrDb;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter; without
// it a failing case would show the raw bytes of the struct.
void PrintTo(const EncoderFileCase& c, std::ostream* os)
{
    *os << c.name;
}

using mpegtest::Number;
using mpegtest::Probe;
using mpegtest::RunCommand;

// T is used only in the body, so the instantiations share one signature and fit the function
// pointer in the test's input table. An empty result also stands for a failed Create, and the
// caller stops on it.
template <typename T>
std::vector<unsigned char> Encode(const EncoderFileCase& c, const std::vector<double>& signal,
                                  double fullScale, bool planar)
{
    MPEG::EncoderSettings s;
    s.SetDefaults(c.layer);
    s.SampleRate = c.rate;
    s.Channels = c.channels;
    s.Mode = c.mode;
    s.Flags = c.flags;
    s.BitRate = c.bitRate;
    // The check also rewrites the settings, for instance by snapping a bit rate, so it runs before
    // Create takes them.
    EXPECT_TRUE(s.CheckSelectEncodingParameters());
    auto encoder = MPEG::Encoder::Create(s);
    if (encoder == nullptr) {
        ADD_FAILURE() << "no encoder";
        return {};
    }
    const auto pcm = mpegtest::Scaled<T>(signal, fullScale);
    return planar ? mpegtest::EncodePlanar(*encoder, pcm, c.channels)
                  : mpegtest::EncodeInterleaved(*encoder, pcm, c.channels);
}

class MpegEncoderFiles : public testing::TestWithParam<EncoderFileCase>
{};

// Works in two passes: the first encodes, decodes in-process and saves one file for each sample
// type and layout, eight in total; the second hands the saved files to the tools. The split lets
// one ffmpeg run serve the whole list.
TEST_P(MpegEncoderFiles, PlayInTheStandardToolsFromEveryInputType)
{
    const EncoderFileCase& c = GetParam();
    const auto signal = mpegtest::TwoTone(c.rate, c.channels, kSeconds);
    const std::size_t inputFrames = signal.size() / static_cast<std::size_t>(c.channels);
    // 24-bit values for layer III, 16-bit values for layer II.
    const double intScale = c.layer == 3 ? 8388608 : 32768;
    const struct
    {
        const char* type;
        std::vector<unsigned char> (*encode)(const EncoderFileCase&, const std::vector<double>&, double,
                                             bool);
        double fullScale;
    } inputs[] = {
        {"short", Encode<short>, 32767},
        {"int", Encode<int>, intScale},
        {"float", Encode<float>, 1},
        {"double", Encode<double>, 1},
    };
    struct File
    {
        std::string what;
        std::string path;
        std::size_t frames;  // decoded in-process
    };
    std::vector<File> files;
    // Declared outside the loop because the paths are still needed by the tools in the second
    // pass.
    TempFolder folder;
    for (const auto& input : inputs) {
        for (bool planar : {false, true}) {
            const std::string what =
                std::string(c.name) + " " + input.type + (planar ? " planar" : " interleaved");
            const auto stream = input.encode(c, signal, input.fullScale, planar);
            ASSERT_FALSE(stream.empty()) << what;

            const auto decoded = mpegtest::Decode(stream);
            EXPECT_EQ(c.rate, decoded.rate) << what;
            // Fatal, unlike the rate check, because the signal-to-noise comparison below reads the
            // decoded samples with this channel count.
            ASSERT_EQ(c.channels, decoded.channels) << what;
            // Layer III files carry the information tag, which lets the decoder drop delay and padding.
            EXPECT_EQ(inputFrames, decoded.Frames()) << what;
            EXPECT_GE(mpegtest::AlignedSnrDb(signal, decoded, c.channels), c.minSnrDb) << what;

            const std::string path =
                folder / (std::string(input.type) + (planar ? "-planar." : ".") + c.codec);
            // The temporary stream is destroyed at the end of this statement, which flushes and
            // closes the file before a tool opens it.
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(stream.data()),
                       static_cast<std::streamsize>(stream.size()));
            files.push_back({what, path, decoded.Frames()});
        }
    }

    // The tools write signed 16-bit samples, two bytes per channel, so a stereo frame takes 4
    // bytes and a mono frame 2.
    const auto bytesPerFrame = static_cast<std::size_t>(2 * c.channels);
    const auto frameSamples = static_cast<std::size_t>(c.frameSamples);
    // ffmpeg's tools take half a second of CPU to start: ffmpeg decodes all files in one run, and ffprobe
    // looks at one interleaved and one planar file (the in-process checks above cover every input).
    std::string ffmpeg = "ffmpeg -v error -y";
    for (const auto& file : files) {
        ffmpeg += " -i '" + file.path + "'";
    }
    // The outputs must come after the whole list of inputs. Each -map ties the next output to the
    // audio of input i; without it ffmpeg would choose a stream itself and could write the same
    // input several times.
    for (std::size_t i = 0; i < files.size(); ++i) {
        ffmpeg += " -map " + std::to_string(i) + ":a -f s16le '" + files[i].path + ".ffmpeg.raw'";
    }
    // Must finish before the loop below, which takes the sizes of the .ffmpeg.raw files.
    RunCommand(ffmpeg);
    for (const auto& file : files) {
        const std::string& what = file.what;
        const bool probed = file.what.ends_with("float interleaved") || file.what.ends_with("int planar");
        if (probed) {
            const auto probe = Probe(file.path);
            EXPECT_EQ(c.codec, probe.count("codec_name") ? probe.at("codec_name") : "") << what;
            EXPECT_EQ(c.rate, Number(probe, "sample_rate")) << what;
            EXPECT_EQ(c.channels, Number(probe, "channels")) << what;
            if (c.constantBitRate) {
                EXPECT_EQ(c.bitRate * 1000, Number(probe, "bit_rate")) << what;
            } else {
                EXPECT_GT(Number(probe, "bit_rate"), 32000) << what;
                EXPECT_LT(Number(probe, "bit_rate"), 320000) << what;
            }
            // The duration runs from ffprobe's start time, which the information tag sets past the delay.
            const double frame = static_cast<double>(c.frameSamples) / c.rate;
            // A negative start time counts as 0. The tolerance is one coded frame plus a
            // millisecond, about 27.1 ms for 1152 samples at 44100 Hz.
            EXPECT_NEAR(kSeconds, Number(probe, "duration") - std::max(0.0, Number(probe, "start_time")),
                        frame + 1e-3)
                << what;
        }

        // Every player decodes it; mpg123 exactly as the library does.
        EXPECT_EQ(file.frames * bytesPerFrame, RunCommand("mpg123 -q -s '" + file.path + "'").size()) << what;
        const std::size_t fromFfmpeg = std::filesystem::file_size(file.path + ".ffmpeg.raw") / bytesPerFrame;
        const std::size_t fromSox =
            RunCommand("sox '" + file.path + "' -t raw -e signed -b 16 -").size() / bytesPerFrame;
        // Without gapless playback, and with a first frame skipped, within a frame less and three more.
        for (std::size_t frames : {fromFfmpeg, fromSox}) {
            // Adding on the left avoids an unsigned subtraction that could wrap. With 132300 input
            // frames and 1152 samples a coded frame, lengths from 131148 to 135756 pass.
            EXPECT_GE(frames + frameSamples, inputFrames) << what;
            EXPECT_LE(frames, inputFrames + 3 * frameSamples) << what;
        }
    }
}

// The name becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores. In the VBR case the 32 is not compared with the probed rate.
INSTANTIATE_TEST_SUITE_P(
    Layers, MpegEncoderFiles,
    testing::Values(EncoderFileCase{"mp3_cbr_joint_stereo", 3, 44100, 2, 1, 0x10 | 0x800, 192, "mp3", 1152,
                                    true, 27},
                    EncoderFileCase{"mp3_vbr", 3, 44100, 2, 1, 0x20 | 0x800, 32, "mp3", 1152, false, 27},
                    EncoderFileCase{"mp3_mono_22050", 3, 22050, 1, 3, 0x10 | 0x800, 64, "mp3", 576, true, 20},
                    EncoderFileCase{"mp2", 2, 48000, 2, 1, 0x10 | 0x4, 192, "mp2", 1152, true, 40}),
    [](const testing::TestParamInfo<EncoderFileCase>& info) { return std::string(info.param.name); });

}  // namespace
