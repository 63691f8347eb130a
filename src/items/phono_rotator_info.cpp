/*
 * Carries an item's rotation attributes between the record, a JSON object and a set of database
 * columns. In both outside forms the day restrictions are hexadecimal text: UpdateDayRestrictions
 * parses it on the way in and GetDayRestrictions builds it on the way out, so the text rule has to
 * change in both together. JSON leaves out values that are not set, while the column map gives a
 * text for each of its columns. The rotation dates and their flag travel only through JSON.
 */
#include "items/phono_rotator_info.h"

#include "common/fs/file_system.h"
#include "common/text/text_convert.h"
#include "items/rmt_elem.h"
#include "media/library_init.h"

#include <algorithm>
#include <vector>

namespace fs {

static FsPointer phonoRotatorInfoFs;

}  // namespace fs

namespace media {

void PhonoRotatorInfo::UpdateDayRestrictions(const std::wstring& text)
{
    // GetDayRestrictions drops trailing zero bytes, so a short text is normal and the rest of the
    // block must be zero, not left over from an earlier value.
    _dayRestrictions.fill(0);
    // The stored text uses the pair rule of the command bytes.
    const std::vector<std::uint8_t> bytes = RmtElem::HexToBytes(text);
    std::copy_n(bytes.begin(), std::min(bytes.size(), _dayRestrictions.size()), _dayRestrictions.begin());
}

std::wstring PhonoRotatorInfo::GetDayRestrictions() const
{
    // The search runs from the back, and base() of the reverse iterator points just past the byte
    // it found. A block starting 01 00 ff with zeros after it gives "0100ff": the inner zero stays
    // because it holds its place. With all zeros, base() is begin() and the text is empty.
    auto last = std::find_if(_dayRestrictions.rbegin(), _dayRestrictions.rend(),
                             [](std::uint8_t b) { return b != 0; });
    const std::vector<std::uint8_t> used(_dayRestrictions.begin(), last.base());
    return RmtElem::BytesToHex(used, false);
}

void PhonoRotatorInfo::GetToJson(JSON::Value& v) const
{
    v.Clear();
    v.SetTypeObject();
    const struct
    {
        const wchar_t* key;
        std::uint32_t value;
    } small[] = {
        {L"Mood", _mood},
        {L"Energy", _energy},
        {L"TempoStart", _tempoStart},
        {L"TempoEnd", _tempoEnd},
        {L"TextureStart", _textureStart},
        {L"TextureEnd", _textureEnd},
    };
    // Zero is a real value here and is written; only 3 counts as not set. SetFromJson keeps the
    // current value for a member left out, so the object restores the same record only when it is
    // read into a fresh one.
    for (const auto& field : small) {
        if (field.value != notSet) {
            v[field.key] = field.value;
        }
    }
    const std::wstring restrictions = GetDayRestrictions();
    if (!restrictions.empty()) {
        v[L"DayRestrictions"] = L"0x" + restrictions;
    }
    if (_rotationDateAllow != 0) {
        v[L"RotationDateAllow"] = _rotationDateAllow;
    }
    if (_rotationDateDisable != 0) {
        v[L"RotationDateDisable"] = _rotationDateDisable;
    }
    if (_rotationDateUseYear) {
        v[L"RotationDateUseYear"] = 1;
    }
}

bool PhonoRotatorInfo::SetFromJson(const JSON::Value& v)
{
    // Each current value is passed as its own fallback, which is how a missing member leaves its
    // field alone.
    _mood = v.TryGet<unsigned int>(L"Mood", _mood);
    _energy = v.TryGet<unsigned int>(L"Energy", _energy);
    _tempoStart = v.TryGet<unsigned int>(L"TempoStart", _tempoStart);
    _tempoEnd = v.TryGet<unsigned int>(L"TempoEnd", _tempoEnd);
    _textureStart = v.TryGet<unsigned int>(L"TextureStart", _textureStart);
    _textureEnd = v.TryGet<unsigned int>(L"TextureEnd", _textureEnd);
    // 64-bit fields are written as signed integers: the cast back keeps every value.
    _rotationDateAllow = v.TryGet<unsigned long>(L"RotationDateAllow", _rotationDateAllow);
    _rotationDateDisable = v.TryGet<unsigned long>(L"RotationDateDisable", _rotationDateDisable);
    // An explicit null is treated like a missing member: the flag keeps its value.
    const auto [key, useYear] = v.FindEx(L"RotationDateUseYear");
    if (useYear != nullptr && !(useYear->Type() == JSON::ObjectType_t::Literal &&
                                useYear->Literal() == JSON::LiteralValue_t::Null)) {
        _rotationDateUseYear = v.TryGet<bool>(L"RotationDateUseYear", _rotationDateUseYear);
    }
    UpdateDayRestrictions(v.TryGet<std::wstring>(L"DayRestrictions", std::wstring()));
    return true;
}

void PhonoRotatorInfo::SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader)
{
    // Column names differ from the JSON names: "Tempo" and "Texture" hold the start of each range.
    // The loader is used unchecked and must not be null. The dates and the flag keep whatever they
    // held before the call.
    _mood = static_cast<std::uint32_t>(loader->GetInt("Mood", 0));
    _energy = static_cast<std::uint32_t>(loader->GetInt("Energy", 0));
    _tempoStart = static_cast<std::uint32_t>(loader->GetInt("Tempo", 0));
    _tempoEnd = static_cast<std::uint32_t>(loader->GetInt("Tempo_End", 0));
    _textureStart = static_cast<std::uint32_t>(loader->GetInt("Texture", 0));
    _textureEnd = static_cast<std::uint32_t>(loader->GetInt("Texture_End", 0));
    UpdateDayRestrictions(text::UTF8_UTF16(loader->GetString("DayRestrictions", std::string())));
}

std::map<std::string, std::wstring> PhonoRotatorInfo::GetValuesMap() const
{
    const std::wstring restrictions = GetDayRestrictions();
    // Empty restrictions become the word NULL, not a bare "0x". Should that word reach
    // UpdateDayRestrictions as text, neither "NU" nor "LL" starts with a hexadecimal digit, so the
    // block still ends up all zero.
    return {
        {"Mood", std::to_wstring(_mood)},
        {"Energy", std::to_wstring(_energy)},
        {"Tempo", std::to_wstring(_tempoStart)},
        {"Tempo_End", std::to_wstring(_tempoEnd)},
        {"Texture", std::to_wstring(_textureStart)},
        {"Texture_End", std::to_wstring(_textureEnd)},
        {"DayRestrictions", restrictions.empty() ? std::wstring(L"NULL") : L"0x" + restrictions},
    };
}

}  // namespace media
