// What the WAV writers produce, read by sox and ffprobe: after a normal end, after SIGKILL, and after
// the disk filled up.
#include "common/file_fixtures.h"
#include "media/wave_test_support.h"
#include "processors/fake_files.h"
#include "processors/riff_wave_file_writer.h"
#include "processors/riff_wave_file_writer2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <new>
#include <random>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

using namespace wave_test;

namespace {

// Missing tools fail the test instead of skipping it. The function has to return void, because
// ASSERT_TRUE leaves the function it stands in with a plain return.
void RequireWavePeers()
{
    ASSERT_TRUE(HasTool("sox") && HasTool("ffprobe"))
        << "sox and ffprobe are needed: run scripts/install-deps";
}

// Single quotes keep the shell from splitting or expanding the path; the path itself must not
// contain a single quote.
std::string Quoted(const std::string& path)
{
    return "'" + path + "'";
}

// What `sox --i` says of a file.
struct SoxInfo
{
    unsigned channels = 0;
    unsigned rate = 0;
    uint64_t frames = 0;
    std::string encoding;
};

// The text after "<label>" on the same line, spaces and quotes trimmed; empty when absent.
std::string ValueAfter(const std::string& text, const std::string& label)
{
    // The first match counts, so a label has to be specific enough not to occur earlier in the
    // text. For codec_name="pcm_u8" and the label codec_name= the opening quote is skipped and the
    // closing one ends the value: pcm_u8.
    const size_t at = text.find(label);
    if (at == std::string::npos) {
        return {};
    }
    const size_t from = text.find_first_not_of(" \"", at + label.size());
    const size_t to = text.find_first_of("\"\n", from);
    // With nothing but spaces and quotes after the label, `from` is npos and substr would throw. A
    // missing end is harmless: the count becomes huge and substr clips it to the end of the text.
    return from == std::string::npos ? std::string() : text.substr(from, to - from);
}

uint64_t NumberAfter(const std::string& text, const std::string& label)
{
    const std::string value = ValueAfter(text, label);
    // stoull throws on text without a number, hence the look at the first character. It stops at
    // the first non-digit, so a unit after the number does no harm.
    return value.empty() || !std::isdigit(uint8_t(value[0])) ? 0 : std::stoull(value);
}

SoxInfo SoxInfoOf(const std::string& path)
{
    // If sox fails, its output holds none of the labels, the numbers stay 0 and the encoding
    // empty, and the caller's comparisons report it.
    const std::string text = RunCommand("sox --i " + Quoted(path) + " 2>/dev/null");
    SoxInfo info;
    info.channels = unsigned(NumberAfter(text, "Channels       :"));
    info.rate = unsigned(NumberAfter(text, "Sample Rate    :"));
    // sox prints the length as a time, then "= " and the sample count per channel, that is, the
    // frames. The search begins at "Duration" so that an equals sign in an earlier line, such as
    // the file name, is not taken.
    const size_t duration = text.find("Duration");
    info.frames = duration == std::string::npos ? 0 : NumberAfter(text.substr(duration), "= ");
    info.encoding = ValueAfter(text, "Sample Encoding:");
    return info;
}

// The fields of `ffprobe -show_streams` for the first stream.
struct ProbeInfo
{
    std::string text;
    // The flat format prints one "streams.stream.0.name=value" per line, text in quotes and
    // numbers bare. ValueAfter drops the quotes, so callers compare numbers as strings too.
    std::string operator[](const std::string& field) const
    {
        return ValueAfter(text, "streams.stream.0." + field + "=");
    }
};

ProbeInfo FfprobeStream(const std::string& path)
{
    return {RunCommand("ffprobe -v error -show_streams -of flat " + Quoted(path))};
}

// The samples as sox decodes them, in the file's own encoding, without dither.
std::string SoxRawSamples(const std::string& path)
{
    // Headerless output beside the input, so its bytes compare directly with the stream that was
    // appended.
    const std::string raw = path + ".raw";
    int status = 0;
    RunCommand("sox -D " + Quoted(path) + " -t raw " + Quoted(raw) + " 2>/dev/null", &status);
    // A marker text instead of an empty string: a failed sox must not compare equal to an expected
    // stream that happens to be empty.
    return status == 0 ? file_fixtures::ReadFile(raw) : "sox failed";
}

// Random samples that survive sox's 32-bit integer pipeline exactly: any integer, floats on a 2^-23 grid.
std::string RandomSamples(size_t samples, unsigned bits, bool isFloat, std::mt19937& random)
{
    std::string bytes;
    // The range gives values from -1 to 1 - 2^-23; +1 is left out because it would clip in a
    // signed integer. A grid value of 1 becomes 2^-23, which is 256 in 32-bit integer samples, so
    // nothing is rounded. The 24 significant bits also fit a float exactly.
    std::uniform_int_distribution<int32_t> grid(-(1 << 23), (1 << 23) - 1);
    for (size_t i = 0; i < samples; ++i) {
        if (isFloat && bits == 32) {
            const float v = float(grid(random)) / float(1 << 23);
            bytes.append(reinterpret_cast<const char*>(&v), sizeof(v));
        } else if (isFloat) {
            const double v = double(grid(random)) / double(1 << 23);
            bytes.append(reinterpret_cast<const char*>(&v), sizeof(v));
        } else {
            // Integer samples need no care about their value: whatever bytes come out form a valid
            // sample, so each byte is drawn on its own.
            for (unsigned b = 0; b < bits / 8; ++b) {
                bytes.push_back(char(random()));
            }
        }
    }
    return bytes;
}

// A deterministic 440 Hz sine at 8 kHz, 16-bit mono, from frame `first` on.
std::string Sine(uint64_t first, size_t frames)
{
    // One second holds 440 whole periods, so taking i modulo 8000 does not change the wave, and a
    // stretch of whole seconds can be repeated without a seam. The bytes are copied in host order,
    // which matches the file on a little-endian machine.
    std::string bytes;
    for (uint64_t i = first; i < first + frames; ++i) {
        const auto v =
            int16_t(std::lround(12000.0 * std::sin(2.0 * M_PI * 440.0 * double(i % 8000) / 8000.0)));
        bytes.append(reinterpret_cast<const char*>(&v), sizeof(v));
    }
    return bytes;
}

}  // namespace

// One sample format with the names both tools give it. The strings are compared literally with the
// tool output, and the codec name also goes into the test name.
struct PeerFormat
{
    unsigned bits;
    bool isFloat;
    const char* soxEncoding;
    const char* codec;
    unsigned rates[3];  // for 1, 2 and 8 channels
};

// The index into this array also selects the rate in PeerFormat::rates, so both must keep the same
// length and order.
const unsigned kPeerChannels[] = {1, 2, 8};

// A sample format and an index into kPeerChannels.
class WaveFilePeerFormats : public ::testing::TestWithParam<std::tuple<PeerFormat, size_t>>
{};

// ffprobe takes half a second to start: one test per format and channel count, so that they run side by
// side.
TEST_P(WaveFilePeerFormats, SoxAndFfprobeReadWhatWeWrite)
{
    RequireWavePeers();
    const auto& [f, k] = GetParam();
    // The seed differs for each combination, for example 32 for 32-bit integers and 33 for 32-bit
    // floats in mono, and is the same in every run, so a failure can be repeated.
    std::mt19937 random(unsigned(f.bits + f.isFloat + 100 * k));
    file_fixtures::TempFolder folder;
    const unsigned channels = kPeerChannels[k];
    const unsigned rate = f.rates[k];
    SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(rate) + " Hz");
    // A twentieth of a second and seven odd frames: 407 at 8000 Hz. That is far below one second,
    // so the sizes the tools read are those written when the writer is destroyed.
    const size_t frames = rate / 20 + 7;
    const std::string samples = RandomSamples(frames * channels, f.bits, f.isFloat, random);
    const std::string path = (folder / "peer.wav").string();
    {
        auto writer = RIFF::CreateWaveFileWriter2(path.c_str());
        ASSERT_TRUE(writer->SetAudioFormat(rate, channels, f.bits, f.isFloat));
        // 1001 is divisible by neither 2 nor 3, so blocks end inside a frame for every format here
        // whose frame is longer than one byte. The writer has to join the pieces.
        for (size_t at = 0; at < samples.size(); at += 1001) {
            ASSERT_TRUE(Append(*writer, samples.substr(at, 1001)));
        }
    }

    const SoxInfo sox = SoxInfoOf(path);
    EXPECT_EQ(sox.channels, channels);
    EXPECT_EQ(sox.rate, rate);
    EXPECT_EQ(sox.frames, frames);
    EXPECT_EQ(sox.encoding, f.soxEncoding);

    // The time base of a WAV stream is one sample period, so duration_ts is the frame count.
    auto probe = FfprobeStream(path);
    EXPECT_EQ(probe["codec_name"], f.codec);
    EXPECT_EQ(probe["sample_rate"], std::to_string(rate));
    EXPECT_EQ(probe["channels"], std::to_string(channels));
    EXPECT_EQ(probe["duration_ts"], std::to_string(frames));

    // Compared with == inside EXPECT_TRUE, since EXPECT_EQ would print both binary streams on
    // failure.
    EXPECT_TRUE(SoxRawSamples(path) == samples) << "sox decodes other samples";

    RIFF::AudioFileInfo info;
    ASSERT_TRUE(ReadHeader(path, info));
    EXPECT_EQ(info.GetAudioSizeInSamples(), frames);
    EXPECT_EQ(info.isFloatPcm(), f.isFloat);
}

// Six formats times three channel counts make 18 tests.
INSTANTIATE_TEST_SUITE_P(
    SampleFormats, WaveFilePeerFormats,
    ::testing::Combine(
        ::testing::Values(
            PeerFormat{8, false, "8-bit Unsigned Integer PCM", "pcm_u8", {8000, 11025, 96000}},
            PeerFormat{16, false, "16-bit Signed Integer PCM", "pcm_s16le", {16000, 22050, 44100}},
            PeerFormat{24, false, "24-bit Signed Integer PCM", "pcm_s24le", {32000, 48000, 88200}},
            PeerFormat{32, false, "32-bit Signed Integer PCM", "pcm_s32le", {96000, 8000, 48000}},
            PeerFormat{32, true, "32-bit Floating Point PCM", "pcm_f32le", {44100, 96000, 11025}},
            PeerFormat{64, true, "64-bit Floating Point PCM", "pcm_f64le", {48000, 8000, 22050}}),
        ::testing::Range(size_t(0), std::size(kPeerChannels))),
    [](const auto& info) {
        // Test names must be unique and may hold only letters, digits and underscores. Dropping
        // "pcm_" turns pcm_s16le with two channels into s16le_2ch.
        return std::string(std::get<0>(info.param).codec).substr(4) + "_" +
               std::to_string(kPeerChannels[std::get<1>(info.param)]) + "ch";
    });

// A writer killed at a random moment leaves a file that sox reads up to the last size update: all but at
// most about one second of what was appended.
TEST(WaveFilePeers, KilledWriterLeavesReadableFile)
{
    RequireWavePeers();
    // The seed is new in each run and shown on failure. It repeats the target and the block
    // lengths, but not the exact instant of the kill.
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    constexpr unsigned rate = 8000;
    constexpr size_t maxBlock = 3001;
    // Between one and four seconds of 16-bit mono, 16000 to 64000 bytes, so the kill comes after
    // at least one size update is due.
    const uint64_t targetBytes = std::uniform_int_distribution<uint64_t>(rate * 2, rate * 2 * 4)(random);

    file_fixtures::TempFolder folder;
    const std::string path = (folder / "killed.wav").string();
    // Shared memory, because ordinary memory is copied by fork: the parent must read the child's
    // last count after the child is dead. The counter is constructed before the fork, so both
    // processes use the same object.
    auto* appended = static_cast<std::atomic<uint64_t>*>(mmap(
        nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(appended, MAP_FAILED);
    new (appended) std::atomic<uint64_t>(0);
    int reached[2];
    ASSERT_EQ(pipe(reached), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // If the test process dies first, the child goes with it instead of writing on for its ten
        // minutes.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(reached[0]);
        auto writer = RIFF::CreateWaveFileWriter2(path.c_str());
        if (!writer->SetAudioFormat(rate, 1, 16, false)) {
            // The child leaves through _exit, which skips destructors and exit handlers, so it
            // does not run the test framework's shutdown a second time. The different codes tell
            // the parent where it stopped.
            _exit(2);
        }
        // Byte blocks of random length, so the kill may land inside a frame; at most ten minutes.
        const std::string sine = Sine(0, rate * 2);
        uint64_t bytes = 0;
        bool told = false;
        while (bytes < uint64_t(rate) * 2 * 600) {
            const size_t length = 1 + random() % maxBlock;
            std::string block;
            for (size_t i = 0; i < length; ++i) {
                block.push_back(sine[(bytes + i) % sine.size()]);
            }
            if (!Append(*writer, block)) {
                _exit(3);
            }
            bytes += length;
            // Counted after the append has returned, so the count may lag behind the file by the
            // block in progress but does not run ahead of it.
            appended->store(bytes);
            // The child tells the parent once and keeps writing without waiting, so the kill lands
            // somewhere in the middle of its work.
            if (!told && bytes >= targetBytes) {
                told = write(reached[1], "x", 1) == 1;
            }
        }
        _exit(4);
    }
    // The parent must close its own write end: otherwise read would block forever if the child
    // exited early, instead of returning 0 at end of file.
    close(reached[1]);
    char byte = 0;
    const bool childReached = read(reached[0], &byte, 1) == 1;
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(reached[0]);
    ASSERT_TRUE(childReached) << "the writer ended with status " << status;
    EXPECT_TRUE(WIFSIGNALED(status));

    const uint64_t appendedFrames = appended->load() / 2;
    munmap(appended, sizeof(std::atomic<uint64_t>));
    const SoxInfo sox = SoxInfoOf(path);
    EXPECT_EQ(sox.rate, rate);
    EXPECT_EQ(sox.channels, 1u);
    // The allowance is added on the left because subtracting a second from an unsigned count could
    // wrap around. The extra frame covers rounding to whole frames.
    EXPECT_GE(sox.frames + rate + 1, appendedFrames) << "more than a second lost";
    // The kill may fall between writing a block and counting it, so sox may see up to about one
    // block more: 3001 bytes, 1500 frames.
    EXPECT_LE(sox.frames, appendedFrames + maxBlock / 2);
    const std::string decoded = SoxRawSamples(path);
    EXPECT_EQ(decoded.size(), sox.frames * 2);
    // The child repeated two seconds of the sine without a seam, so one continuous sine of the
    // same length is the expected result.
    EXPECT_TRUE(decoded == Sine(0, sox.frames)) << "sox decodes other samples";
}

// The injected disk fills inside a frame: the failing append says so with the system error, and sox
// reads the file to its last whole frame.
TEST(WaveFilePeers, InjectedFullDiskLeavesFileReadableToLastWholeFrame)
{
    RequireWavePeers();
    file_fixtures::TempFolder folder;
    const std::string path = (folder / "full.wav").string();
    auto disk = std::make_shared<Disk>();
    // Room for the header, 1000 frames and five bytes of the next one. Six appends of 1000 bytes
    // fill exactly those 1000 frames; the seventh runs out of space.
    disk->freeBytes = 44 + 6 * 1000 + 5;  // 24-bit stereo frames of 6 bytes
    auto inner = RIFF::CreateWaveFileWriter(
        RIFF::WaveFileCreation::Replace,
        [disk](const char* name, uint32_t flags) -> std::unique_ptr<fs::IFile> {
            fs::FsPointer fsys;
            std::unique_ptr<fs::IFile> file(fsys->OpenFile(name, flags, 0));
            // A failed open is passed on as null instead of being wrapped, so the writer can see
            // it.
            return file ? std::make_unique<DiskFile>(std::move(file), disk) : nullptr;
        });
    std::mt19937 random(7);
    const std::string stream = RandomSamples(2 * 1200, 24, false, random);
    size_t accepted = 0;
    {
        RIFF::WaveFileWriter2 writer(path, std::move(inner));
        ASSERT_TRUE(writer.SetAudioFormat(48000, 2, 24, false));
        bool failed = false;
        for (size_t at = 0; at < stream.size() && !failed; at += 1000) {
            failed = !Append(writer, stream.substr(at, 1000));
            if (failed) {
                EXPECT_EQ(writer.GetLastError(), ENOSPC);
            } else {
                accepted = at + 1000;
            }
        }
        EXPECT_TRUE(failed);
        // Checked while the writer still exists: the failing append itself cuts off the partial
        // frame, not the destructor.
        EXPECT_EQ(file_fixtures::ReadFile(path).size(), 44 + accepted / 6 * 6);
    }
    const SoxInfo sox = SoxInfoOf(path);
    EXPECT_EQ(sox.frames, accepted / 6);
    EXPECT_TRUE(SoxRawSamples(path) == stream.substr(0, accepted / 6 * 6)) << "sox decodes other samples";
}

// The same with a real file system that fills up: a small tmpfs in a mount namespace of a child process.
TEST(WaveFilePeers, FullTmpfsLeavesFileReadableToLastWholeFrame)
{
    RequireWavePeers();
    file_fixtures::TempFolder folder;
    const std::string mountPoint = (folder / "disk").string();
    // The tmpfs is visible only in the child's mount namespace and goes away with it, so the child
    // copies the WAV file out. Its error code and frame count travel through the result file.
    const std::string copy = (folder / "copy.wav").string();
    const std::string result = (folder / "result").string();
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    std::mt19937 random(11);
    const std::string stream = RandomSamples(3 * 40000, 24, false, random);  // 240 KB: more than fits

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Read before unshare: in a new user namespace without a mapping, getuid and getgid return
        // the overflow ids.
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWNS) != 0) {
            // Without the right to mount, a user namespace may still give it.
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
                _exit(77);
            }
            // The order matters: the kernel refuses an unprivileged write to gid_map until
            // setgroups is denied. Each temporary stream is closed at the end of its statement, so
            // the text has reached the kernel before the next step.
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
            std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
        }
        // Mounts are made private first, or the tmpfs could propagate back into the parent's
        // namespace. Exit code 77 tells the parent that mounting is not permitted, which skips the
        // test instead of failing it.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) {
            _exit(77);
        }
        const std::string path = mountPoint + "/full.wav";
        auto inner = RIFF::CreateWaveFileWriter();
        // The writer takes over the inner object, so its frame count is read through this
        // reference, and only while the writer lives.
        const RIFF::IWaveFileWriter& counter = *inner;
        int error = 0;
        uint64_t frames = 0;
        {
            RIFF::WaveFileWriter2 writer(path, std::move(inner));
            if (!writer.SetAudioFormat(48000, 3, 24, false)) {
                _exit(2);
            }
            for (size_t at = 0; at < stream.size() && error == 0; at += 1000) {
                if (!Append(writer, stream.substr(at, 1000))) {
                    error = writer.GetLastError();
                }
            }
            frames = counter.GetNumFrames();
        }
        // Copied after the writer's scope has ended, so the copy holds the final header.
        file_fixtures::WriteFile(copy, file_fixtures::ReadFile(path));
        std::ofstream(result) << error << " " << frames;
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "mounting a tmpfs in a mount namespace is refused here";
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

    int error = 0;
    uint64_t frames = 0;
    std::ifstream(result) >> error >> frames;
    EXPECT_EQ(error, ENOSPC);
    // The lower bound shows that real audio got in, the upper one that the disk did fill up. At 9
    // bytes per frame, 64 KiB less the header has room for at most 7276 frames.
    EXPECT_GT(frames, 1000u);
    EXPECT_LT(frames * 9, stream.size());
    const SoxInfo sox = SoxInfoOf(copy);
    EXPECT_EQ(sox.frames, frames);
    EXPECT_EQ(file_fixtures::ReadFile(copy).size(), 44 + frames * 9);
    EXPECT_TRUE(SoxRawSamples(copy) == stream.substr(0, frames * 9)) << "sox decodes other samples";
}
