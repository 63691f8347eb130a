/*
 * Holds named attributes with their lists of shared values, and fills them from JSON, database
 * rows or plain names. An attribute reads its own id and name and then hands the same source to
 * the matching AddValue overload, which creates the value objects. Reading appends to the values
 * already held, so an attribute can be collected over several rows, and a second read does not
 * replace the first. The free functions at the end wrap construction and reading in shared
 * pointers, and a small table maps the predefined attributes to their names.
 */
#include "items/user_attribute.h"

#include "common/fs/file_system.h"
#include "common/fs/paths.h"
#include "common/text/text_convert.h"
#include "items/rmt_elem.h"
#include "media/buffers/aligned_memory_buffer.h"

#include <algorithm>

namespace fs {

static FsPointer userAttributeFs;

}  // namespace fs

namespace media {

namespace {

// A function-local table, so that static initialisers of other files may already use it.
const cmn::EnumConvert<PredefinedAttribute>& PredefinedAttributeTable()
{
    // Built on the first call; the language makes this initialisation happen once even when
    // several threads arrive together.
    static const cmn::EnumConvert<PredefinedAttribute> table({
        {PredefinedAttribute::Categories, L"Categories"},
        {PredefinedAttribute::Artists, L"Artists"},
        {PredefinedAttribute::Authors, L"Authors"},
    });
    return table;
}

}  // namespace

// Binding the reference calls the function, so the table exists at the latest when this line has
// run.
const cmn::EnumConvert<PredefinedAttribute>& PREFED_ATTR_CONV = PredefinedAttributeTable();

std::wstring PredefinedAttributeToString(PredefinedAttribute attr)
{
    return PredefinedAttributeTable().ToStr(attr);
}

PredefinedAttribute StringToPredefinedAttributeString(const std::wstring& name)
{
    return PredefinedAttributeTable().FromStr(name);
}

void UserAttributeValue::GetToJson(JSON::Value& v) const
{
    v[L"ID"] = _id;
    v[L"Name"] = _name;
}

bool UserAttributeValue::SetFromJson(const JSON::Value& v)
{
    _id = v.TryGet<unsigned int>(L"ID", 0);
    _name = v.TryGet<std::wstring>(L"Name", std::wstring());
    return true;
}

void UserAttributeValue::SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader)
{
    // The "attrib_vals_" columns differ from the "attribs_" ones that UserAttribute::SetFromDb
    // reads, so one row can fill both an attribute and its value.
    _id = static_cast<unsigned>(loader->GetInt("attrib_vals_id", 0));
    _name = text::UTF8_UTF16(loader->GetString("attrib_vals_name", std::string()));
    _type = static_cast<PhonoElemType>(loader->GetInt("attrib_vals_type", 0));
}

std::vector<UserAttributeValuePtr> UserAttribute::GetValues() const
{
    // The vector is a snapshot: later additions to the list do not show in it, but a change to a
    // value object does.
    return {_values.begin(), _values.end()};
}

void UserAttribute::AddValue(UserAttributeValuePtr value)
{
    if (!value) {
        // Every user of the list dereferences its entries.
        DoLogging("UserAttribute: an empty value pointer was not added");
        return;
    }
    _values.push_back(std::move(value));
}

void UserAttribute::AddValue(const std::wstring& name)
{
    // The new value has id 0 and an undefined type, and no check is made for a value of the same
    // name.
    _values.push_back(std::make_shared<UserAttributeValue>(name));
}

void UserAttribute::AddValue(std::shared_ptr<IDbMediaElemLoader> loader)
{
    auto value = std::make_shared<UserAttributeValue>();
    value->SetFromDb(std::move(loader));
    // No null check is needed as in the pointer overload, because make_shared throws rather than
    // return an empty pointer.
    _values.push_back(std::move(value));
}

void UserAttribute::AddValue(const JSON::Value& v)
{
    // "Values" takes precedence: when it is present, even with nothing in it, "Value" is not
    // looked at.
    if (const JSON::Value* values = v.Find(L"Values")) {
        ComplexJsonEnumerator(*values, [this](const JSON::Value& element) {
            auto value = std::make_shared<UserAttributeValue>();
            value->SetFromJson(element);
            _values.push_back(std::move(value));
        });
        return;
    }
    // The short form carries names only: "Rock;Jazz" appends two values, both with id 0.
    for (const std::wstring& name : fs::SplitPath(v.TryGet<std::wstring>(L"Value", std::wstring()), L';')) {
        AddValue(name);
    }
}

void UserAttribute::RemoveValue(const std::wstring& name)
{
    auto it = std::find_if(_values.begin(), _values.end(),
                           [&name](const UserAttributeValuePtr& value) { return value->GetName() == name; });
    if (it != _values.end()) {
        // Removing "A" from A, B, A leaves B, A. Others who hold the pointer keep the value object
        // alive.
        _values.erase(it);
    }
}

void UserAttribute::GetToJson(JSON::Value& v) const
{
    v[L"ID"] = _id;
    v[L"Name"] = _name;
    // Tested before v is indexed, so that an attribute without values does not leave an empty
    // "Values" member behind.
    if (!_values.empty()) {
        GetValuesToJson(v[L"Values"]);
    }
}

void UserAttribute::GetValuesToJson(JSON::Value& member) const
{
    if (_values.empty()) {
        return;
    }
    // AddValue accepts both this single object and the array below, so either shape can be read
    // back.
    if (_values.size() == 1) {
        member.SetTypeObject();
        _values.front()->GetToJson(member);
        return;
    }
    // An array already there keeps the elements beyond ours.
    member.SetTypeArray();
    unsigned long i = 0;
    for (const auto& value : _values) {
        value->GetToJson(member[i++]);
    }
}

bool UserAttribute::SetFromJson(const JSON::Value& v)
{
    _id = v.TryGet<unsigned int>(L"ID", 0);
    _name = v.TryGet<std::wstring>(L"Name", std::wstring());
    // Receives the whole object rather than one member, because AddValue chooses between "Values"
    // and "Value" itself.
    AddValue(v);
    return true;
}

void UserAttribute::SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader)
{
    _id = static_cast<unsigned>(loader->GetInt("attribs_id", 0));
    _name = text::UTF8_UTF16(loader->GetString("attribs_name", std::string()));
    // Must stay the last use of loader, since the move gives the pointer away.
    AddValue(std::move(loader));
}

UserAttributePtr CreateUserAttribute(unsigned id, const std::wstring& name)
{
    return std::make_shared<UserAttribute>(id, name);
}

UserAttributePtr CreateUserAttribute(const JSON::Value& v)
{
    auto attribute = std::make_shared<UserAttribute>();
    if (!attribute->SetFromJson(v)) {
        return {};
    }
    return attribute;
}

UserAttributeValuePtr CreateUserAttributeValue(const std::wstring& name)
{
    return std::make_shared<UserAttributeValue>(name);
}

UserAttributeValuePtr CreateUserAttributeValue(unsigned id, const std::wstring& name)
{
    return std::make_shared<UserAttributeValue>(id, name);
}

UserAttributeValuePtr CreateUserAttributeValue(const std::wstring& name, PhonoElemType type)
{
    // 0 is also the id of a default-constructed value.
    return std::make_shared<UserAttributeValue>(0, name, type);
}

UserAttributeValuePtr CreateUserAttributeValue(unsigned id, const std::wstring& name, PhonoElemType type)
{
    return std::make_shared<UserAttributeValue>(id, name, type);
}

UserAttributeValuePtr CreateUserAttributeValue(const JSON::Value& v)
{
    auto value = std::make_shared<UserAttributeValue>();
    if (!value->SetFromJson(v)) {
        return {};
    }
    return value;
}

UserAttributeValuePtr CreateCategory(const std::wstring& name, PhonoElemType type)
{
    return CreateUserAttributeValue(name, type);
}

UserAttributeValuePtr CreateCategoryFromDb(std::shared_ptr<IDbMediaElemLoader> loader)
{
    // Uses the same "attrib_vals_" columns as the values of an attribute, so a category query has
    // to supply those names.
    auto value = std::make_shared<UserAttributeValue>();
    value->SetFromDb(std::move(loader));
    return value;
}

}  // namespace media
