// src/messaging/json_msg_stream_parser.h
#pragma once

#include "common/err_info.h"
#include "common/json/json_stream_parser.h"
#include "common/text/network_encoder.h"
#include "messaging/json_msg.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Network {

// Cuts a byte stream into messages in their packet form (UTF-8 JSON text, one 0 byte, the "att"
// announced attachment bytes), keeping its partial state between calls so that chunks may split or join
// messages anywhere. Used by one thread.
class JsonMsgStreamParser
{
public:
    // encoder may be null; it is not owned.
    explicit JsonMsgStreamParser(INetworkEncoder* encoder, const JsonMsgSizeLimits& limits = {});
    ~JsonMsgStreamParser();
    JsonMsgStreamParser(const JsonMsgStreamParser&) = delete;
    JsonMsgStreamParser& operator=(const JsonMsgStreamParser&) = delete;

    // Consumes bytes until one message completes, an error occurs or the bytes run out, and returns how
    // many it consumed; call again with the rest. On a completed message value points to its parsed text
    // (owned here, valid until the next text ends) and, when it has one, the attachment is moved into
    // attachment. On an error err is set and the parser starts over with the next byte: a text or an
    // announced attachment above the limits fails as soon as it is seen, before anything is allocated
    // for it.
    size_t ConsumeUtf8Stream(const char* data, size_t size, ErrInfo& err, const JSON::Value*& value,
                             JsonMsg::Attachment& attachment);

    // After an error: true when the next byte can not be taken as the start of a new text (a text or
    // attachment above the limits, an attachment that can not be read), so the stream is lost; false
    // after a text that was refused at its 0 byte (it failed to parse, or announced a negative "att").
    bool IsStreamLost() const { return _streamLost; }

    // Drops the collected bytes and the expected size; the parse state and the pending value stay.
    void ClearPreviousMsgInfo();
    // Back to the start of a text.
    void Reset();

private:
    enum State : int32_t
    {
        CollectingText = 0,
        CollectingAttachment = 1,
    };

    size_t _Consume(const char* data, size_t size, ErrInfo& err, const JSON::Value*& value,
                    JsonMsg::Attachment& attachment);
    // Parses a complete text (length counts its 0 byte); true when that ends the call (a message without
    // attachment, or an error).
    bool _EndText(const char* text, size_t length, ErrInfo& err, const JSON::Value*& value);

    const JsonMsgSizeLimits _limits;
    int32_t _state = CollectingText;
    std::unique_ptr<JSON::IStreamParser> _parser;
    std::string _text;
    JsonMsg::Attachment _attachment;
    int64_t _expected = 0;
    const JSON::Value* _pending = nullptr;
    bool _streamLost = false;
};

}  // namespace Network
