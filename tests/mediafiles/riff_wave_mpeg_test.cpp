// MPEG audio inside WAVE files written by ffmpeg (and crafted where ffmpeg writes no such file), compared
// with the frames of the same audio written as a bare stream.
#include "mediafiles/riff_wave_mpeg1_specific_part.h"

#include "common/file_fixtures.h"
#include "media/wave_test_support.h"
#include "mediafiles/fake_media_file.h"
#include "mediafiles/media_file_factory.h"
#include "mediafiles/mpeg_file_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace mediafiles_test;
using namespace file_fixtures;
using media::AudioCodecType;
using wave_test::Le16;
using wave_test::Le32;
using wave_test::RunCommand;

using mpeg_test::FfprobePackets;

// A WAVE file with the format chunk of MPEG audio: 40 bytes with a head layer for tag 0x0050, 30 for 0x0055.
std::string CraftMpegWave(uint16_t tag, uint16_t headLayer, uint16_t channels, uint32_t rate,
                          const std::string& data)
{
    // These fields take 16 bytes. The byte rate (16000), block size (1) and bit depth (0) stay
    // fixed whatever data is passed, so only tag, channels and rate describe the frames.
    std::string fmt = Le16(tag) + Le16(channels) + Le32(rate) + Le32(16000) + Le16(1) + Le16(0);
    // The first value counts the bytes after it: 12 zeros give 16 + 2 + 12 = 30, while 22 covers
    // headLayer and 20 zeros, 16 + 2 + 22 = 40. Under tag 0x0055 headLayer is ignored.
    fmt +=
        tag == 0x0055 ? Le16(12) + std::string(12, '\0') : Le16(22) + Le16(headLayer) + std::string(20, '\0');
    std::string body = "WAVE" + std::string("fmt ") + Le32(uint32_t(fmt.size())) + fmt + "data" +
                       Le32(uint32_t(data.size())) + data;
    // The RIFF size leaves out its own 8 bytes. With a 40-byte format chunk and 7680 data bytes it
    // is 4 + 8 + 40 + 8 + 7680 = 7740.
    return "RIFF" + Le32(uint32_t(body.size())) + body;
}

// Each test gets a fresh fixture, so tone.wav is made anew and the tests share no files through
// it.
struct WaveMpegTest : ::testing::Test
{
    TempFolder folder;

    void SetUp() override
    {
        ASSERT_TRUE(wave_test::HasTool("ffmpeg")) << "ffmpeg is needed: run scripts/install-deps";
        // The creator is process-wide state, set before any file is opened and cleared in
        // TearDown, which runs even if SetUp failed.
        media::impl::SetMediaMetadataCreator(CreateEmptyMetadata);
        Ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 -ac 2", "tone.wav");
    }
    void TearDown() override { media::impl::SetMediaMetadataCreator(nullptr); }

    std::string Path(const std::string& name) { return (folder / name).string(); }
    // A failed ASSERT returns from this helper only. In SetUp it still keeps the test body from
    // running; in a test body the following lines go on.
    void Ffmpeg(const std::string& args, const std::string& out)
    {
        int status = 0;
        // The -y lets a later loop round overwrite the output of the one before. Paths inside args
        // must be quoted by the caller.
        RunCommand("ffmpeg -v error -y " + args + " '" + Path(out) + "' 2>&1", &status);
        ASSERT_EQ(status, 0) << args;
    }
    std::shared_ptr<media::IMediaFile> Open(const std::string& name)
    {
        return media::OpenMediaFile(text::UTF8_UTF16(Path(name)));
    }
};

// The file's frames as its codec part hands them out, until the first empty buffer.
std::vector<media::AudioBufferPtr> Frames(media::IMediaFile& file)
{
    auto* wave = dynamic_cast<media::RiffWaveAudioFile*>(&file);
    // ASSERT macros need a void function, so a wrong file type is recorded here and the check
    // below returns an empty list.
    EXPECT_NE(wave, nullptr);
    std::vector<media::AudioBufferPtr> frames;
    if (wave == nullptr || !wave->GetCodecPart()->SetupStreaming()) {
        return frames;
    }
    while (auto frame = wave->GetCodecPart()->GetFileOriginalBuffer()) {
        frames.push_back(std::move(frame));
    }
    return frames;
}

TEST_F(WaveMpegTest, PlaysTheFramesOfTheBareStream)
{
    // The bare column follows -f, so it holds the format name and its options. The MP3 options
    // leave out the Xing frame and ID3v2 tag, which are not part of the audio being compared.
    const struct
    {
        const char* codec;
        const char* bare;
        uint16_t tag;
        AudioCodecType type;
        unsigned prerollFrames;
    } cases[] = {
        {"libmp3lame -b:a 128k", "mp3 -write_xing 0 -id3v2_version 0", 0x0055, AudioCodecType::MP3, 3},
        {"mp2 -b:a 192k", "mp2", 0x0050, AudioCodecType::MP2, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        Ffmpeg("-i '" + Path("tone.wav") + "' -c:a " + c.codec + " -f wav", "m.wav");
        Ffmpeg("-i '" + Path("tone.wav") + "' -c:a " + c.codec + " -f " + c.bare, "bare");
        const std::string wav = ReadFile(Path("m.wav"));
        // The format chunk's content starts at byte 20: RIFF header 12, chunk name 4, chunk size
        // 4.
        ASSERT_EQ(wave_test::Le16(c.tag), wav.substr(20, 2));
        const std::string bare = ReadFile(Path("bare"));
        const auto packets = FfprobePackets(Path("bare"));
        ASSERT_FALSE(packets.empty());

        auto file = Open("m.wav");
        ASSERT_NE(file, nullptr);
        const auto format = file->GetOriginAudioFormat(0);
        EXPECT_EQ(format->GetCodecType(), c.type);
        EXPECT_EQ(format->GetSampleFrequency(), 44100u);
        EXPECT_EQ(format->GetNumberOfChannels(), 2u);
        const auto* part = dynamic_cast<media::RiffWaveAudioFile&>(*file).GetCodecPart();
        EXPECT_EQ(part->GetAudioPositionQuant(), 1152u);
        // For MP3 this is 3 * 1152 / 44100, about 0.078 s; for MP2 about 0.052 s.
        EXPECT_DOUBLE_EQ(part->GetPrerollValue(), c.prerollFrames * 1152.0 / 44100);
        const int64_t duration = file->GetOriginAudioDuration(0).GetCounter();
        EXPECT_EQ(duration % 1152, 0);
        // Both values are multiples of 1152, so the duration may be off by one whole frame at
        // most.
        EXPECT_NEAR(double(duration), double(packets.size() * 1152), 1152.0);

        const auto frames = Frames(*file);
        // Must stop the test on a mismatch, since the loop indexes packets by frame number.
        ASSERT_EQ(frames.size(), packets.size());
        for (std::size_t k = 0; k < frames.size(); ++k) {
            const std::string bytes(reinterpret_cast<const char*>(frames[k]->GetMemoryPtr()),
                                    frames[k]->GetDataSize());
            ASSERT_EQ(bytes, bare.substr(packets[k].pos, packets[k].size)) << "frame " << k;
            EXPECT_EQ(frames[k]->GetAudioPositionCounter(), int64_t(k * 1152));
            EXPECT_EQ(frames[k]->GetAudioFormatPtr()->GetCodecType(), c.type);
        }
        // Holds only after Frames has read everything through this same part: the position then
        // stands at the end of the last frame.
        EXPECT_EQ(part->GetAudioPosition(), int64_t(frames.size() * 1152));
    }
}

TEST_F(WaveMpegTest, RefusesASampleRateTheFramesDoNotHave)
{
    for (const char* codec : {"libmp3lame", "mp2"}) {
        SCOPED_TRACE(codec);
        Ffmpeg("-i '" + Path("tone.wav") + "' -c:a " + std::string(codec) + " -f wav", "m.wav");
        // Shows that the untouched file opens, so the refusal below comes from the changed rate
        // alone.
        ASSERT_NE(Open("m.wav"), nullptr);
        std::string bytes = ReadFile(Path("m.wav"));
        // The rate sits at byte 24, after the tag and channel count. Replacing four bytes with
        // four keeps the chunk sizes right.
        bytes.replace(24, 4, Le32(48000));
        WriteFile(Path("m.wav"), bytes);
        EXPECT_EQ(Open("m.wav"), nullptr);
    }
}

// The stream keeps the header's codec type; its frames carry the layer they hold.
TEST_F(WaveMpegTest, LayerTwoUnderTheLayerThreeTag)
{
    Ffmpeg("-i '" + Path("tone.wav") + "' -c:a mp2 -f mp2", "bare.mp2");
    // Channels and rate must match tone.wav, so that the layer is the only thing the header gets
    // wrong.
    WriteFile(Path("x.wav"), CraftMpegWave(0x0055, 0, 2, 44100, ReadFile(Path("bare.mp2"))));
    auto file = Open("x.wav");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetOriginAudioFormat(0)->GetCodecType(), AudioCodecType::MP3);
    const auto frames = Frames(*file);
    ASSERT_EQ(frames.size(), FfprobePackets(Path("bare.mp2")).size());
    EXPECT_EQ(frames[0]->GetAudioFormatPtr()->GetCodecType(), AudioCodecType::MP2);
}

// Layer I frames cannot be held in buffers of any codec type: the file opens and plays nothing.
TEST_F(WaveMpegTest, LayerOneOpensAndPlaysNothing)
{
    std::string data;
    for (int i = 0; i < 20; ++i) {  // MPEG-1 layer I, 384 kbit/s, 48 kHz, mono: 384-byte frames
        // The explicit lengths matter: 4 header bytes and 380 zeros make the 384-byte frame.
        data.append("\xFF\xFF\xC4\xC0", 4).append(380, '\0');
    }
    WriteFile(Path("l1.wav"), CraftMpegWave(0x0050, 1, 1, 48000, data));
    auto file = Open("l1.wav");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetOriginAudioFormat(0)->GetCodecType(), AudioCodecType::MP2);
    EXPECT_EQ(file->GetOriginAudioDuration(0).GetCounter(), 20 * 384);
    // Frames returns an empty list both when streaming setup is refused and when the first buffer
    // is empty; either satisfies this check.
    EXPECT_TRUE(Frames(*file).empty());
}

}  // namespace
