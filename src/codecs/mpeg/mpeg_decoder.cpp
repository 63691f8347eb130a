/*
 * Finds MPEG audio frames in a byte stream and turns them into samples with libmpg123. Bytes
 * collect in _input; ReadFrame lets the frame reader cut out one frame, Synthesise feeds exactly
 * that frame to the library, and Emit converts the result into the caller's buffer, keeping any
 * surplus for the next call. Headers reach _info through a callback from the reader. Skipping and
 * detecting use the reader without the library, and _handleStale makes the library restart before
 * it synthesises again. Public calls that change the decoder refuse to overlap, through one busy
 * mark.
 */
#include "codecs/mpeg/mpeg_decoder.h"

#include "codecs/mpeg/mpeg_decoder_entry.h"
#include "codecs/mpeg/mpeg_frame_reader.h"
#include "common/text/string_format.h"

#include <mpg123.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <type_traits>
#include <vector>

namespace MPEG {

// Shared by all DecoderLibraryInitTerm objects: the first one alive builds the tables and the last
// one to go releases them. A decoder holds such an object itself, so the tables last at least as
// long as it does.
sync::SingleInitAndSingleTerm decoder_initerm_singleton;

DecoderLibraryInitTerm::DecoderLibraryInitTerm()
{
    decoder_initerm_singleton.CallOnceFirstTime([] { InitMP3tables(); });
}

DecoderLibraryInitTerm::~DecoderLibraryInitTerm()
{
    decoder_initerm_singleton.CallOnceLastTime([] { TermMP3tables(); });
}

namespace {

// The singleton above is constant-initialised, so it exists before this runs.
const DecoderLibraryInitTerm library_before_main;

}  // namespace

// Translates the reader's and library's results into the public codes. LibFailed and unknown
// values both end as DecodeFailed.
unsigned MapLibraryResult(int result)
{
    switch (result) {
    case LibBadFrame:
        return DecodeBadFrame;
    case LibOk:
        return DecodeOk;
    case LibNeedMore:
        return DecodeNeedMore;
    case LibTagFrame:
        return DecodeTagFrame;
    case LibStreamStart:
        return DecodeNewStream;
    default:
        return DecodeFailed;
    }
}

// For version 1, layer 3, 44100 Hz, mode 1 and 128 kbit/s the text is "MPEG 1.0 layer III 44100Hz
// joint-stereo 128Kbps". Out-of-range values use entry 0 and so do not index past a table; for the
// mode that entry reads "stereo".
bool Info2String(const StreamInfo& info, std::string& text)
{
    static const char* const versions[] = {"X.X", "1.0", "2.0", "2.5"};
    static const char* const layers[] = {"Unknown", "I", "II", "III"};
    static const char* const modes[] = {"stereo", "joint-stereo", "dual-channel", "mono"};
    text = string_format("MPEG %s layer %s %uHz %s %uKbps", versions[info.Version <= 3 ? info.Version : 0],
                         layers[info.Layer <= 3 ? info.Layer : 0], static_cast<unsigned>(info.SampleRate),
                         modes[info.Mode <= 3 ? info.Mode : 0], static_cast<unsigned>(info.BitRate));
    return true;
}

// Declared ahead of the class because the constructor passes its address, and a friend declaration
// alone does not make the name visible there.
void header_parsed_callback(void* decoder, const FrameHeader& header, std::int64_t position);

namespace {

enum class SampleType
{
    None,
    S16,
    S32,
    F32,
    F64,
};

template <typename T> constexpr SampleType SampleTypeOf()
{
    if constexpr (std::is_same_v<T, short>) {
        return SampleType::S16;
    } else if constexpr (std::is_same_v<T, int>) {
        return SampleType::S32;
    } else if constexpr (std::is_same_v<T, float>) {
        return SampleType::F32;
    } else {
        // Refuses other sample types at compile time, where they would otherwise be taken for
        // double.
        static_assert(std::is_same_v<T, double>);
        return SampleType::F64;
    }
}

int LibraryEncoding(SampleType type)
{
    switch (type) {
    case SampleType::S16:
        return MPG123_ENC_SIGNED_16;
    case SampleType::S32:
        return MPG123_ENC_SIGNED_32;
    // Double output is synthesised as 32-bit float too, and Convert widens it afterwards.
    default:
        return MPG123_ENC_FLOAT_32;
    }
}

// Converts `frames` frames of `channels` library samples; a mono frame goes into both output channels
// when `two` is set.
template <typename T, typename S>
void Convert(const S* src, std::size_t frames, unsigned channels, bool two, T* dst)
{
    // A mono stream a, b becomes a, a, b, b, so the output needs two places per frame.
    if (channels == 1 && two) {
        for (std::size_t i = 0; i < frames; ++i) {
            dst[2 * i] = dst[2 * i + 1] = static_cast<T>(src[i]);
        }
    } else if constexpr (std::is_same_v<T, S>) {
        // Equal types need no conversion, so the interleaved samples are copied as a block.
        std::memcpy(dst, src, frames * channels * sizeof(T));
    } else {
        for (std::size_t i = 0; i < frames * channels; ++i) {
            dst[i] = static_cast<T>(src[i]);
        }
    }
}

// Sets the mark for the life of an entry, unless it was set already.
class BusyMark
{
public:
    // The exchange sets the mark and tells whether it was set before, in one step. A second caller
    // does not wait: its BusyMark tests false and the call fails. The acquire order pairs with the
    // release in the destructor, so the next caller sees what the last one wrote.
    explicit BusyMark(std::atomic<bool>& mark)
        : _mark(mark), _entered(!mark.exchange(true, std::memory_order_acquire))
    {}
    // A release store is enough to hand the decoder on, and costs no locked instruction.
    ~BusyMark()
    {
        // A refused entry must leave the mark alone, or it would open the decoder to others while
        // its real holder is still working.
        if (_entered) {
            _mark.store(false, std::memory_order_release);
        }
    }
    BusyMark(const BusyMark&) = delete;
    BusyMark& operator=(const BusyMark&) = delete;

    explicit operator bool() const { return _entered; }

private:
    std::atomic<bool>& _mark;
    bool _entered;
};

// One frame of 1152 two-channel samples of 8 bytes, the most a frame can leave over.
constexpr std::size_t kPendingBytes = 1152 * 2 * 8;

}  // namespace

// The decoder over the frame reader, which finds, checks and skips frames, and libmpg123, which is fed
// exactly one whole frame at a time and synthesises it.
class implDecoder final : public Decoder
{
public:
    explicit implDecoder(const StreamInfo* preset);
    ~implDecoder() override;

    bool Open();

    unsigned Append(const void* data, unsigned size) override;
    unsigned Decode(const void* data, unsigned size, short* out, unsigned capacity, unsigned& written,
                    unsigned& clipped) override
    {
        return DecodeAny(data, size, out, capacity, written, &clipped, false);
    }
    unsigned Decode(const void* data, unsigned size, int* out, unsigned capacity, unsigned& written,
                    unsigned& clipped) override
    {
        return DecodeAny(data, size, out, capacity, written, &clipped, false);
    }
    unsigned Decode(const void* data, unsigned size, float* out, unsigned capacity,
                    unsigned& written) override
    {
        return DecodeAny(data, size, out, capacity, written, nullptr, false);
    }
    unsigned Decode(const void* data, unsigned size, double* out, unsigned capacity,
                    unsigned& written) override
    {
        return DecodeAny(data, size, out, capacity, written, nullptr, false);
    }
    unsigned Decode2(const void* data, unsigned size, short* out, unsigned capacity, unsigned& written,
                     unsigned& clipped) override
    {
        return DecodeAny(data, size, out, capacity, written, &clipped, true);
    }
    unsigned Decode2(const void* data, unsigned size, int* out, unsigned capacity, unsigned& written,
                     unsigned& clipped) override
    {
        return DecodeAny(data, size, out, capacity, written, &clipped, true);
    }
    unsigned Decode2(const void* data, unsigned size, float* out, unsigned capacity,
                     unsigned& written) override
    {
        return DecodeAny(data, size, out, capacity, written, nullptr, true);
    }
    unsigned Decode2(const void* data, unsigned size, double* out, unsigned capacity,
                     unsigned& written) override
    {
        return DecodeAny(data, size, out, capacity, written, nullptr, true);
    }
    unsigned SkipFrame(const void* data, unsigned size) override;
    unsigned DetectFrame(const void* data, unsigned size, unsigned& offset, unsigned count) override;
    unsigned AudioPrecedesFrames() override;
    void ResetDecoder(bool keepStreamParameters) override;
    const StreamInfo* GetInfo() const override { return &_info; }
    const VbrTagData* GetVbrTagData() const override { return &_reader.Tag(); }
    unsigned SkipFrameInPlace(const void* data, unsigned size, unsigned& used) override;
    bool BeginInPlaceRun() override;
    void EndInPlaceRun() override;
    RepeatedFrames GetRepeatedFrames() const override;
    unsigned SkipFrameInPlaceAfter(std::uint64_t passed, const void* data, unsigned size,
                                   unsigned& used) override;

private:
    friend void header_parsed_callback(void* decoder, const FrameHeader& header, std::int64_t position);

    // A decoded frame: library samples, or silence where the library gave none.
    struct Audio
    {
        const unsigned char* Samples = nullptr;  // nullptr for silence
        // Per channel. For silence it comes from the frame's header instead of from the library.
        std::size_t Frames = 0;
        unsigned Channels = 0;
        unsigned Clipped = 0;
    };

    template <typename T>
    unsigned DecodeAny(const void* data, unsigned size, T* out, unsigned capacity, unsigned& written,
                       unsigned* clipped, bool two);
    template <typename T>
    void Emit(const Audio& audio, bool two, T* out, std::size_t room, std::size_t& done);
    template <typename T, typename S> void ConvertAudio(const Audio& audio, bool two, T* dst);

    bool AppendBytes(const void* data, unsigned size);
    // SkipFrameInPlace with the decoder marked busy.
    [[gnu::always_inline]] unsigned SkipInPlace(const void* data, unsigned size, unsigned& used);
    // Reads the next frame from the bytes held and, when decode is set, synthesises it: a LibraryResult.
    int ReadFrame(bool decode, Audio& audio);
    int Synthesise(const FrameReader::Frame& frame, Audio& audio);
    void Reset(bool keepStreamParameters);
    void OnHeader(const FrameHeader& header, std::int64_t position);
    void SetHeaderInfo(const FrameHeader& header);
    void TakeTag();

    DecoderLibraryInitTerm _library;
    mpg123_handle* _handle = nullptr;
    // Frames went by the library without it (skipped, or dropped by a reset): it starts afresh at the next.
    bool _handleStale = false;
    FrameReader _reader;
    StreamInfo _info;
    // The header word whose fields _info holds; 0 when they come from elsewhere (a preset, a reset).
    std::uint32_t _infoWord = 0;
    bool _firstFound = false;
    // Bytes before _inputHead are consumed and those from it on are still unread. AppendBytes
    // drops the consumed part, so reading a frame only has to move the index.
    std::vector<std::uint8_t> _input;
    std::size_t _inputHead = 0;
    // The sample type and channel handling chosen by the first decode call after a reset; later
    // calls must match them until the next reset.
    SampleType _type = SampleType::None;
    bool _two = false;
    // Converted samples that did not fit into the caller's buffer, in the type given by _type.
    // _pendingBegin and _pendingEnd are byte offsets, and equal offsets mean that nothing is left
    // over.
    std::vector<unsigned char> _pending;
    std::size_t _pendingBegin = 0;
    std::size_t _pendingEnd = 0;
    std::atomic<bool> _busy{false};
    // A run of in-place skips holds the busy mark. Atomic only so that a caller breaking the one-thread
    // rule races on no plain variable.
    std::atomic<bool> _inPlaceRun{false};
};

implDecoder::implDecoder(const StreamInfo* preset)
    : _reader(header_parsed_callback, this), _pending(kPendingBytes)
{
    if (preset != nullptr) {
        // _infoWord stays 0, so the first header replaces all the header fields of the preset.
        _info = *preset;
    }
}

implDecoder::~implDecoder()
{
    if (_handle != nullptr) {
        mpg123_delete(_handle);
    }
}

// Kept apart from the constructor so that a failure can be answered with false. The destructor
// copes with a handle that was not created.
bool implDecoder::Open()
{
    _handle = mpg123_new(nullptr, nullptr);
    if (_handle == nullptr) {
        return false;
    }
    // Whole frames are fed, the information tag is ours to read, and nothing is trimmed or resampled.
    if (mpg123_param(_handle, MPG123_FLAGS,
                     MPG123_QUIET | MPG123_NO_READAHEAD | MPG123_IGNORE_INFOFRAME | MPG123_NO_RESYNC,
                     0) != MPG123_OK) {
        return false;
    }
    // In feed mode the library reads no file and takes its input through mpg123_feed.
    return mpg123_open_feed(_handle) == MPG123_OK;
}

std::unique_ptr<Decoder> Decoder::Create(const StreamInfo* preset)
{
    auto decoder = std::make_unique<implDecoder>(preset);
    // A decoder that cannot be opened is destroyed here, and the caller gets a null pointer.
    if (!decoder->Open()) {
        return nullptr;
    }
    return decoder;
}

inline void implDecoder::OnHeader(const FrameHeader& h, std::int64_t position)
{
    // Frames of one stream mostly repeat their header, or change only its padding bit: only the position
    // (and the length) is new then.
    const std::uint32_t changed = h.Word ^ _infoWord;
    // The exclusive or leaves only the bits that differ. Layer III at 128 kbit/s and 44100 Hz, for
    // example, alternates between 417 and 418 bytes with just the padding bit changing, and then
    // three assignments replace the full SetHeaderInfo.
    if (changed == kHeaderPaddingBit) {
        _infoWord = h.Word;
        _info.FrameBytes = static_cast<std::int32_t>(h.FrameBytes);
        _info.Padding = static_cast<std::uint16_t>(h.PaddingBytes());
    } else if (changed != 0) {
        SetHeaderInfo(h);
    }
    _info.FramePos = position;
    // Set once after each reset; later frames change FramePos only.
    if (!_firstFound) {
        _firstFound = true;
        _info.FirstFramePos = position;
    }
}

void header_parsed_callback(void* decoder, const FrameHeader& header, std::int64_t position)
{
    static_cast<implDecoder*>(decoder)->OnHeader(header, position);
}

void implDecoder::SetHeaderInfo(const FrameHeader& h)
{
    // Remembering the word lets OnHeader recognise the next equal header. Positions and tag values
    // are left out here: they are not header fields and have to survive it.
    _infoWord = h.Word;
    _info.SampleRate = static_cast<std::int32_t>(h.SampleRate);
    _info.SampleRateIndex = static_cast<std::int32_t>(h.SampleRateIndex);
    _info.Channels = static_cast<std::int32_t>(h.Channels);
    _info.FrameBytes = static_cast<std::int32_t>(h.FrameBytes);
    _info.SamplesPerFrame = static_cast<std::int32_t>(h.SamplesPerFrame);
    _info.Version = static_cast<std::uint16_t>(h.Version);
    _info.Layer = static_cast<std::uint16_t>(h.Layer);
    _info.Mode = static_cast<std::uint16_t>(h.Mode);
    _info.ModeExtension = static_cast<std::uint16_t>(h.ModeExtension);
    _info.Flags =
        (h.Copyright ? StreamCopyright : 0) | (h.Original ? StreamOriginal : 0) | (h.Crc ? StreamCrc : 0);
    _info.BitRate = static_cast<std::int32_t>(h.BitRate);
    _info.BitRateIndex = static_cast<std::int32_t>(h.BitRateIndex);
    _info.Extension = static_cast<std::int32_t>(h.Private);
    _info.Emphasis = static_cast<std::uint16_t>(h.Emphasis);
    _info.Padding = static_cast<std::uint16_t>(h.PaddingBytes());
}

void implDecoder::TakeTag()
{
    const VbrTagData& tag = _reader.Tag();
    // These values come from the information tag, not from a frame header, so SetHeaderInfo does
    // not overwrite them.
    _info.VbrFrames = tag.Frames;
    _info.EncoderDelay = tag.EncoderDelay;
    _info.EncoderPadding = tag.EncoderPadding;
}

bool implDecoder::AppendBytes(const void* data, unsigned size)
{
    if (data == nullptr || size == 0) {
        return true;
    }
    // What was consumed goes first; what is left is at most a frame or a partial header.
    if (_inputHead > 0) {
        // Removing consumed bytes before each insertion keeps the buffer from growing with the
        // length of the stream. Pointers into _input become invalid here, so no frame may be in
        // use across this call.
        _input.erase(_input.begin(), _input.begin() + static_cast<std::ptrdiff_t>(_inputHead));
        _inputHead = 0;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    _input.insert(_input.end(), bytes, bytes + size);
    return true;
}

unsigned implDecoder::Append(const void* data, unsigned size)
{
    BusyMark busy(_busy);
    if (!busy) {
        return DecodeFailed;
    }
    // Growing the vector can throw; callers get DecodeFailed instead of an exception.
    try {
        return AppendBytes(data, size) ? DecodeOk : DecodeFailed;
    } catch (...) {
        return DecodeFailed;
    }
}

// Takes one step through the unread bytes, which may yield a frame, a tag, a stream start or a
// request for more. By the time Next returns a frame, _info already describes it. Without decode,
// a good frame is only passed over.
int implDecoder::ReadFrame(bool decode, Audio& audio)
{
    std::size_t used = 0;
    FrameReader::Frame frame;
    const int result = _reader.Next(_input.data() + _inputHead, _input.size() - _inputHead, used, frame);
    int mapped = result;
    if (result == LibTagFrame) {
        TakeTag();
    } else if (result == LibOk) {
        if (decode) {
            mapped = Synthesise(frame, audio);
        } else {
            // The library did not see this frame, so what it carries from frame to frame no longer
            // joins up with the next one.
            _handleStale = true;
        }
    }
    // The frame lies in _input until here.
    _inputHead += used;
    return mapped;
}

// Synthesises one complete frame. The sample pointer it gives out belongs to the library and holds
// only until the handle is used again, so Emit has to convert the samples before the next frame is
// read.
int implDecoder::Synthesise(const FrameReader::Frame& frame, Audio& audio)
{
    audio = Audio{};
    // The restart waits until a frame is really to be synthesised, so a run of skipped frames
    // costs one restart and not one each.
    if (_handleStale) {
        if (decode_reset_input_(_handle) != MPG123_OK) {
            return LibFailed;
        }
        _handleStale = false;
    }
    if (mpg123_feed(_handle, frame.Data, frame.Header->FrameBytes) != MPG123_OK) {
        // Lack of memory is a failure of the decoder; any other refusal is blamed on the frame,
        // and reading can go on after it.
        return mpg123_errcode(_handle) == MPG123_OUT_OF_MEM ? LibFailed : LibBadFrame;
    }
    // A new format comes before the audio of its frame.
    for (int call = 0; call < 3; ++call) {
        off_t number = 0;
        unsigned char* samples = nullptr;
        std::size_t bytes = 0;
        const int result = mpg123_decode_frame(_handle, &number, &samples, &bytes);
        if (result == MPG123_NEW_FORMAT) {
            continue;
        }
        if (result != MPG123_OK) {
            if (mpg123_errcode(_handle) == MPG123_OUT_OF_MEM) {
                return LibFailed;
            }
            break;
        }
        if (bytes == 0) {
            continue;
        }
        long rate = 0;
        int channels = 0;
        int encoding = 0;
        if (mpg123_getformat(_handle, &rate, &channels, &encoding) != MPG123_OK || channels < 1 ||
            channels > 2) {
            break;
        }
        // LibraryEncoding asks for 16-bit integer, 32-bit integer or 32-bit float, so whatever is
        // not 16-bit takes 4 bytes. With 16-bit stereo, 4608 bytes are 1152 frames.
        const std::size_t sampleBytes = encoding == MPG123_ENC_SIGNED_16 ? 2 : 4;
        audio.Samples = samples;
        audio.Channels = static_cast<unsigned>(channels);
        audio.Frames = bytes / (sampleBytes * audio.Channels);
        // mpg123_clip also resets the library's count, so this is the number for the current
        // frame; DecodeAny adds the frames up.
        const long clipped = mpg123_clip(_handle);
        audio.Clipped = clipped > 0 ? static_cast<unsigned>(clipped) : 0;
        return LibOk;
    }
    // The library took the frame but gave no audio for it: it drops what it holds, and the frame becomes
    // silence, so that every frame still gives its samples.
    _handleStale = true;
    audio.Frames = frame.Header->SamplesPerFrame;
    audio.Channels = frame.Header->Channels;
    return LibOk;
}

template <typename T, typename S> void implDecoder::ConvertAudio(const Audio& audio, bool two, T* dst)
{
    // S must be the type LibraryEncoding requested for T, since the library's bytes are read as S
    // without a check.
    Convert(reinterpret_cast<const S*>(audio.Samples), audio.Frames, audio.Channels, two, dst);
}

// Writes one frame behind the done samples already in the output. It relies on done being below
// room and on the pending buffer being empty, and DecodeAny sees to both.
template <typename T>
void implDecoder::Emit(const Audio& audio, bool two, T* out, std::size_t room, std::size_t& done)
{
    const unsigned channels = two ? 2 : audio.Channels;
    // Counted in samples of all output channels. The limit is what the pending buffer can hold in
    // type T: for double 18432 / 8 = 2304, a whole two-channel frame of 1152.
    const std::size_t total = std::min(audio.Frames * channels, kPendingBytes / sizeof(T));
    // Straight into the output when the frame fits, else through the pending buffer.
    const bool fits = total <= room - done;
    T* dst = fits ? out + done : reinterpret_cast<T*>(_pending.data());
    if (audio.Samples == nullptr) {
        std::fill(dst, dst + total, T{});
    } else {
        Audio cut = audio;
        // The limit is turned back into frames, because Convert works out its sample count from
        // frames and channels.
        cut.Frames = total / channels;
        if constexpr (std::is_same_v<T, short>) {
            ConvertAudio<T, short>(cut, two, dst);
        } else if constexpr (std::is_same_v<T, int>) {
            ConvertAudio<T, std::int32_t>(cut, two, dst);
        } else {
            ConvertAudio<T, float>(cut, two, dst);
        }
    }
    if (fits) {
        done += total;
        return;
    }
    // With a room of 3000 samples, 2304 done and a 16-bit frame of 2304, 696 samples fill the
    // output. The pending range then runs from byte 1392 to 4608. Now done equals room, so
    // DecodeAny returns before another frame could overwrite the rest.
    const std::size_t take = room - done;
    std::memcpy(out + done, dst, take * sizeof(T));
    done = room;
    _pendingBegin = take * sizeof(T);
    _pendingEnd = total * sizeof(T);
}

// Common body of the Decode and Decode2 overloads. It gives out leftover samples first, takes in
// the new bytes, then reads frames until the output is full or the input runs out. Capacity and
// written count samples for Decode and frames for Decode2, while all work inside is done in
// samples, with unit converting between them.
template <typename T>
unsigned implDecoder::DecodeAny(const void* data, unsigned size, T* out, unsigned capacity, unsigned& written,
                                unsigned* clipped, bool two)
{
    written = 0;
    if (clipped != nullptr) {
        *clipped = 0;
    }
    BusyMark busy(_busy);
    if (!busy) {
        return DecodeFailed;
    }
    const std::size_t unit = two ? 2 : 1;
    std::size_t done = 0;  // samples
    try {
        constexpr SampleType type = SampleTypeOf<T>();
        if (_type == SampleType::None) {
            // All library formats are switched off and only the wanted encoding is allowed, in
            // mono and stereo at every rate, so the library has no other encoding to choose when
            // the stream changes its rate or channels.
            mpg123_format_none(_handle);
            const long* rates = nullptr;
            std::size_t count = 0;
            mpg123_rates(&rates, &count);
            for (std::size_t i = 0; i < count; ++i) {
                if (mpg123_format(_handle, rates[i], MPG123_MONO | MPG123_STEREO, LibraryEncoding(type)) !=
                    MPG123_OK) {
                    return DecodeFailed;
                }
            }
            // The formats take effect with a fresh start of the library.
            _handleStale = true;
            // Recorded only after every rate was accepted; after a failure the next call sets the
            // formats up again.
            _type = type;
            _two = two;
        } else if (_type != type || _two != two) {
            // The library's formats and any pending bytes belong to the type first used, so
            // another type or channel handling needs a reset first. The new bytes are not taken in
            // that case.
            return DecodeFailed;
        }
        // Without an output pointer the room is 0, and the call only takes in bytes.
        const std::size_t room = out != nullptr ? static_cast<std::size_t>(capacity) * unit : 0;
        if (_pendingEnd > _pendingBegin) {
            // Only whole samples that fit are taken; what remains stays pending for the next call.
            const std::size_t take = std::min(room, (_pendingEnd - _pendingBegin) / sizeof(T));
            std::memcpy(out, _pending.data() + _pendingBegin, take * sizeof(T));
            _pendingBegin += take * sizeof(T);
            done = take;
        }
        // A full output ends the call without reading a frame, but the bytes are still kept, so
        // the caller need not pass them again.
        if (done == room) {
            written = static_cast<unsigned>(done / unit);
            return AppendBytes(data, size) ? DecodeOk : DecodeFailed;
        }
        // Only the pending output of this call is left in the buffer from here on.
        _pendingBegin = _pendingEnd = 0;
        if (!AppendBytes(data, size)) {
            return DecodeFailed;
        }
        // Tags and stream starts give no samples, so the loop simply goes on to the next step
        // after them.
        for (;;) {
            Audio audio;
            const int result = ReadFrame(true, audio);
            if (result == LibOk) {
                Emit(audio, two, out, room, done);
                if (clipped != nullptr) {
                    *clipped += audio.Clipped;
                }
                if (done == room) {
                    written = static_cast<unsigned>(done / unit);
                    return DecodeOk;
                }
            } else if (result == LibBadFrame || result == LibNeedMore) {
                written = static_cast<unsigned>(done / unit);
                // When the bytes run out after some samples were written, the answer is DecodeOk;
                // DecodeNeedMore is reported only when this call has nothing to give.
                return done > 0 ? DecodeOk : MapLibraryResult(result);
            } else if (result != LibStreamStart && result != LibTagFrame) {
                written = static_cast<unsigned>(done / unit);
                return DecodeFailed;
            }
        }
    } catch (...) {
        // Samples written before the exception still count.
        written = static_cast<unsigned>(done / unit);
        return DecodeFailed;
    }
}

// Passes over one step of the stream using the same queued bytes as Decode, so the two can be
// mixed. It neither sets nor checks the sample type, and pending samples stay where they are.
unsigned implDecoder::SkipFrame(const void* data, unsigned size)
{
    BusyMark busy(_busy);
    if (!busy) {
        return DecodeFailed;
    }
    try {
        if (!AppendBytes(data, size)) {
            return DecodeFailed;
        }
        Audio unused;
        return MapLibraryResult(ReadFrame(false, unused));
    } catch (...) {
        return DecodeFailed;
    }
}

// Reads a frame from the caller's memory without copying it into _input. The caller moves its own
// pointer on by used, because the decoder keeps none of the bytes.
inline unsigned implDecoder::SkipInPlace(const void* data, unsigned size, unsigned& used)
{
    // Bytes held would have to come first.
    if (_inputHead != _input.size()) {
        return DecodeFailed;
    }
    std::size_t consumed = 0;
    FrameReader::Frame frame;
    const int result = _reader.Next(static_cast<const std::uint8_t*>(data), size, consumed, frame);
    used = static_cast<unsigned>(consumed);
    if (result == LibOk) {
        _handleStale = true;
        return DecodeOk;
    }
    if (result == LibTagFrame) {
        TakeTag();
    }
    return MapLibraryResult(result);
}

unsigned implDecoder::SkipFrameInPlace(const void* data, unsigned size, unsigned& used)
{
    used = 0;
    // During a run the busy mark is already held, and taking it here again would always fail. The
    // run is checked first for that reason.
    if (_inPlaceRun.load(std::memory_order_relaxed)) {
        return SkipInPlace(data, size, used);
    }
    BusyMark busy(_busy);
    return busy ? SkipInPlace(data, size, used) : DecodeFailed;
}

bool implDecoder::BeginInPlaceRun()
{
    // The mark is taken once for the whole run and stays set until EndInPlaceRun. Until then
    // Append, Decode and SkipFrame fail, ResetDecoder does nothing, and a second BeginInPlaceRun
    // answers false.
    if (_busy.exchange(true, std::memory_order_acquire)) {
        return false;
    }
    _inPlaceRun.store(true, std::memory_order_relaxed);
    return true;
}

void implDecoder::EndInPlaceRun()
{
    if (_inPlaceRun.load(std::memory_order_relaxed)) {
        // The run flag is cleared while the mark is still held. The other way round, a run begun
        // by another thread right after the release could lose its flag. Without a run, nothing
        // happens and a mark held by another call is left alone.
        _inPlaceRun.store(false, std::memory_order_relaxed);
        _busy.store(false, std::memory_order_release);
    }
}

// Tells a caller inside a run which header word may repeat and how long such frames are, so that
// it can step over them itself and report them through SkipFrameInPlaceAfter. Outside a run, with
// bytes queued or without a repeatable header, the result is left as constructed.
Decoder::RepeatedFrames implDecoder::GetRepeatedFrames() const
{
    RepeatedFrames frames;
    const std::uint32_t word = _reader.RepeatableWord();
    if (!_inPlaceRun.load(std::memory_order_relaxed) || _inputHead != _input.size() || word == 0) {
        return frames;
    }
    const FrameHeader& header = _reader.Current();
    // The padding bit is removed so that padded and unpadded frames both match; it selects the
    // length instead, for example 417 bytes without padding and 418 with it.
    frames.Word = word & ~kHeaderPaddingBit;
    frames.Bytes[0] = header.FrameBytesWithPadding(0);
    frames.Bytes[1] = header.FrameBytesWithPadding(1);
    return frames;
}

unsigned implDecoder::SkipFrameInPlaceAfter(std::uint64_t passed, const void* data, unsigned size,
                                            unsigned& used)
{
    used = 0;
    // The conditions are the ones under which GetRepeatedFrames gives an answer; frames reported
    // at any other time are refused.
    if (passed != 0) {
        if (!_inPlaceRun.load(std::memory_order_relaxed) || _inputHead != _input.size() ||
            _reader.RepeatableWord() == 0) {
            return DecodeFailed;
        }
        // The passed frames lie before the data given here, so the reader has to account for them
        // before it reads on.
        _reader.PassFrames(passed);
        _handleStale = true;  // frames went by the library
    }
    return SkipFrameInPlace(data, size, used);
}

// Looks for count frames that follow one another without a gap, since a lone header pattern can
// occur by chance. On success offset is where the first of them begins. The search starts with a
// reset and leaves the decoder reset on every path past the busy check, so queued bytes and stream
// information are lost.
unsigned implDecoder::DetectFrame(const void* data, unsigned size, unsigned& offset, unsigned count)
{
    offset = 0;
    BusyMark busy(_busy);
    if (!busy) {
        return DecodeFailed;
    }
    try {
        Reset(false);
        if (data == nullptr || size == 0) {
            return DecodeNeedMore;
        }
        // One frame proves little, so a count of 0 or 1 means 3.
        if (count <= 1) {
            count = 3;
        }
        const auto finish = [this](unsigned code) {
            Reset(false);
            return code;
        };
        // The scans read the caller's bytes in place, from start for length.
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        std::size_t start = 0;
        std::size_t length = size;
        for (;;) {
            // After the reset the reader counts positions from 0 again, so firstPos is relative to
            // start.
            Reset(false);
            if (length == 0) {
                return DecodeNeedMore;
            }
            unsigned counted = 0;
            std::int64_t firstPos = 0;
            std::int64_t firstBytes = 0;
            std::int64_t countedBytes = 0;
            std::size_t read = 0;
            std::size_t restart = 0;
            while (restart == 0) {
                std::size_t used = 0;
                FrameReader::Frame frame;
                const int result = _reader.Next(bytes + start + read, length - read, used, frame);
                read += used;
                // Index of the last byte in the present range.
                const auto last = static_cast<std::int64_t>(length) - 1;
                switch (MapLibraryResult(result)) {
                case DecodeTagFrame:
                case DecodeNewStream:
                    break;
                case DecodeBadFrame:
                    // A nonzero restart ends the inner loop and moves the range on by that many
                    // bytes. It is at least 1, so the range shrinks each time and the search comes
                    // to an end.
                    restart = 1;
                    break;
                case DecodeOk:
                    // Without a sample rate, bit rate and length, the place of the next frame
                    // cannot be checked.
                    if (_info.SampleRate == 0 || _info.BitRate == 0 || _info.FrameBytes == 0) {
                        restart = 1;
                        break;
                    }
                    if (counted == 0) {
                        firstPos = _info.FramePos;
                        firstBytes = _info.FrameBytes;
                        countedBytes = firstBytes;
                        counted = 1;
                    } else if (_info.FramePos == firstPos + countedBytes) {
                        ++counted;
                        countedBytes += _info.FrameBytes;
                    } else if (firstPos < last) {
                        // The chain is broken, so its first frame was probably a false match, and
                        // the search resumes one byte after it.
                        restart = static_cast<std::size_t>(firstPos) + 1;
                        break;
                    } else {
                        return finish(DecodeNeedMore);
                    }
                    if (counted == count) {
                        offset = static_cast<unsigned>(start + static_cast<std::size_t>(firstPos));
                        return finish(DecodeOk);
                    }
                    break;
                case DecodeNeedMore:
                    // The chain is incomplete. With firstPos 100, 835 bytes counted and a first
                    // frame of 417, the limit is 1352: a range of 1200 bytes may just have been
                    // cut short and asks for more, while one of 2000 should have shown the next
                    // frame and is searched again from 101.
                    if (counted == 0 || last <= firstPos + countedBytes + firstBytes) {
                        return finish(DecodeNeedMore);
                    }
                    restart = static_cast<std::size_t>(firstPos) + 1;
                    break;
                default:
                    return finish(DecodeFailed);
                }
            }
            start += restart;
            length -= restart;
        }
    } catch (...) {
        Reset(false);
        return DecodeFailed;
    }
}

// Tells how many earlier frames hold the start of the current frame's audio. Layer III can place
// main data in preceding frames; for the other layers, or before any frame, the answer is 0.
unsigned implDecoder::AudioPrecedesFrames()
{
    if (!_reader.HasCurrent()) {
        return 0;
    }
    const FrameHeader& header = _reader.Current();
    const unsigned perFrame = header.MainDataBytes();
    if (header.Layer != 3 || perFrame == 0) {
        return 0;
    }
    const auto begin = static_cast<unsigned>(_reader.MainDataBegin());
    // Division rounded up: reaching back 511 bytes at 381 bytes a frame takes (511 + 380) / 381 =
    // 2 frames, and reaching back 0 bytes takes none.
    return (begin + perFrame - 1) / perFrame;
}

// Common part of ResetDecoder and DetectFrame, which both hold the busy mark when they call it.
// Queued bytes and pending samples are dropped in either case; only the stream information can be
// kept.
void implDecoder::Reset(bool keepStreamParameters)
{
    _input.clear();
    _inputHead = 0;
    if (keepStreamParameters) {
        // The stream the information describes, when it describes one.
        FrameHeader stream;
        stream.Version = _info.Version;
        stream.Layer = _info.Layer;
        stream.SampleRateIndex = static_cast<unsigned>(_info.SampleRateIndex);
        stream.Channels = static_cast<unsigned>(_info.Channels);
        // Each version owns three sample rate indices: 0 to 2 for version 1, 3 to 5 for version 2
        // and 6 to 8 for version 3. Index 4 therefore fits only version 2. Information that does
        // not agree with itself is not handed to the reader.
        const bool known = stream.Version >= 1 && stream.Version <= 3 && stream.Layer >= 1 &&
                           stream.Layer <= 3 && _info.SampleRateIndex >= 0 && _info.SampleRateIndex <= 8 &&
                           stream.SampleRateIndex / 3 + 1 == stream.Version &&
                           (stream.Channels == 1 || stream.Channels == 2);
        _reader.ResetMidStream(known ? &stream : nullptr);
    } else {
        _info = StreamInfo{};
        // The cleared information no longer matches any header word, so the next header has to
        // fill in every field.
        _infoWord = 0;
        _reader.Reset();
    }
    _firstFound = false;
    _handleStale = true;
    // The next decode call may choose another sample type and sets the library's formats up again.
    _type = SampleType::None;
    _two = false;
    _pendingBegin = _pendingEnd = 0;
}

void implDecoder::ResetDecoder(bool keepStreamParameters)
{
    BusyMark busy(_busy);
    // When another call or an in-place run holds the decoder, the reset is dropped silently, as
    // there is no result to report it.
    if (busy) {
        Reset(keepStreamParameters);
    }
}

}  // namespace MPEG
