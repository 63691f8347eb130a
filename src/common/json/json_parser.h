#pragma once

#include "common/json/json_value.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Parse {

// A push parser fed one character at a time.
class IGenericCharParser
{
public:
    virtual ~IGenericCharParser() = default;
    virtual void Reset() = 0;
    // False once an error has occurred.
    virtual bool Parse(uint32_t ch) = 0;
    virtual bool ParseEndStream() = 0;
    virtual bool IsError() const = 0;
    virtual bool IsFinalState() const = 0;
};

}  // namespace Parse

namespace JSON {

enum class ParseError_t : uint32_t
{
    NoError = 0,
    ValueExpected = 1,
    InvalidEndStreamChars = 2,
    SquareBracketsMismatch = 3,
    CommaOrRightSquareBracketExpected = 4,
    CurlyBracesMismatch = 5,
    KeyStringExpected = 6,
    ColonSeparatorExpected = 7,
    CommaOrRightCurlyBraceExpected = 8,
    InvalidStringCharacter = 9,
    InvalidEscapeSequence = 10,
    NumberDigitExpected = 11,
    IntegerDigitsOverflow = 12,
    FractionalDigitsOverflow = 13,
    ExponentDigitsOverflow = 14,
    WrongNumberSyntax = 15,
    InvalidComma = 16,
    WrongLiteralCharacter = 17,
    MisplacedExtraBrace = 18,
    UnclosedString = 19,
    UnclosedBrace = 20,
    NestingTooDeep = 21,
};

// Texts of the error codes, indexed by code.
extern const char* const json_err_vocab[22];
// The code's text; "unidentified parser error" for an unknown code.
const char* ParseErrorText(ParseError_t code) noexcept;

constexpr uint64_t max64val = 9223372036854775807ULL;
constexpr uint64_t max64val_divby10 = 922337203685477580ULL;

// Receives what the parser recognises, in text order.
class IParserCallback
{
public:
    virtual ~IParserCallback() = default;
    virtual void Reset() = 0;
    virtual void SyntaxError(ParseError_t code) = 0;
    virtual void ObjectBegin() = 0;
    virtual void ObjectNext() = 0;
    virtual void ObjectEnd() = 0;
    virtual void ArrayBegin() = 0;
    virtual void ArrayNext() = 0;
    virtual void ArrayEnd() = 0;
    virtual void KeyStringBegin() = 0;
    virtual void KeyStringChar(uint32_t ch) = 0;
    virtual void KeyStringEnd() = 0;
    virtual void ValueStringBegin() = 0;
    virtual void ValueStringChar(uint32_t ch) = 0;
    virtual void ValueStringEnd() = 0;
    virtual void ValueLiteral(LiteralValue_t literal) = 0;
    virtual void ValueNumberInt(int64_t value) = 0;
    virtual void ValueNumberDbl(double value) = 0;
    // A run of plain string characters (no quote, backslash or control character); the
    // default hands them over one at a time.
    virtual void KeyStringChars(const wchar_t* chars, size_t count);
    virtual void ValueStringChars(const wchar_t* chars, size_t count);
};

class IParser : public Parse::IGenericCharParser
{
public:
    virtual void SetCallback(IParserCallback* callback) = 0;
    virtual IParserCallback* GetCallback() const = 0;
    virtual ParseError_t GetLastError() const = 0;
};

// Table-driven JSON grammar checker; reports to its callback and never throws by itself.
class Parser : public IParser
{
public:
    enum CharacterClass : uint8_t
    {
        CC_End = 0,
        CC_Control,
        CC_Tab,
        CC_LineFeed,
        CC_CarriageReturn,
        CC_Space,
        CC_Quote,
        CC_Colon,
        CC_Slash,
        CC_Backslash,
        CC_Comma,
        CC_Dot,
        CC_Plus,
        CC_Minus,
        CC_LeftBracket,
        CC_RightBracket,
        CC_LeftBrace,
        CC_RightBrace,
        CC_Zero,
        CC_Digit,
        CC_HexUpper,
        CC_HexLower,
        CC_Letter,
        CC_Other,
        CC_NonAscii,
    };

    enum class ParserNestingType : uint32_t
    {
        Object = 1,
        Array = 2,
    };

    struct ParserNestingState
    {
        ParserNestingType type;
        uint32_t count;
    };

    static const CharacterClass _CharClassTable[128];

    explicit Parser(IParserCallback* callback);
    ~Parser() override = default;

    void Reset() override;
    bool Parse(uint32_t ch) override;
    bool ParseEndStream() override;
    bool IsError() const override { return _error; }
    bool IsFinalState() const override;
    void SetCallback(IParserCallback* callback) override { _callback = callback; }
    IParserCallback* GetCallback() const override { return _callback; }
    ParseError_t GetLastError() const override { return _lastError; }

    // Feeds text up to its first U+0000. True as soon as a whole value was read; at the end of
    // the text true without endStream, else the end-of-stream result. An exception out of the
    // callback gives false.
    bool Parse(std::wstring_view text, bool endStream);

private:
    using Step = void (*)(Parser&, CharacterClass, uint32_t);

    static CharacterClass Classify(uint32_t ch) noexcept
    {
        return ch < 128 ? _CharClassTable[ch] : CC_NonAscii;
    }

    void Step_(CharacterClass cls, uint32_t ch) { _state(*this, cls, ch); }
    void Parser_SetNotifySyntaxError(ParseError_t code);
    void Parser_HandleEndValue();
    bool Parser_HandleBeginNesting(ParserNestingType type);
    bool Parser_HandleEndNesting(ParserNestingType type);
    // Nesting end followed by the matching end event.
    void CloseNesting(ParserNestingType type);
    void SeparatorStep(CharacterClass cls, ParserNestingType type);
    void Parser_CountEndValue();
    void Parser_HandleNextValueOrObject();
    void StartNumber(bool negative);
    void Parser_HandleCompletedNumber();
    void ParseStep_NumberEndToken(CharacterClass cls);
    void BeginValue(CharacterClass cls, uint32_t ch);
    void EmitStringChar(uint32_t ch);
    void PushNumberChar(char ch)
    {
        if (_numberLength == _numberText.size()) {
            _numberText.resize(_numberText.size() * 2 + 64);
        }
        _numberText[_numberLength++] = ch;
    }

    static void ParseStep_ExpectBomChar(Parser& p, CharacterClass cls, uint32_t ch);
    static void ParseStep_ExpectValue(Parser& p, CharacterClass cls, uint32_t ch);
    static void ParseStep_ArrayExpectValue(Parser& p, CharacterClass cls, uint32_t ch);
    static void ParseStep_ObjectExpectKey(Parser& p, CharacterClass cls, uint32_t ch);
    static void ParseStep_ObjectExpectKeySeparator(Parser& p, CharacterClass cls, uint32_t ch);
    static void ParseStep_ObjectExpectValueSeparator(Parser& p, CharacterClass cls, uint32_t ch);
    static void ParseStep_ArrayExpectValueSeparator(Parser& p, CharacterClass cls, uint32_t ch);
    static void ParseStep_StringNextChar(Parser& p, CharacterClass cls, uint32_t ch);
    static void ParseStep_StringEscapeChar(Parser& p, CharacterClass cls, uint32_t ch);
    static void ParseStep_StringEscapeDigits(Parser& p, CharacterClass cls, uint32_t ch);
    static void ParseStep_Literal_true(Parser& p, CharacterClass cls, uint32_t ch);
    static void ParseStep_Literal_false(Parser& p, CharacterClass cls, uint32_t ch);
    static void ParseStep_Literal_null(Parser& p, CharacterClass cls, uint32_t ch);
    static void ParseStep_NumberExpectIntDigit(Parser& p, CharacterClass cls, uint32_t ch);
    static void ParseStep_NumberExpectDot(Parser& p, CharacterClass cls, uint32_t ch);
    static void ParseStep_NumberRemIntDigits(Parser& p, CharacterClass cls, uint32_t ch);
    static void ParseStep_NumberFracDigits(Parser& p, CharacterClass cls, uint32_t ch);
    static void ParseStep_NumberExpoSign(Parser& p, CharacterClass cls, uint32_t ch);
    static void ParseStep_NumberExpoDigits(Parser& p, CharacterClass cls, uint32_t ch);
    static void ParseStep_FinalState(Parser& p, CharacterClass cls, uint32_t ch);
    static void LiteralStep(Parser& p, CharacterClass cls, uint32_t ch, const char* word,
                            LiteralValue_t literal);

    IParserCallback* _callback = nullptr;
    Step _state = &ParseStep_ExpectBomChar;
    uint32_t _counter = 0;
    std::vector<ParserNestingState> _nesting;
    uint64_t _mantissa = 0;
    uint32_t _fracDigits = 0;
    int64_t _exponent = 0;
    uint32_t _expoDigits = 0;
    bool _negative = false;
    bool _negativeExponent = false;
    uint32_t _escape = 0;
    bool _inKey = false;
    bool _error = false;
    ParseError_t _lastError = ParseError_t::NoError;
    // The number's characters (the first _numberLength of them), converted once at its end.
    std::string _numberText;
    size_t _numberLength = 0;
};

// Null only when no memory is left.
std::unique_ptr<IParser> CreateParser(IParserCallback* callback);

// Builds a Value tree from the parser's events. Of a key named twice the first member stays.
class ParsingBuilder : public IParserCallback
{
public:
    struct ParsingBuilderStateStruct
    {
        Value* container;
        // Receives the value of a repeated key, which is dropped.
        std::unique_ptr<Value> discard;
    };

    explicit ParsingBuilder(Value* root);

    void Reset() override;
    void Reset(Value* root);
    void SyntaxError(ParseError_t code) override;
    void ObjectBegin() override;
    void ObjectNext() override;
    void ObjectEnd() override { PopStack(); }
    void ArrayBegin() override;
    void ArrayNext() override;
    void ArrayEnd() override { PopStack(); }
    void KeyStringBegin() override;
    void KeyStringChar(uint32_t ch) override { AppendChar(_key, ch); }
    void KeyStringEnd() override;
    void ValueStringBegin() override;
    void ValueStringChar(uint32_t ch) override { AppendChar(_current->_u.text, ch); }
    void ValueStringEnd() override { FlushSurrogate(_current->_u.text); }
    void ValueLiteral(LiteralValue_t literal) override;
    void ValueNumberInt(int64_t value) override;
    void ValueNumberDbl(double value) override;
    void KeyStringChars(const wchar_t* chars, size_t count) override { AppendChars(_key, chars, count); }
    void ValueStringChars(const wchar_t* chars, size_t count) override
    {
        AppendChars(_current->_u.text, chars, count);
    }

private:
    void AssertValueEmpty();
    void PopStack();
    void AppendChar(std::wstring& out, uint32_t ch);
    void AppendChars(std::wstring& out, const wchar_t* chars, size_t count);
    void FlushSurrogate(std::wstring& out);

    Value* _root = nullptr;
    Value* _current = nullptr;
    std::vector<ParsingBuilderStateStruct> _stack;
    std::wstring _key;
    // A high surrogate waiting for its low half, so that an escaped pair becomes one character.
    uint32_t _highSurrogate = 0;
};

}  // namespace JSON
