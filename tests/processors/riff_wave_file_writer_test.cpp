/*
 * Checks byte for byte what the WAV writers leave on disk, both while they are open and after they
 * are destroyed. A test makes a patterned stream, sends it through the byte-stream writer or the
 * frame writer beneath it, and compares the file with a header built independently here. The
 * format must be set before samples are accepted, and sizes are brought up to date by a full
 * second of audio, by Flush or by destruction, which is why many writers live in a block of their
 * own. Failures and huge sizes come from substitute files handed in through the opener.
 */
#include "common/file_fixtures.h"
#include "media/wave_test_support.h"
#include "processors/fake_files.h"
#include "processors/riff_wave_file_header.h"
#include "processors/riff_wave_file_writer.h"
#include "processors/riff_wave_file_writer2.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

using namespace wave_test;
using namespace std::string_literals;

namespace {

// Repeatable bytes in which a shift shows up. 131 is odd, so 256 neighbouring bytes are all
// different, and the i >> 8 term keeps the next 256 from being the same: with seed 1, byte 0 is 7
// and byte 256 is 8. Another seed gives a block that can be told apart.
std::string Bytes(size_t count, unsigned seed = 1)
{
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = char((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    }
    return bytes;
}

// The 44 header bytes the writer must produce.
std::string Header(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint32_t dataBytes)
{
    // Bytes per frame, for stored sample widths of whole bytes: two channels of 24 bits give 6.
    const uint16_t align = uint16_t(channels * bits / 8);
    // The RIFF size counts what follows its own field: 44 - 8 = 36 header bytes plus the data, so
    // 4000 bytes of samples give 4036. Tag 1 is integer PCM, 3 is floating point.
    return "RIFF" + Le32(dataBytes + 36) + "WAVEfmt " + Le32(16) + Le16(tag) + Le16(channels) + Le32(rate) +
           Le32(rate * align) + Le16(align) + Le16(bits) + "data" + Le32(dataBytes);
}

// Opens every file through a disk of limited space.
RIFF::WaveFileOpener OnDisk(std::shared_ptr<Disk> disk)
{
    // The disk is captured as a shared pointer, so a test can change the free space while the
    // writer has the file open.
    return [disk](const char* path, uint32_t flags) -> std::unique_ptr<fs::IFile> {
        fs::FsPointer fsys;
        std::unique_ptr<fs::IFile> file(fsys->OpenFile(path, flags, 0));
        if (!file) {
            return nullptr;
        }
        return std::make_unique<DiskFile>(std::move(file), disk);
    };
}

// Compares the header byte for byte and the samples without printing them all.
void ExpectWaveFile(const std::string& content, const std::string& header, const std::string& samples)
{
    EXPECT_EQ(content.substr(0, 44), header);
    EXPECT_EQ(content.size(), header.size() + samples.size());
    // The length is checked first because compare throws when position 44 lies past the end of the
    // content.
    EXPECT_TRUE(content.size() >= 44 && content.compare(44, std::string::npos, samples) == 0)
        << "samples differ";
}

// The test framework builds a new fixture for each test, so tests do not see one another's files.
class WaveFileWriterTest : public ::testing::Test
{
protected:
    std::string Path(const char* name = "out.wav") const { return (_folder / name).string(); }
    // Reads the file from disk even while a writer has it open, so it shows what another program
    // would find at that moment.
    std::string Content(const char* name = "out.wav") const
    {
        return file_fixtures::ReadFile(_folder / name);
    }

    file_fixtures::TempFolder _folder;
};

}  // namespace

TEST_F(WaveFileWriterTest, WritesSizesAtDestructionWithinTheFirstSecond)
{
    const std::string samples = Bytes(4000);
    {
        auto writer = RIFF::CreateWaveFileWriter2(Path().c_str());
        ASSERT_TRUE(writer->SetAudioFormat(44100, 2, 16, false));
        ASSERT_TRUE(Append(*writer, samples));  // 1000 frames: no size update is due yet
        // The samples are already in the file, but the header still gives a data size of 0 and a
        // RIFF size of 36.
        ExpectWaveFile(Content(), Header(1, 2, 44100, 16, 0), samples);
    }
    // Destroying the writer puts in the real sizes; nothing else was called to finish the file.
    ExpectWaveFile(Content(), Header(1, 2, 44100, 16, 4000), samples);
    EXPECT_EQ(Content().size(), 4044u);
}

TEST_F(WaveFileWriterTest, WriterWithoutSamplesLeavesBareHeader)
{
    {
        auto writer = RIFF::CreateWaveFileWriter2(Path().c_str());
        ASSERT_TRUE(writer->SetAudioFormat(48000, 1, 16, false));
    }
    EXPECT_EQ(Content(), Header(1, 1, 48000, 16, 0));
}

TEST_F(WaveFileWriterTest, HeaderFieldsFollowTheFormat)
{
    const struct
    {
        unsigned rate, channels, bits;
        bool isFloat;
        // Sample widths are rounded up to whole bytes: 20 bits are stored as 24 and 12 as 16. The
        // header must give the stored width, since the frame size and byte rate follow from it.
        uint16_t tag, writtenBits;
    } cases[] = {
        {48000, 2, 32, true, 3, 32}, {48000, 2, 20, false, 1, 24}, {8000, 1, 8, false, 1, 8},
        {96000, 8, 64, true, 3, 64}, {44100, 6, 24, false, 1, 24}, {22050, 3, 12, false, 1, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.channels) + " channels");
        {
            // Goes straight to the frame writer, whose getters must report the stored width as
            // well, not the requested one.
            auto writer = RIFF::CreateWaveFileWriter();
            ASSERT_TRUE(writer->Setup(Path().c_str(), c.rate, c.channels, c.bits, c.isFloat, 0));
            EXPECT_EQ(writer->GetBitsPerSample(), c.writtenBits);
            EXPECT_EQ(writer->GetNumChannels(), c.channels);
            EXPECT_EQ(writer->GetSampleRate(), c.rate);
            EXPECT_EQ(writer->FloatSamples(), c.isFloat);
        }
        EXPECT_EQ(Content(), Header(c.tag, uint16_t(c.channels), c.rate, c.writtenBits, 0));
    }
}

// Bytes form one stream: a frame cut between two appends is completed by the next one, so any block
// length gives the same file. Only the unfinished frame left at the end is dropped.
TEST_F(WaveFileWriterTest, AppendKeepsFramesAlignedAcrossBlocks)
{
    const struct
    {
        // The frame size is given by hand rather than computed: two channels of 20 bits take three
        // bytes each, hence 6.
        unsigned channels, bits, frameBytes;
    } formats[] = {{2, 16, 4}, {2, 20, 6}, {3, 24, 9}, {1, 8, 1}};
    const std::string stream = Bytes(1000);
    for (const auto& f : formats) {
        // The lengths cover one byte at a time, blocks that cut frames at changing places, and the
        // whole stream at once.
        for (size_t block : {size_t(1), size_t(7), size_t(10), size_t(333), size_t(1000)}) {
            SCOPED_TRACE(std::to_string(f.bits) + " bits, blocks of " + std::to_string(block));
            {
                auto writer = RIFF::CreateWaveFileWriter2(Path().c_str());
                ASSERT_TRUE(writer->SetAudioFormat(48000, f.channels, f.bits, false));
                for (size_t at = 0; at < stream.size(); at += block) {
                    ASSERT_TRUE(Append(*writer, stream.substr(at, block)));
                }
            }
            // Of 1000 bytes, 996 remain with 6-byte frames, 999 with 9-byte frames and all 1000
            // with frames of 4 or 1.
            const size_t whole = stream.size() / f.frameBytes * f.frameBytes;
            const std::string content = Content();
            // Fatal, because substr(44) below throws if the file is shorter than its header.
            ASSERT_EQ(content.size(), 44 + whole);
            EXPECT_EQ(content.substr(44), stream.substr(0, whole));
            // Offset 40 is the data size field, the last four bytes of the header.
            EXPECT_EQ(ReadLe32(content, 40), whole);
        }
    }
    // Ten bytes of 16-bit stereo: two frames.
    {
        auto writer = RIFF::CreateWaveFileWriter2(Path().c_str());
        ASSERT_TRUE(writer->SetAudioFormat(48000, 2, 16, false));
        ASSERT_TRUE(Append(*writer, stream.substr(0, 10)));
    }
    ExpectWaveFile(Content(), Header(1, 2, 48000, 16, 8), stream.substr(0, 8));
}

TEST_F(WaveFileWriterTest, AppendWithoutFormatTouchesNoFile)
{
    auto writer = RIFF::CreateWaveFileWriter2(Path().c_str());
    EXPECT_FALSE(Append(*writer, Bytes(8)));
    EXPECT_FALSE(writer->AppendSamples(Bytes(8).data(), 2));
    // Destroyed before the check, so that a file created by the destructor would be noticed too.
    writer.reset();
    EXPECT_FALSE(std::filesystem::exists(Path()));
}

TEST_F(WaveFileWriterTest, RefusesFormatsTheHeaderCannotHold)
{
    const struct
    {
        // Besides the zeros, these overflow header fields. 65536 channels or bits do not fit 16
        // bits; 40000 channels of 2 bytes make a frame of 80000 bytes, above 65535; and 0x7FFFFFFF
        // Hz times 16 bytes exceeds the 32-bit byte rate.
        unsigned rate, channels, bits;
    } cases[] = {
        {48000, 0, 16},     {48000, 2, 0},       {0, 2, 16},          {48000, 65536, 8},
        {48000, 40000, 16}, {48000, 1, 0x10000}, {0x7FFFFFFF, 2, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels, " +
                     std::to_string(c.bits) + " bits");
        auto writer = RIFF::CreateWaveFileWriter2(Path().c_str());
        EXPECT_FALSE(writer->SetAudioFormat(c.rate, c.channels, c.bits, false));
        EXPECT_EQ(writer->GetLastError(), EINVAL);
        EXPECT_FALSE(Append(*writer, Bytes(64)));
        writer.reset();
        // A refused format must be caught before the file is opened, or an existing file could be
        // replaced for nothing.
        EXPECT_FALSE(std::filesystem::exists(Path()));
    }
}

TEST_F(WaveFileWriterTest, ExclusiveCreationNeverCutsAnExistingFile)
{
    file_fixtures::WriteFile(Path(), "keep me");
    {
        auto writer = RIFF::CreateWaveFileWriter2(Path().c_str(), RIFF::WaveFileCreation::Exclusive);
        EXPECT_FALSE(writer->SetAudioFormat(48000, 2, 16, false));
        EXPECT_EQ(writer->GetLastError(), EEXIST);
        EXPECT_FALSE(Append(*writer, Bytes(8)));
        // The refused append leaves the cause from opening in place, so a caller that asks late
        // still learns that the file existed.
        EXPECT_EQ(writer->GetLastError(), EEXIST);
    }
    EXPECT_EQ(Content(), "keep me");

    {
        auto writer = RIFF::CreateWaveFileWriter2(Path("new.wav").c_str(), RIFF::WaveFileCreation::Exclusive);
        ASSERT_TRUE(writer->SetAudioFormat(48000, 2, 16, false));
        ASSERT_TRUE(Append(*writer, Bytes(8)));
    }
    ExpectWaveFile(Content("new.wav"), Header(1, 2, 48000, 16, 8), Bytes(8));

    // The default replaces.
    {
        auto writer = RIFF::CreateWaveFileWriter2(Path().c_str());
        ASSERT_TRUE(writer->SetAudioFormat(48000, 2, 16, false));
    }
    EXPECT_EQ(Content(), Header(1, 2, 48000, 16, 0));
}

TEST_F(WaveFileWriterTest, SecondFormatIsRefusedAndTheFirstGoesOn)
{
    {
        const std::string path = Path();
        // Exercises the wide-string constructor. Widening char by char is right for plain ASCII
        // paths, which is what this needs.
        RIFF::WaveFileWriter2 writer(std::wstring(path.begin(), path.end()));
        ASSERT_TRUE(writer.SetAudioFormat(48000, 2, 16, false));
        ASSERT_TRUE(Append(writer, Bytes(8)));
        EXPECT_FALSE(writer.SetAudioFormat(8000, 1, 8, false));
        // Eight more bytes go in under the first format: had the second taken hold, the header
        // would not be 16-bit stereo with 16 bytes of data.
        ASSERT_TRUE(Append(writer, Bytes(8)));
    }
    ExpectWaveFile(Content(), Header(1, 2, 48000, 16, 16), Bytes(8) + Bytes(8));
}

// The sizes on disk trail the data by less than a second of audio, and a file read at any moment
// opens up to its last update.
TEST_F(WaveFileWriterTest, SizesOnDiskFollowEverySecondOfAudio)
{
    auto writer = RIFF::CreateWaveFileWriter2(Path().c_str());
    ASSERT_TRUE(writer->SetAudioFormat(8000, 1, 16, false));
    const std::string block = Bytes(1600);  // 100 ms
    uint32_t lastUpdate = 0;
    for (uint32_t frames = 800; frames <= 8000 * 3; frames += 800) {
        ASSERT_TRUE(Append(*writer, block));
        // The data size divided by two bytes per mono frame gives the frames that the header
        // admits to.
        const uint32_t onDisk = ReadLe32(Content(), 40) / 2;
        // Integer division rounds down to whole seconds: after 7200 frames the header still says
        // 0, after 8000 it says 8000, and after 15200 it is still 8000.
        EXPECT_EQ(onDisk, frames / 8000 * 8000) << "after " << frames << " frames";
        if (onDisk != lastUpdate) {
            RIFF::AudioFileInfo info;
            ASSERT_TRUE(ReadHeader(Path(), info));
            // The update belongs to the append that completes the second, so at that moment the
            // header covers everything written so far.
            EXPECT_EQ(info.GetAudioSizeInSamples(), frames);
            lastUpdate = onDisk;
        }
    }
    // Guards against a loop that passes without updates: the last one must have come at three
    // seconds.
    EXPECT_EQ(lastUpdate, 24000u);
}

TEST_F(WaveFileWriterTest, FlushBringsTheSizesUpToDate)
{
    auto writer = RIFF::CreateWaveFileWriter2(Path().c_str());
    ASSERT_TRUE(writer->SetAudioFormat(48000, 2, 16, false));
    ASSERT_TRUE(Append(*writer, Bytes(400)));
    // 100 frames are far below one second, so it is Flush and not the regular update that changes
    // the header below.
    EXPECT_EQ(ReadLe32(Content(), 40), 0u);
    ASSERT_TRUE(writer->Flush());
    ExpectWaveFile(Content(), Header(1, 2, 48000, 16, 400), Bytes(400));
}

// A write that does not fit cuts the file back to the counted frames with a header that matches them;
// once space is back, writing goes on frame-aligned.
TEST_F(WaveFileWriterTest, FailedWriteLeavesFileCompleteToTheCountedFrames)
{
    // Two different errors show that the writer reports what the file gave it and not a fixed
    // code.
    for (int error : {ENOSPC, EIO}) {
        SCOPED_TRACE(error);
        auto disk = std::make_shared<Disk>();
        disk->error = error;
        // Room for the header, 250 frames of 4 bytes and 3 bytes of the next frame, so the second
        // append fails in the middle of a frame.
        disk->freeBytes = 44 + 1000 + 3;
        auto inner = RIFF::CreateWaveFileWriter(RIFF::WaveFileCreation::Replace, OnDisk(disk));
        const RIFF::IWaveFileWriter& counter = *inner;
        {
            RIFF::WaveFileWriter2 writer(Path(), std::move(inner));
            ASSERT_TRUE(writer.SetAudioFormat(48000, 2, 16, false));
            ASSERT_TRUE(Append(writer, Bytes(1000)));
            EXPECT_FALSE(Append(writer, Bytes(40, 2)));
            EXPECT_EQ(writer.GetLastError(), error);
            EXPECT_EQ(counter.GetNumFrames(), 250u);
            // Checked with the writer still open: the cut and the matching header come from the
            // failed append, not from the destructor.
            ExpectWaveFile(Content(), Header(1, 2, 48000, 16, 1000), Bytes(1000));

            disk->freeBytes += 4;
            // The new frame has its own seed, so the final comparison would reveal leftover bytes
            // of the refused block or a shift in position.
            EXPECT_TRUE(Append(writer, Bytes(4, 3)));
        }
        ExpectWaveFile(Content(), Header(1, 2, 48000, 16, 1004), Bytes(1000) + Bytes(4, 3));
    }
}

// The RIFF size is data + 36 in 32 bits: past 2^32 − 37 bytes of samples a write is refused and the file
// ends complete.
TEST_F(WaveFileWriterTest, RefusesDataPastTheLargestSize)
{
    const struct
    {
        unsigned channels, bits;
        // The limit is 4294967259 data bytes divided by the frame size and rounded down: 128-byte
        // frames give 33554431, 9-byte frames 477218584.
        uint32_t maxFrames;
    } cases[] = {{1, 8, 0xFFFFFFFFu - 36}, {16, 64, 33554431}, {3, 24, 477218584}};
    const std::vector<char> dummy(16);  // the size-only file never reads sample data
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels of " + std::to_string(c.bits) + " bits");
        // Shared with the substitute file, which keeps the header here so that the test can read
        // it without gigabytes on disk.
        auto head = std::make_shared<std::string>(44, '\0');
        auto writer =
            RIFF::CreateWaveFileWriter(RIFF::WaveFileCreation::Replace, [head](const char*, uint32_t) {
                return std::make_unique<SizeOnlyFile>(head);
            });
        ASSERT_TRUE(writer->Setup("unused", 48000, c.channels, c.bits, false, 0));
        // Thirds keep the number of calls small. Where the limit does not divide by three, a
        // fourth write adds the one frame left over.
        const uint32_t step = c.maxFrames / 3;
        for (uint32_t written = 0; written < c.maxFrames;) {
            const uint32_t n = std::min(step, c.maxFrames - written);
            ASSERT_TRUE(writer->WriteSamples(dummy.data(), n));
            written += n;
        }
        EXPECT_FALSE(writer->WriteSamples(dummy.data(), 1));
        EXPECT_EQ(writer->GetLastError(), EFBIG);
        EXPECT_EQ(writer->GetNumFrames(), c.maxFrames);
        // Widened before multiplying, since the product passes 32 bits before the division by 8.
        const uint64_t dataBytes = uint64_t(c.maxFrames) * c.channels * c.bits / 8;
        EXPECT_LE(dataBytes, 0xFFFFFFFFu - 36);
        EXPECT_EQ(ReadLe32(*head, 40), dataBytes);
        EXPECT_EQ(ReadLe32(*head, 4), dataBytes + 36);
    }

    auto head = std::make_shared<std::string>(44, '\0');
    auto inner = RIFF::CreateWaveFileWriter(RIFF::WaveFileCreation::Replace, [head](const char*, uint32_t) {
        return std::make_unique<SizeOnlyFile>(head);
    });
    RIFF::WaveFileWriter2 writer("unused"s, inner);
    ASSERT_TRUE(writer.SetAudioFormat(48000, 1, 8, false));
    // 2^32 frames become 0 when cut to 32 bits and would pass as an empty write. The count must be
    // refused before it is narrowed, and before the 16-byte buffer is read.
    EXPECT_FALSE(writer.AppendSamples(dummy.data(), size_t(1) << 32));
    EXPECT_EQ(writer.GetLastError(), EFBIG);
    EXPECT_EQ(inner->GetNumFrames(), 0u);
}

TEST_F(WaveFileWriterTest, HeaderThatDoesNotFitFailsTheFormatWithTheSystemError)
{
    auto disk = std::make_shared<Disk>();
    // Less than the 44 header bytes, so setting the format already fails.
    disk->freeBytes = 20;
    RIFF::WaveFileWriter2 writer(Path(),
                                 RIFF::CreateWaveFileWriter(RIFF::WaveFileCreation::Replace, OnDisk(disk)));
    EXPECT_FALSE(writer.SetAudioFormat(48000, 2, 16, false));
    EXPECT_EQ(writer.GetLastError(), ENOSPC);
    EXPECT_FALSE(Append(writer, Bytes(8)));
    // The writer stays unusable after the failed header, and the later append still reports the
    // original cause.
    EXPECT_EQ(writer.GetLastError(), ENOSPC);
}
