#pragma once

#include "common/json/json_value.h"
#include "items/db_media_elem_loader.h"
#include "items/media_elem_type.h"
#include "items/user_attribute.h"
#include "media/elements/media_metadata.h"
#include "media/library_init.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace media {

// Entries of the property-name table: ten names, then the empty text that Get gives for an unknown name.
inline constexpr std::size_t metadataPropNameCount = 11;

// The property-name table; exists while the media library is set up, null otherwise.
extern std::wstring* metadata_prop_names_table;

// The metadata of one item or opened file. Holds the media library for its whole life, so the
// property-name table is always there for it. Named access, the readers and the setters behind them go
// through the interface: a class that replaces one of those operations changes its callers too.
class MediaMetadata : private impl::LibraryInitTerm, public IMediaMetadata
{
public:
    MediaMetadata() = default;
    // The value is not read: the object starts empty.
    explicit MediaMetadata(const JSON::Value& v);
    // Shares the predefined attribute objects with other, copies everything else.
    MediaMetadata(const MediaMetadata&) = default;
    MediaMetadata& operator=(const MediaMetadata&) = delete;
    ~MediaMetadata() override = default;

    // Null when value is given and is not a JSON object; otherwise an empty object (value is not read).
    static std::unique_ptr<MediaMetadata> Create(const JSON::Value* value);

    std::unique_ptr<IMediaMetadata> Clone() const override;

    std::wstring Get(const std::wstring& name) const override;
    std::wstring Get(const wchar_t* name) const override;
    std::wstring GetArtist() const override;
    std::wstring GetAuthor() const override;
    std::wstring GetCategory() const override;
    const std::wstring& GetAlbum() const override { return _album; }
    const std::wstring& GetAlbumArtist() const override { return _albumArtist; }
    const std::wstring& GetTitle() const override { return _title; }
    const std::wstring& GetComment() const override { return _comment; }
    const std::wstring& GetDbName() const override { return _dbName; }
    const std::wstring& GetName() const override { return _name; }
    const std::wstring& GetGenre() const override { return _genre; }
    std::uint64_t GetModifyDT() const override { return _modifyDT; }
    std::uint64_t GetDateCreation() const override { return _dateCreation; }
    std::uint32_t GetYear() const override { return _year; }

    void GetToJson(JSON::Value& item) const override;
    bool SetFromJson(const JSON::Value& item) override;
    void SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader) override;
    void Clear() override;
    const std::wstring* GetPropNames() const override;

    void ClearPredefinedAttrValues() override;
    void AddPredefinedAttrValue(PredefinedAttribute attr, std::shared_ptr<UserAttributeValue> value) override;
    const PredefinedAttrMap& GetPredefinedAttrs() const override { return _predefinedAttrs; }
    ValuesMap GetValuesMap() const override;

    void Set(const std::wstring& name, const std::wstring& value) override;
    void Set(const wchar_t* name, const std::wstring& value) override;
    void SetAlbum(const std::wstring& album) override { _album = album; }
    void SetArtist(const std::wstring& artists) override;
    void SetAuthor(const std::wstring& authors) override;
    void SetCategory(const std::wstring& categories) override;
    void SetAlbumArtist(const std::wstring& albumArtist) override { _albumArtist = albumArtist; }
    void SetTitle(const std::wstring& title) override { _title = title; }
    void SetComment(const std::wstring& comment) override { _comment = comment; }
    void SetDbName(const std::wstring& dbName) override { _dbName = dbName; }
    void SetName(const std::wstring& name) override { _name = name; }
    void SetGenre(const std::wstring& genre) override { _genre = genre; }
    void SetModifyDT(std::uint64_t modifyDT) override { _modifyDT = modifyDT; }
    void SetDateCreation(std::uint64_t dateCreation) override { _dateCreation = dateCreation; }
    void SetYear(std::uint32_t year) override { _year = year; }

    // The attribute's value names joined by ";"; empty without values.
    std::wstring GetPredefinedAttrValue(PredefinedAttribute attr) const;
    // Appends one value of the given type per ";"-separated name (empty names between separators
    // included); an empty text changes nothing.
    void SetPredefinedAttrValue(PredefinedAttribute attr, PhonoElemType type, const std::wstring& text);
    // Writes the attribute's values under its name: one as an object, more as an array, none not at all.
    void PredefinedAttrValueToJson(PredefinedAttribute attr, JSON::Value& target) const;
    // Appends the value (or the array's values) of source with the given type. Creates the attribute even
    // when source holds no value.
    void PredefinedAttrValueFromJson(PredefinedAttribute attr, PhonoElemType type, const JSON::Value& source);

private:
    // The attribute held under attr, created (named after attr) when missing.
    UserAttribute& PredefinedAttr(PredefinedAttribute attr);

    std::wstring _album;
    std::wstring _albumArtist;
    std::wstring _title;
    std::wstring _comment;
    std::wstring _dbName;
    std::wstring _name;
    std::wstring _genre;
    std::uint64_t _modifyDT = 0;
    std::uint64_t _dateCreation = 0;
    std::uint32_t _year = 0;
    bool _archive = false;
    std::wstring _endCode;
    std::wstring _firstReportLine;
    std::wstring _lastReportLine;
    std::wstring _headline;
    // 0 means none.
    std::uint64_t _nextPlayTime = 0;
    PredefinedAttrMap _predefinedAttrs;
    std::map<std::wstring, std::wstring> _properties;
};

namespace impl {

void init_module_media_metadata();
void term_module_media_metadata();

}  // namespace impl
}  // namespace media
