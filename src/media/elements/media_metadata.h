#pragma once

#include "common/json/json_value.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace media {

// Defined by the items area, which implements this interface.
class IDbMediaElemLoader;
class UserAttribute;
class UserAttributeValue;
enum class PredefinedAttribute : std::uint32_t;

// The descriptive metadata of a media item or of an opened media file: texts, time stamps, broadcast
// fields, the predefined attributes (categories, artists, authors) and free named properties. Named
// properties survive Clear and both readers. Used by one thread at a time; two objects that share
// predefined attributes after a copy count as one for that rule.
class IMediaMetadata
{
public:
    // Keyed by PredefinedAttribute value.
    using PredefinedAttrMap = std::map<std::uint32_t, std::shared_ptr<UserAttribute>>;
    using ValuesMap = std::map<std::string, std::wstring>;

    virtual ~IMediaMetadata() = default;

    // The copy shares the predefined attribute objects with this one (not their map).
    virtual std::unique_ptr<IMediaMetadata> Clone() const = 0;

    // A name of the property-name table reaches its getter; any other name a property, or the empty text.
    virtual std::wstring Get(const std::wstring& name) const = 0;
    // The empty text for a null name.
    virtual std::wstring Get(const wchar_t* name) const = 0;
    // The values' names joined by ";".
    virtual std::wstring GetArtist() const = 0;
    virtual std::wstring GetAuthor() const = 0;
    virtual std::wstring GetCategory() const = 0;
    virtual const std::wstring& GetAlbum() const = 0;
    virtual const std::wstring& GetAlbumArtist() const = 0;
    virtual const std::wstring& GetTitle() const = 0;
    virtual const std::wstring& GetComment() const = 0;
    virtual const std::wstring& GetDbName() const = 0;
    virtual const std::wstring& GetName() const = 0;
    virtual const std::wstring& GetGenre() const = 0;
    virtual std::uint64_t GetModifyDT() const = 0;
    virtual std::uint64_t GetDateCreation() const = 0;
    virtual std::uint32_t GetYear() const = 0;

    // Writes into the item's "FONO_INFO" (only when it is an object) and "ValStorage". Throws
    // JSON::Exception when item, or its "ValStorage", is not an object.
    virtual void GetToJson(JSON::Value& item) const = 0;
    // False when "FONO_INFO" or its "FONO_STRING_INFO" is not an object. Throws JSON::Exception when item,
    // "ValStorage" or its "MediaMetadata" is not an object or a property is not a string.
    virtual bool SetFromJson(const JSON::Value& item) = 0;
    virtual void SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader) = 0;
    // Every field and the predefined attributes back to their defaults; the properties stay.
    virtual void Clear() = 0;
    // The property-name table: ten names and an empty last entry.
    virtual const std::wstring* GetPropNames() const = 0;

    virtual void ClearPredefinedAttrValues() = 0;
    // An empty value pointer is refused.
    virtual void AddPredefinedAttrValue(PredefinedAttribute attr,
                                        std::shared_ptr<UserAttributeValue> value) = 0;
    virtual const PredefinedAttrMap& GetPredefinedAttrs() const = 0;
    // Column name to text, as the item's row is written.
    virtual ValuesMap GetValuesMap() const = 0;

    virtual void Set(const std::wstring& name, const std::wstring& value) = 0;
    // Does nothing for a null name.
    virtual void Set(const wchar_t* name, const std::wstring& value) = 0;
    virtual void SetAlbum(const std::wstring& album) = 0;
    // Appends one value per ";"-separated name; an empty text changes nothing.
    virtual void SetArtist(const std::wstring& artists) = 0;
    virtual void SetAuthor(const std::wstring& authors) = 0;
    virtual void SetCategory(const std::wstring& categories) = 0;
    virtual void SetAlbumArtist(const std::wstring& albumArtist) = 0;
    virtual void SetTitle(const std::wstring& title) = 0;
    virtual void SetComment(const std::wstring& comment) = 0;
    virtual void SetDbName(const std::wstring& dbName) = 0;
    virtual void SetName(const std::wstring& name) = 0;
    virtual void SetGenre(const std::wstring& genre) = 0;
    virtual void SetModifyDT(std::uint64_t modifyDT) = 0;
    virtual void SetDateCreation(std::uint64_t dateCreation) = 0;
    virtual void SetYear(std::uint32_t year) = 0;
};

// An empty metadata object, or an empty pointer in a program built without the items area.
std::shared_ptr<IMediaMetadata> CreateMediaMetadataObject();
// The same for a JSON object (its members are not read); an empty pointer for any other kind of value.
std::shared_ptr<IMediaMetadata> CreateMediaMetadataObject(const JSON::Value& v);

namespace impl {

using MediaMetadataCreator = std::shared_ptr<IMediaMetadata> (*)();

// Installed by the items area's module initialiser and removed (null) by its terminator.
void SetMediaMetadataCreator(MediaMetadataCreator creator) noexcept;

}  // namespace impl
}  // namespace media
