/*
 * Tests ErrInfo, a value that carries an error or an OK state with its source location, and which
 * writes itself to the process log when its last responsible holder is destroyed. Copying or
 * merging hands that duty on and silences the source, so one error yields one record. To observe
 * this, ProcessLogRecords hooks into the log and waits for its writer thread before each look.
 * Replaced allocation operators count the cost of OK values, and the final test covers
 * ErrException, which turns an ErrInfo into UTF-8 text.
 */
#include "common/debug_log.h"
#include "common/environment.h"
#include "common/err_info.h"
#include "common/sys_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// Counts allocations of this test program, to show that an OK value costs none. The replacement pair
// is malloc and free; once inlined, g++ takes that for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Per thread: the log's writer thread allocates on its own schedule.
thread_local long g_allocations = 0;
}

// Replaces the global operator for the whole program; the standard array form forwards to it and
// is counted too. A request for 0 bytes becomes 1, because malloc(0) may return null while
// operator new must not.
void* operator new(std::size_t size)
{
    ++g_allocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

// The nothrow form reports failure by returning null, so the malloc result is passed on unchecked.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    ++g_allocations;
    return std::malloc(size ? size : 1);
}

void operator delete(void* p) noexcept
{
    std::free(p);
}
// The compiler may call this sized form instead of the plain one, so both have to end in free to
// match malloc.
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

// Records what reaches the process log while it lives. The log writes on its own thread, so every
// look at the texts first waits until a marker record, queued behind everything logged so far, arrives.
class ProcessLogRecords
{
public:
    // Members are initialised in the order of their declaration, not of this list. The mutex, the
    // condition variable and the counters are declared before _sniffer and _id, so they exist by
    // the time AddCallbackSniffer lets the writer thread call _Seen(). Keep that order when adding
    // members.
    ProcessLogRecords()
        : texts(*this), _log(Environment()->DebugLog()),
          _sniffer([this](const IDebugLog::LogItem& item) { _Seen(item.text); }),
          _id(_log->AddCallbackSniffer(&_sniffer))
    {
        // Records still queued by earlier tests in this process belong to them.
        texts.clear();
    }
    // Unregisters first, while the sniffer and the members its callback uses still exist.
    ~ProcessLogRecords() { _log->RemoveCallbackSniffer(_id); }

    // Looks like a container, but each access goes through _Synced(), so a test can read it
    // straight after an ErrInfo has been destroyed. A reference from operator[] lasts until the
    // vector grows or is cleared.
    class Texts
    {
    public:
        explicit Texts(ProcessLogRecords& owner) : _owner(owner) {}
        size_t size() { return _owner._Synced().size(); }
        bool empty() { return _owner._Synced().empty(); }
        const std::wstring& operator[](size_t i) { return _owner._Synced()[i]; }
        void clear()
        {
            // Waits first, so that records already queued are removed as well and don't turn up
            // after the clear. _Synced() has released the mutex on return, so it can be locked
            // again here.
            _owner._Synced();
            std::lock_guard lock(_owner._mutex);
            _owner._texts.clear();
        }

    private:
        ProcessLogRecords& _owner;
    };
    Texts texts;

private:
    // A text equal to this is counted as a marker and never stored, so test messages must not use
    // it.
    static constexpr const wchar_t* kMarker = L"\x1F-records-marker";

    // Runs as the sniffer's callback, on the log's writer thread, hence the lock around the
    // counters and the texts.
    void _Seen(const std::wstring& text)
    {
        std::lock_guard lock(_mutex);
        if (text == kMarker)
            ++_markersSeen;
        else
            _texts.push_back(text);
        _arrived.notify_all();
    }

    // Sends one marker and blocks until as many have arrived as were sent. On the third look, for
    // example, wanted is 3 and the wait ends when _markersSeen reaches 3; the log keeps its order,
    // so earlier records are in _texts by then. The marker is logged before the mutex is taken,
    // because _Seen() needs the same mutex.
    const std::vector<std::wstring>& _Synced()
    {
        _log->LogRecord(kMarker);
        std::unique_lock lock(_mutex);
        const int wanted = ++_markersSent;
        _arrived.wait(lock, [&] { return _markersSeen >= wanted; });
        return _texts;
    }

    // Holds a handle so that the environment, and with it the log being watched, outlives the
    // recorder. Declared before _log and therefore released after it.
    Environment _env;
    std::shared_ptr<IDebugLog> _log;
    std::mutex _mutex;
    std::condition_variable _arrived;
    std::vector<std::wstring> _texts;
    int _markersSent = 0;
    int _markersSeen = 0;
    LogToCallbackSniffer _sniffer;
    uint64_t _id;
};

std::wstring LineBreak()
{
    return Environment()->DebugLog()->lineBreak;
}

// ApiError returns a reference to err, so the return makes a copy. The copy takes over the duty to
// log and the local value ends silently; whoever receives the result has to silence it or let it
// log.
ErrInfo MakeApiError()
{
    ErrInfo err("Open", "/src/store_io", 12);
    return err.ApiError(13, "open failed");
}

}  // namespace

TEST(ErrInfo, FreshValueIsOkAndCostsNoAllocation)
{
    // The counter belongs to this thread, so allocations by the log's writer don't disturb the
    // comparison below.
    const long before = g_allocations;
    {
        ErrInfo err("Open", "/src/store_io", 12);
        EXPECT_TRUE(err.IsOk());
        EXPECT_TRUE(static_cast<bool>(err));
        // A value with a method and a file is OK but not empty; only one without a location is
        // both.
        EXPECT_FALSE(err.IsOkAndEmpty());
        EXPECT_EQ(err.GetErrorType(), 0u);
        EXPECT_EQ(err.GetErrorCode(), 0u);
        EXPECT_TRUE(err.GetErrorStr().empty());
        ErrInfo copy = err;
        ErrInfo moved = std::move(copy);
        EXPECT_TRUE(moved.IsOk());
    }
    EXPECT_EQ(g_allocations, before);
    EXPECT_TRUE(ErrInfo(nullptr, nullptr, 0).IsOkAndEmpty());
}

TEST(ErrInfo, FormatsTheDocumentedTexts)
{
    ErrInfo plain("Open", "/src/store_io", 12);
    // The path is cut down to the part after its last separator, so "/src/store_io" appears as
    // "store_io".
    EXPECT_EQ(plain.GetErrorText(), L"Ok: Method=Open File=store_io:12 ");

    ErrInfo text("Open", "/src/store_io", 12);
    // Silent() keeps deliberate errors out of the process log when the value is destroyed.
    text.StrError(L"bad header").Silent();
    EXPECT_EQ(text.GetErrorText(), L"Error: bad header Method=Open File=store_io:12 ");
    EXPECT_EQ(text.GetErrorTextShort(), L"Error: bad header");

    ErrInfo generic("Open", "/src/store_io", 12);
    generic.GenericError(1234, L"Error in codec").Silent();
    // The code is shown in decimal and hexadecimal: 1234 = 4 * 256 + 13 * 16 + 2, so 4D2h. No
    // "Error: " is put in front, because the text already begins with that word.
    EXPECT_EQ(generic.GetErrorText(),
              L"ErrType: 6 ErrCode: 1234/4D2h Error in codec Method=Open File=store_io:12 ");

    ErrInfo api = MakeApiError();
    api.Silent();
    // For a system error the operating system's own text for the code goes in parentheses before
    // the caller's text.
    EXPECT_EQ(api.GetErrorText(), L"ErrType: 1 ErrCode: 13/Dh (" + os::SystemErrCodeTextW(13) +
                                      L") Error: open failed Method=Open File=store_io:12 ");
    EXPECT_TRUE(os::SystemErrCodeTextW(13).starts_with(L"13: "));

    ErrInfo bare;
    EXPECT_EQ(bare.GetErrorText(), L"Ok: ");
    // The short form has no trailing space, unlike the full one.
    EXPECT_EQ(bare.GetErrorTextShort(), L"Ok:");

    ErrInfo noSlash("Run", "main.cpp", 3);
    EXPECT_EQ(noSlash.GetErrorText(), L"Ok: Method=Run File=main.cpp:3 ");
    ErrInfo backslash("Run", "c:\\src\\main.cpp", 3);
    EXPECT_EQ(backslash.GetErrorText(), L"Ok: Method=Run File=main.cpp:3 ");
}

TEST(ErrInfo, ErrorPrefixIsNotRepeated)
{
    const struct
    {
        uint32_t kind;
        const wchar_t* text;
        const wchar_t* shortForm;
    } cases[] = {
        {ErrInfo::kText, L"Error", L"Error"},
        {ErrInfo::kText, L"Error reading", L"Error reading"},
        {ErrInfo::kText, L"Erro", L"Error: Erro"},
        {ErrInfo::kText, L"", L"Error:"},
        {ErrInfo::kGeneric, L"Error x", L"ErrType: 6 ErrCode: 0/0h Error x"},
        {ErrInfo::kOkLog, L"Ok", L"Ok"},
        {ErrInfo::kOkLog, L"O", L"Ok: O"},
    };
    for (const auto& c : cases) {
        ErrInfo err;
        if (c.kind == ErrInfo::kText)
            err.StrError(c.text);
        else if (c.kind == ErrInfo::kGeneric)
            err.GenericError(0, c.text);
        else
            err.AddLog(c.text);
        err.Silent();
        EXPECT_EQ(err.GetErrorTextShort(), c.shortForm) << c.text;
    }
}

TEST(ErrInfo, SettersFollowTheirKindRules)
{
    ErrInfo err("F", "f", 1);
    // The later setter replaces the kind and the text, but code 5 from the first one remains.
    err.ApiError(5, L"x").StrError(L"y");
    EXPECT_EQ(err.GetErrorType(), ErrInfo::kText);
    EXPECT_EQ(err.GetErrorCode(), 5u);
    EXPECT_EQ(err.GetErrorTextShort(), L"Error: y");

    ErrInfo logged("F", "f", 1);
    // Log lines are appended with the log's line break, and the value stays OK until Fail() turns
    // it into a text error with the same lines.
    logged.AddLog(L"one").AddLog(L"two");
    EXPECT_EQ(logged.GetErrorType(), ErrInfo::kOkLog);
    EXPECT_TRUE(logged.IsOk());
    EXPECT_TRUE(logged.IsMultiline());
    EXPECT_EQ(logged.GetErrorStr(), L"one" + LineBreak() + L"two");
    logged.Fail();
    EXPECT_EQ(logged.GetErrorType(), ErrInfo::kText);
    EXPECT_EQ(logged.GetErrorStr(), L"one" + LineBreak() + L"two");

    ErrInfo api("F", "f", 1);
    // On a value that has already failed, Fail() changes neither the kind nor the code.
    api.ApiError(2, "gone").Fail();
    EXPECT_EQ(api.GetErrorType(), ErrInfo::kSystem);
    EXPECT_EQ(api.GetErrorCode(), 2u);

    ErrInfo added("F", "f", 1);
    added.AddError(L"broken");
    EXPECT_EQ(added.GetErrorType(), ErrInfo::kText);
    EXPECT_EQ(added.GetErrorStr(), L"broken");
    ErrInfo addedToLog("F", "f", 1);
    addedToLog.AddLog(L"step").AddError(L"broken");
    EXPECT_EQ(addedToLog.GetErrorType(), ErrInfo::kText);
    EXPECT_EQ(addedToLog.GetErrorStr(), L"step" + LineBreak() + L"broken");

    // ApiLastError takes its code from errno, so constructing the ErrInfo in between must not
    // alter it.
    errno = 13;
    ErrInfo last("F", "f", 1);
    last.ApiLastError(L"denied");
    EXPECT_EQ(last.GetErrorCode(), 13u);
    EXPECT_EQ(last.GetErrorType(), ErrInfo::kSystem);

    last.ClearError();
    EXPECT_TRUE(last.IsOk());
    EXPECT_EQ(last.GetErrorType(), 0u);

    ErrInfo narrow;
    // The byte FF makes the whole text invalid UTF-8. In the fallback each byte above 127 turns
    // into '?', so the two-byte letter gives two of them and FF gives a third.
    narrow.StrError(std::string_view("caf\xC3\xA9 \xFF")).Silent();
    EXPECT_EQ(narrow.GetErrorStr(), L"caf?? ?");  // invalid UTF-8 falls back to ASCII
}

TEST(ErrInfo, MergesKeepOkOrBecomeErrors)
{
    ErrInfo target("Init", "init.cpp", 1);
    ErrInfo empty;
    // Merging silences the source even if it holds nothing, and an empty OK source leaves the
    // target's kind unchanged.
    target += empty;
    EXPECT_TRUE(empty.IsSilent());
    EXPECT_EQ(target.GetErrorType(), 0u);

    ErrInfo okLocated("Step", "step.cpp", 2);
    // An OK source with a location is worth recording, so the target becomes an OK log with two
    // entries, its own and the merged one.
    target += okLocated;
    EXPECT_EQ(target.GetErrorType(), ErrInfo::kOkLog);
    EXPECT_TRUE(target.IsOk());
    std::vector<std::wstring> list;
    EXPECT_EQ(target.GetErrorsStrList(list), 2u);

    ErrInfo okTarget("Init", "init.cpp", 1);
    ErrInfo api = MakeApiError();
    // A failed source turns the OK target into a text error. The target's own line comes first as
    // "0>", and the merged error follows as "1>" with its kind and code intact.
    okTarget += api;
    EXPECT_EQ(okTarget.GetErrorType(), ErrInfo::kText);
    const std::wstring text = okTarget.GetErrorText();
    okTarget.Silent();
    EXPECT_EQ(text, L"0>Error: Method=Init File=init.cpp:1 " + LineBreak() +
                        L"1>ErrType: 1 ErrCode: 13/Dh (" + os::SystemErrCodeTextW(13) +
                        L") Error: open failed Method=Open File=store_io:12 ");
}

TEST(ErrInfo, MergingIntoItselfMakesNoCycle)
{
    ProcessLogRecords records;
    {
        ErrInfo err("F", "f", 1);
        err.StrError(L"self");
        err += err;
        ErrInfo copy = err;  // err is silent now; copy carries the duty
        // Both values hold the same error by now, so merging one into the other must add no second
        // line, just as merging a value into itself must not.
        copy += err;
        EXPECT_FALSE(copy.IsMultiline());
        EXPECT_EQ(copy.GetErrorTextShort(), L"Error: self");
    }
    EXPECT_EQ(records.texts.size(), 1u);
}

TEST(ErrInfo, EachErrorLogsOnceByItsNewestHolder)
{
    ProcessLogRecords records;
    {
        ErrInfo first = MakeApiError();
        {
            // The copy is now the one that logs. It does so when the inner scope closes, and first
            // adds nothing when the outer one does.
            ErrInfo copy(first);
            EXPECT_TRUE(first.IsSilent());
            EXPECT_FALSE(copy.IsSilent());
        }
        EXPECT_EQ(records.texts.size(), 1u);
    }
    EXPECT_EQ(records.texts.size(), 1u);
    EXPECT_TRUE(records.texts[0].starts_with(L"ErrType: 1 ErrCode: 13/Dh"));

    records.texts.clear();
    {
        ErrInfo target = MakeApiError();
        target = ErrInfo("G", "g", 2);  // the overwritten error is released silently
    }
    EXPECT_TRUE(records.texts.empty());

    records.texts.clear();
    {
        ErrInfo outer("Init", "init.cpp", 1);
        {
            ErrInfo inner = MakeApiError();
            // The outer value takes over the merged error, so nothing is logged when inner ends;
            // one record with both lines follows when outer does.
            outer += inner;
        }
        EXPECT_TRUE(records.texts.empty());
    }
    ASSERT_EQ(records.texts.size(), 1u);
    EXPECT_TRUE(records.texts[0].starts_with(L"0>Error: Method=Init"));

    records.texts.clear();
    {
        ErrInfo visible("Run", "run.cpp", 5);
        // OK values normally end without a record; this call makes one log.
        visible.SilentIfOk(false);
        ErrInfo quiet("Run", "run.cpp", 6);
        quiet.StrError(L"handled").Silent();
        ErrInfo self = MakeApiError();
        self = self;  // must not silence it
    }
    // Locals are destroyed in reverse order: self logs first, quiet stays silent and visible logs
    // last, which fixes the order of the two records.
    ASSERT_EQ(records.texts.size(), 2u);
    EXPECT_TRUE(records.texts[0].starts_with(L"ErrType: 1"));
    EXPECT_EQ(records.texts[1], L"Ok: Method=Run File=run.cpp:5 ");
}

TEST(ErrException, CarriesUtf8TextAndLeavesTheValueLogging)
{
    ProcessLogRecords records;
    {
        ErrInfo err("Open", "/src/store_io", 12);
        err.StrError(L"caf\u00e9");
        // Building the exception leaves err responsible for logging, so exactly one record is
        // expected after the scope.
        const ErrException ex(err);
        EXPECT_STREQ(ex.what(), "Error: caf\xC3\xA9 Method=Open File=store_io:12 ");
        // Wide text is converted to UTF-8, so U+00E9 becomes the bytes C3 A9, while narrow text is
        // passed through as it is.
        EXPECT_STREQ(ErrException(std::wstring(L"\u00e9")).what(), "\xC3\xA9");
        EXPECT_STREQ(ErrException(std::string("raw")).what(), "raw");
    }
    EXPECT_EQ(records.texts.size(), 1u);
}
