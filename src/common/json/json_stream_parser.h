#pragma once

#include "common/err_info.h"
#include "common/json/json_parser.h"
#include "common/json/json_value.h"
#include "common/text/network_encoder.h"

#include <cstddef>
#include <memory>
#include <string>

namespace JSON {

// Turns a byte stream of UTF-8 JSON texts, each ended by a 0 byte, into parsed trees.
class IStreamParser
{
public:
    virtual ~IStreamParser() = default;
    // Queues a copy of the bytes; the caller's buffer may be reused at once.
    virtual ErrInfo SetUtf8Stream(const char* data, size_t length) = 0;
    // The tree of the next complete text, or null when the queued bytes hold none. The tree stays
    // valid until the next call. Only the first error of a call reaches err.
    virtual const Value* GetValue(ErrInfo& err) = 0;
};

class StreamParser : public IStreamParser
{
public:
    // A peer that never sends the 0 byte must not exhaust memory: a longer text is dropped.
    static constexpr size_t defaultMaxTextBytes = 64 * 1024 * 1024;

    // encoder may be null; it is not owned.
    explicit StreamParser(Network::INetworkEncoder* encoder, size_t maxTextBytes = defaultMaxTextBytes);
    ~StreamParser() override;
    StreamParser(const StreamParser&) = delete;
    StreamParser& operator=(const StreamParser&) = delete;

    ErrInfo SetUtf8Stream(const char* data, size_t length) override;
    const Value* GetValue(ErrInfo& err) override;

    // Parses one whole text into the result.
    ErrInfo ProcessText(const wchar_t* text);
    // 0 while more input is needed, 1 after an error, 2 once the text is complete.
    int ProcessCharacter(uint32_t ch);

private:
    Network::INetworkEncoder* _encoder;
    Value _result;
    ParsingBuilder _builder;
    std::unique_ptr<Parser> _parser;
    // Bytes of the text being collected, without its 0 byte.
    std::string _pending;
    // Queued input and how much of it was consumed.
    std::string _input;
    size_t _consumed = 0;
    size_t _maxTextBytes;
    // Set while the rest of an over-long text is skipped up to its 0 byte.
    bool _skipping = false;
};

namespace Factory {

// Null when it cannot be created.
std::unique_ptr<IStreamParser> CreateStreamParser(Network::INetworkEncoder* encoder);

}  // namespace Factory

}  // namespace JSON
