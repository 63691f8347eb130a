/*
 * Encode has Preprocess check the call and pick the samples to work on: the caller's float buffer,
 * or a float copy of other input. It then loops: Gather gates the next frames and decides how many
 * make one packet, Write lays them out as wire bytes, and ClearMask empties the channel mask for
 * the next round. The mask and its count carry Gather's choice over to Write, so that order must
 * hold. Gate levels run on from packet to packet. Setup has to succeed first, because it builds
 * the EncoderImpl that holds the limits, gates and mask.
 */
#include "codecs/compressed_pcm/compressed_pcm_encoder.h"

#include "codecs/compressed_pcm/compressed_pcm_packet.h"
#include "codecs/compressed_pcm/compressed_pcm_samples.h"
#include "dsp/analysis/noise_gate.h"
#include "media/buffers/aligned_memory_buffer.h"
#include "media/codec/audio_format_compressed_pcm.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace media {

const AudioCodecType AudioEncoderSyncCompressedPcm::supported_encoded_formats_compressed_pcm[2] = {
    AudioCodecType::PCM32Float, AudioCodecType::Undefined};

namespace {

// Fixed for every channel's gate: the level follows a transient at once and decays over ~29 ms.
constexpr double kGateAttackMs = 0.016927;
constexpr double kGateReleaseMs = 28.912;

// The frame count field of a silent packet is 16 bits wide.
constexpr uint64_t kMaxSilentFrames = 65535;

using FloatToWireFn = void (*)(uint8_t*, const uint8_t*, std::size_t);
using FloatToWireChannelsFn = void (*)(uint8_t*, const float*, std::size_t, unsigned, const uint8_t*,
                                       unsigned);

}  // namespace

// Keeps what a set-up fixes (limits, wire type, conversion functions) beside what changes during
// encoding (gates, mask). The mask and channel lists get their size in the constructor, so they
// are not reallocated for each packet.
class AudioEncoderSyncCompressedPcm::EncoderImpl
{
public:
    EncoderImpl(const AudioFormat& streamFormat, const CompressedPcmAudioCodecParameters& params,
                uint32_t frames);

    // Gates up to n frames of src (zeroing closed channels) while a packet of them passes the size test;
    // answers how many it took (0 when not even one fits).
    uint64_t Gather(float* src, uint64_t n);
    // Writes the packet of k gathered frames at out; answers its size.
    uint64_t Write(uint8_t* out, const float* src, uint64_t k);
    // The mask and presentCount describe the same set and must be emptied together: _Fits chooses
    // the layout from the count alone, while _encodeFrameCompressed walks the mask.
    void ClearMask()
    {
        mask.reset();
        presentCount = 0;
    }

    AudioFormat format;  // the stream's, with the wire type as codec type
    unsigned bits;
    unsigned sampleBytes;
    bool isFloat;
    unsigned channels;
    uint32_t frameLimit;
    uint32_t sizeLimit;
    // TOC, channel count and mask bytes: 10 channels give (10 + 7) / 8 + 2 = 4. It is initialised
    // from channels, so it must stay declared after it.
    unsigned maskedHeaderSize;
    std::vector<dsp::NoiseGateControl> gates;
    PcmPacketHeaderCompressed::ChannelMask mask;

private:
    // Size test of a packet of F frames with the mask as it stands.
    [[gnu::always_inline]] bool _Fits(uint64_t frames) const;
    uint64_t _encodeFrameCompressed(uint8_t* out, const float* src, uint64_t k);

    AudioCodecType _wireType;
    // The number of bits set in mask, kept up to date by Gather so that the size test need not
    // count bits for every frame.
    unsigned presentCount = 0;
    std::vector<uint8_t> _opened;   // channels that the frame being gated opened
    std::vector<uint8_t> _present;  // channels of a masked packet, ascending
    PcmPacketHeaderCompressed _header;
    FloatToWireFn _toWire = nullptr;
    FloatToWireChannelsFn _toWireChannels = nullptr;
};

AudioEncoderSyncCompressedPcm::EncoderImpl::EncoderImpl(const AudioFormat& streamFormat,
                                                        const CompressedPcmAudioCodecParameters& params,
                                                        uint32_t frames)
    : format(streamFormat), channels(streamFormat.GetNumberOfChannels()), frameLimit(frames),
      sizeLimit(params.MaxEncodedLength), maskedHeaderSize((channels + 7) / 8 + 2), gates(channels),
      mask(channels), _wireType(params.PcmCodecType), _opened(channels), _present(channels),
      _header(params.PcmCodecType, static_cast<unsigned char>(channels))
{
    format.SetCodecType(_wireType);
    const PcmFormatInfo& info = GetPcmFormatInfo(_wireType);
    bits = info.bitsPerSample;
    sampleBytes = info.bytesPerSample;
    isFloat = info.isFloat;
    // Binds the wire type once, so that writing a packet needs no switch. Write calls through both
    // pointers, so the wire type must be one of the four that have a PCM code.
    cpcm::VisitWireType(PcmCodeOfCodecType(_wireType), [this](auto tag) {
        using W = typename decltype(tag)::type;
        _toWire = &cpcm::ConvertRun<W, float>;
        _toWireChannels = &cpcm::FloatChannelsToWire<W>;
    });
}

// Prices the whole packet, because a newly opened channel adds samples to the earlier frames too.
// With stereo 16-bit and a limit of 1000, 300 frames of one channel count 3 + 600 + 1 = 604; if
// the second channel opens at frame 301, the count is 1 + 301 * 4 = 1205 and the frame is refused.
inline bool AudioEncoderSyncCompressedPcm::EncoderImpl::_Fits(uint64_t frames) const
{
    uint64_t size = 0;
    if (presentCount == channels) {
        // Counts 1 for a 2-byte header, which together with the strict comparison below lets a
        // native packet fill sizeLimit exactly. With a limit of 962 and stereo 16-bit, 240 frames
        // count 961 and pass, and the packet is 962 bytes.
        size = 1 + frames * channels * sampleBytes;
    } else if (presentCount == 0) {
        // A longer silence is split over several packets; a masked or native packet has no frame
        // count field and so no such bound.
        if (frames > kMaxSilentFrames) {
            return false;
        }
        size = PcmPacketHeaderSilent::kSize;
    } else {
        size = maskedHeaderSize + frames * presentCount * sampleBytes + 1;
    }
    return size < sizeLimit;
}

// The mask only grows while a packet is gathered: a channel that opens at any frame is sent for
// all k frames, and the frames where its gate was closed carry the zeros written here. Expects an
// empty mask at the start of a packet.
uint64_t AudioEncoderSyncCompressedPcm::EncoderImpl::Gather(float* src, uint64_t n)
{
    uint64_t k = 0;
    while (k < n) {
        float* frame = src + k * channels;
        unsigned opened = 0;
        // Every gate runs on every frame, whatever the mask holds.
        for (unsigned i = 0; i < channels; ++i) {
            if (gates[i].ProcessSample(frame[i])) {
                if (!mask.test(i)) {
                    mask.set(i);
                    _opened[opened++] = static_cast<uint8_t>(i);
                }
            } else {
                frame[i] = 0.0f;
            }
        }
        presentCount += opened;
        // Tested after the frame's channels have joined the mask, since they can change both the
        // layout and the price of the frames already taken.
        if (!_Fits(k + 1)) {
            // The frame starts the next packet and is gated again there.
            for (unsigned j = 0; j < opened; ++j) {
                // Only the channels this frame opened are taken back, so the mask again describes
                // exactly the k frames kept.
                mask.reset(_opened[j]);
            }
            presentCount -= opened;
            break;
        }
        ++k;
    }
    return k;
}

// Relies on the mask as Gather left it for the same src and k. The layout chosen here matches the
// one _Fits priced, which keeps the packet within sizeLimit.
uint64_t AudioEncoderSyncCompressedPcm::EncoderImpl::Write(uint8_t* out, const float* src, uint64_t k)
{
    if (presentCount == channels) {
        const unsigned header =
            PcmPacketHeaderNative(_wireType, static_cast<unsigned char>(channels)).WriteTo(out);
        // Behind a 2-byte header the samples may be misaligned for their type; ConvertRun takes
        // byte pointers and copes with that.
        _toWire(out + header, reinterpret_cast<const uint8_t*>(src), static_cast<std::size_t>(k * channels));
        return header + k * channels * sampleBytes;
    }
    if (presentCount == 0) {
        return PcmPacketHeaderSilent(_wireType, static_cast<unsigned char>(channels),
                                     static_cast<unsigned short>(k))
            .WriteTo(out);
    }
    return _encodeFrameCompressed(out, src, k);
}

uint64_t AudioEncoderSyncCompressedPcm::EncoderImpl::_encodeFrameCompressed(uint8_t* out, const float* src,
                                                                            uint64_t k)
{
    _header.SetChannelsMask(mask);
    const unsigned header = _header.WriteTo(out);
    unsigned count = 0;
    // find_next answers npos, the largest index value, when no bit is left, and that ends the
    // loop.
    for (std::size_t i = mask.find_first(); i < channels; i = mask.find_next(i)) {
        _present[count++] = static_cast<uint8_t>(i);
    }
    // The conversion divides by count, so it must not be 0; Write has already sent an empty mask
    // out as a silent packet. With 2 of 10 channels present, 480 frames of 16-bit make 4 + 480 * 2
    // * 2 = 1924 bytes.
    _toWireChannels(out + header, src, static_cast<std::size_t>(k), channels, _present.data(), count);
    return header + k * count * sampleBytes;
}

AudioEncoderSyncCompressedPcm::AudioEncoderSyncCompressedPcm() = default;

AudioEncoderSyncCompressedPcm::~AudioEncoderSyncCompressedPcm()
{
    OnEncodedData = nullptr;
}

void AudioEncoderSyncCompressedPcm::ClearProcessingState()
{
    ResetEncoderState();
    _convertedCopy.reset();
    _position = 0;
}

// Without _impl, Preprocess refuses, so Encode answers 0 until the next successful Setup.
void AudioEncoderSyncCompressedPcm::Cleanup()
{
    _impl.reset();
    _frameLength = 0;
    _convertedCopy.reset();
    _selectedInputType = AudioCodecType::Undefined;
    _position = 0;
}

bool AudioEncoderSyncCompressedPcm::Setup(const AudioFormat& format)
{
    if (!format.IsValidAudioFormat() || format.GetCodecType() != AudioCodecType::CompressedPCM) {
        return false;
    }
    const auto& attached = format.GetCodecSpecificParameters();
    const auto* params = attached ? static_cast<CompressedPcmAudioCodecParameters*>(*attached) : nullptr;
    if (params == nullptr || !params->IsValid(format)) {
        return false;
    }
    const unsigned int rate = format.GetSampleFrequency();
    // The frame limit is rate × FrameLengthMs in 32 bits; a product that wraps would give a wrong, short
    // limit.
    const uint64_t product = uint64_t(rate) * params->FrameLengthMs;
    // At 192000 Hz, 22369 ms still fits (4294848000), while 22370 ms gives 4295040000 and is
    // refused.
    if (product > std::numeric_limits<uint32_t>::max()) {
        return false;
    }

    Cleanup();
    _channels = format.GetNumberOfChannels();
    // Rounds down: 11025 Hz at 10 ms gives 110250 / 1000 = 110 frames. With a result of 0,
    // Preprocess refuses every call, as it divides by this value.
    _frameLength = static_cast<uint32_t>(product / 1000);
    _wireType = params->PcmCodecType;
    _impl = std::make_unique<EncoderImpl>(format, *params, _frameLength);

    dsp::NoiseGateControlPars gate;
    gate.sampleFreq = rate;
    gate.gateThresholdDB = params->NoiseGateParams.ThresholdDb;
    gate.gateMuteDelayMs = params->NoiseGateParams.DelayMs;
    gate.attackMs = kGateAttackMs;
    gate.releaseMs = kGateReleaseMs;
    for (auto& g : _impl->gates) {
        if (!g.Setup(gate)) {
            // Gates left at another set-up would decide with the wrong threshold: refuse all of it.
            Cleanup();
            return false;
        }
        g.Reset();
    }
    return true;
}

void AudioEncoderSyncCompressedPcm::ResetEncoderState()
{
    if (!_impl) {
        return;
    }
    _impl->ClearMask();
    for (auto& g : _impl->gates) {
        g.Reset();
    }
}

const AudioCodecType* AudioEncoderSyncCompressedPcm::GetSupportedSampleFormatList() const
{
    return supported_encoded_formats_compressed_pcm;
}

bool AudioEncoderSyncCompressedPcm::Preprocess(const std::shared_ptr<AlignedMemoryBuffer>& output,
                                               const AudioBuffer& input, const SampleCounter& position)
{
    if (!_impl || _frameLength == 0 || !output || position < 0) {
        return false;
    }
    const SampleCounter held = input.GetNumPcmSamples();
    if (held < position || held - position < SampleCounter(_frameLength)) {
        return false;
    }
    const SampleCounter available = held - position;
    const AudioCodecType type = input.GetAudioCodecType();
    if (type == AudioCodecType::PCM32Float) {
        // Encode reads _convertedCopy whenever there is one, so a copy left from an earlier call
        // must go or its old samples would be encoded.
        _convertedCopy.reset();
        _selectedInputType = type;
    } else {
        _selectedInputType = AudioCodecType::PCM32Float;
        const auto& inputFormat = input.GetAudioFormatPtr();
        // Calls with equally sized blocks of one format reuse the allocation; the samples
        // themselves are copied anew each time.
        const bool reusable = _convertedCopy && _convertedCopy->GetNumPcmSamples() == available &&
                              _convertedCopy->GetNumChannels() == inputFormat->GetNumberOfChannels() &&
                              _convertedCopy->GetSampleFrequency() == inputFormat->GetSampleFrequency();
        if (!reusable) {
            AudioFormat copyFormat(*inputFormat);
            copyFormat.SetCodecType(AudioCodecType::PCM32Float);
            _convertedCopy = AudioBuffer::Allocate(copyFormat, available);
            if (!_convertedCopy) {
                return false;
            }
        }
        if (_convertedCopy->CopyAudio(input, 0, position, 0) != available) {
            _convertedCopy.reset();
            return false;
        }
    }
    // Every packet is written at the start, so one packet's room would do; callers size it the same way.
    const uint64_t bytes = uint64_t(available / _frameLength) * _impl->sizeLimit;
    // With 1000 frames available and 480 to a packet, this asks for 2 * sizeLimit bytes. The
    // quotient is at least 1, because fewer frames than one packet were refused above.
    return output->GetMemorySize() >= bytes ||
           output->SetMemorySize(static_cast<unsigned long>(bytes), false);
}

SampleCounter AudioEncoderSyncCompressedPcm::Encode(const std::shared_ptr<AlignedMemoryBuffer>& output,
                                                    const AudioBuffer& input, const SampleCounter& position)
{
    if (!Preprocess(output, input, position)) {
        return 0;
    }
    output->SetDataSize(0);
    uint8_t* out = output->GetMemoryPtr();
    const SampleCounter end = input.GetNumPcmSamples();
    const unsigned channels = _impl->channels;
    SampleCounter encoded = 0;
    for (_position = position; _position < end && out != nullptr;) {
        const AudioBuffer& source = _convertedCopy ? *_convertedCopy : input;
        // The copy begins at position, the caller's buffer at frame 0. With position 960 and
        // _position 1440, the next frame is 480 in the copy but 1440 in the input.
        const SampleCounter at = _convertedCopy ? _position - position : _position;
        const SampleCounter left = end - _position;
        if (!source.IsValidAudioBuffer() || source.GetAudioCodecType() != AudioCodecType::PCM32Float ||
            source.GetNumChannels() != channels || source.GetNumPcmSamples() - at < left) {
            break;
        }
        float* src =
            reinterpret_cast<float*>(source.GetMemoryPtr()) + static_cast<std::size_t>(at) * channels;
        // The last packet may be shorter: 1000 frames with a limit of 480 go out as 480, 480 and
        // 40, if the size test cuts none of them.
        const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(left), _impl->frameLimit);
        const uint64_t k = _impl->Gather(src, n);
        if (k == 0) {
            // Not even one frame fits a packet: stop rather than spin on the audio thread.
            break;
        }
        const uint64_t size = _impl->Write(out, src, k);
        // Has to follow Write, which reads the mask, and precede the next Gather, which would
        // otherwise send this packet's channels again. The gates are left alone.
        _impl->ClearMask();
        encoded += static_cast<SampleCounter>(k);
        if (OnEncodedData) {
            OnEncodedData(out, size, static_cast<SampleCounter>(k));
        }
        _position += static_cast<SampleCounter>(k);
    }
    return encoded;
}

uint64_t AudioEncoderSyncCompressedPcm::EstimateEncodedLength() const
{
    if (!_impl) {
        return 0;
    }
    // 480 frames of stereo 16-bit give 2 + 1920 = 1922 bytes; with a limit of 1400 the answer is
    // 1400.
    const uint64_t native = 2 + uint64_t(_frameLength) * _impl->channels * _impl->sampleBytes;
    return std::min<uint64_t>(native, _impl->sizeLimit);
}

}  // namespace media
