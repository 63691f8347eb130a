#pragma once

#include "common/json/json_value.h"
#include "media/library_init.h"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace media {

// One remote-control command of an item or a block: the command bytes with their names, an at-start flag,
// a preroll and the destinations. Travels as a JSON object (without destinations) and as a compact text
// (without the extension text) stored in item rows.
class RmtElem : private impl::LibraryInitTerm
{
public:
    RmtElem() = default;
    RmtElem(const RmtElem&) = default;
    RmtElem& operator=(const RmtElem&) = default;
    virtual ~RmtElem() = default;

    bool GetAtStart() const { return _atStart; }
    void SetAtStart(bool atStart) { _atStart = atStart; }
    const std::vector<std::uint8_t>& GetCmd() const { return _cmd; }
    void SetCmd(const std::vector<std::uint8_t>& cmd) { _cmd = cmd; }
    std::uint32_t GetPreroll() const { return _preroll; }
    void SetPreroll(std::uint32_t preroll) { _preroll = preroll; }
    const std::wstring& GetExtStr() const { return _extStr; }
    void SetExtStr(const std::wstring& text) { _extStr = text; }
    const std::wstring& GetName() const { return _name; }
    void SetName(const std::wstring& name) { _name = name; }
    const std::wstring& GetShName() const { return _shName; }
    void SetShName(const std::wstring& name) { _shName = name; }
    // The destinations take part only in the text form.
    const std::list<std::wstring>& GetDestinations() const { return _destinations; }
    void AddDestination(const std::wstring& destination) { _destinations.push_back(destination); }

    void Clear();
    // Owned by the caller.
    RmtElem* Clone() const;

    // Lower-case pairs; the empty text for no bytes, with or without the "0x" prefix.
    static std::wstring BytesToHex(const std::vector<std::uint8_t>& bytes, bool prefix);
    // Reads pairs of characters, skipping a leading "0x"; a pair that is not hexadecimal gives the value
    // of its leading digits (0 without one).
    static std::vector<std::uint8_t> HexToBytes(const std::wstring& text);

    void GetToJson(JSON::Value& v) const;
    // Missing or unconvertible members take their defaults; always true.
    bool SetFromJson(const JSON::Value& v);

    std::string GetToString() const;
    // Reads one element from the start of text without clearing this one: the characters used, or 0 when
    // the text cannot be read (the members read before the bad field keep their new values).
    std::size_t SetFromString(std::string_view text);

    // Stored texts give their lengths in three digits.
    static constexpr std::size_t maxFieldBytes = 999;

private:
    bool _atStart = false;
    std::vector<std::uint8_t> _cmd;
    std::list<std::wstring> _destinations;
    std::uint32_t _preroll = 0;
    std::wstring _extStr;
    std::wstring _name;
    std::wstring _shName;
};

using RmtElemPtr = std::shared_ptr<RmtElem>;
using RmtList = std::list<RmtElemPtr>;

// Null only when the reader refuses the value, which it never does.
RmtElemPtr CreateRmtElemObject(const JSON::Value& v);
// Writes "RMT" / "ELEM": one element as an object, any other number as an array.
void RmtListToJson(JSON::Value& v, const RmtList& list);
// Appends the objects found under "RMT" / "ELEM"; false when either is missing. Throws JSON::Exception
// when v or "RMT" is not an object.
bool RmtListFromJson(const JSON::Value& v, RmtList& list);
void RmtListToString(const RmtList& list, std::string& text);
// Appends the elements read, stopping at the first one that cannot be read.
void RmtListFromString(const std::string& text, RmtList& list);

// Calls fn for each element of an array, or once for any other value.
void ComplexJsonEnumerator(const JSON::Value& v, const std::function<void(const JSON::Value&)>& fn);

}  // namespace media
