// The audio logger: names and segments under a driven clock, refusals, expiry, a stalled worker and
// allocations on the caller's thread.
#include "common/file_fixtures.h"
#include "common/text/text_convert.h"
#include "media/codec/mpeg1_audio_parameters.h"
#include "processors/audio_logger.h"
#include "processors/audio_logger_test_support.h"
#include "runtime/background_worker.h"
#include "support/allocation_counter.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using media::AudioCodecType;
using media::AudioFormat;
using media::AudioLoggerInfo;

namespace {

namespace fsys = std::filesystem;

DateTime::UnpackedValue At(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                           unsigned second, unsigned millisecond = 0)
{
    DateTime::UnpackedValue t;
    t.year = static_cast<uint16_t>(year);
    t.month = static_cast<uint16_t>(month);
    t.day = static_cast<uint16_t>(day);
    t.hour = static_cast<uint16_t>(hour);
    t.minute = static_cast<uint16_t>(minute);
    t.second = static_cast<uint16_t>(second);
    t.millisecond = static_cast<uint16_t>(millisecond);
    return t;
}

// A logger on its own one-thread worker, reading a clock the test sets, with its reports collected.
class LoggerFixture : public ::testing::Test, protected logger_test::LoggerClock
{
protected:
    LoggerFixture()
    {
        now = At(2026, 12, 14, 10, 0, 0);
        worker->StartThreads(1);
    }

    std::unique_ptr<media::IAudioLogger> MakeLogger(uint64_t maxQueuedMilliseconds = 60000)
    {
        media::AudioLoggerSeams seams = Seams();
        seams.maxQueuedMilliseconds = maxQueuedMilliseconds;
        return media::CreateAudioLogger(worker, std::move(seams));
    }

    void SetClock(const DateTime::UnpackedValue& value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        now = value;
    }

    // Root writes where a folder's mode refuses it. Capabilities are a thread's own: the worker thread
    // alone gives that up, so that a read-only folder holds for the logger's jobs.
    void SetWorkerDacOverride(bool on)
    {
        worker->AddJob(1, [on] {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
            ASSERT_EQ(syscall(SYS_capget, &header, data), 0) << std::strerror(errno);
            if (on) {
                data[0].effective |= 1u << CAP_DAC_OVERRIDE;
            } else {
                data[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
            }
            ASSERT_EQ(syscall(SYS_capset, &header, data), 0) << std::strerror(errno);
        });
        worker->Wait(1);
    }

    std::vector<std::wstring> Reports()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }

    AudioLoggerInfo RawInfo(uint64_t period = 5) const
    {
        AudioLoggerInfo info;
        info.parentFolder = folder.Wide();
        info.filePeriodMinutes = period;
        info.accumulatorLength = 4;
        return info;
    }

    // Every file below the folder (or below root), as relative paths with their contents.
    std::vector<std::pair<std::string, std::string>> Files() const { return Files(folder.Path()); }
    static std::vector<std::pair<std::string, std::string>> Files(const fsys::path& root)
    {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& entry : fsys::recursive_directory_iterator(root)) {
            if (entry.is_regular_file()) {
                out.emplace_back(fsys::relative(entry.path(), root).string(),
                                 file_fixtures::ReadFile(entry.path()));
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    file_fixtures::TempFolder folder;
    std::shared_ptr<os::BackgroundWorker> worker = std::make_shared<os::BackgroundWorker>(L"LoggerTest");
};

using AudioLoggerTest = LoggerFixture;

// Each Log of four bytes completes one raw block at the clock's time.
struct Step
{
    DateTime::UnpackedValue time;
    const char* bytes;
};

TEST_F(AudioLoggerTest, NamesSegmentsByPeriodDateAndLayout)
{
    const struct
    {
        const char* name;
        uint64_t period;
        bool rootWithPrefix;
        std::vector<Step> steps;
        std::vector<std::pair<std::string, std::string>> files;
    } cases[] = {
        {"period 5",
         5,
         false,
         {{At(2026, 12, 14, 10, 3, 27, 400), "aaaa"},
          {At(2026, 12, 14, 10, 4, 59, 900), "bbbb"},
          {At(2026, 12, 14, 10, 5, 0, 0), "cccc"}},
         {{"2026-12-14/10-03-27.raw", "aaaabbbb"}, {"2026-12-14/10-05-00.raw", "cccc"}}},
        {"period 7 across midnight",
         7,
         false,
         {{At(2026, 12, 14, 23, 54, 10), "aaaa"},
          {At(2026, 12, 14, 23, 55, 1), "bbbb"},
          {At(2026, 12, 14, 23, 59, 59, 999), "cccc"},
          {At(2026, 12, 15, 0, 0, 0, 50), "dddd"}},
         {{"2026-12-14/23-54-10.raw", "aaaa"},
          {"2026-12-14/23-55-01.raw", "bbbbcccc"},
          {"2026-12-15/00-00-00.raw", "dddd"}}},
        {"root layout with prefix",
         5,
         true,
         {{At(2026, 12, 14, 10, 3, 27), "aaaa"}, {At(2026, 12, 14, 10, 5, 2), "bbbb"}},
         {{"rec_2026-12-14_10-03-27.raw", "aaaa"}, {"rec_2026-12-14_10-05-02.raw", "bbbb"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        file_fixtures::TempFolder caseFolder;
        auto logger = MakeLogger();
        AudioLoggerInfo info = RawInfo(c.period);
        info.parentFolder = caseFolder.Wide();
        info.writeToRootFolder = c.rootWithPrefix;
        info.filePrefix = c.rootWithPrefix ? L"rec" : L"";
        ASSERT_TRUE(logger->Init(info));
        ASSERT_TRUE(logger->Start());
        for (const Step& step : c.steps) {
            SetClock(step.time);
            ASSERT_TRUE(logger->Log(step.bytes, 4));
        }
        logger->Stop(true);
        EXPECT_EQ(Files(caseFolder.Path()), c.files);
    }
    EXPECT_TRUE(Reports().empty());
}

TEST_F(AudioLoggerTest, TakenNameGetsSuffixAndTailEndsItsOwnRun)
{
    auto logger = MakeLogger();
    AudioLoggerInfo info = RawInfo();
    info.fileExtension = L".bin";
    ASSERT_TRUE(logger->Init(info));
    for (const char* run : {"aaaabb", "ccccdd", "eeee"}) {
        ASSERT_TRUE(logger->Start());
        ASSERT_TRUE(logger->Log(run, std::char_traits<char>::length(run)));
        ASSERT_TRUE(logger->Stop(true));
    }
    // Stop wrote each partial block into the file it closed; restarts in the same second never cut a file.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"2026-12-14/10-00-00.bin", "aaaabb"},
        {"2026-12-14/10-00-00_1.bin", "ccccdd"},
        {"2026-12-14/10-00-00_2.bin", "eeee"}};
    EXPECT_EQ(Files(), expected);
}

// While no file can be made the logger retries once a second of block time, quietly, and resumes in a file
// named for the block that starts it; the audio lost in between is reported once, at the resumption.
TEST_F(AudioLoggerTest, RetriesOnceASecondWhileNoFileCanBeMade)
{
    const fsys::path root = folder / "root";
    file_fixtures::WriteFile(root, "");  // a file where the day folders should go
    auto logger = MakeLogger();
    AudioLoggerInfo info = RawInfo();
    info.parentFolder = folder.Wide("root");
    ASSERT_TRUE(logger->Init(info));
    ASSERT_TRUE(logger->Start());
    const auto logAt = [&](unsigned second, unsigned millisecond, const char* bytes) {
        SetClock(At(2026, 12, 14, 10, 0, second, millisecond));
        ASSERT_TRUE(logger->Log(bytes, 4));
        // One worker thread: a job queued behind the logger's runs after them.
        worker->AddJob(1, [] {});
        worker->Wait(1);
    };
    logAt(0, 0, "aaaa");
    logAt(0, 500, "bbbb");
    logAt(1, 0, "cccc");              // a retry, failing without a report
    EXPECT_EQ(Reports().size(), 2u);  // the folder and the file it was wanted for
    fsys::remove(root);
    fsys::create_directory(root);
    logAt(1, 500, "dddd");  // no retry within the second
    logAt(2, 0, "eeee");
    logAt(2, 500, "ffff");
    logger->Stop(true);

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"root/2026-12-14/10-00-02.raw", "eeeeffff"}};
    EXPECT_EQ(Files(), expected);
    EXPECT_EQ(logger->GetLostBytes(), 16u);
    const auto reports = Reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_NE(reports[0].find(L"Cannot create folder"), std::wstring::npos);
    EXPECT_NE(reports[1].find(L"No folder for the file of 2026-12-14 10-00-00"), std::wstring::npos);
    EXPECT_NE(reports[2].find(L"Recording resumed in '"), std::wstring::npos);
    EXPECT_NE(reports[2].find(L"10-00-02.raw'; 16 bytes lost while no file could be written"),
              std::wstring::npos)
        << text::UTF16_UTF8(reports[2]);
}

// The logger's folder is removed while a file is written, whose writes still succeed into nothing: the
// check once a second of block time finds the file gone, and the recording goes on at once in a new file,
// its folders made again (the logger's own and the day's, never the ones above). When the folder cannot
// be made because its parent went too, the health turns failing once, the retries come once a second
// quietly, and the first write after the parent is back turns it writing again.
TEST_F(AudioLoggerTest, RemovedFolderIsMadeAgainOrRetriedUntilItCanBe)
{
    const struct
    {
        const char* name;
        bool rootLayout;
        bool parentGone;  // the folder above the logger's goes too, and comes back before 10:00:02.5
        std::pair<std::string, std::string> file;
        uint64_t lost;
        std::vector<bool> health;
    } cases[] = {
        {"day folders",
         false,
         false,
         {"parent/root/2026-12-14/10-00-01.raw", "ccccddddeeeeffffgggg"},
         8,
         {false}},
        {"root layout",
         true,
         false,
         {"parent/root/rec_2026-12-14_10-00-01.raw", "ccccddddeeeeffffgggg"},
         8,
         {false}},
        {"parent gone for a while",
         false,
         true,
         {"parent/root/2026-12-14/10-00-03.raw", "gggg"},
         24,
         {false, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        file_fixtures::TempFolder caseFolder;
        const fsys::path parent = caseFolder / "parent";
        fsys::create_directory(parent);
        {
            std::lock_guard<std::mutex> lock(mutex);
            reports.clear();
            health.clear();
        }
        auto logger = MakeLogger();
        AudioLoggerInfo info = RawInfo();
        info.parentFolder = (parent / "root").wstring();
        info.writeToRootFolder = c.rootLayout;
        info.filePrefix = c.rootLayout ? L"rec" : L"";
        ASSERT_TRUE(logger->Init(info));
        ASSERT_TRUE(logger->Start());
        const auto logAt = [&](unsigned second, unsigned millisecond, const char* bytes) {
            SetClock(At(2026, 12, 14, 10, 0, second, millisecond));
            ASSERT_TRUE(logger->Log(bytes, 4));
            // One worker thread: a job queued behind the logger's runs after them.
            worker->AddJob(1, [] {});
            worker->Wait(1);
        };
        logAt(0, 0, "aaaa");
        logAt(0, 500, "bbbb");
        fsys::remove_all(c.parentGone ? parent : parent / "root");
        logAt(1, 0, "cccc");  // the check: gone
        logAt(1, 500, "dddd");
        logAt(2, 0, "eeee");  // a retry, failing quietly while the parent is gone
        if (c.parentGone) {
            fsys::create_directory(parent);
        }
        logAt(2, 500, "ffff");  // no retry within the second
        logAt(3, 0, "gggg");
        logger->Stop(true);

        EXPECT_EQ(Files(caseFolder.Path()), (std::vector<std::pair<std::string, std::string>>{c.file}));
        EXPECT_EQ(logger->GetLostBytes(), c.lost);
        const std::vector<std::wstring> said = Reports();
        ASSERT_FALSE(said.empty());
        EXPECT_NE(
            said[0].find(
                L"' is no longer there; up to 8 bytes went with it, the recording goes on in a new file"),
            std::wstring::npos)
            << text::UTF16_UTF8(said[0]);
        std::vector<bool> told;
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [failing, failure] : health) {
            told.push_back(failing);
            if (failing) {
                EXPECT_EQ(failure, L"AudioLogger: Cannot create folder '" + info.parentFolder +
                                       L"': 2: No such file or directory");
            }
        }
        EXPECT_EQ(told, c.health);
        if (c.parentGone) {
            // The file gone, the folder and the file it was wanted for, the resumption; no retry repeats.
            ASSERT_EQ(said.size(), 4u);
            EXPECT_NE(said[3].find(L"10-00-03.raw'; 16 bytes lost while no file could be written"),
                      std::wstring::npos)
                << text::UTF16_UTF8(said[3]);
        } else {
            EXPECT_EQ(said.size(), 1u);
        }
    }
}

// Today's folder cannot be made (a file in its place, or a parent folder that takes no new entry): the
// blocks are lost rather than recorded into yesterday's folder, whose expiry would take them a day early,
// and the once-a-second retries record into today's folder as soon as it can be made.
TEST_F(AudioLoggerTest, NoFileGoesIntoYesterdaysFolderWhileTodaysCannotBeMade)
{
    const bool root = geteuid() == 0;
    const struct
    {
        const char* name;
        std::function<void(const fsys::path& parent, const fsys::path& today)> block;
        std::function<void(const fsys::path& parent, const fsys::path& today)> unblock;
    } cases[] = {
        {"a file in its place",
         [](const fsys::path&, const fsys::path& today) { file_fixtures::WriteFile(today, ""); },
         [](const fsys::path&, const fsys::path& today) { fsys::remove(today); }},
        {"a read-only parent",
         [&](const fsys::path& parent, const fsys::path&) {
             fsys::permissions(
                 parent, fsys::perms::owner_write | fsys::perms::group_write | fsys::perms::others_write,
                 fsys::perm_options::remove);
             if (root) {
                 SetWorkerDacOverride(false);
             }
         },
         [&](const fsys::path& parent, const fsys::path&) {
             fsys::permissions(parent, fsys::perms::owner_write, fsys::perm_options::add);
             if (root) {
                 SetWorkerDacOverride(true);
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        file_fixtures::TempFolder caseFolder;
        auto logger = MakeLogger();
        AudioLoggerInfo info = RawInfo();
        info.parentFolder = caseFolder.Wide();
        ASSERT_TRUE(logger->Init(info));
        ASSERT_TRUE(logger->Start());
        const auto logAt = [&](const DateTime::UnpackedValue& at, const char* bytes) {
            SetClock(at);
            ASSERT_TRUE(logger->Log(bytes, 4));
            // One worker thread: a job queued behind the logger's runs after them.
            worker->AddJob(1, [] {});
            worker->Wait(1);
        };
        logAt(At(2026, 12, 14, 23, 59, 59), "aaaa");
        c.block(caseFolder.Path(), caseFolder / "2026-12-15");
        logAt(At(2026, 12, 15, 0, 0, 0), "bbbb");
        logAt(At(2026, 12, 15, 0, 0, 1), "cccc");  // a retry, failing again
        c.unblock(caseFolder.Path(), caseFolder / "2026-12-15");
        logAt(At(2026, 12, 15, 0, 0, 2), "dddd");
        logAt(At(2026, 12, 15, 0, 0, 2, 500), "eeee");
        logger->Stop(true);

        const std::vector<std::pair<std::string, std::string>> expected = {
            {"2026-12-14/23-59-59.raw", "aaaa"}, {"2026-12-15/00-00-02.raw", "ddddeeee"}};
        EXPECT_EQ(Files(caseFolder.Path()), expected);
        EXPECT_EQ(logger->GetLostBytes(), 8u);
    }
}

TEST_F(AudioLoggerTest, BlocksHoldWholeFrames)
{
    // 11025 Hz mono 16-bit: 100 ms would be 1102.5 frames; the block is 1102 frames (2204 bytes).
    auto logger = MakeLogger();
    AudioLoggerInfo info;
    info.parentFolder = folder.Wide();
    info.format = AudioFormat(AudioCodecType::PCM16Fixed, 11025, 1);
    ASSERT_TRUE(logger->Init(info));
    ASSERT_TRUE(logger->Start());
    auto buffer = media::AudioBuffer::Allocate(info.format, media::SampleCounter(1102));
    ASSERT_TRUE(logger->Log(buffer));
    SetClock(At(2026, 12, 14, 10, 0, 30));
    logger->Stop(true);
    // The block completed at 10:00:00; had it been longer, Stop would have named the file 10-00-30.
    const auto files = Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].first, "2026-12-14/10-00-00.wav");
    EXPECT_EQ(files[0].second.size(), 44u + 2204u);
}

TEST_F(AudioLoggerTest, RefusalsCarryTheirTexts)
{
    const AudioFormat pcm16(AudioCodecType::PCM16Fixed, 48000, 2);
    const auto wavInfo = [&] {
        AudioLoggerInfo info;
        info.parentFolder = folder.Wide();
        info.format = pcm16;
        return info;
    };
    const struct
    {
        const char* name;
        std::function<void(AudioLoggerInfo&)> change;
        const wchar_t* text;
    } initCases[] = {
        {"no folder", [](AudioLoggerInfo& i) { i.parentFolder.clear(); },
         L"Cannot init: parent folder is empty"},
        {"period 0", [](AudioLoggerInfo& i) { i.filePeriodMinutes = 0; },
         L"Cannot init: file period is 0 minutes"},
        {"no rate", [](AudioLoggerInfo& i) { i.format.SetSampleFrequency(0); },
         L"Cannot init: invalid file format"},
        {"planar", [](AudioLoggerInfo& i) { i.format.SetCodecType(AudioCodecType::PCM16FixedP); },
         L"Cannot init: not possible PCM format for RIFF/WAVE"},
        {"MSB first", [](AudioLoggerInfo& i) { i.format.SetCodecType(AudioCodecType::PCM16FixedM); },
         L"Cannot init: not possible PCM format for RIFF/WAVE"},
        {"Opus", [](AudioLoggerInfo& i) { i.format.SetCodecType(AudioCodecType::OPUS); },
         L"Cannot init: unimplemented file format"},
        {"raw without length", [](AudioLoggerInfo& i) { i.format = AudioFormat(); },
         L"Cannot init: zero length buffer-accumulator"},
    };
    for (const auto& c : initCases) {
        SCOPED_TRACE(c.name);
        auto logger = MakeLogger();
        AudioLoggerInfo info = wavInfo();
        c.change(info);
        const ErrInfo result = logger->Init(info);
        EXPECT_FALSE(result);
        EXPECT_EQ(result.GetErrorStr(), c.text);
        const ErrInfo start = logger->Start();
        EXPECT_EQ(start.GetErrorStr(), L"Cannot start: not initialized");
    }

    auto wav = MakeLogger();
    ASSERT_TRUE(wav->Init(wavInfo()));
    auto block = media::AudioBuffer::Allocate(pcm16, media::SampleCounter(10));
    EXPECT_EQ(wav->Log(block).GetErrorStr(), L"Cannot log: logger is not started");
    ASSERT_TRUE(wav->Start());
    EXPECT_EQ(wav->Init(wavInfo()).GetErrorStr(), L"Cannot init: already started");
    EXPECT_EQ(wav->Log(media::AudioBufferPtr()).GetErrorStr(), L"Cannot log: empty audiobuffer ptr");
    EXPECT_EQ(wav->Log("ab", 2).GetErrorStr(), L"Cannot log: method must be used for raw data");
    EXPECT_EQ(wav->Log(media::AudioBuffer::Allocate(pcm16, media::SampleCounter(0))).GetErrorStr(),
              L"Cannot log: data size is 0");
    auto opus = media::AudioBuffer::Allocate(AudioFormat(AudioCodecType::OPUS, 48000, 2), 100ul);
    EXPECT_EQ(wav->Log(opus).GetErrorStr(), L"Cannot log: audiobuffer with invalid format");
    EXPECT_TRUE(wav->Log(block));

    auto raw = MakeLogger();
    ASSERT_TRUE(raw->Init(RawInfo()));
    ASSERT_TRUE(raw->Start());
    EXPECT_EQ(raw->Log(block).GetErrorStr(),
              L"Cannot log: method with audiobuffer cannot be used for raw data or Init() wasn't invoked");
    EXPECT_EQ(raw->Log(nullptr, 4).GetErrorStr(), L"Cannot log: data pointer is null");
}

TEST_F(AudioLoggerTest, StalledWorkerDropsAndCountsWithoutWaiting)
{
    auto stalled = std::make_shared<os::BackgroundWorker>(L"Stalled");
    stalled->StartThreads(0);  // takes jobs, never runs them
    worker = stalled;
    auto logger = MakeLogger(1000);  // ten blocks of 100 ms
    AudioLoggerInfo info;
    info.parentFolder = folder.Wide();
    info.format = AudioFormat(AudioCodecType::PCM16Fixed, 8000, 1);
    ASSERT_TRUE(logger->Init(info));
    ASSERT_TRUE(logger->Start());
    auto block = media::AudioBuffer::Allocate(info.format, media::SampleCounter(800));  // one block
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(logger->Log(block));
    }
    EXPECT_EQ(logger->GetDroppedBlocks(), 0u);
    const uint64_t before = quillon_test::AllocationsOfThisThread();
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(logger->Log(block));
    }
    // Past the bound nothing more is held: no new block is made, each one is dropped and counted.
    EXPECT_EQ(quillon_test::AllocationsOfThisThread() - before, 0u);
    EXPECT_EQ(logger->GetDroppedBlocks(), 50u);
    EXPECT_EQ(logger->GetLostBytes(), 50u * 1600u);
}

TEST_F(AudioLoggerTest, RefusingWorkerIsReportedOnce)
{
    worker = std::make_shared<os::BackgroundWorker>(L"NotStarted");
    auto logger = MakeLogger();
    ASSERT_TRUE(logger->Init(RawInfo()));
    ASSERT_TRUE(logger->Start());
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(logger->Log("abcd", 4));
    }
    EXPECT_EQ(logger->GetDroppedBlocks(), 5u);
    EXPECT_EQ(logger->GetLostBytes(), 20u);
    EXPECT_EQ(Reports().size(), 1u);
}

TEST_F(AudioLoggerTest, ExpiryKeepsRecentDaysAndSkipsNamesThatAreNoDates)
{
    for (const char* name : {"2026-12-06", "2026-11-30-old", "2026-12-07", "2026-12-14", "0000-00-00",
                             "2026-13-01", "notes", "1969-12-31"}) {
        fsys::create_directory(folder / name);
        file_fixtures::WriteFile(folder / name / "x.raw", "x");
    }
    {
        auto logger = MakeLogger();
        AudioLoggerInfo info = RawInfo();
        info.keepDays = 100000;  // beyond the day count: deletes nothing
        ASSERT_TRUE(logger->Init(info));
        ASSERT_TRUE(logger->Start());
        ASSERT_TRUE(logger->Log("abcd", 4));
        logger->Stop(true);
        info.keepDays = 7;
        ASSERT_TRUE(logger->Init(info));
        ASSERT_TRUE(logger->Start());
        ASSERT_TRUE(logger->Log("abcd", 4));
        logger->Stop(true);
    }
    // A marker queued last on the one-thread pool ends after the expiry jobs.
    worker->AddJob(1, [] {});
    worker->Wait(1);
    std::vector<std::string> left;
    for (const auto& entry : fsys::directory_iterator(folder.Path())) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    const std::vector<std::string> expected = {"0000-00-00", "1969-12-31", "2026-12-07",
                                               "2026-12-14", "2026-13-01", "notes"};
    EXPECT_EQ(left, expected);
}

// After warm-up, Log only copies: blocks come back from the pool, jobs carry no allocation.
TEST_F(AudioLoggerTest, LogAllocatesNothingAfterWarmUp)
{
    const AudioFormat formats[] = {AudioFormat(AudioCodecType::PCM16Fixed, 48000, 2),
                                   AudioFormat(AudioCodecType::MP3, 48000, 2)};
    for (const AudioFormat& format : formats) {
        SCOPED_TRACE(format.GetCodecType() == AudioCodecType::MP3 ? "MP3" : "WAV");
        auto logger = MakeLogger();
        AudioLoggerInfo info;
        info.parentFolder = folder.Wide();
        info.format = format;
        ASSERT_TRUE(logger->Init(info));
        ASSERT_TRUE(logger->Start());
        // 10 ms buffers of float stereo: the MP3 logger takes them as they are, the WAV one converts.
        auto buffer = media::AudioBuffer::Allocate(AudioFormat(AudioCodecType::PCM32Float, 48000, 2),
                                                   media::SampleCounter(480));
        // Warm-up: the block pool and the worker's job vectors reach their sizes.
        for (int run = 0; run < 3; ++run) {
            for (int i = 0; i < 30; ++i) {
                ASSERT_TRUE(logger->Log(buffer));
            }
            logger->Stop(true);
            ASSERT_TRUE(logger->Start());
        }
        uint64_t allocations = 0;
        for (int round = 0; round < 10; ++round) {
            // Give the worker time to hand blocks back between bursts, as the audio cycle does.
            for (int i = 0; i < 10; ++i) {
                const uint64_t before = quillon_test::AllocationsOfThisThread();
                ASSERT_TRUE(logger->Log(buffer));
                allocations += quillon_test::AllocationsOfThisThread() - before;
            }
            logger->Stop(true);
            ASSERT_TRUE(logger->Start());
        }
        EXPECT_EQ(allocations, 0u);
        logger->Stop(true);
    }
}

}  // namespace
