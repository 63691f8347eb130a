#pragma once

#include "media/buffers/audio_buffer.h"
#include "media/codec/audio_format_g726.h"
#include "media/formats/audio_format.h"

#include <cstdint>
#include <memory>
#include <vector>

struct g726_state_s;

namespace g726 {

// The longest frame a set-up takes: 10 s at 8000 Hz. Stored settings are outside data, and every frame
// sizes buffers on the receive and send paths.
constexpr unsigned int MaxFrameSizeSamples = 80000;
// The most samples one Encode call codes: the library counts in int.
constexpr uint64_t MaxEncodeSamples = 0x7fffffff;

// One G.726 coder of the spandsp library (the one place that calls it) with the settings it was made
// for: bit rate, external coding and packing. The library keeps the predictor running from call to call;
// only Init and SetBitrate start it afresh. Used for either direction, by one thread at a time.
class CodecImplG7XX
{
public:
    CodecImplG7XX() = default;
    virtual ~CodecImplG7XX();
    CodecImplG7XX(const CodecImplG7XX&) = delete;
    CodecImplG7XX& operator=(const CodecImplG7XX&) = delete;

    // True for settings a coder can be made for: a frame that fills whole bytes and is no longer than
    // MaxFrameSizeSamples, a known packing and a sample coding other than Undefined.
    static bool AcceptsParameters(const media::G726AudioCodecParametersData& params);

    virtual void Cleanup();
    // Replaces the coder by one for the parameters; false, changing nothing, for parameters it refuses.
    virtual bool Init(const media::G726AudioCodecParametersData& params);
    // Bytes of one frame, or of that many samples; 0 without a coder or when they do not fill whole
    // bytes. Packing Undefined puts one code in each byte.
    virtual uint64_t EstimateEncodedLength() const;
    virtual uint64_t EstimateEncodedLength(uint64_t samples) const;
    // Bits per second; -1 without a coder.
    virtual int32_t GetCurrentBitrate() const;
    // Starts the coder afresh at the new rate with its coding and packing; the rate, or -1 without a
    // coder. A rate the library does not know (16000, 24000, 32000 and 40000 are the ones) leaves the
    // object without a coder.
    virtual int32_t SetBitrate(int32_t bitsPerSecond);
    // The whole codes that many payload bytes hold; 0 without a coder and for payloads too long for the
    // library's counts (over 256 MiB).
    virtual uint64_t GetNumEncodedSamples(uint64_t bytes) const;

    bool HasState() const { return _state != nullptr; }
    uint32_t GetFrameSize() const { return _frameSize; }

    // Codes count samples into out, which must hold EstimateEncodedLength(count) bytes; answers the bytes
    // written. The count must fill whole bytes: bits of a partial byte would stay behind in the coder
    // and open the next payload.
    uint64_t Encode(const int16_t* samples, uint64_t count, uint8_t* out);
    // Decodes the whole payload into samples, which must hold GetNumEncodedSamples(bytes); answers the
    // samples written. The bits of a trailing partial code are dropped, restarting the coder, so that
    // they cannot shift every later payload.
    uint64_t Decode(const uint8_t* data, uint64_t bytes, int16_t* samples);

private:
    // Bits one code takes in the payload.
    unsigned int _WireBits() const { return _packing == PackingType::Undefined ? 8u : _bitsPerCode; }
    // The library's numbers of our coding and packing.
    int _LibraryCoding() const;
    // Room for count G.711 bytes (the Ulaw and Alow codings), which the library reads and writes through
    // its 16-bit sample pointer.
    int16_t* _LawBytes(uint64_t count);

    g726_state_s* _state = nullptr;
    uint32_t _frameSize = 0;
    unsigned int _bitsPerCode = 0;
    EncodingType _encoding = EncodingType::Undefined;
    PackingType _packing = PackingType::Undefined;
    // Kept from call to call so that the steady state allocates nothing.
    std::vector<int16_t> _law;
};

// The G.726 parameters of a valid G726 format of 8000 Hz and one channel; null for any other format.
const media::G726AudioCodecParametersData* StreamParameters(const media::AudioFormat& format);
// True for a valid G726 format of 8000 Hz and one channel, whatever its parameters.
bool IsStreamFormat(const media::AudioFormat& format);
// The 16-bit, 8000 Hz, mono buffer through which other layouts reach the coder.
media::AudioBufferPtr AllocateWorkBuffer(uint32_t frames);

// The set-up both directions share: for a stream format, a new coder replaces the old one and the work
// buffer gets one frame; false, leaving a coder without state and no work buffer, for a format or
// parameters the codec cannot serve.
template <typename Impl>
bool SetupStream(const media::AudioFormat& format, std::unique_ptr<Impl>& impl, media::AudioBufferPtr& work)
{
    if (!IsStreamFormat(format)) {
        return false;
    }
    impl = std::make_unique<Impl>();
    work.reset();
    const auto* params = StreamParameters(format);
    if (params == nullptr || !CodecImplG7XX::AcceptsParameters(*params)) {
        return false;
    }
    work = AllocateWorkBuffer(params->GetFrameSizeSamples());
    return work && impl->Init(*params);
}

}  // namespace g726
