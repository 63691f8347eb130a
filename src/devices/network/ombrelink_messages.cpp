/*
 * Converts the device messages between their C++ members and JSON, and creates an empty message
 * object from a name. Each Serialize and Deserialize runs the base JsonMsg part first and goes on
 * only if that succeeded. How strict reading is depends on the message: "dev_info" demands all its
 * keys, "state" skips texts it doesn't know, and tuner lists end at the first element that doesn't
 * convert. The factory at the end looks a name up in a constant table.
 */
#include "devices/network/ombrelink_messages.h"

#include "messaging/json_msg_keys.h"

#include <arpa/inet.h>

#include <array>
#include <limits>

namespace Network {

using namespace std::string_view_literals;

namespace {

const char* const kOmbrelinkMessagesSource = "src/devices/network/ombrelink_messages.cpp";

constexpr size_t kTimeTextLength = 23;

const JSON::Value* Member(const JSON::Value& object, std::wstring_view key)
{
    return object.FindEx(key).second;
}

// Takes null for an absent key, so the result of Member can be passed in unchecked.
bool IsKind(const JSON::Value* value, JSON::ObjectType_t kind)
{
    return value != nullptr && value->Type() == kind;
}

// An integer member in the unsigned 32-bit range. Missing or of another kind: nothing, no error; out of
// range: an error naming the key.
ErrInfo ReadOptionalUInt32(const JSON::Value& object, std::wstring_view key, uint32_t& out,
                           const char* method)
{
    ErrInfo err(method, kOmbrelinkMessagesSource, __LINE__);
    const JSON::Value* member = Member(object, key);
    // A value of another kind counts as absent: a frequency sent as the text "48000" leaves out as
    // it was. An integer such as -1 or 5000000000 does reach the range check and is an error.
    if (!IsKind(member, JSON::ObjectType_t::Integer)) {
        return err;
    }
    const auto value = JsonKeys::UInt32(object, key);
    if (!value) {
        return err.StrError(L"\"" + std::wstring(key) + L"\" is outside 0 to 4294967295");
    }
    out = *value;
    return err;
}

// Absent, of another kind and out of range all give the same error here, and out changes only on
// success.
ErrInfo ReadRequiredUInt32(const JSON::Value& object, std::wstring_view key, uint32_t& out)
{
    ErrInfo err("Deserialize", kOmbrelinkMessagesSource, __LINE__);
    const auto value = JsonKeys::UInt32(object, key);
    if (!value) {
        return err.StrError(L"\"" + std::wstring(key) +
                            L"\" is missing or not an integer from 0 to 4294967295");
    }
    out = *value;
    return err;
}

ErrInfo ReadRequiredString(const JSON::Value& object, std::wstring_view key, std::wstring& out)
{
    ErrInfo err("Deserialize", kOmbrelinkMessagesSource, __LINE__);
    const JSON::Value* member = Member(object, key);
    if (!IsKind(member, JSON::ObjectType_t::String)) {
        return err.StrError(L"\"" + std::wstring(key) + L"\" is missing or not a string");
    }
    out = static_cast<const std::wstring&>(*member);
    return err;
}

// Only "a.b.c.d:port" with a numeric address: a peer's text never reaches the system resolver.
bool SetNumericAddress(const std::wstring& text, SockAddr& addr)
{
    // Cleared first, so a text refused for its form leaves the address unset and not at an earlier
    // value.
    addr.Clear();
    const size_t colon = text.find(L':');
    // Four groups of three digits and three dots make 15 characters, which with the terminating
    // zero fill host exactly. A colon further on can't follow a dotted address, and copying up to
    // it would overrun the buffer.
    if (colon == std::wstring::npos || colon == 0 || colon > 15) {
        return false;
    }
    char host[16] = {};
    for (size_t i = 0; i < colon; ++i) {
        const wchar_t ch = text[i];
        if ((ch < L'0' || ch > L'9') && ch != L'.') {
            return false;
        }
        host[i] = static_cast<char>(ch);
    }
    in_addr binary{};
    // Settles what the character test can't, such as a missing group or an octet of 300.
    if (inet_pton(AF_INET, host, &binary) != 1) {
        return false;
    }
    return addr.Set(text);
}

// A tolerant list: empty first, then elements in order up to the first that does not convert.
template <typename T, typename Convert>
void ReadTolerantList(const JSON::Value& object, std::wstring_view key, std::vector<T>& out, Convert convert)
{
    out.clear();
    const JSON::Value* member = Member(object, key);
    if (!IsKind(member, JSON::ObjectType_t::Array)) {
        return;
    }
    const size_t n = member->ArraySize();
    for (size_t i = 0; i < n; ++i) {
        T element{};
        // Stopping, not skipping, leaves each kept value at its own index. From 875, 910, a text
        // and 1040 only 875 and 910 remain; skipping would move 1040 into third place. DeviceQm28
        // then refuses the short list for its length.
        if (!convert((*member)[i], element)) {
            return;
        }
        out.push_back(std::move(element));
    }
}

bool ToInt32(const JSON::Value& value, int32_t& out)
{
    if (value.Type() != JSON::ObjectType_t::Integer) {
        return false;
    }
    // Read at full width before the range check. With a 64-bit long, 2147483648 is seen as it is
    // and refused, where a direct conversion to 32 bits could turn it into a negative number.
    const auto v = static_cast<long>(value);
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    out = static_cast<int32_t>(v);
    return true;
}

bool ToText(const JSON::Value& value, std::wstring& out)
{
    if (value.Type() != JSON::ObjectType_t::String) {
        return false;
    }
    out = static_cast<const std::wstring&>(value);
    return true;
}

// An array of integers or texts, written always (an empty list as []).
template <typename T> void WriteList(JSON::Value& value, std::wstring_view key, const std::vector<T>& list)
{
    JSON::Value& array = value[key];
    array.SetTypeArray();
    array.SetArraySize(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        array[i] = list[i];
    }
}

// Uses the same date and time separators that JsonMsgCurTime::Deserialize parses with, so a change
// here needs the same change there.
std::wstring TimeText(const DateTime::UnpackedValue& time)
{
    wchar_t buffer[DateTime::UnpackedValue::kFormatBufferSize];
    time.FormatDateTime(buffer, L'/', L':', L' ');
    return buffer;
}

}  // namespace

// ---- Requests without keys of their own

ErrInfo JsonMsgGetState::Serialize(JSON::Value& value) const
{
    return JsonMsg::Serialize(value);
}

ErrInfo JsonMsgGetState::Deserialize(const JSON::Value& value)
{
    return JsonMsg::Deserialize(value);
}

ErrInfo JsonMsgGetTime::Serialize(JSON::Value& value) const
{
    return JsonMsg::Serialize(value);
}

ErrInfo JsonMsgGetTime::Deserialize(const JSON::Value& value)
{
    return JsonMsg::Deserialize(value);
}

// ---- "dev_info"

ErrInfo JsonMsgDevInfo::Serialize(JSON::Value& value) const
{
    ErrInfo err = JsonMsg::Serialize(value);
    if (!err.IsOk()) {
        return err;
    }
    value[L"unit_id"] = unitId;
    value[L"unit_type"] = unitType;
    value[L"hardware"] = hardware;
    value[L"firmware"] = firmware;
    value[L"software"] = software;
    value[L"audio_protocol"] = audioProtocol;
    value[L"control_protocol"] = controlProtocol;
    value[L"rtp_port"] = rtpPort;
    value[L"inputs"] = inputs;
    value[L"outputs"] = outputs;
    return err;
}

// All ten keys are mandatory, and the first one missing or unfit decides the error, the two texts
// before the eight numbers. The counts are checked only for the 32-bit range; BroadcastReceiver
// applies the cap of kMaxDeviceChannelPairs afterwards.
ErrInfo JsonMsgDevInfo::Deserialize(const JSON::Value& value)
{
    ErrInfo err = JsonMsg::Deserialize(value);
    if (!err.IsOk()) {
        return err;
    }
    // Read into a copy: a refused message keeps its members.
    JsonMsgDevInfo read;
    // These rows point into read, not into this object. A new key needs a row here, its copy into
    // the members below and a line in Serialize.
    const std::pair<std::wstring_view, uint32_t*> numbers[] = {
        {L"hardware"sv, &read.hardware},
        {L"firmware"sv, &read.firmware},
        {L"software"sv, &read.software},
        {L"audio_protocol"sv, &read.audioProtocol},
        {L"control_protocol"sv, &read.controlProtocol},
        {L"rtp_port"sv, &read.rtpPort},
        {L"inputs"sv, &read.inputs},
        {L"outputs"sv, &read.outputs},
    };
    const std::pair<std::wstring_view, std::wstring*> texts[] = {{L"unit_id"sv, &read.unitId},
                                                                 {L"unit_type"sv, &read.unitType}};
    for (const auto& [key, target] : texts) {
        ErrInfo field = ReadRequiredString(value, key, *target);
        if (!field.IsOk()) {
            return field;
        }
    }
    for (const auto& [key, target] : numbers) {
        ErrInfo field = ReadRequiredUInt32(value, key, *target);
        if (!field.IsOk()) {
            return field;
        }
    }
    unitId = std::move(read.unitId);
    unitType = std::move(read.unitType);
    hardware = read.hardware;
    firmware = read.firmware;
    software = read.software;
    audioProtocol = read.audioProtocol;
    controlProtocol = read.controlProtocol;
    rtpPort = read.rtpPort;
    inputs = read.inputs;
    outputs = read.outputs;
    return err;
}

// ---- The input record

void InputStateFromStrucToJson(const InputState& state, JSON::Value& value)
{
    // Made an object before any key is written, so a record with nothing set still goes out as an
    // empty object and keeps its place in the array.
    value.SetTypeObject();
    if (state.select == InputState::SelectAes) {
        value[L"select"] = L"aes";
    } else if (state.select == InputState::SelectAnalog) {
        value[L"select"] = L"analog";
    }
    if (state.gain == InputState::GainMinus10dBu) {
        value[L"gain"] = L"-10dBu";
    } else if (state.gain == InputState::GainPlus4dBu) {
        value[L"gain"] = L"+4dBu";
    }
    if (state.freq != 0) {
        value[L"freq"] = state.freq;
    }
}

// Updates state instead of replacing it: an absent key or an unknown text leaves that field alone.
// Only a "freq" outside the 32-bit range is an error, and by then select and gain may already have
// changed; JsonMsgStateBase::Deserialize therefore passes in records of a list it can discard.
ErrInfo InputStateFromJsonToStruc(const JSON::Value& value, InputState& state)
{
    const JSON::Value* select = Member(value, L"select"sv);
    if (IsKind(select, JSON::ObjectType_t::String)) {
        const std::wstring_view text = *select;
        if (text == L"aes"sv) {
            state.select = InputState::SelectAes;
        } else if (text == L"analog"sv) {
            state.select = InputState::SelectAnalog;
        }
    }
    const JSON::Value* gain = Member(value, L"gain"sv);
    if (IsKind(gain, JSON::ObjectType_t::String)) {
        const std::wstring_view text = *gain;
        if (text == L"-10dBu"sv) {
            state.gain = InputState::GainMinus10dBu;
        } else if (text == L"+4dBu"sv) {
            state.gain = InputState::GainPlus4dBu;
        }
    }
    return ReadOptionalUInt32(value, L"freq"sv, state.freq, __func__);
}

// ---- "state" and "set_state"

ErrInfo JsonMsgStateBase::Serialize(JSON::Value& value) const
{
    ErrInfo err = JsonMsg::Serialize(value);
    if (!err.IsOk()) {
        return err;
    }
    if (deviceFreq != 0) {
        value[L"device_freq"] = deviceFreq;
    }
    // An empty list writes no key at all, and the reader takes an absent key as no change. The
    // tuner lists differ: they go out even when empty.
    if (!inputs.empty()) {
        JSON::Value& array = value[L"inputs"];
        array.SetTypeArray();
        array.SetArraySize(inputs.size());
        for (size_t i = 0; i < inputs.size(); ++i) {
            InputStateFromStrucToJson(inputs[i], array[i]);
        }
    }
    return err;
}

ErrInfo JsonMsgStateBase::Deserialize(const JSON::Value& value)
{
    ErrInfo err = JsonMsg::Deserialize(value);
    if (!err.IsOk()) {
        return err;
    }
    ErrInfo freq = ReadOptionalUInt32(value, L"device_freq"sv, deviceFreq, __func__);
    if (!freq.IsOk()) {
        return freq;
    }
    const JSON::Value* array = Member(value, L"inputs"sv);
    if (!IsKind(array, JSON::ObjectType_t::Array)) {
        return err;
    }
    const size_t n = array->ArraySize();
    // One default record per element up front. An element that isn't an object is passed over but
    // keeps its place: with three elements and a null in the middle, the third is still stored at
    // index 2.
    std::vector<InputState> read(n);
    for (size_t i = 0; i < n; ++i) {
        const JSON::Value& element = (*array)[i];
        if (element.Type() != JSON::ObjectType_t::Object) {
            continue;
        }
        ErrInfo field = InputStateFromJsonToStruc(element, read[i]);
        if (!field.IsOk()) {
            return field;
        }
    }
    inputs = std::move(read);
    return err;
}

// ---- "inputs" and "set_inputs"

ErrInfo JsonMsgInputs::Serialize(JSON::Value& value) const
{
    ErrInfo err = JsonMsg::Serialize(value);
    if (!err.IsOk() || inputs.empty()) {
        return err;
    }
    JSON::Value& array = value[L"inputs"];
    array.SetTypeArray();
    array.SetArraySize(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        // An unset address goes out as an empty string rather than being left out, so the later
        // elements keep their positions.
        array[i] = inputs[i].IsSet() ? inputs[i].ToString() : std::wstring();
    }
    return err;
}

ErrInfo JsonMsgInputs::Deserialize(const JSON::Value& value)
{
    ErrInfo err = JsonMsg::Deserialize(value);
    if (!err.IsOk()) {
        return err;
    }
    const JSON::Value* array = Member(value, L"inputs"sv);
    // An absent list is accepted, since Serialize omits it when empty; any kind other than an
    // array is an error, unlike in "state".
    if (array == nullptr) {
        return err;
    }
    if (array->Type() != JSON::ObjectType_t::Array) {
        return err.StrError(L"\"inputs\" is not an array");
    }
    const size_t n = array->ArraySize();
    for (size_t i = 0; i < n; ++i) {
        const JSON::Value& element = (*array)[i];
        SockAddr addr;
        if (element.Type() == JSON::ObjectType_t::String) {
            // The result isn't needed: a text refused for its form leaves addr unset, and the
            // entry is added all the same to keep the later ones in place.
            SetNumericAddress(element, addr);
        }
        inputs.push_back(addr);
    }
    return err;
}

ErrInfo JsonMsgSetInputs::Serialize(JSON::Value& value) const
{
    ErrInfo err = JsonMsg::Serialize(value);
    if (!err.IsOk() || inputs.empty()) {
        return err;
    }
    JSON::Value& array = value[L"inputs"];
    array.SetTypeArray();
    array.SetArraySize(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto& [enabled, addr] = inputs[i];
        // Three cases for one input: not enabled gives an empty string, enabled without an address
        // gives "off", and enabled with an address gives the address. Deserialize below maps them
        // back.
        array[i] = !enabled ? std::wstring() : addr.IsSet() ? addr.ToString() : std::wstring(L"off");
    }
    return err;
}

ErrInfo JsonMsgSetInputs::Deserialize(const JSON::Value& value)
{
    ErrInfo err = JsonMsg::Deserialize(value);
    if (!err.IsOk()) {
        return err;
    }
    const JSON::Value* array = Member(value, L"inputs"sv);
    if (array == nullptr) {
        return err;
    }
    if (array->Type() != JSON::ObjectType_t::Array) {
        return err.StrError(L"\"inputs\" is not an array");
    }
    const size_t n = array->ArraySize();
    for (size_t i = 0; i < n; ++i) {
        const JSON::Value& element = (*array)[i];
        SockAddr addr;
        bool enabled = false;
        if (element.Type() == JSON::ObjectType_t::String) {
            const std::wstring& text = element;
            // An empty string gives false with no address, "off" gives true with no address, and
            // an address gives true with it. An element that isn't a string ends like the empty
            // one.
            enabled = !text.empty();
            if (enabled && text != L"off") {
                SetNumericAddress(text, addr);
            }
        }
        inputs.emplace_back(enabled, addr);
    }
    return err;
}

// ---- "cur_time"

void JsonMsgCurTime::SetFromCurrentTime()
{
    localTime = DateTime::UnpackedValue();
    localTime.SetCurrentLocalTime();
    utcTime = DateTime::UnpackedValue();
    utcTime.SetCurrentUtcTime();
}

ErrInfo JsonMsgCurTime::Serialize(JSON::Value& value) const
{
    ErrInfo err = JsonMsg::Serialize(value);
    if (!err.IsOk()) {
        return err;
    }
    value[L"td"] = TimeText(localTime);
    value[L"utc"] = TimeText(utcTime);
    return err;
}

ErrInfo JsonMsgCurTime::Deserialize(const JSON::Value& value)
{
    ErrInfo err = JsonMsg::Deserialize(value);
    if (!err.IsOk()) {
        return err;
    }
    const std::pair<std::wstring_view, DateTime::UnpackedValue*> times[] = {{L"td"sv, &localTime},
                                                                            {L"utc"sv, &utcTime}};
    for (const auto& [key, target] : times) {
        const JSON::Value* member = Member(value, key);
        // The length is tested before parsing and must be exact: 22 or 24 characters are refused
        // just like a missing key.
        if (!IsKind(member, JSON::ObjectType_t::String) ||
            static_cast<std::wstring_view>(*member).size() != kTimeTextLength) {
            return err.StrError(L"Both time string parameters are mandatory for 'cur_time' message");
        }
        // A text of another form leaves the member as it was.
        target->SetDateTimeFromString(*member, L'/', L':');
    }
    return err;
}

// ---- Tuner lists

ErrInfo JsonMsgFmFreqBase::Serialize(JSON::Value& value) const
{
    ErrInfo err = JsonMsg::Serialize(value);
    if (err.IsOk()) {
        WriteList(value, L"freq"sv, freq);
    }
    return err;
}

ErrInfo JsonMsgFmFreqBase::Deserialize(const JSON::Value& value)
{
    ErrInfo err = JsonMsg::Deserialize(value);
    if (err.IsOk()) {
        // A list that ends early isn't an error at this level; it shows only in its length, which
        // DeviceQm28 compares with its tuner count.
        ReadTolerantList(value, L"freq"sv, freq, ToInt32);
    }
    return err;
}

ErrInfo JsonMsgFmQuality::Serialize(JSON::Value& value) const
{
    ErrInfo err = JsonMsg::Serialize(value);
    if (err.IsOk()) {
        WriteList(value, L"rssi"sv, rssi);
        WriteList(value, L"snr"sv, snr);
        WriteList(value, L"multipath"sv, multipath);
        WriteList(value, L"pilot"sv, pilot);
        WriteList(value, L"valid"sv, valid);
    }
    return err;
}

ErrInfo JsonMsgFmQuality::Deserialize(const JSON::Value& value)
{
    ErrInfo err = JsonMsg::Deserialize(value);
    if (err.IsOk()) {
        // The five lists are read independently, so one bad element shortens just its own list. If
        // "snr" breaks off after 2 values and the others hold 4, OnFmQuality stores nothing of the
        // message.
        ReadTolerantList(value, L"rssi"sv, rssi, ToInt32);
        ReadTolerantList(value, L"snr"sv, snr, ToInt32);
        ReadTolerantList(value, L"multipath"sv, multipath, ToInt32);
        ReadTolerantList(value, L"pilot"sv, pilot, ToInt32);
        ReadTolerantList(value, L"valid"sv, valid, ToInt32);
    }
    return err;
}

ErrInfo JsonMsgRdsData::Serialize(JSON::Value& value) const
{
    ErrInfo err = JsonMsg::Serialize(value);
    if (err.IsOk()) {
        WriteList(value, L"psrv"sv, psrv);
        WriteList(value, L"text"sv, text);
        WriteList(value, L"time"sv, time);
    }
    return err;
}

ErrInfo JsonMsgRdsData::Deserialize(const JSON::Value& value)
{
    ErrInfo err = JsonMsg::Deserialize(value);
    if (err.IsOk()) {
        ReadTolerantList(value, L"psrv"sv, psrv, ToText);
        ReadTolerantList(value, L"text"sv, text, ToText);
        ReadTolerantList(value, L"time"sv, time, ToText);
    }
    return err;
}

// ---- Bypass

ErrInfo JsonMsgBypassBase::Serialize(JSON::Value& value) const
{
    ErrInfo err = JsonMsg::Serialize(value);
    if (err.IsOk()) {
        value[L"bypass"] = bypass ? L"on" : L"off";
    }
    return err;
}

ErrInfo JsonMsgBypassBase::Deserialize(const JSON::Value& value)
{
    ErrInfo err = JsonMsg::Deserialize(value);
    if (err.IsOk()) {
        const JSON::Value* member = Member(value, L"bypass"sv);
        // Assigned in either case, so bypass doesn't keep an earlier value. Only the exact text
        // "on" gives true; an absent key, "ON" or a JSON true gives false.
        bypass =
            IsKind(member, JSON::ObjectType_t::String) && static_cast<std::wstring_view>(*member) == L"on"sv;
    }
    return err;
}

// ---- The factory

namespace {

template <typename T> std::unique_ptr<JsonMsg> Make()
{
    return std::make_unique<T>();
}

struct FactoryEntry
{
    std::wstring_view name;
    std::unique_ptr<JsonMsg> (*create)();
};

// To be entered in the table, a message type needs a NameString usable at compile time and a
// default constructor.
template <typename T> constexpr FactoryEntry Entry()
{
    return {T::NameString, &Make<T>};
}

// The count has to match the entries, 7 rows of 3. A larger count would fill the array up with
// entries whose name is empty and whose create is null, and a lookup of an empty name would then
// call that null.
constexpr std::array<FactoryEntry, 21> kFactoryEntries = {
    Entry<JsonMsgDevFind>(),      Entry<JsonMsgGetDevInfo>(), Entry<JsonMsgDevInfo>(),
    Entry<JsonMsgGetState>(),     Entry<JsonMsgSetState>(),   Entry<JsonMsgState>(),
    Entry<JsonMsgGetInputs>(),    Entry<JsonMsgSetInputs>(),  Entry<JsonMsgInputs>(),
    Entry<JsonMsgGetFmFreq>(),    Entry<JsonMsgSetFmFreq>(),  Entry<JsonMsgFmFreq>(),
    Entry<JsonMsgGetFmQuality>(), Entry<JsonMsgFmQuality>(),  Entry<JsonMsgGetRdsData>(),
    Entry<JsonMsgRdsData>(),      Entry<JsonMsgGetTime>(),    Entry<JsonMsgCurTime>(),
    Entry<JsonMsgBypass>(),       Entry<JsonMsgGetBypass>(),  Entry<JsonMsgSetBypass>(),
};

}  // namespace

std::unique_ptr<JsonMsg> AsioDriverJsonMsgFactory::CreateJsonMsg(const std::wstring& name)
{
    for (const FactoryEntry& entry : kFactoryEntries) {
        // The comparison is exact and case-sensitive; a name that isn't in the table gives null,
        // which the caller has to handle.
        if (entry.name == name) {
            return entry.create();
        }
    }
    return nullptr;
}

// CreateJsonMsg reads only the constant table, so the connections of several discovery threads can
// share this one object.
AsioDriverJsonMsgFactory _globalAsioDriverJsonMsgFactory;

IJsonMsgFactory* GetAsioDriverJsonMsgFactory()
{
    return &_globalAsioDriverJsonMsgFactory;
}

}  // namespace Network
