#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace JSON {

enum class ObjectType_t : uint32_t
{
    Undefined = 0,
    Literal = 1,
    Object = 2,
    Array = 3,
    Integer = 4,
    Double = 5,
    String = 6,
};

enum class LiteralValue_t : int32_t
{
    Null = 1,
    False = 2,
    True = 3,
};

// Thrown by the accessors of Value for a wrong kind, a missing key or a bad index.
class Exception : public std::exception
{
public:
    explicit Exception(const char* message) noexcept;
    const char* what() const noexcept override { return _message; }

private:
    char _message[256];
};

// Trees deeper than this are refused by the parser; copying, destroying and writing
// do not recurse, so deeper trees built in code are safe too.
constexpr unsigned maxNestingDepth = 512;

// One JSON value of any kind. Objects keep their members in ascending key order;
// every text is wide. Copies are deep.
class Value
{
public:
    using Map = std::map<std::wstring, Value, std::less<>>;
    using Array = std::vector<Value>;

    Value() noexcept = default;
    Value(const Value& other);
    // Moving leaves the source undefined.
    Value(Value&& other) noexcept;
    virtual ~Value();

    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    Value& operator=(short v) noexcept { return SetInteger(v); }
    Value& operator=(unsigned short v) noexcept { return SetInteger(v); }
    Value& operator=(int v) noexcept { return SetInteger(v); }
    Value& operator=(unsigned int v) noexcept { return SetInteger(v); }
    Value& operator=(long v) noexcept { return SetInteger(v); }
    Value& operator=(unsigned long v) noexcept { return SetInteger(static_cast<int64_t>(v)); }
    Value& operator=(long long v) noexcept { return SetInteger(v); }
    Value& operator=(unsigned long long v) noexcept { return SetInteger(static_cast<int64_t>(v)); }
    Value& operator=(double v) noexcept;
    Value& operator=(bool v) noexcept { return *this = v ? LiteralValue_t::True : LiteralValue_t::False; }
    Value& operator=(LiteralValue_t v) noexcept;
    Value& operator=(const std::wstring& v) { return *this = std::wstring_view(v); }
    Value& operator=(std::wstring&& v);
    Value& operator=(const wchar_t* v) { return *this = std::wstring_view(v); }
    Value& operator=(std::wstring_view v);

    ObjectType_t Type() const noexcept { return _kind; }
    bool IsObject() const noexcept { return _kind == ObjectType_t::Object; }
    LiteralValue_t Literal() const noexcept { return _literal; }
    void Clear() noexcept;
    void SetType(ObjectType_t kind);
    void SetTypeObject() { SetType(ObjectType_t::Object); }
    void SetTypeArray() { SetType(ObjectType_t::Array); }
    void ClearArray();
    void DeleteAll();
    void SetArraySize(size_t n, ObjectType_t kind = ObjectType_t::Undefined);

    operator bool() const;
    operator short() const;
    operator int() const;
    operator long() const;
    operator unsigned short() const;
    operator unsigned int() const;
    operator unsigned long() const;
    operator double() const;
    operator float() const;
    operator const std::wstring&() const;
    operator std::wstring_view() const;

    const Value& operator[](int index) const { return ElementAt(static_cast<int64_t>(index)); }
    const Value& operator[](short index) const { return ElementAt(static_cast<int64_t>(index)); }
    const Value& operator[](long index) const { return ElementAt(static_cast<int64_t>(index)); }
    const Value& operator[](unsigned int index) const { return ElementAt(static_cast<uint64_t>(index)); }
    const Value& operator[](unsigned short index) const { return ElementAt(static_cast<uint64_t>(index)); }
    const Value& operator[](unsigned long index) const { return ElementAt(static_cast<uint64_t>(index)); }
    Value& operator[](int index) { return ElementAt(static_cast<int64_t>(index)); }
    Value& operator[](short index) { return ElementAt(static_cast<int64_t>(index)); }
    Value& operator[](long index) { return ElementAt(static_cast<int64_t>(index)); }
    Value& operator[](unsigned int index) { return ElementAt(static_cast<uint64_t>(index)); }
    Value& operator[](unsigned short index) { return ElementAt(static_cast<uint64_t>(index)); }
    Value& operator[](unsigned long index) { return ElementAt(static_cast<uint64_t>(index)); }
    void Delete(uint64_t index);
    // Small literal indexes would otherwise be ambiguous with the key forms.
    void Delete(unsigned int index) { Delete(static_cast<uint64_t>(index)); }
    void Delete(int index) { Delete(index < 0 ? UINT64_MAX : static_cast<uint64_t>(index)); }
    size_t ArraySize() const;

    const Value& operator[](std::wstring_view key) const;
    const Value& operator[](const wchar_t* key) const { return (*this)[std::wstring_view(key)]; }
    Value& operator[](std::wstring_view key);
    Value& operator[](const wchar_t* key) { return (*this)[std::wstring_view(key)]; }
    Value& operator[](std::wstring&& key);
    const Value* Find(std::wstring_view key) const;
    Value* Find(std::wstring_view key);
    // Never throws: the stored key and the member, or an empty view and null.
    std::pair<std::wstring_view, const Value*> FindEx(std::wstring_view key) const noexcept;
    std::pair<std::wstring_view, Value*> FindEx(std::wstring_view key) noexcept;
    const Value* FindMultiKey(std::wstring_view path, wchar_t separator) const;
    Value* FindMultiKey(std::wstring_view path, wchar_t separator);
    Value& At(std::wstring_view path, wchar_t separator);
    bool Delete(std::wstring_view key);
    bool Delete(const wchar_t* key) { return Delete(std::wstring_view(key)); }
    bool DeleteMultiKey(std::wstring_view path, wchar_t separator);
    void EnumSubObjects(const std::function<void(const std::wstring&, const Value&)>& fn) const;
    size_t ObjectSize() const;
    Map GetMap() const;

    // The member converted to T, or the default on any failure.
    template <typename T> T TryGet(std::wstring_view key, const T& defaultValue) const noexcept
    {
        try {
            auto [name, member] = FindEx(key);
            if (member == nullptr) {
                return defaultValue;
            }
            return static_cast<T>(*member);
        } catch (...) {
            return defaultValue;
        }
    }

    // Every element converted with convert; false (with the elements appended so far) on any failure.
    template <typename T, typename Convert>
    bool TryGetArray(std::vector<T>& out, Convert&& convert) const noexcept
    {
        out.clear();
        try {
            const size_t n = ArraySize();
            for (size_t i = 0; i < n; ++i) {
                out.push_back(convert(_u.elements[i]));
            }
            return true;
        } catch (...) {
            return false;
        }
    }
    template <typename T, typename Convert>
    bool TryGetArray(std::wstring_view key, std::vector<T>& out, Convert&& convert) const noexcept
    {
        out.clear();
        auto [name, member] = FindEx(key);
        if (member == nullptr) {
            return false;
        }
        return member->TryGetArray(out, std::forward<Convert>(convert));
    }

    // Compact JSON text, members in ascending key order; throws for an undefined value.
    std::wstring& GetString(std::wstring& out) const;
    std::wstring GetString() const;

    // Parse a whole text into target; false on any error (target keeps what was built).
    static bool Parse(std::wstring_view text, Value& target);
    static bool Parse(std::string_view utf8, Value& target);
    static bool Parse(const wchar_t* text, Value& target) { return Parse(std::wstring_view(text), target); }
    static bool Parse(const char* utf8, Value& target) { return Parse(std::string_view(utf8), target); }
    static bool ParseFile(const std::wstring& path, Value& target);

private:
    friend class ParsingBuilder;

    Value& SetInteger(int64_t v) noexcept;
    // Takes the kind, dropping all content unless it already has it.
    void BecomeKind(ObjectType_t kind);
    // Destroys the content and leaves the value undefined.
    void DropContent() noexcept;
    // Gives an undefined value the empty content of kind.
    void ConstructContent(ObjectType_t kind);
    // Takes other's content into this undefined value; other keeps a husk that Clear discards.
    void TakeContent(Value& other) noexcept;
    void ReleaseChildren() noexcept;
    bool HasChildren() const noexcept;
    void CopyFrom(const Value& src);
    const Value& ElementAt(int64_t index) const;
    const Value& ElementAt(uint64_t index) const;
    Value& ElementAt(int64_t index);
    Value& ElementAt(uint64_t index);
    void GrowArray(size_t t, size_t size, ObjectType_t kind);
    int64_t IntegerOf(const char* wrongKind) const;

    // Only the member of the current kind is alive: text for String, members for Object,
    // elements for Array, real for Double, integer otherwise. Keeping the value small keeps
    // map nodes in the allocator's fast bins, which is most of the cost of building a tree.
    union Content
    {
        Content() noexcept : integer(0) {}
        ~Content() {}
        int64_t integer;
        double real;
        std::wstring text;
        std::unique_ptr<Map> members;
        Array elements;
    };

    ObjectType_t _kind = ObjectType_t::Undefined;
    LiteralValue_t _literal = LiteralValue_t{0};
    Content _u;
};

// A value that starts as an empty object.
class Object : public Value
{
public:
    Object() { SetTypeObject(); }
};

}  // namespace JSON
