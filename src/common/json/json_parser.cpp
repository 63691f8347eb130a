/*
 * Turns JSON text into events and the events into a Value tree. Parser is a state machine: _state
 * points to the step function for the next character, steps store the state that follows, and
 * _nesting remembers the open containers. When a value ends, the top of _nesting decides what may
 * come next. ParsingBuilder takes the events and writes into the slot _current, while its _stack
 * mirrors the parser's open containers. An error stays set until Reset, and the builder raises it
 * as an exception. Value::Parse and ParseFile join the two halves.
 */
#include "common/json/json_parser.h"

#include "common/fs/whole_file.h"
#include "common/text/text_convert.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <new>

namespace JSON {

// Indexed by the numeric value of ParseError_t, so the order here and in the enum must change
// together.
const char* const json_err_vocab[22] = {
    "no error",
    "value expected",
    "invalid end stream chars",
    "mismatch or unclosed square brackets",
    "comma or right square bracket expected",
    "mismatch or unclosed curly braces",
    "key string expected",
    "colon separator expected",
    "comma or right curly brace expected",
    "invalid character in string",
    "invalid escape sequence in string",
    "number digit expected",
    "integer digits overflow",
    "fractional digits overflow",
    "exponent digits overflow",
    "wrong number syntax",
    "invalid comma character",
    "wrong literal character",
    "misplaced extra brace or bracket",
    "unclosed string",
    "unclosed/missing brace or bracket",
    "nesting too deep",
};

const char* ParseErrorText(ParseError_t code) noexcept
{
    // The unsigned cast turns a negative code into a large index, so one comparison covers both
    // ends of the range.
    const auto index = static_cast<uint32_t>(code);
    if (index >= sizeof(json_err_vocab) / sizeof(json_err_vocab[0])) {
        return "unidentified parser error";
    }
    return json_err_vocab[index];
}

// Fallback for callbacks that take single characters: the run is split up, so they see the same
// characters as in one-by-one parsing. An override may take the run as a whole but must come to
// the same result.
void IParserCallback::KeyStringChars(const wchar_t* chars, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        KeyStringChar(static_cast<uint32_t>(chars[i]));
    }
}

void IParserCallback::ValueStringChars(const wchar_t* chars, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        ValueStringChar(static_cast<uint32_t>(chars[i]));
    }
}

using CC = Parser::CharacterClass;

// clang-format off
const Parser::CharacterClass Parser::_CharClassTable[128] = {
    // U+0000 .. U+001F
    CC::CC_End, CC::CC_Control, CC::CC_Control, CC::CC_Control, CC::CC_Control, CC::CC_Control, CC::CC_Control, CC::CC_Control,
    CC::CC_Control, CC::CC_Tab, CC::CC_LineFeed, CC::CC_Control, CC::CC_Control, CC::CC_CarriageReturn, CC::CC_Control, CC::CC_Control,
    CC::CC_Control, CC::CC_Control, CC::CC_Control, CC::CC_Control, CC::CC_Control, CC::CC_Control, CC::CC_Control, CC::CC_Control,
    CC::CC_Control, CC::CC_Control, CC::CC_Control, CC::CC_Control, CC::CC_Control, CC::CC_Control, CC::CC_Control, CC::CC_Control,
    // space ! " # $ % & '
    CC::CC_Space, CC::CC_Other, CC::CC_Quote, CC::CC_Other, CC::CC_Other, CC::CC_Other, CC::CC_Other, CC::CC_Other,
    // ( ) * + , - . /
    CC::CC_Other, CC::CC_Other, CC::CC_Other, CC::CC_Plus, CC::CC_Comma, CC::CC_Minus, CC::CC_Dot, CC::CC_Slash,
    // 0 .. 7
    CC::CC_Zero, CC::CC_Digit, CC::CC_Digit, CC::CC_Digit, CC::CC_Digit, CC::CC_Digit, CC::CC_Digit, CC::CC_Digit,
    // 8 9 : ; < = > ?
    CC::CC_Digit, CC::CC_Digit, CC::CC_Colon, CC::CC_Other, CC::CC_Other, CC::CC_Other, CC::CC_Other, CC::CC_Other,
    // @ A .. G
    CC::CC_Other, CC::CC_HexUpper, CC::CC_HexUpper, CC::CC_HexUpper, CC::CC_HexUpper, CC::CC_HexUpper, CC::CC_HexUpper, CC::CC_Letter,
    // H .. O
    CC::CC_Letter, CC::CC_Letter, CC::CC_Letter, CC::CC_Letter, CC::CC_Letter, CC::CC_Letter, CC::CC_Letter, CC::CC_Letter,
    // P .. W
    CC::CC_Letter, CC::CC_Letter, CC::CC_Letter, CC::CC_Letter, CC::CC_Letter, CC::CC_Letter, CC::CC_Letter, CC::CC_Letter,
    // X Y Z [ \ ] ^ _
    CC::CC_Letter, CC::CC_Letter, CC::CC_Letter, CC::CC_LeftBracket, CC::CC_Backslash, CC::CC_RightBracket, CC::CC_Other, CC::CC_Other,
    // ` a .. g
    CC::CC_Other, CC::CC_HexLower, CC::CC_HexLower, CC::CC_HexLower, CC::CC_HexLower, CC::CC_HexLower, CC::CC_HexLower, CC::CC_Letter,
    // h .. o
    CC::CC_Letter, CC::CC_Letter, CC::CC_Letter, CC::CC_Letter, CC::CC_Letter, CC::CC_Letter, CC::CC_Letter, CC::CC_Letter,
    // p .. w
    CC::CC_Letter, CC::CC_Letter, CC::CC_Letter, CC::CC_Letter, CC::CC_Letter, CC::CC_Letter, CC::CC_Letter, CC::CC_Letter,
    // x y z { | } ~ DEL
    CC::CC_Letter, CC::CC_Letter, CC::CC_Letter, CC::CC_LeftBrace, CC::CC_Other, CC::CC_RightBrace, CC::CC_Other, CC::CC_Other,
};
// clang-format on

namespace {

// Compares by enumerator order: the classes from CC_Tab through CC_Space must stay next to each
// other, with nothing but whitespace among them.
bool IsWhitespace(CC cls) noexcept
{
    return cls >= CC::CC_Tab && cls <= CC::CC_Space;
}

// Zero has a class of its own because a number starting with 0 takes no further integer digits;
// for later digits the two count alike.
bool JsonParserIsDigit(CC cls) noexcept
{
    return cls == CC::CC_Zero || cls == CC::CC_Digit;
}

// Adds a digit to a decimal accumulator; false on overflow of the signed 64-bit range, where
// allowOneMore admits the magnitude of the most negative value.
bool AccumulateDigit(uint64_t& acc, uint32_t digit, bool allowOneMore) noexcept
{
    const uint64_t limit = allowOneMore ? max64val + 1 : max64val;
    // Tested before multiplying, so that acc * 10 + digit cannot wrap around. With acc at
    // 922337203685477580 a digit 7 passes, 8 passes only with allowOneMore, and 9 fails against
    // limit.
    if (acc > max64val_divby10) {
        return false;
    }
    const uint64_t next = acc * 10 + digit;
    if (next > limit) {
        return false;
    }
    acc = next;
    return true;
}

}  // namespace

Parser::Parser(IParserCallback* callback) : _callback(callback)
{
    _nesting.reserve(32);
    // A buffer with spare room: only its first _numberLength characters belong to the current
    // number.
    _numberText.resize(64);
}

// Running out of memory is reported as null, so the result must be tested before use.
std::unique_ptr<IParser> CreateParser(IParserCallback* callback)
{
    try {
        return std::make_unique<Parser>(callback);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Makes the parser ready for a new text. The callback is reset too, and ParsingBuilder then clears
// its root, so a finished tree must be taken out before this call.
void Parser::Reset()
{
    _state = &ParseStep_ExpectBomChar;
    _nesting.clear();
    _counter = 0;
    _mantissa = 0;
    _fracDigits = 0;
    _exponent = 0;
    _expoDigits = 0;
    _negative = false;
    _negativeExponent = false;
    _escape = 0;
    _inKey = false;
    _error = false;
    _lastError = ParseError_t::NoError;
    _numberLength = 0;
    if (_callback != nullptr) {
        _callback->Reset();
    }
}

// Feeds one character. An exception thrown by the callback passes on to the caller here, unlike in
// the text overload; if it came from SyntaxError, _error is already set by then.
bool Parser::Parse(uint32_t ch)
{
    // An error is final until Reset: nothing after it is looked at.
    if (_error) {
        return false;
    }
    Step_(Classify(ch), ch);
    return !_error;
}

// Supplies the end as a character of class CC_End. A number at the very end needs this: in 12
// nothing else tells that the digits are over.
bool Parser::ParseEndStream()
{
    if (_error) {
        return false;
    }
    Step_(CC::CC_End, 0);
    return !_error;
}

bool Parser::IsFinalState() const
{
    return _state == &ParseStep_FinalState;
}

// Parses a piece of text. With endStream false a later call goes on in the same state, even in the
// middle of a string or a number; with endStream true an incomplete value is an error. The call
// returns true as soon as the top-level value is complete and leaves the rest of text unread.
bool Parser::Parse(std::wstring_view text, bool endStream)
{
    try {
        const wchar_t* p = text.data();
        const wchar_t* const end = p + text.size();
        while (p != end) {
            if (_error) {
                return false;
            }
            // Hand plain string characters over in runs rather than one by one.
            if (_state == &ParseStep_StringNextChar) {
                const wchar_t* run = p;
                // Stops at just the characters that ParseStep_StringNextChar treats specially: the
                // quote, the backslash and everything below 0x20, NUL included.
                while (run != end && *run >= 0x20 && *run != L'"' && *run != L'\\') {
                    ++run;
                }
                if (run != p) {
                    if (_callback != nullptr) {
                        if (_inKey) {
                            _callback->KeyStringChars(p, static_cast<size_t>(run - p));
                        } else {
                            _callback->ValueStringChars(p, static_cast<size_t>(run - p));
                        }
                    }
                    p = run;
                    // The state is unchanged, so the next round starts at the special character,
                    // finds an empty run and falls through to Step_.
                    continue;
                }
            }
            const auto ch = static_cast<uint32_t>(*p++);
            // A NUL counts as the end of the text, whatever the size of the view.
            if (ch == 0) {
                break;
            }
            Step_(Classify(ch), ch);
            if (_error) {
                return false;
            }
            if (_state == &ParseStep_FinalState) {
                return true;
            }
        }
        if (!endStream) {
            return !_error;
        }
        return ParseEndStream() && IsFinalState();
    } catch (const std::exception&) {
        // A callback may throw for a reason of its own, with no syntax error set. The flag keeps
        // the parser stopped afterwards, while _lastError stays as it was.
        _error = true;
        return false;
    }
}

// Records the error before telling the callback, because the callback may throw, as ParsingBuilder
// does, and the parser must already be in its failed state by then.
void Parser::Parser_SetNotifySyntaxError(ParseError_t code)
{
    _error = true;
    _lastError = code;
    if (_callback != nullptr) {
        _callback->SyntaxError(code);
    }
}

// Counts the finished value in its container and picks the state that follows. The count is what
// lets [] close but not [1,]: after the comma it is 1, and ParseStep_ArrayExpectValue accepts a
// closing bracket only at 0. With no open container the value was the top-level one and the text
// is complete.
void Parser::Parser_HandleEndValue()
{
    if (_nesting.empty()) {
        _state = &ParseStep_FinalState;
        return;
    }
    ParserNestingState& top = _nesting.back();
    ++top.count;
    _state = top.type == ParserNestingType::Object ? &ParseStep_ObjectExpectValueSeparator
                                                   : &ParseStep_ArrayExpectValueSeparator;
}

bool Parser::Parser_HandleBeginNesting(ParserNestingType type)
{
    // Checked before the push, so _nesting holds at most maxNestingDepth entries, arrays and
    // objects taken together.
    if (_nesting.size() >= maxNestingDepth) {
        Parser_SetNotifySyntaxError(ParseError_t::NestingTooDeep);
        return false;
    }
    _nesting.push_back({type, 0});
    return true;
}

// Closes the innermost container, which must be of the given type. After the pop that container is
// itself a finished value of its parent, hence the call to Parser_HandleEndValue. On a mismatch
// the error names the container that is open: [1} gives SquareBracketsMismatch.
bool Parser::Parser_HandleEndNesting(ParserNestingType type)
{
    if (_nesting.empty()) {
        Parser_SetNotifySyntaxError(ParseError_t::MisplacedExtraBrace);
        return false;
    }
    if (_nesting.back().type != type) {
        Parser_SetNotifySyntaxError(_nesting.back().type == ParserNestingType::Object
                                        ? ParseError_t::CurlyBracesMismatch
                                        : ParseError_t::SquareBracketsMismatch);
        return false;
    }
    _nesting.pop_back();
    Parser_HandleEndValue();
    return true;
}

// The parser's own state is settled first and the callback told after it; when closing fails, no
// end event is sent.
void Parser::CloseNesting(ParserNestingType type)
{
    if (Parser_HandleEndNesting(type) && _callback != nullptr) {
        if (type == ParserNestingType::Object) {
            _callback->ObjectEnd();
        } else {
            _callback->ArrayEnd();
        }
    }
}

// Counts a number whose end was seen only at a comma or closing character. Unlike
// Parser_HandleEndValue it leaves _state alone, since that same character goes on to set it.
void Parser::Parser_CountEndValue()
{
    if (!_nesting.empty()) {
        ++_nesting.back().count;
    }
}

// Acts on a comma. The type of the open container decides whether a key or a value must follow; a
// comma outside any container, as in 1,2, is an error.
void Parser::Parser_HandleNextValueOrObject()
{
    if (_nesting.empty()) {
        Parser_SetNotifySyntaxError(ParseError_t::InvalidComma);
        return;
    }
    if (_nesting.back().type == ParserNestingType::Object) {
        _state = &ParseStep_ObjectExpectKey;
        if (_callback != nullptr) {
            _callback->ObjectNext();
        }
    } else {
        _state = &ParseStep_ArrayExpectValue;
        if (_callback != nullptr) {
            _callback->ArrayNext();
        }
    }
}

// Clears what the previous number left behind. The minus goes into _numberText as well, so that
// from_chars later sees the sign.
void Parser::StartNumber(bool negative)
{
    _mantissa = 0;
    _fracDigits = 0;
    _exponent = 0;
    _expoDigits = 0;
    _negative = negative;
    _negativeExponent = false;
    _counter = 0;  // counts the exponent's sign
    _numberLength = 0;
    if (negative) {
        PushNumberChar('-');
    }
}

// Integers come from the accumulated digits; any number with a fraction or an exponent is
// converted from its whole text, so that it reads as the nearest double.
void Parser::Parser_HandleCompletedNumber()
{
    // Without a callback the steps still check the syntax and the integer range; only the
    // conversion falls away.
    if (_callback == nullptr) {
        return;
    }
    // The digit counts decide the type, not the value: 1.0 and 1e0 become doubles although both
    // equal 1. For the same reason -0 becomes the integer 0, while -0.0 is a double and keeps its
    // sign.
    if (_fracDigits == 0 && _expoDigits == 0) {
        // Negates as unsigned, so the mantissa 9223372036854775808 yields the most negative value
        // with no signed overflow on the way.
        const int64_t value =
            _negative ? static_cast<int64_t>(0 - _mantissa) : static_cast<int64_t>(_mantissa);
        _callback->ValueNumberInt(value);
        return;
    }
    double x = 0.0;
    const char* first = _numberText.data();
    const char* last = first + _numberLength;
    const auto result = std::from_chars(first, last, x, std::chars_format::general);
    // from_chars leaves x untouched when the result is out of range, so it has to be set here.
    // _exponent is at most max64val, so negating it cannot overflow.
    if (result.ec == std::errc::result_out_of_range) {
        // Decide between overflow and underflow by the decimal magnitude of the text.
        int64_t magnitude = _negativeExponent ? -_exponent : _exponent;
        const char* p = first + (_negative ? 1 : 0);
        while (p != last && (*p == '0' || *p == '.')) {
            if (*p == '0' && magnitude > std::numeric_limits<int64_t>::min()) {
                --magnitude;  // leading zeros after the point lower the magnitude
            }
            ++p;
        }
        const char* dot = p;
        while (dot != last && *dot >= '0' && *dot <= '9') {
            ++dot;
        }
        // Saturate: the exponent alone may already be near the limit of int64_t.
        const int64_t digits = dot - p;
        magnitude = magnitude > std::numeric_limits<int64_t>::max() - digits
                        ? std::numeric_limits<int64_t>::max()
                        : magnitude + digits;
        // 1e400 comes to 400 + 1 = 401 and gives infinity; 1e-400 comes to -400 + 1 = -399 and
        // gives zero. The sign is put back afterwards.
        x = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        if (_negative) {
            x = -x;
        }
    }
    _callback->ValueNumberDbl(x);
}

// A number has no closing character of its own: the character after it ends the number and also
// keeps its own meaning. The value is reported before a comma or bracket is acted on, because the
// builder must fill the current slot before another one is opened. For [1,2] the comma gives
// ValueNumberInt(1) first and ArrayNext second.
void Parser::ParseStep_NumberEndToken(CharacterClass cls)
{
    switch (cls) {
    case CC::CC_End:
        Parser_HandleEndValue();
        Parser_HandleCompletedNumber();
        // The number may be complete while its container is still open, as in [12 at the end of
        // the text.
        if (!_nesting.empty()) {
            Parser_SetNotifySyntaxError(ParseError_t::UnclosedBrace);
        }
        break;
    case CC::CC_Tab:
    case CC::CC_LineFeed:
    case CC::CC_CarriageReturn:
    case CC::CC_Space:
        Parser_HandleEndValue();
        Parser_HandleCompletedNumber();
        break;
    case CC::CC_Comma:
        Parser_CountEndValue();
        Parser_HandleCompletedNumber();
        Parser_HandleNextValueOrObject();
        break;
    case CC::CC_RightBracket:
        Parser_CountEndValue();
        Parser_HandleCompletedNumber();
        CloseNesting(ParserNestingType::Array);
        break;
    case CC::CC_RightBrace:
        Parser_CountEndValue();
        Parser_HandleCompletedNumber();
        CloseNesting(ParserNestingType::Object);
        break;
    default:
        Parser_SetNotifySyntaxError(ParseError_t::WrongNumberSyntax);
        break;
    }
}

// Starts the value that the character announces. Whitespace returns without touching _state, so
// the same step sees the next character. Numbers and literals send no begin event; they are
// reported once they are complete.
void Parser::BeginValue(CharacterClass cls, uint32_t ch)
{
    switch (cls) {
    case CC::CC_Tab:
    case CC::CC_LineFeed:
    case CC::CC_CarriageReturn:
    case CC::CC_Space:
        return;
    case CC::CC_Quote:
        _inKey = false;
        _state = &ParseStep_StringNextChar;
        if (_callback != nullptr) {
            _callback->ValueStringBegin();
        }
        return;
    case CC::CC_Minus:
        StartNumber(true);
        _state = &ParseStep_NumberExpectIntDigit;
        return;
    case CC::CC_Zero:
        StartNumber(false);
        PushNumberChar('0');
        // After a leading zero only a point, an exponent or the end of the number may come, so 01
        // fails with WrongNumberSyntax.
        _state = &ParseStep_NumberExpectDot;
        return;
    case CC::CC_Digit:
        StartNumber(false);
        _mantissa = ch - '0';
        PushNumberChar(static_cast<char>(ch));
        _state = &ParseStep_NumberRemIntDigits;
        return;
    case CC::CC_LeftBracket:
        if (Parser_HandleBeginNesting(ParserNestingType::Array)) {
            _state = &ParseStep_ArrayExpectValue;
            if (_callback != nullptr) {
                _callback->ArrayBegin();
            }
        }
        return;
    case CC::CC_LeftBrace:
        if (Parser_HandleBeginNesting(ParserNestingType::Object)) {
            _state = &ParseStep_ObjectExpectKey;
            if (_callback != nullptr) {
                _callback->ObjectBegin();
            }
        }
        return;
    case CC::CC_HexLower:
    case CC::CC_Letter:
        // The first letter is matched right here, so _counter already points at the second one in
        // the word. Literals are lower case only: True ends in ValueExpected.
        _counter = 1;
        if (ch == 't') {
            _state = &ParseStep_Literal_true;
            return;
        }
        if (ch == 'f') {
            _state = &ParseStep_Literal_false;
            return;
        }
        if (ch == 'n') {
            _state = &ParseStep_Literal_null;
            return;
        }
        break;
    default:
        break;
    }
    Parser_SetNotifySyntaxError(ParseError_t::ValueExpected);
}

// Runs for the first character only. A byte-order mark is swallowed; anything else, leading
// whitespace included, is handled like the start of a value.
void Parser::ParseStep_ExpectBomChar(Parser& p, CharacterClass cls, uint32_t ch)
{
    p._state = &ParseStep_ExpectValue;
    if (ch == 0xFEFF) {
        return;
    }
    p.BeginValue(cls, ch);
}

void Parser::ParseStep_ExpectValue(Parser& p, CharacterClass cls, uint32_t ch)
{
    p.BeginValue(cls, ch);
}

void Parser::ParseStep_ArrayExpectValue(Parser& p, CharacterClass cls, uint32_t ch)
{
    // Only an array without values may close here. In [1,] the bracket goes on to BeginValue and
    // gives ValueExpected.
    if (cls == CC::CC_RightBracket && !p._nesting.empty() && p._nesting.back().count == 0) {
        p.CloseNesting(ParserNestingType::Array);
        return;
    }
    p.BeginValue(cls, ch);
}

void Parser::ParseStep_ObjectExpectKey(Parser& p, CharacterClass cls, uint32_t)
{
    if (IsWhitespace(cls)) {
        return;
    }
    if (cls == CC::CC_Quote) {
        // Until the closing quote this flag sends the characters to the key events instead of the
        // value events.
        p._inKey = true;
        p._state = &ParseStep_StringNextChar;
        if (p._callback != nullptr) {
            p._callback->KeyStringBegin();
        }
        return;
    }
    // Only an empty object may close here: {"a":1,} ends in KeyStringExpected.
    if (cls == CC::CC_RightBrace && !p._nesting.empty() && p._nesting.back().count == 0) {
        p.CloseNesting(ParserNestingType::Object);
        return;
    }
    p.Parser_SetNotifySyntaxError(ParseError_t::KeyStringExpected);
}

void Parser::ParseStep_ObjectExpectKeySeparator(Parser& p, CharacterClass cls, uint32_t)
{
    if (IsWhitespace(cls)) {
        return;
    }
    if (cls == CC::CC_Colon) {
        // This state knows no closing character, so {"a":} fails with ValueExpected.
        p._state = &ParseStep_ExpectValue;
        return;
    }
    p.Parser_SetNotifySyntaxError(ParseError_t::ColonSeparatorExpected);
}

// After a value inside a container: a comma or the container's own closing character.
void Parser::SeparatorStep(CharacterClass cls, ParserNestingType type)
{
    if (IsWhitespace(cls)) {
        return;
    }
    if (cls == CC::CC_Comma) {
        Parser_HandleNextValueOrObject();
        return;
    }
    const bool object = type == ParserNestingType::Object;
    // Only the matching closing character goes on to CloseNesting: ["a"} is reported as a missing
    // comma or bracket, not as a mismatch.
    if (cls == (object ? CC::CC_RightBrace : CC::CC_RightBracket)) {
        CloseNesting(type);
        return;
    }
    Parser_SetNotifySyntaxError(object ? ParseError_t::CommaOrRightCurlyBraceExpected
                                       : ParseError_t::CommaOrRightSquareBracketExpected);
}

void Parser::ParseStep_ObjectExpectValueSeparator(Parser& p, CharacterClass cls, uint32_t)
{
    p.SeparatorStep(cls, ParserNestingType::Object);
}

void Parser::ParseStep_ArrayExpectValueSeparator(Parser& p, CharacterClass cls, uint32_t)
{
    p.SeparatorStep(cls, ParserNestingType::Array);
}

void Parser::EmitStringChar(uint32_t ch)
{
    if (_callback == nullptr) {
        return;
    }
    if (_inKey) {
        _callback->KeyStringChar(ch);
    } else {
        _callback->ValueStringChar(ch);
    }
}

void Parser::ParseStep_StringNextChar(Parser& p, CharacterClass cls, uint32_t ch)
{
    switch (cls) {
    case CC::CC_End:
        p.Parser_SetNotifySyntaxError(ParseError_t::UnclosedString);
        return;
    // Raw control characters are refused inside a string; they have to be written as escapes such
    // as \t.
    case CC::CC_Control:
    case CC::CC_Tab:
    case CC::CC_LineFeed:
    case CC::CC_CarriageReturn:
        p.Parser_SetNotifySyntaxError(ParseError_t::InvalidStringCharacter);
        return;
    case CC::CC_Quote:
        if (p._inKey) {
            p._inKey = false;
            p._state = &ParseStep_ObjectExpectKeySeparator;
            if (p._callback != nullptr) {
                p._callback->KeyStringEnd();
            }
        } else {
            // The closing quote completes a value, so it is counted here. A key only leads on to
            // the colon and is not counted.
            p.Parser_HandleEndValue();
            if (p._callback != nullptr) {
                p._callback->ValueStringEnd();
            }
        }
        return;
    case CC::CC_Backslash:
        p._escape = 0;
        p._state = &ParseStep_StringEscapeChar;
        return;
    default:
        p.EmitStringChar(ch);
        return;
    }
}

// Handles the character after a backslash. One-letter escapes return to the string state at once,
// while u first has to collect four digits.
void Parser::ParseStep_StringEscapeChar(Parser& p, CharacterClass, uint32_t ch)
{
    uint32_t out = 0;
    switch (ch) {
    case '"':
    case '/':
    case '\\':
        out = ch;
        break;
    case 'b':
        out = 0x08;
        break;
    case 'f':
        out = 0x0C;
        break;
    case 'n':
        out = 0x0A;
        break;
    case 'r':
        out = 0x0D;
        break;
    case 't':
        out = 0x09;
        break;
    case 'u':
        p._counter = 0;
        p._escape = 0;
        p._state = &ParseStep_StringEscapeDigits;
        return;
    default:
        p.Parser_SetNotifySyntaxError(ParseError_t::InvalidEscapeSequence);
        return;
    }
    p._state = &ParseStep_StringNextChar;
    p.EmitStringChar(out);
}

void Parser::ParseStep_StringEscapeDigits(Parser& p, CharacterClass cls, uint32_t ch)
{
    uint32_t digit = 0;
    if (cls == CC::CC_Zero || cls == CC::CC_Digit) {
        digit = ch - '0';
    } else if (cls == CC::CC_HexUpper) {
        digit = ch - 'A' + 10;
    } else if (cls == CC::CC_HexLower) {
        digit = ch - 'a' + 10;
    } else {
        p.Parser_SetNotifySyntaxError(ParseError_t::InvalidEscapeSequence);
        return;
    }
    p._escape = p._escape * 16 + digit;
    if (++p._counter == 4) {
        p._state = &ParseStep_StringNextChar;
        p.EmitStringChar(p._escape);
    }
}

// Compares one character per call, with _counter as the index into word. The literal is complete
// at its last letter, without waiting for a separator, so in [truex] it is the following step that
// refuses the x.
void Parser::LiteralStep(Parser& p, CharacterClass, uint32_t ch, const char* word, LiteralValue_t literal)
{
    if (p._error) {
        return;
    }
    if (ch != static_cast<unsigned char>(word[p._counter])) {
        p.Parser_SetNotifySyntaxError(ParseError_t::WrongLiteralCharacter);
        return;
    }
    if (word[++p._counter] == '\0') {
        p.Parser_HandleEndValue();
        if (p._callback != nullptr) {
            p._callback->ValueLiteral(literal);
        }
    }
}

void Parser::ParseStep_Literal_true(Parser& p, CharacterClass cls, uint32_t ch)
{
    LiteralStep(p, cls, ch, "true", LiteralValue_t::True);
}

void Parser::ParseStep_Literal_false(Parser& p, CharacterClass cls, uint32_t ch)
{
    LiteralStep(p, cls, ch, "false", LiteralValue_t::False);
}

void Parser::ParseStep_Literal_null(Parser& p, CharacterClass cls, uint32_t ch)
{
    LiteralStep(p, cls, ch, "null", LiteralValue_t::Null);
}

// A minus must be followed by a digit. A zero again takes the path that allows no further integer
// digits.
void Parser::ParseStep_NumberExpectIntDigit(Parser& p, CharacterClass cls, uint32_t ch)
{
    if (cls == CC::CC_Zero) {
        p.PushNumberChar('0');
        p._state = &ParseStep_NumberExpectDot;
    } else if (cls == CC::CC_Digit) {
        p._mantissa = ch - '0';
        p.PushNumberChar(static_cast<char>(ch));
        p._state = &ParseStep_NumberRemIntDigits;
    } else {
        p.Parser_SetNotifySyntaxError(ParseError_t::NumberDigitExpected);
    }
}

void Parser::ParseStep_NumberExpectDot(Parser& p, CharacterClass cls, uint32_t ch)
{
    if (cls == CC::CC_Dot) {
        p.PushNumberChar('.');
        p._state = &ParseStep_NumberFracDigits;
    } else if (ch == 'e' || ch == 'E') {
        p.PushNumberChar('e');
        p._state = &ParseStep_NumberExpoSign;
    } else {
        p.ParseStep_NumberEndToken(cls);
    }
}

void Parser::ParseStep_NumberRemIntDigits(Parser& p, CharacterClass cls, uint32_t ch)
{
    if (JsonParserIsDigit(cls)) {
        // The range is checked before a point or exponent can be seen, so it also holds for the
        // integer part of a double. After a minus one more is allowed: -9223372036854775808
        // passes, 9223372036854775808 does not.
        if (!AccumulateDigit(p._mantissa, ch - '0', p._negative)) {
            p.Parser_SetNotifySyntaxError(ParseError_t::IntegerDigitsOverflow);
            return;
        }
        p.PushNumberChar(static_cast<char>(ch));
    } else {
        // After the integer digits the same as after a leading zero.
        ParseStep_NumberExpectDot(p, cls, ch);
    }
}

// Fraction digits are not accumulated but kept as text, so any length is read exactly.
void Parser::ParseStep_NumberFracDigits(Parser& p, CharacterClass cls, uint32_t ch)
{
    if (JsonParserIsDigit(cls)) {
        p.PushNumberChar(static_cast<char>(ch));
        // The count only has to tell zero from nonzero, so it stops at the maximum instead of
        // wrapping back to 0.
        if (p._fracDigits < std::numeric_limits<uint32_t>::max()) {
            ++p._fracDigits;
        }
        return;
    }
    // The point needs at least one digit after it: 1. and 1.e5 both fail here.
    if (p._fracDigits == 0) {
        p.Parser_SetNotifySyntaxError(ParseError_t::NumberDigitExpected);
        return;
    }
    if (ch == 'e' || ch == 'E') {
        p.PushNumberChar('e');
        p._state = &ParseStep_NumberExpoSign;
        return;
    }
    p.ParseStep_NumberEndToken(cls);
}

// Right after the e: one optional sign, then at least one digit.
void Parser::ParseStep_NumberExpoSign(Parser& p, CharacterClass cls, uint32_t ch)
{
    if (cls == CC::CC_Plus || cls == CC::CC_Minus) {
        // _counter is 0 from StartNumber until a sign is seen, so 1e+-2 fails on the second sign.
        if (p._counter != 0) {
            p.Parser_SetNotifySyntaxError(ParseError_t::NumberDigitExpected);
            return;
        }
        p._counter = 1;
        // Only a minus is stored in the text, as a plus does not change the value.
        if (cls == CC::CC_Minus) {
            p._negativeExponent = true;
            p.PushNumberChar('-');
        }
        return;
    }
    if (!JsonParserIsDigit(cls)) {
        p.Parser_SetNotifySyntaxError(ParseError_t::NumberDigitExpected);
        return;
    }
    p._counter = 0;
    p._state = &ParseStep_NumberExpoDigits;
    // This character is already the first exponent digit and would be lost if it were not passed
    // on.
    ParseStep_NumberExpoDigits(p, cls, ch);
}

void Parser::ParseStep_NumberExpoDigits(Parser& p, CharacterClass cls, uint32_t ch)
{
    if (JsonParserIsDigit(cls)) {
        auto acc = static_cast<uint64_t>(p._exponent);
        // Kept within the signed range, so that casting back to int64_t is exact. Leading zeros do
        // no harm: 1e007 has the exponent 7.
        if (!AccumulateDigit(acc, ch - '0', false)) {
            p.Parser_SetNotifySyntaxError(ParseError_t::ExponentDigitsOverflow);
            return;
        }
        p._exponent = static_cast<int64_t>(acc);
        ++p._expoDigits;
        p.PushNumberChar(static_cast<char>(ch));
        return;
    }
    p.ParseStep_NumberEndToken(cls);
}

// Lets whitespace and the end of the text pass any number of times. A caller that feeds single
// characters gets InvalidEndStreamChars for anything else after the value.
void Parser::ParseStep_FinalState(Parser& p, CharacterClass cls, uint32_t)
{
    if (cls == CC::CC_End || IsWhitespace(cls)) {
        return;
    }
    p.Parser_SetNotifySyntaxError(ParseError_t::InvalidEndStreamChars);
}

// ---- builder ----

ParsingBuilder::ParsingBuilder(Value* root) : _root(root), _current(root)
{
    // Old content has to go first, since AssertValueEmpty accepts only an Undefined slot.
    if (_root != nullptr) {
        _root->Clear();
    }
}

void ParsingBuilder::Reset()
{
    _key.clear();
    _stack.clear();
    _highSurrogate = 0;
    _current = _root;
    if (_current != nullptr) {
        _current->Clear();
    }
}

void ParsingBuilder::Reset(Value* root)
{
    // Clears the previous root as well, so that one must still exist at this point and a result
    // left in it is lost.
    Reset();
    _root = root;
    _current = root;
    if (_current != nullptr) {
        _current->Clear();
    }
}

// Throws to stop the parse; the parser has recorded the code before calling. The tree keeps what
// was built so far.
void ParsingBuilder::SyntaxError(ParseError_t code)
{
    throw Exception(ParseErrorText(code));
}

// Called before a slot gets its value. _current is null inside an object until a key has been
// read, and a slot that is no longer Undefined has its value already.
void ParsingBuilder::AssertValueEmpty()
{
    if (_current == nullptr) {
        throw Exception("internal error");
    }
    if (_current->_kind != ObjectType_t::Undefined) {
        throw Exception("value already assigned");
    }
}

void ParsingBuilder::ObjectBegin()
{
    AssertValueEmpty();
    _current->ConstructContent(ObjectType_t::Object);
    // The container pointers stay valid because only the container on top of _stack grows; its
    // parents add nothing until it is popped.
    _stack.push_back({_current, nullptr});
    // No slot until the key is known: members are created under their real keys.
    _current = nullptr;
}

void ParsingBuilder::ObjectNext()
{
    if (_stack.empty()) {
        throw Exception("stack must not be empty within object");
    }
    if (_stack.back().container->_kind != ObjectType_t::Object) {
        throw Exception("internal error");
    }
    // Leaves no slot, so a value arriving without a key fails in AssertValueEmpty.
    _current = nullptr;
}

void ParsingBuilder::KeyStringBegin()
{
    _key.clear();
    _highSurrogate = 0;
}

void ParsingBuilder::KeyStringEnd()
{
    // The key may end in a high surrogate that is still waiting for its partner.
    FlushSurrogate(_key);
    if (_stack.empty()) {
        throw Exception("stack must not be empty within object");
    }
    ParsingBuilderStateStruct& top = _stack.back();
    if (top.container->_kind != ObjectType_t::Object) {
        throw Exception("internal error");
    }
    Value::Map& members = *top.container->_u.members;
    // Stored texts were written in key order: appending at the end needs no search.
    if (members.empty() || members.rbegin()->first < _key) {
        _current = &members.emplace_hint(members.end(), std::move(_key), Value())->second;
        // A moved-from string has unspecified content, so it is emptied explicitly.
        _key.clear();
        return;
    }
    // Reached when the key is not greater than the last one, as for a in {"b":1,"a":2}, so it
    // needs a real search. If the key exists, try_emplace does not move from _key.
    auto [it, inserted] = members.try_emplace(std::move(_key));
    if (inserted) {
        _key.clear();
        _current = &it->second;
        return;
    }
    // A repeated key: the member read first stays, this value is read and dropped.
    if (top.discard == nullptr) {
        // Held by pointer so that its address survives when _stack grows while a nested value is
        // built inside it. Each level has its own, because an outer one may still be in use. For
        // {"a":1,"a":[2]} the member stays 1 and the array is built here.
        top.discard = std::make_unique<Value>();
    } else {
        top.discard->Clear();
    }
    _current = top.discard.get();
}

void ParsingBuilder::ArrayBegin()
{
    AssertValueEmpty();
    _current->ConstructContent(ObjectType_t::Array);
    // The first slot is made before it is known whether the array has elements; PopStack removes
    // it again if nothing was stored.
    _current->_u.elements.emplace_back();
    _stack.push_back({_current, nullptr});
    _current = &_current->_u.elements.back();
}

void ParsingBuilder::ArrayNext()
{
    if (_stack.empty()) {
        throw Exception("stack must not be empty within array");
    }
    Value* array = _stack.back().container;
    if (array->_kind != ObjectType_t::Array) {
        throw Exception("internal error");
    }
    // Growing may move earlier elements, but those are finished, and no entry of _stack points to
    // them.
    array->_u.elements.emplace_back();
    _current = &array->_u.elements.back();
}

// Makes the closed container current again. Its kind is set, so another value without ArrayNext or
// ObjectNext before it fails in AssertValueEmpty. The pointer is copied before pop_back, which
// destroys the entry together with its discard.
void ParsingBuilder::PopStack()
{
    if (_stack.empty()) {
        throw Exception("stack exhausted");
    }
    Value* container = _stack.back().container;
    _stack.pop_back();
    // An empty array still holds the slot made for its first element.
    if (container->_kind == ObjectType_t::Array && container->_u.elements.size() == 1 &&
        container->_u.elements.back()._kind == ObjectType_t::Undefined) {
        container->_u.elements.clear();
    }
    _current = container;
}

void ParsingBuilder::ValueStringBegin()
{
    AssertValueEmpty();
    _current->ConstructContent(ObjectType_t::String);
    _highSurrogate = 0;
}

void ParsingBuilder::ValueLiteral(LiteralValue_t literal)
{
    AssertValueEmpty();
    *_current = literal;
}

void ParsingBuilder::ValueNumberInt(int64_t value)
{
    AssertValueEmpty();
    *_current = value;
}

void ParsingBuilder::ValueNumberDbl(double value)
{
    AssertValueEmpty();
    *_current = value;
}

// Stores a high surrogate that found no partner as it is, instead of dropping it.
void ParsingBuilder::FlushSurrogate(std::wstring& out)
{
    if (_highSurrogate != 0) {
        out.push_back(static_cast<wchar_t>(_highSurrogate));
        _highSurrogate = 0;
    }
}

// Characters are stored one per code point: a high surrogate followed by a low one joins.
void ParsingBuilder::AppendChar(std::wstring& out, uint32_t ch)
{
    // A high surrogate is held back until the next character shows whether it has a partner. For
    // D83D and DE00 the sum is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which needs a wchar_t
    // wide enough to hold it.
    if (_highSurrogate != 0) {
        if (ch >= 0xDC00 && ch <= 0xDFFF) {
            out.push_back(static_cast<wchar_t>(0x10000 + ((_highSurrogate - 0xD800) << 10) + (ch - 0xDC00)));
            _highSurrogate = 0;
            return;
        }
        // The unpaired one is stored first to keep the order. ch may be a high surrogate too and
        // is then held in its turn.
        FlushSurrogate(out);
    }
    if (ch > 0x10FFFF) {
        throw Exception("illegal UTF-32 character");
    }
    if (ch >= 0xD800 && ch <= 0xDBFF) {
        _highSurrogate = ch;
        return;
    }
    out.push_back(static_cast<wchar_t>(ch));
}

void ParsingBuilder::AppendChars(std::wstring& out, const wchar_t* chars, size_t count)
{
    // Copies the run in one go when no character needs a closer look. From 0xD800 up there are
    // surrogates and values that may exceed 0x10FFFF, so such a run goes through AppendChar, as
    // does any run that arrives while a high surrogate is held.
    if (_highSurrogate == 0) {
        bool plain = true;
        for (size_t i = 0; i < count; ++i) {
            const auto ch = static_cast<uint32_t>(chars[i]);
            if (ch >= 0xD800) {
                plain = false;
                break;
            }
        }
        if (plain) {
            out.append(chars, count);
            return;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        AppendChar(out, static_cast<uint32_t>(chars[i]));
    }
}

// ---- entry points ----

bool Value::Parse(std::wstring_view text, Value& target)
{
    // text must not point into target, which is emptied before the first character is read. After
    // a syntax error target keeps what was built up to that point.
    target.Clear();
    ParsingBuilder builder(&target);
    Parser parser(&builder);
    return parser.Parse(text, true);
}

bool Value::Parse(std::string_view utf8, Value& target)
{
    // The result of the conversion lives until the end of this statement, which covers the whole
    // parse; a view kept any longer would dangle.
    return Parse(std::wstring_view(text::UTF8_UTF16(utf8)), target);
}

bool Value::ParseFile(const std::wstring& path, Value& target)
{
    std::wstring text;
    // A failed read logs itself when err goes out of scope.
    const ErrInfo err = fs::ReadStringFromFile(path.c_str(), text);
    // An empty file counts as a failure, and view.front() below needs at least one character. On
    // this path target is left as it was, not cleared.
    if (!err.IsOk() || text.empty()) {
        return false;
    }
    std::wstring_view view(text);
    if (view.front() == 0xFEFF) {
        view.remove_prefix(1);
    }
    return Parse(view, target);
}

}  // namespace JSON
