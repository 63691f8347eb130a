#include "codecs/mpeg/mpeg_frame_reader.h"

#include <algorithm>

namespace MPEG {

FrameReader::FrameReader(HeaderCallback callback, void* context) : _callback(callback), _context(context) {}

void FrameReader::Reset()
{
    ResetMidStream(nullptr);
    _streamStart = true;
    _hasTag = false;
    _tag = VbrTagData{};
    _hasCurrent = false;
}

void FrameReader::ResetMidStream(const FrameHeader* stream)
{
    _position = 0;
    _skipRemaining = 0;
    _streamStart = false;
    _checkTag = false;
    _haveHeader = false;
    _afterFrame = false;
    _afterTag = false;
    _locked = false;
    if (stream != nullptr) {
        LockTo(*stream);
    }
    _mainDataBegin = 0;
}

void FrameReader::LockTo(const FrameHeader& stream)
{
    _lockBits = stream.Word & kStreamBits;
    _lock.Version = stream.Version;
    _lock.Layer = stream.Layer;
    _lock.SampleRateIndex = stream.SampleRateIndex;
    _lock.Channels = stream.Channels;
    _locked = true;
}

inline int FrameReader::ParseHeaderAt(const std::uint8_t* p)
{
    // A slot is only ever written by a successful parse, so one that holds the same four bytes holds
    // their parse already: frames of one stream repeat their headers, mostly the last one.
    const std::uint32_t word = HeaderWord(p);
    const unsigned other = _currentSlot ^ 1;
    if (_headers[_currentSlot].Word == word) {
        return static_cast<int>(_currentSlot);
    }
    if (_headers[other].Word == word || ParseFrameHeader(p, _headers[other])) {
        return static_cast<int>(other);
    }
    return -1;
}

inline bool FrameReader::Acceptable(const FrameHeader& header, std::size_t offset) const
{
    // Right after a frame or a tag any stream may begin; past junk only the known stream goes on.
    if (offset == 0 && (_afterFrame || _afterTag)) {
        return true;
    }
    return !_locked || SameStream(header, _lock);
}

inline void FrameReader::Take(unsigned slot, const std::uint8_t* p, std::size_t n)
{
    const FrameHeader& header = _headers[slot];
    // A stream that follows a frame directly is the one to keep to from here on.
    if (_afterFrame && !(_locked && (header.Word & kStreamBits) == _lockBits)) {
        LockTo(header);
    }
    _currentSlot = slot;
    _hasCurrent = true;
    _haveHeader = true;
    const int begin = ReadMainDataBegin(p, n, header);
    _mainDataBegin = begin > 0 ? begin : 0;
    if (_callback != nullptr) {
        _callback(_context, header, _position);
    }
}

void FrameReader::PassFrames(std::uint64_t bytes)
{
    if (bytes == 0) {
        return;
    }
    // Their stream, the current header's, followed a frame: the one a search keeps to from here on, as
    // taking them would have made it.
    const FrameHeader& current = _headers[_currentSlot];
    if (!(_locked && (current.Word & kStreamBits) == _lockBits)) {
        LockTo(current);
    }
    _position += static_cast<std::int64_t>(bytes);
}

bool FrameReader::Search(const std::uint8_t* data, std::size_t size, std::size_t& used)
{
    for (;;) {
        if (_skipRemaining > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(_skipRemaining, size - used));
            Consume(n, used);
            _skipRemaining -= n;
            if (_skipRemaining > 0) {
                return false;
            }
            _afterTag = true;
        }
        const std::uint8_t* p = data + used;
        const std::size_t n = size - used;
        std::size_t i = 0;
        bool tag = false;
        for (; i + kHeaderBytes <= n; ++i) {
            if (p[i] == 'I' && p[i + 1] == 'D' && p[i + 2] == '3') {
                if (i + kId3v2HeaderBytes > n) {
                    break;
                }
                if ((_skipRemaining = Id3v2TagBytes(p + i)) > 0) {
                    tag = true;
                    _afterFrame = false;
                    break;
                }
            }
            if (p[i] != 0xFF) {
                continue;
            }
            const int slot = ParseHeaderAt(p + i);
            if (slot < 0 || !Acceptable(_headers[slot], i)) {
                continue;
            }
            if (i > 0) {
                _afterFrame = _afterTag = false;
            }
            Consume(i, used);
            Take(static_cast<unsigned>(slot), p + i, n - i);
            return true;
        }
        // Keeps the last three bytes (or a partial tag header), which may begin a header.
        if (i > 0) {
            _afterFrame = _afterTag = false;
        }
        Consume(i, used);
        if (!tag) {
            return false;
        }
    }
}

int FrameReader::Next(const std::uint8_t* data, std::size_t size, std::size_t& used, Frame& frame)
{
    used = 0;
    if (data == nullptr) {
        size = 0;
    }
    // A header taken in this call has had its main_data_begin read from the same bytes already.
    bool beginRead = false;
    if (!_haveHeader) {
        // Mostly the header of the frame before comes again right after it: nothing to search or parse.
        if (_afterFrame && _skipRemaining == 0 && size >= kHeaderBytes &&
            HeaderWord(data) == _headers[_currentSlot].Word) {
            Take(_currentSlot, data, size);
        } else if (!Search(data, size, used)) {
            return LibNeedMore;
        }
        if (_streamStart) {
            _streamStart = false;
            _checkTag = true;
            return LibStreamStart;
        }
        beginRead = true;
    }
    const std::uint8_t* p = data + used;
    const std::size_t held = size - used;
    const FrameHeader& current = _headers[_currentSlot];
    if (held < current.FrameBytes) {
        return LibNeedMore;
    }
    if (!beginRead) {
        const int begin = ReadMainDataBegin(p, held, current);
        _mainDataBegin = begin > 0 ? begin : 0;
    }
    _haveHeader = false;
    if (_checkTag) {
        _checkTag = false;
        if (ParseVbrTag(p, current.FrameBytes, current, _tag)) {
            _hasTag = true;
            Consume(current.FrameBytes, used);
            _afterFrame = true;
            _afterTag = false;
            return LibTagFrame;
        }
    }
    frame.Data = p;
    frame.Header = &current;
    Consume(current.FrameBytes, used);
    _afterFrame = true;
    _afterTag = false;
    return LibOk;
}

}  // namespace MPEG
