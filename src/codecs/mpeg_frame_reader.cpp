/*
 * Splits a byte stream that arrives in pieces of any size into whole frames, skipping junk and
 * ID3v2 tags. Next has Search find a header, then waits until the entire frame is at hand and
 * returns it in place, without copying. The caller drops the used bytes after each call and
 * presents the rest again, followed by new data. What came just before the current position, and
 * the stream locked to, decide which headers are believed.
 */
#include "codecs/mpeg_frame_reader.h"

#include <algorithm>

namespace MPEG {

FrameReader::FrameReader(HeaderCallback callback, void* context) : _callback(callback), _context(context) {}

void FrameReader::Reset()
{
    // Has to come first, since it clears _streamStart.
    ResetMidStream(nullptr);
    _streamStart = true;
    _hasTag = false;
    _tag = VbrTagData{};
    _hasCurrent = false;
}

// Restarts inside a stream, so neither a stream start nor a tag frame is reported. With null, the
// first header that parses is accepted.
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
    _lock.Version = stream.Version;
    _lock.Layer = stream.Layer;
    _lock.SampleRateIndex = stream.SampleRateIndex;
    _lock.Channels = stream.Channels;
    _locked = true;
}

bool FrameReader::ParseHeaderInto(const std::uint8_t* p, FrameHeader& header)
{
    // A slot is only ever written by a successful parse, so one that holds the same four bytes holds
    // their parse already: frames of one stream repeat their headers.
    const std::uint32_t word = static_cast<std::uint32_t>(p[0]) << 24 |
                               static_cast<std::uint32_t>(p[1]) << 16 |
                               static_cast<std::uint32_t>(p[2]) << 8 | p[3];
    return header.Word == word || ParseFrameHeader(p, header);
}

bool FrameReader::Acceptable(const FrameHeader& header, std::size_t offset) const
{
    // Right after a frame or a tag any stream may begin; past junk only the known stream goes on.
    if (offset == 0 && (_afterFrame || _afterTag)) {
        return true;
    }
    return !_locked || SameStream(header, _lock);
}

bool FrameReader::Search(const std::uint8_t* data, std::size_t size, std::size_t& used)
{
    for (;;) {
        if (_skipRemaining > 0) {
            // A tag may outlast the data: of 5000 bytes with 2000 at hand, 3000 stay to be skipped
            // in the next call.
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
        // Candidates go into the spare slot, since even a refused one overwrites it. The header of
        // the last returned frame thus stays intact during the search.
        FrameHeader& header = _headers[_currentSlot ^ 1];
        for (; i + kHeaderBytes <= n; ++i) {
            if (p[i] == 'I' && p[i + 1] == 'D' && p[i + 2] == '3') {
                if (i + kId3v2HeaderBytes > n) {
                    // Stops at a cut-off tag header so that it is kept whole for the next call.
                    break;
                }
                if ((_skipRemaining = Id3v2TagBytes(p + i)) > 0) {
                    tag = true;
                    _afterFrame = false;
                    break;
                }
            }
            if (p[i] == 0xFF && ParseHeaderInto(p + i, header) && Acceptable(header, i)) {
                // A header directly behind a frame confirms the stream, or starts a new one. A
                // header found any other way does not move the lock, as it may be chance bytes in
                // junk.
                if (i == 0 && _afterFrame) {
                    LockTo(header);
                }
                if (i > 0) {
                    _afterFrame = _afterTag = false;
                }
                Consume(i, used);
                _currentSlot ^= 1;
                _hasCurrent = true;
                _haveHeader = true;
                // The bytes behind the header may not be here yet; -1 then counts as 0 until Next
                // reads the value again from the whole frame.
                const int begin = ReadMainDataBegin(p + i, n - i, header);
                _mainDataBegin = begin > 0 ? begin : 0;
                if (_callback != nullptr) {
                    _callback(_context, header, _position);
                }
                return true;
            }
        }
        // Keeps the last three bytes (or a partial tag header), which may begin a header.
        if (i > 0) {
            _afterFrame = _afterTag = false;
        }
        Consume(i, used);
        // After a tag, the loop goes round to skip its bytes.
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
    if (!_haveHeader) {
        if (!Search(data, size, used)) {
            return LibNeedMore;
        }
        if (_streamStart) {
            _streamStart = false;
            _checkTag = true;
            // The header is not consumed and _haveHeader stays set, so the next call goes straight
            // to the frame.
            return LibStreamStart;
        }
    }
    const std::uint8_t* p = data + used;
    const std::size_t held = size - used;
    const FrameHeader& current = _headers[_currentSlot];
    if (held < current.FrameBytes) {
        // Nothing of the frame is consumed, so the next call must present it again from its
        // header.
        return LibNeedMore;
    }
    const int begin = ReadMainDataBegin(p, held, current);
    _mainDataBegin = begin > 0 ? begin : 0;
    _haveHeader = false;
    if (_checkTag) {
        // Only the first frame after a full Reset is tested for a tag; one that has it is consumed
        // but not handed out as audio.
        _checkTag = false;
        if (ParseVbrTag(p, current.FrameBytes, current, _tag)) {
            _hasTag = true;
            Consume(current.FrameBytes, used);
            _afterFrame = true;
            _afterTag = false;
            return LibTagFrame;
        }
    }
    // Data points into the caller's buffer and Header into a slot that later searches reuse, so
    // the frame must be used before reading on.
    frame.Data = p;
    frame.Header = &current;
    Consume(current.FrameBytes, used);
    // Lets the next search accept any stream whose header follows without a gap.
    _afterFrame = true;
    _afterTag = false;
    return LibOk;
}

}  // namespace MPEG
