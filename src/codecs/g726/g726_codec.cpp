/*
 * Wraps the spandsp G.726 coder and checks formats and settings before they reach it. Init creates
 * the library state, and Encode, Decode and the size calculations answer 0 until it exists. Linear
 * samples go straight to the library, while the Ulaw and Alow codings pass through the scratch
 * buffer _law as G.711 bytes, so callers see 16-bit linear samples either way. The predictor in
 * the state runs on from call to call, which makes the order of payloads matter.
 */
#include "codecs/g726/g726_codec.h"

#include <climits>
#include <cstdint>

// Last: telephony.h defines lrint as a macro in C++. g711.h needs bit_operations.h before it.
#include <spandsp/telephony.h>

#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
#include <spandsp/g726.h>

namespace g726 {

namespace {

// The library counts in int: payloads beyond this are refused so that no count can overflow it.
constexpr uint64_t MaxPayloadBytes = INT_MAX / 8;

// G.726 codes 8000 samples a second, so the rate fixes the code width: 16000 gives 2 bits, 40000
// gives 5. The 0 for other rates is what AcceptsParameters and SetBitrate test for.
unsigned int BitsPerCode(int32_t bitsPerSecond)
{
    switch (bitsPerSecond) {
    case 16000:
    case 24000:
    case 32000:
    case 40000:
        return static_cast<unsigned int>(bitsPerSecond / 8000);
    default:
        return 0;
    }
}

int LibraryPacking(PackingType packing)
{
    switch (packing) {
    case PackingType::Left:
        return G726_PACKING_LEFT;
    case PackingType::Right:
        return G726_PACKING_RIGHT;
    default:
        return G726_PACKING_NONE;
    }
}

}  // namespace

bool IsStreamFormat(const media::AudioFormat& format)
{
    return format.IsValidAudioFormat() && format.GetCodecType() == media::AudioCodecType::G726 &&
           format.GetSampleFrequency() == 8000 && format.GetNumberOfChannels() == 1;
}

const media::G726AudioCodecParametersData* StreamParameters(const media::AudioFormat& format)
{
    const auto& params = format.GetCodecSpecificParameters();
    if (!IsStreamFormat(format) || !params) {
        return nullptr;
    }
    // IsStreamFormat has confirmed the G726 codec type by now, which is what this unchecked cast
    // relies on.
    return static_cast<media::G726AudioCodecParameters*>(*params);
}

media::AudioBufferPtr AllocateWorkBuffer(uint32_t frames)
{
    return media::AudioBuffer::Allocate(media::AudioFormat(media::AudioCodecType::PCM16Fixed, 8000, 1),
                                        media::SampleCounter(frames));
}

CodecImplG7XX::~CodecImplG7XX()
{
    // Inside a destructor this runs the Cleanup of this class, even where a derived class
    // overrides it.
    Cleanup();
}

bool CodecImplG7XX::AcceptsParameters(const media::G726AudioCodecParametersData& params)
{
    const auto packing = params.GetPacking();
    const auto encoding = params.GetEncoding();
    return params.IsValidFrameSize(params.GetFrameSizeSamples()) &&
           params.GetFrameSizeSamples() <= MaxFrameSizeSamples &&
           BitsPerCode(static_cast<int32_t>(params.GetBitrate())) != 0 &&
           (packing == PackingType::Undefined || packing == PackingType::Left ||
            packing == PackingType::Right) &&
           (encoding == EncodingType::Linear || encoding == EncodingType::Ulaw ||
            encoding == EncodingType::Alow);
}

void CodecImplG7XX::Cleanup()
{
    // Clearing the pointer makes a second call harmless and is how the other methods learn that
    // there is no coder.
    if (_state != nullptr) {
        g726_free(_state);
        _state = nullptr;
    }
}

int CodecImplG7XX::_LibraryCoding() const
{
    switch (_encoding) {
    case EncodingType::Ulaw:
        return G726_ENCODING_ULAW;
    case EncodingType::Alow:
        return G726_ENCODING_ALAW;
    // Undefined would land here as well, but AcceptsParameters keeps it from getting into a coder.
    default:
        return G726_ENCODING_LINEAR;
    }
}

bool CodecImplG7XX::Init(const media::G726AudioCodecParametersData& params)
{
    if (!AcceptsParameters(params)) {
        return false;
    }
    _frameSize = params.GetFrameSizeSamples();
    _bitsPerCode = BitsPerCode(static_cast<int32_t>(params.GetBitrate()));
    _encoding = params.GetEncoding();
    _packing = params.GetPacking();
    // The members are set first because _LibraryCoding reads _encoding. A null first argument
    // makes the library allocate a new state; the old one is freed only afterwards. If the
    // allocation fails, the object ends up without a coder.
    g726_state_t* state =
        g726_init(nullptr, static_cast<int>(params.GetBitrate()), _LibraryCoding(), LibraryPacking(_packing));
    Cleanup();
    _state = state;
    return _state != nullptr;
}

uint64_t CodecImplG7XX::EstimateEncodedLength() const
{
    return EstimateEncodedLength(_frameSize);
}

uint64_t CodecImplG7XX::EstimateEncodedLength(uint64_t samples) const
{
    // A code takes at most 8 bits in the payload, so this bound keeps the product below from
    // overflowing.
    if (_state == nullptr || samples > UINT64_MAX / 8) {
        return 0;
    }
    const uint64_t bits = samples * _WireBits();
    // At 32000 bit/s packed, 160 samples take 640 bits, or 80 bytes. At 40000, 4 samples take 20
    // bits, which is no whole number of bytes, so the answer is 0.
    return bits % 8 == 0 ? bits / 8 : 0;
}

int32_t CodecImplG7XX::GetCurrentBitrate() const
{
    // Worked out from the code width, not from _WireBits, so unpacked codes of one byte each still
    // report the coder's nominal rate.
    return _state != nullptr ? static_cast<int32_t>(_bitsPerCode * 8000) : -1;
}

int32_t CodecImplG7XX::SetBitrate(int32_t bitsPerSecond)
{
    if (_state == nullptr) {
        return -1;
    }
    const unsigned int bits = BitsPerCode(bitsPerSecond);
    // Passing the existing state restarts it in place, so the predictor's history is lost even if
    // the rate stays the same.
    if (bits == 0 ||
        g726_init(_state, bitsPerSecond, _LibraryCoding(), LibraryPacking(_packing)) == nullptr) {
        Cleanup();
        return -1;
    }
    _bitsPerCode = bits;
    return bitsPerSecond;
}

uint64_t CodecImplG7XX::GetNumEncodedSamples(uint64_t bytes) const
{
    if (_state == nullptr || bytes > MaxPayloadBytes) {
        return 0;
    }
    // Rounds down to whole codes: 7 bytes of 5-bit codes are 56 bits, which hold 11 codes with 1
    // bit over.
    return bytes * 8 / _WireBits();
}

int16_t* CodecImplG7XX::_LawBytes(uint64_t count)
{
    // Two G.711 bytes fit in one 16-bit word, rounded up: 161 bytes need 81 words. The buffer only
    // grows, and growing may move it, so a pointer from an earlier call must not be kept.
    const std::size_t words = static_cast<std::size_t>((count + 1) / 2);
    if (_law.size() < words) {
        _law.resize(words);
    }
    return _law.data();
}

uint64_t CodecImplG7XX::Encode(const int16_t* samples, uint64_t count, uint8_t* out)
{
    // The count limit also makes the cast to int below lossless. With 3-bit codes, 8 samples fill
    // 3 bytes and pass, while 4 samples make 12 bits and are refused.
    if (_state == nullptr || samples == nullptr || out == nullptr || count > MaxEncodeSamples ||
        (count * _WireBits()) % 8 != 0) {
        return 0;
    }
    const int n = static_cast<int>(count);
    int bytes = 0;
    if (_encoding == EncodingType::Linear) {
        bytes = g726_encode(_state, out, samples, n);
    } else {
        int16_t* law = _LawBytes(count);
        auto* lawBytes = reinterpret_cast<uint8_t*>(law);
        if (_encoding == EncodingType::Ulaw) {
            for (int i = 0; i < n; ++i) {
                lawBytes[i] = linear_to_ulaw(samples[i]);
            }
        } else {
            for (int i = 0; i < n; ++i) {
                lawBytes[i] = linear_to_alaw(samples[i]);
            }
        }
        bytes = g726_encode(_state, out, law, n);
    }
    return bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
}

uint64_t CodecImplG7XX::Decode(const uint8_t* data, uint64_t bytes, int16_t* samples)
{
    if (_state == nullptr || data == nullptr || samples == nullptr || bytes == 0 || bytes > MaxPayloadBytes) {
        return 0;
    }
    const int length = static_cast<int>(bytes);
    int decoded = 0;
    if (_encoding == EncodingType::Linear) {
        decoded = g726_decode(_state, samples, data, length);
    } else {
        // Sized by the same whole-code count that callers use for samples, so both buffers have
        // room for what the library decodes.
        int16_t* law = _LawBytes(GetNumEncodedSamples(bytes));
        decoded = g726_decode(_state, law, data, length);
        const auto* lawBytes = reinterpret_cast<const uint8_t*>(law);
        if (_encoding == EncodingType::Ulaw) {
            for (int i = 0; i < decoded; ++i) {
                samples[i] = ulaw_to_linear(lawBytes[i]);
            }
        } else {
            for (int i = 0; i < decoded; ++i) {
                samples[i] = alaw_to_linear(lawBytes[i]);
            }
        }
    }
    // Must follow the decoding, as it discards the state. For 7 bytes of 5-bit codes, 56 % 5 = 1
    // bit is left over and the coder restarts, predictor included. With Undefined packing a code
    // takes 8 bits, so nothing is ever left over.
    if ((bytes * 8) % _WireBits() != 0) {
        g726_init(_state, static_cast<int>(_bitsPerCode * 8000), _LibraryCoding(), LibraryPacking(_packing));
    }
    return decoded > 0 ? static_cast<uint64_t>(decoded) : 0;
}

}  // namespace g726
