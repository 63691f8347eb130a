/*
 * Holds the descriptive data of a media item and carries it between the item's JSON, database rows
 * and text looked up by name. Single values sit in plain fields, artists, authors and categories
 * are lists of values in a map of predefined attributes, and a second map takes names outside the
 * property-name table. Named Get and Set search that table first and pass on to the matching
 * accessor. The module's init function builds the table and its term function frees it, so named
 * access depends on the library being set up. Both readers call Clear before they fill the fields.
 */
#include "items/media_metadata.h"

#include "common/fs/file_system.h"
#include "common/fs/paths.h"
#include "common/text/text_convert.h"
#include "items/rmt_elem.h"
#include "media/buffers/aligned_memory_buffer.h"

#include <array>

namespace fs {

static FsPointer mediaMetadataFs;

}  // namespace fs

namespace media {

// A plain pointer: it must stay valid, and null, whatever order static objects are destroyed in.
std::wstring* metadata_prop_names_table = nullptr;

namespace {

// Positions in the property-name table.
enum class PropName
{
    // The order must match the strings in init_module_media_metadata, because FindPropName casts a
    // table index straight to this type: L"Genre" is entry 9 there and Genre is 9 here. A new name
    // goes into both lists at the same position, and metadataPropNameCount grows with it.
    Album,
    Artist,
    Author,
    Category,
    Comment,
    DbName,
    Name,
    AlbumArtist,
    Title,
    Genre,
    // Doubles as the "not found" result and as the search bound. Its value, 10, is the index of
    // the table's closing empty text, so that entry is never compared and an empty name is not
    // found.
    None,
};

// Searches linearly for an exact, case-sensitive match and turns the index into a PropName. Get
// and Set both depend on it, so a name is either a built-in one for both or a free property for
// both.
PropName FindPropName(const std::wstring& name)
{
    const std::wstring* names = metadata_prop_names_table;
    // Without a table no name can match, and Get and Set then fall through to the free properties.
    if (names == nullptr) {
        return PropName::None;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(PropName::None); ++i) {
        if (names[i] == name) {
            return static_cast<PropName>(i);
        }
    }
    return PropName::None;
}

// Pairs an attribute with the older-style single text that SetFromJson falls back on; writing uses
// only the attribute.
struct PredefinedJsonNames
{
    // Also gives the JSON member name, through PredefinedAttributeToString.
    PredefinedAttribute attr;
    // Read only when the attribute's own member is missing: a ";" list of names.
    const wchar_t* singular;
};

// In the order the JSON form is written and read.
constexpr std::array<PredefinedJsonNames, 3> predefinedJsonOrder{{
    {PredefinedAttribute::Artists, L"Artist"},
    {PredefinedAttribute::Authors, L"Author"},
    {PredefinedAttribute::Categories, L"Category"},
}};

// Registered as the creator in init_module_media_metadata, so other code can obtain metadata
// through the interface without knowing this class.
std::shared_ptr<IMediaMetadata> NewMediaMetadata()
{
    return std::make_shared<MediaMetadata>();
}

}  // namespace

MediaMetadata::MediaMetadata(const JSON::Value&) : MediaMetadata() {}

std::unique_ptr<MediaMetadata> MediaMetadata::Create(const JSON::Value* value)
{
    // A null pointer passes, as it means that no value was given; only a value of the wrong kind
    // is refused.
    if (value != nullptr && !value->IsObject()) {
        return nullptr;
    }
    return std::make_unique<MediaMetadata>();
}

// The copy shares attribute objects that exist at this moment, so a value added to one of them
// shows in both objects. An attribute first created after the copy belongs to one side only.
std::unique_ptr<IMediaMetadata> MediaMetadata::Clone() const
{
    return std::make_unique<MediaMetadata>(*this);
}

std::wstring MediaMetadata::Get(const std::wstring& name) const
{
    switch (FindPropName(name)) {
    case PropName::Album:
        return GetAlbum();
    case PropName::Artist:
        return GetArtist();
    case PropName::Author:
        return GetAuthor();
    case PropName::Category:
        return GetCategory();
    case PropName::Comment:
        return GetComment();
    case PropName::DbName:
        return GetDbName();
    case PropName::Name:
        return GetName();
    case PropName::AlbumArtist:
        return GetAlbumArtist();
    case PropName::Title:
        return GetTitle();
    case PropName::Genre:
        return GetGenre();
    case PropName::None:
        break;
    }
    // Only names outside the table get here. Set files them under the same rule, so a built-in
    // name is not looked for in this map.
    auto it = _properties.find(name);
    if (it != _properties.end()) {
        return it->second;
    }
    const std::wstring* names = metadata_prop_names_table;
    return names != nullptr ? names[metadataPropNameCount - 1] : std::wstring();
}

std::wstring MediaMetadata::Get(const wchar_t* name) const
{
    // Building a std::wstring from a null pointer is undefined, so null is answered here with
    // empty text.
    if (name == nullptr) {
        return std::wstring();
    }
    return Get(std::wstring(name));
}

// The text is put together from the attribute's values on each call: values named "A" and "B" give
// "A;B".
std::wstring MediaMetadata::GetArtist() const
{
    return GetPredefinedAttrValue(PredefinedAttribute::Artists);
}

std::wstring MediaMetadata::GetAuthor() const
{
    return GetPredefinedAttrValue(PredefinedAttribute::Authors);
}

std::wstring MediaMetadata::GetCategory() const
{
    return GetPredefinedAttrValue(PredefinedAttribute::Categories);
}

// Built-in names go to their setters, other names into _properties, where a repeated name
// overwrites. The setters differ: Artist, Author and Category add to the values already held and
// ignore empty text, while the remaining ones replace their field.
void MediaMetadata::Set(const std::wstring& name, const std::wstring& value)
{
    switch (FindPropName(name)) {
    case PropName::Album:
        return SetAlbum(value);
    case PropName::Artist:
        return SetArtist(value);
    case PropName::Author:
        return SetAuthor(value);
    case PropName::Category:
        return SetCategory(value);
    case PropName::Comment:
        return SetComment(value);
    case PropName::DbName:
        return SetDbName(value);
    case PropName::Name:
        return SetName(value);
    case PropName::AlbumArtist:
        return SetAlbumArtist(value);
    case PropName::Title:
        return SetTitle(value);
    case PropName::Genre:
        return SetGenre(value);
    case PropName::None:
        break;
    }
    _properties[name] = value;
}

void MediaMetadata::Set(const wchar_t* name, const std::wstring& value)
{
    if (name == nullptr) {
        return;
    }
    Set(std::wstring(name), value);
}

void MediaMetadata::SetArtist(const std::wstring& artists)
{
    // Plain text carries no type, hence Undefined; SetFromJson passes the item's own type instead.
    SetPredefinedAttrValue(PredefinedAttribute::Artists, PhonoElemType::Undefined, artists);
}

void MediaMetadata::SetAuthor(const std::wstring& authors)
{
    SetPredefinedAttrValue(PredefinedAttribute::Authors, PhonoElemType::Undefined, authors);
}

void MediaMetadata::SetCategory(const std::wstring& categories)
{
    SetPredefinedAttrValue(PredefinedAttribute::Categories, PhonoElemType::Undefined, categories);
}

UserAttribute& MediaMetadata::PredefinedAttr(PredefinedAttribute attr)
{
    // The index operator inserts a null pointer for a new key, which the next step fills. Readers
    // use find instead, so that asking for an attribute does not create it, and they check for
    // null as well as for a missing key.
    auto& entry = _predefinedAttrs[static_cast<std::uint32_t>(attr)];
    if (!entry) {
        entry = CreateUserAttribute(static_cast<unsigned>(attr), PredefinedAttributeToString(attr));
    }
    return *entry;
}

std::wstring MediaMetadata::GetPredefinedAttrValue(PredefinedAttribute attr) const
{
    std::wstring text;
    auto it = _predefinedAttrs.find(static_cast<std::uint32_t>(attr));
    if (it == _predefinedAttrs.end() || !it->second) {
        return text;
    }
    // A flag rather than a test for empty text, so that an empty first name keeps its separator:
    // the names "" and "B" give ";B".
    bool first = true;
    for (const auto& value : it->second->GetValues()) {
        if (!first) {
            text += L';';
        }
        first = false;
        text += value->GetName();
    }
    return text;
}

void MediaMetadata::SetPredefinedAttrValue(PredefinedAttribute attr, PhonoElemType type,
                                           const std::wstring& text)
{
    // Returning before PredefinedAttr keeps empty text from creating an attribute without values.
    if (text.empty()) {
        return;
    }
    UserAttribute& attribute = PredefinedAttr(attr);
    // "A;B" adds two values, A and then B, after those already present.
    for (const std::wstring& name : fs::SplitPath(text, L';')) {
        attribute.AddValue(CreateUserAttributeValue(name, type));
    }
}

void MediaMetadata::AddPredefinedAttrValue(PredefinedAttribute attr,
                                           std::shared_ptr<UserAttributeValue> value)
{
    if (!value) {
        // Every reader of the attributes dereferences their values.
        DoLogging("MediaMetadata: an empty predefined attribute value was not added");
        return;
    }
    PredefinedAttr(attr).AddValue(std::move(value));
}

void MediaMetadata::ClearPredefinedAttrValues()
{
    // Drops this object's references instead of emptying the attributes, so a clone that shares
    // them keeps its values.
    _predefinedAttrs.clear();
}

void MediaMetadata::PredefinedAttrValueToJson(PredefinedAttribute attr, JSON::Value& target) const
{
    auto it = _predefinedAttrs.find(static_cast<std::uint32_t>(attr));
    // Leaving before the index operator below matters, since that operator would add the member to
    // the target.
    if (it == _predefinedAttrs.end() || !it->second || it->second->GetValues().empty()) {
        return;
    }
    JSON::Value& member = target[PredefinedAttributeToString(attr)];
    // Values already under this name in the target are replaced, not extended.
    member.Clear();
    it->second->GetValuesToJson(member);
}

void MediaMetadata::PredefinedAttrValueFromJson(PredefinedAttribute attr, PhonoElemType type,
                                                const JSON::Value& source)
{
    UserAttribute& attribute = PredefinedAttr(attr);
    ComplexJsonEnumerator(source, [&attribute, type](const JSON::Value& element) {
        auto value = CreateUserAttributeValue(element);
        // The caller's type overrides whatever type the element brought with it.
        value->SetType(type);
        attribute.AddValue(std::move(value));
    });
}

// Fills in an item that the caller has prepared: without a "FONO_INFO" object nothing is written,
// free properties included. The headline has no member here and leaves only through GetValuesMap.
void MediaMetadata::GetToJson(JSON::Value& item) const
{
    JSON::Value* fonoInfo = item.Find(L"FONO_INFO");
    if (fonoInfo == nullptr || !fonoInfo->IsObject()) {
        return;
    }
    JSON::Value& info = (*fonoInfo)[L"FONO_STRING_INFO"];
    // The string block is rebuilt from nothing, so members left from an earlier write disappear.
    info.Clear();
    info.SetTypeObject();
    for (const auto& names : predefinedJsonOrder) {
        PredefinedAttrValueToJson(names.attr, info);
    }
    info[L"Album"] = _album;
    info[L"Comment"] = _comment;
    info[L"DbName"] = _dbName;
    info[L"Name"] = _name;
    info[L"Genre"] = _genre;
    info[L"AlbumArtist"] = _albumArtist;
    info[L"Title"] = _title;
    info[L"CreateDT"] = _dateCreation;
    info[L"ModifyDT"] = _modifyDT;
    info[L"Year"] = _year;
    info[L"EndCode"] = _endCode;
    // Written as a number; SetFromJson takes any value other than 0 as true.
    info[L"Archive"] = _archive ? 1u : 0u;
    info[L"FirstReportLine"] = _firstReportLine;
    info[L"LastReportLine"] = _lastReportLine;
    info[L"NextPlayTime"] = _nextPlayTime;

    // "ValStorage" is not created here, so free properties are written only into an item that
    // already has it.
    JSON::Value* valStorage = item.Find(L"ValStorage");
    if (valStorage == nullptr) {
        return;
    }
    if (_properties.empty()) {
        // A member without a value would make the item's text unwritable: leave it out, but refuse a
        // container of the wrong kind just as writing a property would.
        if (valStorage->Type() != JSON::ObjectType_t::Undefined && !valStorage->IsObject()) {
            throw JSON::Exception("access object{} item for non-object object");
        }
        return;
    }
    // Unlike the string block this object is not cleared: members with other names stay, and equal
    // names are overwritten.
    JSON::Value& properties = (*valStorage)[L"MediaMetadata"];
    for (const auto& [name, value] : _properties) {
        properties[name] = value;
    }
}

// Returns false only when "FONO_INFO" or "FONO_STRING_INFO" is present but not an object. A
// missing one counts as success, and reading stops there, before "ValStorage". Clear runs ahead of
// these checks, so a refused item still costs the old field values.
bool MediaMetadata::SetFromJson(const JSON::Value& item)
{
    Clear();
    const JSON::Value* fonoInfo = item.Find(L"FONO_INFO");
    if (fonoInfo == nullptr) {
        return true;
    }
    if (!fonoInfo->IsObject()) {
        return false;
    }
    const JSON::Value* info = fonoInfo->Find(L"FONO_STRING_INFO");
    if (info == nullptr) {
        return true;
    }
    if (!info->IsObject()) {
        return false;
    }
    // The item's own programme category, not one inside "FONO_INFO".
    const auto type = static_cast<PhonoElemType>(item.TryGet<std::int32_t>(L"Type", 0));
    for (const auto& names : predefinedJsonOrder) {
        // The attribute's own member wins, and the singular text is not consulted then. Without
        // it, a singular "A;B" becomes two values, and a missing text arrives empty and creates no
        // attribute.
        if (const JSON::Value* member = info->Find(PredefinedAttributeToString(names.attr))) {
            PredefinedAttrValueFromJson(names.attr, type, *member);
        } else {
            SetPredefinedAttrValue(names.attr, type,
                                   info->TryGet<std::wstring>(names.singular, std::wstring()));
        }
    }
    const std::wstring empty;
    _album = info->TryGet<std::wstring>(L"Album", empty);
    _comment = info->TryGet<std::wstring>(L"Comment", empty);
    _dbName = info->TryGet<std::wstring>(L"DbName", empty);
    _name = info->TryGet<std::wstring>(L"Name", empty);
    _albumArtist = info->TryGet<std::wstring>(L"AlbumArtist", empty);
    _title = info->TryGet<std::wstring>(L"Title", empty);
    _genre = info->TryGet<std::wstring>(L"Genre", empty);
    _dateCreation = info->TryGet<std::uint64_t>(L"CreateDT", 0);
    _modifyDT = info->TryGet<std::uint64_t>(L"ModifyDT", 0);
    _year = info->TryGet<std::uint32_t>(L"Year", 0);
    _archive = info->TryGet<std::uint32_t>(L"Archive", 0) != 0;
    _endCode = info->TryGet<std::wstring>(L"EndCode", empty);
    _firstReportLine = info->TryGet<std::wstring>(L"FirstReportLine", empty);
    _lastReportLine = info->TryGet<std::wstring>(L"LastReportLine", empty);
    _nextPlayTime = info->TryGet<std::uint64_t>(L"NextPlayTime", 0);

    if (const JSON::Value* valStorage = item.Find(L"ValStorage")) {
        if (const JSON::Value* properties = valStorage->Find(L"MediaMetadata")) {
            properties->EnumSubObjects([this](const std::wstring& name, const JSON::Value& value) {
                // Naming the type first selects the JSON value's conversion to text before the
                // assignment.
                const std::wstring& text = value;
                _properties[name] = text;
            });
        }
    }
    return true;
}

// The loader is used without a check, so it must not be null. Fields with no column here, such as
// title, genre and the predefined attributes, are left as Clear set them.
void MediaMetadata::SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader)
{
    Clear();
    // Text columns arrive as UTF-8 and are kept as wide strings; a missing column falls back to
    // empty text.
    const auto text = [&loader](const char* column) {
        return text::UTF8_UTF16(loader->GetString(column, std::string()));
    };
    _name = text("Name");
    _album = text("Album");
    _comment = text("Comment");
    _modifyDT = loader->GetUInt64("ModifyFT", 0);
    _archive = loader->GetInt("Archive", 0) != 0;
    _year = static_cast<std::uint32_t>(loader->GetInt("SongYear", 0));
    _endCode = text("EndCode");
    _firstReportLine = text("FirstReportLine");
    _lastReportLine = text("LastReportLine");
    _headline = text("Headline");
    _nextPlayTime = loader->GetUInt64("NextPlayTime", 0);
}

void MediaMetadata::Clear()
{
    _album.clear();
    _albumArtist.clear();
    _title.clear();
    _comment.clear();
    _dbName.clear();
    _name.clear();
    _genre.clear();
    _modifyDT = 0;
    _dateCreation = 0;
    _year = 0;
    _archive = false;
    _endCode.clear();
    _firstReportLine.clear();
    _lastReportLine.clear();
    _headline.clear();
    _nextPlayTime = 0;
    _predefinedAttrs.clear();
}

// Hands out the table itself, not a copy: metadataPropNameCount entries ending with the empty one,
// to be read only while the library is set up.
const std::wstring* MediaMetadata::GetPropNames() const
{
    return metadata_prop_names_table;
}

// Gives values as text under column-style keys, so the keys SetFromDb reads, "ModifyFT" and
// "SongYear" among them, reappear here. A next play time of 0 becomes the word NULL rather than
// "0", keeping "none" apart from a time.
IMediaMetadata::ValuesMap MediaMetadata::GetValuesMap() const
{
    return {
        {"Name", _name},
        {"Genre", _genre},
        {"AlbumArtist", _albumArtist},
        {"Title", _title},
        {"Album", _album},
        {"Comment", _comment},
        {"ModifyFT", std::to_wstring(_modifyDT)},
        {"Archive", _archive ? L"1" : L"0"},
        {"SongYear", std::to_wstring(_year)},
        {"EndCode", _endCode},
        {"FirstReportLine", _firstReportLine},
        {"LastReportLine", _lastReportLine},
        {"Headline", _headline},
        {"NextPlayTime", _nextPlayTime == 0 ? std::wstring(L"NULL") : std::to_wstring(_nextPlayTime)},
    };
}

namespace impl {

void init_module_media_metadata()
{
    // The order matters to callers that walk the table.
    metadata_prop_names_table = new std::wstring[metadataPropNameCount]{
        // Entries 0 to 9 line up with PropName; the last one is the text Get returns for an
        // unknown name.
        L"Album", L"Artist",      L"Author", L"Category", L"Comment", L"DbName",
        L"Name",  L"AlbumArtist", L"Title",  L"Genre",    L"",
    };
    // Set once the table exists, so objects made through the creator find it filled.
    SetMediaMetadataCreator(NewMediaMetadata);
}

void term_module_media_metadata()
{
    // Withdrawn before the table goes, the reverse of the order in init.
    SetMediaMetadataCreator(nullptr);
    if (metadata_prop_names_table != nullptr) {
        delete[] metadata_prop_names_table;
        // FindPropName and Get test for null, so the pointer must not keep the freed address.
        metadata_prop_names_table = nullptr;
    }
}

namespace {

// Its construction during static initialization hands both functions to the library; nothing in
// this file calls them directly.
const ModuleRegistration mediaMetadataModule(ModuleSlot::MediaMetadata, init_module_media_metadata,
                                             term_module_media_metadata);

}  // namespace
}  // namespace impl
}  // namespace media
