#include "common/debug_log.h"
#include "common/text_convert.h"
#include "runtime/debug_log_record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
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
    EXPECT_TRUE(
        std::regex_match(text::UTF16_UTF8(full),
                         std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.000 @ 0000001f @ hello\r\n)")))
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
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                                 std::regex(R"(unit-\d{4}-\d{2}-\d{2} \d{2}_\d{2}_\d{2}\.\d{3}\.log)")))
        << path;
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
