// src/messaging/json_msg.cpp
#include "messaging/json_msg.h"

#include "common/json/json_mask.h"
#include "common/text/text_convert.h"
#include "messaging/json_msg_builtin.h"
#include "messaging/json_msg_keys.h"

#include <cstring>
#include <exception>
#include <string_view>
#include <utility>

namespace Network {

using namespace std::string_view_literals;

// Converts messages to JSON text or packet bytes and builds message objects back from them.
// Incoming bytes are split at the first 0 byte, the text is parsed, an object is made for its
// "msg" name, its virtual Deserialize fills it, and the attachment is copied in last. Outgoing,
// the virtual Serialize fills a fresh tree that becomes either packet bytes or masked log text. A
// message that can not be read comes back as null. All messages of the process draw their ids from
// the one counter below, which is atomic for that reason.
std::atomic<uint32_t> JsonMsg::NextMsgId{1};

namespace {

// A thread keeps at most this much of its text buffer between messages.
constexpr size_t kKeptTextCapacity = 64 * 1024;

uint32_t TakeMsgId()
{
    // fetch_add returns the value before the increment, so the first message gets 1 and threads
    // get different ids until the counter wraps. After 4294967295 one caller draws 0 and draws
    // again, getting 1 if no other thread came between.
    const uint32_t id = JsonMsg::NextMsgId.fetch_add(1);
    // The counter wrapped: 0 is never an id.
    return id != 0 ? id : JsonMsg::NextMsgId.fetch_add(1);
}

// The length selects at most two candidates to compare. A new built-in type has to be added under
// the length of its name, or it is never found here. Null means "not built in" and lets Create ask
// the factory.
std::unique_ptr<JsonMsg> CreateBuiltIn(std::wstring_view name)
{
    // Exact, case-sensitive names, sorted by length first.
    switch (name.size()) {
    case 2:
        return name == JsonMsgOk::NameString ? std::make_unique<JsonMsgOk>() : nullptr;
    case 3:
        return name == JsonMsgAck::NameString ? std::make_unique<JsonMsgAck>() : nullptr;
    case 4:
        // "idle" and "ping" both have four characters, so this length needs two comparisons.
        if (name == JsonMsgIdle::NameString) {
            return std::make_unique<JsonMsgIdle>();
        }
        return name == JsonMsgPing::NameString ? std::make_unique<JsonMsgPing>() : nullptr;
    case 5:
        return name == JsonMsgError::NameString ? std::make_unique<JsonMsgError>() : nullptr;
    case 6:
        return name == JsonMsgAtt::NameString ? std::make_unique<JsonMsgAtt>() : nullptr;
    case 7:
        return name == JsonMsgMetrics::NameString ? std::make_unique<JsonMsgMetrics>() : nullptr;
    case 11:
        return name == JsonMsgGetMetrics::NameString ? std::make_unique<JsonMsgGetMetrics>() : nullptr;
    default:
        return nullptr;
    }
}

// Raw line breaks become their escapes, so that one inside a string reads as intended while one between
// tokens makes the text invalid.
void EscapeLineBreaks(std::wstring& text)
{
    if (text.find_first_of(L"\r\n") == std::wstring::npos) {
        return;
    }
    std::wstring escaped;
    // Each line break grows the text by one character, so the spare 16 cover 16 breaks; beyond
    // that the string regrows by itself.
    escaped.reserve(text.size() + 16);
    for (const wchar_t ch : text) {
        if (ch == L'\n') {
            escaped += L"\\n";
        } else if (ch == L'\r') {
            escaped += L"\\r";
        } else {
            escaped += ch;
        }
    }
    text = std::move(escaped);
}

// Fills a fresh tree through the message's Serialize and hands it to use, which may set the error; a
// standard exception on the way becomes the error.
template <typename Use> ErrInfo WithTree(const JsonMsg& msg, const char* method, int line, Use&& use)
{
    // The caller's method and line go into the error, so that it points at ToPacket or ToString
    // and not at this helper.
    ErrInfo err(method, __FILE__, line);
    try {
        JSON::Object value;
        ErrInfo serialized = msg.Serialize(value);
        // A failed Serialize returns before use runs, so the caller's packet or text is still
        // untouched.
        if (!serialized.IsOk()) {
            return serialized;
        }
        use(value, err);
    } catch (const std::exception& e) {
        err.StrError(std::string_view(e.what()));
    }
    return err;
}

// For places that return null and have no error to hand back: the local ErrInfo is logged when it
// goes out of scope.
void LogRefusal(const char* method, int line, std::wstring text)
{
    ErrInfo err(method, __FILE__, line);
    err.StrError(std::move(text));
}

// The packet form's text and the bytes after its 0 byte; may throw std::bad_alloc.
std::unique_ptr<JsonMsg> CreateFromText(std::string_view utf8, std::string_view tail,
                                        IJsonMsgFactory* factory, const SockAddr* from,
                                        const JsonMsgSizeLimits& limits)
{
    std::wstring text = text::UTF8_UTF16(utf8);
    if (text.empty()) {
        return nullptr;
    }
    EscapeLineBreaks(text);
    std::unique_ptr<JsonMsg> msg;
    {
        // The tree lives only in this block, so it is released before the attachment is allocated.
        JSON::Value value;
        if (!JSON::Value::Parse(std::wstring_view(text), value)) {
            return nullptr;
        }
        msg = JsonMsg::Create(value, factory, from);
    }
    if (msg == nullptr) {
        return nullptr;
    }
    // The base Deserialize reads a missing or unusable "att" as 0; bytes after the text are then
    // ignored.
    const uint64_t announced = msg->GetAttachmentSize();
    if (announced == 0) {
        return msg;
    }
    // Checked before the resize below, so that a number sent by a peer can not force a huge
    // allocation. A size equal to the maximum is accepted.
    if (announced > limits.maxAttachmentSize) {
        LogRefusal(__func__, __LINE__,
                   L"JsonMsg: attachment of " + std::to_wstring(announced) + L" bytes is above the maximum " +
                       std::to_wstring(limits.maxAttachmentSize));
        return nullptr;
    }
    // The smaller of the announced and the arrived count. Announced 10 with 4 arrived gives a
    // vector of 10 bytes, the last 6 zero, and an attachment size of 4; announced 4 with 10
    // arrived copies 4.
    const size_t copied = announced < tail.size() ? static_cast<size_t>(announced) : tail.size();
    JsonMsg::Attachment& bytes = msg->GetAttachment();
    bytes.resize(static_cast<size_t>(announced));
    if (copied > 0) {
        std::memcpy(bytes.data(), tail.data(), copied);
    }
    msg->SetAttachmentSize(copied);
    return msg;
}

}  // namespace

// The name is kept as a view, which works because JsonMsgTypeName can only be built at compile
// time. Each construction uses up an id, even when Deserialize replaces it afterwards.
JsonMsg::JsonMsg(JsonMsgTypeName typeName) : _name(typeName.View()), _msgId(TakeMsgId()) {}

void JsonMsg::SetAttachment(Attachment bytes)
{
    _attachment = std::move(bytes);
    // Counted from the member, because bytes has just been moved from.
    _attachmentSize = _attachment.size();
}

ErrInfo JsonMsg::Serialize(JSON::Value& value) const
{
    value[L"msg"] = _name;
    value[L"msg_id"] = _msgId;
    if (_request) {
        value[L"req"] = 1;
    }
    // Zero is left out here and for "att" below; Deserialize reads an absent key back as 0.
    if (_ackMsgId != 0) {
        value[L"ack_msg_id"] = _ackMsgId;
    }
    if (_attachmentSize != 0) {
        value[L"att"] = _attachmentSize;
    }
    return ErrInfo(__func__, __FILE__, __LINE__);
}

ErrInfo JsonMsg::Deserialize(const JSON::Value& value)
{
    ErrInfo err(__func__, __FILE__, __LINE__);
    // The only key required here. It is checked before any member is assigned, so a refusal leaves
    // the message as it was.
    const auto id = JsonKeys::UInt32(value, L"msg_id"sv);
    if (!id) {
        return err.StrError(L"JsonMsg: \"msg_id\" is missing or not an integer from 0 to 4294967295");
    }
    _msgId = *id;
    // An unusable value counts as absent: -5 or a string gives 0, which means the message answers
    // nothing.
    _ackMsgId = JsonKeys::UInt32(value, L"ack_msg_id"sv).value_or(0);
    // Written as a 64-bit number but read only in the 32-bit range.
    _attachmentSize = JsonKeys::UInt32(value, L"att"sv).value_or(0);
    return err;
}

std::unique_ptr<JsonMsg> JsonMsg::Create(const JSON::Value& value, IJsonMsgFactory* factory,
                                         const SockAddr* from)
{
    const JSON::Value* nameValue = value.FindEx(L"msg"sv).second;
    if (nameValue == nullptr || nameValue->Type() != JSON::ObjectType_t::String) {
        return nullptr;
    }
    // Refers to the string inside value, so value has to stay alive while name is used.
    const std::wstring& name = *nameValue;
    if (name.empty()) {
        return nullptr;
    }
    std::unique_ptr<JsonMsg> msg;
    try {
        msg = CreateBuiltIn(name);
        if (msg == nullptr && factory != nullptr) {
            msg = factory->CreateJsonMsg(name);
        }
        if (msg == nullptr) {
            return nullptr;
        }
        // Virtual, so the keys of the concrete class are read too; an error from either level
        // discards the message.
        ErrInfo read = msg->Deserialize(value);
        if (!read.IsOk()) {
            // Logged once, when it goes out of scope.
            ErrInfo err(__func__, __FILE__, __LINE__);
            err.StrError(L"JsonMsg: can not read a \"" + name + L"\" message");
            err += read;
            return nullptr;
        }
    } catch (const std::exception& e) {
        LogRefusal(__func__, __LINE__,
                   L"JsonMsg: can not read a \"" + name + L"\" message: " + text::UTF8_UTF16(e.what()));
        return nullptr;
    }
    if (from != nullptr) {
        msg->_from = *from;
    }
    return msg;
}

std::unique_ptr<JsonMsg> JsonMsg::Create(const Packet& packet, IJsonMsgFactory* factory, const SockAddr* from,
                                         const JsonMsgSizeLimits& limits)
{
    const size_t size = packet.GetDataSize();
    const char* data = packet.GetDataPtr();
    // The shortest packet form is one text byte and the 0 byte.
    if (size < 2 || data == nullptr) {
        return nullptr;
    }
    const auto* zero = static_cast<const char*>(std::memchr(data, 0, size));
    // Without a 0 byte the text has no end, and with one at the very start it is empty.
    if (zero == nullptr || zero == data) {
        return nullptr;
    }
    const auto textSize = static_cast<size_t>(zero - data);
    if (textSize > limits.maxTextSize) {
        LogRefusal(__func__, __LINE__,
                   L"JsonMsg: message text of " + std::to_wstring(textSize) +
                       L" bytes is above the maximum " + std::to_wstring(limits.maxTextSize));
        return nullptr;
    }
    try {
        // The tail is what follows the 0 byte: of 20 bytes with a 15-byte text, 4 remain. It is
        // empty when the 0 byte comes last.
        return CreateFromText(std::string_view(data, textSize),
                              std::string_view(zero + 1, size - textSize - 1), factory, from, limits);
    } catch (const std::exception& e) {
        // Out of memory on the way.
        LogRefusal(__func__, __LINE__, L"JsonMsg: can not read a packet: " + text::UTF8_UTF16(e.what()));
        return nullptr;
    }
}

ErrInfo JsonMsg::ToPacket(Packet& packet, bool request, size_t maxSize) const
{
    return WithTree(*this, __func__, __LINE__, [&](JSON::Value& value, ErrInfo& err) {
        // Set in the tree only; the message's own request flag does not change.
        if (request) {
            value[L"req"] = 1;
        }
        // The wide text goes into a buffer kept by the thread, so that it does not regrow for every message.
        thread_local std::wstring wide;
        wide.clear();
        value.GetString(wide);
        const std::string utf8 = text::UTF16_UTF8(wide);
        // clear keeps the capacity, so after one large message the thread would hold its memory
        // for good; the swap releases it. Capacity counts wide characters, not bytes.
        if (wide.capacity() > kKeptTextCapacity) {
            std::wstring().swap(wide);
        }
        if (utf8.empty()) {
            err.StrError(L"Can not deserialize msg");
            return;
        }
        // A 40-byte text with a 100-byte attachment needs 141 bytes. Both refusals come before the
        // first change to the packet.
        const size_t needed = utf8.size() + 1 + _attachment.size();
        if (packet.GetBufSize() < needed) {
            if (maxSize != 0 && needed > maxSize) {
                err.StrError(L"Can not deserialize msg. Packet too small");
                return;
            }
            packet.SetDataSize(0);
            packet.SetBufSize(needed);
        }
        // Drops the earlier contents also when the buffer was already large enough, so that Append
        // starts at the front.
        packet.SetDataSize(0);
        // The string's own terminator is the 0 byte of the packet form.
        packet.Append(utf8.c_str(), utf8.size() + 1);
        if (!_attachment.empty()) {
            packet.Append(reinterpret_cast<const char*>(_attachment.data()), _attachment.size());
        }
    });
}

ErrInfo JsonMsg::ToString(std::wstring& text) const
{
    return WithTree(*this, __func__, __LINE__, [&](JSON::Value& value, ErrInfo&) {
        // Masks the temporary tree before it becomes text; the message keeps its real values.
        JSON::MaskPasswords(value);
        text = value.GetString();
    });
}

std::wstring JsonMsg::ToString() const
{
    std::wstring text;
    ErrInfo err = ToString(text);
    if (!err.IsOk()) {
        // The text carries the error into the log line.
        err.Silent();
        return L"ERROR:" + err.GetErrorTextShort();
    }
    return text;
}

}  // namespace Network
