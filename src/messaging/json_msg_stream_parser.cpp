// src/messaging/json_msg_stream_parser.cpp
#include "messaging/json_msg_stream_parser.h"

#include "messaging/json_msg_keys.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string_view>

namespace Network {

using namespace std::string_view_literals;

namespace {

// Appends with geometric growth that never reserves beyond limit (the caller keeps the total within it).
template <typename Buffer> void AppendBounded(Buffer& buffer, const char* data, size_t count, size_t limit)
{
    const size_t needed = buffer.size() + count;
    if (needed > buffer.capacity()) {
        buffer.reserve(std::min(std::max(needed, buffer.capacity() * 2), limit));
    }
    buffer.insert(buffer.end(), data, data + count);
}

}  // namespace

JsonMsgStreamParser::JsonMsgStreamParser(INetworkEncoder* encoder, const JsonMsgSizeLimits& limits)
    : _limits(limits), _parser(JSON::Factory::CreateStreamParser(encoder))
{}

JsonMsgStreamParser::~JsonMsgStreamParser() = default;

void JsonMsgStreamParser::ClearPreviousMsgInfo()
{
    _text.clear();
    _attachment.clear();
    _expected = 0;
}

void JsonMsgStreamParser::Reset()
{
    _state = CollectingText;
    _pending = nullptr;
    ClearPreviousMsgInfo();
}

size_t JsonMsgStreamParser::ConsumeUtf8Stream(const char* data, size_t size, ErrInfo& err,
                                              const JSON::Value*& value, JsonMsg::Attachment& attachment)
{
    if (data == nullptr || size == 0) {
        return 0;
    }
    try {
        return _Consume(data, size, err, value, attachment);
    } catch (const std::exception& e) {
        // Out of memory on the way: the chunk is lost and the stream starts over.
        Reset();
        _streamLost = true;
        value = nullptr;
        err.StrError(std::string_view(e.what()));
        return size;
    }
}

size_t JsonMsgStreamParser::_Consume(const char* data, size_t size, ErrInfo& err, const JSON::Value*& value,
                                     JsonMsg::Attachment& attachment)
{
    size_t pos = 0;
    while (pos < size) {
        if (_state == CollectingText) {
            const char* start = data + pos;
            const auto* zero = static_cast<const char*>(std::memchr(start, 0, size - pos));
            const size_t run = zero != nullptr ? static_cast<size_t>(zero - start) : size - pos;
            if (run > _limits.maxTextSize - _text.size()) {
                // The byte that crosses the limit ends the text.
                const size_t consumed = pos + (_limits.maxTextSize - _text.size()) + 1;
                Reset();
                _streamLost = true;
                err.StrError(L"Message text longer than " + std::to_wstring(_limits.maxTextSize) + L" bytes");
                return consumed;
            }
            if (zero == nullptr) {
                AppendBounded(_text, start, run, _limits.maxTextSize);
                return size;
            }
            pos += run + 1;
            bool ended;
            if (_text.empty()) {
                // The whole text is in this chunk: parse it where it lies, with its 0 byte.
                ended = _EndText(start, run + 1, err, value);
            } else {
                AppendBounded(_text, start, run, _limits.maxTextSize);
                // The string's own terminator is the text's 0 byte.
                ended = _EndText(_text.c_str(), _text.size() + 1, err, value);
            }
            if (ended) {
                return pos;
            }
            continue;
        }
        const auto wanted = static_cast<size_t>(_expected) - _attachment.size();
        const size_t take = std::min(wanted, size - pos);
        AppendBounded(_attachment, data + pos, take, static_cast<size_t>(_expected));
        pos += take;
        if (_attachment.size() == static_cast<size_t>(_expected)) {
            _text.clear();
            attachment = std::move(_attachment);
            _attachment = {};
            _expected = 0;
            _state = CollectingText;
            value = _pending;
            _pending = nullptr;
            return pos;
        }
    }
    return pos;
}

bool JsonMsgStreamParser::_EndText(const char* text, size_t length, ErrInfo& err, const JSON::Value*& value)
{
    const JSON::Value* parsed = nullptr;
    if (_parser != nullptr) {
        _parser->SetUtf8Stream(text, length).Silent();
        ErrInfo parseErr(__func__, __FILE__, __LINE__);
        parsed = _parser->GetValue(parseErr);
        // Replaced by the text below.
        parseErr.Silent();
    }
    if (parsed == nullptr) {
        Reset();
        _streamLost = false;
        err.StrError(L"Parse error");
        return true;
    }
    // A value that is not an object, or an "att" outside the signed 32-bit range, has no attachment.
    const int32_t announced = JsonKeys::Int32(*parsed, L"att"sv).value_or(0);
    if (announced == 0) {
        ClearPreviousMsgInfo();
        value = parsed;
        return true;
    }
    if (announced < 0) {
        // The text ended at its 0 byte and nothing follows it, so the next byte starts a new text.
        Reset();
        _streamLost = false;
        err.StrError(L"Attachment size is less than 0");
        return true;
    }
    if (static_cast<uint64_t>(announced) > _limits.maxAttachmentSize) {
        Reset();
        _streamLost = true;
        err.StrError(L"Attachment size " + std::to_wstring(announced) + L" is above the maximum " +
                     std::to_wstring(_limits.maxAttachmentSize));
        return true;
    }
    _pending = parsed;
    _expected = announced;
    _state = CollectingAttachment;
    return false;
}

}  // namespace Network
