/*
 * Builds, shares, nests and prints operation results. Setters go through DataPtr, which allocates
 * the shared ErrData on the first write, so a plain OK needs no record. Copying, moving, assigning
 * and += pass on the duty to log by setting the source's mutable _silent flag; the destructor of a
 * holder left unsilenced writes the formatted text to the process log. operator+= builds a tree of
 * nested values, which FormatErrorText walks depth first.
 */
#include "common/err_info.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/sys_error.h"
#include "common/text/text_convert.h"

#include <sstream>

namespace {

// The process log's line break, or none when the process has no log.
std::shared_ptr<IDebugLog> ProcessLog()
{
    // The handle is needed only for the call; the returned shared_ptr keeps the log object alive
    // after it is gone.
    Environment env;
    return env->DebugLog();
}

bool StartsWith(const std::wstring& text, std::wstring_view prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Accepts both separators: "src/common/a.cpp" gives "a.cpp", a path without any is returned whole,
// and one ending in a separator gives an empty string. The result points into the argument.
const char* LastPathComponent(const char* path)
{
    const char* last = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\')
            last = p + 1;
    }
    return last;
}

}  // namespace

// The initializers read the source's _silent before the body sets it, so the copy inherits the
// duty to log. Copying a silenced value therefore gives another silent one.
ErrInfo::ErrInfo(const ErrInfo& other) noexcept
    : _record(other._record), _method(other._method), _file(other._file), _line(other._line),
      _silentIfOk(other._silentIfOk), _silent(other._silent)
{
    other._silent = true;
}

ErrInfo::ErrInfo(ErrInfo&& other) noexcept
    : _record(std::move(other._record)), _method(other._method), _file(other._file), _line(other._line),
      _silentIfOk(other._silentIfOk), _silent(other._silent)
{
    other._silent = true;
}

void ErrInfo::TakeOver(const ErrInfo& other, std::shared_ptr<ErrData> record) noexcept
{
    _record = std::move(record);
    _method = other._method;
    _file = other._file;
    _line = other._line;
    _silentIfOk = other._silentIfOk;
    _silent = other._silent;
    other._silent = true;
}

// Whatever record the target held is replaced without being logged; only the destructor writes.
ErrInfo& ErrInfo::operator=(const ErrInfo& other) noexcept
{
    // Assigning a value to itself must not silence it.
    if (this != &other)
        TakeOver(other, other._record);
    return *this;
}

ErrInfo& ErrInfo::operator=(ErrInfo&& other) noexcept
{
    if (this != &other)
        TakeOver(other, std::move(other._record));
    return *this;
}

ErrInfo::~ErrInfo()
{
    // _silentIfOk starts out true, so OK values with log lines are written only after
    // SilentIfOk(false).
    if (_silent || (_silentIfOk && IsOk()))
        return;
    try {
        if (auto log = ProcessLog())
            log->LogRecord(FormatErrorText(false));
    } catch (...) {
        // A destructor cannot report; the record is lost rather than the process.
    }
}

ErrData& ErrInfo::Data(bool forError)
{
    return *DataPtr(forError);
}

// Returns the record to write to, creating it if needed. Asking for an error turns gathered log
// lines (kOkLog) into kNoRecord but keeps their text, and the caller then sets the final kind.
// Copies share the record, so a write through one holder shows in the others.
std::shared_ptr<ErrData> ErrInfo::DataPtr(bool forError)
{
    if (!_record) {
        _record = std::make_shared<ErrData>();
        if (!forError)
            _record->type = kOkLog;
    } else if (forError && _record->type == kOkLog) {
        _record->type = kNoRecord;
    }
    return _record;
}

// Replaces kind, code and text, including gathered log lines; nested values stay.
ErrInfo& ErrInfo::SetError(uint32_t kind, uint32_t code, std::wstring&& text)
{
    ErrData& d = Data(true);
    d.type = kind;
    d.code = code;
    d.text = std::move(text);
    return *this;
}

ErrInfo& ErrInfo::StrError(const wchar_t* text)
{
    return StrError(std::wstring(text));
}
ErrInfo& ErrInfo::StrError(std::wstring_view text)
{
    return StrError(std::wstring(text));
}
ErrInfo& ErrInfo::StrError(std::string_view utf8)
{
    return StrError(text::UTF8_UTF16(utf8));
}

ErrInfo& ErrInfo::StrError(std::wstring&& text)
{
    ErrData& d = Data(true);
    d.type = kText;
    d.text = std::move(text);
    return *this;
}

ErrInfo::TextArg::TextArg(const char* utf8) : text(text::UTF8_UTF16(utf8)) {}
ErrInfo::TextArg::TextArg(std::string utf8) : text(text::UTF8_UTF16(utf8)) {}

ErrInfo& ErrInfo::ApiError(uint32_t code, TextArg text)
{
    return SetError(kSystem, code, std::move(text.text));
}

ErrInfo& ErrInfo::ApiLastError(TextArg text)
{
    // errno is read here, after the text argument was converted.
    const auto code = static_cast<uint32_t>(os::GetLastSysErrCode());
    return SetError(kSystem, code, std::move(text.text));
}

ErrInfo& ErrInfo::HResError(uint32_t code, TextArg text)
{
    return SetError(kHResult, code, std::move(text.text));
}

ErrInfo& ErrInfo::GenericError(uint32_t code, TextArg text)
{
    return SetError(kGeneric, code, std::move(text.text));
}

// After AddLog(L"a") the kind is kOkLog; Data(true) makes it kNoRecord and the test below makes it
// kText, with "a" now the error text. A kSystem error passes through untouched.
ErrInfo& ErrInfo::Fail()
{
    ErrData& d = Data(true);
    if (d.type == kNoRecord)
        d.type = kText;
    return *this;
}

// Drops only this holder's reference: copies keep the error, and method, file and line remain.
ErrInfo& ErrInfo::ClearError()
{
    _record.reset();
    return *this;
}

// Works on errors too: Data(false) leaves an existing kind alone, so the line joins the error's
// text.
ErrInfo& ErrInfo::AddLog(std::wstring text)
{
    ErrData& d = Data(false);
    if (d.text.empty()) {
        d.text = std::move(text);
    } else {
        const auto log = ProcessLog();
        d.text += log ? log->lineBreak : std::wstring(L"\r\n");
        d.text += text;
    }
    return *this;
}

ErrInfo& ErrInfo::AddError(const wchar_t* text)
{
    return AddError(std::wstring(text));
}

ErrInfo& ErrInfo::AddError(std::wstring text)
{
    Fail();
    return AddLog(std::move(text));
}

// Depth-first search by record address. It ends because operator+= refuses merges that would close
// a cycle.
bool ErrInfo::Reaches(const ErrData* record) const
{
    if (!_record)
        return false;
    if (_record.get() == record)
        return true;
    for (const ErrInfo& n : _record->nested) {
        if (n.Reaches(record))
            return true;
    }
    return false;
}

ErrInfo& ErrInfo::operator+=(const ErrInfo& other)
{
    // Merging a value into itself changes nothing and keeps its duty to log.
    if (this == &other)
        return *this;
    other._silent = true;
    // Nesting a record inside itself (directly or through other's nesting) would make a cycle that
    // is never freed and never ends formatting; such a merge only silences other.
    if (_record && other.Reaches(_record.get()))
        return *this;
    // Must precede the nesting: IsOk looks only at this value's own kind, so without Fail the
    // nested error would go unnoticed by callers.
    if (!other.IsOk())
        Fail();
    // A value with a method name is nested even without a record, and then prints as an "Ok:"
    // line.
    if (other.IsOkAndEmpty())
        return *this;
    // The outer text already contains the nested one, so the copy must stay silent or it would be
    // logged again when the record is freed.
    ErrInfo copy(other);
    copy._silent = true;
    Data(false).nested.push_back(std::move(copy));
    return *this;
}

bool ErrInfo::IsOk() const
{
    return !_record || _record->type == kOkLog;
}

bool ErrInfo::IsMultiline() const
{
    if (!_record)
        return false;
    return !_record->nested.empty() || _record->text.find_first_of(L"\r\n") != std::wstring::npos;
}

uint32_t ErrInfo::GetErrorCode() const
{
    return _record ? _record->code : 0;
}
uint32_t ErrInfo::GetErrorType() const
{
    return _record ? _record->type : 0;
}
const std::wstring& ErrInfo::GetErrorStr() const
{
    return _record ? _record->text : _EmptyString;
}

// Goes one level deep: this value's text, even if empty, then those of its direct children. The
// count is 0 only without a record.
size_t ErrInfo::GetErrorsStrList(std::vector<std::wstring>& list) const
{
    list.clear();
    if (!_record)
        return 0;
    list.push_back(_record->text);
    for (const ErrInfo& n : _record->nested)
        list.push_back(n.GetErrorStr());
    return list.size();
}

void ErrInfo::FormatMethodFileLine(std::wostream& out) const
{
    if (_method) {
        out << L"Method=";
        out << text::UTF8_UTF16(_method);
    }
    if (_file) {
        out << L" File=" << text::UTF8_UTF16(LastPathComponent(_file)) << L':' << std::dec << _line << L' ';
    }
}

void ErrInfo::FormatErrorText(std::wostream& out, bool shortForm, int depth) const
{
    // The log's line break is looked up once per call, and only when there is something nested.
    std::wstring lineBreak;
    if (_record && !_record->nested.empty()) {
        const auto log = ProcessLog();
        if (log)
            lineBreak = log->lineBreak;
    }
    FormatErrorText(out, shortForm, depth, lineBreak);
}

// Prints this value, then its children one level deeper. A kText "a" holding a child prints
// "0>Error: a", and the child's line starts with "1>"; a lone value at depth 0 gets no number.
// Texts that already begin with "Error" or "Ok" are not prefixed again.
void ErrInfo::FormatErrorText(std::wostream& out, bool shortForm, int depth,
                              const std::wstring& lineBreak) const
{
    bool first = true;
    auto piece = [&](std::wstring_view text) {
        if (!first)
            out << L' ';
        first = false;
        out << text;
    };
    auto errorText = [&](const std::wstring& text) {
        if (StartsWith(text, L"Error")) {
            piece(text);
        } else {
            piece(L"Error:");
            if (!text.empty())
                piece(text);
        }
    };

    const std::ios_base::fmtflags flags = out.flags();
    if (depth > 0 || (_record && !_record->nested.empty()))
        out << std::dec << depth << L'>';

    if (!_record) {
        piece(L"Ok:");
    } else if (_record->type == kOkLog) {
        if (StartsWith(_record->text, L"Ok")) {
            piece(_record->text);
        } else {
            piece(L"Ok:");
            if (!_record->text.empty())
                piece(_record->text);
        }
    } else if (_record->type == kText) {
        errorText(_record->text);
    } else {
        std::wostringstream head;
        // The code appears in decimal and hex: 255 of kind 2 gives "ErrType: 2 ErrCode: 255/FFh".
        head << L"ErrType: " << std::dec << _record->type << L" ErrCode: " << _record->code << L'/'
             << std::uppercase << std::hex << _record->code << L'h' << std::dec;
        if (_record->type == kSystem)
            head << L" (" << os::SystemErrCodeTextW(_record->code) << L')';
        piece(head.str());
        errorText(_record->text);
    }

    if (!shortForm) {
        if (!first)
            out << L' ';
        first = false;
        FormatMethodFileLine(out);
    }
    // Undoes the std::dec set above, so a caller's stream keeps its own number format.
    out.flags(flags);

    if (!_record)
        return;
    for (const ErrInfo& n : _record->nested) {
        if (lineBreak.empty())
            out << L'\n' << std::flush;
        else
            out << lineBreak;
        n.FormatErrorText(out, shortForm, depth + 1, lineBreak);
    }
}

std::wstring ErrInfo::FormatErrorText(bool shortForm) const
{
    std::wostringstream out;
    FormatErrorText(out, shortForm, 0);
    return out.str();
}

ErrException::ErrException(const std::wstring& text) : _text(text::UTF16_UTF8(text)) {}

ErrException::ErrException(const ErrInfo& err) : _text(text::UTF16_UTF8(err.GetErrorText())) {}
