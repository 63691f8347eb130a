#pragma once

#include "common/json/json_value.h"
#include "common/text/enum_convert.h"
#include "items/db_media_elem_loader.h"
#include "items/media_elem_type.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace media {

// The attributes every item's metadata may carry; 0 is no attribute.
enum class PredefinedAttribute : std::uint32_t
{
    Categories = 1,
    Artists = 2,
    Authors = 3,
};

// Built during static initialisation and independent of the media library, so the functions below work
// at any time, also before the library is set up. Use the functions: from another file's static
// initialiser this reference may not be bound yet.
extern const cmn::EnumConvert<PredefinedAttribute>& PREFED_ATTR_CONV;

// The name, or the empty text for 0 and unlisted values.
std::wstring PredefinedAttributeToString(PredefinedAttribute attr);
// Exact, case-sensitive match of the whole text, else 0.
PredefinedAttribute StringToPredefinedAttributeString(const std::wstring& name);

// One value of an attribute: one category, artist, author or user value. Shared between lists.
class UserAttributeValue
{
public:
    UserAttributeValue() = default;
    explicit UserAttributeValue(const std::wstring& name) : _name(name) {}
    UserAttributeValue(unsigned id, const std::wstring& name) : _id(id), _name(name) {}
    UserAttributeValue(unsigned id, const std::wstring& name, PhonoElemType type)
        : _id(id), _name(name), _type(type)
    {}

    unsigned GetId() const { return _id; }
    void SetId(unsigned id) { _id = id; }
    const std::wstring& GetName() const { return _name; }
    void SetName(const std::wstring& name) { _name = name; }
    PhonoElemType GetType() const { return _type; }
    void SetType(PhonoElemType type) { _type = type; }

    // "ID" and "Name"; the type has no JSON form. Other members of v stay.
    void GetToJson(JSON::Value& v) const;
    // Reads id and name (0 and empty when missing or unreadable); the type stays. Always true.
    bool SetFromJson(const JSON::Value& v);
    // Reads id, name and type from the loader's current row.
    void SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader);

private:
    unsigned _id = 0;
    std::wstring _name;
    PhonoElemType _type = PhonoElemType::Undefined;
};

using UserAttributeValuePtr = std::shared_ptr<UserAttributeValue>;

// A named list of values, in insertion order; equal values may repeat. The list never holds an empty
// pointer. Value objects are shared with whoever received their pointers.
class UserAttribute
{
public:
    UserAttribute() = default;
    UserAttribute(unsigned id, const std::wstring& name) : _id(id), _name(name) {}

    unsigned GetId() const { return _id; }
    const std::wstring& GetName() const { return _name; }
    // The list's pointers; the value objects are not copied.
    std::vector<UserAttributeValuePtr> GetValues() const;

    // An empty pointer is refused (logged, nothing appended).
    void AddValue(UserAttributeValuePtr value);
    void AddValue(const std::wstring& name);
    void AddValue(std::shared_ptr<IDbMediaElemLoader> loader);
    // Appends the values of "Values" (one object or an array of them) or, without it, one value per name
    // of the ";" list in "Value". Throws JSON::Exception when v is not an object.
    void AddValue(const JSON::Value& v);
    // Removes the first value with exactly this name.
    void RemoveValue(const std::wstring& name);

    // "ID", "Name" and, with values, "Values". Throws JSON::Exception when "Values" already holds a value
    // of another kind than the one to be written.
    void GetToJson(JSON::Value& v) const;
    // Writes the value list into member: nothing without values, one value as an object, more as an
    // array in list order. The metadata writes its predefined attributes in this form too.
    void GetValuesToJson(JSON::Value& member) const;
    // Reads id and name, then appends values after those already held. Throws JSON::Exception when v is
    // not an object (id and name are reset first). Always true otherwise.
    bool SetFromJson(const JSON::Value& v);
    // Reads id and name and appends the row's one value: one call per row collects an attribute's values.
    void SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader);

private:
    unsigned _id = 0;
    std::wstring _name;
    std::list<UserAttributeValuePtr> _values;
};

using UserAttributePtr = std::shared_ptr<UserAttribute>;

UserAttributePtr CreateUserAttribute(unsigned id, const std::wstring& name);
// Exceptions of SetFromJson pass through.
UserAttributePtr CreateUserAttribute(const JSON::Value& v);
UserAttributeValuePtr CreateUserAttributeValue(const std::wstring& name);
UserAttributeValuePtr CreateUserAttributeValue(unsigned id, const std::wstring& name);
UserAttributeValuePtr CreateUserAttributeValue(const std::wstring& name, PhonoElemType type);
UserAttributeValuePtr CreateUserAttributeValue(unsigned id, const std::wstring& name, PhonoElemType type);
UserAttributeValuePtr CreateUserAttributeValue(const JSON::Value& v);
// One category entry of an item's metadata.
UserAttributeValuePtr CreateCategory(const std::wstring& name, PhonoElemType type);
UserAttributeValuePtr CreateCategoryFromDb(std::shared_ptr<IDbMediaElemLoader> loader);

}  // namespace media
