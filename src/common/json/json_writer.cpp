/*
 * Turns a Value tree into compact JSON text by appending to one wide string. GetString walks the
 * tree with its own stack of open containers, writes numbers through the AppendNumber overloads,
 * and sends member names and text values through PutJsonString. That function copies plain runs
 * whole and hands the characters marked in escapeTable to AppendEscaped. An undefined value met
 * during the walk ends it with an exception, and the text appended until then stays in the
 * caller's string.
 */
#include "common/json/json_writer.h"

#include "common/text/float_text.h"
#include "common/text/int_text.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace JSON {

namespace {

// Built at compile time. A character added here comes out in the four-digit hex form of
// AppendEscaped unless it also gets its own case there.
constexpr std::array<bool, 128> MakeEscapeTable()
{
    std::array<bool, 128> table{};
    for (size_t ch = 0; ch < 0x20; ++ch) {
        table[ch] = true;
    }
    table['"'] = true;
    table['/'] = true;
    table['\\'] = true;
    return table;
}

constexpr std::array<bool, 128> escapeTable = MakeEscapeTable();

bool NeedsEscape(wchar_t ch) noexcept
{
    // wchar_t may be signed; the unsigned cast turns a negative value into a large code, which the
    // size test rejects before the table is indexed.
    const auto code = static_cast<uint32_t>(ch);
    return code < escapeTable.size() && escapeTable[code];
}

void AppendEscaped(std::wstring& out, wchar_t ch)
{
    static const wchar_t hex[] = L"0123456789ABCDEF";
    switch (ch) {
    case L'"':
    case L'/':
    case L'\\':
        out.push_back(L'\\');
        out.push_back(ch);
        return;
    case 0x08:
        out.append(L"\\b");
        return;
    case 0x09:
        out.append(L"\\t");
        return;
    case 0x0A:
        out.append(L"\\n");
        return;
    case 0x0C:
        out.append(L"\\f");
        return;
    case 0x0D:
        out.append(L"\\r");
        return;
    default: {
        const wchar_t escape[] = {L'\\', L'u', L'0', L'0', hex[(ch >> 4) & 0xF], hex[ch & 0xF]};
        out.append(escape, 6);
        return;
    }
    }
}

void AppendNumber(std::wstring& out, int64_t value)
{
    wchar_t buffer[32];
    const wchar_t* end = cmn::int2ch(value, buffer);
    out.append(buffer, static_cast<size_t>(end - buffer));
}

void AppendNumber(std::wstring& out, double value)
{
    // JSON has no NaN; the infinities keep the number text that reads back as infinity.
    if (std::isnan(value)) {
        out.append(L"null");
        return;
    }
    wchar_t buffer[128];
    out.append(cmn::float2ch(value, buffer));
}

[[noreturn]] void ThrowUndefined()
{
    throw Exception("JSON value undefined: cannot generate text representation");
}

}  // namespace

std::wstring& PutJsonString(std::wstring& out, std::wstring_view text)
{
    out.push_back(L'"');
    const wchar_t* p = text.data();
    const wchar_t* const end = p + text.size();
    while (p != end) {
        const wchar_t* run = p;
        while (run != end && !NeedsEscape(*run)) {
            ++run;
        }
        // The run is empty when two escapes follow each other. The text a"b goes out as the run a,
        // the escaped quote, then the run b.
        out.append(p, static_cast<size_t>(run - p));
        if (run == end) {
            break;
        }
        AppendEscaped(out, *run);
        p = run + 1;
    }
    out.push_back(L'"');
    return out;
}

std::wstring PutJsonString(std::wstring_view text)
{
    std::wstring out;
    out.reserve(text.size() + 2);
    // The inner call returns a reference to out, so without the move the whole string would be
    // copied into the result.
    return std::move(PutJsonString(out, text));
}

// Depth-first walk with an explicit stack, so deep trees cannot exhaust the thread's stack.
std::wstring& Value::GetString(std::wstring& out) const
{
    // One open container. Objects use member and arrays use element; either one marks the child
    // being written now, not the next one.
    struct Frame
    {
        const Value* container;
        Map::const_iterator member;
        size_t element;
    };
    std::vector<Frame> stack;
    const Value* v = this;
    for (;;) {
        bool descended = false;
        switch (v->_kind) {
        case ObjectType_t::Literal:
            switch (v->_literal) {
            case LiteralValue_t::Null:
                out.append(L"null");
                break;
            case LiteralValue_t::False:
                out.append(L"false");
                break;
            case LiteralValue_t::True:
                out.append(L"true");
                break;
            // A Literal kind whose _literal holds none of the three named values counts as
            // undefined.
            default:
                ThrowUndefined();
            }
            break;
        case ObjectType_t::Object:
            // Empty containers are finished here and never pushed, so each frame has a current
            // child and begin() can be dereferenced.
            if (v->_u.members->empty()) {
                out.append(L"{}");
                break;
            }
            out.push_back(L'{');
            stack.push_back({v, v->_u.members->begin(), 0});
            PutJsonString(out, v->_u.members->begin()->first);
            out.push_back(L':');
            v = &v->_u.members->begin()->second;
            descended = true;
            break;
        case ObjectType_t::Array:
            if (v->_u.elements.empty()) {
                out.append(L"[]");
                break;
            }
            out.push_back(L'[');
            stack.push_back({v, {}, 0});
            v = &v->_u.elements.front();
            descended = true;
            break;
        case ObjectType_t::Integer:
            AppendNumber(out, v->_u.integer);
            break;
        case ObjectType_t::Double:
            AppendNumber(out, v->_u.real);
            break;
        case ObjectType_t::String:
            PutJsonString(out, v->_u.text);
            break;
        default:
            ThrowUndefined();
        }
        if (descended) {
            continue;
        }
        // The value is complete: close finished containers and move to the next sibling.
        v = nullptr;
        // Each pass either finds a sibling to write or closes one container and goes on with its
        // parent. For {"a":[1]}, after the 1 the array has no element at index 1 and gets its ],
        // the object has no further member and gets its }, and the empty stack ends the walk.
        while (!stack.empty() && v == nullptr) {
            Frame& f = stack.back();
            if (f.container->_kind == ObjectType_t::Object) {
                if (++f.member != f.container->_u.members->end()) {
                    out.push_back(L',');
                    PutJsonString(out, f.member->first);
                    out.push_back(L':');
                    v = &f.member->second;
                } else {
                    out.push_back(L'}');
                    stack.pop_back();
                }
            } else {
                if (++f.element < f.container->_u.elements.size()) {
                    out.push_back(L',');
                    v = &f.container->_u.elements[f.element];
                } else {
                    out.push_back(L']');
                    stack.pop_back();
                }
            }
        }
        if (v == nullptr) {
            return out;
        }
    }
}

std::wstring Value::GetString() const
{
    std::wstring out;
    GetString(out);
    return out;
}

}  // namespace JSON
