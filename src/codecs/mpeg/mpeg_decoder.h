#pragma once

#include "codecs/mpeg/mpeg_frame_header.h"
#include "codecs/mpeg/mpeg_vbr_tag.h"
#include "common/threads/single_init.h"

#include <cstdint>
#include <memory>
#include <string>

namespace MPEG {

// What the last parsed frame header says; also the stream a decoder is preset to.
struct StreamInfo
{
    std::int32_t SampleRate = 0;  // Hz
    std::int32_t SampleRateIndex =
        0;                        // 0 to 8 over 44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000
    std::int32_t Channels = 0;    // 1 or 2
    std::int32_t FrameBytes = 0;  // the whole frame, its 4-byte header included
    std::int32_t SamplesPerFrame = 0;  // per channel
    std::uint16_t Version = 0;         // 1 MPEG-1, 2 MPEG-2, 3 MPEG-2.5
    std::uint16_t Layer = 0;           // 1 to 3
    std::uint16_t Mode = 0;            // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
    std::uint16_t ModeExtension = 0;
    std::int32_t Flags = 0;    // StreamCopyright | StreamOriginal | StreamCrc
    std::int32_t BitRate = 0;  // kbit/s
    std::int32_t BitRateIndex = 0;
    std::int32_t Extension = 0;  // the header's private bit
    std::uint16_t Emphasis = 0;
    std::uint16_t Padding = 0;       // bytes: the padding bit, times 4 in layer I
    std::int64_t FirstFramePos = 0;  // byte position of the first frame found since the last reset
    std::int64_t FramePos = 0;       // byte position of this frame's header since the last reset
    // From the stream's information tag, when it has one.
    std::int64_t VbrFrames = 0;
    std::int32_t EncoderDelay = 0;
    std::int32_t EncoderPadding = 0;
};

inline constexpr std::int32_t StreamCopyright = 0x1;
inline constexpr std::int32_t StreamOriginal = 0x2;
inline constexpr std::int32_t StreamCrc = 0x4;

// Results of the decoder's operations.
constexpr unsigned DecodeFailed = 0;    // the library failed, input could not be stored, the output type
                                        // changed, or the decoder was busy
constexpr unsigned DecodeBadFrame = 1;  // the bytes here do not decode as a frame
constexpr unsigned DecodeNeedMore = 2;
constexpr unsigned DecodeOk = 3;
constexpr unsigned DecodeTagFrame = 4;   // the stream's information-tag frame was consumed; call again
constexpr unsigned DecodeNewStream = 5;  // the stream's first header was read; call again

// Maps a result of the frame reader and library (LibraryResult) to the decoder's results.
unsigned MapLibraryResult(int result);

// Incremental decoder of MPEG-1, MPEG-2 and MPEG-2.5 audio, layers I to III, over libmpg123. Callers feed
// byte ranges of a stream; each decoded frame gives all its samples (nothing trimmed, no gapless removal
// of encoder delay and padding), output that does not fit waits for the next call, and every parsed
// header is reported in GetInfo. One thread at a time: an entry while another runs returns DecodeFailed.
class Decoder
{
public:
    // A new decoder owned by the caller; empty when the library cannot make one. A preset is copied into
    // the stream information and takes effect through ResetDecoder(true).
    static std::unique_ptr<Decoder> Create(const StreamInfo* preset = nullptr);

    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    virtual ~Decoder() = default;

    // Stores a copy of the bytes for the next calls: DecodeOk (also for no data) or DecodeFailed.
    virtual unsigned Append(const void* data, unsigned size) = 0;

    // Appends the bytes and decodes frames into out until it is full or more input is needed. capacity
    // and written count samples; the first call after creation or ResetDecoder fixes the output type, a
    // call with another one returns DecodeFailed. Full scale: 16-bit values for short (clipped), the same
    // times 65536 for int (clipped), ±1.0 for float and double (not clipped). clipped counts the samples
    // the library clipped. Returns DecodeOk when anything was written or the output is full, else the code
    // of what stopped decoding.
    virtual unsigned Decode(const void* data, unsigned size, short* out, unsigned capacity, unsigned& written,
                            unsigned& clipped) = 0;
    virtual unsigned Decode(const void* data, unsigned size, int* out, unsigned capacity, unsigned& written,
                            unsigned& clipped) = 0;
    virtual unsigned Decode(const void* data, unsigned size, float* out, unsigned capacity,
                            unsigned& written) = 0;
    virtual unsigned Decode(const void* data, unsigned size, double* out, unsigned capacity,
                            unsigned& written) = 0;
    // As Decode, always into two interleaved channels (a mono stream in both); capacity and written count
    // two-channel frames.
    virtual unsigned Decode2(const void* data, unsigned size, short* out, unsigned capacity,
                             unsigned& written, unsigned& clipped) = 0;
    virtual unsigned Decode2(const void* data, unsigned size, int* out, unsigned capacity, unsigned& written,
                             unsigned& clipped) = 0;
    virtual unsigned Decode2(const void* data, unsigned size, float* out, unsigned capacity,
                             unsigned& written) = 0;
    virtual unsigned Decode2(const void* data, unsigned size, double* out, unsigned capacity,
                             unsigned& written) = 0;

    // Appends the bytes and reads the next frame without decoding it; its header is reported. A layer III
    // frame whose main data lies partly before the bytes held is still a frame (AudioPrecedesFrames tells
    // how far it reaches back); Decode gives silence for it.
    virtual unsigned SkipFrame(const void* data, unsigned size) = 0;
    // Looks in data for the start of `count` consecutive frames (3 when count is 0 or 1): DecodeOk with
    // offset at the first of them, DecodeNeedMore when the bytes hold no such run, DecodeFailed on failure.
    // Resets the decoder before and after.
    virtual unsigned DetectFrame(const void* data, unsigned size, unsigned& offset, unsigned count) = 0;
    // Layer III: how many frames before the current one its main data reaches back into; 0 for layers I
    // and II.
    virtual unsigned AudioPrecedesFrames() = 0;
    // Drops the input, the pending output and the output type. With true, decoding goes on mid-stream with
    // the stream the information describes; with false, the information is cleared and a new stream starts.
    virtual void ResetDecoder(bool keepStreamParameters) = 0;

    virtual const StreamInfo* GetInfo() const = 0;
    virtual const VbrTagData* GetVbrTagData() const = 0;

    // As SkipFrame, reading the caller's bytes in place instead of storing a copy of them: data holds the
    // bytes earlier calls left unconsumed, then any new ones, and used receives how many this call
    // consumed; the rest has to lead the bytes of the next call. On DecodeOk the frame is the last
    // GetInfo()->FrameBytes bytes consumed. While bytes stored by another operation are still held it
    // consumes nothing and returns DecodeFailed.
    virtual unsigned SkipFrameInPlace(const void* data, unsigned size, unsigned& used) = 0;
    // Takes the decoder for a run of SkipFrameInPlace calls by one caller, which then skip the busy mark
    // one by one: the decoder stays busy, refusing every other operation, until the caller ends the run.
    // False when the decoder is busy.
    virtual bool BeginInPlaceRun() = 0;
    virtual void EndInPlaceRun() = 0;

    // The frames the caller of a run may go past without the decoder: right after the last frame read, one
    // after the other, each with that frame's header word or the word with its padding bit flipped. Taking
    // its header is all a call would do with such a frame.
    struct RepeatedFrames
    {
        // The padding bit (kHeaderPaddingBit) clear; 0 when the next call may do more.
        std::uint32_t Word = 0;
        unsigned Bytes[2] = {0, 0};  // a frame's length without and with padding
    };
    // Outside a run, while bytes stored by another operation are held, and when no frame was read last:
    // Word 0.
    virtual RepeatedFrames GetRepeatedFrames() const = 0;
    // As SkipFrameInPlace, after the caller went past `passed` bytes of the frames GetRepeatedFrames
    // described (data follows them). Passing bytes when none may be passed returns DecodeFailed.
    virtual unsigned SkipFrameInPlaceAfter(std::uint64_t passed, const void* data, unsigned size,
                                           unsigned& used) = 0;
};

// "MPEG 1.0 layer III 44100Hz joint-stereo 128Kbps". Returns true.
bool Info2String(const StreamInfo& info, std::string& text);

// Once-only set-up of the decoding library: the first reference sets it up, the last ends it. Every
// decoder holds one reference for its life.
extern sync::SingleInitAndSingleTerm decoder_initerm_singleton;

// Holds a reference on the decoding library for its life. A static one in the decoder's unit sets the
// library up before main.
class DecoderLibraryInitTerm
{
public:
    DecoderLibraryInitTerm();
    ~DecoderLibraryInitTerm();
    DecoderLibraryInitTerm(const DecoderLibraryInitTerm&) = delete;
    DecoderLibraryInitTerm& operator=(const DecoderLibraryInitTerm&) = delete;
};

}  // namespace MPEG
