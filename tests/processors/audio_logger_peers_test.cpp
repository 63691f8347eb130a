// What the audio logger writes, read by sox, ffprobe and ffmpeg; and a file system that refuses writes.
#include "common/file_fixtures.h"
#include "common/text/text_convert.h"
#include "media/wave_test_support.h"
#include "processors/audio_logger.h"
#include "processors/audio_logger_test_support.h"
#include "runtime/background_worker.h"
#include "support/netns_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>
#include <random>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using media::AudioCodecType;
using media::AudioFormat;
using media::SampleCounter;
using wave_test::HasTool;
using wave_test::RunCommand;

namespace {

namespace fsys = std::filesystem;

void RequirePeers()
{
    ASSERT_TRUE(HasTool("sox") && HasTool("ffprobe") && HasTool("ffmpeg"))
        << "sox, ffprobe and ffmpeg are needed: run scripts/install-deps";
}

std::string Probe(const std::string& path, const std::string& entries)
{
    return RunCommand("ffprobe -v error -show_entries " + entries + " -of default=nw=1 '" + path + "' 2>&1");
}

struct Clocked : logger_test::LoggerClock
{
    void Set(unsigned hour, unsigned minute)
    {
        std::lock_guard<std::mutex> lock(mutex);
        now.year = 2026;
        now.month = 12;
        now.day = 14;
        now.hour = static_cast<uint16_t>(hour);
        now.minute = static_cast<uint16_t>(minute);
        now.second = 0;
    }
};

std::vector<std::string> FilesIn(const fsys::path& folder)
{
    std::vector<std::string> out;
    for (const auto& entry : fsys::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            out.push_back(entry.path().string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Logs the buffers through a fresh logger in one period and answers the one file it wrote.
std::string LogIntoOneFile(const file_fixtures::TempFolder& folder, const AudioFormat& loggerFormat,
                           const std::vector<media::AudioBufferPtr>& buffers)
{
    auto worker = std::make_shared<os::BackgroundWorker>(L"LoggerPeers");
    worker->StartThreads(1);
    Clocked clock;
    clock.Set(10, 0);
    auto logger = media::CreateAudioLogger(worker, clock.Seams());
    media::AudioLoggerInfo info;
    info.parentFolder = folder.Wide();
    info.format = loggerFormat;
    EXPECT_TRUE(logger->Init(info));
    EXPECT_TRUE(logger->Start());
    for (const auto& buffer : buffers) {
        EXPECT_TRUE(logger->Log(buffer));
    }
    logger->Stop(true);
    EXPECT_TRUE(clock.reports.empty());
    const auto files = FilesIn(folder.Path());
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::string() : files[0];
}

TEST(AudioLoggerPeers, WavFilesCarryTheLoggedSamples)
{
    RequirePeers();
    const struct
    {
        unsigned channels;
        unsigned fileChannels;
    } cases[] = {{2, 2}, {10, 8}};
    std::mt19937 random(5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        file_fixtures::TempFolder folder;
        const AudioFormat format(AudioCodecType::PCM16Fixed, 48000, c.channels);
        const AudioFormat fileFormat(AudioCodecType::PCM16Fixed, 48000, c.fileChannels);
        std::vector<media::AudioBufferPtr> buffers;
        std::string expected;
        // 1.015 s in 10 ms buffers and a short one: the last block is partial.
        for (int i = 0; i < 102; ++i) {
            const SampleCounter frames = i == 101 ? 150 : 480;
            auto buffer = media::AudioBuffer::Allocate(format, frames);
            auto* samples = reinterpret_cast<int16_t*>(buffer->GetMemoryPtr());
            for (SampleCounter s = 0; s < frames * c.channels; ++s) {
                samples[s] = static_cast<int16_t>(random());
            }
            auto converted = media::AudioBuffer::Allocate(fileFormat, frames);
            ASSERT_EQ(converted->CopyAudio(*buffer, 0, 0, frames), frames);
            expected.append(reinterpret_cast<const char*>(converted->GetMemoryPtr()),
                            converted->GetDataSize());
            buffers.push_back(buffer);
        }
        const std::string path = LogIntoOneFile(folder, format, buffers);
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(fsys::path(path).filename(), "10-00-00.wav");
        EXPECT_EQ(Probe(path, "stream=codec_name,sample_rate,channels"),
                  "codec_name=pcm_s16le\nsample_rate=48000\nchannels=" + std::to_string(c.fileChannels) +
                      "\n");
        EXPECT_EQ(RunCommand("sox --i -s '" + path + "'"), std::to_string(101 * 480 + 150) + "\n");
        const std::string bytes = file_fixtures::ReadFile(path);
        ASSERT_GE(bytes.size(), 44u);
        EXPECT_TRUE(bytes.substr(44) == expected) << "the samples differ";
    }
}

// The 1 kHz sine back from ffmpeg's decode, aligned, against what was logged.
TEST(AudioLoggerPeers, Mp3FilesDecodeToTheLoggedSine)
{
    RequirePeers();
    const struct
    {
        unsigned channels;
        const char* probe;
        unsigned headerMode;  // of the frame header: 3 mono, 1 joint stereo
    } cases[] = {{1, "channels=1\nbit_rate=64000\n", 3}, {6, "channels=2\nbit_rate=64000\n", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        file_fixtures::TempFolder folder;
        const unsigned rate = 48000;
        const SampleCounter total = 2 * rate + 1234;  // the tail ends inside a block
        std::vector<float> sine(static_cast<size_t>(total));
        for (size_t i = 0; i < sine.size(); ++i) {
            sine[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * double(i) / rate));
        }
        const AudioFormat input(AudioCodecType::PCM32Float, rate, c.channels);
        std::vector<media::AudioBufferPtr> buffers;
        for (SampleCounter at = 0; at < total; at += 480) {
            const SampleCounter frames = std::min<SampleCounter>(480, total - at);
            auto buffer = media::AudioBuffer::Allocate(input, frames);
            auto* samples = reinterpret_cast<float*>(buffer->GetMemoryPtr());
            for (SampleCounter f = 0; f < frames; ++f) {
                for (unsigned ch = 0; ch < c.channels; ++ch) {
                    samples[f * c.channels + ch] = sine[static_cast<size_t>(at + f)];
                }
            }
            buffers.push_back(buffer);
        }
        // The first channel of what the encoder is given (the logger's conversion to one or two channels).
        const unsigned encoded = c.channels == 1 ? 1 : 2;
        std::vector<float> reference;
        for (const auto& buffer : buffers) {
            const SampleCounter frames = buffer->GetNumPcmSamples();
            auto converted =
                media::AudioBuffer::Allocate(AudioFormat(AudioCodecType::PCM32Float, rate, encoded), frames);
            ASSERT_EQ(converted->CopyAudio(*buffer, 0, 0, frames), frames);
            const auto* samples = reinterpret_cast<const float*>(converted->GetMemoryPtr());
            for (SampleCounter f = 0; f < frames; ++f) {
                reference.push_back(samples[f * encoded]);
            }
        }
        const std::string path =
            LogIntoOneFile(folder, AudioFormat(AudioCodecType::MP3, rate, c.channels), buffers);
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(fsys::path(path).filename(), "10-00-00.mp3");
        EXPECT_EQ(Probe(path, "stream=bit_rate,channels"), c.probe);
        EXPECT_EQ(Probe(path, "format_tags"), "");

        const std::string bytes = file_fixtures::ReadFile(path);
        ASSERT_GT(bytes.size(), 4u);
        EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF) << "the file starts with a tag";
        EXPECT_EQ(static_cast<unsigned>(static_cast<unsigned char>(bytes[3]) >> 6), c.headerMode);
        EXPECT_EQ(bytes.find("Xing"), std::string::npos);
        EXPECT_EQ(bytes.find("Info"), std::string::npos);

        const std::string pcm = RunCommand("ffmpeg -v error -i '" + path + "' -f f32le - 2>/dev/null");
        std::vector<float> decoded(pcm.size() / 4 / encoded);
        for (size_t i = 0; i < decoded.size(); ++i) {
            std::memcpy(&decoded[i], pcm.data() + i * 4 * encoded, 4);
        }
        // The encoder's delay: the lag with the smallest error over the first tenth of a second.
        size_t bestLag = 0;
        double bestError = 1e300;
        for (size_t lag = 0; lag < 4000 && lag + 4800 < decoded.size(); ++lag) {
            double error = 0;
            for (size_t i = 0; i < 4800; ++i) {
                const double d = decoded[lag + i] - reference[i];
                error += d * d;
            }
            if (error < bestError) {
                bestError = error;
                bestLag = lag;
            }
        }
        ASSERT_GE(decoded.size(), bestLag + reference.size()) << "the end of the recording is missing";
        double signal = 0;
        double noise = 0;
        for (size_t i = 0; i < reference.size(); ++i) {
            signal += double(reference[i]) * reference[i];
            const double d = decoded[bestLag + i] - reference[i];
            noise += d * d;
        }
        EXPECT_GE(10 * std::log10(signal / noise), 20.0);
    }
}

// A recording that starts one block before a period's end: its short first file reads on its own (the
// encoder had given out nothing for a 48 kHz block of silence, less than a frame for an 8 kHz block), and
// the two files hold every logged block between them.
TEST(AudioLoggerPeers, Mp3FileOfOneBlockBeforeABoundaryReads)
{
    RequirePeers();
    for (const unsigned rate : {8000u, 48000u}) {
        for (const double amplitude : {0.0, 0.5}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, amplitude " + std::to_string(amplitude));
            file_fixtures::TempFolder folder;
            auto worker = std::make_shared<os::BackgroundWorker>(L"LoggerPeers");
            worker->StartThreads(1);
            Clocked clock;
            clock.Set(10, 4);
            auto logger = media::CreateAudioLogger(worker, clock.Seams());
            media::AudioLoggerInfo info;
            info.parentFolder = folder.Wide();
            info.format = AudioFormat(AudioCodecType::MP3, rate, 1);
            ASSERT_TRUE(logger->Init(info));
            ASSERT_TRUE(logger->Start());
            // Every Log completes one 100 ms block.
            auto block = media::AudioBuffer::Allocate(AudioFormat(AudioCodecType::PCM32Float, rate, 1),
                                                      SampleCounter(rate / 10));
            auto* samples = reinterpret_cast<float*>(block->GetMemoryPtr());
            for (unsigned i = 0; i < rate / 10; ++i) {
                samples[i] =
                    static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 600.0 * i / rate));
            }
            ASSERT_TRUE(logger->Log(block));
            clock.Set(10, 5);
            for (int i = 0; i < 10; ++i) {
                ASSERT_TRUE(logger->Log(block));
            }
            logger->Stop(true);
            EXPECT_TRUE(clock.reports.empty());

            const auto files = FilesIn(folder.Path());
            ASSERT_EQ(files.size(), 2u);
            EXPECT_EQ(fsys::path(files[0]).filename(), "10-04-00.mp3");
            EXPECT_EQ(fsys::path(files[1]).filename(), "10-05-00.mp3");
            double seconds = 0;
            for (const auto& file : files) {
                const std::string probed = Probe(file, "format=duration");
                ASSERT_EQ(probed.rfind("duration=", 0), 0u) << file << ": " << probed;
                seconds += std::stod(probed.substr(9));
                const std::string sox = RunCommand("sox --i -D '" + file + "' 2>/dev/null");
                EXPECT_GT(std::atof(sox.c_str()), 0.0) << file << ": " << sox;
            }
            EXPECT_GE(seconds, 1.1);
        }
    }
}

// How a child process makes writes fail and lifts the cause again; false when it is not allowed here.
struct DiskLimit
{
    std::function<bool(const std::string& folder)> impose;
    std::function<void(const std::string& folder)> lift;
};

// Writes three one-minute WAV segments in a child process, the second one running into the limit part-way:
// the failure reported once and the seconds lost at the stop, the lost bytes counted, the first segment
// intact, the second valid to its last whole block, the third recorded normally once the limit is lifted.
// The clock stays within one second, so no retry comes before the stop. Skips when the limit cannot be
// imposed.
void RunIntoLimit(const DiskLimit& limit)
{
    RequirePeers();
    file_fixtures::TempFolder folder;
    const std::string result = (folder / "result").string();
    const fsys::path logs = folder / "logs";
    fsys::create_directory(logs);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!limit.impose(logs.string())) {
            _exit(77);
        }
        auto worker = std::make_shared<os::BackgroundWorker>(L"FullDisk");
        worker->StartThreads(1);
        Clocked clock;
        auto logger = media::CreateAudioLogger(worker, clock.Seams());
        media::AudioLoggerInfo info;
        info.parentFolder = text::UTF8_UTF16(logs.string());
        info.format = AudioFormat(AudioCodecType::PCM16Fixed, 8000, 1);  // blocks of 1600 bytes
        info.filePeriodMinutes = 1;
        if (!logger->Init(info) || !logger->Start()) {
            _exit(2);
        }
        auto block = media::AudioBuffer::Allocate(info.format, SampleCounter(800));
        std::memset(block->GetMemoryPtr(), 0x11, block->GetDataSize());
        const auto logBlocks = [&](int count) {
            for (int i = 0; i < count; ++i) {
                logger->Log(block);
            }
        };
        clock.Set(10, 0);
        logBlocks(20);
        clock.Set(10, 1);
        logBlocks(120);  // 192000 bytes: past the limit
        logger->Stop(true);
        limit.lift(logs.string());
        logger->Start();
        clock.Set(10, 2);
        logBlocks(10);
        logger->Stop(true);
        std::ofstream out(result);
        out << logger->GetLostBytes() << "\n" << clock.reports.size() << "\n";
        for (const auto& report : clock.reports) {
            out << text::UTF16_UTF8(report) << "\n";
        }
        out.close();
        // The files, out of a mount that ends with the child.
        const fsys::path day = logs / "2026-12-14";
        for (const char* name : {"10-00-00.wav", "10-01-00.wav", "10-02-00.wav"}) {
            file_fixtures::WriteFile(folder / name, file_fixtures::ReadFile(day / name));
        }
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "the limit cannot be imposed here";
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    std::ifstream in(result);
    uint64_t lost = 0;
    size_t reportCount = 0;
    in >> lost >> reportCount;
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    EXPECT_EQ(reportCount, 2u);
    EXPECT_NE(line.find("Cannot write file"), std::string::npos) << line;
    EXPECT_NE(line.find("10-01-00.wav"), std::string::npos) << line;
    std::string stopped;
    std::getline(in, stopped);
    EXPECT_NE(stopped.find("' stopped; "), std::string::npos) << stopped;

    const std::string first = (folder / "10-00-00.wav").string();
    const std::string second = (folder / "10-01-00.wav").string();
    const std::string third = (folder / "10-02-00.wav").string();
    EXPECT_EQ(RunCommand("sox --i -s '" + first + "'"), "16000\n");
    EXPECT_EQ(RunCommand("sox --i -s '" + third + "'"), "8000\n");
    const uint64_t secondData = fsys::file_size(second) - 44;
    EXPECT_EQ(secondData % 1600, 0u) << "the failed file does not end after a whole block";
    EXPECT_GT(secondData, 0u);
    EXPECT_EQ(RunCommand("sox --i -s '" + second + "'"), std::to_string(secondData / 2) + "\n");
    EXPECT_EQ(lost, 192000 - secondData);
    char seconds[32];
    std::snprintf(seconds, sizeof(seconds), "; %.1f s of audio lost", double(lost) / 16000);
    EXPECT_NE(stopped.find(seconds), std::string::npos) << stopped;
}

// A file-size limit, always available: writes fail with EFBIG.
TEST(AudioLoggerPeers, FileSizeLimitIsReportedOnceAndRecordingResumes)
{
    rlimit original{};
    getrlimit(RLIMIT_FSIZE, &original);
    RunIntoLimit({[&](const std::string&) {
                      signal(SIGXFSZ, SIG_IGN);
                      rlimit limited = original;
                      limited.rlim_cur = 150000;
                      return setrlimit(RLIMIT_FSIZE, &limited) == 0;
                  },
                  [&](const std::string&) { setrlimit(RLIMIT_FSIZE, &original); }});
}

// A small tmpfs in the child's own mount namespace fills up (ENOSPC); a remount gives space back.
TEST(AudioLoggerPeers, FullTmpfsIsReportedOnceAndRecordingResumes)
{
    RunIntoLimit(
        {[](const std::string& folder) {
             const uid_t uid = getuid();
             const gid_t gid = getgid();
             if (unshare(CLONE_NEWNS) != 0) {
                 if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
                     return false;
                 }
                 std::ofstream("/proc/self/setgroups") << "deny";
                 std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
                 std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
             }
             return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=128k") == 0;
         },
         [](const std::string& folder) { mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT, "size=1m"); }});
}

}  // namespace

namespace {

// Fills the file system of the file until it refuses another byte.
void FillDisk(const fsys::path& file)
{
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, block.data(), 1) > 0) {
    }
    close(fd);
}

// Seconds of the day of a file named hh-mm-ss.ext.
int SecondOfName(const std::string& name)
{
    return std::stoi(name.substr(0, 2)) * 3600 + std::stoi(name.substr(3, 2)) * 60 +
           std::stoi(name.substr(6, 2));
}

// The disk fills in the middle of a file and stays full across a period boundary, then space comes back:
// the truncated file keeps a header that matches its data, no file is left that the disk refused, the
// recording resumes in a file named for the second it really starts (within a second of block time),
// the lost seconds are reported once, and the next file still starts on the boundary.
TEST(AudioLoggerPeers, FullDiskAcrossABoundaryLeavesNoEmptyFileAndResumesWithinASecond)
{
    QUILLON_IN_MOUNT_NAMESPACE();
    RequirePeers();
    const struct
    {
        const char* name;
        AudioFormat format;
        const char* extension;
    } cases[] = {
        {"WAV", AudioFormat(AudioCodecType::PCM16Fixed, 8000, 1), ".wav"},
        {"MP3", AudioFormat(AudioCodecType::MP3, 16000, 1), ".mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        file_fixtures::TempFolder folder;
        const fsys::path disk = folder / "disk";
        fsys::create_directory(disk);
        if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m") != 0) {
            GTEST_SKIP() << "mounting a tmpfs is refused here (errno " << errno << ")";
        }
        const fsys::path logs = disk / "logs";
        fsys::create_directory(logs);

        auto worker = std::make_shared<os::BackgroundWorker>(L"FullDisk");
        worker->StartThreads(1);
        // With one thread, a job queued after the logger's has run once they all have.
        const auto settle = [&] {
            worker->AddJob(1, [] {});
            worker->Wait(1);
        };
        logger_test::LoggerClock clock;
        auto logger = media::CreateAudioLogger(worker, clock.Seams());
        media::AudioLoggerInfo info;
        info.parentFolder = text::UTF8_UTF16(logs.string());
        info.format = c.format;
        info.filePeriodMinutes = 1;
        ASSERT_TRUE(logger->Init(info));
        ASSERT_TRUE(logger->Start());
        // Every Log completes one 100 ms block at the clock's time.
        const AudioFormat input(AudioCodecType::PCM16Fixed, c.format.GetSampleFrequency(), 1);
        auto block = media::AudioBuffer::Allocate(input, SampleCounter(c.format.GetSampleFrequency() / 10));
        auto* samples = reinterpret_cast<int16_t*>(block->GetMemoryPtr());
        for (SampleCounter i = 0; i < block->GetNumPcmSamples(); ++i) {
            samples[i] = static_cast<int16_t>(8000 * std::sin(0.3 * double(i)));
        }
        // Milliseconds since 10:00:00.
        const auto logUntil = [&](int& at, int end) {
            for (; at < end; at += 100) {
                {
                    std::lock_guard<std::mutex> lock(clock.mutex);
                    clock.now.year = 2026;
                    clock.now.month = 12;
                    clock.now.day = 14;
                    clock.now.hour = 10;
                    clock.now.minute = static_cast<uint16_t>(at / 60000);
                    clock.now.second = static_cast<uint16_t>(at / 1000 % 60);
                    clock.now.millisecond = static_cast<uint16_t>(at % 1000);
                }
                ASSERT_TRUE(logger->Log(block));
            }
            settle();
        };
        int at = 58000;
        logUntil(at, 59000);
        FillDisk(disk / "filler");
        logUntil(at, 63500);  // across the boundary at 10:01:00
        const int freedAt = at;
        fsys::remove(disk / "filler");
        logUntil(at, 120000);
        logUntil(at, 121000);
        logger->Stop(true);

        std::vector<std::wstring> reports;
        {
            std::lock_guard<std::mutex> lock(clock.mutex);
            reports = clock.reports;
        }
        const std::vector<std::string> files = FilesIn(logs);
        std::vector<std::string> durations;
        std::string listing;
        for (const auto& file : files) {
            durations.push_back(Probe(file, "format=duration"));
            listing += fsys::path(file).filename().string() + " " + std::to_string(fsys::file_size(file)) +
                       " bytes, " + durations.back();
        }
        std::printf("%s files after the full disk:\n%s", c.name, listing.c_str());
        // The file the disk cut, the one it resumed in, the one of the next period; nothing else.
        ASSERT_EQ(files.size(), 3u) << listing;
        const std::string cut = fsys::path(files[0]).filename().string();
        const std::string resumed = fsys::path(files[1]).filename().string();
        EXPECT_EQ(cut, std::string("10-00-58") + c.extension);
        EXPECT_EQ(fsys::path(files[2]).filename().string(), std::string("10-02-00") + c.extension);
        const int resumedAt = SecondOfName(resumed) - 10 * 3600;
        EXPECT_GE(resumedAt * 1000, freedAt);
        EXPECT_LE(resumedAt * 1000 - freedAt, 2000) << resumed;
        for (size_t i = 0; i < files.size(); ++i) {
            EXPECT_GT(fsys::file_size(files[i]), c.extension == std::string(".wav") ? 44u : 0u) << files[i];
            ASSERT_EQ(durations[i].rfind("duration=", 0), 0u) << files[i] << ": " << durations[i];
            EXPECT_GT(std::stod(durations[i].substr(9)), 0.5) << files[i];
        }
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_NE(reports[0].find(L"Cannot write file"), std::wstring::npos) << text::UTF16_UTF8(reports[0]);
        EXPECT_NE(reports[1].find(L"Recording resumed in '"), std::wstring::npos)
            << text::UTF16_UTF8(reports[1]);
        EXPECT_NE(reports[1].find(text::UTF8_UTF16(resumed)), std::wstring::npos);
        if (c.extension == std::string(".wav")) {
            // Whole blocks of 800 samples: the cut file to its last whole block, the resumed one from the
            // block that started it to the boundary; every block between them is counted lost.
            EXPECT_EQ(RunCommand("sox --i -s '" + files[0] + "'"), "8000\n");
            EXPECT_EQ(RunCommand("sox --i -s '" + files[1] + "'"),
                      std::to_string((60 - resumedAt % 60) * 8000) + "\n");
            EXPECT_EQ(RunCommand("sox --i -s '" + files[2] + "'"), "8000\n");
            const int lostBlocks = (resumedAt * 1000 - 59000) / 100;
            EXPECT_EQ(logger->GetLostBytes(), uint64_t(lostBlocks) * 1600u);
            wchar_t seconds[32];
            std::swprintf(seconds, 32, L"; %.1f s of audio lost", lostBlocks / 10.0);
            EXPECT_NE(reports[1].find(seconds), std::wstring::npos) << text::UTF16_UTF8(reports[1]);
        }
        umount(disk.c_str());
    }
}

// The logger's folder is removed a second into the recording: the file that went with it is noticed at
// the next check, and the recording goes on in a new file of its own, made in the folder made again, that
// sox and ffprobe read to the end of the run: two seconds of the three, the one lost being what went into
// the removed file.
TEST(AudioLoggerPeers, RemovedFolderGoesOnInANewReadableFileWithinASecond)
{
    RequirePeers();
    const struct
    {
        const char* name;
        AudioFormat format;
        const char* extension;
    } cases[] = {
        {"WAV", AudioFormat(AudioCodecType::PCM16Fixed, 8000, 1), ".wav"},
        {"MP3", AudioFormat(AudioCodecType::MP3, 16000, 1), ".mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        file_fixtures::TempFolder folder;
        const fsys::path logs = folder / "logs";
        auto worker = std::make_shared<os::BackgroundWorker>(L"Removed");
        worker->StartThreads(1);
        Clocked clock;
        auto logger = media::CreateAudioLogger(worker, clock.Seams());
        media::AudioLoggerInfo info;
        info.parentFolder = text::UTF8_UTF16(logs.string());
        info.format = c.format;
        ASSERT_TRUE(logger->Init(info));
        ASSERT_TRUE(logger->Start());
        const unsigned rate = c.format.GetSampleFrequency();
        const AudioFormat input(AudioCodecType::PCM16Fixed, rate, 1);
        auto block = media::AudioBuffer::Allocate(input, SampleCounter(rate / 10));
        auto* samples = reinterpret_cast<int16_t*>(block->GetMemoryPtr());
        for (SampleCounter i = 0; i < block->GetNumPcmSamples(); ++i) {
            samples[i] = static_cast<int16_t>(8000 * std::sin(0.3 * double(i)));
        }
        // Every Log completes one 100 ms block at the clock's time, from 10:00:00.0 on.
        for (int at = 0; at < 3000; at += 100) {
            if (at == 1000) {
                // With one thread, a job queued after the logger's has run once they all have.
                worker->AddJob(1, [] {});
                worker->Wait(1);
                fsys::remove_all(logs);
            }
            {
                std::lock_guard<std::mutex> lock(clock.mutex);
                clock.now.year = 2026;
                clock.now.month = 12;
                clock.now.day = 14;
                clock.now.hour = 10;
                clock.now.second = static_cast<uint16_t>(at / 1000);
                clock.now.millisecond = static_cast<uint16_t>(at % 1000);
            }
            ASSERT_TRUE(logger->Log(block));
        }
        logger->Stop(true);

        const std::vector<std::string> files = FilesIn(logs);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(fsys::path(files[0]).filename().string(), std::string("10-00-01") + c.extension);
        EXPECT_EQ(fsys::path(files[0]).parent_path().filename().string(), "2026-12-14");
        const std::string duration = Probe(files[0], "format=duration");
        ASSERT_EQ(duration.rfind("duration=", 0), 0u) << duration;
        const double seconds = std::stod(duration.substr(9));
        if (c.extension == std::string(".wav")) {
            EXPECT_EQ(seconds, 2.0);
            EXPECT_EQ(RunCommand("sox --i -s '" + files[0] + "'"), "16000\n");
        } else {
            // The encoder's stream goes on into the new file: its delay and the last frame add a little.
            EXPECT_GE(seconds, 2.0);
            EXPECT_LE(seconds, 2.2);
        }
        EXPECT_EQ(logger->GetLostBytes(), uint64_t(rate) * (c.extension == std::string(".wav") ? 2 : 4));
        std::lock_guard<std::mutex> lock(clock.mutex);
        ASSERT_EQ(clock.reports.size(), 1u);
        EXPECT_NE(clock.reports[0].find(L"' is no longer there; up to 1.0 s of audio went with it"),
                  std::wstring::npos)
            << text::UTF16_UTF8(clock.reports[0]);
    }
}

}  // namespace
