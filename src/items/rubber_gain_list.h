#pragma once

#include "common/json/json_value.h"
#include "media/formats/fade_type.h"
#include "media/library_init.h"

#include <cstdint>
#include <vector>

namespace media {

// One point of a gain envelope.
struct GainPoint
{
    double Position;  // seconds from the start of the source file
    double Gain;      // linear factor
    FadeType Type;    // carried and stored only
};

inline constexpr double __default_min_gain_dB = -18.0;
inline constexpr double __default_max_gain_dB = 6.0;
// What GetPoint gives for an index past the points.
inline constexpr GainPoint __dummy_point{0.0, 0.0, FadeType::DBLinear};

// The gain envelope of an item's marking: points ordered by position, a fade type and two gain limits in dB.
// The list only keeps and stores the points; the limits and the fade types are carried, never applied.
class RubberGainList
{
public:
    RubberGainList() = default;
    RubberGainList(const RubberGainList&) = default;
    RubberGainList& operator=(const RubberGainList&) = default;
    ~RubberGainList() = default;

    // Drops the points and restores the fade type and the limits.
    void Clear();
    // Owned by the caller.
    RubberGainList* Clone() const;

    FadeType GetFadeType() const { return _fadeType; }
    void SetFadeType(FadeType type) { _fadeType = type; }
    double GetMinGainLimit() const { return _minGainDb; }
    void SetMinGainLimit(double dB) { _minGainDb = dB; }
    double GetMaxGainLimit() const { return _maxGainDb; }
    void SetMaxGainLimit(double dB) { _maxGainDb = dB; }

    std::uint64_t GetNumPoints() const { return _points.size(); }
    // __dummy_point for an index at or past the count.
    const GainPoint& GetPoint(std::uint64_t index) const;
    const std::vector<GainPoint>& GetPoints() const { return _points; }
    // Inserted after every point at the same position. A NaN position sorts after all others.
    void AddPoint(double position, double gain, FadeType type);
    // An index at or past the count changes nothing.
    void DelPoint(std::uint64_t index);

    // The compact form: "GainType", "DbMin", "DbMax" and "ge", one 34-character text per point that holds its
    // position in samples at rate, its gain in 14-bit fixed point (twice) and its type. out is cleared first.
    void GetToJson(JSON::Value& out, std::uint32_t rate) const;
    // Reads the compact form, starting from a cleared list. False for a "ge" that is not an array and for a
    // rate of 0; a "ge" text of the wrong length or prefix is skipped. Throws JSON::Exception when in is not
    // an object or an element of "ge" is not a text (the points read so far stay, unsorted).
    bool SetFromJson(const JSON::Value& in, std::uint32_t rate);
    // Reads the long form ("MinGainDb", "MaxGainDb", "Points" of objects with "Position" in seconds, "Gain",
    // "Type"), starting from a cleared list. False for a "Points" that is not an array; throws
    // JSON::Exception when in is not an object.
    bool SetFromJson(const JSON::Value& in);

private:
    // Stable: points at one position keep their reading order.
    void _SortPoints();

    std::vector<GainPoint> _points;
    FadeType _fadeType = FadeType::DBLinear;
    double _minGainDb = __default_min_gain_dB;
    double _maxGainDb = __default_max_gain_dB;
};

}  // namespace media
