// Set-up and analysis of MPEG audio streams made by lame and ffmpeg, read through an in-memory reader
// that counts and checks every read.
#include "mediafiles/mpeg1_audio_stream_parser.h"

#include "common/temp_folder.h"
#include "media/codec/mpeg1_audio_parameters.h"
#include "mediafiles/mpeg_file_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using media::Mpeg1AudioStreamParser;
using media::Mpeg1StreamIndexUsage;

// One successful read. The size is the number of bytes copied, which is less than the number asked
// for when the data ends first.
struct ReadRecord
{
    uint64_t offset;
    uint32_t size;
};

// The file in memory; reads past maxBytesRead fail and mark the reader.
class MemoryReader : public media::IAbstractFileReader
{
public:
    explicit MemoryReader(std::vector<uint8_t> bytes) : data(std::move(bytes)) {}

    // A depth rather than a flag, so that a missing Lock (0) and a nested one (2) both fail the
    // check for exactly 1 in ReadRawFileBytes.
    void Lock() override { ++locks; }
    void Unlock() override { --locks; }
    bool IsFileOpened() const override { return true; }
    // Takes absolute offsets alone (method 0), up to and including the end of the data. A refused
    // call leaves the position as it was. This bound keeps the subtraction data.size() - position
    // in ReadRawFileBytes from wrapping.
    bool SetFilePointer(uint64_t offset, int method, uint64_t& newPosition) override
    {
        if (method != 0 || offset > data.size()) {
            return false;
        }
        position = newPosition = offset;
        return true;
    }
    uint64_t GetFilePointer() const override { return position; }
    // Checks the lock and the stream range, then the byte budget, and copies last. A read that
    // would pass the budget fails as a whole: no byte is copied, the position stays, and
    // overBudget is set, so the caller can repeat the read once the budget is raised.
    bool ReadRawFileBytes(void* buffer, uint32_t size, uint32_t& readCount) override
    {
        EXPECT_EQ(locks, 1) << "a read outside Lock/Unlock";
        EXPECT_GE(position, streamBegin) << "a read before the stream";
        // The requested size is tested, not the clipped one, so asking for bytes past the stream
        // fails even where the file has no more to give.
        EXPECT_LE(position + size, streamEnd) << "a read past the stream";
        readCount = 0;
        // The budget is compared with the full request, while bytesRead grows by what was copied.
        if (bytesRead + size > maxBytesRead) {
            overBudget = true;
            return false;
        }
        const uint64_t n = std::min<uint64_t>(size, data.size() - position);
        std::memcpy(buffer, data.data() + position, n);
        reads.push_back({position, static_cast<uint32_t>(n)});
        position += n;
        bytesRead += n;
        readCount = static_cast<uint32_t>(n);
        return true;
    }

    std::vector<uint8_t> data;
    uint64_t position = 0;
    int locks = 0;
    uint64_t bytesRead = 0;
    // Tests set this to bytesRead plus an allowance to make a later read fail, and back to all
    // ones to let reads succeed again. The default sets no practical limit, just as the default
    // stream range accepts any offset.
    uint64_t maxBytesRead = ~uint64_t{0};
    uint64_t streamBegin = 0;
    uint64_t streamEnd = ~uint64_t{0};
    bool overBudget = false;
    std::vector<ReadRecord> reads;
};

// A file that can't be opened gives an empty vector.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Collects what the command writes to its standard output and discards its error output. An empty
// string is also the result when the pipe can't be opened.
std::string Output(const std::string& command)
{
    std::string out;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    pclose(pipe);
    return out;
}

using mpeg_test::Packet;

// Returns the number of packets, while mpeg_test::FfprobePackets, called with its namespace,
// returns the packets themselves with position and size. If ffprobe prints nothing, std::stoull
// throws, so the test fails instead of comparing with zero.
uint64_t FfprobePackets(const std::string& path)
{
    return std::stoull(Output("ffprobe -v error -count_packets -select_streams a:0 -show_entries "
                              "stream=nb_read_packets -of csv=p=0 '" +
                              path + "'"));
}

// Encoded files are made once for the whole suite.
class MpegFiles : public ::testing::Test
{
protected:
    // Makes two tones, 20 s and 1 s long, and encodes them into the files that the tests open by
    // name. Both lame and ffmpeg must be installed: a command with a nonzero exit status fails the
    // set-up.
    static void SetUpTestSuite()
    {
        folder = new TempFolder();
        const std::string tone = *folder / "tone.wav";
        const std::string shortTone = *folder / "short.wav";
        ASSERT_EQ(0, std::system(
                         ("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=20 "
                          "-ac 2 '" +
                          tone + "'")
                             .c_str()));
        ASSERT_EQ(
            0, std::system(("ffmpeg -v error -y -f lavfi -i sine=frequency=500:sample_rate=44100:duration=1 "
                            "-ac 2 '" +
                            shortTone + "'")
                               .c_str()));
        // The -t switch keeps lame from writing its information frame, so these files start with
        // an audio frame. The encode of tagged.mp3 further down leaves the switch out to get that
        // frame.
        const std::string lame = "lame --quiet -t ";
        ASSERT_EQ(0, std::system((lame + "-b 128 '" + tone + "' '" + Path("cbr.mp3") + "'").c_str()));
        ASSERT_EQ(0, std::system((lame + "-V 2 '" + tone + "' '" + Path("vbr.mp3") + "'").c_str()));
        ASSERT_EQ(0, std::system((lame + "-b 128 '" + shortTone + "' '" + Path("short.mp3") + "'").c_str()));
        // Resampling to 22.05 kHz gives an MPEG-2 stream and to 11.025 kHz an MPEG-2.5 one, both
        // with 576 samples per frame instead of 1152.
        ASSERT_EQ(
            0, std::system(
                   (lame + "-b 64 --resample 22.05 '" + shortTone + "' '" + Path("v2.mp3") + "'").c_str()));
        ASSERT_EQ(
            0, std::system(
                   (lame + "-b 32 --resample 11.025 '" + shortTone + "' '" + Path("v25.mp3") + "'").c_str()));
        ASSERT_EQ(
            0, std::system(("lame --quiet -b 128 '" + shortTone + "' '" + Path("tagged.mp3") + "'").c_str()));
        // The 48 kHz rate matters: 144 * 128000 / 48000 is exactly 384 bytes, so no frame needs
        // padding and they all have one size. At 44.1 kHz the division leaves a remainder and
        // sizes vary by a byte.
        ASSERT_EQ(0, std::system(("ffmpeg -v error -y -i '" + tone +
                                  "' -c:a mp2 -b:a 128k -ar 48000 -f mp2 '" + Path("cbr.mp2") + "'")
                                     .c_str()));
    }
    static void TearDownTestSuite()
    {
        delete folder;
        folder = nullptr;
    }
    // Valid between SetUpTestSuite and TearDownTestSuite, since it dereferences the shared folder
    // pointer.
    static std::string Path(const std::string& name) { return *folder / name; }

    static TempFolder* folder;
};
TempFolder* MpegFiles::folder = nullptr;

// The fields of a frame header, from its bits.
struct HeaderBits
{
    unsigned bitRate, padding, flags, version, mode, emphasis, layer;
};

// Reads the fields on its own, without the parser, so the two can be compared. It doesn't check
// the sync bits or reserved values: the caller must point it at four bytes of a real header.
HeaderBits Decode(const uint8_t* h)
{
    static const unsigned kbps[5][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 layer I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 layer II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 layer III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2 layer I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2 layers II, III
    };
    HeaderBits bits{};
    // The two bits 3 mean MPEG-1, 2 mean MPEG-2, and the rest is reported as 3, the number the
    // parser uses for MPEG-2.5.
    const unsigned versionBits = (h[1] >> 3) & 3;
    bits.version = versionBits == 3 ? 1 : versionBits == 2 ? 2 : 3;
    // The layer is stored backwards: bits 3, 2, 1 stand for layers I, II, III. In 0xFB they are
    // 01, and 4 - 1 gives layer III.
    bits.layer = 4 - ((h[1] >> 1) & 3);
    const unsigned table = bits.version == 1 ? bits.layer - 1 : bits.layer == 1 ? 3 : 4;
    // The index is held to 14 because the rows have 15 entries and four bits can give 15. For a
    // third byte of 0x90 the index is 9, which is 128 kbit/s in the MPEG-1 layer III row.
    bits.bitRate = kbps[table][std::min(h[2] >> 4, 14)];
    bits.padding = (h[2] >> 1) & 1;
    bits.mode = h[3] >> 6;
    bits.emphasis = h[3] & 3;
    bits.flags = ((h[3] >> 3) & 1) | (((h[3] >> 2) & 1) << 1) | ((h[1] & 1) == 0 ? 4 : 0) | ((h[2] & 1) << 3);
    return bits;
}

// The codec parameters against the bits of the first frame's header.
void ExpectParametersFromHeader(const Mpeg1AudioStreamParser& parser, const std::vector<uint8_t>& bytes,
                                uint64_t streamOffset)
{
    // The first frame offset counts from the start of the stream, so the stream's own offset is
    // added to index the whole file.
    const HeaderBits bits = Decode(bytes.data() + streamOffset + parser.GetFirstFrameOffset());
    auto params = parser.GetCodecParameters();
    ASSERT_TRUE(params);
    const media::Mpeg1AudioCodecParameters* p = nullptr;
    // The layer in the header decides which parameter type is asked for. The null check below
    // stops the test before the pointer is used if the parser made another type.
    if (bits.layer == 2) {
        p = static_cast<media::Mp2AudioCodecParameters*>(*params);
    } else {
        p = static_cast<media::Mp3AudioCodecParameters*>(*params);
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->bitRate, bits.bitRate);
    EXPECT_EQ(p->paddingBytes, bits.padding);
    EXPECT_EQ(p->formatFlags, bits.flags);
    EXPECT_EQ(static_cast<unsigned>(p->version), bits.version);
    EXPECT_EQ(static_cast<unsigned>(p->mode), bits.mode);
    EXPECT_EQ(static_cast<unsigned>(p->emphasis), bits.emphasis);
    EXPECT_EQ(static_cast<unsigned>(p->layer), bits.layer);
    EXPECT_EQ(parser.GetLayer(), bits.layer);
    EXPECT_EQ(parser.GetVersion(), bits.version);
    // Mode 4 is the indexed stream of varying bit rate, where GetBitRate gives 1 and not the rate
    // of the first frame.
    if (parser.GetPositioningMode() != 4) {
        EXPECT_EQ(parser.GetBitRate(), bits.bitRate);
    }
}

// When head and tail agree, the parser takes the rate as constant and computes the frame count
// from the size without reading the middle.
TEST_F(MpegFiles, ConstantBitRateLayerThreeReadsOnlyHeadAndTail)
{
    const auto file = ReadFile(Path("cbr.mp3"));
    MemoryReader reader(file);
    Mpeg1AudioStreamParser parser(reader, 0, file.size());
    ASSERT_TRUE(parser.Setup(Mpeg1StreamIndexUsage::IndexWhenNeeded));
    const uint64_t s = file.size();
    EXPECT_EQ(parser.GetPositioningMode(), 1u);
    EXPECT_EQ(parser.GetFrameSize(), 417u);
    EXPECT_EQ(parser.GetFirstFrameOffset(), 0u);
    // A frame takes 18432000 / 44100, about 417.96 bytes, so sizes alternate between 417 and 418,
    // and the count must use the exact ratio instead of dividing by the frame size. A stream of
    // 320000 bytes would give 320001 * 44100 / 18432000 = 765.
    EXPECT_EQ(parser.GetFrameCount(), (s + 1) * 44100 / ((128 * 1152 / 8) * 1000));
    EXPECT_EQ(parser.GetNumSamples(), parser.GetFrameCount() * 1152);
    EXPECT_EQ(parser.GetBitRate(), 128u);
    EXPECT_EQ(parser.GetSampleRate(), 44100u);
    EXPECT_EQ(parser.GetNumChannels(), 2u);
    EXPECT_EQ(parser.GetCodecType(), media::AudioCodecType::MP3);
    EXPECT_EQ(parser.GetPrerollSamples(), 3456u);
    EXPECT_TRUE(parser.GetFrameIndexTable().empty());
    ExpectParametersFromHeader(parser, file, 0);

    // About 100 frames at each end, every read within one 16 KiB block.
    EXPECT_LT(reader.bytesRead, 2 * (100 * 418 + 2 * 16384));
    EXPECT_LT(reader.bytesRead, s / 2);
    for (const auto& r : reader.reads) {
        // The first and last byte of a read must fall in the same block: 384 bytes at offset 16000
        // end at 16383 and pass, one byte more would reach block 1.
        EXPECT_EQ(r.offset / 16384, (r.offset + r.size - 1) / 16384) << r.offset << "+" << r.size;
    }
}

TEST_F(MpegFiles, JunkAndFalseSyncBeforeTheFirstFrame)
{
    const auto mp3 = ReadFile(Path("cbr.mp3"));
    struct Case
    {
        const char* name;
        std::vector<uint8_t> prefix;
    };
    // The header promises a next one 417 bytes on, but the prefix is 300 bytes long, so that place
    // lies 117 bytes inside the first real frame. The parser has to reject the candidate and go on
    // to offset 300.
    std::vector<uint8_t> falseSync = {0xFF, 0xFB, 0x90, 0x64};  // a 417-byte frame's header ...
    falseSync.resize(300, 0x00);                                // ... not followed by its next frame
    const Case cases[] = {{"junk", std::vector<uint8_t>(1000, 0x00)}, {"false sync", falseSync}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Three bytes in front make file offsets differ from stream offsets, so mixing up the two
        // shows in the results.
        std::vector<uint8_t> file = {0x11, 0x22, 0x33};  // bytes before the stream
        file.insert(file.end(), c.prefix.begin(), c.prefix.end());
        file.insert(file.end(), mp3.begin(), mp3.end());
        MemoryReader reader(file);
        const uint64_t s = file.size() - 3;
        Mpeg1AudioStreamParser parser(reader, 3, s);
        ASSERT_TRUE(parser.Setup(Mpeg1StreamIndexUsage::IndexWhenNeeded));
        // Counted from the stream start: 1000 for the junk case, not 1003.
        EXPECT_EQ(parser.GetFirstFrameOffset(), c.prefix.size());
        EXPECT_EQ(parser.GetPositioningMode(), 1u);
        EXPECT_EQ(parser.GetFrameSize(), 417u);
        // The skipped prefix doesn't count as audio, so the estimate uses the bytes from the first
        // frame on.
        EXPECT_EQ(parser.GetFrameCount(), (s + 1 - c.prefix.size()) * 44100 / ((128 * 1152 / 8) * 1000));
        ExpectParametersFromHeader(parser, file, 3);
        for (const auto& r : reader.reads) {
            EXPECT_GE(r.offset, 3u);
        }
    }
}

// Every frame has 384 bytes, which the parser reports as mode 3, and the count is a plain division
// of the bytes after the first frame offset.
TEST_F(MpegFiles, LayerTwoOfOneFrameSize)
{
    const auto file = ReadFile(Path("cbr.mp2"));
    MemoryReader reader(file);
    Mpeg1AudioStreamParser parser(reader, 0, file.size());
    ASSERT_TRUE(parser.Setup(Mpeg1StreamIndexUsage::IndexWhenNeeded));
    EXPECT_EQ(parser.GetPositioningMode(), 3u);
    EXPECT_EQ(parser.GetFrameSize(), 384u);
    EXPECT_EQ(parser.GetFrameCount(), (file.size() - parser.GetFirstFrameOffset()) / 384);
    EXPECT_EQ(parser.GetCodecType(), media::AudioCodecType::MP2);
    EXPECT_EQ(parser.GetPrerollSamples(), 2304u);
    ExpectParametersFromHeader(parser, file, 0);
}

TEST_F(MpegFiles, VaryingBitRateNeedsTheIndex)
{
    const auto file = ReadFile(Path("vbr.mp3"));
    const uint64_t packets = FfprobePackets(Path("vbr.mp3"));
    {
        MemoryReader reader(file);
        Mpeg1AudioStreamParser parser(reader, 0, file.size());
        // Without permission to build an index there is no way to place frames of varying size, so
        // Setup fails. It leaves no half-filled state: the sample rate still reads 0.
        EXPECT_FALSE(parser.Setup(Mpeg1StreamIndexUsage::IndexNever));
        EXPECT_EQ(parser.GetSampleRate(), 0u);
    }
    for (auto usage : {Mpeg1StreamIndexUsage::IndexWhenNeeded, Mpeg1StreamIndexUsage::IndexAlways}) {
        MemoryReader reader(file);
        Mpeg1AudioStreamParser parser(reader, 0, file.size());
        ASSERT_TRUE(parser.Setup(usage));
        EXPECT_EQ(parser.GetPositioningMode(), 4u);
        // No single bit rate or frame size describes this stream, and the parser reports 1 for
        // both. Code that computes with them must look at the positioning mode first.
        EXPECT_EQ(parser.GetBitRate(), 1u);
        EXPECT_EQ(parser.GetFrameSize(), 1u);
        EXPECT_EQ(parser.GetFrameCount(), packets);
        // The table has one entry more than there are frames.
        EXPECT_EQ(parser.GetFrameIndexTable().size(), packets + 1);
        EXPECT_EQ(parser.GetNumSamples(), packets * 1152);
        ExpectParametersFromHeader(parser, file, 0);

        // Cleanup returns the parser to its state before Setup, and the same object can then be
        // set up again with the same result.
        parser.Cleanup();
        EXPECT_TRUE(parser.GetFrameIndexTable().empty());
        EXPECT_EQ(parser.GetSampleRate(), 0u);
        EXPECT_EQ(parser.GetPositioningMode(), 0u);
        EXPECT_FALSE(parser.GetCodecParameters());
        ASSERT_TRUE(parser.Setup(usage));
        EXPECT_EQ(parser.GetFrameCount(), packets);
    }
}

// A tail without frames (here a long run of zeros inside the stream range) fails the tail check: the
// stream is then indexed in full, or refused when no index may be built.
TEST_F(MpegFiles, TailWithoutFramesFallsBackToTheIndex)
{
    auto file = ReadFile(Path("cbr.mp3"));
    // Taken before the zeros are added, since the parser is expected to cut the stream back to
    // this size.
    const uint64_t encoded = file.size();
    file.insert(file.end(), 100000, 0x00);
    {
        MemoryReader reader(file);
        Mpeg1AudioStreamParser parser(reader, 0, file.size());
        EXPECT_FALSE(parser.Setup(Mpeg1StreamIndexUsage::IndexNever));
    }
    MemoryReader reader(file);
    Mpeg1AudioStreamParser parser(reader, 0, file.size());
    ASSERT_TRUE(parser.Setup(Mpeg1StreamIndexUsage::IndexWhenNeeded));
    // Building the index doesn't change the mode: the rate is still constant, so 1 stays. What
    // changes is the count, which now comes from the frames found and equals ffprobe's packets
    // instead of the estimate from the size.
    EXPECT_EQ(parser.GetPositioningMode(), 1u);
    EXPECT_EQ(parser.GetFrameCount(), FfprobePackets(Path("cbr.mp3")));
    EXPECT_EQ(parser.GetFrameIndexTable().size(), parser.GetFrameCount() + 1);
    EXPECT_EQ(parser.GetStreamSize(), encoded);
}

TEST_F(MpegFiles, IndexAlwaysCountsEveryFrameOfAConstantStream)
{
    for (const char* name : {"cbr.mp3", "cbr.mp2"}) {
        SCOPED_TRACE(name);
        const auto file = ReadFile(Path(name));
        MemoryReader reader(file);
        Mpeg1AudioStreamParser parser(reader, 0, file.size());
        ASSERT_TRUE(parser.Setup(Mpeg1StreamIndexUsage::IndexAlways));
        // With a full index the count is exact, whereas IndexWhenNeeded estimates it from the size
        // for these same files.
        EXPECT_EQ(parser.GetFrameCount(), FfprobePackets(Path(name)));
        EXPECT_EQ(parser.GetFrameIndexTable().front(), 0u);
    }
}

TEST_F(MpegFiles, ShortStreamsAreTrimmedAndGiveTheirPreroll)
{
    struct Case
    {
        const char* name;
        unsigned version;
        uint32_t rate;
        uint32_t bitRate;
        uint32_t preroll;
    };
    // The version column uses the parser's numbers, where 3 is MPEG-2.5. Preroll is three frames:
    // 3 * 1152 = 3456 for MPEG-1 and 3 * 576 = 1728 for the lower versions.
    const Case cases[] = {
        {"short.mp3", 1, 44100, 128, 3456}, {"v2.mp3", 2, 22050, 64, 1728}, {"v25.mp3", 3, 11025, 32, 1728}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = ReadFile(Path(c.name));
        const uint64_t encoded = file.size();
        file.insert(file.end(), 500, 0x00);  // a trailer that is no frame
        MemoryReader reader(file);
        Mpeg1AudioStreamParser parser(reader, 0, file.size());
        ASSERT_TRUE(parser.Setup(Mpeg1StreamIndexUsage::IndexWhenNeeded));
        // The 500 trailing zeros must be gone from the stream size, because the estimate below
        // would otherwise count them as about one to two more frames.
        EXPECT_EQ(parser.GetStreamSize(), encoded);
        EXPECT_EQ(parser.GetVersion(), c.version);
        EXPECT_EQ(parser.GetSampleRate(), c.rate);
        EXPECT_EQ(parser.GetPrerollSamples(), c.preroll);
        // The count is the estimate of the positioning mode, not a count of real frames.
        const uint64_t spf = parser.GetFrameSamples();
        // Mode 1 divides by the exact bytes per frame: for v2.mp3 that is 64 * 576 / 8 * 1000 /
        // 22050, about 208.98. The other mode divides by the frame size.
        if (parser.GetPositioningMode() == 1) {
            EXPECT_EQ(parser.GetFrameCount(), (encoded + 1) * c.rate / ((c.bitRate * spf / 8) * 1000));
        } else {
            EXPECT_EQ(parser.GetFrameCount(), encoded / parser.GetFrameSize());
        }
        const uint64_t packets = FfprobePackets(Path(c.name));
        // The estimate may fall one frame short of ffprobe's count through rounding down, but must
        // not exceed it.
        EXPECT_LE(parser.GetFrameCount(), packets);
        EXPECT_GE(parser.GetFrameCount() + 1, packets);
        ExpectParametersFromHeader(parser, file, 0);
    }
}

// MPEG-1 layer I, 384 kbit/s, 48 kHz, mono: frames of 384 bytes.
std::vector<uint8_t> LayerOneStream(unsigned frames)
{
    std::vector<uint8_t> out;
    for (unsigned i = 0; i < frames; ++i) {
        const uint8_t header[] = {0xFF, 0xFF, 0xC4, 0xC0};
        out.insert(out.end(), std::begin(header), std::end(header));
        // The four header bytes and 380 zeros make up the 384 bytes, so the next header lands
        // where this one says.
        out.resize(out.size() + 380, 0x00);
    }
    return out;
}

TEST(Mpeg1AudioStreamParser, LayerOneSetsUpWithoutCodec)
{
    MemoryReader reader(LayerOneStream(20));
    Mpeg1AudioStreamParser parser(reader, 0, reader.data.size());
    ASSERT_TRUE(parser.Setup(Mpeg1StreamIndexUsage::IndexWhenNeeded));
    EXPECT_EQ(parser.GetLayer(), 1u);
    EXPECT_EQ(parser.GetCodecType(), media::AudioCodecType::Undefined);
    EXPECT_FALSE(parser.GetCodecParameters());
    EXPECT_EQ(parser.GetFrameSamples(), 384u);
    EXPECT_EQ(parser.GetPrerollSamples(), 768u);
    EXPECT_EQ(parser.GetPositioningMode(), 3u);
    EXPECT_EQ(parser.GetFrameCount(), 20u);
    EXPECT_FALSE(parser.GetMpegAudioFrame());
}

// A header is normally confirmed by the one after it. Here the stream ends right behind the only
// frame, and that must be accepted too.
TEST(Mpeg1AudioStreamParser, OneFrameStream)
{
    MemoryReader reader(LayerOneStream(1));
    Mpeg1AudioStreamParser parser(reader, 0, reader.data.size());
    ASSERT_TRUE(parser.Setup(Mpeg1StreamIndexUsage::IndexWhenNeeded));
    EXPECT_EQ(parser.GetFrameSize(), 384u);
    EXPECT_EQ(parser.GetFrameCount(), 1u);
}

TEST(Mpeg1AudioStreamParser, RefusesEmptyAndFramelessStreams)
{
    // A byte of 0x55 can't start a sync, so a search through these 100000 bytes finds no frame.
    MemoryReader reader(std::vector<uint8_t>(100000, 0x55));
    EXPECT_FALSE(Mpeg1AudioStreamParser(reader, 0, 0).Setup(Mpeg1StreamIndexUsage::IndexWhenNeeded));
    EXPECT_FALSE(
        Mpeg1AudioStreamParser(reader, 0, reader.data.size()).Setup(Mpeg1StreamIndexUsage::IndexAlways));
    // The end of this range wraps around: offset 10 plus the largest 64-bit value is 9. Setup has
    // to refuse it instead of working with an end before the start.
    EXPECT_FALSE(Mpeg1AudioStreamParser(reader, 10, ~0ul).Setup(Mpeg1StreamIndexUsage::IndexWhenNeeded));
}

TEST(Mpeg1AudioStreamParser, DenseFalseSyncsAreNotReadAgain)
{
    // A header every four bytes, claiming 417-byte frames that are never followed by the next one. A
    // megabyte is enough: reading each claimed frame again would read about a hundred times the budget.
    std::vector<uint8_t> bytes(1000 * 1000);
    const uint8_t header[] = {0xFF, 0xFB, 0x90, 0x64};
    // The repeated header has no padding bit, so its next frame should start 417 bytes on. As 417
    // % 4 is 1, the byte there is 0xFB and not 0xFF, and no candidate is confirmed. Only the end
    // of the data can leave a candidate without that test.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = header[i % 4];
    }
    MemoryReader reader(std::move(bytes));
    // The limit ends a runaway search early by failing reads. The check at the end is stricter: no
    // more bytes in total than the stream holds.
    reader.maxBytesRead = 3 * reader.data.size();
    Mpeg1AudioStreamParser parser(reader, 0, reader.data.size());
    // Only a last header too near the end to be followed by another one can pass as a one-frame stream.
    if (parser.Setup(Mpeg1StreamIndexUsage::IndexWhenNeeded)) {
        EXPECT_EQ(parser.GetFrameCount(), 1u);
        // The accepted header must lie within the last 2 * 417 + 4 = 838 bytes.
        EXPECT_GT(parser.GetFirstFrameOffset() + 2 * 417 + 4, reader.data.size());
    }
    EXPECT_FALSE(reader.overBudget);
    EXPECT_LE(reader.bytesRead, reader.data.size());
}

}  // namespace

namespace {

// On a long stream the frame estimate overshoots; the tail check must still land inside the stream.
TEST_F(MpegFiles, LongConstantStreamReadsOnlyItsEnds)
{
    // The 20 s file repeated 180 times has constant frames throughout, but the estimate's small
    // error grows with the length, which makes the computed position of the tail less exact.
    const auto piece = ReadFile(Path("cbr.mp3"));
    std::vector<uint8_t> file;
    for (int i = 0; i < 180; ++i) {  // 60 minutes
        file.insert(file.end(), piece.begin(), piece.end());
    }
    MemoryReader reader(file);
    Mpeg1AudioStreamParser parser(reader, 0, file.size());
    ASSERT_TRUE(parser.Setup(Mpeg1StreamIndexUsage::IndexWhenNeeded));
    EXPECT_EQ(parser.GetPositioningMode(), 1u);
    EXPECT_EQ(parser.GetFrameCount(), (file.size() + 1) * 44100 / ((128 * 1152 / 8) * 1000));
    // The same bound as for the 20 s file, although this one is 180 times as long.
    EXPECT_LT(reader.bytesRead, 2 * (100 * 418 + 2 * 16384));
}

}  // namespace

namespace {

using media::AudioBuffer;
using media::AudioBufferPtr;

// Copies the frame's bytes, so the comparison is by content and the result doesn't depend on the
// frame staying alive.
std::vector<uint8_t> Bytes(const AudioBufferPtr& frame)
{
    return {frame->GetMemoryPtr(), frame->GetMemoryPtr() + frame->GetDataSize()};
}

// The caller must keep pos + size within the file, as the iterators aren't checked.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& file, uint64_t pos, uint64_t size)
{
    return {file.begin() + static_cast<std::ptrdiff_t>(pos),
            file.begin() + static_cast<std::ptrdiff_t>(pos + size)};
}

// Frames until the first empty buffer.
std::vector<AudioBufferPtr> Drain(Mpeg1AudioStreamParser& parser)
{
    // All frames are held until the end, so none of their memory can be used again meanwhile. An
    // empty buffer can mean the end, a failed read or a streaming error, which is why callers also
    // look at GetPrerollSamples, where 0 marks the error.
    std::vector<AudioBufferPtr> frames;
    while (auto frame = parser.GetMpegAudioFrame()) {
        frames.push_back(std::move(frame));
    }
    return frames;
}

// Each frame is the file's bytes of ffprobe's packet at its index, counted from `first`, and positioned
// there; `shift` moves file positions of the packets (bytes inserted before the stream).
void ExpectPackets(const std::vector<AudioBufferPtr>& frames, const std::vector<uint8_t>& file,
                   const std::vector<Packet>& packets, std::size_t first, uint64_t shift)
{
    // The size is compared first and ends the check on a mismatch, which keeps packets[first + k]
    // in range below.
    ASSERT_EQ(frames.size(), packets.size() - first);
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const Packet& p = packets[first + k];
        ASSERT_EQ(Bytes(frames[k]), Slice(file, p.pos + shift, p.size)) << "frame " << first + k;
        // Positions are in samples, with 1152 for each frame, so frame 10 starts at 11520. This
        // helper therefore suits MPEG-1 layers II and III, not the streams with 576 samples per
        // frame.
        EXPECT_EQ(frames[k]->GetAudioPositionCounter(), static_cast<int64_t>((first + k) * 1152));
    }
}

// A second pass that drops each frame before asking for the next, so that frame buffers are used again.
void ExpectPacketsAgain(Mpeg1AudioStreamParser& parser, const std::vector<uint8_t>& file,
                        const std::vector<Packet>& packets, uint64_t shift)
{
    ASSERT_TRUE(parser.SetSamplePos(0));
    std::size_t k = 0;
    std::set<const AudioBuffer*> objects;
    std::set<const unsigned char*> memory;
    // The frame lives for one turn of the loop and is released before the next call, which is what
    // lets the parser take its buffers again.
    for (; auto frame = parser.GetMpegAudioFrame(); ++k) {
        ASSERT_LT(k, packets.size());
        ASSERT_EQ(Bytes(frame), Slice(file, packets[k].pos + shift, packets[k].size)) << "frame " << k;
        EXPECT_EQ(frame->GetAudioPositionCounter(), static_cast<int64_t>(k * 1152));
        // The addresses are collected to count distinct ones and aren't dereferenced after the
        // frame is gone.
        objects.insert(frame.get());
        memory.insert(frame->GetMemoryPtr());
    }
    EXPECT_EQ(k, packets.size());
    // Frames are views of the read blocks or, when cut by a block boundary, copies in buffers of their own.
    EXPECT_LE(objects.size(), 2 * media::RecycledFrameBuffers::SlotCount)
        << "frame buffers are not used again";
    // Counts memory areas, not frames. The set is sorted, so addresses closer to the start of an
    // area than one block plus its carry room belong to it, and the first one beyond opens a new
    // area. Many frames in one block thus count once.
    std::size_t regions = 0;
    const unsigned char* regionStart = nullptr;
    for (const unsigned char* p : memory) {
        if (regionStart == nullptr || p - regionStart >= Mpeg1AudioStreamParser::CarryRoom + 16384) {
            regionStart = p;
            ++regions;
        }
    }
    EXPECT_LE(regions, 8u) << "frame memory is not used again";
}

TEST_F(MpegFiles, IndexPathDeliversFfprobePackets)
{
    const auto file = ReadFile(Path("vbr.mp3"));
    const auto packets = mpeg_test::FfprobePackets(Path("vbr.mp3"));
    MemoryReader reader(file);
    reader.streamEnd = file.size();
    Mpeg1AudioStreamParser parser(reader, 0, file.size());
    ASSERT_TRUE(parser.Setup(Mpeg1StreamIndexUsage::IndexWhenNeeded));
    ASSERT_EQ(parser.GetPositioningMode(), 4u);
    // Drops the reads made by Setup, so that the block check at the end judges the reads of the
    // delivery.
    reader.reads.clear();
    const auto frames = Drain(parser);
    ExpectPackets(frames, file, packets, 0, 0);
    // Asking again after the end stays harmless: the answer is empty once more, and the position
    // remains right behind the last frame.
    EXPECT_FALSE(parser.GetMpegAudioFrame());
    EXPECT_EQ(parser.GetCurrentSamplePos(), static_cast<int64_t>(packets.size() * 1152));
    ExpectPacketsAgain(parser, file, packets, 0);
    for (const auto& r : reader.reads) {
        EXPECT_EQ(r.offset / 16384, (r.offset + r.size - 1) / 16384) << r.offset << "+" << r.size;
    }
}

TEST_F(MpegFiles, ScannerPathDeliversFfprobePacketsAcrossBlocks)
{
    for (const char* name : {"cbr.mp3", "cbr.mp2"}) {
        SCOPED_TRACE(name);
        const auto mpeg = ReadFile(Path(name));
        const auto packets = mpeg_test::FfprobePackets(Path(name));
        // Bytes before and after the stream that the parser must never read.
        std::vector<uint8_t> file(1000, 0x11);
        file.insert(file.end(), mpeg.begin(), mpeg.end());
        file.resize(file.size() + 3000, 0x22);
        MemoryReader reader(file);
        // The reader now fails the test for any read that touches the bytes around the stream.
        reader.streamBegin = 1000;
        reader.streamEnd = 1000 + mpeg.size();
        Mpeg1AudioStreamParser parser(reader, 1000, mpeg.size());
        ASSERT_TRUE(parser.Setup(Mpeg1StreamIndexUsage::IndexWhenNeeded));
        // An empty table is what puts delivery on the scanner path, where frames are found by
        // their headers.
        ASSERT_TRUE(parser.GetFrameIndexTable().empty());
        const auto frames = Drain(parser);
        ExpectPackets(frames, file, packets, 0, 1000);
        EXPECT_GT(parser.GetPrerollSamples(), 0u) << "a streaming error";
        // Makes sure that the data exercises the hard case of a frame cut by a block boundary. The
        // 1000 bytes in front count, as blocks are aligned to the file: in the layer II file the
        // frame at 15360 covers file bytes 16360 to 16743 and crosses 16384.
        const bool straddles = std::any_of(packets.begin(), packets.end(), [](const Packet& p) {
            return (p.pos + 1000) / 16384 != (p.pos + 1000 + p.size - 1) / 16384;
        });
        EXPECT_TRUE(straddles);
        for (const auto& r : reader.reads) {
            EXPECT_EQ(r.offset / 16384, (r.offset + r.size - 1) / 16384) << r.offset << "+" << r.size;
        }
        ExpectPacketsAgain(parser, file, packets, 1000);
    }
}

// Frames dropped as they come are taken where the one before ended; keeping one now and then sends the next
// the long way in the middle of a block. Either way they are ffprobe's packets and end where it says.
TEST_F(MpegFiles, ScannerPathFramesTakenOneAfterAnotherAreFfprobePackets)
{
    for (const char* name : {"cbr.mp3", "cbr.mp2"}) {
        const auto mpeg = ReadFile(Path(name));
        const auto packets = mpeg_test::FfprobePackets(Path(name));
        std::vector<uint8_t> file(1000, 0x11);
        file.insert(file.end(), mpeg.begin(), mpeg.end());
        MemoryReader reader(file);
        reader.streamBegin = 1000;
        reader.streamEnd = file.size();
        Mpeg1AudioStreamParser parser(reader, 1000, mpeg.size());
        ASSERT_TRUE(parser.Setup(Mpeg1StreamIndexUsage::IndexWhenNeeded));
        ASSERT_TRUE(parser.GetFrameIndexTable().empty());
        // Zero keeps no frame and has to be tested before the modulo below. Seven keeps frames 0,
        // 7, 14 and so on alive.
        for (const std::size_t keepEvery : {0, 7}) {
            SCOPED_TRACE(testing::Message() << name << ", keeping every " << keepEvery << "th");
            ASSERT_TRUE(parser.SetSamplePos(0));
            std::vector<std::pair<std::size_t, AudioBufferPtr>> kept;
            std::size_t k = 0;
            for (; auto frame = parser.GetMpegAudioFrame(); ++k) {
                ASSERT_LT(k, packets.size());
                ASSERT_EQ(Bytes(frame), Slice(file, packets[k].pos + 1000, packets[k].size)) << "frame " << k;
                EXPECT_EQ(frame->GetAudioPositionCounter(), static_cast<int64_t>(k * 1152));
                // The byte position counts from the first frame, so adding the first frame offset
                // gives a stream offset. It must be the end of the frame just delivered, with no
                // bytes read ahead included.
                EXPECT_EQ(parser.GetFirstFrameOffset() + parser.GetCurrentBytePos(),
                          packets[k].pos + packets[k].size);
                if (keepEvery != 0 && k % keepEvery == 0) {
                    // Moving the frame out keeps its block in use while the parser goes on. It
                    // comes last because the checks above still need the frame.
                    kept.emplace_back(k, std::move(frame));
                }
            }
            EXPECT_EQ(k, packets.size());
            EXPECT_GT(parser.GetPrerollSamples(), 0u) << "a streaming error";
            // The kept frames are compared again after the whole stream went by, which would show
            // memory that was overwritten too early.
            for (const auto& [index, frame] : kept) {
                EXPECT_EQ(Bytes(frame), Slice(file, packets[index].pos + 1000, packets[index].size)) << index;
            }
        }
    }
}

// Frames are views of the read blocks: the ones kept (and buffers sharing their memory) stay intact while
// delivery reads on, after a seek back, and after the parser is gone.
TEST_F(MpegFiles, KeptFramesOutliveTheBlocksAndTheParser)
{
    for (const char* name : {"vbr.mp3", "cbr.mp3"}) {
        SCOPED_TRACE(name);
        const auto file = ReadFile(Path(name));
        const auto packets = mpeg_test::FfprobePackets(Path(name));
        // Declared outside the inner block, so that the frames outlive both the reader and the
        // parser before they are compared.
        std::vector<std::pair<std::size_t, AudioBufferPtr>> kept;
        {
            MemoryReader reader(file);
            Mpeg1AudioStreamParser parser(reader, 0, file.size());
            ASSERT_TRUE(parser.Setup(Mpeg1StreamIndexUsage::IndexWhenNeeded));
            for (int pass = 0; pass < 2; ++pass) {
                // In the second pass this is the seek back, made while frames from the first pass
                // are still held.
                ASSERT_TRUE(parser.SetSamplePos(0));
                std::size_t k = 0;
                for (; auto frame = parser.GetMpegAudioFrame(); ++k) {
                    // Frames kept in the first pass, buffers sharing their memory alone in the second.
                    if (pass == 0 && k % 37 == 0) {
                        kept.emplace_back(k, frame);
                    } else if (pass == 1 && k % 41 == 0) {
                        // The original frame is dropped at the end of this turn, so the new buffer
                        // alone must keep the memory alive.
                        kept.emplace_back(k, AudioBuffer::Allocate(*frame));
                    }
                }
                ASSERT_EQ(k, packets.size());
            }
        }
        for (const auto& [k, frame] : kept) {
            ASSERT_TRUE(frame);
            ASSERT_EQ(Bytes(frame), Slice(file, packets[k].pos, packets[k].size)) << "frame " << k;
        }
    }
}

// A consumer thread keeps a few frames at a time and checks each against the file before it drops it, while
// the parser reads on into the blocks that frames came from.
TEST_F(MpegFiles, FramesDroppedOnAnotherThreadStayIntact)
{
    for (const char* name : {"vbr.mp3", "cbr.mp3"}) {
        SCOPED_TRACE(name);
        const auto file = ReadFile(Path(name));
        const auto packets = mpeg_test::FfprobePackets(Path(name));
        MemoryReader reader(file);
        Mpeg1AudioStreamParser parser(reader, 0, file.size());
        ASSERT_TRUE(parser.Setup(Mpeg1StreamIndexUsage::IndexWhenNeeded));
        // A ring between the two threads: frame k travels in slot k % 32. The produced counter
        // hands a filled slot to the consumer and the consumed counter hands the emptied slot
        // back, so a slot belongs to one thread at a time.
        std::vector<AudioBufferPtr> queue(32);
        std::atomic<std::size_t> produced{0}, consumed{0};
        std::atomic<bool> done{false};
        std::atomic<int> damaged{0};
        std::thread consumer([&] {
            std::vector<std::pair<std::size_t, AudioBufferPtr>> window;
            // Compares all frames in the window, then drops the oldest ones. A frame is checked
            // again as long as it stays, so damage done by later reads shows up. Damage is counted
            // in an atomic and asserted after the join.
            const auto check = [&](std::size_t count) {
                for (std::size_t i = 0; i < window.size(); ++i) {
                    const auto& [k, frame] = window[i];
                    damaged += Bytes(frame) != Slice(file, packets[k].pos, packets[k].size);
                }
                window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(count));
            };
            for (std::size_t k = 0;; ++k) {
                // The acquire load pairs with the producer's release store, so the frame's bytes
                // and the slot are visible once the counter has moved past k.
                while (produced.load(std::memory_order_acquire) <= k &&
                       !done.load(std::memory_order_acquire)) {
                    std::this_thread::yield();
                }
                // The counter is read again after done was seen. The producer sets done after its
                // last frame, so this value is final, and frames published just before done are
                // still consumed.
                if (produced.load(std::memory_order_acquire) <= k) {
                    break;
                }
                window.emplace_back(k, std::move(queue[k % queue.size()]));
                // This comes after the move out of the slot, because the producer may refill the
                // slot as soon as it sees the new value.
                consumed.store(k + 1, std::memory_order_release);
                // At six frames the three oldest are dropped, so three to five are always held
                // back while the parser reads on, once the window has filled.
                if (window.size() > 5) {
                    check(3);
                }
            }
            check(window.size());
        });
        std::size_t k = 0;
        while (auto frame = parser.GetMpegAudioFrame()) {
            // Waits while all 32 slots are taken. The difference can't wrap, because the consumer
            // doesn't get ahead of the produced count.
            while (k - consumed.load(std::memory_order_acquire) >= queue.size()) {
                std::this_thread::yield();
            }
            queue[k % queue.size()] = std::move(frame);
            // The slot is filled before the counter is raised. In the other order the consumer
            // could take an empty slot.
            produced.store(++k, std::memory_order_release);
        }
        done.store(true, std::memory_order_release);
        // The thread is joined before the checks, so the window has been verified to its end and
        // the damage count is final.
        consumer.join();
        EXPECT_EQ(k, packets.size());
        EXPECT_EQ(damaged.load(), 0);
    }
}

// Junk between frames: skipped by the scanner, kept at the end of the frame before it by the index. Longer
// junk fills whole blocks on the scanner path, and makes index-path frames that do not fit in front of a
// block or are longer than one.
TEST_F(MpegFiles, JunkBetweenFrames)
{
    const auto mpeg = ReadFile(Path("cbr.mp3"));
    const auto packets = mpeg_test::FfprobePackets(Path("cbr.mp3"));
    // Frame 28 starts more than the carried room before a 16 KiB boundary, frame 39 just before one.
    const std::size_t junkAfter[] = {10, 28, 38, 200};
    for (const std::size_t junkSize : {123, 5000, 20000}) {
        SCOPED_TRACE(junkSize);
        std::vector<uint8_t> file;
        // The expected packets for the changed file. The original list stays untouched, because
        // the cuts below are made at positions in the original file.
        std::vector<Packet> moved = packets;
        uint64_t from = 0;
        for (std::size_t after : junkAfter) {
            const uint64_t end = packets[after].pos + packets[after].size;
            file.insert(file.end(), mpeg.begin() + static_cast<std::ptrdiff_t>(from),
                        mpeg.begin() + static_cast<std::ptrdiff_t>(end));
            file.resize(file.size() + junkSize, 0x00);
            from = end;
            // Each insertion moves all later packets, so the shifts add up: with 5000 bytes of
            // junk, packets 11 to 28 move by 5000, 29 to 38 by 10000, 39 to 200 by 15000 and the
            // rest by 20000.
            for (std::size_t k = after + 1; k < moved.size(); ++k) {
                moved[k].pos += junkSize;
            }
        }
        file.insert(file.end(), mpeg.begin() + static_cast<std::ptrdiff_t>(from), mpeg.end());
        {
            MemoryReader reader(file);
            Mpeg1AudioStreamParser parser(reader, 0, file.size());
            ASSERT_TRUE(parser.Setup(Mpeg1StreamIndexUsage::IndexWhenNeeded));
            ASSERT_TRUE(parser.GetFrameIndexTable().empty());
            ExpectPackets(Drain(parser), file, moved, 0, 0);
            EXPECT_GT(parser.GetPrerollSamples(), 0u) << "a streaming error";
            ExpectPacketsAgain(parser, file, moved, 0);
        }
        MemoryReader reader(file);
        Mpeg1AudioStreamParser parser(reader, 0, file.size());
        ASSERT_TRUE(parser.Setup(Mpeg1StreamIndexUsage::IndexAlways));
        // The index path delivers the junk as part of the frame before it, so those four frames
        // grow by junkSize. The change must wait until the scanner checks are done, as they expect
        // the plain frame sizes.
        for (std::size_t after : junkAfter) {
            moved[after].size += junkSize;
        }
        ExpectPackets(Drain(parser), file, moved, 0, 0);
        ExpectPacketsAgain(parser, file, moved, 0);
    }
}

TEST_F(MpegFiles, SeeksLandOnTheFrameHoldingTheSample)
{
    const struct
    {
        const char* name;
        Mpeg1StreamIndexUsage usage;
        uint32_t mode;
    } files[] = {{"vbr.mp3", Mpeg1StreamIndexUsage::IndexWhenNeeded, 4},
                 {"cbr.mp3", Mpeg1StreamIndexUsage::IndexWhenNeeded, 1},
                 {"cbr.mp3", Mpeg1StreamIndexUsage::IndexAlways, 1},
                 {"cbr.mp2", Mpeg1StreamIndexUsage::IndexWhenNeeded, 3}};
    for (const auto& f : files) {
        // One file appears twice with different index usage, so the trace names the usage as well.
        SCOPED_TRACE(f.name + std::string(f.usage == Mpeg1StreamIndexUsage::IndexAlways ? " indexed" : ""));
        const auto file = ReadFile(Path(f.name));
        const auto packets = mpeg_test::FfprobePackets(Path(f.name));
        MemoryReader reader(file);
        reader.streamEnd = file.size();
        Mpeg1AudioStreamParser parser(reader, 0, file.size());
        ASSERT_TRUE(parser.Setup(f.usage));
        EXPECT_EQ(parser.GetPositioningMode(), f.mode);
        const int64_t spf = parser.GetFrameSamples();
        const int64_t samples = static_cast<int64_t>(parser.GetNumSamples());
        const int64_t lastFrame = samples / spf - 1;
        // A seek goes down to the start of the frame that holds the sample: 5000 / 1152 is 4, so
        // it lands on 4608, and 3 * 1152 - 1 is still in frame 2. Negative samples go to 0, and
        // samples past the end go to the end itself.
        const struct
        {
            int64_t sample;
            int64_t position;
        } seeks[] = {{5000, 4608},
                     {-5, 0},
                     {100 * spf + 7, 100 * spf},
                     {lastFrame * spf, lastFrame * spf},
                     {3 * spf - 1, 2 * spf},
                     {samples + 5000, samples}};
        for (const auto& s : seeks) {
            SCOPED_TRACE(s.sample);
            ASSERT_TRUE(parser.SetSamplePos(s.sample));
            EXPECT_EQ(parser.GetCurrentSamplePos(), s.position);
            const std::size_t k = static_cast<std::size_t>(s.position / spf);
            auto frame = parser.GetMpegAudioFrame();
            // No frame is expected at the very end, nor at the last frame when there is no table.
            // With a table, in mode 4 or under IndexAlways, the last frame is delivered too.
            if (k == packets.size() || (f.mode != 4 && f.usage != Mpeg1StreamIndexUsage::IndexAlways &&
                                        k == static_cast<std::size_t>(lastFrame))) {
                // Without a table the window near the end holds fewer than 3 frames: the end.
                EXPECT_FALSE(frame);
                continue;
            }
            ASSERT_TRUE(frame);
            EXPECT_EQ(Bytes(frame), Slice(file, packets[k].pos, packets[k].size));
            EXPECT_EQ(frame->GetAudioPositionCounter(), s.position);
        }
    }
}

// A failed read ends the stream without an error; the frame whose start went with the dropped bytes is then
// a streaming error. Seeking into the current frame keeps the error, seeking elsewhere clears it.
TEST_F(MpegFiles, StreamingErrorStaysUntilASeekToAnotherFrame)
{
    const auto file = ReadFile(Path("cbr.mp2"));
    MemoryReader reader(file);
    Mpeg1AudioStreamParser parser(reader, 0, file.size());
    ASSERT_TRUE(parser.Setup(Mpeg1StreamIndexUsage::IndexWhenNeeded));
    ASSERT_EQ(parser.GetPositioningMode(), 3u);
    reader.maxBytesRead = reader.bytesRead + 16384;  // the first block only
    // One block holds 42 whole frames of 384 bytes, which take 16128. The remaining 256 bytes are
    // the start of frame 42, whose rest lies in the block that can't be read.
    EXPECT_EQ(Drain(parser).size(), 16384 / 384);
    // The preroll is still there, so the failed read by itself counts as an end and not as an
    // error.
    EXPECT_EQ(parser.GetPrerollSamples(), 2304u);
    reader.maxBytesRead = ~uint64_t{0};
    // Reads work again, but the start of the cut frame is gone. This call finds that out, and the
    // preroll drops to 0.
    EXPECT_FALSE(parser.GetMpegAudioFrame());
    EXPECT_EQ(parser.GetPrerollSamples(), 0u);
    // Five samples on is still the same frame. The call succeeds without moving, so the error has
    // to survive it.
    EXPECT_TRUE(parser.SetSamplePos(parser.GetCurrentSamplePos() + 5));
    EXPECT_EQ(parser.GetPrerollSamples(), 0u);
    EXPECT_FALSE(parser.GetMpegAudioFrame());
    // Going to another frame starts over, and the complete stream can then be delivered.
    ASSERT_TRUE(parser.SetSamplePos(0));
    EXPECT_EQ(parser.GetPrerollSamples(), 2304u);
    EXPECT_EQ(Drain(parser).size(), FfprobePackets(Path("cbr.mp2")));
}

// A failed read that takes only junk with it costs no frame on the scanner path: delivery goes on where it
// stopped, without a streaming error.
TEST_F(MpegFiles, ScannerPathGoesOnAfterAFailedReadThatCutJunk)
{
    const auto mpeg = ReadFile(Path("cbr.mp2"));
    auto packets = mpeg_test::FfprobePackets(Path("cbr.mp2"));
    // The first block ends 256 bytes into junk after 42 frames of 384 bytes.
    const std::size_t junk = 266;
    std::vector<uint8_t> file(mpeg.begin(), mpeg.begin() + 42 * 384);
    file.resize(file.size() + junk, 0x00);
    file.insert(file.end(), mpeg.begin() + 42 * 384, mpeg.end());
    for (std::size_t k = 42; k < packets.size(); ++k) {
        packets[k].pos += junk;
    }
    MemoryReader reader(file);
    Mpeg1AudioStreamParser parser(reader, 0, file.size());
    ASSERT_TRUE(parser.Setup(Mpeg1StreamIndexUsage::IndexWhenNeeded));
    ASSERT_TRUE(parser.GetFrameIndexTable().empty());
    reader.maxBytesRead = reader.bytesRead + 16384;
    auto frames = Drain(parser);
    EXPECT_EQ(frames.size(), 42u);
    reader.maxBytesRead = ~uint64_t{0};
    for (auto& frame : Drain(parser)) {
        frames.push_back(std::move(frame));
    }
    // The two parts together must equal the full list, so no frame is lost or doubled at the
    // break, and the sample positions run on.
    ExpectPackets(frames, file, packets, 0, 0);
    EXPECT_GT(parser.GetPrerollSamples(), 0u) << "a streaming error";
}

// A failed read on the index path ends delivery for the moment; the next call starts that frame again.
TEST_F(MpegFiles, IndexPathRetriesTheFrameAFailedReadCut)
{
    const auto file = ReadFile(Path("vbr.mp3"));
    const auto packets = mpeg_test::FfprobePackets(Path("vbr.mp3"));
    MemoryReader reader(file);
    Mpeg1AudioStreamParser parser(reader, 0, file.size());
    ASSERT_TRUE(parser.Setup(Mpeg1StreamIndexUsage::IndexWhenNeeded));
    reader.maxBytesRead = reader.bytesRead + 16384;
    auto frames = Drain(parser);
    // Confirms that the failed read really cut the delivery short, as the test would otherwise
    // prove nothing.
    ASSERT_LT(frames.size(), packets.size());
    // The first frame not delivered has to end beyond the first block, which shows that the failed
    // read cut it.
    ASSERT_GT(packets[frames.size()].pos + packets[frames.size()].size, 16384u)
        << "no frame crosses the block";
    reader.maxBytesRead = ~uint64_t{0};
    for (auto& frame : Drain(parser)) {
        frames.push_back(std::move(frame));
    }
    // The cut frame must appear once, complete and at its proper position, which means that its
    // first part was read again.
    ExpectPackets(frames, file, packets, 0, 0);
}

// Two encodes joined byte for byte, each with its information frame. Like ffprobe, delivery gives the second
// information frame as a frame; a seek onto it (the decoder starts afresh there) consumes it instead.
TEST_F(MpegFiles, JoinedEncodesPlayAndSeekThrough)
{
    const auto one = ReadFile(Path("tagged.mp3"));
    // This is the number of packets in one encode, so packets * 1152 is the sample at which the
    // second encode begins in the joined file.
    const uint64_t packets = FfprobePackets(Path("tagged.mp3"));
    std::vector<uint8_t> file = one;
    file.insert(file.end(), one.begin(), one.end());
    {
        // The inner block closes the stream and so writes out the file before ffprobe opens it.
        std::ofstream out(Path("joined.mp3"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    const auto joined = mpeg_test::FfprobePackets(Path("joined.mp3"));
    for (auto usage : {Mpeg1StreamIndexUsage::IndexWhenNeeded, Mpeg1StreamIndexUsage::IndexAlways}) {
        MemoryReader reader(file);
        Mpeg1AudioStreamParser parser(reader, 0, file.size());
        ASSERT_TRUE(parser.Setup(usage));
        ExpectPackets(Drain(parser), file, joined, 0, 0);
        EXPECT_GT(parser.GetPrerollSamples(), 0u) << "a streaming error";
        ASSERT_TRUE(parser.SetSamplePos(static_cast<int64_t>(packets * 1152)));
        const auto second = Drain(parser);
        EXPECT_GT(parser.GetPrerollSamples(), 0u) << "a streaming error";
        // From the seek point there are the packets of one encode, and the upper limit leaves room
        // for one more frame. The last frame must be the file's last packet in either case.
        ASSERT_GE(second.size(), packets);
        EXPECT_LE(second.size(), packets + 1);
        EXPECT_EQ(Bytes(second.back()), Slice(file, joined.back().pos, joined.back().size));
    }
}

}  // namespace
