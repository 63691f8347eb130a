#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class IDebugLogSniffer;
class IDebugLogCallbackSniffer;

enum class LogStreamState : int32_t
{
    NotSet = 0,
    Off = 1,
    On = 2,
};

// The process log and every secondary log. Components reach the process log through an Environment
// handle; they never get it passed in. Leveled records pass when the log's level is at least theirs;
// plain records always pass.
class IDebugLog
{
public:
    struct LogItem
    {
        int64_t time = 0;  // nanoseconds since 1970-01-01 UTC
        uint32_t threadId = 0;
        std::wstring text;
        int32_t level = -1;  // -1 for plain records
    };

    struct LogStatesData
    {
        std::wstring id;
        bool enabled = false;
    };

    // Explicit set-up of a log that reads no settings file.
    struct CreateParameters
    {
        std::wstring folder;  // the log folder itself
        std::wstring name;
        uint64_t segmentSize = 1048576;
        uint64_t totalBytesLimit = 31457280;
        uint32_t maxDaysKeepAlive = 30;
        int32_t loggingLevel = 2;
        bool timeLogging = true;
        bool threadIdLogging = true;
        bool useFilesFilter = true;
        uint32_t entriesPerMinute = 10000;
        bool writeToDisk = true;
        bool stackDumpInDebug = false;
        std::function<void()> onLogOpened;
        std::function<std::wstring()> openingText;
        std::function<std::wstring()> closingText;
        bool synchronous = false;
        bool checkSizeAfterWrite = true;
        // How often a running log holds its folder to the limits besides each file switch.
        uint32_t folderCheckSeconds = 60;
    };

    virtual ~IDebugLog() = default;

    virtual int SetLogLevel(int level) = 0;
    virtual int GetLogLevel() = 0;
    virtual unsigned SetEntriesPerMinLimit(unsigned limit) = 0;
    virtual unsigned GetEntriesPerMinLimit() = 0;
    virtual uint32_t GetMaxDaysAlive() = 0;
    virtual bool IsLogEnabled(const std::wstring& id);
    virtual LogStreamState GetLogStreamState(const std::wstring& id);
    virtual void EnumerateLogStreamIds(const std::function<void(const std::wstring&)>& fn);
    virtual bool SetLogEnabled(const std::wstring& id, bool enabled);
    virtual bool StackDumpInDebugEnabled();
    virtual std::wstring GetLogSettingsPath() = 0;

    virtual void LogRecord(std::string_view text) = 0;
    virtual void LogRecord(std::wstring_view text) = 0;
    virtual void LogRecord(std::wstring&& text) = 0;
    virtual void LogRecord(const wchar_t* id, const wchar_t* subId, const wchar_t* message) = 0;
    virtual void LogRecord(std::string_view text, int level) = 0;
    virtual void LogRecord(std::wstring_view text, int level) = 0;
    virtual void LogRecord(std::wstring&& text, int level) = 0;

    virtual void LogBacktrace(const wchar_t* text) = 0;
    virtual void LogBacktrace(const wchar_t* text, size_t length) = 0;
    virtual void LogBacktrace(const std::wstring& text) = 0;
    virtual void LogBacktrace(const char* text) = 0;
    virtual void LogBacktrace(const char* text, size_t length) = 0;
    virtual void LogBacktrace(const std::string& text) = 0;

    virtual void LogRecordDirect(const char* text) = 0;
    virtual void LogRecordDirect(const char* text, size_t length) = 0;

    virtual void SetSniffer(IDebugLogSniffer* sniffer) = 0;
    virtual IDebugLogSniffer* GetSniffer() = 0;
    virtual uint64_t AddCallbackSniffer(IDebugLogCallbackSniffer* sniffer) = 0;
    virtual IDebugLogCallbackSniffer* GetCallbackSniffer(uint64_t id) = 0;
    virtual void RemoveCallbackSniffer(uint64_t id) = 0;

    virtual void AddLogOpenCallback(std::function<void()> callback);
    virtual std::wstring ProceedToWriteNextLogFile();
    virtual std::wstring GetCurrentLogFilePath();

    // A literal would otherwise match both the view and the moved-string forms.
    void LogRecord(const wchar_t* text) { LogRecord(std::wstring_view(text)); }
    void LogRecord(const char* text) { LogRecord(std::string_view(text)); }
    void LogRecord(const wchar_t* text, int level) { LogRecord(std::wstring_view(text), level); }
    void LogRecord(const char* text, int level) { LogRecord(std::string_view(text), level); }

    // Either argument may be null: the name defaults to the executable's file name, the application
    // folder to the executable's folder.
    static std::shared_ptr<IDebugLog> Create(const wchar_t* name, const wchar_t* folder);
    static std::shared_ptr<IDebugLog> Create(const CreateParameters& parameters, const wchar_t* folder);

    // Joins the lines of a multi-line record so that continuation lines line up under the text.
    std::wstring lineBreak = L"\r\n";
};

// Receives every accepted record as formatted text (prefixes and CR LF included).
class IDebugLogSniffer
{
public:
    virtual ~IDebugLogSniffer() = default;
    virtual void OnLogRecord(const std::wstring& record) = 0;
};

// Receives every accepted record as its item. Runs on the writing thread under the log's sniffer lock:
// it must not add or remove sniffers of the same log.
class IDebugLogCallbackSniffer
{
public:
    virtual ~IDebugLogCallbackSniffer() = default;
    virtual void OnLogRecord(const IDebugLog::LogItem& item) = 0;
};

// Copies every record to standard output while LogToConsole is set.
class LogToConsoleSniffer : public IDebugLogSniffer
{
public:
    void OnLogRecord(const std::wstring& record) override;

    static inline bool LogToConsole = true;
};

class LogToCallbackSniffer : public IDebugLogCallbackSniffer
{
public:
    explicit LogToCallbackSniffer(const std::function<void(const IDebugLog::LogItem&)>& fn) : _fn(fn) {}
    void OnLogRecord(const IDebugLog::LogItem& item) override { _fn(item); }

private:
    std::function<void(const IDebugLog::LogItem&)> _fn;
};
