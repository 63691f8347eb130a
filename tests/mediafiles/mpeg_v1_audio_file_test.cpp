// One stream encoded by lame, wrapped in tags written byte by byte from their layouts: what is cut off,
// what stays, what is refused, and that every wrapping plays the samples of the bare stream.
#include "mediafiles/mpeg_v1_audio_file.h"

#include "mediafiles/mpeg_file_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace mpeg_test;
using file_fixtures::ReadFile;
using file_fixtures::WriteFile;
using media::AudioCodecType;
using wave_test::Le32;

// An ID3v2 header with a synchsafe size; the body is `size` zero bytes.
std::string Id3v2(uint32_t size, char major = 3, char flags = 0)
{
    return std::string("ID3") + major + '\0' + flags + char((size >> 21) & 0x7F) + char((size >> 14) & 0x7F) +
           char((size >> 7) & 0x7F) + char(size & 0x7F);
}

std::string Id3v2Tag(uint32_t size)
{
    return Id3v2(size) + std::string(size, '\0');
}

std::string Id3v1()
{
    return "TAG" + std::string(125, ' ');
}

// A Lyrics3 2.00 tag holding one field, its size field counting from "LYRICSBEGIN" to the field itself.
std::string Lyrics3()
{
    const std::string body = "LYRICSBEGININD0000210LYR00005hello";
    char size[7];
    std::snprintf(size, sizeof(size), "%06zu", body.size());
    return body + size + "LYRICS200";
}

// The 32-byte APEv2 footer with the size field given.
std::string ApeFooter(uint32_t size)
{
    return "APETAGEX" + Le32(2000) + Le32(size) + Le32(1) + Le32(0) + std::string(8, '\0');
}

// size bytes of items (here filler) and the footer that announces them.
std::string ApeV2(uint32_t size)
{
    return std::string(size, 'x') + ApeFooter(size);
}

class MpegTags : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        folder = new file_fixtures::TempFolder();
        const std::string wav = Path("tone.wav");
        ok =
            Shell("sox -q -n -r 44100 -c 2 -b 16 " + Quote(wav) + " synth 1 sine 300-900 sine 500 vol 0.5") &&
            Shell("lame --quiet -t -b 128 " + Quote(wav) + " " + Quote(Path("bare.mp3"))) &&
            Shell("lame --quiet -t -b 128 --tt Title --ta Artist --add-id3v2 " + Quote(wav) + " " +
                  Quote(Path("lame-tagged.mp3")));
        bare = ReadFile(Path("bare.mp3"));
    }
    static void TearDownTestSuite()
    {
        delete folder;
        folder = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(ok && !bare.empty()) << "lame and sox are needed: run scripts/install-deps";
        media::impl::SetMediaMetadataCreator(mediafiles_test::CreateEmptyMetadata);
        if (bareSamples.empty()) {
            bareSamples = PlayFloats(Path("bare.mp3"));
            ASSERT_FALSE(bareSamples.empty());
        }
    }
    void TearDown() override { media::impl::SetMediaMetadataCreator(nullptr); }

    static std::string Path(const std::string& name) { return (*folder / name).string(); }
    static std::vector<double> PlayFloats(const std::string& path)
    {
        auto file = Open(path);
        if (!file || !file->SetupAudioStreaming(
                         0, mediafiles_test::AudioFormatOf(AudioCodecType::PCM32Float, 44100, 2), L"s")) {
            return {};
        }
        return PlayToEnd(*file).samples;
    }

    static inline file_fixtures::TempFolder* folder = nullptr;
    static inline bool ok = false;
    static inline std::string bare;
    static inline std::vector<double> bareSamples;
};

TEST_F(MpegTags, CutsTagsByTheirLayoutsAndPlaysTheBareStream)
{
    // Version 2.4 with the footer flag: the footer repeats the header under "3DI".
    const std::string v24 =
        Id3v2(300, 4, 0x10) + std::string(300, '\0') + "3DI" + Id3v2(300, 4, 0x10).substr(3);
    const struct
    {
        const char* name;
        std::string head;
        std::string tail;
        uint64_t offset;  // where the stream data starts
        uint64_t size;    // its bytes beyond the bare stream's
        bool plays = true;
    } cases[] = {
        {"no tags", "", "", 0, 0},
        // Size bytes 00 00 02 01: 257 bytes after the header.
        {"ID3v2", Id3v2Tag(257), "", 267, 0},
        {"two ID3v2", Id3v2Tag(257) + Id3v2Tag(1000), "", 267 + 1010, 0},
        {"size byte of 0x80 ends the cut",
         Id3v2Tag(100) + std::string("ID3\x03\x00\x00\x00\x00\x80\x05", 10) + std::string(20, '\0'), "", 110,
         30},
        // Left in the stream, where the frame reader skips what the tag claims: nothing is left to play.
        {"ID3v2 reaching the end is not cut", Id3v2(uint32_t(bare.size())), "", 0, 10, false},
        {"ID3v2.4 footer stays", v24, "", 310, 10},
        {"ID3v1", "", Id3v1(), 0, 0},
        {"Lyrics3 before ID3v1", "", Lyrics3() + Id3v1(), 0, 0},
        {"Lyrics3 without ID3v1 stays", "", Lyrics3(), 0, Lyrics3().size()},
        {"APEv2 of 1000 bytes", "", ApeV2(1000), 0, 0},
        {"APEv2 before ID3v1", "", ApeV2(1000) + Id3v1(), 0, 0},
        {"all kinds", Id3v2Tag(64), ApeV2(200) + Lyrics3() + Id3v1(), 74, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = c.head + bare + c.tail;
        WriteFile(Path("x.mp3"), bytes);
        // Built directly, so that the region can be seen whether or not the stream then opens.
        fs::FsPointer fsys;
        media::MpegV1AudioFile mpeg(fsys->OpenFile(Path("x.mp3").c_str(), fs::OpenFlagRead, 0),
                                    text::UTF8_UTF16(Path("x.mp3")), bytes.size());
        EXPECT_EQ(mpeg.GetStreamDataOffset(), c.offset);
        EXPECT_EQ(mpeg.GetStreamDataSize(), bare.size() + c.size);
        EXPECT_EQ(mpeg.IsMediaFileOpened(), c.plays);
        if (c.plays) {
            EXPECT_EQ(PlayFloats(Path("x.mp3")), bareSamples);
        }
    }
}

TEST_F(MpegTags, RefusesFilesWithNothingButTags)
{
    const struct
    {
        const char* name;
        std::string bytes;
    } cases[] = {
        // The frames sit inside the tags, so only the cutting can refuse them.
        {"ID3v2 and ID3v1", Id3v2(uint32_t(bare.size())) + bare + Id3v1()},
        {"APEv2 covering the rest", bare + ApeFooter(uint32_t(bare.size())) + Id3v1()},
        {"APEv2 larger than the file", bare + ApeFooter(0xFFFFFFF0)},
        {"Lyrics3 larger than the file", bare + "999999LYRICS200" + Id3v1()},
        // The slash counts as -1: a size below zero must not widen the stream.
        {"Lyrics3 size below zero", bare + "/00000LYRICS200" + Id3v1()},
        {"no frames", std::string(5000, 'z')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(Path("x.mp3"), c.bytes);
        EXPECT_EQ(Open(Path("x.mp3")), nullptr);
    }
    WriteFile(Path("empty.mp3"), "");
    EXPECT_EQ(Open(Path("empty.mp3")), nullptr);
}

TEST_F(MpegTags, PlaysAFileTaggedByLameAsTheUntaggedEncode)
{
    auto file = Open(Path("lame-tagged.mp3"));
    ASSERT_NE(file, nullptr);
    const auto& mpeg = dynamic_cast<const media::MpegV1AudioFile&>(*file);
    EXPECT_GT(mpeg.GetID3V2Size(), 0u);
    EXPECT_EQ(mpeg.GetID3V1Size(), 128u);
    EXPECT_EQ(mpeg.GetStreamDataSize(), bare.size());
    file.reset();
    EXPECT_EQ(PlayFloats(Path("lame-tagged.mp3")), bareSamples);
}

TEST_F(MpegTags, TakesMp3AndMp2NamesInAnyCase)
{
    const struct
    {
        const char* name;
        bool taken;
    } cases[] = {{"a.MP3", true}, {"a.mp2", true}, {"a.Mp3", true}, {"a.mpa", false}, {"amp3", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(Path(c.name), bare);
        auto file = Open(Path(c.name));
        EXPECT_EQ(file != nullptr, c.taken);
        if (file) {
            EXPECT_EQ(file->GetOriginAudioFormat(0)->GetCodecType(), AudioCodecType::MP3);
            EXPECT_EQ(file->GetOriginAudioFormat(0)->GetSampleFrequency(), 44100u);
        }
    }
}

}  // namespace
