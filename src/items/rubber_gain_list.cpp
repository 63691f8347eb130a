/*
 * Keeps a gain envelope as a vector of points ordered by position and converts it to and from two
 * JSON forms. AddPoint preserves the order by choosing where it inserts, while both readers append
 * points as they come and sort once after the last one. The compact form packs a point into
 * hexadecimal text of four 32-bit groups, written by PointText and taken apart by Group; the long
 * form stores plain numbers. Both readers clear the list first and leave the shape check of the
 * collection to ReadElements.
 */
#include "items/rubber_gain_list.h"

#include "common/fs/file_system.h"
#include "common/text/int_text.h"
#include "items/marking_numbers.h"
#include "runtime/statistics/number_cast.h"

#include <algorithm>
#include <cmath>
#include <cwctype>
#include <string>

namespace fs {

static FsPointer rubberGainListFs;

}  // namespace fs

namespace media {

namespace {

// Two characters for "0x" and two digits for each of the 16 bytes: 2 + 32 = 34.
constexpr std::size_t pointTextLength = 34;
constexpr std::size_t pointDigits = 32;
constexpr double gainOne = 16384.0;  // 14 fraction bits

// A strict weak order even with NaN positions, which it puts last.
bool PositionBefore(double a, double b)
{
    // With a plain a < b, NaN would count as equal to both 1 and 2, which are not equal to each
    // other, and the sort and the binary search need a consistent order.
    return a < b || (std::isnan(b) && !std::isnan(a));
}

void PutLittleEndian(std::uint32_t value, unsigned char* out)
{
    // Shifting fixes the byte order whatever the host uses: 0x4000 gives the bytes 00 40 00 00.
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

std::wstring PointText(const GainPoint& point, std::uint32_t rate)
{
    // Each group keeps the low 32 bits of its value.
    const auto position = static_cast<std::uint32_t>(impl::SecondsToSamples(point.Position, rate));
    // A gain of 0.5 becomes 8192. A negative gain wraps here and is restored by the signed cast in
    // Group.
    const auto gain =
        static_cast<std::uint32_t>(statistics::TruncateToInt<std::int64_t>(point.Gain * gainOne));
    unsigned char bytes[16];
    PutLittleEndian(position, bytes);
    PutLittleEndian(gain, bytes + 4);
    // The second copy of the gain only fills its group; SetFromJson reads groups 0, 1 and 3.
    PutLittleEndian(gain, bytes + 8);
    PutLittleEndian(impl::FadeTypeToNumber(point.Type), bytes + 12);
    wchar_t digits[pointDigits + 1];
    cmn::bytes2hex(bytes, sizeof(bytes), digits, pointDigits + 1);
    std::wstring text = L"0x";
    for (std::size_t i = 0; i < pointDigits; ++i) {
        text += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(digits[i])));
    }
    return text;
}

// Needs at least (group + 1) * 8 digits; group 1 covers characters 8 to 15. The caller passes
// exactly 32, so groups 0 to 3 are complete.
std::int32_t Group(std::wstring_view digits, std::size_t group)
{
    wchar_t text[9];
    digits.copy(text, 8, group * 8);
    text[8] = L'\0';
    return static_cast<std::int32_t>(cmn::hex2byte4(text));
}

// A limit in dB as a signed 32-bit member; the default when missing, of another kind or out of range.
double ReadIntLimit(const JSON::Value& in, std::wstring_view key, double defaultValue)
{
    const auto [name, member] = in.FindEx(key);
    if (member == nullptr) {
        return defaultValue;
    }
    // Only the conversion is guarded; an exception from the lookup above still leaves the
    // function.
    try {
        return static_cast<int>(*member);
    } catch (const JSON::Exception&) {
        return defaultValue;
    }
}

// The frame both readers share: a missing collection holds no points, one that is not an array fails.
template <typename Read> bool ReadElements(const JSON::Value* elements, Read&& read)
{
    if (elements == nullptr) {
        return true;
    }
    if (elements->Type() != JSON::ObjectType_t::Array) {
        return false;
    }
    const std::size_t count = elements->ArraySize();
    for (std::size_t i = 0; i < count; ++i) {
        read((*elements)[static_cast<unsigned long>(i)]);
    }
    return true;
}

}  // namespace

void RubberGainList::Clear()
{
    _points.clear();
    _fadeType = FadeType::DBLinear;
    _minGainDb = __default_min_gain_dB;
    _maxGainDb = __default_max_gain_dB;
}

RubberGainList* RubberGainList::Clone() const
{
    return new RubberGainList(*this);
}

const GainPoint& RubberGainList::GetPoint(std::uint64_t index) const
{
    // The reference points into the vector, so adding or deleting points can invalidate it.
    return index < _points.size() ? _points[index] : __dummy_point;
}

void RubberGainList::AddPoint(double position, double gain, FadeType type)
{
    // The search relies on the points being in order already. Adding position 2 to 1, 2, 2, 3
    // inserts at index 3.
    const auto at =
        std::upper_bound(_points.begin(), _points.end(), position,
                         [](double p, const GainPoint& point) { return PositionBefore(p, point.Position); });
    _points.insert(at, GainPoint{position, gain, type});
}

void RubberGainList::DelPoint(std::uint64_t index)
{
    if (index < _points.size()) {
        _points.erase(_points.begin() + static_cast<std::ptrdiff_t>(index));
    }
}

void RubberGainList::_SortPoints()
{
    std::stable_sort(_points.begin(), _points.end(), [](const GainPoint& a, const GainPoint& b) {
        return PositionBefore(a.Position, b.Position);
    });
}

void RubberGainList::GetToJson(JSON::Value& out, std::uint32_t rate) const
{
    out.Clear();
    out[L"GainType"] = _fadeType == FadeType::Linear ? 0 : 1;
    // The limits are written as whole dB, so a fraction is lost in this form; the long form reads
    // them as doubles.
    out[L"DbMin"] = statistics::TruncateToInt<std::int32_t>(_minGainDb);
    out[L"DbMax"] = statistics::TruncateToInt<std::int32_t>(_maxGainDb);
    JSON::Value& points = out[L"ge"];
    points.SetTypeArray();
    points.SetArraySize(_points.size());
    for (std::size_t i = 0; i < _points.size(); ++i) {
        points[static_cast<unsigned long>(i)] = PointText(_points[i], rate);
    }
}

bool RubberGainList::SetFromJson(const JSON::Value& in, std::uint32_t rate)
{
    Clear();
    _fadeType = impl::ReadFadeType(in, L"GainType");
    _minGainDb = ReadIntLimit(in, L"DbMin", __default_min_gain_dB);
    _maxGainDb = ReadIntLimit(in, L"DbMax", __default_max_gain_dB);
    const JSON::Value* points = in.Find(L"ge");
    if (rate == 0) {
        // No position can be placed without a rate.
        return false;
    }
    const bool read = ReadElements(points, [this, rate](const JSON::Value& element) {
        const std::wstring& text = element;
        std::wstring_view digits(text);
        if (digits.size() == pointTextLength && digits.substr(0, 2) == L"0x") {
            digits.remove_prefix(2);
        } else if (digits.size() != pointDigits) {
            // Skips this element only; the remaining ones are still read.
            return;
        }
        // At a rate of 48000, a first group of 24000 gives 0.5 seconds, and a second group of
        // 16384 gives a gain of 1.0.
        _points.push_back(GainPoint{static_cast<double>(Group(digits, 0)) / static_cast<double>(rate),
                                    static_cast<double>(Group(digits, 1)) / gainOne,
                                    impl::FadeTypeFromNumber(Group(digits, 3))});
    });
    // AddPoint and its binary search depend on this order, which the text of the input does not
    // guarantee.
    _SortPoints();
    return read;
}

bool RubberGainList::SetFromJson(const JSON::Value& in)
{
    Clear();
    _fadeType = impl::ReadFadeType(in, L"GainType");
    _minGainDb = in.TryGet<double>(L"MinGainDb", __default_min_gain_dB);
    _maxGainDb = in.TryGet<double>(L"MaxGainDb", __default_max_gain_dB);
    const JSON::Value* points = in.Find(L"Points");
    const bool read = ReadElements(points, [this](const JSON::Value& point) {
        // A point without "Gain" gets 1.0, which leaves the level unchanged, and one without
        // "Position" goes to the start.
        _points.push_back(GainPoint{point.TryGet<double>(L"Position", 0.0),
                                    point.TryGet<double>(L"Gain", 1.0), impl::ReadFadeType(point, L"Type")});
    });
    _SortPoints();
    return read;
}

}  // namespace media
