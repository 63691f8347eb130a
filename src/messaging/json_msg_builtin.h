// src/messaging/json_msg_builtin.h
#pragma once

#include "messaging/json_msg.h"
#include "runtime/metrics/client_metric.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The message types every link knows; JsonMsg::Create makes them by name before asking a factory.
namespace Network {

// Keep-alive of the TCP links.
class JsonMsgIdle : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"idle";
    JsonMsgIdle() : JsonMsg(NameString) {}
};

// Keep-alive of the reliable UDP exchange.
class JsonMsgPing : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"ping";
    JsonMsgPing() : JsonMsg(NameString) {}
};

// Acknowledgement of the reliable UDP exchange; the acknowledged id travels in "ack_msg_id".
class JsonMsgAck : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"ack";
    JsonMsgAck() : JsonMsg(NameString) {}
    explicit JsonMsgAck(uint32_t ackMsgId) : JsonMsg(NameString) { SetAckMsgId(ackMsgId); }
};

// One segment of a long attachment.
class JsonMsgAtt : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"attach";
    JsonMsgAtt() : JsonMsg(NameString) {}

    ErrInfo Serialize(JSON::Value& value) const override;
    ErrInfo Deserialize(const JSON::Value& value) override;

    uint32_t GetLeaderId() const { return _leaderId; }
    void SetLeaderId(uint32_t id) { _leaderId = id; }
    uint32_t GetSegCount() const { return _segCount; }
    void SetSegCount(uint32_t count) { _segCount = count; }
    uint32_t GetSegNumber() const { return _segNumber; }
    void SetSegNumber(uint32_t number) { _segNumber = number; }

private:
    uint32_t _leaderId = 0;
    uint32_t _segCount = 0;
    uint32_t _segNumber = 0;
};

// Error reply; a request answered by it fails with its text.
class JsonMsgError : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"error";
    JsonMsgError() : JsonMsg(NameString) {}

    ErrInfo Serialize(JSON::Value& value) const override;
    ErrInfo Deserialize(const JSON::Value& value) override;

    uint32_t GetCode() const { return _code; }
    void SetCode(uint32_t code) { _code = code; }
    const std::wstring& GetText() const { return _text; }
    void SetText(std::wstring text) { _text = std::move(text); }

private:
    uint32_t _code = 0;
    std::wstring _text;
};

// Success reply.
class JsonMsgOk : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"ok";
    JsonMsgOk() : JsonMsg(NameString) {}
};

// Reply to "get_metrics": the client's wall-clock time and the collected metric families.
class JsonMsgMetrics : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"metrics";
    JsonMsgMetrics();

    ErrInfo Serialize(JSON::Value& value) const override;
    ErrInfo Deserialize(const JSON::Value& value) override;

    // Wall clock, microseconds since 1970-01-01 UTC.
    static int64_t GetMksSinceTheEpoche();

    int64_t GetClientTime() const { return _clientTime; }
    void SetClientTime(int64_t mks) { _clientTime = mks; }
    std::vector<metrics::MetricFamily>& GetFamilies() { return _families; }
    const std::vector<metrics::MetricFamily>& GetFamilies() const { return _families; }

private:
    int64_t _clientTime;
    std::vector<metrics::MetricFamily> _families;
};

// Request for "metrics".
class JsonMsgGetMetrics : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"get_metrics";
    JsonMsgGetMetrics() : JsonMsg(NameString) {}
};

}  // namespace Network
