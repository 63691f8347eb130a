/*
 * Collects text records from the program's threads, formats them and writes them to files that are
 * switched by size and thinned out by a clean-up pass. Normally a record that passes the level and
 * the per-minute quota is queued, and one writer thread hands it to the sniffers, writes it and
 * then considers switching files. A synchronous log does the same work on the caller's thread,
 * with the queue mutex held. Direct records skip level, quota, queue and sniffers and go straight
 * to the open descriptor. Destruction lets the writer empty the queue and close the file, then
 * waits for any running clean-up.
 */
#include "common/debug_log.h"

#include "common/fs/file_system.h"
#include "common/fs/module_name.h"
#include "common/fs/paths.h"
#include "common/json/json_value.h"
#include "common/text/string_format.h"
#include "common/text/text_convert.h"
#include "common/threads/thread.h"
#include "common/time/time_value.h"
#include "runtime/build_constants.h"
#include "runtime/debug_log_record.h"
#include "runtime/log_cleanup.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <execinfo.h>
#include <fcntl.h>
#include <limits>
#include <map>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Only the parent: a log named "svc" gets its own folder below it, /var/log/svc.logs.
constexpr wchar_t kDefaultLogFolder[] = L"/var/log/";
constexpr wchar_t kSettingsSuffix[] = L".log_settings.json";
// CR LF and 37 blanks: continuation lines start under the text of a record with both prefixes. A constant,
// not a string built at start-up: a log may be made while other files' globals are being built.
constexpr wchar_t kFileLineBreak[] = L"\r\n                                     ";
// The 37 blanks match the prefixes of DbgLogFormatRecord: 23 characters of date and time, 3 for "
// @ ", 8 for the thread id and 3 for the second " @ ". The last 1 is the terminating null. A
// change to either prefix has to change this width too.
static_assert(sizeof(kFileLineBreak) / sizeof(wchar_t) == 2 + 37 + 1);

// Whole minutes since the epoch by the wall clock, so quota windows turn over on minute
// boundaries: second 125 belongs to minute 2.
uint64_t CurrentMinute()
{
    return static_cast<uint64_t>(time(nullptr)) / 60;
}

// Pads with zeros on the left but never cuts a longer value: 7 at width 3 gives "007", 1234 at
// width 2 gives "1234". A negative value is written as zero.
void AppendDigits(std::wstring& out, int value, int width)
{
    // Digits are collected lowest first and then emptied backwards. A 32-bit value has at most ten
    // of them, so twelve places are enough.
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
    // Nanoseconds to whole milliseconds, then the part below one second: 5042000000 becomes 5042
    // and then 42, written as "042".
    const int millis = static_cast<int>((nanoseconds / 1000000) % 1000);
    // Records come many to a second; the breakdown of the last second is kept per thread.
    thread_local time_t cachedSeconds = -1;
    thread_local tm cachedLocal{};
    if (seconds != cachedSeconds) {
        // The reentrant form fills this thread's own structure, so threads that log at the same
        // moment do not overwrite each other's breakdown.
        localtime_r(&seconds, &cachedLocal);
        cachedSeconds = seconds;
    }
    const tm& local = cachedLocal;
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
    // A time before the epoch leaves a negative remainder, which is written as 000.
    AppendDigits(out, millis < 0 ? 0 : millis, 3);
}

// A null text is written as an empty one rather than handed to the C library.
const wchar_t* OrEmpty(const wchar_t* text)
{
    return text ? text : L"";
}

// Eight hexadecimal digits at fixed width, highest four bits first: 0x1A2B gives "00001a2b". The
// fixed width keeps the text of records aligned. Queued records use the lower-case form and direct
// records the upper-case one, which tells them apart in a file.
void AppendThreadId(std::wstring& out, uint32_t id, bool upper)
{
    static constexpr wchar_t kLower[] = L"0123456789abcdef";
    static constexpr wchar_t kUpper[] = L"0123456789ABCDEF";
    const wchar_t* digits = upper ? kUpper : kLower;
    for (int shift = 28; shift >= 0; shift -= 4)
        out.push_back(digits[(id >> shift) & 0xF]);
}

std::wstring ExecutableFolder()
{
    return fs::GetFileParentPathW(fs::GetRunningModuleNameW(true, true));
}

std::wstring ExecutableFileName()
{
    return fs::GetRunningModuleNameW(false, true);
}

// Boolean settings take true/false (null is false) and numbers (non-zero is true).
bool ReadBool(const JSON::Value& settings, const wchar_t* key, bool fallback)
{
    // Settings that are not an object, and keys that are not there, both give the fallback, so
    // callers need not check either.
    const JSON::Value* v = settings.Type() == JSON::ObjectType_t::Object ? settings.Find(key) : nullptr;
    if (!v)
        return fallback;
    switch (v->Type()) {
    case JSON::ObjectType_t::Literal:
    case JSON::ObjectType_t::Integer:
    case JSON::ObjectType_t::Double:
        return static_cast<bool>(*v);
    default:
        return fallback;
    }
}

// Integer settings accept only integers within [min, max].
int64_t ReadInteger(const JSON::Value& settings, const wchar_t* key, int64_t min, int64_t max,
                    int64_t fallback)
{
    const JSON::Value* v = settings.Type() == JSON::ObjectType_t::Object ? settings.Find(key) : nullptr;
    if (!v || v->Type() != JSON::ObjectType_t::Integer)
        return fallback;
    const int64_t value = static_cast<long>(*v);
    // A value out of range is replaced by the fallback, not moved to the nearest bound: -1 for
    // MaxDaysKeepAlive gives 30, not 0.
    return value < min || value > max ? fallback : value;
}

// The two 64-bit sizes take any integer; a negative one wraps to its unsigned value.
uint64_t ReadUnsigned64(const JSON::Value& settings, const wchar_t* key, uint64_t fallback)
{
    const JSON::Value* v = settings.Type() == JSON::ObjectType_t::Object ? settings.Find(key) : nullptr;
    if (!v || v->Type() != JSON::ObjectType_t::Integer)
        return fallback;
    // So -1 becomes 18446744073709551615, which as a size limit is one that no file reaches.
    return static_cast<uint64_t>(static_cast<long>(*v));
}

// Narrower than ReadBool: only the literal true and a non-zero integer switch a stream on. Other
// types, doubles included, switch it off.
bool SwitchValue(const JSON::Value& v)
{
    if (v.Type() == JSON::ObjectType_t::Literal)
        return v.Literal() == JSON::LiteralValue_t::True;
    if (v.Type() == JSON::ObjectType_t::Integer)
        return static_cast<long>(v) != 0;
    return false;
}

class CDebugLog;

// The logs whose writer thread runs. A log that is never destroyed (the process log of an environment
// that is never finalised) would lose what its queue holds when the process exits, so every live log is
// drained then. The list is never destroyed: it is still used while the program's globals go away.
struct LiveLogs
{
    // Held for the whole drain at exit, so a log being destroyed on another thread waits here
    // before its memory goes away.
    std::mutex mutex;
    // Plain pointers without ownership. A log enters itself once its writer has started and takes
    // itself out at the beginning of its destructor.
    std::vector<CDebugLog*> logs;
};

LiveLogs& Live();

// Settings are filled in before the writer thread starts and are then read without a lock; the
// level and the quota can change later and are atomic. The queue mutex may be held while the
// sniffer, path or callback mutex is taken, so code holding one of those must not take the queue
// mutex.
class CDebugLog final : public IDebugLog
{
public:
    // The process log: settings from the file beside the executable (or in folder).
    CDebugLog(const wchar_t* name, const wchar_t* folder);
    // A secondary log set up from the record.
    CDebugLog(const CreateParameters& p, const wchar_t* folder);
    ~CDebugLog() override;

    // The writer thread, the clean-up job and the list of live logs all keep this object's
    // address, so it can be neither copied nor moved.
    CDebugLog(const CDebugLog&) = delete;
    CDebugLog& operator=(const CDebugLog&) = delete;

    using IDebugLog::LogRecord;

    // Returns the previous level. Higher numbers let more through: at level 2 a record of level 2
    // is kept and one of level 3 is dropped.
    int SetLogLevel(int level) override { return _level.exchange(level); }
    int GetLogLevel() override { return _level.load(std::memory_order_relaxed); }
    unsigned SetEntriesPerMinLimit(unsigned limit) override;
    unsigned GetEntriesPerMinLimit() override { return _limit.load(); }
    uint32_t GetMaxDaysAlive() override { return _maxDaysKeepAlive; }
    bool IsLogEnabled(const std::wstring& id) override;
    LogStreamState GetLogStreamState(const std::wstring& id) override;
    void EnumerateLogStreamIds(const std::function<void(const std::wstring&)>& fn) override;
    bool SetLogEnabled(const std::wstring& id, bool enabled) override;
    bool StackDumpInDebugEnabled() override { return _stackDumpInDebug; }
    // With folder "/opt/app" and name "svc" this is "/opt/app/svc.log_settings.json", so both
    // members must be set before the settings are read.
    std::wstring GetLogSettingsPath() override { return _appFolder + L"/" + _name + kSettingsSuffix; }

    // Records without a level carry -1 and skip the level test, but they still count against the
    // per-minute quota.
    void LogRecord(std::string_view text) override { _LogRecord(text::UTF8_UTF16(text), -1); }
    void LogRecord(std::wstring_view text) override { _LogRecord(std::wstring(text), -1); }
    void LogRecord(std::wstring&& text) override { _LogRecord(std::move(text), -1); }
    void LogRecord(const wchar_t* id, const wchar_t* subId, const wchar_t* message) override
    {
        // A null sub-id with id "A" and message "m" gives "ID=A SUB_ID= MSG=m".
        LogRecord(
            wstring_format(L"ID=%ls SUB_ID=%ls MSG=%ls", OrEmpty(id), OrEmpty(subId), OrEmpty(message)));
    }
    void LogRecord(std::string_view text, int level) override
    {
        // The level is tested before the text is converted, so a record that is filtered out costs
        // no conversion and no lock.
        if (GetLogLevel() >= level)
            _LogRecord(text::UTF8_UTF16(text), level);
    }
    void LogRecord(std::wstring_view text, int level) override
    {
        if (GetLogLevel() >= level)
            _LogRecord(std::wstring(text), level);
    }
    void LogRecord(std::wstring&& text, int level) override
    {
        if (GetLogLevel() >= level)
            _LogRecord(std::move(text), level);
    }

    void LogBacktrace(const wchar_t* text) override
    {
        const wchar_t* t = OrEmpty(text);
        LogBacktrace(t, std::wcslen(t));
    }
    void LogBacktrace(const wchar_t* text, size_t length) override;
    void LogBacktrace(const std::wstring& text) override { LogBacktrace(text.data(), text.size()); }
    void LogBacktrace(const char* text) override { LogBacktrace(text::UTF8_UTF16(text ? text : "")); }
    void LogBacktrace(const char* text, size_t length) override
    {
        // A null text becomes an empty view whatever the length says, so the length is never
        // applied to a null pointer.
        LogBacktrace(text::UTF8_UTF16(text ? std::string_view(text, length) : std::string_view()));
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
    void _SetUpInterface();
    void _ReadLogSettings();
    void _CreateDefaultSettingsFile(const std::wstring& path);
    void _CheckAndMakeFolderName();
    bool _CheckInitialized(const std::wstring& id);

    void _LogRecord(std::wstring&& text, int level);
    void _DoLogRoutine(const LogItem& item);
    std::wstring _FormatRecord(const LogItem& item) const;
    std::string _FormatRecord(const char* text, size_t length) const;
    void _WriteLog(const std::wstring& text);
    void _DoWriteFile(const void* data, size_t length);
    void _FormatAndWriteLog(const wchar_t* text, size_t length);
    void _FormatAndWriteLog(const wchar_t* text) { _FormatAndWriteLog(text, std::wcslen(text)); }
    void _FormatAndWriteLogParameter(const wchar_t* label, const wchar_t* value);
    void _FormatAndWriteLogParInt32u(const wchar_t* label, uint32_t value);
    void _FormatAndWriteLogParInt64u(const wchar_t* label, uint64_t value);

    std::wstring _SegmentPath() const;
    void _OpenLog();
    void _CloseLog();
    bool _OpenFile(const std::wstring& path);
    void _CloseFile();
    void _Rotate();
    void _CheckSizeAndReopenLog();
    void _SetCurrentPath(std::wstring path);

    bool _StartWritingThread();
    void _JoinWritingThread();
    static void _DrainLiveLogsAtExit();
    void _DrainAtExit();
    static void* _WritingThreadStub(void* self);
    void _WritingThreadBody();
    void _StartCleaner();
    void _TrimToSizeLimit();
    void _CheckFolderWhenDue();
    void _FileCleanupPass();
    static std::wstring _GetDefaultLogFolderLocation() { return kDefaultLogFolder; }

    // Names and folders.
    std::wstring _appFolder;
    std::wstring _name;
    std::wstring _folder;

    // Settings.
    uint64_t _segmentSize = 1048576;
    // Zero turns off both the trimming by size and the early switch of a segment larger than the
    // whole folder may be.
    uint64_t _totalBytesLimit = 31457280;
    uint32_t _maxDaysKeepAlive = 30;
    bool _timeLogging = true;
    bool _threadIdLogging = true;
    bool _useFilesFilter = true;
    bool _writeToDisk = true;
    bool _stackDumpInDebug = false;
    // Set when asked for, or when the writer thread could not be started. It does not change after
    // construction.
    bool _synchronous = false;
    bool _checkSizeAfterWrite = true;
    // False when the segment size is 0: the log is then one file without a time in its name, and
    // its size does not cause a switch.
    bool _segmenting = true;
    std::chrono::steady_clock::duration _folderCheckPeriod = std::chrono::seconds(60);
    // Touched only by the thread that writes, or under the queue mutex in a synchronous log, so it
    // needs no lock of its own.
    std::chrono::steady_clock::time_point _nextFolderCheck{};
    std::function<std::wstring()> _openingText;
    std::function<std::wstring()> _closingText;

    // Record path.
    std::atomic<int> _level{2};
    // Records allowed per minute; 0 means no quota.
    std::atomic<unsigned> _limit{10000};
    int32_t _minuteCount = 0;
    // The first minute that no longer belongs to the current window. It is guarded by the queue
    // mutex together with the count.
    uint64_t _minuteWindowEnd = 0;
    // Guards the queue and the quota. A synchronous log also holds it through the whole write, so
    // that records from different threads take turns.
    std::mutex _queueMutex;
    std::condition_variable _queueCond;
    std::deque<LogItem> _queue;
    bool _writerWaiting = false;  // only then does a new record need to wake the writer
    bool _writerBusy = false;     // a record taken from the queue is being written
    std::condition_variable _drainedCond;

    // Stream switches.
    std::mutex _statesMutex;
    std::map<std::wstring, bool> _states;
    // Ids already asked about, so that the note about a query is logged once for each id and not
    // at every check.
    std::set<std::wstring> _queried;

    // Files. The descriptor and size are atomic because direct records bypass every lock.
    mutable std::mutex _pathMutex;
    std::wstring _currentPath;
    // Outlives the closing of the file, unlike the current path, because the next opening compares
    // its new name with this one.
    std::wstring _lastOpenedPath;
    // -1 means that no file is open, and writes are then skipped.
    std::atomic<int> _fd{-1};
    std::atomic<uint64_t> _currentSize{0};
    // Asks for a switch whatever the size; cleared when any switch ends.
    std::atomic<bool> _reopenRequest{false};
    // Keeps a size check from starting a second switch inside the one that is running.
    bool _reopenInProgress = false;
    std::mutex _callbacksMutex;
    std::vector<std::function<void()>> _openCallbacks;

    // Threads.
    pthread_t _writer{};
    // The process that created the writer thread. After a fork the child's own id differs, which
    // shows that it has no such thread.
    pid_t _writerPid = 0;
    bool _writerStarted = false;
    std::atomic<bool> _writerRunning{false};
    std::atomic<bool> _stopRequest{false};
    // True from the moment a pass is claimed until it has finished with this object; the
    // destructor waits for it to drop.
    std::atomic<bool> _cleanerRunning{false};
    std::atomic<bool> _stopCleaning{false};

    // Sniffers.
    std::mutex _snifferMutex;
    // Sniffers are not owned: the log never deletes them, so each must stay alive until it has
    // been replaced or removed.
    IDebugLogSniffer* _sniffer = nullptr;
    std::vector<std::pair<uint64_t, IDebugLogCallbackSniffer*>> _callbackSniffers;
    // Counts up from 0 and is not wound back by a removal, so an old id never points to a newer
    // sniffer. It follows that 0 is a valid id.
    uint64_t _nextSnifferId = 0;
};

// Runs first in both constructors and opens the first quota window: a log created in minute 100
// counts up to the start of minute 101.
void CDebugLog::_SetUpInterface()
{
    lineBreak = kFileLineBreak;
    _minuteCount = 0;
    _minuteWindowEnd = CurrentMinute() + 1;
}

CDebugLog::CDebugLog(const wchar_t* name, const wchar_t* folder)
{
    _SetUpInterface();
    _appFolder = folder ? std::wstring(folder) : ExecutableFolder();
    _name = name && *name ? std::wstring(name) : ExecutableFileName();
    // Needs the folder and the name set just above, and has to finish before the writer starts,
    // because the writer reads the settings without a lock.
    _ReadLogSettings();
    _nextFolderCheck = std::chrono::steady_clock::now() + _folderCheckPeriod;
    // A log without a writer would only fill its queue; it then writes on the caller's thread.
    if (!_StartWritingThread()) {
        _synchronous = true;
        if (_writeToDisk) {
            std::lock_guard lock(_queueMutex);
            _OpenLog();
        }
    }
}

// Takes the settings from the record alone and does not read the settings file.
CDebugLog::CDebugLog(const CreateParameters& p, const wchar_t* folder)
{
    _SetUpInterface();
    _folder = p.folder;
    _name = p.name;
    _segmentSize = p.segmentSize;
    _totalBytesLimit = p.totalBytesLimit;
    _maxDaysKeepAlive = p.maxDaysKeepAlive;
    _level = p.loggingLevel;
    _timeLogging = p.timeLogging;
    _threadIdLogging = p.threadIdLogging;
    _useFilesFilter = p.useFilesFilter;
    _limit = p.entriesPerMinute;
    _writeToDisk = p.writeToDisk;
    _stackDumpInDebug = p.stackDumpInDebug;
    _segmenting = p.segmentSize != 0;
    _synchronous = p.synchronous;
    // Only a synchronous log may choose to check the size before a write; a queued log checks
    // after it.
    _checkSizeAfterWrite = p.synchronous ? p.checkSizeAfterWrite : true;
    // At least one second: a period of zero would make the folder check due at every record.
    _folderCheckPeriod = std::chrono::seconds(std::max<uint32_t>(p.folderCheckSeconds, 1));
    _nextFolderCheck = std::chrono::steady_clock::now() + _folderCheckPeriod;
    if (p.onLogOpened)
        _openCallbacks.push_back(p.onLogOpened);
    _openingText = p.openingText;
    _closingText = p.closingText;

    _appFolder = folder ? std::wstring(folder) : ExecutableFolder();
    if (_name.empty())
        _name = ExecutableFileName();
    // Relative folders are placed under the application folder, so that member has to be filled in
    // first.
    _CheckAndMakeFolderName();
    fs::EnsureNormalizedFilePath(_folder);
    // A folder of just "/" keeps its slash, as it would otherwise become an empty path.
    if (_folder.size() > 1)
        fs::EnsureNoTrailingSlash(_folder);

    // Started after all settings are in place, since the new thread opens the file and writes the
    // header from them at once.
    if (!_synchronous && !_StartWritingThread())
        _synchronous = true;
    if (_synchronous && _writeToDisk) {
        std::lock_guard lock(_queueMutex);
        _OpenLog();
    }
}

CDebugLog::~CDebugLog()
{
    // Set first, so that a clean-up pass under way is told to stop while the queue is still being
    // written out.
    _stopCleaning = true;
    if (_writerStarted) {
        {
            LiveLogs& live = Live();
            std::lock_guard lock(live.mutex);
            // Taken out of the list before the writer is stopped, so that the drain at exit cannot
            // reach a log that is going away.
            std::erase(live.logs, this);
        }
        {
            std::lock_guard lock(_queueMutex);
            // Set under the mutex, so that it cannot fall between the writer's test of the flag
            // and its wait, which would lose the wake-up.
            _stopRequest = true;
        }
        _queueCond.notify_all();
        // Returns only after the writer has emptied the queue and written the end of the file.
        _JoinWritingThread();
    } else if (_writeToDisk) {
        std::lock_guard lock(_queueMutex);
        _CloseLog();
    }
    // The clean-up thread works on this object; wait until it has let go.
    while (_cleanerRunning.load())
        os::MyThread::Sleep(10);
}

// ---- settings ----

void CDebugLog::_ReadLogSettings()
{
    std::wstring path = GetLogSettingsPath();
    fs::EnsureNormalizedFilePath(path);
    fs::FsPointer fileSystem;
    fs::IFile* file = fileSystem->OpenFile(path.c_str(), fs::OpenFlagRead, 0);
    if (!file) {
        // On a first run the defaults are written out and then read back, so both cases go through
        // the same code below. If the file still cannot be opened, the defaults of the members
        // stay and the folder stays empty, which makes log paths relative to the working
        // directory.
        _CreateDefaultSettingsFile(path);
        file = fileSystem->OpenFile(path.c_str(), fs::OpenFlagRead, 0);
        if (!file)
            return;
    }
    std::string content;
    uint64_t size = 0;
    // Read takes a 32-bit count, so a larger file is treated like an empty one.
    if (file->GetSize(size) && size <= std::numeric_limits<uint32_t>::max()) {
        content.resize(static_cast<size_t>(size));
        uint32_t count = 0;
        // A short read drops everything, so that half a file is never parsed as settings.
        if (size == 0 || !file->Read(content.data(), static_cast<uint32_t>(size), count) || count != size)
            content.clear();
    }
    fs::Destroy(file);
    if (content.empty())
        return;

    JSON::Value settings;
    // Text that does not parse counts as settings without entries: each value falls back to its
    // default, but the folder is still set up.
    if (!JSON::Value::Parse(std::string_view(content), settings))
        settings = JSON::Value();

    std::wstring parent = kDefaultLogFolder;
    if (settings.Type() == JSON::ObjectType_t::Object) {
        const JSON::Value* v = settings.Find(L"LogFolderPath");
        if (v && v->Type() == JSON::ObjectType_t::String)
            parent = static_cast<const std::wstring&>(*v);
    }
    fs::EnsureTrailingSlash(parent);
    // Each log gets its own folder under the parent. The parent "logs" gives "logs/svc.logs",
    // which the next call turns into "/opt/app/logs/svc.logs" for an application in /opt/app.
    _folder = parent + _name + L".logs";
    _CheckAndMakeFolderName();
    fileSystem->CreateDir(_folder.c_str());
    fs::EnsureNormalizedFilePath(_folder);
    if (_folder.size() > 1)
        fs::EnsureNoTrailingSlash(_folder);

    _segmentSize = ReadUnsigned64(settings, L"LogSegmentSize", 1048576);
    _segmenting = _segmentSize != 0;
    _totalBytesLimit = ReadUnsigned64(settings, L"TotalBytesLimit", 31457280);
    _maxDaysKeepAlive = static_cast<uint32_t>(ReadInteger(settings, L"MaxDaysKeepAlive", 0, UINT32_MAX, 30));
    _level = static_cast<int>(ReadInteger(settings, L"LoggingLevel", INT32_MIN, INT32_MAX, 2));
    _timeLogging = ReadBool(settings, L"TimeLogging", true);
    _threadIdLogging = ReadBool(settings, L"ThreadIdLogging", true);
    _useFilesFilter = ReadBool(settings, L"UseFilesFilter", true);
    _limit = static_cast<unsigned>(ReadInteger(settings, L"EntriesPerMinute", 0, UINT32_MAX, 10000));
    _writeToDisk = ReadBool(settings, L"WriteToDisk", true);
    _stackDumpInDebug = ReadBool(settings, L"StackDumpInDebug", false);

    const JSON::Value* states =
        settings.Type() == JSON::ObjectType_t::Object ? settings.Find(L"LogStates") : nullptr;
    if (states && states->Type() == JSON::ObjectType_t::Array) {
        for (size_t i = 0; i < states->ArraySize(); ++i) {
            const JSON::Value& element = (*states)[static_cast<unsigned long>(i)];
            // An element that is not an object with exactly one member keeps these values and so
            // stands for the sample stream, switched off.
            LogStatesData data{L"TestLogStreamId", false};
            if (element.Type() == JSON::ObjectType_t::Object && element.ObjectSize() == 1) {
                // The single member is the switch itself: {"net": true} turns the stream "net" on.
                element.EnumSubObjects([&data](const std::wstring& key, const JSON::Value& value) {
                    data.id = key;
                    data.enabled = SwitchValue(value);
                });
            }
            // Empty ids are skipped, and when an id occurs twice the later element wins.
            if (!data.id.empty())
                _states[data.id] = data.enabled;
        }
    }
}

void CDebugLog::_CreateDefaultSettingsFile(const std::wstring& path)
{
    JSON::Object settings;
    settings[L"LogFolderPath"] = kDefaultLogFolder;
    settings[L"LogSegmentSize"] = 1048576;
    settings[L"TotalBytesLimit"] = 31457280;
    settings[L"MaxDaysKeepAlive"] = 30;
    settings[L"LoggingLevel"] = 2;
    settings[L"TimeLogging"] = true;
    settings[L"ThreadIdLogging"] = true;
    settings[L"UseFilesFilter"] = true;
    settings[L"EntriesPerMinute"] = 10000;
    settings[L"WriteToDisk"] = true;
    JSON::Value& states = settings[L"LogStates"];
    states.SetTypeArray();
    // Appends an object with one member, the shape _ReadLogSettings looks for when it walks the
    // array.
    auto add = [&states](const std::wstring& id, bool enabled) {
        const size_t n = states.ArraySize();
        states.SetArraySize(n + 1, JSON::ObjectType_t::Object);
        states[static_cast<unsigned long>(n)][std::wstring_view(id)] = enabled;
    };
    // With no known streams a sample entry is written, so that the file shows how a switch looks.
    if (_states.empty())
        add(L"TestLogStreamId", false);
    for (const auto& [id, enabled] : _states)
        add(id, enabled);

    const std::string utf8 = text::UTF16_UTF8(settings.GetString());
    fs::FsPointer fileSystem;
    fs::IFile* file = fileSystem->OpenFile(path.c_str(), fs::OpenFlagWrite | fs::OpenFlagTruncate, 0);
    if (!file)
        return;
    uint32_t count = 0;
    file->Write(utf8.data(), static_cast<uint32_t>(utf8.size()), count);
    file->Flush();
    fs::Destroy(file);
}

// Makes the folder absolute and takes off a trailing slash. With the application in /opt/app, an
// empty name or "." gives "/opt/app", "logs/" gives "/opt/app/logs", and "/srv/x/" gives "/srv/x".
void CDebugLog::_CheckAndMakeFolderName()
{
    if (!_folder.empty() && _folder.back() == L'/')
        _folder.pop_back();
    if (_folder.empty() || _folder == L".")
        _folder = _appFolder;
    else if (_folder.front() != L'/')
        _folder = _appFolder + L"/" + _folder;
    if (_folder.size() > 1 && _folder.back() == L'/')
        _folder.pop_back();
}

// Answers whether the id was asked about before, and remembers it in the same step. Because both
// happen under one lock, only one of several threads asking at once gets false and logs the note.
bool CDebugLog::_CheckInitialized(const std::wstring& id)
{
    std::lock_guard lock(_statesMutex);
    return !_queried.insert(id).second;
}

bool CDebugLog::IsLogEnabled(const std::wstring& id)
{
    bool enabled = false;
    {
        // Released before _CheckInitialized, which takes the same non-recursive mutex. The note is
        // logged after both, with no lock on the states held.
        std::lock_guard lock(_statesMutex);
        const auto it = _states.find(id);
        enabled = it != _states.end() && it->second;
    }
    if (!_CheckInitialized(id))
        LogRecord(L"IsLogEnabled() check for log-id = \"" + id + L"\"; logging is " +
                  (enabled ? L"ON" : L"OFF"));
    return enabled;
}

// Unlike IsLogEnabled, it tells a stream that is switched off from one that the settings do not
// mention.
LogStreamState CDebugLog::GetLogStreamState(const std::wstring& id)
{
    LogStreamState state = LogStreamState::NotSet;
    {
        std::lock_guard lock(_statesMutex);
        const auto it = _states.find(id);
        if (it != _states.end())
            state = it->second ? LogStreamState::On : LogStreamState::Off;
    }
    if (!_CheckInitialized(id)) {
        std::wstring text = L"GetLogStreamState() check for log-id = \"" + id + L"\"";
        if (state == LogStreamState::NotSet)
            text += L"; not found in log_settings; logging is not set";
        else
            text += std::wstring(L"; found in log_settings; logging is ") +
                    (state == LogStreamState::On ? L"ON" : L"OFF");
        LogRecord(std::move(text));
    }
    return state;
}

void CDebugLog::EnumerateLogStreamIds(const std::function<void(const std::wstring&)>& fn)
{
    // Called without the lock: a caller asks about the ids it is handed, which takes the lock again.
    std::vector<std::wstring> ids;
    {
        std::lock_guard lock(_statesMutex);
        for (const auto& entry : _states)
            ids.push_back(entry.first);
    }
    for (const auto& id : ids)
        fn(id);
}

bool CDebugLog::SetLogEnabled(const std::wstring& id, bool enabled)
{
    std::lock_guard lock(_statesMutex);
    // An unknown id is created as switched off, so the first call for it returns false. The change
    // lives in memory only and is not written to the settings file.
    bool& value = _states[id];
    return std::exchange(value, enabled);
}

// ---- record path ----

unsigned CDebugLog::SetEntriesPerMinLimit(unsigned limit)
{
    std::lock_guard lock(_queueMutex);
    const unsigned previous = _limit.exchange(limit);
    // A new quota begins with a fresh window, so records already counted this minute do not use it
    // up. With 0 the count is not consulted and can stay as it is.
    if (limit != 0) {
        _minuteCount = 0;
        _minuteWindowEnd = CurrentMinute() + 1;
    }
    return previous;
}

void CDebugLog::_LogRecord(std::wstring&& text, int level)
{
    // Time and thread id are taken here, before any waiting, so the record shows when and where it
    // was made and not when the writer got to it.
    LogItem item{DateTime::Now(), os::MyThread::GetCurId(), std::move(text), level};
    std::unique_lock lock(_queueMutex);
    const unsigned limit = _limit.load();
    bool lastOfMinute = false;
    if (limit != 0) {
        const uint64_t minute = CurrentMinute();
        if (minute >= _minuteWindowEnd) {
            _minuteCount = 0;
            _minuteWindowEnd = minute + 1;
        }
        // With a limit of 3, the first two records pass, the third passes and brings the notice
        // with it, and the fourth and later ones are dropped until the minute changes. The notice
        // itself is not counted.
        if (static_cast<unsigned>(_minuteCount) >= limit)
            return;
        ++_minuteCount;
        lastOfMinute = static_cast<unsigned>(_minuteCount) == limit;
    }
    // When the minute's quota is used up, say so once, so that a gap in the file is explained.
    LogItem notice;
    if (lastOfMinute) {
        // Built before the record is moved into the queue. It borrows the record's time, thread
        // and level, so it stands right beside it in the file.
        notice = LogItem{item.time, item.threadId,
                         L"DebugLog: " + std::to_wstring(limit) +
                             L" records per minute reached; the rest of this minute is dropped",
                         item.level};
    }
    if (_synchronous) {
        // Runs with the queue mutex held, which keeps threads from mixing their records. A sniffer
        // or open callback of a synchronous log must therefore not log to the same log, as it
        // would wait for a mutex its own thread holds.
        _DoLogRoutine(item);
        if (lastOfMinute)
            _DoLogRoutine(notice);
        return;
    }
    _queue.push_back(std::move(item));
    if (lastOfMinute)
        _queue.push_back(std::move(notice));
    // Read under the mutex: either the writer is waiting and gets the wake-up, or it is busy and
    // will look at the queue again before it waits.
    const bool wake = _writerWaiting;
    lock.unlock();
    if (wake)
        _queueCond.notify_all();
}

void CDebugLog::_DoLogRoutine(const LogItem& item)
{
    const std::wstring record = _FormatRecord(item);
    {
        // Sniffers are called with this mutex held, so they must not set, add, remove or look up
        // sniffers from inside the call.
        std::lock_guard lock(_snifferMutex);
        if (_sniffer)
            _sniffer->OnLogRecord(record);
        for (const auto& entry : _callbackSniffers)
            entry.second->OnLogRecord(item);
    }
    // Sniffers have had the record by now, so a log with disk writing off still serves them.
    if (!_writeToDisk)
        return;
    // Checked before the write, a full file stays open until the next record arrives; checked
    // after it, the record that passes the limit closes the file at once.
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

// The byte form of the record layout, for text that is already UTF-8: the text is copied as it is,
// and only the prefixes are built wide and narrowed.
std::string CDebugLog::_FormatRecord(const char* text, size_t length) const
{
    std::wstring prefix;
    if (_timeLogging) {
        AppendLocalTime(prefix, DateTime::Now(), L'/', L' ', L':');
        prefix += L" @ ";
    }
    if (_threadIdLogging) {
        AppendThreadId(prefix, os::MyThread::GetCurId(), true);
        prefix += L" @ ";
    }
    std::string out;
    out.reserve(length > 800 ? length + 200 : 1000);
    for (wchar_t c : prefix)
        out.push_back(static_cast<char>(c));  // digits, separators and blanks only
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
    // Without an open file the bytes are dropped quietly and the caller goes on.
    if (fd < 0)
        return;
    const auto* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < length) {
        // The system may take fewer bytes than offered, so the loop goes on from where it stopped.
        // An interrupted call is repeated; any other error gives up the rest of the record.
        const ssize_t n = write(fd, p + done, length - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Counts only what reached the file, header and direct records included. This number decides
    // when the segment is switched.
    _currentSize += done;
}

// Used for the header and footer lines. They go straight to the file, past queue, quota and
// sniffers, so they can be written while the queue mutex is held.
void CDebugLog::_FormatAndWriteLog(const wchar_t* text, size_t length)
{
    const std::string utf8 = text::UTF16_UTF8(std::wstring_view(text, length));
    const std::string record = _FormatRecord(utf8.data(), utf8.size());
    _DoWriteFile(record.data(), record.size());
}

void CDebugLog::_FormatAndWriteLogParameter(const wchar_t* label, const wchar_t* value)
{
    std::wstring line = std::wstring(label) + value;
    // Label and value together are cut at 511 characters, so a very long folder path is shortened
    // in the header.
    if (line.size() > 511)
        line.resize(511);
    _FormatAndWriteLog(line.c_str(), line.size());
}

void CDebugLog::_FormatAndWriteLogParInt32u(const wchar_t* label, uint32_t value)
{
    _FormatAndWriteLogParameter(label, std::to_wstring(value).c_str());
}

void CDebugLog::_FormatAndWriteLogParInt64u(const wchar_t* label, uint64_t value)
{
    _FormatAndWriteLogParameter(label, std::to_wstring(value).c_str());
}

// ---- files ----

std::wstring CDebugLog::_SegmentPath() const
{
    // Gives "folder/svc-YYYY-MM-DD HH_MM_SS.mmm.log" in local time for a segment and
    // "folder/svc.log" for the single file. With an empty folder the path is relative to the
    // working directory.
    std::wstring path;
    if (!_folder.empty())
        path = _folder + L"/";
    path += _name;
    if (_segmenting) {
        path += L"-";
        AppendLocalTime(path, DateTime::Now(), L'-', L' ', L'_');
    }
    path += L".log";
    return path;
}

void CDebugLog::_SetCurrentPath(std::wstring path)
{
    std::lock_guard lock(_pathMutex);
    _currentPath = std::move(path);
}

bool CDebugLog::_OpenFile(const std::wstring& path)
{
    // A segment is always a fresh file; the single unsegmented file grows across runs.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (_segmenting ? O_TRUNC : O_APPEND);
    const int fd = open(text::UTF16_UTF8(path).c_str(), flags, 0644);
    if (fd < 0)
        return false;
    // The size counts from what the file already holds: an appended file of 5000 bytes starts at
    // 5000, a truncated one at 0.
    const off_t end = lseek(fd, 0, SEEK_END);
    _currentSize = end > 0 ? static_cast<uint64_t>(end) : 0;
    // Stored after the size, because a direct record may add to the size as soon as it sees the
    // descriptor.
    _fd = fd;
    return true;
}

void CDebugLog::_CloseFile()
{
    // Taken away before the file is closed, so that direct records starting from here on find no
    // file.
    const int fd = _fd.exchange(-1);
    if (fd < 0)
        return;
    // Pushes the finished file to disk before the descriptor is given up.
    fsync(fd);
    close(fd);
}

void CDebugLog::_OpenLog()
{
    std::wstring path = _SegmentPath();
    // Segments are truncated when opened: a second rotation within the same millisecond would wipe the
    // segment just closed, so wait for the next millisecond's name.
    for (int attempt = 0; _segmenting && path == _lastOpenedPath && attempt < 50; ++attempt) {
        // A tenth of a millisecond per attempt. Fifty attempts take at least 5 ms, enough for the
        // millisecond in the name to change, while the limit keeps a clock that stands still from
        // blocking the log.
        const timespec pause{0, 100000};
        nanosleep(&pause, nullptr);
        path = _SegmentPath();
    }
    // Set before the header is written and the callbacks run, so that they can already ask for the
    // path of the new file.
    _SetCurrentPath(path);
    _lastOpenedPath = path;
    // The descriptor stays -1, so file writes are skipped while sniffers still get their records.
    if (!_OpenFile(path))
        return;

    _FormatAndWriteLog(L"------------------------<<< BUILD VER >>>------------------------");
    const std::wstring version = build::wversion_string();
    _FormatAndWriteLog(version.c_str(), version.size());
    _FormatAndWriteLog(L"-----------------------<<< COMMIT HASH >>>-----------------------");
    const std::wstring commit = build::wcommit_hash_string();
    _FormatAndWriteLog(commit.c_str(), commit.size());
    _FormatAndWriteLog(L"----------------------<<< LOG PARAMETERS >>>---------------------");
    _FormatAndWriteLogParameter(L"App Folder Path : ", _appFolder.c_str());
    _FormatAndWriteLogParameter(L"Log Folder Path : ", _folder.c_str());
    _FormatAndWriteLogParameter(L"Debug Log Name  : ", _name.c_str());
    _FormatAndWriteLogParameter(L"Logger severity level      : ", std::to_wstring(_level.load()).c_str());
    _FormatAndWriteLogParInt32u(L"Max days to keep files     : ", _maxDaysKeepAlive);
    _FormatAndWriteLogParInt64u(L"Max total bytes in files   : ", _totalBytesLimit);
    _FormatAndWriteLogParInt64u(L"Max bytes per log file     : ", _segmentSize);
    // The quota shown is the one at the moment of opening; a later change appears only in the next
    // file's header.
    _FormatAndWriteLogParInt32u(L"Max log records per minute : ", _limit.load());
    _FormatAndWriteLog(L"------------------------<<< BEGIN LOG >>>------------------------");
    if (_openingText) {
        const std::wstring opening = _openingText();
        if (!opening.empty())
            _FormatAndWriteLog(opening.c_str(), opening.size());
    }
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(_callbacksMutex);
        // Copied so that the callbacks run without the mutex and may register further ones, which
        // then take effect at the next opening.
        callbacks = _openCallbacks;
    }
    for (const auto& callback : callbacks)
        callback();
}

void CDebugLog::_CloseLog()
{
    // Nothing open means no footer to write, which also makes a second call harmless.
    if (_fd.load() < 0)
        return;
    if (_closingText) {
        const std::wstring closing = _closingText();
        _FormatAndWriteLog(closing.c_str(), closing.size());
    }
    _FormatAndWriteLog(L"-------------------------<<< END LOG >>>-------------------------");
    _CloseFile();
    _SetCurrentPath(std::wstring());
}

void CDebugLog::_Rotate()
{
    _reopenInProgress = true;
    _CloseLog();
    _OpenLog();
    // Follows the opening, so that the current path names the new segment and the one just closed
    // can be deleted.
    _StartCleaner();
    // Cleared last: a request made while the switch runs counts as met by it.
    _reopenRequest = false;
    _reopenInProgress = false;
}

void CDebugLog::_CheckSizeAndReopenLog()
{
    if (_reopenInProgress)
        return;
    // A segment that alone passes the folder's limit is switched too, so that it can be deleted.
    const uint64_t size = _currentSize.load();
    // The comparison is strict: with a segment size of 1048576, a file of exactly that size stays
    // open and one byte more switches it.
    if ((_segmenting && (size > _segmentSize || (_totalBytesLimit != 0 && size > _totalBytesLimit))) ||
        _reopenRequest.load())
        _Rotate();
    else
        _CheckFolderWhenDue();
}

void CDebugLog::_CheckFolderWhenDue()
{
    if (!_writeToDisk || std::chrono::steady_clock::now() < _nextFolderCheck)
        return;
    _StartCleaner();
}

// Holds the folder to its size limit at once, on the thread that writes, so that a flood of records cannot
// outrun the deletions; the full pass (ages too, paced) then runs on a pool thread.
void CDebugLog::_StartCleaner()
{
    if (!_writeToDisk || _stopCleaning.load())
        return;
    // Counted from every start, so a clean-up caused by a switch also puts off the next timed one.
    _nextFolderCheck = std::chrono::steady_clock::now() + _folderCheckPeriod;
    _TrimToSizeLimit();
    bool idle = false;
    // Allows one pass per log at a time. When one is still running, the trim above has been done
    // and the full pass is left to it.
    if (!_cleanerRunning.compare_exchange_strong(idle, true))
        return;
    auto* job = new os::CThreadPool::Job<CDebugLog>{&CDebugLog::_FileCleanupPass, this};
    if (!os::CThreadPool::_DoQueueUserWorkItem(&os::CThreadPool::ThreadProc<CDebugLog>, job)) {
        // A job the pool did not accept still belongs to this function. The flag has to drop as
        // well, or the destructor would wait for a pass that never runs.
        delete job;
        _cleanerRunning = false;
    }
}

void CDebugLog::_TrimToSizeLimit()
{
    if (_totalBytesLimit == 0)
        return;
    runtime_impl::LogCleanupSettings settings;
    settings.folder = _folder.empty() ? std::wstring(L".") : _folder;
    settings.logName = _name;
    settings.currentFile = GetCurrentLogFilePath();
    settings.useFilesFilter = _useFilesFilter;
    settings.totalBytesLimit = _totalBytesLimit;
    // No pauses: this pass runs on the thread that writes records, and records wait while it
    // works.
    settings.pauseMs = 0;
    runtime_impl::LogCleanupPass(settings, _stopCleaning, runtime_impl::TodayLocalDayNumber());
}

void CDebugLog::_FileCleanupPass()
{
    // Marked running by _StartCleaner, so that destruction cannot slip in before the thread starts.
    runtime_impl::LogCleanupSettings settings;
    settings.folder = _folder.empty() ? std::wstring(L".") : _folder;
    settings.logName = _name;
    settings.currentFile = GetCurrentLogFilePath();
    settings.useFilesFilter = _useFilesFilter;
    settings.totalBytesLimit = _totalBytesLimit;
    settings.maxDaysKeepAlive = _maxDaysKeepAlive;
    if (!_stopCleaning.load())
        runtime_impl::LogCleanupPass(settings, _stopCleaning, runtime_impl::TodayLocalDayNumber());
    // Has to be the last use of the object: once the flag is false, the destructor may return.
    _cleanerRunning = false;
}

// ---- writer thread ----

bool CDebugLog::_StartWritingThread()
{
    _writerRunning = true;
    if (pthread_create(&_writer, nullptr, &CDebugLog::_WritingThreadStub, this) != 0) {
        _writerRunning = false;
        return false;
    }
    // The system allows 15 characters for a thread name; this one has 14.
    pthread_setname_np(_writer, "DebugLogWriter");
    _writerStarted = true;
    _writerPid = getpid();
    // The static makes the first log that starts a writer register the exit handler, once for the
    // whole process.
    static const bool drainAtExit = std::atexit(&CDebugLog::_DrainLiveLogsAtExit) == 0;
    (void)drainAtExit;
    LiveLogs& live = Live();
    std::lock_guard lock(live.mutex);
    live.logs.push_back(this);
    return true;
}

LiveLogs& Live()
{
    // Built on first use, so a log created while other globals are being built finds it ready, and
    // the language makes that first use sound across threads.
    static LiveLogs* const live = new LiveLogs;
    return *live;
}

void CDebugLog::_DrainLiveLogsAtExit()
{
    LiveLogs& live = Live();
    std::lock_guard lock(live.mutex);
    // One log after another, each waiting up to two seconds, so three stuck writers can hold the
    // exit for six.
    for (CDebugLog* log : live.logs)
        log->_DrainAtExit();
}

void CDebugLog::_DrainAtExit()
{
    // A forked child has no writer thread, and the writer itself cannot wait for itself. A writer stuck in
    // a sniffer does not hold the exit up for long.
    if (_writerPid != getpid() || pthread_equal(pthread_self(), _writer))
        return;
    std::unique_lock lock(_queueMutex);
    // Wakes a sleeping writer at once, so that the drain does not sit out its one-second wait.
    _queueCond.notify_all();
    // An empty queue is not enough: the last record may have been taken out and still be on its
    // way to the file. The wait releases the mutex, which the writer needs to go on.
    _drainedCond.wait_for(lock, std::chrono::seconds(2), [this] { return _queue.empty() && !_writerBusy; });
}

void CDebugLog::_JoinWritingThread()
{
    if (_writerStarted) {
        pthread_join(_writer, nullptr);
        _writerStarted = false;
    }
}

void* CDebugLog::_WritingThreadStub(void* self)
{
    static_cast<CDebugLog*>(self)->_WritingThreadBody();
    return nullptr;
}

void CDebugLog::_WritingThreadBody()
{
    _writerRunning = true;
    if (_writeToDisk) {
        // The file is opened on this thread, so construction does not wait for it; records made
        // meanwhile collect in the queue.
        _OpenLog();
        _StartCleaner();
    }
    std::unique_lock lock(_queueMutex);
    for (;;) {
        while (!_queue.empty()) {
            LogItem item = std::move(_queue.front());
            _queue.pop_front();
            _writerBusy = true;
            // Released for the slow part, so that callers can add records while this one is
            // formatted and written.
            lock.unlock();
            _DoLogRoutine(item);
            lock.lock();
            _writerBusy = false;
        }
        // The queue is empty and nothing is being written at this point, which is what the drain
        // at exit waits for.
        _drainedCond.notify_all();
        if (!_stopRequest.load()) {
            _writerWaiting = true;
            // Lasts one second at most, so that the timed folder check also happens in a log
            // nobody writes to. Waking for no reason does no harm, since the loop tests everything
            // again.
            _queueCond.wait_for(lock, std::chrono::seconds(1));
            _writerWaiting = false;
        }
        if (_writeToDisk && _reopenRequest.load() && !_reopenInProgress) {
            // A requested switch runs with the queue mutex held: callers wait until it is done,
            // and an open callback must not log to this log.
            _Rotate();
        } else if (!_reopenInProgress) {
            // Without holding up callers: the check may delete files.
            lock.unlock();
            _CheckFolderWhenDue();
            lock.lock();
        }
        // The queue is tested again because records may have come in while the mutex was released
        // for the folder check.
        if (_stopRequest.load() && _queue.empty())
            break;
    }
    lock.unlock();
    if (_writeToDisk)
        _CloseLog();
    _writerRunning = false;
}

// ---- direct and backtrace records ----

void CDebugLog::LogBacktrace(const wchar_t* text, size_t length)
{
    std::wstring full(text ? text : L"", text ? length : 0);
    void* frames[256];
    // Takes at most 256 frames; a deeper stack is cut off at its outer end.
    const int count = backtrace(frames, 256);
    char** symbols = backtrace_symbols(frames, count);
    for (int i = 0; i < count; ++i) {
        full += L'\n';
        // The names can be missing when memory runs out; each frame then leaves an empty line.
        if (symbols)
            full += text::UTF8_UTF16(symbols[i]);
    }
    // The names lie in one block with the array, so this single call releases them all.
    std::free(symbols);
    // Goes to the queue without passing the quota, so a backtrace is kept even when the minute's
    // records are used up.
    LogItem item{DateTime::Now(), os::MyThread::GetCurId(), std::move(full), -1};
    std::unique_lock lock(_queueMutex);
    if (_synchronous) {
        _DoLogRoutine(item);
        return;
    }
    _queue.push_back(std::move(item));
    lock.unlock();
    _queueCond.notify_all();
}

void CDebugLog::LogRecordDirect(const char* text, size_t length)
{
    // A direct record made before the writer has opened the file, or after it is closed, is
    // dropped and not queued.
    if (!text || _fd.load() < 0)
        return;
    const std::string record = _FormatRecord(text, length);
    // Prefix, text and line end form one buffer, so the record normally goes out in a single write
    // call.
    _DoWriteFile(record.data(), record.size());
}

// ---- sniffers ----

void CDebugLog::SetSniffer(IDebugLogSniffer* sniffer)
{
    // Waits for a call in progress, so once this returns the former sniffer is no longer in use
    // and may be destroyed. Null switches the sniffer off.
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
    // An id that is not registered changes nothing.
    std::erase_if(_callbackSniffers, [id](const auto& entry) { return entry.first == id; });
}

void CDebugLog::AddLogOpenCallback(std::function<void()> callback)
{
    std::lock_guard lock(_callbacksMutex);
    // Runs at later openings only, not for a file that is already open.
    _openCallbacks.push_back(std::move(callback));
}

std::wstring CDebugLog::ProceedToWriteNextLogFile()
{
    std::wstring path;
    {
        std::lock_guard lock(_queueMutex);
        path = GetCurrentLogFilePath();
        // A request that is still pending is not doubled: two calls before the switch cause one
        // new file, and both return the path of the file being left.
        if (!_writeToDisk || _reopenRequest.load())
            return path;
        _reopenRequest = true;
    }
    // In a synchronous log no thread is waiting, and the request is met by the next record's size
    // check.
    _queueCond.notify_all();
    return path;
}

std::wstring CDebugLog::GetCurrentLogFilePath()
{
    std::lock_guard lock(_pathMutex);
    return _currentPath;
}

}  // namespace

std::wstring DbgLogFormatRecord(const IDebugLog::LogItem& item, bool timeLogging, bool threadIdLogging)
{
    std::wstring out;
    // The 40 covers the 37 characters of both prefixes and the 2 of the line end.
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
    // Releasing the last reference runs the destructor, so that release can take as long as
    // writing out the queue.
    return std::make_shared<CDebugLog>(name, folder);
}

std::shared_ptr<IDebugLog> IDebugLog::Create(const CreateParameters& parameters, const wchar_t* folder)
{
    return std::make_shared<CDebugLog>(parameters, folder);
}
