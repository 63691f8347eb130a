// src/messaging/json_msg.h
#pragma once

#include "common/err_info.h"
#include "common/json/json_value.h"
#include "net/packet.h"
#include "net/sock_addr.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Network {

class JsonMsg;

// The message set of one protocol: the classes of the type names the built-in set lacks.
class IJsonMsgFactory
{
public:
    virtual ~IJsonMsgFactory() = default;
    // A new message of that type, or null for a name the factory does not know.
    virtual std::unique_ptr<JsonMsg> CreateJsonMsg(const std::wstring& name) = 0;
};

// Bounds on what a peer may announce. Bytes come from peers we do not control: a text or an attachment
// above these is refused before anything is allocated for it.
struct JsonMsgSizeLimits
{
    static constexpr size_t defaultMaxTextSize = 4 * 1024 * 1024;
    static constexpr size_t defaultMaxAttachmentSize = 4 * 1024 * 1024;

    // UTF-8 bytes of one text, without its 0 byte.
    size_t maxTextSize = defaultMaxTextSize;
    size_t maxAttachmentSize = defaultMaxAttachmentSize;
};

// A message type name: a constant (a class's static NameString or a literal), so that every message can
// refer to it instead of copying it.
class JsonMsgTypeName
{
public:
    consteval JsonMsgTypeName(std::wstring_view name) : _name(name) {}
    consteval JsonMsgTypeName(const wchar_t* name) : _name(name) {}
    std::wstring_view View() const { return _name; }

private:
    std::wstring_view _name;
};

// One JSON message: the envelope keys every message has ("msg", "msg_id", "req", "ack_msg_id", "att")
// plus the keys of its class, and an optional binary attachment. On the wire it is its packet form:
// the UTF-8 JSON text, one 0 byte, then the attachment bytes.
//
// A message class passes its type name to this constructor and overrides Serialize and Deserialize,
// calling the base versions first and handling its own keys only when they succeeded.
class JsonMsg
{
public:
    using Attachment = std::vector<uint8_t>;

    // Process-wide id counter; ids are taken at construction and 0 is never one.
    static std::atomic<uint32_t> NextMsgId;

    explicit JsonMsg(JsonMsgTypeName typeName);
    virtual ~JsonMsg() = default;
    JsonMsg(const JsonMsg&) = delete;
    JsonMsg& operator=(const JsonMsg&) = delete;

    virtual ErrInfo Serialize(JSON::Value& value) const;
    virtual ErrInfo Deserialize(const JSON::Value& value);

    // A message of the type named by the object's "msg", read from the object; null on any failure
    // (never an exception). Built-in names take precedence over the factory, which may be null. A read
    // that fails is logged once.
    static std::unique_ptr<JsonMsg> Create(const JSON::Value& value, IJsonMsgFactory* factory,
                                           const SockAddr* from);
    // The same from the packet form. An attachment that arrived short leaves the vector at the announced
    // length (zero-filled) and the attachment size at the bytes that arrived; extra bytes are ignored.
    static std::unique_ptr<JsonMsg> Create(const Packet& packet, IJsonMsgFactory* factory,
                                           const SockAddr* from, const JsonMsgSizeLimits& limits = {});

    // Writes the packet form. request adds "req": 1. maxSize (0: none) is consulted only when the packet
    // has to grow; a refused packet is left as it was.
    ErrInfo ToPacket(Packet& packet, bool request, size_t maxSize) const;

    // The JSON text for log lines: no attachment, and every member named "password" (any letter case,
    // any depth) shown as "***".
    ErrInfo ToString(std::wstring& text) const;
    // The text above, or "ERROR:" and the error's text.
    std::wstring ToString() const;

    std::wstring_view GetName() const { return _name; }
    uint32_t GetMsgId() const { return _msgId; }
    void SetMsgId(uint32_t id) { _msgId = id; }
    // Unset for a message made locally.
    const SockAddr& GetFrom() const { return _from; }
    void SetFrom(const SockAddr& from) { _from = from; }
    bool IsRequest() const { return _request; }
    void SetRequest(bool request) { _request = request; }
    // 0: answers nothing.
    uint32_t GetAckMsgId() const { return _ackMsgId; }
    void SetAckMsgId(uint32_t id) { _ackMsgId = id; }

    // The "att" value. A sender keeps it equal to the attachment's length (SetAttachment does); a received
    // message may hold fewer arrived bytes than its vector's length.
    uint64_t GetAttachmentSize() const { return _attachmentSize; }
    void SetAttachmentSize(uint64_t size) { _attachmentSize = size; }
    Attachment& GetAttachment() { return _attachment; }
    const Attachment& GetAttachment() const { return _attachment; }
    // Takes the bytes and sets the attachment size to their count.
    void SetAttachment(Attachment bytes);

private:
    const std::wstring_view _name;
    uint32_t _msgId;
    SockAddr _from;
    bool _request = false;
    uint32_t _ackMsgId = 0;
    uint64_t _attachmentSize = 0;
    Attachment _attachment;
};

}  // namespace Network
