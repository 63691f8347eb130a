#include "common/text/text_convert.h"
#include "common/time/date_time.h"
#include "runtime/log_cleanup.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace testing_support;
using runtime_impl::LogCleanupSettings;

// A segment name of the log "app" opened on the given day number, at the given second of that day.
std::string SegmentName(const std::string& name, int64_t day, int second = 0)
{
    DateTime::UnpackedValue value;
    value.SetDateFromInteger(static_cast<uint32_t>(day));
    char date[DateTime::UnpackedValue::kFormatBufferSize];
    value.FormatDate(date, '-');
    char time[32];
    std::snprintf(time, sizeof time, " %02d_%02d_%02d.000.log", second / 3600, second / 60 % 60, second % 60);
    return name + "-" + date + time;
}

// A file of the given size whose blocks are never written.
void MakeFile(const stdfs::path& path, uint64_t size)
{
    WriteFile(path, "");
    stdfs::resize_file(path, size);
}

std::vector<std::string> Names(const stdfs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::wstring> Pass(const TempFolder& dir, LogCleanupSettings s, int64_t today)
{
    s.folder = dir.Wide();
    if (s.logName.empty())
        s.logName = L"app";
    s.pauseMs = 0;
    const std::atomic<bool> stop{false};
    return runtime_impl::LogCleanupPass(s, stop, today);
}

constexpr int64_t kToday = 20000;

}  // namespace

TEST(LogCleanup, RecognisesOnlyThisLogsSegments)
{
    const struct
    {
        const wchar_t* file;
        const wchar_t* log;
        bool segment;
    } cases[] = {
        {L"app-2024-03-05 09_07_02.045.log", L"app", true},
        {L"APP-2024-03-05 09_07_02.045.LOG", L"app", true},
        {L"app-1 00_00.000.log", L"app", true},
        {L"app-2024-03-05 09_07_02.045.log.gz", L"app", false},
        {L"app-2024-03-05 09_07_02.45.log", L"app", false},
        {L"app-2024-03-05 09_07_02.045", L"app", false},
        {L"app-2024-03-05 0907.045.log", L"app", false},
        {L"app-x-2024-03-05 09_07_02.045.log", L"app", false},
        {L"app.log", L"app", false},
        {L"app", L"app", false},
        {L"apps-2024-03-05 09_07_02.045.log", L"app", false},
        // A name is taken literally: "." and "(" are no patterns.
        {L"my.app-2024-03-05 09_07_02.045.log", L"my.app", true},
        {L"myxapp-2024-03-05 09_07_02.045.log", L"my.app", false},
        {L"svc(1)-2024-03-05 09_07_02.045.log", L"svc(1)", true},
        {L"svc1-2024-03-05 09_07_02.045.log", L"svc(1)", false},
        {L"a+b-2024-03-05 09_07_02.045.log", L"a+b", true},
        {L"aab-2024-03-05 09_07_02.045.log", L"a+b", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runtime_impl::IsLogSegmentName(c.file, c.log), c.segment) << text::UTF16_UTF8(c.file);
}

TEST(LogCleanup, DeletesOldestUntilTheTotalFitsAndKeepsTheLast)
{
    TempFolder dir;
    for (int i = 0; i < 40; ++i)
        MakeFile(dir.Path() / SegmentName("app", kToday, i), 1048576);
    LogCleanupSettings s;
    s.totalBytesLimit = 31457280;
    const auto deleted = Pass(dir, s, kToday);
    EXPECT_EQ(deleted.size(), 10u);
    const auto names = Names(dir.Path());
    ASSERT_EQ(names.size(), 30u);
    EXPECT_EQ(names.front(), SegmentName("app", kToday, 10));

    // One file alone above the limit stays.
    TempFolder single;
    MakeFile(single.Path() / SegmentName("app", kToday), 5000);
    MakeFile(single.Path() / SegmentName("app", kToday, 1), 5000);
    s.totalBytesLimit = 1000;
    Pass(single, s, kToday);
    EXPECT_EQ(Names(single.Path()), std::vector<std::string>{SegmentName("app", kToday, 1)});
}

TEST(LogCleanup, DeletesSegmentsOlderThanTheAgeLimit)
{
    TempFolder dir;
    MakeFile(dir.Path() / SegmentName("app", kToday - 31), 10);
    MakeFile(dir.Path() / SegmentName("app", kToday - 30), 10);
    MakeFile(dir.Path() / SegmentName("app", kToday), 10);
    LogCleanupSettings s;
    s.maxDaysKeepAlive = 30;
    Pass(dir, s, kToday);
    EXPECT_EQ(Names(dir.Path()),
              (std::vector<std::string>{SegmentName("app", kToday - 30), SegmentName("app", kToday)}));

    // A limit beyond today's day number finds nothing old enough.
    s.maxDaysKeepAlive = 4294967295u;
    EXPECT_TRUE(Pass(dir, s, kToday).empty());
}

TEST(LogCleanup, NeverDeletesOtherFilesWhateverTheFilter)
{
    for (bool filter : {true, false}) {
        TempFolder dir;
        // The application folder: the executable, its settings, another log's segments, this log's.
        MakeFile(dir.Path() / "app", 4000);
        MakeFile(dir.Path() / "app.log_settings.json", 100);
        MakeFile(dir.Path() / SegmentName("other", kToday - 400), 4000);
        MakeFile(dir.Path() / SegmentName("app", kToday - 400), 1000);
        MakeFile(dir.Path() / SegmentName("app", kToday - 1, 1), 1000);
        MakeFile(dir.Path() / SegmentName("app", kToday, 2), 1000);
        LogCleanupSettings s;
        s.useFilesFilter = filter;
        s.totalBytesLimit = 1500;
        s.maxDaysKeepAlive = 30;
        s.currentFile = (dir.Path() / SegmentName("app", kToday, 2)).wstring();
        Pass(dir, s, kToday);
        // With the filter off the other files count toward the total, so both older segments go; the
        // open one always stays.
        std::vector<std::string> expected{"app", "app.log_settings.json", SegmentName("app", kToday, 2),
                                          SegmentName("other", kToday - 400)};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Names(dir.Path()), expected) << filter;
    }
}

TEST(LogCleanup, StopsWhenAsked)
{
    TempFolder dir;
    for (int i = 0; i < 3; ++i)
        MakeFile(dir.Path() / SegmentName("app", kToday - 100, i), 100);
    LogCleanupSettings s;
    s.folder = dir.Wide();
    s.logName = L"app";
    s.totalBytesLimit = 1;
    s.maxDaysKeepAlive = 1;
    const std::atomic<bool> stop{true};
    EXPECT_TRUE(runtime_impl::LogCleanupPass(s, stop, kToday).empty());
    EXPECT_EQ(Names(dir.Path()).size(), 3u);
}

TEST(LogCleanup, SegmentDatesAreReadFromTheirFixedPlace)
{
    EXPECT_EQ(runtime_impl::SegmentDayNumber(L"/x/app-1970-01-02 00_00_00.000.log"), 1);
    EXPECT_EQ(runtime_impl::SegmentDayNumber(L"/x/app-1969-12-31 00_00_00.000.log"), -1);
    EXPECT_EQ(runtime_impl::SegmentDayNumber(L"/x/app-2024-13-01 00_00_00.000.log"), -1);
    EXPECT_EQ(runtime_impl::SegmentDayNumber(L"/x/app-1 00_00.000.log"), -1);
    EXPECT_EQ(runtime_impl::SegmentDayNumber(L"short.log"), -1);
}

TEST(LogCleanup, LogCleansItsFolderAfterARotation)
{
    TempFolder dir;
    for (int i = 0; i < 5; ++i)
        MakeFile(dir.Path() / SegmentName("live", 1, i), 1000);  // from 1970: far too old
    MakeFile(dir.Path() / "notes.txt", 10);
    IDebugLog::CreateParameters p;
    p.folder = dir.Wide();
    p.name = L"live";
    p.useFilesFilter = false;
    p.synchronous = true;
    auto log = IDebugLog::Create(p, nullptr);
    log->ProceedToWriteNextLogFile();
    log->LogRecord(L"rotate");  // the rotation starts a clean-up pass on its own thread
    // Nothing signals the end of a pass (it pauses 100 ms after each deletion): watch the folder.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Names(dir.Path()).size() > 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto names = Names(dir.Path());
    ASSERT_EQ(names.size(), 3u);  // the closed segment, the open one and the foreign file
    EXPECT_NE(std::find(names.begin(), names.end(), "notes.txt"), names.end());
}

namespace {

uint64_t FolderBytes(const stdfs::path& folder)
{
    uint64_t total = 0;
    std::error_code error;
    for (const auto& entry : stdfs::directory_iterator(folder, error)) {
        std::error_code entryError;
        if (entry.is_regular_file(entryError))
            total += entry.file_size(entryError);
    }
    return total;
}

// Polls the folder (nothing signals a deletion) until it holds at most limit bytes.
bool FolderComesDownTo(const stdfs::path& folder, uint64_t limit)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (FolderBytes(folder) > limit) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

// A flood of large records at level 4: the folder is held to its limit at every switch, on the writing
// thread, so it never passes the limit by more than the file being written (a segment larger than the
// limit is switched at the limit). The folder is measured on the writing thread before every record and
// at every opening, before that switch's trim.
TEST(LogCleanup, FolderKeepsItsLimitThroughALevel4Flood)
{
    constexpr uint64_t kLimit = 64 * 1024;
    constexpr size_t kBody = 2048;
    const struct
    {
        const char* name;
        uint64_t segmentSize;
    } cases[] = {{"segments below the limit", 8 * 1024}, {"segments above the limit", 1024 * 1024}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        std::atomic<uint64_t> peak{0};
        const auto measure = [&] {
            const uint64_t now = FolderBytes(dir.Path());
            uint64_t seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
        };
        IDebugLog::CreateParameters p;
        p.folder = dir.Wide();
        p.name = L"flood";
        p.segmentSize = c.segmentSize;
        p.totalBytesLimit = kLimit;
        p.maxDaysKeepAlive = 0;
        p.loggingLevel = 4;
        p.onLogOpened = measure;
        auto log = IDebugLog::Create(p, nullptr);
        LogToCallbackSniffer sniffer([&](const IDebugLog::LogItem&) { measure(); });
        const uint64_t id = log->AddCallbackSniffer(&sniffer);
        const std::wstring body(kBody, L'b');
        {
            Collector collector(*log);
            for (int i = 0; i < 400; ++i)  // twelve times the limit
                log->LogRecord(L"REST body " + std::to_wstring(i) + L": " + body, 4);
            collector.Items();  // the writer has written them all
        }
        log->RemoveCallbackSniffer(id);
        measure();
        log.reset();

        // One file: its share of the limit, the record that passed it and its end line; plus the header
        // of the file opened after it.
        const uint64_t oneFile = std::min<uint64_t>(c.segmentSize, kLimit) + kBody + 1024;
        EXPECT_LE(peak.load(), kLimit + oneFile + 2048) << "limit " << kLimit;
        EXPECT_GT(peak.load(), kLimit / 2);
        // The newest records are kept.
        std::string all;
        for (const auto& name : Names(dir.Path()))
            all += ReadFile(dir.Path() / name);
        EXPECT_NE(all.find("REST body 399: "), std::string::npos);
    }
}

// Without a single switch the running log still holds its folder to the limit, once per check period.
TEST(LogCleanup, RunningLogTrimsItsFolderBetweenSwitches)
{
    constexpr uint64_t kLimit = 64 * 1024;
    TempFolder dir;
    IDebugLog::CreateParameters p;
    p.folder = dir.Wide();
    p.name = L"idle";
    p.totalBytesLimit = kLimit;
    p.maxDaysKeepAlive = 0;
    p.folderCheckSeconds = 1;
    auto log = IDebugLog::Create(p, nullptr);
    Collector collector(*log);
    collector.Items();  // the writer runs
    // Segments of earlier runs dropped in: the first batch may still meet the start-up pass, the second
    // comes after the first was trimmed, so only a later check can see it.
    for (int batch = 0; batch < 2; ++batch) {
        SCOPED_TRACE(batch);
        for (int i = 0; i < 8; ++i)
            MakeFile(dir.Path() / SegmentName("idle", 18000 + batch, i), 16 * 1024);
        ASSERT_GT(FolderBytes(dir.Path()), kLimit);
        EXPECT_TRUE(FolderComesDownTo(dir.Path(), kLimit)) << FolderBytes(dir.Path()) << " bytes";
    }
    // Oldest first: what stays is the three newest dropped in and the open segment.
    const auto names = Names(dir.Path());
    ASSERT_EQ(names.size(), 4u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(names[i], SegmentName("idle", 18001, 5 + i));
}
