#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

struct ErrData;

// The result of every fallible operation: OK, OK with log lines, or an error with a kind, a code, a text
// and nested errors. Create it with the bare function name, __FILE__ and __LINE__. Copies share one
// record. Every hand-over (copy, move, assignment, +=) silences the source, so an error that nobody
// silences writes itself to the process log exactly once, when its newest holder is destroyed.
class ErrInfo
{
public:
    // Record kinds.
    static constexpr uint32_t kNoRecord = 0;
    static constexpr uint32_t kSystem = 1;
    static constexpr uint32_t kHResult = 2;
    static constexpr uint32_t kText = 3;
    static constexpr uint32_t kGeneric = 6;
    static constexpr uint32_t kOkLog = 7;

    ErrInfo() noexcept = default;
    // method and file must be texts of static lifetime; either may be null.
    ErrInfo(const char* method, const char* file, int line) noexcept
        : _method(method), _file(file), _line(line)
    {}
    ErrInfo(const ErrInfo& other) noexcept;
    ErrInfo(ErrInfo&& other) noexcept;
    ErrInfo& operator=(const ErrInfo& other) noexcept;
    ErrInfo& operator=(ErrInfo&& other) noexcept;
    virtual ~ErrInfo();

    ErrInfo& StrError(const wchar_t* text);
    ErrInfo& StrError(std::wstring_view text);
    ErrInfo& StrError(std::wstring&& text);
    ErrInfo& StrError(std::string_view utf8);

    // The text of a coded setter: narrow texts are UTF-8; strings are moved in.
    class TextArg
    {
    public:
        TextArg(const char* utf8);
        TextArg(const wchar_t* text) : text(text) {}
        TextArg(std::string utf8);
        TextArg(std::wstring text) : text(std::move(text)) {}

        std::wstring text;
    };

    ErrInfo& ApiError(uint32_t code, TextArg text);
    // As ApiError with errno, read inside the call.
    ErrInfo& ApiLastError(TextArg text);
    ErrInfo& HResError(uint32_t code, TextArg text);
    ErrInfo& GenericError(uint32_t code, TextArg text);

    // Makes the value an error, keeping gathered log lines as its text and an existing error as it is.
    ErrInfo& Fail();
    ErrInfo& ClearError();
    ErrInfo& AddLog(std::wstring text);
    ErrInfo& AddError(const wchar_t* text);
    ErrInfo& AddError(std::wstring text);
    // Nests a copy of other (silencing other); an error in other makes this value an error.
    ErrInfo& operator+=(const ErrInfo& other);

    ErrInfo& Silent()
    {
        _silent = true;
        return *this;
    }
    const ErrInfo& Silent() const
    {
        _silent = true;
        return *this;
    }
    ErrInfo& SilentIfOk(bool flag)
    {
        _silentIfOk = flag;
        return *this;
    }
    const ErrInfo& SilentIfOk(bool flag) const
    {
        _silentIfOk = flag;
        return *this;
    }
    ErrInfo& NoLogWnd() { return *this; }

    bool IsOk() const;
    explicit operator bool() const { return IsOk(); }
    bool IsOkAndEmpty() const { return !_record && !_method; }
    bool IsMultiline() const;
    bool IsSilent() const { return _silent; }
    bool IsSilentIfOk() const { return _silentIfOk; }
    uint32_t GetErrorCode() const;
    uint32_t GetErrorType() const;
    const std::wstring& GetErrorStr() const;
    size_t GetErrorsStrList(std::vector<std::wstring>& list) const;

    void FormatErrorText(std::wostream& out, bool shortForm, int depth) const;
    std::wstring FormatErrorText(bool shortForm) const;
    std::wstring GetErrorText() const { return FormatErrorText(false); }
    void GetErrorText(std::wostream& out) const { FormatErrorText(out, false, 0); }
    std::wstring GetErrorTextShort() const { return FormatErrorText(true); }
    void FormatMethodFileLine(std::wostream& out) const;

    static inline const std::wstring _EmptyString;

private:
    void TakeOver(const ErrInfo& other, std::shared_ptr<ErrData> record) noexcept;
    ErrData& Data(bool forError);
    std::shared_ptr<ErrData> DataPtr(bool forError);
    ErrInfo& SetError(uint32_t kind, uint32_t code, std::wstring&& text);
    void FormatErrorText(std::wostream& out, bool shortForm, int depth, const std::wstring& lineBreak) const;
    bool Reaches(const ErrData* record) const;

    std::shared_ptr<ErrData> _record;
    const char* _method = nullptr;
    const char* _file = nullptr;
    int32_t _line = 0;
    mutable bool _silentIfOk = true;
    mutable bool _silent = false;
};

struct ErrData
{
    uint32_t code = 0;
    uint32_t type = 0;
    std::wstring text;
    std::vector<ErrInfo> nested;
};

// Carries an error text (UTF-8) where a failure must travel as an exception.
class ErrException : public std::exception
{
public:
    explicit ErrException(std::string utf8) : _text(std::move(utf8)) {}
    explicit ErrException(const std::wstring& text);
    // Keeps the full text of err; err is not silenced.
    explicit ErrException(const ErrInfo& err);

    const char* what() const noexcept override { return _text.c_str(); }

private:
    std::string _text;
};
