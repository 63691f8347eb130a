#pragma once

#include "common/json/json_value.h"
#include "items/db_media_elem_loader.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace media {

// An item's rotation attributes: mood, energy, tempo and texture ranges, allowed and disabled rotation
// dates and a block of day restrictions (7 days of 24 hours, one byte each). The record only carries the
// values; nothing here compares dates or evaluates restrictions.
class PhonoRotatorInfo
{
public:
    static constexpr std::size_t dayRestrictionBytes = 7 * 24;
    using DayRestrictionBlock = std::array<std::uint8_t, dayRestrictionBytes>;
    // The "not set" value of the six small attributes.
    static constexpr std::uint32_t notSet = 3;

    PhonoRotatorInfo() = default;
    ~PhonoRotatorInfo() = default;

    std::uint32_t GetMood() const { return _mood; }
    void SetMood(std::uint32_t value) { _mood = value; }
    std::uint32_t GetEnergy() const { return _energy; }
    void SetEnergy(std::uint32_t value) { _energy = value; }
    std::uint32_t GetTempoStart() const { return _tempoStart; }
    void SetTempoStart(std::uint32_t value) { _tempoStart = value; }
    std::uint32_t GetTempoEnd() const { return _tempoEnd; }
    void SetTempoEnd(std::uint32_t value) { _tempoEnd = value; }
    std::uint32_t GetTextureStart() const { return _textureStart; }
    void SetTextureStart(std::uint32_t value) { _textureStart = value; }
    std::uint32_t GetTextureEnd() const { return _textureEnd; }
    void SetTextureEnd(std::uint32_t value) { _textureEnd = value; }
    std::uint64_t GetRotationDateAllow() const { return _rotationDateAllow; }
    void SetRotationDateAllow(std::uint64_t value) { _rotationDateAllow = value; }
    std::uint64_t GetRotationDateDisable() const { return _rotationDateDisable; }
    void SetRotationDateDisable(std::uint64_t value) { _rotationDateDisable = value; }
    bool GetRotationDateUseYear() const { return _rotationDateUseYear; }
    void SetRotationDateUseYear(bool value) { _rotationDateUseYear = value; }
    const DayRestrictionBlock& GetDayRestrictionBlock() const { return _dayRestrictions; }

    // Clears the block, then reads pairs of hexadecimal digits into it from byte 0 on (a leading "0x" is
    // skipped); a pair reads like strtol in base 16 and keeps its low 8 bits. Pairs past the block are
    // ignored.
    void UpdateDayRestrictions(const std::wstring& text);
    // Lower-case pairs from byte 0 up to the last byte that is not 0, without prefix; empty when all are 0.
    std::wstring GetDayRestrictions() const;

    // Clears v and writes only the members that differ from their "not set" values.
    void GetToJson(JSON::Value& v) const;
    // Replaces each field whose member is present and readable; a missing "DayRestrictions" clears the
    // block. Never throws; always true.
    bool SetFromJson(const JSON::Value& v);
    // Reads the six small attributes and the day restrictions; a missing column gives 0. The dates and
    // the flag have no columns.
    void SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader);
    // Column name to its stored text.
    std::map<std::string, std::wstring> GetValuesMap() const;

private:
    std::uint32_t _mood = notSet;
    std::uint32_t _energy = notSet;
    std::uint32_t _tempoStart = notSet;
    std::uint32_t _tempoEnd = notSet;
    std::uint32_t _textureStart = notSet;
    std::uint32_t _textureEnd = notSet;
    std::uint64_t _rotationDateAllow = 0;
    std::uint64_t _rotationDateDisable = 0;
    bool _rotationDateUseYear = false;
    DayRestrictionBlock _dayRestrictions{};
};

using PhonoRotatorInfoPtr = std::shared_ptr<PhonoRotatorInfo>;

}  // namespace media
