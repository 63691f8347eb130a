// libFuzzer target: any bytes through the MPEG audio decoder: frame detection with every count, skipping
// frame by frame (the bytes stored, read in place, and repeated frames gone past by the caller), and decoding
// in chunks of varying size into every output type. Every loop must end and no output may pass the room it
// was given.
#include "codecs/mpeg/mpeg_decoder.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using fuzzsupport::Choices;

// Each answer other than "more input" consumes a frame or a tag, or is the one stream start after a
// reset, so a bounded number of calls must do.
std::size_t CallLimit(std::size_t size)
{
    return size + 16;
}

// A caller of a run that goes past the frames GetRepeatedFrames describes itself and tells the decoder at
// its next call: it must meet every frame and answer of a decoder that reads them all.
class RepeatingTwin
{
public:
    explicit RepeatingTwin(MPEG::Decoder& decoder) : _decoder(decoder) { Check(_decoder.BeginInPlaceRun()); }
    ~RepeatingTwin() { _decoder.EndInPlaceRun(); }

    // The next step over data[0, fed), where the reference answered `code` (and reports its frame).
    void Step(const std::uint8_t* data, std::size_t fed, unsigned code, const MPEG::StreamInfo& reference)
    {
        if (_repeat.Word != 0 && fed - _reach >= MPEG::kHeaderBytes) {
            const std::uint8_t* p = data + _reach;
            const std::uint32_t word = static_cast<std::uint32_t>(p[0]) << 24 |
                                       static_cast<std::uint32_t>(p[1]) << 16 |
                                       static_cast<std::uint32_t>(p[2]) << 8 | p[3];
            const unsigned bytes = _repeat.Bytes[(word & MPEG::kHeaderPaddingBit) != 0];
            if ((word & ~MPEG::kHeaderPaddingBit) == _repeat.Word && bytes <= fed - _reach) {
                Check(code == MPEG::DecodeOk && reference.FramePos == static_cast<std::int64_t>(_reach) &&
                      reference.FrameBytes == static_cast<std::int32_t>(bytes));
                _reach += bytes;
                return;
            }
        }
        unsigned used = 0;
        const unsigned answer = _decoder.SkipFrameInPlaceAfter(_reach - _stand, data + _reach,
                                                               static_cast<unsigned>(fed - _reach), used);
        Check(used <= fed - _reach);
        _reach += used;
        _stand = _reach;
        Check(answer == code);
        const MPEG::StreamInfo& mine = *_decoder.GetInfo();
        Check(code != MPEG::DecodeOk ||
              (mine.FramePos == reference.FramePos &&
               static_cast<std::int64_t>(_reach) == mine.FramePos + mine.FrameBytes));
        _repeat = _decoder.GetRepeatedFrames();
    }

private:
    MPEG::Decoder& _decoder;
    MPEG::Decoder::RepeatedFrames _repeat;
    std::size_t _stand = 0;  // consumed by the decoder
    std::size_t _reach = 0;  // and gone past since
};

// Skips frame by frame, and beside it the same bytes go through SkipFrameInPlace of `inPlace` (the bytes
// it leaves lead the next call): every answer and header the same, and each frame the last bytes consumed.
// `repeating` goes past repeated frames itself.
void Skip(MPEG::Decoder& decoder, MPEG::Decoder& inPlace, RepeatingTwin& repeating, const std::uint8_t* data,
          std::size_t size, Choices& choices)
{
    std::size_t calls = 0;
    std::size_t consumed = 0;
    for (std::size_t fed = 0; fed < size;) {
        const std::size_t n = std::min<std::size_t>(1 + choices.Below(1500), size - fed);
        unsigned code = decoder.SkipFrame(data + fed, static_cast<unsigned>(n));
        fed += n;
        for (;;) {
            unsigned used = 0;
            const unsigned twin =
                inPlace.SkipFrameInPlace(data + consumed, static_cast<unsigned>(fed - consumed), used);
            Check(used <= fed - consumed);
            consumed += used;
            Check(twin == code);
            const MPEG::StreamInfo& mine = *inPlace.GetInfo();
            Check(mine.FramePos == decoder.GetInfo()->FramePos &&
                  mine.FrameBytes == decoder.GetInfo()->FrameBytes);
            Check(code != MPEG::DecodeOk ||
                  static_cast<std::int64_t>(consumed) == mine.FramePos + mine.FrameBytes);
            repeating.Step(data, fed, code, *decoder.GetInfo());
            if (code == MPEG::DecodeNeedMore) {
                break;
            }
            Check(code >= MPEG::DecodeOk && code <= MPEG::DecodeNewStream);
            Check(++calls <= CallLimit(size));
            const MPEG::StreamInfo& info = *decoder.GetInfo();
            Check(info.FramePos >= 0 && info.FramePos < static_cast<std::int64_t>(size));
            Check(info.FrameBytes > 0 && info.FramePos + info.FrameBytes <= static_cast<std::int64_t>(size) ||
                  code == MPEG::DecodeNewStream);
            Check(decoder.AudioPrecedesFrames() <= 511);
            std::string text;
            MPEG::Info2String(info, text);
            code = decoder.SkipFrame(nullptr, 0);
        }
    }
}

// Decodes the bytes in chunks into room for `capacity` units; the values past the room must stay.
template <typename T>
void Decode(MPEG::Decoder& decoder, const std::uint8_t* data, std::size_t size, bool two, Choices& choices)
{
    const unsigned capacity = 1 + choices.Below(3000);
    const std::size_t room = static_cast<std::size_t>(capacity) * (two ? 2 : 1);
    constexpr std::size_t kGuard = 8;
    std::vector<T> out(room + kGuard, T(77));
    // At most one frame of 1152 two-channel samples comes from every 24 bytes (the shortest frame).
    const std::size_t limit = (size / 24 + 2) * 2304 / room + 2 * CallLimit(size);
    std::size_t calls = 0;
    std::size_t fed = 0;
    for (;;) {
        std::size_t n = std::min<std::size_t>(1 + choices.Below(2000), size - fed);
        const std::uint8_t* chunk = data + fed;
        fed += n;
        unsigned code = MPEG::DecodeOk;
        unsigned written = 0;
        for (;;) {
            Check(++calls <= limit);
            unsigned clipped = 0;
            if constexpr (std::is_floating_point_v<T>) {
                code = two ? decoder.Decode2(chunk, static_cast<unsigned>(n), out.data(), capacity, written)
                           : decoder.Decode(chunk, static_cast<unsigned>(n), out.data(), capacity, written);
            } else {
                code = two ? decoder.Decode2(chunk, static_cast<unsigned>(n), out.data(), capacity, written,
                                             clipped)
                           : decoder.Decode(chunk, static_cast<unsigned>(n), out.data(), capacity, written,
                                            clipped);
                // The clips of a frame count when it is decoded, also for its samples left pending.
                Check(clipped <= written * (two ? 2 : 1) + 2304);
            }
            Check(code <= MPEG::DecodeNewStream && written <= capacity);
            for (std::size_t i = room; i < out.size(); ++i) {
                Check(out[i] == T(77));
            }
            // The bytes are held after the first call. A full output leaves more to take without input.
            chunk = nullptr;
            n = 0;
            if (code != MPEG::DecodeOk || written < capacity) {
                break;
            }
            if (choices.Below(50) == 0) {
                decoder.ResetDecoder(choices.Below(2) == 0);
                break;
            }
        }
        if (code == MPEG::DecodeFailed || fed == size) {
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Choices choices(data, size);
    auto decoder = MPEG::Decoder::Create();
    Check(decoder != nullptr);

    for (unsigned count = 0; count <= 5; ++count) {
        unsigned offset = 0;
        const unsigned code = decoder->DetectFrame(data, static_cast<unsigned>(size), offset, count);
        Check(code == MPEG::DecodeOk || code == MPEG::DecodeNeedMore);
        Check(code != MPEG::DecodeOk || offset < size);
    }

    auto inPlace = MPEG::Decoder::Create();
    Check(inPlace != nullptr);
    // Through one run, or each call on its own.
    const bool run = choices.Below(2) == 0;
    Check(!run || inPlace->BeginInPlaceRun());
    {
        auto third = MPEG::Decoder::Create();
        Check(third != nullptr);
        RepeatingTwin repeating(*third);
        Skip(*decoder, *inPlace, repeating, data, size, choices);
    }
    inPlace->EndInPlaceRun();
    decoder->ResetDecoder(false);

    const bool two = choices.Below(2) == 0;
    switch (choices.Below(4)) {
    case 0:
        Decode<short>(*decoder, data, size, two, choices);
        break;
    case 1:
        Decode<int>(*decoder, data, size, two, choices);
        break;
    case 2:
        Decode<float>(*decoder, data, size, two, choices);
        break;
    default:
        Decode<double>(*decoder, data, size, two, choices);
        break;
    }
    return 0;
}
