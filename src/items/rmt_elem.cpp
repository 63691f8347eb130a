/*
 * Converts remote-control elements to and from JSON and a compact text. The text of one element is
 * its name, its _shName and its command, each behind a three-digit length, then one flag character
 * and eight preroll characters. Elements stand end to end without a separator, so SetFromString
 * reports how many characters it used and RmtListFromString steps forward by that count. The
 * helpers in the unnamed namespace do the number parsing, the bounds checks and the cutting to
 * lengths that three digits can state.
 */
#include "items/rmt_elem.h"

#include "common/text/text_convert.h"
#include "media/buffers/aligned_memory_buffer.h"

#include <atomic>
#include <cstdio>

namespace media {

namespace {

const char hexDigits[] = "0123456789abcdef";

// These are the blanks of the C locale, listed by hand so that the result does not depend on the
// locale in force.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A number read the way the C readers do (leading blanks, a sign, then digits), but only within field:
// false when no digit follows. Hexadecimal fields may start with "0x".
bool ReadNumber(std::string_view field, unsigned base, bool& negative, std::uint64_t& value)
{
    std::size_t i = 0;
    while (i < field.size() && IsBlank(field[i])) {
        ++i;
    }
    negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
        negative = field[i] == '-';
        ++i;
    }
    // The prefix is skipped only when a hexadecimal digit follows it; otherwise the '0' is read as
    // the number and reading stops at the 'x'. A two-character pair is too short to meet this
    // condition.
    if (base == 16 && i + 2 < field.size() && field[i] == '0' &&
        (field[i + 1] == 'x' || field[i + 1] == 'X') && HexValue(field[i + 2]) >= 0) {
        i += 2;
    }
    // Overflow is not checked: the callers pass fields of at most eight characters, which fit in
    // 64 bits in either base.
    value = 0;
    bool any = false;
    for (; i < field.size(); ++i) {
        const int digit = HexValue(field[i]);
        // HexValue also knows letters, so the base is tested too: 'a' is 10 and ends a decimal
        // number. Characters after the last digit are ignored, so "12x" reads as 12.
        if (digit < 0 || static_cast<unsigned>(digit) >= base) {
            break;
        }
        value = value * base + static_cast<unsigned>(digit);
        any = true;
    }
    return any;
}

// Each pair is read on its own, so a bad pair still yields one byte and does not shift the ones
// after it. An odd last digit forms a byte by itself: "0x1ff" gives 1f and 0f.
std::vector<std::uint8_t> HexPairsToBytes(std::string_view text)
{
    std::vector<std::uint8_t> bytes;
    std::size_t pos = 0;
    if (text.substr(0, 2) == "0x") {
        pos = 2;
    }
    bytes.reserve((text.size() - pos + 1) / 2);
    for (; pos < text.size(); pos += 2) {
        bool negative = false;
        std::uint64_t value = 0;
        // The result is ignored on purpose of the pair rule: without a digit, value is 0 and a
        // zero byte is stored.
        ReadNumber(text.substr(pos, 2), 16, negative, value);
        bytes.push_back(static_cast<std::uint8_t>(negative ? 0 - value : value));
    }
    return bytes;
}

// The three-digit length at pos; false when the field is past the text, holds no number or a negative one.
bool ReadLength(std::string_view text, std::size_t pos, std::size_t& length)
{
    // The first test guards the subtraction, which is unsigned and would wrap to a huge number for
    // a position past the end.
    if (pos > text.size() || text.size() - pos < 3) {
        return false;
    }
    bool negative = false;
    std::uint64_t value = 0;
    if (!ReadNumber(text.substr(pos, 3), 10, negative, value) || (negative && value != 0)) {
        return false;
    }
    length = static_cast<std::size_t>(value);
    return true;
}

bool Fits(std::string_view text, std::size_t pos, std::size_t length)
{
    // Comparing the remaining size avoids the sum pos + length, which could overflow.
    return pos <= text.size() && text.size() - pos >= length;
}

// Longest prefix of at most max bytes that does not split a UTF-8 sequence.
std::string_view CutUtf8(std::string_view text, std::size_t max)
{
    if (text.size() <= max) {
        return text;
    }
    std::size_t end = max;
    // In UTF-8 a byte of the form 10xxxxxx continues a character, so the cut moves back until the
    // first byte left out starts one. For the bytes 61 C3 A9 and a max of 2, text[2] is A9, so end
    // drops to 1 and only 61 is kept.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

void LogCutOnce()
{
    static std::atomic<bool> logged{false};
    // The exchange lets exactly one caller see false, so the message appears once per process even
    // when several threads cut fields at the same time.
    if (!logged.exchange(true)) {
        DoLogging("RmtElem: a field longer than 999 bytes was cut in the stored text form");
    }
}

// The length must not exceed maxFieldBytes: the buffer holds three digits and the terminator, and
// the reader expects exactly three. A length of 7 becomes "007".
void AppendLength(std::string& out, std::size_t length)
{
    char digits[4];
    std::snprintf(digits, sizeof(digits), "%03u", static_cast<unsigned>(length));
    out += digits;
}

}  // namespace

void RmtElem::Clear()
{
    _atStart = false;
    _cmd.clear();
    _destinations.clear();
    _preroll = 0;
    _extStr.clear();
    _name.clear();
    _shName.clear();
}

RmtElem* RmtElem::Clone() const
{
    return new RmtElem(*this);
}

std::wstring RmtElem::BytesToHex(const std::vector<std::uint8_t>& bytes, bool prefix)
{
    std::wstring text;
    if (bytes.empty()) {
        return text;
    }
    text.reserve(bytes.size() * 2 + 2);
    if (prefix) {
        text += L"0x";
    }
    for (std::uint8_t b : bytes) {
        text += static_cast<wchar_t>(hexDigits[b >> 4]);
        text += static_cast<wchar_t>(hexDigits[b & 0x0F]);
    }
    return text;
}

std::vector<std::uint8_t> RmtElem::HexToBytes(const std::wstring& text)
{
    if (text.empty()) {
        return {};
    }
    return HexPairsToBytes(text::UTF16_UTF8(text));
}

void RmtElem::GetToJson(JSON::Value& v) const
{
    v.Clear();
    v.SetTypeObject();
    // Written as a number because SetFromJson reads the flag as an unsigned integer and tests it
    // against 0.
    v[L"AtStart"] = _atStart ? 1 : 0;
    v[L"Preroll"] = _preroll;
    v[L"Cmd"] = BytesToHex(_cmd, true);
    v[L"ExtStr"] = _extStr;
    v[L"Name"] = _name;
    v[L"ShName"] = _shName;
}

bool RmtElem::SetFromJson(const JSON::Value& v)
{
    // This also drops the destinations, which JSON does not carry; without it they would survive
    // from the previous content.
    Clear();
    _atStart = v.TryGet<unsigned int>(L"AtStart", 0) != 0;
    _preroll = v.TryGet<unsigned int>(L"Preroll", 0);
    _cmd = HexToBytes(v.TryGet<std::wstring>(L"Cmd", std::wstring()));
    _extStr = v.TryGet<std::wstring>(L"ExtStr", std::wstring());
    _name = v.TryGet<std::wstring>(L"Name", std::wstring());
    _shName = v.TryGet<std::wstring>(L"ShName", std::wstring());
    return true;
}

std::string RmtElem::GetToString() const
{
    bool cut = false;
    const std::string fullName = text::UTF16_UTF8(_name);
    std::string nameField(CutUtf8(fullName, maxFieldBytes));
    cut |= nameField.size() != fullName.size();
    if (!_destinations.empty()) {
        // Only whole destinations: a cut one would read back as another destination.
        std::string list;
        std::size_t written = 0;
        for (const auto& destination : _destinations) {
            const std::string utf8 = text::UTF16_UTF8(destination);
            const std::size_t grown = list.size() + (written ? 1 : 0) + utf8.size();
            // The 6 covers "{DST=" and "}". With a name of 990 bytes, a list of 3 bytes just fits
            // (990 + 3 + 6 = 999) and one of 4 does not. The loop stops at the first destination
            // that does not fit, so shorter ones after it are left out too.
            if (nameField.size() + grown + 6 > maxFieldBytes) {
                cut = true;
                break;
            }
            // The comma depends on the number written, not on the list being empty, so an empty
            // first destination keeps its place: "" and "a" give ",a".
            if (written++) {
                list += ',';
            }
            list += utf8;
        }
        if (written > 0) {
            nameField += "{DST=";
            nameField += list;
            nameField += '}';
        }
    }
    const std::string fullShName = text::UTF16_UTF8(_shName);
    const std::string_view shName = CutUtf8(fullShName, maxFieldBytes);
    cut |= shName.size() != fullShName.size();
    std::vector<std::uint8_t> cmd = _cmd;
    // The limit counts command bytes, not digits: the length field states bytes, and 999 of them
    // take 1998 characters.
    if (cmd.size() > maxFieldBytes) {
        cmd.resize(maxFieldBytes);
        cut = true;
    }
    if (cut) {
        LogCutOnce();
    }

    std::string out;
    // The 18 is the fixed part: three lengths of 3 digits, 1 flag character and 8 preroll
    // characters.
    out.reserve(nameField.size() + shName.size() + 2 * cmd.size() + 18);
    AppendLength(out, nameField.size());
    out += nameField;
    AppendLength(out, shName.size());
    out += shName;
    AppendLength(out, cmd.size());
    for (std::uint8_t b : cmd) {
        out += hexDigits[b >> 4];
        out += hexDigits[b & 0x0F];
    }
    out += _atStart ? '1' : '0';
    // Written in binary and read back as hexadecimal: stored rows hold this form.
    for (int bit = 7; bit >= 0; --bit) {
        out += (_preroll >> bit) & 1 ? '1' : '0';
    }
    return out;
}

std::size_t RmtElem::SetFromString(std::string_view text)
{
    std::size_t nameLength = 0;
    if (text.empty() || !ReadLength(text, 0, nameLength) || !Fits(text, 3, nameLength)) {
        return 0;
    }
    std::string_view field = text.substr(3, nameLength);
    // The name ends at a NUL character, but the next field is still found from the full stated
    // length.
    field = field.substr(0, field.find('\0'));
    // Nothing from the first '{' on becomes part of the name, whether or not a destination list
    // can be read there.
    const std::size_t brace = field.find('{');
    if (brace == std::string_view::npos) {
        _name = text::UTF8_UTF16(field);
    } else {
        _name = text::UTF8_UTF16(field.substr(0, brace));
        const std::size_t dst = field.find("DST=");
        if (dst != std::string_view::npos) {
            const std::size_t begin = dst + 4;
            const std::size_t end = field.find('}', begin);
            if (end != std::string_view::npos) {
                std::string_view list = field.substr(begin, end - begin);
                for (;;) {
                    const std::size_t comma = list.find(',');
                    // Without a comma, substr takes all that is left, so the last destination is
                    // added before the loop ends. "a,,b" gives three entries with an empty one in
                    // the middle. They are added to those the element already holds, so callers
                    // should start with a fresh element.
                    _destinations.push_back(text::UTF8_UTF16(list.substr(0, comma)));
                    if (comma == std::string_view::npos) {
                        break;
                    }
                    list.remove_prefix(comma + 1);
                }
            }
        }
    }

    std::size_t pos = 3 + nameLength;
    std::size_t shLength = 0;
    if (!ReadLength(text, pos, shLength) || !Fits(text, pos + 3, shLength)) {
        return 0;
    }
    _shName = text::UTF8_UTF16(text.substr(pos + 3, shLength));

    pos += 3 + shLength;
    std::size_t cmdLength = 0;
    // The stated length counts bytes, so twice as many characters follow: "002" is followed by
    // four digits such as "4f01".
    if (!ReadLength(text, pos, cmdLength) || !Fits(text, pos + 3, 2 * cmdLength)) {
        return 0;
    }
    _cmd = HexPairsToBytes(text.substr(pos + 3, 2 * cmdLength));

    pos += 3 + 2 * cmdLength;
    if (!Fits(text, pos, 1)) {
        return 0;
    }
    // Any character other than '1' reads as false; it does not make the text unreadable.
    _atStart = text[pos] == '1';

    ++pos;
    bool negative = false;
    std::uint64_t preroll = 0;
    if (!Fits(text, pos, 8) || !ReadNumber(text.substr(pos, 8), 16, negative, preroll)) {
        return 0;
    }
    _preroll = static_cast<std::uint32_t>(negative ? 0 - preroll : preroll);
    // A complete element takes at least 18 characters, even with all three lengths zero, so a
    // successful read cannot be mistaken for the 0 that reports failure.
    return pos + 8;
}

RmtElemPtr CreateRmtElemObject(const JSON::Value& v)
{
    auto elem = std::make_shared<RmtElem>();
    if (!elem->SetFromJson(v)) {
        return {};
    }
    return elem;
}

void RmtListToJson(JSON::Value& v, const RmtList& list)
{
    JSON::Value& elem = v[L"RMT"][L"ELEM"];
    // Null entries are skipped here and in the writing loop below; the two must agree, because
    // count sets the array size. One element among nulls still takes the object form, and a list
    // with no elements gives an empty array.
    std::size_t count = 0;
    const RmtElem* only = nullptr;
    for (const auto& e : list) {
        if (e) {
            ++count;
            only = e.get();
        }
    }
    if (count == 1) {
        only->GetToJson(elem);
        return;
    }
    elem.Clear();
    elem.SetTypeArray();
    elem.SetArraySize(count);
    std::size_t i = 0;
    for (const auto& e : list) {
        if (e) {
            e->GetToJson(elem[static_cast<unsigned long>(i++)]);
        }
    }
}

bool RmtListFromJson(const JSON::Value& v, RmtList& list)
{
    const JSON::Value* rmt = v.Find(L"RMT");
    if (rmt == nullptr) {
        return false;
    }
    const JSON::Value* elem = rmt->Find(L"ELEM");
    if (elem == nullptr) {
        return false;
    }
    // The enumerator accepts both shapes that RmtListToJson writes, the single object and the
    // array. Entries of another type are passed over without failing the read, and the list keeps
    // what it held before.
    ComplexJsonEnumerator(*elem, [&list](const JSON::Value& item) {
        if (item.Type() == JSON::ObjectType_t::Object) {
            if (auto e = CreateRmtElemObject(item)) {
                list.push_back(std::move(e));
            }
        }
    });
    return true;
}

void RmtListToString(const RmtList& list, std::string& text)
{
    for (const auto& e : list) {
        if (e) {
            text += e->GetToString();
        }
    }
}

void RmtListFromString(const std::string& text, RmtList& list)
{
    std::string_view rest(text);
    while (!rest.empty()) {
        // A new element each time keeps destinations from piling up across elements. One that
        // fails part-way is discarded whole, while those already added stay in the list.
        auto elem = std::make_shared<RmtElem>();
        const std::size_t used = elem->SetFromString(rest);
        if (used == 0) {
            break;
        }
        list.push_back(std::move(elem));
        rest.remove_prefix(used);
    }
}

void ComplexJsonEnumerator(const JSON::Value& v, const std::function<void(const JSON::Value&)>& fn)
{
    // A value that is not an array goes to fn whatever its type, null included, so fn has to check
    // the type itself.
    if (v.Type() != JSON::ObjectType_t::Array) {
        fn(v);
        return;
    }
    const std::size_t n = v.ArraySize();
    for (std::size_t i = 0; i < n; ++i) {
        fn(v[static_cast<unsigned long>(i)]);
    }
}

}  // namespace media
