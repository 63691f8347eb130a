// WAVE files made by sox (and crafted where sox cannot make the fault), opened through the registry and
// played as the chain delivers them.
#include "mediafiles/riff_wave_audio_file.h"

#include "common/file_fixtures.h"
#include "media/wave_test_support.h"
#include "mediafiles/fake_media_file.h"
#include "mediafiles/media_file_factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace mediafiles_test;
using namespace file_fixtures;
using media::AudioCodecType;
using media::AudioPosition;
using wave_test::Le16;
using wave_test::Le32;
using wave_test::RunCommand;

// Gives each test its own folder, and the sox tool as an independent reference for what a file
// contains.
struct WaveFileTest : ::testing::Test
{
    TempFolder folder;

    void SetUp() override
    {
        ASSERT_TRUE(wave_test::HasTool("sox")) << "sox is needed: run scripts/install-deps";
        // The creator is a global hook, so it is set before a file is opened and cleared again in
        // TearDown to keep it out of other tests.
        media::impl::SetMediaMetadataCreator(CreateEmptyMetadata);
    }
    void TearDown() override { media::impl::SetMediaMetadataCreator(nullptr); }

    // A file made by sox from its generator arguments, e.g. "-r 44100 -c 2 -b 16 -e signed-integer".
    std::string Sox(const std::string& name, const std::string& format, const std::string& synth)
    {
        const std::string path = (folder / name).string();
        int status = 0;
        // The format options appear twice because sox takes them per file: once for the null input
        // that the generator feeds, once for the output. That way it has nothing to convert on the
        // way.
        RunCommand("sox -q " + format + " -n " + format + " '" + path + "' synth " + synth + " 2>&1",
                   &status);
        // A plain expectation, since the fatal form cannot be used in a function that returns a
        // value. The path comes back even when sox failed.
        EXPECT_EQ(status, 0) << format;
        return path;
    }
    // sox's own reading of a file as 32-bit float.
    std::vector<float> SoxFloats(const std::string& path)
    {
        // The same file is overwritten by every call, so the values are copied out before
        // returning. They are interleaved, as PlayFloats returns them.
        const std::string raw = (folder / "sox.f32").string();
        RunCommand("sox -q '" + path + "' -t f32 '" + raw + "'");
        const std::string bytes = ReadFile(raw);
        std::vector<float> values(bytes.size() / sizeof(float));
        std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
        return values;
    }
    std::shared_ptr<media::IMediaFile> Open(const std::string& path)
    {
        return media::OpenMediaFile(text::UTF8_UTF16(path));
    }
};

// Pulls a file set up as 32-bit float to its end, checking that positions follow on from `first`.
std::vector<float> PlayFloats(media::IMediaFile& file, media::SampleCounter first = 0)
{
    // Positions count frames at the output rate, while the returned vector holds frames times
    // channels. After a seek the caller passes the frame where playback should resume.
    std::vector<float> values;
    media::SampleCounter next = first;
    for (;;) {
        const media::MediaBuffer buffer = file.GetMediaData();
        // A buffer without audio marks the end, and it must then be empty altogether.
        if (!buffer.audioBuffer) {
            EXPECT_TRUE(buffer.IsEmpty());
            break;
        }
        const auto& audio = *buffer.audioBuffer;
        // Each block has to start where the one before ended, so a gap or a repeated block shows
        // up even if the total length is right.
        EXPECT_EQ(audio.GetAudioPositionCounter(), next);
        const auto* samples = reinterpret_cast<const float*>(audio.GetMemoryPtr());
        values.insert(values.end(), samples, samples + audio.GetNumPcmSamples() * audio.GetNumChannels());
        next += audio.GetNumPcmSamples();
    }
    return values;
}

// Sets up 32-bit float output, the type PlayFloats reads the memory as. It has to succeed before
// PlayFloats is called.
bool StreamFloat(media::IMediaFile& file, unsigned rate, unsigned channels)
{
    return file.SetupAudioStreaming(0, AudioFormatOf(AudioCodecType::PCM32Float, rate, channels), L"s");
}

// A canonical WAVE file in memory.
std::string CraftWave(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, const std::string& data,
                      uint32_t claimedDataSize = UINT32_MAX)
{
    // UINT32_MAX stands for the true size; another value lets the header claim more or less than
    // the data that follows.
    const uint32_t dataSize = claimedDataSize == UINT32_MAX ? uint32_t(data.size()) : claimedDataSize;
    // Rounds the sample up to whole bytes: 12 bits in 2 channels give 2 * 2 = 4. The field has 16
    // bits, so 65535 channels of 8 bytes, 524280 in all, are stored as 65528.
    const uint16_t align = uint16_t((bits + 7) / 8 * channels);
    std::string fmt = Le16(tag) + Le16(channels) + Le32(rate) + Le32(rate * align) + Le16(align) + Le16(bits);
    std::string body = "WAVE" + std::string("fmt ") + Le32(16) + fmt + "data" + Le32(dataSize) + data;
    // The RIFF size counts everything after itself, starting with WAVE. It follows the real data
    // even when the data chunk claims another size.
    return "RIFF" + Le32(uint32_t(body.size())) + body;
}

TEST_F(WaveFileTest, PlaysEveryPcmLayoutAsSoxReadsIt)
{
    const struct
    {
        const char* format;
        AudioCodecType type;
        unsigned channels;
        // The allowed difference per sample: one step of the source type for 8, 16 and 24 bits.
        // The 32-bit integer case uses the 24-bit step, because a float has only 24 significant
        // bits to hold such a sample.
        double lsb;
    } cases[] = {
        {"-b 8 -e unsigned-integer", AudioCodecType::PCM8FixedU, 1, 1.0 / 128},
        {"-b 16 -e signed-integer", AudioCodecType::PCM16Fixed, 2, 1.0 / 32768},
        {"-b 24 -e signed-integer", AudioCodecType::PCM24Fixed, 6, 1.0 / 8388608},
        {"-b 32 -e signed-integer", AudioCodecType::PCM32Fixed, 2, 1.0 / 8388608},
        {"-b 32 -e floating-point", AudioCodecType::PCM32Float, 1, 1e-7},
        {"-b 64 -e floating-point", AudioCodecType::PCM64Float, 2, 1e-7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const std::string path =
            Sox("x.wav", "-r 44100 -c " + std::to_string(c.channels) + " " + std::string(c.format),
                "0.3 whitenoise vol 0.8");
        auto file = Open(path);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->GetOriginAudioFormat(0)->GetCodecType(), c.type);
        // 0.3 s at 44100 Hz are 13230 frames, whatever the channel count.
        EXPECT_EQ(file->GetOriginAudioDuration(0), AudioPosition(13230, 44100));
        EXPECT_DOUBLE_EQ(file->GetMediaDuration(), 0.3);
        ASSERT_TRUE(StreamFloat(*file, 44100, c.channels));
        const std::vector<float> expected = SoxFloats(path);
        const std::vector<float> played = PlayFloats(*file);
        ASSERT_EQ(played.size(), expected.size());
        for (size_t i = 0; i < played.size(); ++i) {
            ASSERT_NEAR(played[i], expected[i], c.lsb) << i;
        }
    }
}

TEST_F(WaveFileTest, ConvertsTheRateKeepingToneAndLength)
{
    auto file = Open(Sox("tone.wav", "-r 44100 -c 1 -b 16", "1 sine 440"));
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(StreamFloat(*file, 48000, 1));
    const std::vector<float> played = PlayFloats(*file);
    // The converter's tail comes out at the end: the whole second, and the tone up to its last frames.
    EXPECT_EQ(played.size(), 48000u);
    int rises = 0;
    for (size_t i = 1; i < played.size(); ++i) {
        // Counts upward zero crossings, one per cycle, so a second of 440 Hz gives 440. The
        // tolerance of one is for a cycle cut at either end.
        rises += played[i - 1] < 0 && played[i] >= 0;
    }
    EXPECT_NEAR(rises, 440.0, 1.0);
    float tailPeak = 0;
    // A 440 Hz cycle takes about 109 frames at 48000 Hz, and its absolute value peaks twice in
    // that time. The last 100 frames therefore contain a peak unless the tail was lost or filled
    // with silence.
    for (size_t i = played.size() - 100; i < played.size(); ++i) {
        tailPeak = std::max(tailPeak, std::fabs(played[i]));
    }
    EXPECT_GT(tailPeak, 0.5f);
}

TEST_F(WaveFileTest, ConvertedLengthsFollowTheRateRatioAsSoxMakesThem)
{
    const struct
    {
        unsigned from, to, channels;
        // In sox's notation a trailing s counts samples and a bare number means seconds: 0.37 at
        // 8000 Hz are 2960 frames, which become 16317 at 44100 Hz.
        const char* length;
    } cases[] = {
        {48000, 44100, 2, "12345s"},
        {8000, 44100, 1, "0.37"},
        {22050, 16000, 6, "4097s"},
        {44100, 48000, 1, "100s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        const std::string path =
            Sox("r.wav", "-r " + std::to_string(c.from) + " -c " + std::to_string(c.channels) + " -b 16",
                std::string(c.length) + " sine 300 vol 0.5");
        const std::string converted = (folder / "r2.wav").string();
        RunCommand("sox -q '" + path + "' -r " + std::to_string(c.to) + " -e floating-point -b 32 '" +
                   converted + "'");
        const double soxFrames = double(SoxFloats(converted).size()) / c.channels;
        auto file = Open(path);
        ASSERT_NE(file, nullptr);
        ASSERT_TRUE(StreamFloat(*file, c.to, c.channels));
        const double frames = double(PlayFloats(*file).size()) / c.channels;
        // The exact length is often not whole: 12345 frames from 48000 to 44100 Hz come to about
        // 11341.97, so either side may round its own way.
        EXPECT_NEAR(frames, soxFrames, 1.0);
        // After the end a seek plays the rest again, from a converter started afresh.
        const AudioPosition half(file->GetOriginAudioDuration(0).GetCounter() / 2, c.from);
        // The position is given at the source rate, while playback counts at the target rate. Set
        // converts it below, so that PlayFloats can check the first block's position.
        ASSERT_TRUE(file->SetMediaPosition(half));
        AudioPosition start(0, c.to);
        start.Set(half);
        const media::SampleCounter first = start.GetCounter();
        const double rest = double(PlayFloats(*file, first).size()) / c.channels;
        // One frame more tolerance than for the whole file, because the start position is itself
        // rounded when converted.
        EXPECT_NEAR(rest, soxFrames - double(first), 2.0);
    }
}

TEST_F(WaveFileTest, ReadsBlocksOfTheBufferSizeAndRestartsOnANewSetup)
{
    const std::string path = Sox("b.wav", "-r 44100 -c 2 -b 16", "10000s whitenoise");
    // A trailing odd byte after the frames: the data size says so, the frame count does not.
    std::string bytes = ReadFile(path);
    bytes += '\x7F';
    // The size field follows directly after the chunk name. The first match is the chunk itself,
    // as the noise comes only after it.
    const size_t dataSizeAt = bytes.find("data") + 4;
    // 10000 frames of 4 bytes are 40000, and the extra byte makes 40001. Dividing by the frame
    // size has to drop the rest.
    bytes.replace(dataSizeAt, 4, Le32(40001));
    WriteFile(folder / "b.wav", bytes);

    auto file = Open(path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetOriginAudioDuration(0).GetCounter(), 10000);
    file->SetDefaultBufferSize(4096);
    // The second round starts from a file played to its end, so the new setup has to bring it back
    // to frame 0.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(file->SetupAudioStreaming(0, AudioFormatOf(AudioCodecType::PCM16Fixed, 44100, 2), L"s"));
        std::vector<std::pair<int64_t, int64_t>> blocks;
        for (media::MediaBuffer b = file->GetMediaData(); b.audioBuffer; b = file->GetMediaData()) {
            blocks.emplace_back(b.audioBuffer->GetAudioPositionCounter(), b.audioBuffer->GetNumPcmSamples());
        }
        // The buffer size counts frames: 4096 + 4096 + 1808 = 10000, with the last block cut short
        // and not padded.
        EXPECT_EQ(blocks, (std::vector<std::pair<int64_t, int64_t>>{{0, 4096}, {4096, 4096}, {8192, 1808}}));
        // Asking again after the end must keep giving empty buffers.
        EXPECT_TRUE(file->GetMediaData().IsEmpty());
    }
}

// These headers are well formed except for the layout they describe, so the refusal has to come
// from the format and not from damaged chunks.
TEST_F(WaveFileTest, RefusesLayoutsWithoutACodecType)
{
    const std::string data(64, '\0');
    const struct
    {
        const char* what;
        uint16_t tag, channels, bits;
    } cases[] = {
        {"12 bits", 1, 2, 12}, {"20 bits", 1, 2, 20}, {"8-bit float", 3, 1, 8}, {"no channels", 1, 0, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(folder / "r.wav", CraftWave(c.tag, c.channels, 44100, c.bits, data));
        EXPECT_EQ(Open((folder / "r.wav").string()), nullptr);
    }
}

TEST_F(WaveFileTest, SeeksToTheExactSample)
{
    const std::string path = Sox("s.wav", "-r 44100 -c 2 -b 16", "3 whitenoise");
    const std::vector<float> expected = SoxFloats(path);
    auto file = Open(path);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(StreamFloat(*file, 44100, 2));
    const struct
    {
        const char* what;
        // A callable, because seconds and positions go through different overloads of
        // SetMediaPosition.
        std::function<bool()> seek;
    } seeks[] = {
        {"seconds", [&] { return file->SetMediaPosition(2.5); }},
        {"48 kHz position", [&] { return file->SetMediaPosition(AudioPosition(120000, 48000)); }},
        {"44.1 kHz position", [&] { return file->SetMediaPosition(AudioPosition(110250, 44100)); }},
    };
    for (const auto& s : seeks) {
        SCOPED_TRACE(s.what);
        ASSERT_TRUE(s.seek());
        // Passing 110250 makes the first block prove the landing frame; the comparison with the
        // samples from index 2 * 110250 on proves the content.
        const std::vector<float> played = PlayFloats(*file, 110250);
        ASSERT_EQ(played.size(), expected.size() - 2 * 110250);
        EXPECT_TRUE(std::equal(played.begin(), played.end(), expected.begin() + 2 * 110250,
                               [](float a, float b) { return std::fabs(a - b) <= 1.0f / 32768; }));
        // Playing to the end leaves the position at the full length of 3 s, wherever the seek
        // went.
        EXPECT_DOUBLE_EQ(file->GetStreamingPosition(), 3.0);
    }
}

TEST_F(WaveFileTest, RefusesSeeksOutsideTheData)
{
    auto file = Open(Sox("e.wav", "-r 44100 -c 1 -b 16", "1 whitenoise"));
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(StreamFloat(*file, 44100, 1));
    // The end itself is outside: with 44100 frames the last valid one is 44099.
    EXPECT_FALSE(file->SetMediaPosition(1.0));
    EXPECT_FALSE(file->SetMediaPosition(AudioPosition(44100, 44100)));
    // A position with rate 0 has no time to convert to, and must be refused without dividing by
    // it.
    EXPECT_FALSE(file->SetMediaPosition(AudioPosition(10, 0)));
    EXPECT_FALSE(file->SetMediaPosition(std::nan("")));
    EXPECT_FALSE(file->SetMediaPosition(std::numeric_limits<double>::infinity()));
    // Finite, but far beyond what an integer sample counter holds, so the range has to be checked
    // before the conversion.
    EXPECT_FALSE(file->SetMediaPosition(1e300));
    // Nothing moved: the file still plays from its start.
    EXPECT_EQ(PlayFloats(*file).size(), 44100u);
    // A negative time goes to the start.
    EXPECT_TRUE(file->SetMediaPosition(-3.0));
    EXPECT_EQ(PlayFloats(*file).size(), 44100u);
}

TEST_F(WaveFileTest, ClampsADataChunkThatClaimsMoreThanTheFileHolds)
{
    std::string data;
    for (int i = 0; i < 1000; ++i) {
        data += Le16(uint16_t(1000 + i));
    }
    // The header claims 1000000 bytes where 2000 follow. At 2 bytes a frame that leaves the 1000
    // frames expected below.
    WriteFile(folder / "c.wav", CraftWave(1, 1, 8000, 16, data, 1000000));
    auto file = Open((folder / "c.wav").string());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetOriginAudioDuration(0).GetCounter(), 1000);
}

// The registry's creators over an in-memory handle, so that closes and deletions can be counted.
struct WaveRegistryTest : WaveFileTest
{
    // Shared with the handle, so the counts can still be read after the handle was deleted.
    std::shared_ptr<FileCounters> counters = std::make_shared<FileCounters>();

    std::shared_ptr<media::IMediaFile> Build(MemoryFile*& file, const std::string& bytes,
                                             const std::wstring& path)
    {
        // The registry takes over the handle, and the raw pointer lets a test change the file
        // while it is open. If the registry refuses the file, the handle is already deleted when
        // this returns.
        file = new MemoryFile(std::vector<uint8_t>(bytes.begin(), bytes.end()), counters);
        return media::_MediaFileFactory->BuildInterface(file, path, bytes.size());
    }
};

TEST_F(WaveRegistryTest, TakesWaveExtensionsOnlyAndClosesTheHandleOnce)
{
    std::string data;
    for (int i = 0; i < 100; ++i) {
        data += Le16(uint16_t(i));
    }
    const std::string wave = CraftWave(1, 1, 8000, 16, data);
    const struct
    {
        const wchar_t* path;
        std::string bytes;
        bool taken;
    } cases[] = {
        {L"/a/x.wav", wave, true},         {L"/a/x.WAV", wave, true}, {L"/a/x.Wav", wave, true},
        {L"/a/x.wave", wave, false},       {L"/a/xwav", wave, false}, {L"/a/x.mp3", wave, false},
        {L"/a/x.wav", "RIFF junk", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path, c.path + std::wcslen(c.path)));
        *counters = {};
        MemoryFile* file = nullptr;
        auto object = Build(file, c.bytes, c.path);
        EXPECT_EQ(object != nullptr, c.taken);
        // Releases the handle of an accepted file. For a refused one this does nothing, and the
        // counts must be complete already.
        object.reset();
        EXPECT_EQ(counters->closes, 1);
        EXPECT_EQ(counters->deletes, 1);
    }
}

TEST_F(WaveRegistryTest, AFileThatShrinksWhileOpenPlaysSilenceForWhatIsGone)
{
    std::string data;
    for (int i = 0; i < 100; ++i) {
        data += Le16(uint16_t(1000 + i));
    }
    MemoryFile* file = nullptr;
    auto object = Build(file, CraftWave(1, 1, 8000, 16, data), L"/a/s.wav");
    ASSERT_NE(object, nullptr);
    ASSERT_TRUE(object->SetupAudioStreaming(0, AudioFormatOf(AudioCodecType::PCM16Fixed, 8000, 1), L"s"));
    // Cuts 30 of the 100 samples after the length was read. Samples 0 to 69 remain, so 1069 is the
    // last real value and the other 30 must read as zero, with the block keeping its full length.
    file->data.resize(file->data.size() - 60);
    const media::MediaBuffer b = object->GetMediaData();
    ASSERT_NE(b.audioBuffer, nullptr);
    ASSERT_EQ(b.audioBuffer->GetNumPcmSamples(), 100);
    const auto* samples = reinterpret_cast<const int16_t*>(b.audioBuffer->GetMemoryPtr());
    EXPECT_EQ(samples[69], 1069);
    EXPECT_EQ(samples[70], 0);
    EXPECT_EQ(samples[99], 0);
}

TEST_F(WaveRegistryTest, CapsABlockOfAHugeChannelCount)
{
    // 65535 channels of 64-bit float: a default block of 4096 frames would be 2 GiB.
    const size_t frameBytes = 65535u * 8u;
    MemoryFile* file = nullptr;
    auto object = Build(file, CraftWave(3, 65535, 8000, 64, std::string(frameBytes * 10, '\0')), L"/a/h.wav");
    if (!object) {
        GTEST_SKIP() << "the format layer refuses this many channels";
    }
    EXPECT_EQ(object->GetOriginAudioDuration(0).GetCounter(), 10);
    ASSERT_TRUE(object->SetupAudioStreaming(0, AudioFormatOf(AudioCodecType::PCM64Float, 8000, 65535), L"s"));
    const media::MediaBuffer b = object->GetMediaData();
    ASSERT_NE(b.audioBuffer, nullptr);
    // 4194304 / 524280 is just over 8, so eight whole frames fit. The file has ten, which shows
    // that the cap and not the end of the data limits the block.
    EXPECT_EQ(b.audioBuffer->GetNumPcmSamples(), 8);  // 4 MiB / 524280 bytes
}

// Goes through real files on disk, unlike the other registry tests, which hand in a handle of
// their own.
TEST_F(WaveRegistryTest, OpensByPathAndRefusesWhatCannotBeOpened)
{
    EXPECT_NE(Open(Sox("p.wav", "-r 8000 -c 1 -b 16", "0.1 sine 300")), nullptr);
    EXPECT_EQ(Open((folder / "missing.wav").string()), nullptr);
    WriteFile(folder / "empty.wav", "");
    EXPECT_EQ(Open((folder / "empty.wav").string()), nullptr);
}

TEST_F(WaveRegistryTest, ReadAtReadsOnlyWholeRangesInsideTheFile)
{
    auto counters = std::make_shared<FileCounters>();
    // Lives on the stack and stays the test's own: the reader only borrows the pointer.
    MemoryFile file(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, counters);
    const auto readAt = media::MakeMediaFileReadAt(&file, 10);
    uint8_t buffer[16] = {};
    // 6 + 4 = 10 ends exactly at the file size and is allowed; the byte at offset 6 is 7. Starting
    // one later would end at 11.
    EXPECT_TRUE(readAt(6, buffer, 4));
    EXPECT_EQ(buffer[0], 7);
    EXPECT_FALSE(readAt(7, buffer, 4));
    file.position = 0;
    // An empty read at the very end is a valid range, and it still moves the file position there.
    EXPECT_TRUE(readAt(10, buffer, 0));
    EXPECT_EQ(file.position, 10u);
    // ULONG_MAX + 2 wraps round to 1, so a check that simply added offset and size would let this
    // through. The next call wraps the same way from the size side.
    EXPECT_FALSE(readAt(ULONG_MAX, buffer, 2));
    EXPECT_FALSE(readAt(2, buffer, ULONG_MAX));
    // Cut down to 32 bits this size would be 0 and look like an empty read. The shift needs a
    // 64-bit unsigned long.
    EXPECT_FALSE(readAt(0, buffer, 1ul << 32));
    // Without a handle there is still a callable, and it refuses every such read instead of having
    // to be checked for null first.
    EXPECT_FALSE(media::MakeMediaFileReadAt(nullptr, 10)(0, buffer, 1));
}

}  // namespace
