/*
 * Implements a JSON value as a tagged union: _kind names the member of _u that is alive, and that
 * member is built, moved and destroyed by hand through ConstructContent, TakeContent and
 * DropContent. Objects own a map and arrays a vector of further Values, so a Value owns its whole
 * subtree. Assignments switch the kind through BecomeKind, reading as the wrong kind mostly throws
 * Exception, and non-const access by key or index creates what is absent, turning an Undefined
 * value into the container needed. Copying, and destruction below a certain depth, use work lists
 * so that deep nesting does not use up the stack.
 */
#include "common/json/json_value.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace JSON {

Exception::Exception(const char* message) noexcept
{
    // The fixed buffer needs no allocation, so the constructor can be noexcept. A longer message
    // is cut, and strncpy then writes no terminator, hence the next line.
    std::strncpy(_message, message, sizeof(_message) - 1);
    _message[sizeof(_message) - 1] = '\0';
}

// A map node (links, key, value) must stay within the allocator's fast-bin sizes.
static_assert(sizeof(Value) <= 48, "JSON::Value grew; tree building slows down markedly");

namespace {

[[noreturn]] void Throw(const char* message)
{
    throw Exception(message);
}

// How deep destruction may recurse before it switches to an explicit work list.
constexpr unsigned maxRecursiveRelease = 64;
// Counts the nested ReleaseChildren calls of this thread, whichever trees they belong to.
thread_local unsigned releaseDepth = 0;

}  // namespace

Value::Value(const Value& other)
{
    try {
        CopyFrom(other);
    } catch (...) {
        // The destructor does not run for a constructor that throws.
        ReleaseChildren();
        // ConstructContent sets _kind last, so even a half-built copy drops just what really
        // exists.
        DropContent();
        throw;
    }
}

Value::Value(Value&& other) noexcept
{
    TakeContent(other);
    other.Clear();
}

Value::~Value()
{
    if (HasChildren()) {
        ReleaseChildren();
    }
    DropContent();
}

// A moved-from object still has the Object kind but a null map until it is cleared, hence the null
// test.
bool Value::HasChildren() const noexcept
{
    return (_kind == ObjectType_t::Object && _u.members != nullptr && !_u.members->empty()) ||
           (_kind == ObjectType_t::Array && !_u.elements.empty());
}

// Ends the life of the active union member and leaves the value Undefined. Callers empty a
// container with ReleaseChildren first, since destructors started from here are not counted in
// releaseDepth.
void Value::DropContent() noexcept
{
    switch (_kind) {
    case ObjectType_t::String:
        _u.text.~basic_string();
        break;
    case ObjectType_t::Object:
        _u.members.~unique_ptr();
        break;
    case ObjectType_t::Array:
        _u.elements.~vector();
        break;
    default:
        break;
    }
    _kind = ObjectType_t::Undefined;
    _literal = LiteralValue_t{0};
    _u.integer = 0;
}

// Requires that no string, map or vector is alive in the union, as placement new would overwrite
// it without destroying it. _kind is set last: if make_unique throws, the value still has its
// former kind and no member to destroy.
void Value::ConstructContent(ObjectType_t kind)
{
    switch (kind) {
    case ObjectType_t::String:
        new (&_u.text) std::wstring();
        break;
    case ObjectType_t::Object:
        new (&_u.members) std::unique_ptr<Map>(std::make_unique<Map>());
        break;
    case ObjectType_t::Array:
        new (&_u.elements) Array();
        break;
    default:
        break;
    }
    _kind = kind;
}

// Has the same precondition as ConstructContent. The source keeps its kind and a moved-from
// member, so callers clear it afterwards to make it Undefined.
void Value::TakeContent(Value& other) noexcept
{
    switch (other._kind) {
    case ObjectType_t::String:
        new (&_u.text) std::wstring(std::move(other._u.text));
        break;
    case ObjectType_t::Object:
        new (&_u.members) std::unique_ptr<Map>(std::move(other._u.members));
        break;
    case ObjectType_t::Array:
        new (&_u.elements) Array(std::move(other._u.elements));
        break;
    case ObjectType_t::Double:
        _u.real = other._u.real;
        break;
    default:
        _u.integer = other._u.integer;
        break;
    }
    _kind = other._kind;
    _literal = other._literal;
}

// Destroys the children without letting the call depth follow the tree's depth.
void Value::ReleaseChildren() noexcept
{
    if (!HasChildren()) {
        return;
    }
    // Clearing the container runs the destructor of each child, which comes back here one level
    // deeper. For 100 arrays nested in one another, the outer 64 recurse at depths 0 to 63 and the
    // next one takes the list below.
    if (releaseDepth < maxRecursiveRelease) {
        ++releaseDepth;
        if (_kind == ObjectType_t::Object) {
            _u.members->clear();
        } else {
            _u.elements.clear();
        }
        --releaseDepth;
        return;
    }
    // Deep below: flatten the subtree into a list so that every value dies childless.
    std::vector<Value> pending;
    auto takeChildren = [&pending](Value& v) {
        if (!v.HasChildren()) {
            return;
        }
        if (v._kind == ObjectType_t::Object) {
            for (auto& member : *v._u.members) {
                // Moving the child out leaves an Undefined value behind, so the clear that follows
                // destroys only childless nodes.
                pending.push_back(std::move(member.second));
            }
            v._u.members->clear();
        } else {
            for (auto& element : v._u.elements) {
                pending.push_back(std::move(element));
            }
            v._u.elements.clear();
        }
    };
    takeChildren(*this);
    while (!pending.empty()) {
        // Taken out of the list before takeChildren runs, because that appends to pending and may
        // reallocate it. v dies at the end of each turn, when its children are already in the
        // list.
        Value v = std::move(pending.back());
        pending.pop_back();
        takeChildren(v);
    }
}

// Deep copy into an undefined value, walking the source with a work list instead of recursion.
void Value::CopyFrom(const Value& src)
{
    std::vector<std::pair<const Value*, Value*>> work;
    const Value* s = &src;
    Value* d = this;
    for (;;) {
        // d is Undefined at this point: it is either the value under construction or a fresh slot
        // in a parent built on an earlier turn.
        d->ConstructContent(s->_kind);
        d->_literal = s->_literal;
        switch (s->_kind) {
        case ObjectType_t::String:
            d->_u.text = s->_u.text;
            break;
        case ObjectType_t::Object:
            for (const auto& member : *s->_u.members) {
                // The source is walked in map order, so the end is the right hint each time and
                // saves a search. Map nodes do not move, so the queued address stays valid.
                auto it = d->_u.members->emplace_hint(d->_u.members->end(), member.first, Value());
                work.emplace_back(&member.second, &it->second);
            }
            break;
        case ObjectType_t::Array:
            // Sized once, before addresses of the elements are queued; resizing later could leave
            // dangling pointers in work.
            d->_u.elements.resize(s->_u.elements.size());
            for (size_t i = 0; i < s->_u.elements.size(); ++i) {
                work.emplace_back(&s->_u.elements[i], &d->_u.elements[i]);
            }
            break;
        case ObjectType_t::Double:
            d->_u.real = s->_u.real;
            break;
        default:
            d->_u.integer = s->_u.integer;
            break;
        }
        // The pair queued last is copied next. The order does not matter, since each destination
        // slot already exists: [[1,2],3] is copied as the outer array, 3, the inner array, 2, 1.
        if (work.empty()) {
            break;
        }
        s = work.back().first;
        d = work.back().second;
        work.pop_back();
    }
}

// If the copy throws, this value is unchanged, because only the non-throwing move touches it.
Value& Value::operator=(const Value& other)
{
    if (this != &other) {
        // Copy first: other may live inside this tree.
        Value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Value& Value::operator=(Value&& other) noexcept
{
    if (this != &other) {
        // The old content lives until other's is taken: other may live inside it.
        Value old(std::move(*this));
        // The move into old left this value Undefined, as TakeContent requires. old is destroyed
        // at the end of the block, after other has been cleared.
        TakeContent(other);
        other.Clear();
    }
    return *this;
}

// Content survives when the kind already matches, so assigning to a string again can reuse its
// buffer. Otherwise the whole subtree is dropped, and if building the new content throws, the
// value stays Undefined.
void Value::BecomeKind(ObjectType_t kind)
{
    if (_kind != kind) {
        if (HasChildren()) {
            ReleaseChildren();
        }
        DropContent();
        ConstructContent(kind);
    }
}

// Can be noexcept because ConstructContent allocates nothing for an Integer; the same holds for
// the double and literal assignments below.
Value& Value::SetInteger(int64_t v) noexcept
{
    BecomeKind(ObjectType_t::Integer);
    _u.integer = v;
    return *this;
}

Value& Value::operator=(double v) noexcept
{
    BecomeKind(ObjectType_t::Double);
    _u.real = v;
    return *this;
}

Value& Value::operator=(LiteralValue_t v) noexcept
{
    BecomeKind(ObjectType_t::Literal);
    _literal = v;
    return *this;
}

Value& Value::operator=(std::wstring_view v)
{
    BecomeKind(ObjectType_t::String);
    _u.text.assign(v);
    return *this;
}

Value& Value::operator=(std::wstring&& v)
{
    BecomeKind(ObjectType_t::String);
    _u.text = std::move(v);
    return *this;
}

void Value::Clear() noexcept
{
    if (HasChildren()) {
        ReleaseChildren();
    }
    DropContent();
}

// Unlike BecomeKind this never discards content: only an Undefined value takes a new kind, and
// asking for the present kind does nothing.
void Value::SetType(ObjectType_t kind)
{
    if (_kind == kind) {
        return;
    }
    if (_kind != ObjectType_t::Undefined) {
        Throw("invalid set type attempt; object already has another type");
    }
    ConstructContent(kind);
}

void Value::ClearArray()
{
    if (_kind == ObjectType_t::Undefined) {
        BecomeKind(ObjectType_t::Array);
    } else if (_kind == ObjectType_t::Array) {
        // Removes the elements but keeps the vector and the kind, so the value is still an array.
        ReleaseChildren();
    } else {
        Throw("invalid clear array attempt; object is not an array");
    }
}

// Keeps the kind, unlike Clear, which leaves the value Undefined. Numbers, literals and Undefined
// values throw.
void Value::DeleteAll()
{
    switch (_kind) {
    case ObjectType_t::Array:
    case ObjectType_t::Object:
        ReleaseChildren();
        break;
    case ObjectType_t::String:
        _u.text.clear();
        break;
    default:
        Throw("attempt to delete all content; must be object/array/string");
    }
}

// Capacity grows in steps of 16 elements, to exactly the step that holds index t.
void Value::GrowArray(size_t t, size_t size, ObjectType_t kind)
{
    // Indexes 0 to 15 give 16 and index 16 gives 32. Reserving before the resize keeps the vector
    // from choosing its own growth step.
    const size_t wanted = (t + 16) / 16 * 16;
    if (_u.elements.capacity() < wanted) {
        _u.elements.reserve(wanted);
    }
    const size_t old = _u.elements.size();
    _u.elements.resize(size);
    if (kind != ObjectType_t::Undefined) {
        // Only the added elements get the kind; those already present keep their content.
        for (size_t i = old; i < size; ++i) {
            _u.elements[i].ConstructContent(kind);
        }
    }
}

void Value::SetArraySize(size_t n, ObjectType_t kind)
{
    if (_kind == ObjectType_t::Undefined) {
        BecomeKind(ObjectType_t::Array);
    } else if (_kind != ObjectType_t::Array) {
        Throw("invalid set type attempt; object already has another type");
    }
    if (n > _u.elements.size()) {
        // n is passed as the index too, which leaves room for at least one more element: n = 16
        // reserves 32.
        GrowArray(n, n, kind);
    } else if (n < _u.elements.size()) {
        _u.elements.erase(_u.elements.begin() + static_cast<ptrdiff_t>(n), _u.elements.end());
    }
}

// Any literal other than True gives false. Strings, containers and Undefined values throw instead
// of being tested for emptiness.
Value::operator bool() const
{
    switch (_kind) {
    case ObjectType_t::Literal:
        return _literal == LiteralValue_t::True;
    case ObjectType_t::Integer:
        return _u.integer != 0;
    case ObjectType_t::Double:
        return _u.real != 0.0;  // NaN counts as true
    default:
        Throw("access numeric value for object with another type");
    }
}

// Shared kind check of the integer conversions. A Double is refused even when it holds a whole
// number, so 3.0 does not read as 3.
int64_t Value::IntegerOf(const char* wrongKind) const
{
    if (_kind != ObjectType_t::Integer) {
        Throw(wrongKind);
    }
    return _u.integer;
}

// The range is checked on the 64-bit value before the narrowing cast: 40000 throws here but can be
// read as int.
Value::operator short() const
{
    const int64_t v = IntegerOf("access 'int' value for object with another type");
    if (v < std::numeric_limits<short>::min() || v > std::numeric_limits<short>::max()) {
        Throw("overflow 'int16_t' value");
    }
    return static_cast<short>(v);
}

Value::operator int() const
{
    const int64_t v = IntegerOf("access 'int' value for object with another type");
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
        Throw("overflow 'int32_t' value");
    }
    return static_cast<int>(v);
}

Value::operator long() const
{
    return IntegerOf("access 'int64_t' value for object with another type");
}

// Negative integers are refused before the cast, which would otherwise wrap: -1 would become
// 65535.
Value::operator unsigned short() const
{
    const int64_t v = IntegerOf("access 'unsigned int' value for object with another type");
    if (v < 0 || v > std::numeric_limits<unsigned short>::max()) {
        Throw("overflow 'uint16_t' value");
    }
    return static_cast<unsigned short>(v);
}

Value::operator unsigned int() const
{
    const int64_t v = IntegerOf("access 'unsigned int' value for object with another type");
    if (v < 0 || v > std::numeric_limits<unsigned int>::max()) {
        Throw("overflow 'uint32_t' value");
    }
    return static_cast<unsigned int>(v);
}

Value::operator unsigned long() const
{
    return static_cast<unsigned long>(IntegerOf("access 'uint64_t' value for object with another type"));
}

// Accepts both number kinds. Integers beyond 2^53 in magnitude may be rounded.
Value::operator double() const
{
    if (_kind == ObjectType_t::Integer) {
        return static_cast<double>(_u.integer);
    }
    if (_kind != ObjectType_t::Double) {
        Throw("access 'double' value for object with another type");
    }
    return _u.real;
}

Value::operator float() const
{
    return static_cast<float>(static_cast<double>(*this));
}

// The reference points into this value, so it ends when the value is destroyed or changes its
// kind.
Value::operator const std::wstring&() const
{
    if (_kind != ObjectType_t::String) {
        Throw("access 'wstring' value for non-string object");
    }
    return _u.text;
}

Value::operator std::wstring_view() const
{
    return static_cast<const std::wstring&>(*this);
}

const Value& Value::ElementAt(int64_t index) const
{
    if (index < 0) {
        Throw("access array[] element with negative index");
    }
    return ElementAt(static_cast<uint64_t>(index));
}

// Const access cannot create elements, so an index at or past the size throws where the non-const
// overload grows the array.
const Value& Value::ElementAt(uint64_t index) const
{
    if (_kind != ObjectType_t::Array) {
        Throw("access array[] element for non-array object");
    }
    if (index >= _u.elements.size()) {
        Throw("index out of array bounds in array[] element access");
    }
    return _u.elements[index];
}

Value& Value::ElementAt(int64_t index)
{
    if (index < 0) {
        Throw("access array[] element with negative index");
    }
    return ElementAt(static_cast<uint64_t>(index));
}

// Access past the end grows the array: index 5 on an empty one gives six Undefined elements.
// Growth can reallocate, which invalidates references to elements obtained earlier.
Value& Value::ElementAt(uint64_t index)
{
    if (_kind == ObjectType_t::Undefined) {
        BecomeKind(ObjectType_t::Array);
    } else if (_kind != ObjectType_t::Array) {
        Throw("access array[] element for non-array object");
    }
    if (index >= _u.elements.size()) {
        GrowArray(index, index + 1, ObjectType_t::Undefined);
    }
    return _u.elements[index];
}

// Later elements move down by one, so indexes held by the caller beyond this one are off
// afterwards.
void Value::Delete(uint64_t index)
{
    if (_kind != ObjectType_t::Array) {
        Throw("attempt to delete array element for non-array value");
    }
    if (index >= _u.elements.size()) {
        Throw("index out of array bounds in array delete element");
    }
    _u.elements.erase(_u.elements.begin() + static_cast<ptrdiff_t>(index));
}

size_t Value::ArraySize() const
{
    if (_kind != ObjectType_t::Array) {
        Throw("access array[] size for non-array object");
    }
    return _u.elements.size();
}

// An absent key is an error here, unlike in Find, which returns null for it.
const Value& Value::operator[](std::wstring_view key) const
{
    if (_kind != ObjectType_t::Object) {
        Throw("access object{} item for non-object object");
    }
    if (_u.members->empty()) {
        Throw("access item in empty object{}");
    }
    auto it = _u.members->find(key);
    if (it == _u.members->end()) {
        Throw("key not found in object{} for item access");
    }
    return it->second;
}

Value& Value::operator[](std::wstring_view key)
{
    if (_kind == ObjectType_t::Undefined) {
        BecomeKind(ObjectType_t::Object);
    } else if (_kind != ObjectType_t::Object) {
        Throw("access object{} item for non-object object");
    }
    // lower_bound yields either the member or the place where it belongs, so inserting needs no
    // second search and the std::wstring is built only for a new key.
    auto it = _u.members->lower_bound(key);
    if (it == _u.members->end() || it->first != key) {
        it = _u.members->emplace_hint(it, std::wstring(key), Value());
    }
    return it->second;
}

Value& Value::operator[](std::wstring&& key)
{
    if (_kind == ObjectType_t::Undefined) {
        BecomeKind(ObjectType_t::Object);
    } else if (_kind != ObjectType_t::Object) {
        Throw("access object{} item for non-object object");
    }
    // When the member exists, try_emplace leaves the caller's key unmoved; otherwise the key is
    // moved in beside an Undefined value.
    return _u.members->try_emplace(std::move(key)).first->second;
}

const Value* Value::Find(std::wstring_view key) const
{
    if (_kind != ObjectType_t::Object) {
        Throw("access object{} item for non-object object");
    }
    auto it = _u.members->find(key);
    return it == _u.members->end() ? nullptr : &it->second;
}

Value* Value::Find(std::wstring_view key)
{
    return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

// A non-object and an absent key both give an empty view and a null pointer instead of an
// exception. The returned name views the key stored in the map, so it lasts only as long as the
// member.
std::pair<std::wstring_view, const Value*> Value::FindEx(std::wstring_view key) const noexcept
{
    if (_kind != ObjectType_t::Object) {
        return {};
    }
    auto it = _u.members->find(key);
    if (it == _u.members->end()) {
        return {};
    }
    return {std::wstring_view(it->first), &it->second};
}

std::pair<std::wstring_view, Value*> Value::FindEx(std::wstring_view key) noexcept
{
    auto [name, member] = static_cast<const Value*>(this)->FindEx(key);
    return {name, const_cast<Value*>(member)};
}

const Value* Value::FindMultiKey(std::wstring_view path, wchar_t separator) const
{
    if (path.empty()) {
        Throw("invalid key");
    }
    const Value* v = this;
    for (;;) {
        const size_t cut = path.find(separator);
        const std::wstring_view step = path.substr(0, cut);
        // An empty last step is refused: with '/' as separator, "a/" throws once "a" has been
        // found. An empty step before a separator is looked up as an empty key, so "a//b" asks for
        // "a", "" and "b".
        if (step.empty() && cut == std::wstring_view::npos) {
            Throw("invalid key");
        }
        // Find throws if the value reached so far is not an object, whereas an absent member ends
        // the walk with null.
        v = v->Find(step);
        if (v == nullptr || cut == std::wstring_view::npos) {
            return v;
        }
        path.remove_prefix(cut + 1);
    }
}

Value* Value::FindMultiKey(std::wstring_view path, wchar_t separator)
{
    return const_cast<Value*>(static_cast<const Value*>(this)->FindMultiKey(path, separator));
}

// Creates missing members along the way: with '/' as separator, "a/b" on an Undefined value makes
// it an object, adds "a" as an object and returns a new Undefined "b". Empty steps are taken as
// empty keys, unlike the last step in FindMultiKey.
Value& Value::At(std::wstring_view path, wchar_t separator)
{
    Value* v = this;
    for (;;) {
        const size_t cut = path.find(separator);
        v = &(*v)[path.substr(0, cut)];
        if (cut == std::wstring_view::npos) {
            return *v;
        }
        path.remove_prefix(cut + 1);
    }
}

// The result tells whether a member was removed. An Undefined value becomes an empty object
// although there is nothing to delete.
bool Value::Delete(std::wstring_view key)
{
    if (_kind == ObjectType_t::Undefined) {
        BecomeKind(ObjectType_t::Object);
        return false;
    }
    if (_kind != ObjectType_t::Object) {
        Throw("attempt to delete subobject{} for non-object");
    }
    auto it = _u.members->find(key);
    if (it == _u.members->end()) {
        return false;
    }
    _u.members->erase(it);
    return true;
}

bool Value::DeleteMultiKey(std::wstring_view path, wchar_t separator)
{
    Value* v = this;
    for (;;) {
        const size_t cut = path.find(separator);
        if (cut == std::wstring_view::npos) {
            return v->Delete(path);
        }
        // FindEx makes a non-object on the way count as nothing to delete, giving false. The last
        // step goes through Delete, which throws if the parent it reached is neither an object nor
        // Undefined.
        auto [name, member] = v->FindEx(path.substr(0, cut));
        if (member == nullptr) {
            return false;
        }
        v = member;
        path.remove_prefix(cut + 1);
    }
}

// Calls follow the map's order, and an exception from fn ends the enumeration. fn must not remove
// the member it is given, since the loop still has to step on from it.
void Value::EnumSubObjects(const std::function<void(const std::wstring&, const Value&)>& fn) const
{
    if (_kind != ObjectType_t::Object) {
        Throw("enumerate object{} items for non-object object");
    }
    for (const auto& member : *_u.members) {
        fn(member.first, member.second);
    }
}

size_t Value::ObjectSize() const
{
    if (_kind != ObjectType_t::Object) {
        Throw("access object{} size for non-object object");
    }
    return _u.members->size();
}

// Returns a deep copy with the whole subtree of each member, so changing it leaves this value
// alone. EnumSubObjects reads the members without that cost.
Value::Map Value::GetMap() const
{
    if (_kind != ObjectType_t::Object) {
        Throw("map access for a non-map object");
    }
    return *_u.members;
}

}  // namespace JSON
