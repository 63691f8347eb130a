/*
 * Turns packets, one per call, into PCM frames written to an output buffer from a given start
 * frame on. Setup checks the format and creates the DecoderImpl, without which Decode yields no
 * frames. Decode runs Preprocess, then DecoderImpl::Decode picks a handler from the packet's first
 * byte: silence, samples for every channel, or samples for the channels set in a bit mask. Each
 * handler checks the packet before it grows the output, then writes and answers the frame count, 0
 * meaning refused. GetNumEncodedSamples and GetNumEncodedChannels answer from the packet's size
 * and leading bytes without decoding any sample.
 */
#include "codecs/compressed_pcm_decoder.h"

#include "codecs/compressed_pcm_packet.h"
#include "codecs/compressed_pcm_samples.h"
#include "dsp/zero_samples.h"
#include "media/aligned_memory_buffer.h"
#include "media/audio_buffer.h"
#include "media/audio_format_compressed_pcm.h"

#include <bit>
#include <limits>

namespace media {

// Handed out as a bare pointer without a length, so Undefined has to stay the last entry to mark
// the end.
const AudioCodecType supported_decoded_formats_compressed_pcm[3] = {
    AudioCodecType::PCM32Float, AudioCodecType::PCM16Fixed, AudioCodecType::Undefined};

namespace {

// The output's PCM layout, read once per packet.
struct OutputLayout
{
    unsigned bits = 0;
    bool isFloat = false;
    bool isPlanar = false;
    unsigned channels = 0;
};

// False means the output cannot be written to. The fields may already be filled in by then,
// because the channel count and sample format are judged last, so a caller must not use the layout
// after a false.
bool GetOutputLayout(const AudioBuffer& output, OutputLayout& layout)
{
    if (!output.IsValidAudioBuffer() || !output.IsPcmAudioBuffer()) {
        return false;
    }
    const PcmFormatInfo& info = GetPcmFormatInfo(output.GetAudioCodecType());
    layout.bits = info.bitsPerSample;
    layout.isFloat = info.isFloat;
    layout.isPlanar = info.isPlanar;
    layout.channels = output.GetNumChannels();
    return layout.channels != 0 && dsp::IsSupportedSampleFormat(layout.bits, layout.isFloat);
}

// Makes the output hold at least start + frames frames (planes moved as needed); never shrinks it.
bool GrowOutput(AudioBuffer& output, SampleCounter start, uint64_t frames)
{
    // Compares with the room left above start instead of adding first, so the sum below cannot
    // overflow. This relies on start not being negative, which Preprocess has ensured.
    if (frames > static_cast<uint64_t>(std::numeric_limits<SampleCounter>::max() - start)) {
        return false;
    }
    const SampleCounter end = start + static_cast<SampleCounter>(frames);
    return output.GetNumPcmSamples() >= end || output.SetPcmSampleSize(end, false);
}

}  // namespace

// Exists only after a Setup that got as far as valid parameters, so the outer class tests the
// pointer to learn whether it is set up. Decoding changes no member: nothing is carried from one
// packet to the next, and a refused packet has no effect on how later ones are read.
class AudioDecoderSyncCompressedPcm::DecoderImpl
{
public:
    DecoderImpl(unsigned int rate, uint64_t samplesPerFrame)
        : sampleRate(rate), samplesPerFrame(samplesPerFrame)
    {}

    uint64_t Decode(const uint8_t* p, uint64_t size, AudioBuffer& output, SampleCounter start) const;

    uint32_t sampleRate;
    // Frames in one packet of the configured length, kept in 64 bits and narrowed only in
    // GetNumSamplesPerFrame. Decoding does not consult it: each packet's frame count comes from
    // the packet itself.
    uint64_t samplesPerFrame;

private:
    static uint64_t _decodeSilent(const uint8_t* p, uint64_t size, AudioBuffer& output, SampleCounter start,
                                  const OutputLayout& out);
    static uint64_t _decodeNative(const uint8_t* p, uint64_t size, AudioBuffer& output, SampleCounter start,
                                  const OutputLayout& out);
    static uint64_t _decodeCompressed(const uint8_t* p, uint64_t size, AudioBuffer& output,
                                      SampleCounter start, const OutputLayout& out);
};

uint64_t AudioDecoderSyncCompressedPcm::DecoderImpl::Decode(const uint8_t* p, uint64_t size,
                                                            AudioBuffer& output, SampleCounter start) const
{
    OutputLayout out;
    // Two bytes are the least that the handlers may rely on: the kind and PCM code in p[0] and the
    // channel count in p[1]. Anything further needs its own size test in the handler.
    if (p == nullptr || size < 2 || !GetOutputLayout(output, out)) {
        return 0;
    }
    switch (PcmCompressedTOC(p[0]).GetKind()) {
    case PcmPacketKind::Silent:
        return _decodeSilent(p, size, output, start, out);
    case PcmPacketKind::Native:
        return _decodeNative(p, size, output, start, out);
    case PcmPacketKind::Masked:
        return _decodeCompressed(p, size, output, start, out);
    case PcmPacketKind::Invalid:
        break;
    }
    return 0;
}

uint64_t AudioDecoderSyncCompressedPcm::DecoderImpl::_decodeSilent(const uint8_t* p, uint64_t size,
                                                                   AudioBuffer& output, SampleCounter start,
                                                                   const OutputLayout& out)
{
    // The exact size test comes first because the frame count is read from p[2] and p[3]. The
    // packet's channel count only has to be nonzero: the silence is written across the output's
    // own channels, so the two counts are not compared.
    if (size != PcmPacketHeaderSilent::kSize || p[1] == 0 ||
        PcmCodeSampleBytes(PcmCompressedTOC(p[0]).GetPcmCode()) == 0 || out.isPlanar) {
        return 0;
    }
    // The frame count is big-endian, unlike the samples of other packets: bytes 0x03 0xC0 give 3 *
    // 256 + 192 = 960 frames.
    const uint64_t frames = uint64_t(p[2]) << 8 | p[3];
    if (frames == 0 || !GrowOutput(output, start, frames)) {
        return 0;
    }
    // The total passed here is read after GrowOutput, so it already covers start + frames.
    const bool ok = dsp::ZeroInterleavedSamplesWithOffset(
        output.GetMemoryPtr(), out.bits, out.isFloat, static_cast<unsigned long>(start),
        static_cast<unsigned long>(frames), static_cast<unsigned long>(output.GetNumPcmSamples()),
        out.channels);
    return ok ? frames : 0;
}

uint64_t AudioDecoderSyncCompressedPcm::DecoderImpl::_decodeNative(const uint8_t* p, uint64_t size,
                                                                   AudioBuffer& output, SampleCounter start,
                                                                   const OutputLayout& out)
{
    const unsigned channels = p[1];
    const unsigned code = PcmCompressedTOC(p[0]).GetPcmCode();
    const unsigned sampleBytes = PcmCodeSampleBytes(code);
    // No channel mapping is done, so the counts must agree. The tests for zero also protect the
    // division below.
    if (channels == 0 || channels != out.channels || sampleBytes == 0) {
        return 0;
    }
    // Rounds down, so bytes of an incomplete last frame are ignored. With 2 channels of 2-byte
    // samples, a 645-byte packet has 643 sample bytes, which gives 643 / 4 = 160 frames and leaves
    // 3 bytes unread.
    const uint64_t frames = (size - 2) / (uint64_t(channels) * sampleBytes);
    if (frames == 0 || !GrowOutput(output, start, frames)) {
        return 0;
    }
    const uint8_t* samples = p + 2;
    // The pointer and the plane stride must be fetched after GrowOutput, since growing the buffer
    // can change both. A stride taken earlier would put every plane but the first in the wrong
    // place.
    unsigned char* memory = output.GetMemoryPtr();
    const std::size_t planeStride = static_cast<std::size_t>(output.GetNumPcmSamples());
    const auto offset = static_cast<std::size_t>(start);
    // Two nested visits turn the run-time output format and PCM code into the types D and W, so
    // that the sample loops are compiled for each pair and do not branch on the format per sample.
    const bool ok = dsp::VisitSampleType(out.bits, out.isFloat, false, [&](auto outTag) {
        using D = typename decltype(outTag)::type;
        D* dst = reinterpret_cast<D*>(memory);
        return cpcm::VisitWireType(code, [&](auto wireTag) {
            using W = typename decltype(wireTag)::type;
            if (out.isPlanar) {
                cpcm::WireToPlanes<D, W>(dst, planeStride, offset, samples, frames, channels);
            } else {
                // In interleaved memory a frame takes one sample of each channel, so both the
                // offset and the count are multiplied by channels. WireToPlanes takes them in
                // frames.
                cpcm::WireToSamples<D, W>(dst + offset * channels, samples, frames * channels);
            }
        });
    });
    return ok ? frames : 0;
}

uint64_t AudioDecoderSyncCompressedPcm::DecoderImpl::_decodeCompressed(const uint8_t* p, uint64_t size,
                                                                       AudioBuffer& output,
                                                                       SampleCounter start,
                                                                       const OutputLayout& out)
{
    if (size <= 2) {
        return 0;
    }
    const unsigned channels = p[1];
    // One bit per channel, rounded up to whole bytes: 8 channels need 1 byte, 10 need 2. The size
    // test below must pass before the mask is read.
    const unsigned maskBytes = (channels + 7) / 8;
    if (channels == 0 || size < 2u + maskBytes) {
        return 0;
    }
    const uint8_t* mask = p + 2;
    unsigned present = 0;
    for (unsigned j = 0; j < maskBytes; ++j) {
        present += static_cast<unsigned>(std::popcount(mask[j]));
    }
    const unsigned code = PcmCompressedTOC(p[0]).GetPcmCode();
    const unsigned sampleBytes = PcmCodeSampleBytes(code);
    if (sampleBytes == 0 || present == 0) {
        return 0;
    }
    // Only channels with a set bit have samples in the packet. With 10 channels and mask bytes
    // 0x05 0x02, channels 0, 2 and 9 are present; 12 bytes of 2-byte samples then make 12 / (3 *
    // 2) = 2 frames.
    const uint64_t frames = (size - 2 - maskBytes) / (uint64_t(present) * sampleBytes);
    // GrowOutput stands last because it changes the output: a packet that fails an earlier test
    // must not enlarge it.
    if (channels != out.channels || out.isPlanar || frames == 0 || !GrowOutput(output, start, frames)) {
        return 0;
    }
    // Set bits from C on count in the frame size, but their samples are skipped; they rank after every
    // channel below C, so the slots of the channels kept are all below C.
    uint8_t target[256];
    // Paired with target by index: target holds the output channel, slot the position of its
    // sample within a packet frame. The channel count comes from one byte, so at most 255 entries
    // are filled and each value fits in 8 bits.
    uint8_t slot[256];
    unsigned listed = 0;
    unsigned rank = 0;
    // Channels are numbered from the lowest bit of the first mask byte. Mask bytes 0x05 0x02 with
    // 10 channels give targets 0, 2, 9 and slots 0, 1, 2.
    for (unsigned i = 0; i < channels; ++i) {
        if (mask[i / 8] & (1u << (i % 8))) {
            target[listed] = static_cast<uint8_t>(i);
            slot[listed] = static_cast<uint8_t>(rank++);
            ++listed;
        }
    }
    const uint8_t* samples = mask + maskBytes;
    unsigned char* memory = output.GetMemoryPtr();
    const auto offset = static_cast<std::size_t>(start);
    const bool ok = dsp::VisitSampleType(out.bits, out.isFloat, false, [&](auto outTag) {
        using D = typename decltype(outTag)::type;
        D* dst = reinterpret_cast<D*>(memory) + offset * channels;
        return cpcm::VisitWireType(code, [&](auto wireTag) {
            using W = typename decltype(wireTag)::type;
            // The packet frame is present samples wide, not listed: the step from frame to frame
            // must also pass over samples that are skipped. Channels without a set bit come out
            // silent.
            cpcm::WireSlotsToInterleaved<D, W>(dst, samples, frames, channels, present, target, slot, listed);
        });
    });
    return ok ? frames : 0;
}

AudioDecoderSyncCompressedPcm::AudioDecoderSyncCompressedPcm() = default;

AudioDecoderSyncCompressedPcm::~AudioDecoderSyncCompressedPcm() = default;

bool AudioDecoderSyncCompressedPcm::Setup(const AudioFormat& format)
{
    if (!format.IsValidAudioFormat() || format.GetCodecType() != AudioCodecType::CompressedPCM) {
        return false;
    }
    _format = format;
    const auto& attached = _format.GetCodecSpecificParameters();
    // The cast is unchecked and rests on the codec type test above.
    const auto* params = attached ? static_cast<CompressedPcmAudioCodecParameters*>(*attached) : nullptr;
    if (params == nullptr || !params->IsValid(_format)) {
        return false;
    }
    const unsigned int rate = _format.GetSampleFrequency();
    // In 64 bits: a long frame length must not wrap round to a short one.
    _impl = std::make_unique<DecoderImpl>(rate, uint64_t(rate) * params->FrameLengthMs / 1000);
    return true;
}

const AudioCodecType* AudioDecoderSyncCompressedPcm::GetSupportedSampleFormatList() const
{
    return supported_decoded_formats_compressed_pcm;
}

// Works without Setup and is stricter than Decode about leftover bytes. For a native packet with 2
// channels of 2-byte samples, 9 sample bytes give 0 here, while Decode would take 2 frames from
// them; 10 sample bytes pass both remainder tests and give 10 / 4 = 2.
uint64_t AudioDecoderSyncCompressedPcm::GetNumEncodedSamples(const uint8_t* data, uint64_t size) const
{
    if (data == nullptr || size == 0) {
        return 0;
    }
    const PcmCompressedTOC toc(data[0]);
    const unsigned sampleBytes = PcmCodeSampleBytes(toc.GetPcmCode());
    switch (toc.GetKind()) {
    case PcmPacketKind::Native: {
        if (size <= 2 || data[1] == 0 || sampleBytes == 0) {
            return 0;
        }
        const uint64_t rest = size - 2;
        // Channel count and sample width are tested apart, as peers expect.
        if (rest % data[1] != 0 || rest % sampleBytes != 0) {
            return 0;
        }
        return rest / (uint64_t(data[1]) * sampleBytes);
    }
    case PcmPacketKind::Silent:
        return size >= PcmPacketHeaderSilent::kSize ? (uint64_t(data[2]) << 8 | data[3]) : 0;
    case PcmPacketKind::Masked: {
        if (size < 2) {
            return 0;
        }
        const unsigned maskBytes = (data[1] + 7u) / 8u;
        // Keeps the mask loop inside the packet and the subtraction for rest from wrapping below
        // zero.
        if (size < 2u + maskBytes) {
            return 0;
        }
        unsigned present = 0;
        for (unsigned j = 0; j < maskBytes; ++j) {
            present += static_cast<unsigned>(std::popcount(data[2 + j]));
        }
        const uint64_t rest = size - 2 - maskBytes;
        if (rest == 0 || present == 0 || sampleBytes == 0 || rest % present != 0 || rest % sampleBytes != 0) {
            return 0;
        }
        return rest / (uint64_t(present) * sampleBytes);
    }
    case PcmPacketKind::Invalid:
        break;
    }
    return 0;
}

// Answers the header's count as it stands, which can be 0, and for masked packets includes the
// channels that carry no samples.
uint32_t AudioDecoderSyncCompressedPcm::GetNumEncodedChannels(const uint8_t* data, uint64_t size) const
{
    if (!_impl || data == nullptr || size < 2 ||
        PcmCompressedTOC(data[0]).GetKind() == PcmPacketKind::Invalid) {
        return 0;
    }
    return data[1];
}

uint32_t AudioDecoderSyncCompressedPcm::GetNumSamplesPerFrame() const
{
    if (!_impl) {
        return 0;
    }
    // Clamps instead of truncating, so a huge frame length cannot show up as a small one.
    return static_cast<uint32_t>(
        std::min<uint64_t>(_impl->samplesPerFrame, std::numeric_limits<uint32_t>::max()));
}

bool AudioDecoderSyncCompressedPcm::Preprocess(const std::shared_ptr<AlignedMemoryBuffer>& payload,
                                               const AudioBuffer& output, const SampleCounter& position)
{
    // The position test matters beyond this point: GrowOutput subtracts the position from the
    // maximum and the handlers cast it to an unsigned offset, and both need it to be zero or more.
    return payload && output.IsValidAudioBuffer() && output.IsPcmAudioBuffer() && position >= 0 && _impl;
}

uint64_t AudioDecoderSyncCompressedPcm::Decode(const std::shared_ptr<AlignedMemoryBuffer>& payload,
                                               AudioBuffer& output, const SampleCounter& position)
{
    if (!Preprocess(payload, output, position)) {
        return 0;
    }
    const uint64_t frames = _impl->Decode(payload->GetMemoryPtr(), payload->GetDataSize(), output, position);
    // A refused packet leaves the output at exactly the start frame.
    output.SetPcmSampleSize(position + static_cast<SampleCounter>(frames), false);
    return frames;
}

}  // namespace media
