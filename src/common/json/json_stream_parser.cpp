/*
 * Cuts a queued byte stream at its 0 bytes and turns the pieces into JSON trees. SetUtf8Stream
 * only queues; GetValue does the work: it collects bytes from _input in _pending, passes a
 * finished text through the optional encoder, converts it to wide characters and has ProcessText
 * feed the parser, whose events the builder turns into _result. The texts share that one _result,
 * so a tree must be used or copied before the next is parsed. Callers repeat GetValue until it
 * returns null, then queue more bytes.
 */
#include "common/json/json_stream_parser.h"

#include "common/text/text_convert.h"

#include <cstring>
#include <new>

namespace JSON {

// The parser points at _builder and the builder at _result, so the object has to stay at one
// address.
StreamParser::StreamParser(Network::INetworkEncoder* encoder, size_t maxTextBytes)
    : _encoder(encoder), _builder(&_result), _parser(std::make_unique<Parser>(&_builder)),
      _maxTextBytes(maxTextBytes)
{}

StreamParser::~StreamParser()
{
    _result.Clear();
    _parser->Reset();
}

ErrInfo StreamParser::SetUtf8Stream(const char* data, size_t length)
{
    // Unread bytes of an earlier call stay queued in front of the new ones.
    if (_consumed == _input.size()) {
        _input.clear();
    } else if (_consumed > 0) {
        _input.erase(0, _consumed);
    }
    _consumed = 0;
    if (data != nullptr && length > 0) {
        _input.append(data, length);
    }
    return ErrInfo(__func__, __FILE__, __LINE__);
}

const Value* StreamParser::GetValue(ErrInfo& err)
{
    while (_consumed < _input.size()) {
        const char* const start = _input.data() + _consumed;
        const size_t left = _input.size() - _consumed;
        const auto* end = static_cast<const char*>(std::memchr(start, 0, left));
        const size_t length = end == nullptr ? left : static_cast<size_t>(end - start);
        if (!_skipping && _pending.size() + length > _maxTextBytes) {
            _pending.clear();
            _skipping = true;
            ErrInfo tooLong(__func__, __FILE__, __LINE__);
            tooLong.StrError(L"JSON text too long");
            // A later error of the same call logs itself instead.
            if (err.IsOk()) {
                err = tooLong;
            }
        }
        if (!_skipping) {
            _pending.append(start, length);
        }
        // No 0 byte yet: the part waits in _pending. With {} queued now and the 0 byte later, the
        // first call returns null and the second the tree.
        if (end == nullptr) {
            _consumed = _input.size();
            break;
        }
        _consumed += length + 1;  // the text and its 0 byte
        if (_skipping) {
            _skipping = false;
            continue;
        }

        if (_encoder != nullptr) {
            // Transform writes its output to _pending, so the input has to be moved out first.
            const std::string collected = std::move(_pending);
            _pending.clear();
            ErrInfo encoded = _encoder->Transform(collected, _pending);
            if (!encoded.IsOk()) {
                _pending.clear();
                // A later error of the same call logs itself instead.
                if (err.IsOk()) {
                    err = encoded;
                }
                continue;
            }
        }
        const std::wstring text = text::UTF8_UTF16(_pending);
        _pending.clear();
        ErrInfo parsed = ProcessText(text.c_str());
        if (parsed.IsOk()) {
            return &_result;
        }
        // A text that fails is dropped and the loop goes on, so one call can report an error and
        // still return a later tree.
        if (err.IsOk()) {
            err = parsed;
        }
    }
    return nullptr;
}

ErrInfo StreamParser::ProcessText(const wchar_t* text)
{
    ErrInfo err(__func__, __FILE__, __LINE__);
    _parser->Reset();
    _result.Clear();
    if (!_parser->Parse(std::wstring_view(text), true)) {
        err.StrError(L"Parse error");
    }
    return err;
}

int StreamParser::ProcessCharacter(uint32_t ch)
{
    try {
        if (!_parser->Parse(ch)) {
            return 1;
        }
    } catch (const std::exception&) {
        return 1;
    }
    // Nothing is reset here, so characters continue whatever the parser was fed before.
    return _parser->IsFinalState() ? 2 : 0;
}

namespace Factory {

std::unique_ptr<IStreamParser> CreateStreamParser(Network::INetworkEncoder* encoder)
{
    try {
        return std::make_unique<StreamParser>(encoder);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace Factory

}  // namespace JSON
