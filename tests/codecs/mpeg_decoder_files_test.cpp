// Files made by ffmpeg, checked against what ffprobe and mpg123 read in them.
#include "codecs/mpeg/mpeg_decoder.h"

#include "codecs/mpeg_decoder_test_support.h"
#include "common/temp_folder.h"
#include "media/wave_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using mpegdec::Bytes;

namespace {

// mpg123's decoder delay of layer III: the first output sample of the encoder's input comes this much
// after the encoder delay.
constexpr int kDecoderDelay = 529;

// The name keys the cache of made files and becomes the file name and the gtest parameter name, so
// it has to be unique and made of letters, digits or underscores. The source is put between single
// quotes in the shell command and must not contain one; the options stand unquoted so that the
// shell splits them into arguments.
struct FileCase
{
    const char* name;
    const char* source;   // lavfi source
    const char* options;  // encoding
    const char* suffix;
    int rate;
    int channels;
    unsigned layer;
};

void PrintTo(const FileCase& c, std::ostream* os)
{
    *os << c.name;
}

// Dropping stderr keeps the tools' messages out of the text and PCM that the callers parse.
std::string Output(const std::string& command)
{
    return wave_test::RunCommand(command + " 2>/dev/null");
}

// What ffprobe reads: the byte position of every audio packet (the information tag's frame is none),
// the samples to skip at the start and to drop at the end.
struct Probe
{
    std::vector<std::int64_t> positions;
    long skip = 0;
    long discard = 0;
};

Probe ProbeFile(const std::string& path)
{
    Probe probe;
    // With nw=1 ffprobe leaves out the section wrappers, so each value comes as a plain key=value
    // line.
    std::istringstream lines(
        Output("ffprobe -v error -select_streams a:0 -show_entries "
               "packet=pos:packet_side_data=skip_samples,discard_padding -of default=nw=1 '" +
               path + "'"));
    bool first = true;
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, eq);
        const long value = std::atol(line.c_str() + eq + 1);
        if (key == "pos") {
            probe.positions.push_back(value);
        } else if (key == "skip_samples" && first) {
            // Only the first skip counts, as it belongs to the start of the file.
            probe.skip = value;
            first = false;
        } else if (key == "discard_padding") {
            // A later value replaces an earlier one, so the discard nearest the end remains.
            probe.discard = value;
        }
    }
    return probe;
}

// A file made once for the tests of its case, with what the tools read in it.
struct MadeFile
{
    Bytes bytes;
    Probe probe;
    std::vector<short> pcm;  // mpg123's 16-bit output
};

// The folder and the map are static, so the tools run once per case name however many tests ask
// for it. References into a std::map survive later insertions, so the returned one stays valid.
// The entry is inserted before the tools run: a failed attempt is kept as well and not repeated,
// and SetUp reports it for every test of the case.
const MadeFile& Make(const FileCase& c)
{
    static TempFolder folder;
    static std::map<std::string, MadeFile> files;
    auto [it, made] = files.try_emplace(c.name);
    if (!made) {
        return it->second;
    }
    MadeFile& file = it->second;
    const std::string path = folder / (std::string(c.name) + "." + c.suffix);
    Output(std::string("ffmpeg -v error -y -f lavfi -i '") + c.source + "' " + c.options + " '" + path + "'");
    std::ifstream in(path, std::ios::binary);
    file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    file.probe = ProbeFile(path);
    const std::string pcm = Output("mpg123 -q -s '" + path + "'");
    // The output arrives as raw bytes, two to a sample; an odd last byte would be left out.
    file.pcm.resize(pcm.size() / 2);
    std::memcpy(file.pcm.data(), pcm.data(), file.pcm.size() * 2);
    return file;
}

class MpegDecoderFiles : public testing::TestWithParam<FileCase>
{
protected:
    void SetUp() override
    {
        const MadeFile& file = Make(GetParam());
        _bytes = file.bytes;
        _probe = file.probe;
        _pcm = file.pcm;
        // A fatal failure in SetUp keeps the test body from running. The floor of 50 packets also
        // keeps the fixed indices of the tests, such as expected[10] and expected.size() - 5, in
        // range.
        ASSERT_GT(_bytes.size(), 10000u) << "ffmpeg made no file";
        ASSERT_GT(_probe.positions.size(), 50u);
        ASSERT_GT(_pcm.size(), 10000u);
    }

    Bytes _bytes;
    Probe _probe;
    std::vector<short> _pcm;
};

TEST_P(MpegDecoderFiles, FramesAndTagAreWhereTheToolsFindThem)
{
    const FileCase& c = GetParam();
    const auto& expected = _probe.positions;
    // Junk in front, the file's own ID3v2 tag (layer III) and a truncated last frame.
    const Bytes junk(100, 0x20);
    Bytes stream = junk;
    // Cutting 40 bytes leaves the last frame incomplete, so the decoder has to find one frame
    // fewer than ffprobe lists.
    stream.insert(stream.end(), _bytes.begin(), _bytes.end() - 40);

    auto decoder = MPEG::Decoder::Create();
    std::vector<std::int64_t> positions;
    unsigned code = decoder->SkipFrame(stream.data(), static_cast<unsigned>(stream.size()));
    // The whole stream goes in with the first call; the calls with no data step through what the
    // decoder has buffered until it asks for more.
    for (; code != MPEG::DecodeNeedMore; code = decoder->SkipFrame(nullptr, 0)) {
        ASSERT_NE(MPEG::DecodeFailed, code);
        if (code != MPEG::DecodeOk) {
            continue;
        }
        const MPEG::StreamInfo& info = *decoder->GetInfo();
        // Subtracting the 100 junk bytes turns the stream position into ffprobe's file position.
        positions.push_back(info.FramePos - 100);
        EXPECT_EQ(c.rate, info.SampleRate);
        EXPECT_EQ(c.channels, info.Channels);
        EXPECT_EQ(c.layer, info.Layer);
        if (c.layer == 2) {
            // Layer II frames carry all their own audio data, while layer III may start a frame's
            // data in earlier frames.
            EXPECT_EQ(0u, decoder->AudioPrecedesFrames());
        }
    }
    EXPECT_EQ(std::vector<std::int64_t>(expected.begin(), expected.end() - 1), positions);

    const MPEG::VbrTagData& tag = *decoder->GetVbrTagData();
    if (c.layer == 3) {
        // The tag was written for the whole file, so its count includes the frame that was cut
        // here.
        EXPECT_EQ(static_cast<std::int64_t>(expected.size()), tag.Frames);
        const auto [delay, padding] = mpegdec::LibraryDelayAndPadding(_bytes);
        EXPECT_EQ(delay, tag.EncoderDelay);
        EXPECT_EQ(padding, tag.EncoderPadding);
        // ffprobe's skip includes the decoder delay and its discard is shorter by the same amount:
        // a skip of 1105 means an encoder delay of 1105 - 529 = 576.
        EXPECT_EQ(_probe.skip - kDecoderDelay, tag.EncoderDelay);
        EXPECT_EQ(_probe.discard + kDecoderDelay, tag.EncoderPadding);
        EXPECT_EQ(tag.Frames, decoder->GetInfo()->VbrFrames);
    } else {
        EXPECT_EQ(0, tag.HeaderSize);
    }

    // DetectFrame finds the first audio frame, past junk, tags and the information frame, and any frame
    // mid-stream; a run that the truncated frame ends is none.
    const struct
    {
        // Starting one byte past a frame's beginning forces the search on to the next frame. From
        // inside the fifth frame from the end, three whole frames follow before the cut one,
        // enough for the run of 3 passed below; from inside the fourth from the end only two do,
        // so more data is needed.
        std::size_t from;
        unsigned code;
        std::int64_t frame;
    } detections[] = {
        {0, MPEG::DecodeOk, expected[0] + 100},
        {static_cast<std::size_t>(expected[10] + 100 + 1), MPEG::DecodeOk, expected[11] + 100},
        {static_cast<std::size_t>(expected[expected.size() - 5] + 100 + 1), MPEG::DecodeOk,
         expected[expected.size() - 4] + 100},
        {static_cast<std::size_t>(expected[expected.size() - 4] + 100 + 1), MPEG::DecodeNeedMore, 0},
    };
    for (const auto& d : detections) {
        unsigned offset = 0;
        EXPECT_EQ(d.code, decoder->DetectFrame(stream.data() + d.from,
                                               static_cast<unsigned>(stream.size() - d.from), offset, 3))
            << d.from;
        if (d.code == MPEG::DecodeOk) {
            // The offset counts from where the search began, so the start is added to get the
            // stream position.
            EXPECT_EQ(d.frame, static_cast<std::int64_t>(d.from + offset)) << d.from;
        }
    }
}

TEST_P(MpegDecoderFiles, DecodesAsMpg123DoesInEveryOutputType)
{
    const FileCase& c = GetParam();
    const std::vector<short>& expected = _pcm;

    // The argument only carries the sample type. Each type gets a decoder of its own, so no state
    // passes from one run to the next.
    const auto decode = [&](auto sample) {
        auto decoder = MPEG::Decoder::Create();
        return mpegdec::DecodeAll<decltype(sample)>(*decoder, _bytes, 1000, 1500);
    };
    const auto s16 = decode(short{});
    const auto s32 = decode(int{});
    const auto f32 = decode(float{});
    const auto f64 = decode(double{});
    // Every frame gives all its samples.
    const std::size_t samplesPerFrame = c.layer == 3 && c.rate < 32000 ? 576 : 1152;
    // The information frame is not among the positions, so it must add no samples. A hundred
    // stereo packets of 1152 samples would give 230400 values.
    ASSERT_EQ(_probe.positions.size() * samplesPerFrame * static_cast<std::size_t>(c.channels), s16.size());
    ASSERT_EQ(s16.size(), s32.size());
    ASSERT_EQ(s16.size(), f32.size());
    ASSERT_EQ(s16.size(), f64.size());

    // mpg123 leaves out the encoder's delay and padding (layer III).
    std::size_t first = 0;
    std::size_t frames = s16.size() / static_cast<std::size_t>(c.channels);
    if (c.layer == 3) {
        const auto [delay, padding] = mpegdec::LibraryDelayAndPadding(_bytes);
        // The decoder delay moves the window but does not shorten it: it begins at delay + 529 and
        // ends 529 samples later than the padding alone would put it. It therefore stays inside
        // the decoded samples only if the padding is at least 529.
        first = static_cast<std::size_t>(delay + kDecoderDelay);
        frames -= static_cast<std::size_t>(delay + padding);
    }
    // This has to hold before the comparisons below, which take their length from mpg123's output
    // and index our samples with it.
    ASSERT_EQ(frames * static_cast<std::size_t>(c.channels), expected.size());
    const std::size_t begin = first * static_cast<std::size_t>(c.channels);
    // The 16-bit output must match exactly; the wider types get a tolerance below.
    EXPECT_TRUE(
        std::equal(expected.begin(), expected.end(), s16.begin() + static_cast<std::ptrdiff_t>(begin)));
    double worst = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const double want = expected[i];
        // All types are brought to 16-bit units, with full scale at 32768 for the floating types
        // and 65536 steps of a 32-bit sample to one 16-bit step.
        worst = std::max({worst, std::fabs(s32[begin + i] / 65536.0 - want),
                          std::fabs(f32[begin + i] * 32768.0 - want),
                          std::fabs(f64[begin + i] * 32768.0 - want)});
    }
    // One step leaves room for rounding to 16 bits: 0.4 in float is 13107.2, which is 0.2 away
    // from 13107.
    EXPECT_LE(worst, 1.0);
}

// The mono file at 22050 Hz is the only case with 576 samples per frame, and the mp2 file the only
// one to take the layer II branches, without tag, delay or padding.
INSTANTIATE_TEST_SUITE_P(
    Files, MpegDecoderFiles,
    testing::Values(FileCase{"cbr128", "aevalsrc=0.4*sin(2*PI*440*t)|0.4*sin(2*PI*660*t):s=44100:d=3",
                             "-c:a libmp3lame -b:a 128k", "mp3", 44100, 2, 3},
                    FileCase{"cbr192", "aevalsrc=0.4*sin(2*PI*440*t)|0.4*sin(2*PI*660*t):s=48000:d=3",
                             "-c:a libmp3lame -b:a 192k", "mp3", 48000, 2, 3},
                    FileCase{"vbr", "aevalsrc=0.4*sin(2*PI*440*t)|0.3*sin(2*PI*5000*t*t):s=44100:d=3",
                             "-c:a libmp3lame -q:a 2", "mp3", 44100, 2, 3},
                    FileCase{"mono22050", "aevalsrc=0.4*sin(2*PI*440*t):s=22050:d=3",
                             "-c:a libmp3lame -b:a 48k", "mp3", 22050, 1, 3},
                    FileCase{"mp2", "aevalsrc=0.4*sin(2*PI*440*t)|0.4*sin(2*PI*660*t):s=48000:d=3",
                             "-c:a mp2 -b:a 192k", "mp2", 48000, 2, 2}),
    [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

}  // namespace
