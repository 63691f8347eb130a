#pragma once

#include "common/err_info.h"
#include "common/json/json_value.h"
#include "common/time/date_time.h"
#include "messaging/json_msg.h"
#include "net/sock_addr.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The control messages of the network audio devices, one per UDP datagram. The envelope, the acks and
// the repeats belong to the JSON messaging layer; these classes add the keys of each type. Readers
// follow one of six rules per class (strict, by kind, address lists, tolerant lists, time texts, the
// bypass flag); a class whose reading fails returns an error and the message is dropped.
namespace Network {

// Requests without keys of their own.

// Sent to every device by discovery; answered with "dev_info".
class JsonMsgDevFind : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"dev_find";
    JsonMsgDevFind() : JsonMsg(NameString) {}
};

class JsonMsgGetDevInfo : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"get_dev_info";
    JsonMsgGetDevInfo() : JsonMsg(NameString) {}
};

class JsonMsgGetInputs : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"get_inputs";
    JsonMsgGetInputs() : JsonMsg(NameString) {}
};

class JsonMsgGetFmFreq : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"get_fm_freq";
    JsonMsgGetFmFreq() : JsonMsg(NameString) {}
};

class JsonMsgGetFmQuality : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"get_fm_quality";
    JsonMsgGetFmQuality() : JsonMsg(NameString) {}
};

class JsonMsgGetRdsData : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"get_rds_data";
    JsonMsgGetRdsData() : JsonMsg(NameString) {}
};

class JsonMsgGetBypass : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"get_bypass";
    JsonMsgGetBypass() : JsonMsg(NameString) {}
};

class JsonMsgGetState : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"get_state";
    JsonMsgGetState() : JsonMsg(NameString) {}
    ErrInfo Serialize(JSON::Value& value) const override;
    ErrInfo Deserialize(const JSON::Value& value) override;
};

// Sent by a device that wants the host's clock; answered with "cur_time".
class JsonMsgGetTime : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"get_time";
    JsonMsgGetTime() : JsonMsg(NameString) {}
    ErrInfo Serialize(JSON::Value& value) const override;
    ErrInfo Deserialize(const JSON::Value& value) override;
};

// What a device is. Every key is written and every key is required on reading.
class JsonMsgDevInfo : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"dev_info";
    JsonMsgDevInfo() : JsonMsg(NameString) {}
    ErrInfo Serialize(JSON::Value& value) const override;
    ErrInfo Deserialize(const JSON::Value& value) override;

    std::wstring unitId;
    std::wstring unitType;  // "QM14", "QM28" or "QM2"
    uint32_t hardware = 1;
    uint32_t firmware = 1;
    uint32_t software = 1;
    uint32_t audioProtocol = 1;
    uint32_t controlProtocol = 1;
    uint32_t rtpPort = 0;
    uint32_t inputs = 0;
    uint32_t outputs = 0;
};

// One input of "state" and "set_state"; 0 in any field means "not given" and is not written.
struct InputState
{
    static constexpr int32_t SelectAes = 1;
    static constexpr int32_t SelectAnalog = 2;
    static constexpr int32_t GainMinus10dBu = 1;
    static constexpr int32_t GainPlus4dBu = 2;

    int32_t select = 0;
    int32_t gain = 0;
    uint32_t freq = 0;

    bool operator==(const InputState&) const = default;
};

void InputStateFromStrucToJson(const InputState& state, JSON::Value& value);
// Fields whose key is missing, of another kind or an unknown text stay as they are; an error only for a
// "freq" outside the unsigned 32-bit range.
ErrInfo InputStateFromJsonToStruc(const JSON::Value& value, InputState& state);

// The body shared by "state" and "set_state".
class JsonMsgStateBase : public JsonMsg
{
public:
    ErrInfo Serialize(JSON::Value& value) const override;
    ErrInfo Deserialize(const JSON::Value& value) override;

    uint32_t deviceFreq = 0;  // Hz; 0: not given
    std::vector<InputState> inputs;

protected:
    explicit JsonMsgStateBase(JsonMsgTypeName name) : JsonMsg(name) {}
};

class JsonMsgState : public JsonMsgStateBase
{
public:
    static constexpr std::wstring_view NameString = L"state";
    JsonMsgState() : JsonMsgStateBase(NameString) {}
};

class JsonMsgSetState : public JsonMsgStateBase
{
public:
    static constexpr std::wstring_view NameString = L"set_state";
    JsonMsgSetState() : JsonMsgStateBase(NameString) {}
};

// Where the device sends each input's RTP stream, as it reports it; an unset address for "".
class JsonMsgInputs : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"inputs";
    JsonMsgInputs() : JsonMsg(NameString) {}
    ErrInfo Serialize(JSON::Value& value) const override;
    ErrInfo Deserialize(const JSON::Value& value) override;

    std::vector<SockAddr> inputs;
};

// Where the device is to send each input's RTP stream. An entry with the flag clear is written as "",
// with the flag and an address as "a.b.c.d:port", with the flag and no address as "off".
class JsonMsgSetInputs : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"set_inputs";
    JsonMsgSetInputs() : JsonMsg(NameString) {}
    ErrInfo Serialize(JSON::Value& value) const override;
    ErrInfo Deserialize(const JSON::Value& value) override;

    std::vector<std::pair<bool, SockAddr>> inputs;
};

// The host's local and UTC time, each "YYYY/MM/DD HH:MM:SS.mmm".
class JsonMsgCurTime : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"cur_time";
    JsonMsgCurTime() : JsonMsg(NameString) {}
    ErrInfo Serialize(JSON::Value& value) const override;
    ErrInfo Deserialize(const JSON::Value& value) override;

    void SetFromCurrentTime();

    DateTime::UnpackedValue localTime;
    DateTime::UnpackedValue utcTime;
};

// Tuner frequencies, one per tuner; the unit is the device's.
class JsonMsgFmFreqBase : public JsonMsg
{
public:
    ErrInfo Serialize(JSON::Value& value) const override;
    ErrInfo Deserialize(const JSON::Value& value) override;

    std::vector<int32_t> freq;

protected:
    explicit JsonMsgFmFreqBase(JsonMsgTypeName name) : JsonMsg(name) {}
};

class JsonMsgFmFreq : public JsonMsgFmFreqBase
{
public:
    static constexpr std::wstring_view NameString = L"fm_freq";
    JsonMsgFmFreq() : JsonMsgFmFreqBase(NameString) {}
};

class JsonMsgSetFmFreq : public JsonMsgFmFreqBase
{
public:
    static constexpr std::wstring_view NameString = L"set_fm_freq";
    JsonMsgSetFmFreq() : JsonMsgFmFreqBase(NameString) {}
};

// Reception quality, one entry per tuner in each list.
class JsonMsgFmQuality : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"fm_quality";
    JsonMsgFmQuality() : JsonMsg(NameString) {}
    ErrInfo Serialize(JSON::Value& value) const override;
    ErrInfo Deserialize(const JSON::Value& value) override;

    std::vector<int32_t> rssi;
    std::vector<int32_t> snr;
    std::vector<int32_t> multipath;
    std::vector<int32_t> pilot;
    std::vector<int32_t> valid;
};

// RDS texts, one entry per tuner in each list.
class JsonMsgRdsData : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"rds_data";
    JsonMsgRdsData() : JsonMsg(NameString) {}
    ErrInfo Serialize(JSON::Value& value) const override;
    ErrInfo Deserialize(const JSON::Value& value) override;

    std::vector<std::wstring> psrv;
    std::vector<std::wstring> text;
    std::vector<std::wstring> time;
};

// "bypass" is "on" or "off"; only the exact text "on" reads as set.
class JsonMsgBypassBase : public JsonMsg
{
public:
    ErrInfo Serialize(JSON::Value& value) const override;
    ErrInfo Deserialize(const JSON::Value& value) override;

    bool bypass = false;

protected:
    explicit JsonMsgBypassBase(JsonMsgTypeName name) : JsonMsg(name) {}
};

class JsonMsgBypass : public JsonMsgBypassBase
{
public:
    static constexpr std::wstring_view NameString = L"bypass";
    JsonMsgBypass() : JsonMsgBypassBase(NameString) {}
};

class JsonMsgSetBypass : public JsonMsgBypassBase
{
public:
    static constexpr std::wstring_view NameString = L"set_bypass";
    JsonMsgSetBypass() : JsonMsgBypassBase(NameString) {}
};

// Makes an empty message of any of the 21 device types by its exact name; null for any other name.
// Stateless: any thread may call it.
class AsioDriverJsonMsgFactory : public IJsonMsgFactory
{
public:
    std::unique_ptr<JsonMsg> CreateJsonMsg(const std::wstring& name) override;
};

extern AsioDriverJsonMsgFactory _globalAsioDriverJsonMsgFactory;
IJsonMsgFactory* GetAsioDriverJsonMsgFactory();

}  // namespace Network
