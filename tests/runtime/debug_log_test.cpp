#include "common/debug_log.h"
#include "common/text_convert.h"
#include "runtime/debug_log_record.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

class TempFolder
{
public:
    TempFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "quillon-log-XXXXXX").string();
        _path = mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(_path); }
    const fs::path& Path() const { return _path; }

private:
    fs::path _path;
};

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Collects the records a log shows its callback sniffers.
struct Collector
{
    explicit Collector(IDebugLog& log)
        : _log(log), _sniffer([this](const IDebugLog::LogItem& item) { items.push_back(item); }),
          _id(log.AddCallbackSniffer(&_sniffer))
    {}
    ~Collector() { _log.RemoveCallbackSniffer(_id); }

    std::vector<IDebugLog::LogItem> items;

private:
    IDebugLog& _log;
    LogToCallbackSniffer _sniffer;
    uint64_t _id;
};

// Same length as shape, '#' standing for any digit.
bool HasShape(const std::string& text, const std::string& shape)
{
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (shape[i] == '#' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
            return false;
    }
    return true;
}

std::shared_ptr<IDebugLog> MakeLog(const fs::path& folder, bool writeToDisk = true)
{
    IDebugLog::CreateParameters p;
    p.folder = text::UTF8_UTF16(folder.string());
    p.name = L"unit";
    p.writeToDisk = writeToDisk;
    p.synchronous = true;
    return IDebugLog::Create(p, p.folder.c_str());
}

}  // namespace

TEST(DbgLogFormatRecord, WritesPrefixesInQueuedLayout)
{
    IDebugLog::LogItem item;
    item.time = 0;
    item.threadId = 0x1F;
    item.text = L"hello";
    const std::wstring full = DbgLogFormatRecord(item, true, true);
    EXPECT_TRUE(HasShape(text::UTF16_UTF8(full), "####/##/## ##:##:##.000 @ 0000001f @ hello\r\n"))
        << text::UTF16_UTF8(full);
    EXPECT_EQ(DbgLogFormatRecord(item, false, true), L"0000001f @ hello\r\n");
    EXPECT_EQ(DbgLogFormatRecord(item, false, false), L"hello\r\n");
    item.text.clear();
    EXPECT_EQ(DbgLogFormatRecord(item, false, false), L"\r\n");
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
    log->SetLogLevel(-1);
    log->LogRecord(L"l0 again", 0);
    log->LogRecord(L"l-1", -1);
    std::vector<std::wstring> texts;
    for (const auto& i : seen.items)
        texts.push_back(i.text);
    EXPECT_EQ(texts, (std::vector<std::wstring>{L"l0", L"l2", L"plain", L"l-1"}));
    EXPECT_EQ(seen.items[0].level, 0);
    EXPECT_EQ(seen.items[2].level, -1);
    EXPECT_EQ(seen.items[0].threadId, static_cast<uint32_t>(gettid()));
}

TEST(DebugLog, PerMinuteLimitDropsTheRestOfTheMinute)
{
    TempFolder dir;
    auto log = MakeLog(dir.Path(), false);
    Collector seen(*log);
    log->SetEntriesPerMinLimit(3);
    for (int i = 0; i < 5; ++i)
        log->LogRecord(std::to_wstring(i));
    EXPECT_LE(seen.items.size(), 3u + 3u);  // a minute boundary in between allows a second window
    EXPECT_GE(seen.items.size(), 3u);
    EXPECT_EQ(log->SetEntriesPerMinLimit(0), 3u);
    const size_t before = seen.items.size();
    for (int i = 0; i < 10; ++i)
        log->LogRecord(L"x");
    EXPECT_EQ(seen.items.size(), before + 10);
}

TEST(DebugLog, CallbackSnifferIdsAreNeverReused)
{
    TempFolder dir;
    auto log = MakeLog(dir.Path(), false);
    LogToCallbackSniffer a([](const IDebugLog::LogItem&) {});
    LogToCallbackSniffer b([](const IDebugLog::LogItem&) {});
    EXPECT_EQ(log->AddCallbackSniffer(&a), 0u);
    log->RemoveCallbackSniffer(0);
    EXPECT_EQ(log->GetCallbackSniffer(0), nullptr);
    EXPECT_EQ(log->AddCallbackSniffer(&b), 1u);
    EXPECT_EQ(log->GetCallbackSniffer(1), &b);
    log->RemoveCallbackSniffer(7);
    EXPECT_EQ(log->GetCallbackSniffer(1), &b);
}

TEST(DebugLog, WritesRecordsToSegmentFileInItsFolder)
{
    TempFolder dir;
    auto log = MakeLog(dir.Path());
    const std::string path = text::UTF16_UTF8(log->GetCurrentLogFilePath());
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(HasShape(fs::path(path).filename().string(), "unit-####-##-## ##_##_##.###.log")) << path;
    log->LogRecord(L"first line" + log->lineBreak + L"second line");
    log->LogRecord("caf\xC3\xA9");
    log->LogRecordDirect("direct");
    log.reset();

    const std::string content = ReadFile(path);
    EXPECT_NE(content.find("<<< BUILD VER >>>"), std::string::npos);
    EXPECT_NE(content.find(" @ first line\r\n" + std::string(37, ' ') + "second line\r\n"),
              std::string::npos);
    EXPECT_NE(content.find(" @ caf\xC3\xA9\r\n"), std::string::npos);
    EXPECT_NE(content.find(" @ direct\r\n"), std::string::npos);
    EXPECT_NE(content.find("<<< END LOG >>>"), std::string::npos);
}

TEST(DebugLog, SniffersSeeRecordsWhenNothingIsWritten)
{
    TempFolder dir;
    auto log = MakeLog(dir.Path(), false);
    struct TextSniffer : IDebugLogSniffer
    {
        void OnLogRecord(const std::wstring& record) override { records.push_back(record); }
        std::vector<std::wstring> records;
    } sniffer;
    log->SetSniffer(&sniffer);
    log->LogRecord(L"seen");
    log->LogRecordDirect("never written, never seen");
    log->SetSniffer(nullptr);
    ASSERT_EQ(sniffer.records.size(), 1u);
    EXPECT_TRUE(sniffer.records[0].ends_with(L" @ seen\r\n"));
    EXPECT_TRUE(log->GetCurrentLogFilePath().empty());
    EXPECT_TRUE(fs::is_empty(dir.Path()));
}

TEST(DebugLog, NextFileRequestClosesTheCurrentFile)
{
    TempFolder dir;
    auto log = MakeLog(dir.Path());
    log->LogRecord(L"in first");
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
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2);
}

TEST(DebugLog, SmallSegmentsRotateWithoutLosingRecords)
{
    TempFolder dir;
    IDebugLog::CreateParameters p;
    p.folder = text::UTF8_UTF16(dir.Path().string());
    p.name = L"seg";
    p.segmentSize = 1;  // every record ends its segment
    p.synchronous = true;
    auto log = IDebugLog::Create(p, p.folder.c_str());
    for (int i = 0; i < 5; ++i)
        log->LogRecord(L"record " + std::to_wstring(i));
    log.reset();

    std::string all;
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
        all += ReadFile(entry.path());
        ++files;
    }
    EXPECT_EQ(files, 6);  // one per record, and the one opened after the last
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(all.find(" @ record " + std::to_string(i) + "\r\n"), std::string::npos) << i;
}

TEST(DebugLog, BacktraceOfEmptyTextStartsWithLineFeed)
{
    TempFolder dir;
    auto log = MakeLog(dir.Path(), false);
    Collector seen(*log);
    log->LogBacktrace("");
    log->LogBacktrace(L"where");
    ASSERT_EQ(seen.items.size(), 2u);
    EXPECT_EQ(seen.items[0].text.front(), L'\n');
    EXPECT_TRUE(seen.items[1].text.starts_with(L"where\n"));
    EXPECT_EQ(seen.items[1].level, -1);
}

TEST(DebugLog, TaggedRecordsJoinIdSubIdAndMessage)
{
    TempFolder dir;
    auto log = MakeLog(dir.Path(), false);
    Collector seen(*log);
    log->LogRecord(L"Kvs", L"7", L"stored");
    log->LogRecord(L"Kvs", nullptr, L"no sub-id");
    log->LogRecord(L"Kvs", L"7", std::wstring(3000, L'm').c_str());  // too long for the format: empty
    ASSERT_EQ(seen.items.size(), 3u);
    EXPECT_EQ(seen.items[0].text, L"ID=Kvs SUB_ID=7 MSG=stored");
    EXPECT_EQ(seen.items[1].text, L"ID=Kvs SUB_ID= MSG=no sub-id");
    EXPECT_EQ(seen.items[2].text, L"");
}
