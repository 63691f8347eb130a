/*
 * Checks the debug log through its public interface: record filtering, sniffers, the exact file
 * layout, file rotation, and what is kept on destruction or process exit. Most tests create a log
 * in a temporary folder, write records, destroy the log so that its file is complete, and compare
 * the file's text. Others watch records through a Collector or a sniffer without any file. Logs
 * run either synchronously or with a queue and a writer thread; in the queued mode a test must
 * wait for the writer before it looks at the results.
 */
#include "common/debug_log.h"
#include "common/text/text_convert.h"
#include "runtime/debug_log_record.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace testing_support;

// The same folder serves as the log folder and as the second argument of Create, which the file
// header prints as the application folder. Synchronous mode is the default so that a test can
// inspect the effect right after a call.
std::shared_ptr<IDebugLog> MakeLog(const stdfs::path& folder, bool writeToDisk = true,
                                   bool synchronous = true)
{
    IDebugLog::CreateParameters p;
    p.folder = text::UTF8_UTF16(folder.string());
    p.name = L"unit";
    p.writeToDisk = writeToDisk;
    p.synchronous = synchronous;
    return IDebugLog::Create(p, p.folder.c_str());
}

// Splits only at the full "\r\n" break and drops a tail that has none: "a\r\nb" gives just "a". A
// bare newline stays inside its line.
std::vector<std::string> Lines(const std::string& content)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = content.find("\r\n"); end != std::string::npos; end = content.find("\r\n", start)) {
        lines.push_back(content.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::string Hex8(uint32_t value, bool upper)
{
    char text[16];
    // Padding to eight digits keeps the prefix width fixed: 31 becomes 0000001f.
    std::snprintf(text, sizeof text, upper ? "%08X" : "%08x", value);
    return text;
}

std::vector<stdfs::path> FilesIn(const stdfs::path& folder)
{
    std::vector<stdfs::path> files;
    for (const auto& entry : stdfs::directory_iterator(folder))
        files.push_back(entry.path());
    // Directory iteration has no defined order. Sorting puts time-stamped segment names in order
    // of time, which the segment test needs to tell the last file from the rest.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

TEST(DbgLogFormatRecord, WritesPrefixesInQueuedLayout)
{
    IDebugLog::LogItem item;
    // The date is matched by shape only, so the result does not depend on the time zone; just the
    // milliseconds are fixed at 000.
    item.time = 0;
    item.threadId = 0x1F;
    item.text = L"hello";
    const std::wstring full = DbgLogFormatRecord(item, true, true);
    EXPECT_TRUE(HasShape(text::UTF16_UTF8(full), "####/##/## ##:##:##.000 @ 0000001f @ hello\r\n"))
        << text::UTF16_UTF8(full);
    EXPECT_EQ(DbgLogFormatRecord(item, false, true), L"0000001f @ hello\r\n");
    EXPECT_EQ(DbgLogFormatRecord(item, false, false), L"hello\r\n");
    item.text = L"a\r\nb";
    EXPECT_EQ(DbgLogFormatRecord(item, false, false), L"a\r\nb\r\n");
    item.text.clear();
    EXPECT_EQ(DbgLogFormatRecord(item, false, false), L"\r\n");
    // The time is in nanoseconds since the epoch: 1234567890 whole seconds, then 123456789 ns,
    // which is printed as .123. The text is still empty from the step above.
    item.time = 1234567890123456789;  // milliseconds 123
    EXPECT_TRUE(text::UTF16_UTF8(DbgLogFormatRecord(item, true, false)).ends_with(".123 @ \r\n"));
}

TEST(DebugLog, LevelTestPassesPlainRecordsAlways)
{
    TempFolder dir;
    auto log = MakeLog(dir.Path(), false);
    Collector seen(*log);
    log->LogRecord(L"l0", 0);
    log->LogRecord(L"l2", 2);
    log->LogRecord(L"l3", 3);
    log->LogRecord("narrow l3", 3);
    log->LogRecord(L"plain");
    log->LogRecord(std::wstring(L"moved l1"), 1);
    // The call returns the previous level, 2, which let level 2 pass and stopped level 3. At -1 a
    // record of level 0 is dropped too, while plain records carry level -1 and pass.
    EXPECT_EQ(log->SetLogLevel(-1), 2);
    log->LogRecord(L"l0 again", 0);
    log->LogRecord(L"l-1", -1);
    log->LogRecord("plain narrow");
    const auto items = seen.Items();
    std::vector<std::wstring> texts;
    for (const auto& i : items)
        texts.push_back(i.text);
    EXPECT_EQ(texts,
              (std::vector<std::wstring>{L"l0", L"l2", L"plain", L"moved l1", L"l-1", L"plain narrow"}));
    EXPECT_EQ(items[0].level, 0);
    EXPECT_EQ(items[2].level, -1);
    EXPECT_EQ(items[0].threadId, static_cast<uint32_t>(gettid()));
}

TEST(DebugLog, PerMinuteLimitDropsTheRestOfTheMinute)
{
    for (bool synchronous : {true, false}) {
        TempFolder dir;
        auto log = MakeLog(dir.Path(), false, synchronous);
        Collector seen(*log);
        std::vector<std::wstring> texts;
        // A minute boundary in the middle opens a second window; try again then.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const time_t minute = time(nullptr) / 60;
            EXPECT_EQ(log->SetEntriesPerMinLimit(3), attempt == 0 ? 10000u : 3u);
            for (int i = 0; i < 6; ++i)
                log->LogRecord(L"r" + std::to_wstring(i), 0);
            EXPECT_EQ(log->SetEntriesPerMinLimit(0), 3u);  // no limit: the markers pass
            texts = seen.Texts();
            if (time(nullptr) / 60 == minute)
                break;
        }
        // Of six records three pass, the fourth produces the notice and the rest vanish silently.
        // Only the last four texts are compared, because an attempt repeated after a minute
        // boundary leaves its records in front.
        const size_t n = texts.size();
        ASSERT_GE(n, 4u);
        EXPECT_EQ(std::vector<std::wstring>(texts.end() - 4, texts.end() - 1),
                  (std::vector<std::wstring>{L"r0", L"r1", L"r2"}));
        EXPECT_EQ(texts.back(),
                  L"DebugLog: 3 records per minute reached; the rest of this minute is dropped");
        // Without a limit nothing is dropped.
        for (int i = 0; i < 20; ++i)
            log->LogRecord(L"x");
        EXPECT_EQ(seen.Texts().size(), n + 20);
    }
}

TEST(DebugLog, CallbackSnifferIdsAreNeverReused)
{
    TempFolder dir;
    auto log = MakeLog(dir.Path(), false);
    LogToCallbackSniffer a([](const IDebugLog::LogItem&) {});
    LogToCallbackSniffer b([](const IDebugLog::LogItem&) {});
    EXPECT_EQ(log->AddCallbackSniffer(&a), 0u);
    // The freed id 0 looks up as null and the next sniffer gets 1, so an old id kept by mistake
    // cannot reach someone else's sniffer.
    log->RemoveCallbackSniffer(0);
    EXPECT_EQ(log->GetCallbackSniffer(0), nullptr);
    EXPECT_EQ(log->AddCallbackSniffer(&b), 1u);
    EXPECT_EQ(log->GetCallbackSniffer(1), &b);
    // Removing an id that was never given out changes nothing.
    log->RemoveCallbackSniffer(7);
    EXPECT_EQ(log->GetCallbackSniffer(1), &b);
}

TEST(DebugLog, FileHoldsHeaderRecordsAndEndLineInExactLayout)
{
    TempFolder dir;
    auto log = MakeLog(dir.Path(), true, false);
    // One record with a line break inside takes two file lines; the second is indented to stand
    // under the first.
    log->LogRecord(L"first line" + log->lineBreak + L"second line");
    log->LogRecord("caf\xC3\xA9");
    log.reset();  // drains the queue

    const auto files = FilesIn(dir.Path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(HasShape(files[0].filename().string(), "unit-####-##-## ##_##_##.###.log"))
        << files[0].filename();
    const std::string content = ReadFile(files[0]);
    ASSERT_TRUE(content.ends_with("\r\n"));
    const auto lines = Lines(content);
    ASSERT_GE(lines.size(), 18u);
    // The prefix is 37 characters wide: 23 for date and time, 3 for the separator, 8 for the
    // thread id and 3 for another separator. Hence the id starts at 26 and the text at 37.
    auto prefix = [](const std::string& line) { return line.substr(0, 37); };
    // Header lines carry the writing thread's id in upper case; records the caller's in lower case.
    EXPECT_TRUE(HasShape(prefix(lines[0]).substr(0, 26), "####/##/## ##:##:##.### @ ")) << lines[0];
    EXPECT_EQ(lines[0].substr(37), "------------------------<<< BUILD VER >>>------------------------");
    EXPECT_EQ(lines[2].substr(37), "-----------------------<<< COMMIT HASH >>>-----------------------");
    EXPECT_EQ(lines[4].substr(37), "----------------------<<< LOG PARAMETERS >>>---------------------");
    EXPECT_EQ(lines[5].substr(37), "App Folder Path : " + dir.Path().string());
    EXPECT_EQ(lines[6].substr(37), "Log Folder Path : " + dir.Path().string());
    EXPECT_EQ(lines[7].substr(37), "Debug Log Name  : unit");
    EXPECT_EQ(lines[8].substr(37), "Logger severity level      : 2");
    EXPECT_EQ(lines[9].substr(37), "Max days to keep files     : 30");
    EXPECT_EQ(lines[10].substr(37), "Max total bytes in files   : 31457280");
    EXPECT_EQ(lines[11].substr(37), "Max bytes per log file     : 1048576");
    EXPECT_EQ(lines[12].substr(37), "Max log records per minute : 10000");
    EXPECT_EQ(lines[13].substr(37), "------------------------<<< BEGIN LOG >>>------------------------");
    const std::string id = Hex8(static_cast<uint32_t>(gettid()), false);
    EXPECT_TRUE(HasShape(lines[14].substr(0, 26), "####/##/## ##:##:##.### @ "));
    EXPECT_EQ(lines[14].substr(26), id + " @ first line");
    EXPECT_EQ(lines[15], std::string(37, ' ') + "second line");
    EXPECT_EQ(lines[16].substr(26), id + " @ caf\xC3\xA9");
    EXPECT_EQ(lines[17].substr(37), "-------------------------<<< END LOG >>>-------------------------");
    // Finding no lower-case hex letter shows the upper-case form. An id made up of digits alone
    // passes as well.
    for (int i : {0, 13, 17}) {
        const std::string tid = lines[i].substr(26, 8);
        EXPECT_EQ(tid.find_first_of("abcdef"), std::string::npos) << lines[i];
    }
}

TEST(DebugLog, DirectRecordsGoStraightIntoTheOpenFile)
{
    TempFolder dir;
    auto log = MakeLog(dir.Path());
    // The path has to be taken while the log exists, since the file is read after it is destroyed.
    const std::string path = text::UTF16_UTF8(log->GetCurrentLogFilePath());
    log->LogRecordDirect("direct \xC3\xA9");
    log->LogRecordDirect(nullptr);
    // The second argument is a length, so only "cut" is written.
    log->LogRecordDirect("cut here", 3);
    log.reset();
    const std::string content = ReadFile(path);
    // Direct records show the thread id in upper case, unlike the records that go through
    // LogRecord.
    const std::string id = Hex8(static_cast<uint32_t>(gettid()), true);
    EXPECT_NE(content.find(" @ " + id + " @ direct \xC3\xA9\r\n"), std::string::npos);
    EXPECT_NE(content.find(" @ " + id + " @ cut\r\n"), std::string::npos);

    // Without a file nothing is written and nothing fails.
    auto noDisk = MakeLog(dir.Path(), false);
    noDisk->LogRecordDirect("nowhere");
}

TEST(DebugLog, SniffersSeeRecordsWhenNothingIsWritten)
{
    TempFolder dir;
    auto log = MakeLog(dir.Path(), false, false);
    struct TextSniffer : IDebugLogSniffer
    {
        void OnLogRecord(const std::wstring& record) override { records.push_back(record); }
        std::vector<std::wstring> records;
    } sniffer;
    // This kind of sniffer receives the finished line with prefix and line break, whereas a
    // Collector receives the separate fields of the item.
    log->SetSniffer(&sniffer);
    EXPECT_EQ(log->GetSniffer(), &sniffer);
    log->LogRecord(L"seen");
    log->LogRecordDirect("never written, never seen");
    // The log is queued, so the record may still be waiting. The temporary Collector is used to
    // let the writer catch up before the sniffer is detached and its vector is read.
    Collector(*log).Items();
    log->SetSniffer(nullptr);
    ASSERT_GE(sniffer.records.size(), 1u);
    EXPECT_TRUE(sniffer.records[0].ends_with(L" @ seen\r\n"));
    EXPECT_TRUE(log->GetCurrentLogFilePath().empty());
    // With no file open there is nothing to rotate, and the returned path is empty.
    EXPECT_EQ(log->ProceedToWriteNextLogFile(), L"");
    log.reset();
    EXPECT_TRUE(stdfs::is_empty(dir.Path()));
}

TEST(DebugLog, NextFileRequestClosesTheCurrentFile)
{
    TempFolder dir;
    auto log = MakeLog(dir.Path());
    log->LogRecord(L"in first");
    // The call returns the path of the file that is to be closed, and in synchronous mode it only
    // marks the request. The next record still goes into that file and then triggers the change,
    // so "served by the request" is expected in the first file and "in second" in the new one.
    const std::wstring first = log->ProceedToWriteNextLogFile();
    EXPECT_EQ(log->ProceedToWriteNextLogFile(), first);  // one pending request, one rotation
    EXPECT_EQ(log->GetCurrentLogFilePath(), first);
    log->LogRecord(L"served by the request");
    const std::wstring second = log->GetCurrentLogFilePath();
    ASSERT_NE(second, first);
    log->LogRecord(L"in second");
    log.reset();

    const std::string a = ReadFile(text::UTF16_UTF8(first));
    const std::string b = ReadFile(text::UTF16_UTF8(second));
    EXPECT_NE(a.find(" @ in first\r\n"), std::string::npos);
    EXPECT_NE(a.find(" @ served by the request\r\n"), std::string::npos);
    EXPECT_NE(a.find("<<< END LOG >>>"), std::string::npos);
    EXPECT_NE(b.find(" @ in second\r\n"), std::string::npos);
    EXPECT_EQ(FilesIn(dir.Path()).size(), 2u);
}

TEST(DebugLog, WriterThreadServesARotationRequest)
{
    TempFolder dir;
    // The mutex, the condition and the counter are declared before the log, so they outlive it and
    // its writer thread, which uses them through the callback.
    std::mutex mutex;
    std::condition_variable opened;
    int openings = 0;
    IDebugLog::CreateParameters p;
    p.folder = dir.Wide();
    p.name = L"req";
    p.onLogOpened = [&] {
        std::lock_guard lock(mutex);
        ++openings;
        opened.notify_all();
    };
    auto log = IDebugLog::Create(p, nullptr);
    auto waitOpenings = [&](int n) {
        std::unique_lock lock(mutex);
        // The time limit makes a missing opening fail the test instead of hanging it.
        return opened.wait_for(lock, std::chrono::seconds(10), [&] { return openings >= n; });
    };
    // In queued mode the writer thread opens the file. A request made before that could find no
    // current path to return.
    ASSERT_TRUE(waitOpenings(1));
    const std::wstring first = log->ProceedToWriteNextLogFile();
    ASSERT_FALSE(first.empty());
    // No record is logged in this test, so the second opening proves that the request alone wakes
    // the writer.
    ASSERT_TRUE(waitOpenings(2));
    EXPECT_NE(log->GetCurrentLogFilePath(), first);
    EXPECT_NE(ReadFile(text::UTF16_UTF8(first)).find("<<< END LOG >>>"), std::string::npos);
}

TEST(DebugLog, SegmentEndsWithTheRecordThatPassesTheSizeLimit)
{
    TempFolder dir;
    IDebugLog::CreateParameters p;
    p.folder = dir.Wide();
    p.name = L"seg";
    p.segmentSize = 4096;
    // With both clean-up limits at 0 the old segments stay on disk, and every record can be
    // counted at the end.
    p.totalBytesLimit = 0;
    p.maxDaysKeepAlive = 0;
    auto log = IDebugLog::Create(p, nullptr);
    // A line takes about 90 bytes: 37 of prefix, up to 11 of label, 40 of filler and 2 of line
    // break. 200 of them make nearly 18000 bytes, well over the three segments required.
    for (int i = 0; i < 200; ++i)
        log->LogRecord(L"record " + std::to_wstring(i) + L" " + std::wstring(40, L'x'));
    log.reset();

    const auto files = FilesIn(dir.Path());
    ASSERT_GE(files.size(), 3u);
    std::string all;
    for (size_t f = 0; f < files.size(); ++f) {
        const std::string content = ReadFile(files[f]);
        all += content;
        const size_t end = content.rfind(" @ -------------------------<<< END LOG >>>");
        ASSERT_NE(end, std::string::npos) << files[f];
        // The search runs backwards from the end marker to the break before it, so endLine is the
        // offset where the last record stops. The next search skips that break and finds where the
        // same record starts.
        const size_t endLine = content.rfind("\r\n", end) + 2;
        const size_t lastRecord = content.rfind("\r\n", endLine - 3) + 2;
        if (f + 1 < files.size()) {
            // Together the two checks pin the rule: the limit was not yet passed when the last
            // record began, and it was passed once that record was written. The final file is
            // exempt, because destroying the log closed it.
            EXPECT_GT(endLine, 4096u) << files[f];
            EXPECT_LE(lastRecord, 4096u) << files[f];
        }
    }
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(CountOf(all, " @ record " + std::to_string(i) + " x"), 1u) << i;
}

TEST(DebugLog, RotationsWithinOneMillisecondKeepEverySegment)
{
    TempFolder dir;
    IDebugLog::CreateParameters p;
    p.folder = dir.Wide();
    p.name = L"seg";
    p.segmentSize = 1;  // every record ends its segment
    p.synchronous = true;
    p.totalBytesLimit = 0;
    p.maxDaysKeepAlive = 0;
    auto log = IDebugLog::Create(p, nullptr);
    // File names carry the time only to the millisecond, and several of these rotations can fall
    // within one. The names must still differ, or a segment would be lost or shared.
    for (int i = 0; i < 5; ++i)
        log->LogRecord(L"record " + std::to_wstring(i));
    log.reset();

    std::string all;
    const auto files = FilesIn(dir.Path());
    for (const auto& file : files)
        all += ReadFile(file);
    EXPECT_EQ(files.size(), 6u);  // one per record, and the one opened after the last
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(CountOf(all, " @ record " + std::to_string(i) + "\r\n"), 1u) << i;
}

TEST(DebugLog, UnsegmentedFileIsAppendedAcrossRuns)
{
    TempFolder dir;
    IDebugLog::CreateParameters p;
    p.folder = dir.Wide();
    p.name = L"single";
    // Without segments the name has no time in it, so the second run opens the same file and must
    // add to it.
    p.segmentSize = 0;
    p.openingText = [] { return std::wstring(L"opening"); };
    p.closingText = [] { return std::wstring(); };
    for (int run = 0; run < 2; ++run) {
        // The log is destroyed at the end of each pass, so the first run has closed the file
        // before the second opens it.
        auto log = IDebugLog::Create(p, nullptr);
        log->LogRecord(L"run " + std::to_wstring(run));
    }
    const auto files = FilesIn(dir.Path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), "single.log");
    const std::string content = ReadFile(files[0]);
    EXPECT_EQ(CountOf(content, "<<< BUILD VER >>>"), 2u);
    EXPECT_EQ(CountOf(content, "<<< BEGIN LOG >>>"), 2u);
    EXPECT_EQ(CountOf(content, " @ opening\r\n"), 2u);
    EXPECT_EQ(CountOf(content, " @ \r\n"), 2u);  // the empty closing text is still a line
    EXPECT_LT(content.find(" @ run 0\r\n"), content.find(" @ run 1\r\n"));
}

TEST(DebugLog, DestroyingWritesEveryQueuedRecordBeforeTheEndLine)
{
    TempFolder dir;
    auto log = MakeLog(dir.Path(), true, false);
    // The path is known only once the writer thread has opened the file. The inner scope also
    // removes the Collector before the bulk of the records is logged.
    const std::string path = [&] {
        Collector seen(*log);
        seen.Items();  // the writer has opened its file
        return text::UTF16_UTF8(log->GetCurrentLogFilePath());
    }();
    // 3000 records stay below the default limit of 10000 per minute, so a lower count would mean
    // that queued records were lost.
    for (int i = 0; i < 3000; ++i)
        log->LogRecord(L"queued " + std::to_wstring(i));
    log.reset();
    const std::string content = ReadFile(path);
    EXPECT_EQ(CountOf(content, " @ queued "), 3000u);
    EXPECT_GT(content.find("<<< END LOG >>>"), content.rfind(" @ queued 2999\r\n"));
}

TEST(DebugLog, ProcessLogThatIsNeverFinalizedKeepsItsLastRecordsAtExit)
{
    TempFolder dir;
    stdfs::create_directory(dir.Path() / "logs");
    WriteFile(dir.Path() / "log_exit_probe.log_settings.json",
              "{\"LogFolderPath\":\"logs\",\"LogSegmentSize\":0}");
    std::string probe = QUILLON_LOG_EXIT_PROBE;
    std::string count = "3000";
    std::string folder = "QUILLON_PROBE_DIR=" + dir.Path().string();
    // posix_spawn takes arrays of non-const char pointers, so the texts live in named strings that
    // last past the call.
    char* argv[] = {probe.data(), count.data(), nullptr};
    char* envp[] = {folder.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, probe.c_str(), nullptr, nullptr, argv, envp), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string content = ReadFile(dir.Path() / "logs" / "log_exit_probe.logs" / "log_exit_probe.log");
    EXPECT_EQ(CountOf(content, " @ probe record "), 3000u);
    EXPECT_NE(content.find(" @ probe record 2999\r\n"), std::string::npos);
}

TEST(DebugLog, BacktraceRecordsCarryTheStack)
{
    TempFolder dir;
    for (bool synchronous : {true, false}) {
        auto log = MakeLog(dir.Path(), false, synchronous);
        Collector seen(*log);
        log->SetEntriesPerMinLimit(1);
        log->LogRecord(L"uses the minute's only slot");
        // This backtrace is the first entry over the limit. The collected items are therefore the
        // plain record, the limit notice and then the three backtraces.
        log->LogBacktrace("");
        log->LogBacktrace(L"where");
        log->LogBacktrace(std::string("narrow"));
        // Lifting the limit lets the Collector's own marker through when its items are fetched.
        log->SetEntriesPerMinLimit(0);
        const auto items = seen.Items();
        ASSERT_EQ(items.size(), 5u);  // the limit notice, then three backtraces pass the limit
        // With an empty heading the text starts directly with the newline that separates heading
        // and frames.
        EXPECT_EQ(items[2].text.front(), L'\n');
        EXPECT_TRUE(items[3].text.starts_with(L"where\n"));
        EXPECT_TRUE(items[4].text.starts_with(L"narrow\n"));
        EXPECT_EQ(items[3].level, -1);
        // One newline follows the heading, so a second one shows that the stack has more than a
        // single line.
        EXPECT_GE(std::count(items[3].text.begin(), items[3].text.end(), L'\n'), 2);
    }
}

TEST(DebugLog, TaggedRecordsJoinIdSubIdAndMessage)
{
    TempFolder dir;
    auto log = MakeLog(dir.Path(), false);
    Collector seen(*log);
    log->SetLogLevel(-5);  // plain records pass any level
    log->LogRecord(L"Kvs", L"7", L"stored");
    // A null sub-id leaves its field empty but keeps the label.
    log->LogRecord(L"Kvs", nullptr, L"no sub-id");
    log->LogRecord(L"Kvs", L"7", std::wstring(3000, L'm').c_str());  // too long for the format: empty
    EXPECT_EQ(seen.Texts(), (std::vector<std::wstring>{L"ID=Kvs SUB_ID=7 MSG=stored",
                                                       L"ID=Kvs SUB_ID= MSG=no sub-id", L""}));
}
