/*
 * Checks how a log takes its settings from a JSON file in the application folder, and what it does
 * when the file, a key or a value is missing or unusable. A test puts the settings text in place,
 * creates the log over it and looks at the getters, stream states, record prefixes or file paths.
 * The text has to be there before the log is created. Where records or the current file path
 * matter on an asynchronous log, a Collector's Items call first waits for the writer to catch up.
 */
#include "common/debug_log.h"
#include "common/text/text_convert.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace testing_support;

// The JSON writer escapes every solidus.
constexpr char kDefaultSettings[] =
    "{\"EntriesPerMinute\":10000,\"LogFolderPath\":\"\\/var\\/log\\/\",\"LogSegmentSize\":1048576,"
    "\"LogStates\":[{\"TestLogStreamId\":false}],\"LoggingLevel\":2,\"MaxDaysKeepAlive\":30,"
    "\"ThreadIdLogging\":true,\"TimeLogging\":true,\"TotalBytesLimit\":31457280,\"UseFilesFilter\":true,"
    "\"WriteToDisk\":true}";

// A settings-file log named "unit" in a temporary application folder; its files go below that folder
// unless the settings say otherwise.
struct SettingsLog
{
    explicit SettingsLog(const std::string& settings, const wchar_t* name = L"unit")
    {
        // With no text given no file is made, and the log meets a folder without settings.
        if (!settings.empty())
            WriteFile(dir.Path() / (text::UTF16_UTF8(name) + ".log_settings.json"), settings);
        log = IDebugLog::Create(name, dir.Wide().c_str());
    }

    // Declared before the log, so it is destroyed after it and the folder outlives the fixture's
    // hold on the log.
    TempFolder dir;
    std::shared_ptr<IDebugLog> log;
};

// A full settings text with the log folder kept below the temporary folder.
std::string With(const std::string& members)
{
    // For example, the member "LoggingLevel":5 gives {"LogFolderPath":"logs","LoggingLevel":5}.
    // Without the folder key the log would fall back to /var/log, outside the temporary folder.
    return "{\"LogFolderPath\":\"logs\"" + (members.empty() ? std::string() : "," + members) + "}";
}

}  // namespace

TEST(LogSettings, MissingFileIsWrittenWithTheDefaults)
{
    SettingsLog s("");
    const std::string path = (s.dir.Path() / "unit.log_settings.json").string();
    EXPECT_EQ(s.log->GetLogSettingsPath(), s.dir.Wide() + L"/unit.log_settings.json");
    EXPECT_EQ(ReadFile(path), kDefaultSettings);
    EXPECT_EQ(s.log->GetLogLevel(), 2);
    EXPECT_EQ(s.log->GetEntriesPerMinLimit(), 10000u);
    EXPECT_EQ(s.log->GetMaxDaysAlive(), 30u);
    // This key is not among those written to the default file, yet it is read when present and is
    // off otherwise.
    EXPECT_FALSE(s.log->StackDumpInDebugEnabled());
    EXPECT_EQ(s.log->GetLogStreamState(L"TestLogStreamId"), LogStreamState::Off);
    // The defaults put the files under /var/log/<name>.logs.
    Collector(*s.log).Items();
    EXPECT_EQ(s.log->GetCurrentLogFilePath().rfind(L"/var/log/unit.logs/unit-", 0), 0u);
    // The log is released before its folder goes. That folder lies outside the temporary one, so
    // nothing else would remove it.
    s.log.reset();
    stdfs::remove_all("/var/log/unit.logs");
}

TEST(LogSettings, EachKeyFallsBackToItsDefaultAlone)
{
    // A number must have integer form and fit its type: 5.0 and "5" are refused, and so are
    // 2147483648 for the signed level and 4294967296 for the unsigned limit, each one past the
    // largest value. 4294967295 still fits the days. The stack dump switch takes the number 1 as
    // true, but a string leaves its default.
    const struct
    {
        const char* members;
        int level;
        unsigned perMinute;
        uint32_t days;
        bool stackDump;
    } cases[] = {
        {"\"LoggingLevel\":5", 5, 10000, 30, false},
        {"\"LoggingLevel\":\"5\"", 2, 10000, 30, false},
        {"\"LoggingLevel\":5.0", 2, 10000, 30, false},
        {"\"LoggingLevel\":-3", -3, 10000, 30, false},
        {"\"LoggingLevel\":2147483648", 2, 10000, 30, false},
        {"\"MaxDaysKeepAlive\":-1", 2, 10000, 30, false},
        {"\"MaxDaysKeepAlive\":4294967295", 2, 10000, 4294967295u, false},
        {"\"EntriesPerMinute\":4294967296", 2, 10000, 30, false},
        {"\"EntriesPerMinute\":0", 2, 0, 30, false},
        {"\"StackDumpInDebug\":1,\"LoggingLevel\":null", 2, 10000, 30, true},
        {"\"StackDumpInDebug\":\"yes\"", 2, 10000, 30, false},
    };
    // All four getters are checked for every case, so a refused value that disturbed a
    // neighbouring key would show up.
    for (const auto& c : cases) {
        SettingsLog s(With(c.members));
        EXPECT_EQ(s.log->GetLogLevel(), c.level) << c.members;
        EXPECT_EQ(s.log->GetEntriesPerMinLimit(), c.perMinute) << c.members;
        EXPECT_EQ(s.log->GetMaxDaysAlive(), c.days) << c.members;
        EXPECT_EQ(s.log->StackDumpInDebugEnabled(), c.stackDump) << c.members;
    }
}

TEST(LogSettings, PrefixSwitchesAcceptLiteralsAndNumbers)
{
    // Both prefixes are on by default. Null, 0 and 0.0 switch one off, while the string "off" is
    // no switch value and leaves the time on. Null differs here from the numeric level, where it
    // means the default.
    const struct
    {
        const char* members;
        const char* expected;  // the record text with its prefixes, '#' for a digit
    } cases[] = {
        {"\"TimeLogging\":null,\"ThreadIdLogging\":false", "r\r\n"},
        {"\"TimeLogging\":\"off\",\"ThreadIdLogging\":0", "####/##/## ##:##:##.### @ r\r\n"},
        {"\"TimeLogging\":0.0,\"ThreadIdLogging\":true", "T @ r\r\n"},
    };
    for (const auto& c : cases) {
        SettingsLog s(With(c.members));
        struct TextSniffer : IDebugLogSniffer
        {
            void OnLogRecord(const std::wstring& record) override
            {
                records.push_back(text::UTF16_UTF8(record));
            }
            std::vector<std::string> records;
        } sniffer;
        // Attached before the record is written, otherwise the record could pass unseen.
        s.log->SetSniffer(&sniffer);
        s.log->LogRecord(L"r");
        Collector(*s.log).Items();
        // The sniffer is a local declared after the log's owner and so dies first; the log must
        // not keep a pointer to it.
        s.log->SetSniffer(nullptr);
        ASSERT_FALSE(sniffer.records.empty());
        std::string shape = c.expected;
        // The thread id differs from run to run, so its 8 characters are copied from the record
        // itself; the check then covers what follows them.
        if (shape.starts_with("T @ "))
            shape = sniffer.records[0].substr(0, 8) + shape.substr(1);
        EXPECT_TRUE(HasShape(sniffer.records[0], shape)) << c.members << ": " << sniffer.records[0];
    }
}

TEST(LogSettings, RelativeFolderLiesBelowTheApplicationFolder)
{
    for (const char* folder : {"logs", "logs/", "./logs/../logs"}) {
        // With a segment size of 0 the file is plain "unit.log", with no date in its name, so the
        // whole path can be compared. All three spellings of the folder must come out as the same
        // path.
        SettingsLog s(std::string("{\"LogFolderPath\":\"") + folder + "\",\"LogSegmentSize\":0}");
        s.log->LogRecord(L"r");
        Collector(*s.log).Items();
        EXPECT_EQ(s.log->GetCurrentLogFilePath(), s.dir.Wide() + L"/logs/unit.logs/unit.log") << folder;
    }
}

TEST(LogSettings, UnusableFilesKeepTheDefaults)
{
    // Invalid JSON and a non-object: every key takes its default, the folder under /var/log.
    for (const char* text : {"{\"LoggingLevel\":", "[1,2]"}) {
        // The log has a name of its own here, so the folder removed after the loop is not shared
        // with the tests that use "unit".
        SettingsLog s(text, L"unit-bad");
        EXPECT_EQ(s.log->GetLogLevel(), 2) << text;
        EXPECT_EQ(ReadFile(s.dir.Path() / "unit-bad.log_settings.json"), text);  // never rewritten
        Collector(*s.log).Items();
        EXPECT_EQ(s.log->GetCurrentLogFilePath().rfind(L"/var/log/unit-bad.logs/", 0), 0u);
    }
    stdfs::remove_all("/var/log/unit-bad.logs");

    // An empty file: no log folder, so the file would go to the current directory; keep it off disk.
    SettingsLog empty("", L"unit-empty");
    // The fixture's log was created before this write; the log made on the next line is the one
    // that reads the new content.
    WriteFile(empty.dir.Path() / "unit-empty.log_settings.json", "");
    auto log = IDebugLog::Create(L"unit-empty", empty.dir.Wide().c_str());
    EXPECT_EQ(log->GetLogLevel(), 2);
    EXPECT_EQ(ReadFile(empty.dir.Path() / "unit-empty.log_settings.json"), "");
    log->LogRecord(L"r");
    Collector(*log).Items();
    const std::wstring path = log->GetCurrentLogFilePath();
    // The path begins directly with the file name, 11 characters up to the dash, so it is relative
    // to the current directory.
    EXPECT_EQ(path.substr(0, 11), L"unit-empty-");
    // Both logs are let go before their files are deleted: one file in the current directory, and
    // the fixture log's folder under /var/log.
    log.reset();
    empty.log.reset();
    stdfs::remove(text::UTF16_UTF8(path));
    stdfs::remove_all("/var/log/unit-empty.logs");
}

TEST(LogSettings, StreamSwitchesAreReadInOrder)
{
    // An element counts when it is an object with a single member: neither "a" nor "b" is listed,
    // and the bare 7 is skipped without ending the read. True and 1 switch a stream on; 0, null
    // and a string list it as off. The ids come out sorted, not in file order, and TestLogStreamId
    // is there although this text does not name it.
    SettingsLog s(With("\"LogStates\":[{\"UsageCounters-Stat\":true},{\"a\":true,\"b\":true},7,{\"\":true},"
                       "{\"zero\":0},{\"null\":null},{\"text\":\"on\"},{\"one\":1},{\"zero\":true}]"));
    // The enumeration may ask the log about each id it hands out.
    std::vector<std::wstring> ids;
    s.log->EnumerateLogStreamIds(
        [&](const std::wstring& id) { ids.push_back(id + (s.log->IsLogEnabled(id) ? L" on" : L" off")); });
    // For "zero" a later element wins.
    EXPECT_EQ(ids, (std::vector<std::wstring>{L"TestLogStreamId off", L"UsageCounters-Stat on", L"null off",
                                              L"one on", L"text off", L"zero on"}));
    EXPECT_EQ(s.log->GetLogStreamState(L"absent"), LogStreamState::NotSet);
    // Setting an id the file never named makes it known: it was NotSet just above and reads Off
    // after these two calls.
    EXPECT_FALSE(s.log->SetLogEnabled(L"absent", true));
    EXPECT_TRUE(s.log->SetLogEnabled(L"absent", false));
    EXPECT_EQ(s.log->GetLogStreamState(L"absent"), LogStreamState::Off);
}

TEST(LogSettings, OnlyTheFirstQueryOfAStreamIsLogged)
{
    SettingsLog s(With("\"LogStates\":[{\"on\":true}]"));
    // Attached before the first query, because the queries themselves write the records compared
    // below.
    Collector seen(*s.log);
    s.log->IsLogEnabled(L"on");
    s.log->IsLogEnabled(L"on");
    s.log->GetLogStreamState(L"on");
    // Both query methods share one memory of the ids asked about: this call logs "missing", so
    // IsLogEnabled on the next line stays silent.
    s.log->GetLogStreamState(L"missing");
    s.log->IsLogEnabled(L"missing");
    s.log->GetLogStreamState(L"off");
    // Setting a state writes no record and does not count as a query, so the first query of
    // "later" is still logged, and as found.
    s.log->SetLogEnabled(L"later", false);
    s.log->GetLogStreamState(L"later");
    EXPECT_EQ(
        seen.Texts(),
        (std::vector<std::wstring>{
            L"IsLogEnabled() check for log-id = \"on\"; logging is ON",
            L"GetLogStreamState() check for log-id = \"missing\"; not found in log_settings; logging is not "
            L"set",
            L"GetLogStreamState() check for log-id = \"off\"; not found in log_settings; logging is not set",
            L"GetLogStreamState() check for log-id = \"later\"; found in log_settings; logging is OFF",
        }));
}

TEST(LogSettings, RecordLogWithoutNameOrFolderUsesTheExecutable)
{
    IDebugLog::CreateParameters p;
    // Only the settings path is of interest, so this log is kept from creating a file.
    p.writeToDisk = false;
    auto log = IDebugLog::Create(p, nullptr);
    const std::wstring path = log->GetLogSettingsPath();
    EXPECT_TRUE(path.ends_with(L"/quillon_runtime_tests.log_settings.json")) << text::UTF16_UTF8(path);

    TempFolder dir;
    IDebugLog::CreateParameters q;
    q.name = L"rec";
    // A synchronous log has its file path ready once Create returns, so no collector is needed to
    // wait for a writer.
    q.synchronous = true;
    auto inAppFolder = IDebugLog::Create(q, dir.Wide().c_str());
    const std::wstring file = inAppFolder->GetCurrentLogFilePath();
    // Without a folder parameter the file lies directly in the application folder, with no
    // "rec.logs" level in between as the settings-file logs have.
    EXPECT_EQ(file.rfind(dir.Wide() + L"/rec-", 0), 0u) << text::UTF16_UTF8(file);
}
