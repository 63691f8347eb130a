#pragma once

#include "codecs/mpeg/mpeg_frame_header.h"
#include "codecs/mpeg/mpeg_vbr_tag.h"

#include <cstddef>
#include <cstdint>

namespace MPEG {

// Results of FrameReader::Next, as the decoder wrapper maps them to its own codes.
enum LibraryResult : int
{
    LibBadFrame = -2,    // the bytes here do not decode as a frame
    LibFailed = -1,      // the library failed
    LibOk = 0,           // a frame
    LibNeedMore = 1,     // more input is needed
    LibTagFrame = 2,     // the information-tag frame was read and consumed
    LibStreamStart = 3,  // the stream's first header was read; the frame itself comes with the next call
};

// Finds the frames of an MPEG audio stream in bytes that arrive piecewise: searches the sync word past
// junk and ID3v2 tags, checks each header, waits until a whole frame is held and reads the information
// tag and the layer III main_data_begin. It holds no bytes: every call gets the bytes not consumed
// yet and says how many of them it consumed. Every length a header or tag states is checked against the
// bytes given before anything is read there.
class FrameReader
{
public:
    // Runs for every header the reader takes, with the header's byte position since the last reset.
    using HeaderCallback = void (*)(void* context, const FrameHeader& header, std::int64_t position);

    struct Frame
    {
        const std::uint8_t* Data = nullptr;   // the whole frame, header included (Header->FrameBytes)
        const FrameHeader* Header = nullptr;  // the reader's own, valid until its next call
    };

    FrameReader(HeaderCallback callback, void* context);

    // Starts a stream from nothing: its first header is reported once (LibStreamStart), and the frame of
    // that header is checked for the information tag.
    void Reset();
    // Goes on mid-stream: no stream start, no tag. A sync search past junk takes only headers of the
    // stream that `stream` describes, when one is given.
    void ResetMidStream(const FrameHeader* stream);

    // Reads on from `data` (size bytes: those not consumed yet); used receives the bytes consumed. On LibOk
    // frame points into data.
    int Next(const std::uint8_t* data, std::size_t size, std::size_t& used, Frame& frame);

    // Right after a frame (or the information tag), with no header taken yet: a frame whose header
    // repeats the last one, or differs from it in the padding bit alone, is what the next call takes from
    // the first bytes, with nothing done but taking its header. The last header's word then; 0 otherwise.
    std::uint32_t RepeatableWord() const
    {
        return !_haveHeader && _afterFrame && _skipRemaining == 0 && !_checkTag && !_streamStart &&
                       _hasCurrent
                   ? _headers[_currentSlot].Word
                   : 0;
    }
    // Counts `bytes` of such frames, one right after the other, that the caller went past itself: the next
    // call reads on after them as it would after taking them, though their headers are not reported.
    void PassFrames(std::uint64_t bytes);

    // The tag read since the last Reset, if any.
    bool HasTag() const { return _hasTag; }
    const VbrTagData& Tag() const { return _tag; }
    // The last header taken and its layer III main_data_begin (0 before its bytes were held and for the
    // other layers).
    bool HasCurrent() const { return _hasCurrent; }
    const FrameHeader& Current() const { return _headers[_currentSlot]; }
    int MainDataBegin() const { return _mainDataBegin; }

private:
    void Consume(std::size_t n, std::size_t& used)
    {
        used += n;
        _position += static_cast<std::int64_t>(n);
    }
    void LockTo(const FrameHeader& stream);
    // The header slot holding the parse of the four bytes at p: the current one when they repeat its
    // header, else the other one, parsed into unless it holds them already; -1 when they are no header.
    int ParseHeaderAt(const std::uint8_t* p);
    bool Acceptable(const FrameHeader& header, std::size_t offset) const;
    // Takes the header in `slot`, parsed from the n bytes at p, as the current one.
    void Take(unsigned slot, const std::uint8_t* p, std::size_t n);
    // Searches the next header; true when one is taken, false when more input is needed.
    bool Search(const std::uint8_t* data, std::size_t size, std::size_t& used);

    HeaderCallback _callback;
    void* _context;

    std::int64_t _position = 0;        // stream position of the next byte to consume
    std::uint64_t _skipRemaining = 0;  // bytes of an ID3v2 tag still to drop
    bool _streamStart = true;
    bool _checkTag = false;
    bool _haveHeader = false;  // the current header's frame is not consumed yet
    bool _afterFrame = false;  // the next byte follows a frame directly
    bool _afterTag = false;    // the next byte follows an ID3v2 tag directly
    // The stream, known from the caller or from two frames in a row; a search past junk takes only its
    // headers, so that a sync pattern in junk is seldom taken for a frame.
    bool _locked = false;
    FrameHeader _lock;  // only its stream fields (SameStream) are kept
    // Version, layer, sample rate and channel mode bits of the locked header's word (0, which no header
    // matches, for a stream given without one): a header with the same bits needs no new lock.
    static constexpr std::uint32_t kStreamBits = 0x001E0CC0;
    std::uint32_t _lockBits = 0;
    // The current header and the one a search parses into; taking the latter flips them, so that a header
    // is never copied right after its fields were written one by one.
    FrameHeader _headers[2];
    unsigned _currentSlot = 0;
    bool _hasCurrent = false;
    int _mainDataBegin = 0;
    bool _hasTag = false;
    VbrTagData _tag;
};

}  // namespace MPEG
