/*
 * Feeds WAVE files to the RIFF header reader and checks what it accepts, how it classifies the
 * audio and where it finds the samples. The helpers build files from small pieces: a format block
 * goes into a chunk, chunks are joined into a body, and Riff puts the outer header around it.
 * Sizes can be made wrong on purpose at either level. The later tests run sox and ffmpeg to get
 * files with the chunks that real writers add.
 */
#include "common/file_fixtures.h"
#include "media/formats/riff_audio_file_info.h"
#include "media/wave_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace wave_test;
using namespace std::string_literals;

namespace {

// The twelve bytes that follow the four-byte first field of the sub-format. The length is passed
// explicitly because the literal contains zero bytes, and the first of them would otherwise end
// the string.
const std::string kSubFormatTail("\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 12);

// A chunk with its size field and, after an odd payload, the pad byte.
std::string Chunk(const char* id, const std::string& payload)
{
    // The size field leaves out the pad byte: a payload of "abc" is announced as 3 bytes, but the
    // chunk takes 8 + 3 + 1 = 12.
    return std::string(id, 4) + Le32(uint32_t(payload.size())) + payload + (payload.size() % 2 ? "\0"s : "");
}

// A chunk header claiming a size that the payload need not have.
std::string ChunkClaiming(const char* id, uint32_t size, const std::string& payload = {})
{
    return std::string(id, 4) + Le32(size) + payload;
}

std::string Fmt16(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits)
{
    // Bits are rounded up to whole bytes per channel: 24-bit stereo gives 2 * 3 = 6, and 4 bits
    // still take 1 byte. With 0 bits, as in the MPEG rows, the alignment and byte rate become 0.
    const uint16_t align = uint16_t(channels * ((bits + 7) / 8));
    return Le16(tag) + Le16(channels) + Le32(rate) + Le32(rate * align) + Le16(align) + Le16(bits);
}

std::string Pcm16Stereo()
{
    // Takes 24 bytes, so after the 12 bytes of the RIFF frame and the 8-byte header of the data
    // chunk the samples start at 12 + 24 + 8 = 44.
    return Chunk("fmt ", Fmt16(1, 2, 48000, 16));
}

// A 40-byte extensible format block: extension size 22, valid bits, mask, sub-format.
std::string Extensible(uint16_t channels, uint16_t bits, uint32_t subFormat,
                       const std::string& tail = kSubFormatTail)
{
    // The sample rate and the channel mask of 3 are fixed whatever the channel count. The chunk
    // takes 48 bytes, which puts directly following data at 12 + 48 + 8 = 68.
    return Chunk("fmt ", Fmt16(0xFFFE, channels, 48000, bits) + Le16(22) + Le16(bits) + Le32(3) +
                             Le32(subFormat) + tail);
}

// "RIFF", its size (the body's length + 4 + sizeDelta), "WAVE", the body, then trailing bytes.
std::string Riff(const std::string& body, int sizeDelta = 0, size_t trailing = 0)
{
    // The added 4 stands for "WAVE", which the RIFF size includes. The sum is made in 64 bits so
    // that a negative sizeDelta works, and the trailing bytes stay outside the announced size.
    return "RIFF" + Le32(uint32_t(int64_t(body.size()) + 4 + sizeDelta)) + "WAVE" + body +
           std::string(trailing, '\x55');
}

std::string Data(size_t bytes)
{
    return Chunk("data", std::string(bytes, '\x11'));
}

// The defaults let a row for a refused file be written as {false}.
struct Expected
{
    bool ok;
    unsigned type = 0;
    bool fixed = false;
    bool isFloat = false;
    uint64_t dataOffset = 0;
    uint64_t dataSize = 0;
    uint64_t frames = 0;
};

}  // namespace

TEST(RiffWaveHeader, ReadsHandMadeHeaders)
{
    const std::string list = Chunk("LIST", "INFOISFTab"s);
    const std::string pcm8Mono = Chunk("fmt ", Fmt16(1, 1, 8000, 8));
    // The second 16-bit number is the MPEG layer field: 2 makes the audio type 2, while the row
    // with 4 there gives type 3.
    const std::string mpegTail = Le16(22) + Le16(2) + std::string(20, '\0');
    // Offsets add up from the chunks: the 10-byte LIST payload moves the data from 44 to 44 + 18 =
    // 62. Frames are the data size divided by the block alignment, rounded down, so 6001 bytes of
    // 24-bit stereo give 6001 / 6 = 1000; formats that are not PCM give 0. A file can be accepted
    // and still have audio type 0: a foreign sub-format tail does that even when its first field
    // marks it as integer samples, so callers have to look at the type as well as the result.
    const struct
    {
        const char* name;
        std::string bytes;
        Expected expected;
    } cases[] = {
        {"plain 16-bit stereo", Riff(Pcm16Stereo() + Data(8)), {true, 1, true, false, 44, 8, 2}},
        {"empty data chunk", Riff(Pcm16Stereo() + Data(0)), {true, 1, true, false, 44, 0, 0}},
        {"list chunk before fmt", Riff(list + Pcm16Stereo() + Data(8)), {false}},
        {"list chunk between fmt and data",
         Riff(Pcm16Stereo() + list + Data(8)),
         {true, 1, true, false, 62, 8, 2}},
        {"odd chunk and its pad byte before data",
         Riff(Pcm16Stereo() + Chunk("junk", "abc") + Data(4)),
         {true, 1, true, false, 56, 4, 1}},
        {"16 bytes after the RIFF chunk",
         Riff(Pcm16Stereo() + Data(8), 0, 16),
         {true, 1, true, false, 44, 8, 2}},
        {"17 bytes after the RIFF chunk", Riff(Pcm16Stereo() + Data(8), 0, 17), {false}},
        {"one byte missing", Riff(Pcm16Stereo() + Data(8), 1), {false}},
        // RIFF size 39 without the final pad byte, in a file of 48 bytes.
        {"odd RIFF size with the pad byte", Riff(pcm8Mono + Data(3), -1), {true, 1, true, false, 44, 3, 3}},
        {"18-byte fmt with extension size 0",
         Riff(Chunk("fmt ", Fmt16(1, 2, 48000, 16) + Le16(0)) + Data(8)),
         {true, 1, true, false, 46, 8, 2}},
        {"18-byte fmt with extension size 2",
         Riff(Chunk("fmt ", Fmt16(1, 2, 48000, 16) + Le16(2)) + Data(8)),
         {false}},
        {"float with fact chunk",
         Riff(Chunk("fmt ", Fmt16(3, 1, 48000, 32) + Le16(0)) + Chunk("fact", Le32(2)) + Data(8)),
         {true, 1, false, true, 58, 8, 2}},
        {"no data chunk", Riff(Pcm16Stereo() + list), {false}},
        {"extensible integer", Riff(Extensible(6, 24, 1) + Data(36)), {true, 1, true, false, 68, 36, 2}},
        {"extensible float", Riff(Extensible(2, 32, 3) + Data(16)), {true, 1, false, true, 68, 16, 2}},
        {"extensible of a foreign sub-format",
         Riff(Extensible(2, 16, 1, std::string(12, '\x01')) + Data(8)),
         {true, 0, true, false, 68, 8, 2}},
        {"extensible of an unknown first field",
         Riff(Extensible(2, 16, 2) + Data(8)),
         {true, 0, false, false, 68, 8, 0}},
        {"MPEG layer II",
         Riff(Chunk("fmt ", Fmt16(0x50, 2, 48000, 0) + mpegTail) + Data(8)),
         {true, 2, false, false, 68, 8, 0}},
        {"MPEG head layer 4",
         Riff(Chunk("fmt ", Fmt16(0x50, 2, 48000, 0) + Le16(22) + Le16(4) + std::string(20, '\0')) + Data(8)),
         {true, 3, false, false, 68, 8, 0}},
        {"MPEG layer III",
         Riff(Chunk("fmt ", Fmt16(0x55, 2, 48000, 0) + std::string(14, '\0')) + Data(8)),
         {true, 3, false, false, 58, 8, 0}},
        {"24-bit stereo, 6001 data bytes",
         Riff(Chunk("fmt ", Fmt16(1, 2, 48000, 24)) + Data(6001)),
         {true, 1, true, false, 44, 6001, 1000}},
        {"unknown format tag", Riff(Chunk("fmt ", Fmt16(2, 2, 48000, 4)) + Data(8)), {false}},
        {"PCM with a 20-byte fmt", Riff(Chunk("fmt ", Fmt16(1, 2, 48000, 16) + Le32(0)) + Data(8)), {false}},
        {"extensible with an 18-byte fmt",
         Riff(Chunk("fmt ", Fmt16(0xFFFE, 2, 48000, 16) + Le16(0)) + Data(8)),
         {false}},
        {"RIFX", "RIFX" + Riff(Pcm16Stereo() + Data(8)).substr(4), {false}},
        {"eleven bytes", Riff(Pcm16Stereo() + Data(8)).substr(0, 11), {false}},
        {"empty file", "", {false}},
        {"only the RIFF frame", Riff(""), {false}},
        {"fmt cut short", Riff(Pcm16Stereo().substr(0, 20)), {false}},
    };
    file_fixtures::TempFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (folder / "case.wav").string();
        file_fixtures::WriteFile(path, c.bytes);
        RIFF::AudioFileInfo info;
        uint64_t position = 0;
        // Fatal on a mismatch, because the checks that follow depend on whether the header was
        // accepted.
        ASSERT_EQ(ReadHeader(path, info, &position), c.expected.ok);
        if (!c.expected.ok) {
            // A refused file must not leave an offset or size from a partial walk behind.
            EXPECT_EQ(info.dataOffset, 0u);
            EXPECT_EQ(info.dataSize, 0u);
            continue;
        }
        EXPECT_EQ(info.GetAudioType(), c.expected.type);
        EXPECT_EQ(info.isFixedPcm(), c.expected.fixed);
        EXPECT_EQ(info.isFloatPcm(), c.expected.isFloat);
        EXPECT_EQ(info.dataOffset, c.expected.dataOffset);
        EXPECT_EQ(info.dataSize, c.expected.dataSize);
        EXPECT_EQ(info.GetAudioSizeInSamples(), c.expected.frames);
        // The file is left positioned on the first sample byte, so the caller can start reading
        // without a seek.
        EXPECT_EQ(position, c.expected.dataOffset);
    }
}

// A chunk size near 2^32 would bring a 32-bit position back to the same chunk: the walk must end.
TEST(RiffWaveHeader, RefusesChunkSizesThatWrapWithoutLooping)
{
    file_fixtures::TempFolder folder;
    // The junk chunk starts at 36. With 0xFFFFFFF8 the next position would be 36 + 8 + 0xFFFFFFF8
    // = 2^32 + 36, which is 36 again in 32 bits; 0xFFFFFFF7 gets there through its pad byte, and
    // 0xFFFFFFFF wraps to 0 when padded. 0x80000000 is the first value with the sign bit set.
    for (uint32_t size : {0xFFFFFFF8u, 0xFFFFFFF7u, 0xFFFFFFFFu, 0x80000000u}) {
        SCOPED_TRACE(size);
        const std::string body = Pcm16Stereo() + ChunkClaiming("junk", size) + Data(8);
        const std::string path = (folder / "wrap.wav").string();
        // The outer size matches the real body, so the refusal has to come from the chunk's claim.
        file_fixtures::WriteFile(path, Riff(body));
        const auto start = std::chrono::steady_clock::now();
        RIFF::AudioFileInfo info;
        EXPECT_FALSE(ReadHeader(path, info));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
}

TEST(RiffWaveHeader, RefusesNullFile)
{
    RIFF::AudioFileInfo info{};
    fs::IFile* none = nullptr;
    // A null file is reported as an ordinary refusal, not by an exception.
    EXPECT_FALSE(info.Setup(none));
}

// Files made by the common tools at test time: whatever they put around the samples is walked over.
TEST(RiffWaveHeader, ReadsFilesOfSoxAndFfmpeg)
{
    // Missing tools fail the test instead of skipping it.
    ASSERT_TRUE(HasTool("sox") && HasTool("ffmpeg")) << "sox and ffmpeg are needed: run scripts/install-deps";
    // Generates a tenth of a second at 48000 Hz, thus 4800 frames. The trailing space lets each
    // row append its output options.
    const std::string lavfi = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=f=440:d=0.1:r=48000 ";
    // tag is the raw format tag: 0xFFFE marks the extensible form, where integer or float is
    // decided by the sub-format. That is why the 64-bit float row expects 0xFFFE and isFloat
    // together. The 8-bit row lasts 0.000375 s * 8000 Hz = 3 frames of one byte, an odd data size
    // that brings in a pad byte.
    const struct
    {
        const char* name;
        std::string command;  // writes out.wav
        uint16_t tag;
        unsigned channels;
        unsigned rate;
        unsigned bits;
        bool isFloat;
        uint64_t frames;
    } cases[] = {
        {"sox 16-bit stereo", "sox -n -r 44100 -c 2 -b 16 out.wav synth 0.1 sine 440", 1, 2, 44100, 16, false,
         4410},
        {"sox 24-bit stereo", "sox -n -r 48000 -c 2 -b 24 out.wav synth 0.1 sine 440", 0xFFFE, 2, 48000, 24,
         false, 4800},
        {"sox 6 channels", "sox -n -r 48000 -c 6 -b 16 out.wav synth 0.1 sine 440", 0xFFFE, 6, 48000, 16,
         false, 4800},
        {"sox float", "sox -n -r 32000 -c 1 -e floating-point -b 32 out.wav synth 0.1 sine 440", 3, 1, 32000,
         32, true, 3200},
        {"sox 8-bit odd length", "sox -n -r 8000 -c 1 -b 8 out.wav synth 0.000375 sine 440", 1, 1, 8000, 8,
         false, 3},
        {"ffmpeg 16-bit stereo with LIST", lavfi + "-ac 2 -c:a pcm_s16le out.wav", 1, 2, 48000, 16, false,
         4800},
        {"ffmpeg 24-bit 6 channels", lavfi + "-ac 6 -c:a pcm_s24le out.wav", 0xFFFE, 6, 48000, 24, false,
         4800},
        {"ffmpeg 64-bit float", lavfi + "-c:a pcm_f64le out.wav", 0xFFFE, 1, 48000, 64, true, 4800},
    };
    file_fixtures::TempFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int status = 0;
        // The commands write to a relative out.wav, so the shell changes into the temporary folder
        // first.
        RunCommand("cd '" + folder.Path().string() + "' && " + c.command + " 2>/dev/null", &status);
        ASSERT_EQ(status, 0);
        const std::string path = (folder / "out.wav").string();
        const std::string bytes = file_fixtures::ReadFile(path);
        // Finds the data chunk independently of the reader under test, starting after the 12-byte
        // RIFF frame. The samples begin 8 bytes past the tag, behind the identifier and the size.
        const size_t dataTag = bytes.find("data", 12);
        ASSERT_NE(dataTag, std::string::npos);

        RIFF::AudioFileInfo info;
        ASSERT_TRUE(ReadHeader(path, info));
        EXPECT_EQ(info.GetFormatTag(), c.tag);
        EXPECT_EQ(info.GetAudioType(), 1u);
        EXPECT_EQ(info.isFloatPcm(), c.isFloat);
        EXPECT_EQ(info.isFixedPcm(), !c.isFloat);
        EXPECT_EQ(info.GetNumChannels(), c.channels);
        EXPECT_EQ(info.GetSampleRate(), c.rate);
        EXPECT_EQ(info.GetBitsPerSample(), c.bits);
        EXPECT_EQ(info.dataOffset, dataTag + 8);
        EXPECT_EQ(info.GetAudioSizeInSamples(), c.frames);

        // Bytes trailing the RIFF chunk: up to 16 are tolerated.
        file_fixtures::WriteFile(path, bytes + std::string(16, '\0'));
        EXPECT_TRUE(ReadHeader(path, info));
        file_fixtures::WriteFile(path, bytes + std::string(17, '\0'));
        EXPECT_FALSE(ReadHeader(path, info));
    }
}

// ffmpeg's RF64-ready layout puts a JUNK chunk before "fmt ": refused, never misread.
TEST(RiffWaveHeader, RefusesJunkBeforeFormatFromFfmpeg)
{
    ASSERT_TRUE(HasTool("ffmpeg")) << "ffmpeg is needed: run scripts/install-deps";
    file_fixtures::TempFolder folder;
    const std::string path = (folder / "rf64.wav").string();
    int status = 0;
    RunCommand("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=f=440:d=0.1:r=48000 -rf64 auto -c:a "
               "pcm_s16le '" +
                   path + "'",
               &status);
    ASSERT_EQ(status, 0);
    // Confirms that ffmpeg really placed JUNK as the first chunk; without it the refusal below
    // could have another cause.
    ASSERT_EQ(file_fixtures::ReadFile(path).substr(12, 4), "JUNK");
    RIFF::AudioFileInfo info;
    EXPECT_FALSE(ReadHeader(path, info));
    EXPECT_EQ(info.dataOffset, 0u);
}
