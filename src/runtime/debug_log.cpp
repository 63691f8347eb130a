#include "common/debug_log.h"

#include "common/build_info.h"
#include "common/string_format.h"
#include "common/text_convert.h"
#include "runtime/debug_log_record.h"
#include "runtime/process_paths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr wchar_t kDefaultLogFolder[] = L"/var/log/";
// CR LF and 37 blanks: continuation lines start under the text of a record with both prefixes.
const std::wstring kFileLineBreak = L"\r\n" + std::wstring(37, L' ');

int64_t NowNanoseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint64_t CurrentMinute()
{
    return static_cast<uint64_t>(time(nullptr)) / 60;
}

uint32_t CurrentThreadId()
{
    return static_cast<uint32_t>(gettid());
}

void AppendDigits(std::wstring& out, int value, int width)
{
    wchar_t digits[12];
    int n = 0;
    unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
    do {
        digits[n++] = static_cast<wchar_t>(L'0' + v % 10);
        v /= 10;
    } while (v != 0 && n < 12);
    for (int i = n; i < width; ++i)
        out.push_back(L'0');
    while (n > 0)
        out.push_back(digits[--n]);
}

// Local date and time with milliseconds, with the given separators (date, between, time).
void AppendLocalTime(std::wstring& out, int64_t nanoseconds, wchar_t dateSep, wchar_t dateTimeSep,
                     wchar_t timeSep)
{
    const time_t seconds = static_cast<time_t>(nanoseconds / 1000000000);
    const int millis = static_cast<int>((nanoseconds / 1000000) % 1000);
    tm local{};
    localtime_r(&seconds, &local);
    AppendDigits(out, local.tm_year + 1900, 4);
    out.push_back(dateSep);
    AppendDigits(out, local.tm_mon + 1, 2);
    out.push_back(dateSep);
    AppendDigits(out, local.tm_mday, 2);
    out.push_back(dateTimeSep);
    AppendDigits(out, local.tm_hour, 2);
    out.push_back(timeSep);
    AppendDigits(out, local.tm_min, 2);
    out.push_back(timeSep);
    AppendDigits(out, local.tm_sec, 2);
    out.push_back(L'.');
    AppendDigits(out, millis, 3);
}

// A null text is written as an empty one rather than handed to the C library.
const wchar_t* OrEmpty(const wchar_t* text)
{
    return text ? text : L"";
}

void AppendThreadId(std::wstring& out, uint32_t id, bool upper)
{
    static constexpr wchar_t kLower[] = L"0123456789abcdef";
    static constexpr wchar_t kUpper[] = L"0123456789ABCDEF";
    const wchar_t* digits = upper ? kUpper : kLower;
    for (int shift = 28; shift >= 0; shift -= 4)
        out.push_back(digits[(id >> shift) & 0xF]);
}

// A minimal synchronous log: records are formatted, shown to the sniffers and written to the current
// log file on the caller's thread.
class CDebugLog final : public IDebugLog
{
public:
    CDebugLog(const CreateParameters& p, std::wstring appFolder, std::wstring settingsPath);
    ~CDebugLog() override;

    using IDebugLog::LogRecord;

    int SetLogLevel(int level) override { return _level.exchange(level); }
    int GetLogLevel() override { return _level.load(); }
    unsigned SetEntriesPerMinLimit(unsigned limit) override;
    unsigned GetEntriesPerMinLimit() override { return _limit.load(); }
    uint32_t GetMaxDaysAlive() override { return _maxDaysKeepAlive; }
    bool StackDumpInDebugEnabled() override { return _stackDumpInDebug; }
    std::wstring GetLogSettingsPath() override { return _settingsPath; }

    void LogRecord(std::string_view text) override { _LogRecord(text::UTF8_UTF16(text), -1); }
    void LogRecord(std::wstring_view text) override { _LogRecord(std::wstring(text), -1); }
    void LogRecord(std::wstring&& text) override { _LogRecord(std::move(text), -1); }
    void LogRecord(const wchar_t* id, const wchar_t* subId, const wchar_t* message) override
    {
        _LogRecord(
            wstring_format(L"ID=%ls SUB_ID=%ls MSG=%ls", OrEmpty(id), OrEmpty(subId), OrEmpty(message)), -1);
    }
    void LogRecord(std::string_view text, int level) override
    {
        if (_level.load() >= level)
            _LogRecord(text::UTF8_UTF16(text), level);
    }
    void LogRecord(std::wstring_view text, int level) override
    {
        if (_level.load() >= level)
            _LogRecord(std::wstring(text), level);
    }
    void LogRecord(std::wstring&& text, int level) override
    {
        if (_level.load() >= level)
            _LogRecord(std::move(text), level);
    }

    void LogBacktrace(const wchar_t* text) override
    {
        LogBacktrace(OrEmpty(text), std::wcslen(OrEmpty(text)));
    }
    void LogBacktrace(const wchar_t* text, size_t length) override;
    void LogBacktrace(const std::wstring& text) override { LogBacktrace(text.data(), text.size()); }
    void LogBacktrace(const char* text) override { LogBacktrace(text::UTF8_UTF16(text ? text : "")); }
    void LogBacktrace(const char* text, size_t length) override
    {
        LogBacktrace(text::UTF8_UTF16(std::string_view(text, length)));
    }
    void LogBacktrace(const std::string& text) override { LogBacktrace(text::UTF8_UTF16(text)); }

    void LogRecordDirect(const char* text) override
    {
        if (text)
            LogRecordDirect(text, std::strlen(text));
    }
    void LogRecordDirect(const char* text, size_t length) override;

    void SetSniffer(IDebugLogSniffer* sniffer) override;
    IDebugLogSniffer* GetSniffer() override;
    uint64_t AddCallbackSniffer(IDebugLogCallbackSniffer* sniffer) override;
    IDebugLogCallbackSniffer* GetCallbackSniffer(uint64_t id) override;
    void RemoveCallbackSniffer(uint64_t id) override;

    void AddLogOpenCallback(std::function<void()> callback) override;
    std::wstring ProceedToWriteNextLogFile() override;
    std::wstring GetCurrentLogFilePath() override;

private:
    void _LogRecord(std::wstring&& text, int level);
    void _DoLogRoutine(const LogItem& item);
    std::wstring _FormatRecord(const LogItem& item) const;
    std::string _FormatRecord(const char* text, size_t length) const;
    void _WriteLog(const std::wstring& text);
    void _DoWriteFile(const void* data, size_t length);
    void _FormatAndWriteLog(const std::wstring& line);
    std::wstring _SegmentPath() const;
    void _OpenLog();
    void _CloseLog();
    void _CheckSizeAndReopenLog();

    const std::wstring _appFolder;
    const std::wstring _settingsPath;
    std::wstring _name;
    std::wstring _folder;
    uint64_t _segmentSize;
    uint64_t _totalBytesLimit;
    uint32_t _maxDaysKeepAlive;
    bool _timeLogging;
    bool _threadIdLogging;
    bool _writeToDisk;
    bool _stackDumpInDebug;
    bool _checkSizeAfterWrite;
    std::function<std::wstring()> _openingText;
    std::function<std::wstring()> _closingText;

    std::atomic<int> _level;
    std::atomic<unsigned> _limit;
    int _minuteCount = 0;
    uint64_t _minuteWindowEnd;

    // Records are processed one at a time under this lock.
    std::mutex _queueMutex;
    std::wstring _currentPath;
    std::wstring _lastPath;  // survives the close, unlike the current path
    std::atomic<int> _fd{-1};
    std::atomic<uint64_t> _currentSize{0};
    bool _reopenRequest = false;
    bool _reopenInProgress = false;
    std::vector<std::function<void()>> _openCallbacks;

    std::mutex _snifferMutex;
    IDebugLogSniffer* _sniffer = nullptr;
    std::vector<std::pair<uint64_t, IDebugLogCallbackSniffer*>> _callbackSniffers;
    uint64_t _nextSnifferId = 0;
};

CDebugLog::CDebugLog(const CreateParameters& p, std::wstring appFolder, std::wstring settingsPath)
    : _appFolder(std::move(appFolder)), _settingsPath(std::move(settingsPath)), _name(p.name),
      _folder(p.folder), _segmentSize(p.segmentSize), _totalBytesLimit(p.totalBytesLimit),
      _maxDaysKeepAlive(p.maxDaysKeepAlive), _timeLogging(p.timeLogging), _threadIdLogging(p.threadIdLogging),
      _writeToDisk(p.writeToDisk), _stackDumpInDebug(p.stackDumpInDebug),
      _checkSizeAfterWrite(p.checkSizeAfterWrite), _openingText(p.openingText), _closingText(p.closingText),
      _level(p.loggingLevel), _limit(p.entriesPerMinute), _minuteWindowEnd(CurrentMinute() + 1)
{
    lineBreak = kFileLineBreak;
    if (p.onLogOpened)
        _openCallbacks.push_back(p.onLogOpened);
    if (_name.empty())
        _name = runtime_impl::ExecutableName();
    // A relative folder lives below the application folder; none means the application folder.
    while (!_folder.empty() && _folder.back() == L'/')
        _folder.pop_back();
    if (_folder.empty() || _folder == L".")
        _folder = _appFolder;
    else if (_folder.front() != L'/')
        _folder = _appFolder + L"/" + _folder;
    while (_folder.size() > 1 && _folder.back() == L'/')
        _folder.pop_back();
    if (_writeToDisk) {
        std::lock_guard lock(_queueMutex);
        _OpenLog();
    }
}

CDebugLog::~CDebugLog()
{
    if (_writeToDisk) {
        std::lock_guard lock(_queueMutex);
        _CloseLog();
    }
}

unsigned CDebugLog::SetEntriesPerMinLimit(unsigned limit)
{
    std::lock_guard lock(_queueMutex);
    const unsigned previous = _limit.exchange(limit);
    if (limit != 0) {
        _minuteCount = 0;
        _minuteWindowEnd = CurrentMinute() + 1;
    }
    return previous;
}

void CDebugLog::_LogRecord(std::wstring&& text, int level)
{
    LogItem item{NowNanoseconds(), CurrentThreadId(), std::move(text), level};
    std::lock_guard lock(_queueMutex);
    const unsigned limit = _limit.load();
    if (limit != 0) {
        const uint64_t minute = CurrentMinute();
        if (minute >= _minuteWindowEnd) {
            _minuteCount = 0;
            _minuteWindowEnd = minute + 1;
        }
        if (static_cast<unsigned>(_minuteCount) >= limit)
            return;
    }
    _DoLogRoutine(item);
    if (limit != 0)
        ++_minuteCount;
}

void CDebugLog::_DoLogRoutine(const LogItem& item)
{
    const std::wstring record = _FormatRecord(item);
    {
        std::lock_guard lock(_snifferMutex);
        if (_sniffer)
            _sniffer->OnLogRecord(record);
        for (const auto& [id, sniffer] : _callbackSniffers)
            sniffer->OnLogRecord(item);
    }
    if (!_writeToDisk)
        return;
    if (!_checkSizeAfterWrite)
        _CheckSizeAndReopenLog();
    _WriteLog(record);
    if (_checkSizeAfterWrite)
        _CheckSizeAndReopenLog();
}

std::wstring CDebugLog::_FormatRecord(const LogItem& item) const
{
    return DbgLogFormatRecord(item, _timeLogging, _threadIdLogging);
}

std::string CDebugLog::_FormatRecord(const char* text, size_t length) const
{
    std::wstring prefix;
    if (_timeLogging) {
        AppendLocalTime(prefix, NowNanoseconds(), L'/', L' ', L':');
        prefix += L" @ ";
    }
    if (_threadIdLogging) {
        AppendThreadId(prefix, CurrentThreadId(), true);
        prefix += L" @ ";
    }
    std::string out;
    out.reserve(length > 800 ? length + 200 : 1000);
    out = text::UTF16_UTF8(prefix);
    out.append(text, length);
    out += "\r\n";
    return out;
}

void CDebugLog::_WriteLog(const std::wstring& text)
{
    const std::string bytes = text::UTF16_UTF8(text);
    _DoWriteFile(bytes.data(), bytes.size());
}

void CDebugLog::_DoWriteFile(const void* data, size_t length)
{
    const int fd = _fd.load();
    if (fd < 0)
        return;
    const auto* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(fd, p + done, length - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        done += static_cast<size_t>(n);
    }
    _currentSize += done;
}

void CDebugLog::_FormatAndWriteLog(const std::wstring& line)
{
    const std::string utf8 = text::UTF16_UTF8(line);
    const std::string record = _FormatRecord(utf8.data(), utf8.size());
    _DoWriteFile(record.data(), record.size());
}

std::wstring CDebugLog::_SegmentPath() const
{
    std::wstring path;
    if (!_folder.empty())
        path = _folder + L"/";
    path += _name;
    if (_segmentSize != 0) {
        path += L"-";
        AppendLocalTime(path, NowNanoseconds(), L'-', L' ', L'_');
    }
    path += L".log";
    return path;
}

void CDebugLog::_OpenLog()
{
    std::wstring path = _SegmentPath();
    // Segments are truncated when opened: a second rotation within the same millisecond would wipe
    // the segment just closed, so wait for the next millisecond's name.
    for (int attempt = 0; _segmentSize != 0 && path == _lastPath && attempt < 10; ++attempt) {
        const timespec pause{0, 200000};
        nanosleep(&pause, nullptr);
        path = _SegmentPath();
    }
    _currentPath = path;
    _lastPath = path;

    // A segment is always a fresh file; the single unsegmented file grows across runs.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (_segmentSize != 0 ? O_TRUNC : O_APPEND);
    const int fd = open(text::UTF16_UTF8(path).c_str(), flags, 0644);
    if (fd < 0)
        return;
    const off_t end = lseek(fd, 0, SEEK_END);
    _currentSize = end > 0 ? static_cast<uint64_t>(end) : 0;
    _fd = fd;

    _FormatAndWriteLog(L"------------------------<<< BUILD VER >>>------------------------");
    _FormatAndWriteLog(runtime_impl::ExecutableName() + L" " + text::UTF8_UTF16(build::kVersion) + L" " +
                       text::UTF8_UTF16(build::kBuildDate) + L" linux-x86_64 g++ " +
                       text::UTF8_UTF16(__VERSION__));
    _FormatAndWriteLog(L"-----------------------<<< COMMIT HASH >>>-----------------------");
    _FormatAndWriteLog(text::UTF8_UTF16(build::kCommit));
    _FormatAndWriteLog(L"----------------------<<< LOG PARAMETERS >>>---------------------");
    auto parameter = [this](const wchar_t* label, const std::wstring& value) {
        std::wstring line = label + value;
        if (line.size() > 511)
            line.resize(511);
        _FormatAndWriteLog(line);
    };
    parameter(L"App Folder Path : ", _appFolder);
    parameter(L"Log Folder Path : ", _folder);
    parameter(L"Debug Log Name  : ", _name);
    parameter(L"Logger severity level      : ", std::to_wstring(_level.load()));
    parameter(L"Max days to keep files     : ", std::to_wstring(_maxDaysKeepAlive));
    parameter(L"Max total bytes in files   : ", std::to_wstring(_totalBytesLimit));
    parameter(L"Max bytes per log file     : ", std::to_wstring(_segmentSize));
    parameter(L"Max log records per minute : ", std::to_wstring(_limit.load()));
    _FormatAndWriteLog(L"------------------------<<< BEGIN LOG >>>------------------------");
    if (_openingText) {
        const std::wstring opening = _openingText();
        if (!opening.empty())
            _FormatAndWriteLog(opening);
    }
    for (const auto& callback : _openCallbacks)
        callback();
}

void CDebugLog::_CloseLog()
{
    const int fd = _fd.load();
    if (fd < 0)
        return;
    if (_closingText)
        _FormatAndWriteLog(_closingText());
    _FormatAndWriteLog(L"-------------------------<<< END LOG >>>-------------------------");
    _fd = -1;
    fsync(fd);
    close(fd);
    _currentPath.clear();
}

void CDebugLog::_CheckSizeAndReopenLog()
{
    if (_reopenInProgress)
        return;
    if (!((_segmentSize != 0 && _currentSize.load() > _segmentSize) || _reopenRequest))
        return;
    _reopenInProgress = true;
    _CloseLog();
    _OpenLog();
    _reopenRequest = false;
    _reopenInProgress = false;
}

void CDebugLog::LogBacktrace(const wchar_t* text, size_t length)
{
    std::wstring full(text, length);
    void* frames[256];
    const int count = backtrace(frames, 256);
    char** symbols = backtrace_symbols(frames, count);
    for (int i = 0; i < count; ++i) {
        full += L'\n';
        if (symbols)
            full += text::UTF8_UTF16(symbols[i]);
    }
    std::free(symbols);
    LogItem item{NowNanoseconds(), CurrentThreadId(), std::move(full), -1};
    std::lock_guard lock(_queueMutex);
    _DoLogRoutine(item);
}

void CDebugLog::LogRecordDirect(const char* text, size_t length)
{
    if (_fd.load() < 0)
        return;
    const std::string record = _FormatRecord(text, length);
    _DoWriteFile(record.data(), record.size());
}

void CDebugLog::SetSniffer(IDebugLogSniffer* sniffer)
{
    std::lock_guard lock(_snifferMutex);
    _sniffer = sniffer;
}

IDebugLogSniffer* CDebugLog::GetSniffer()
{
    std::lock_guard lock(_snifferMutex);
    return _sniffer;
}

uint64_t CDebugLog::AddCallbackSniffer(IDebugLogCallbackSniffer* sniffer)
{
    std::lock_guard lock(_snifferMutex);
    const uint64_t id = _nextSnifferId++;
    _callbackSniffers.emplace_back(id, sniffer);
    return id;
}

IDebugLogCallbackSniffer* CDebugLog::GetCallbackSniffer(uint64_t id)
{
    std::lock_guard lock(_snifferMutex);
    for (const auto& [sid, sniffer] : _callbackSniffers) {
        if (sid == id)
            return sniffer;
    }
    return nullptr;
}

void CDebugLog::RemoveCallbackSniffer(uint64_t id)
{
    std::lock_guard lock(_snifferMutex);
    std::erase_if(_callbackSniffers, [id](const auto& entry) { return entry.first == id; });
}

void CDebugLog::AddLogOpenCallback(std::function<void()> callback)
{
    std::lock_guard lock(_queueMutex);
    _openCallbacks.push_back(std::move(callback));
}

std::wstring CDebugLog::ProceedToWriteNextLogFile()
{
    std::lock_guard lock(_queueMutex);
    if (_writeToDisk)
        _reopenRequest = true;
    return _currentPath;
}

std::wstring CDebugLog::GetCurrentLogFilePath()
{
    std::lock_guard lock(_queueMutex);
    return _currentPath;
}

}  // namespace

std::wstring DbgLogFormatRecord(const IDebugLog::LogItem& item, bool timeLogging, bool threadIdLogging)
{
    std::wstring out;
    out.reserve(item.text.size() + 40);
    if (timeLogging) {
        AppendLocalTime(out, item.time, L'/', L' ', L':');
        out += L" @ ";
    }
    if (threadIdLogging) {
        AppendThreadId(out, item.threadId, false);
        out += L" @ ";
    }
    out += item.text;
    out += L"\r\n";
    return out;
}

std::shared_ptr<IDebugLog> IDebugLog::Create(const wchar_t* name, const wchar_t* folder)
{
    // Until the settings file is read, the process log runs with its default settings.
    CreateParameters p;
    const std::wstring appFolder = folder ? std::wstring(folder) : runtime_impl::ExecutableFolder();
    p.name = name && *name ? std::wstring(name) : runtime_impl::ExecutableName();
    p.folder = std::wstring(kDefaultLogFolder) + p.name + L".logs";
    // One level only; the folder may exist already, and a failure shows when the file cannot be opened.
    mkdir(text::UTF16_UTF8(p.folder).c_str(), 0755);
    p.synchronous = true;
    const std::wstring settingsPath = appFolder + L"/" + p.name + L".log_settings.json";
    return std::make_shared<CDebugLog>(p, appFolder, settingsPath);
}

std::shared_ptr<IDebugLog> IDebugLog::Create(const CreateParameters& parameters, const wchar_t* folder)
{
    const std::wstring appFolder = folder ? std::wstring(folder) : runtime_impl::ExecutableFolder();
    CreateParameters p = parameters;
    if (p.name.empty())
        p.name = runtime_impl::ExecutableName();
    const std::wstring settingsPath = appFolder + L"/" + p.name + L".log_settings.json";
    return std::make_shared<CDebugLog>(p, appFolder, settingsPath);
}
