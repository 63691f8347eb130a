/*
 * Decodes compressed PCM packets into a PCM buffer that the caller owns. Setup checks the format
 * and makes the DecoderImpl; Decode then opens an Output over the buffer and passes both on, and
 * the kind in the packet's first byte selects the branch. A branch works out its frame count,
 * extends the buffer behind the start position and only then writes samples. A packet refused
 * there gives 0 frames and the buffer is cut back to the start. The queries on encoded data read
 * packet headers and sizes alone and write nothing.
 */
#include "codecs/compressed_pcm/compressed_pcm_decoder.h"

#include "codecs/compressed_pcm/compressed_pcm_packet.h"
#include "codecs/compressed_pcm/compressed_pcm_samples.h"
#include "dsp/convert/zero_samples.h"
#include "media/buffers/aligned_memory_buffer.h"
#include "media/buffers/audio_buffer.h"
#include "media/codec/audio_format_compressed_pcm.h"
#include "media/formats/audio_format.h"

#include <bit>
#include <limits>

namespace media {

// Undefined closes the list, because GetSupportedSampleFormatList hands out a bare pointer without
// a length.
const AudioCodecType supported_decoded_formats_compressed_pcm[3] = {
    AudioCodecType::PCM32Float, AudioCodecType::PCM16Fixed, AudioCodecType::Undefined};

namespace {

// The output buffer as one packet writes it: its layout, read once, and its frame count set in one step.
class Output
{
public:
    explicit Output(AudioBuffer& buffer) : _buffer(buffer) {}

    // False unless the buffer is valid PCM of a sample type the conversions know, with a memory block.
    bool Open()
    {
        if (!_buffer.IsValidAudioBuffer() || !_buffer.IsPcmAudioBuffer() || !_buffer.GetBufferPtr()) {
            return false;
        }
        const PcmFormatInfo& info = GetPcmFormatInfo(_buffer.GetAudioCodecType());
        bits = info.bitsPerSample;
        isFloat = info.isFloat;
        isPlanar = info.isPlanar;
        channels = _buffer.GetNumChannels();
        // 16-bit stereo gives 2 * 2 = 4 bytes. A result of 0 is refused below, which lets Resize
        // divide by it.
        frameBytes = uint64_t(info.bytesPerSample) * channels;
        return frameBytes != 0 && dsp::IsSupportedSampleFormat(bits, isFloat);
    }

    // Makes the buffer hold exactly frames frames, keeping the frames before; planes move as needed.
    bool Resize(SampleCounter frames)
    {
        if (frames < 0) {
            return false;
        }
        if (isPlanar) {
            return _buffer.SetPcmSampleSize(frames, false);
        }
        // For interleaved frames the data size is all there is to it.
        if (static_cast<uint64_t>(frames) > std::numeric_limits<unsigned long>::max() / frameBytes) {
            return false;
        }
        // The product cannot wrap after the test above: with a 32-bit unsigned long and 4-byte
        // frames the limit is 4294967295 / 4 = 1073741823 frames.
        return _buffer.GetBufferPtr()->SetDataSize(static_cast<unsigned long>(frames * frameBytes));
    }

    // Resizes to start + count frames; false when that overflows or the memory cannot grow.
    bool Extend(SampleCounter start, uint64_t count)
    {
        // Compares with the room left instead of adding first, since the sum itself could
        // overflow. start must not be negative; Preprocess sees to that.
        return count <= static_cast<uint64_t>(std::numeric_limits<SampleCounter>::max() - start) &&
               Resize(start + static_cast<SampleCounter>(count));
    }

    // Asked anew each time because a resize may replace the memory. Take the pointer after Extend,
    // never before it.
    unsigned char* Memory() const { return _buffer.GetMemoryPtr(); }

    // The layout fields hold real values only after Open has returned true.
    unsigned bits = 0;
    bool isFloat = false;
    bool isPlanar = false;
    unsigned channels = 0;
    uint64_t frameBytes = 0;

private:
    // Not owned; the buffer must outlive this object.
    AudioBuffer& _buffer;
};

}  // namespace

// Exists only once a Setup has succeeded, so a null _impl means the decoder is not ready. Decoding
// changes no member, so each packet stands on its own.
class AudioDecoderSyncCompressedPcm::DecoderImpl
{
public:
    DecoderImpl(unsigned int rate, uint64_t samplesPerFrame)
        : sampleRate(rate), samplesPerFrame(samplesPerFrame)
    {}

    // Writes the packet's frames from start on; the output then holds start + the result frames (also
    // when the result is 0).
    uint64_t Decode(const uint8_t* p, uint64_t size, Output& output, SampleCounter start) const;

    uint32_t sampleRate;
    // Frames in one packet of the configured length, for example 960 for 20 ms at 48000 Hz. It is
    // only reported; Decode takes the real count from the packet.
    uint64_t samplesPerFrame;

private:
    // Each sizes the output to start + its result before writing, or refuses with 0.
    static uint64_t _decodeSilent(const uint8_t* p, uint64_t size, Output& output, SampleCounter start);
    static uint64_t _decodeNative(const uint8_t* p, uint64_t size, Output& output, SampleCounter start);
    static uint64_t _decodeCompressed(const uint8_t* p, uint64_t size, Output& output, SampleCounter start);
};

uint64_t AudioDecoderSyncCompressedPcm::DecoderImpl::Decode(const uint8_t* p, uint64_t size, Output& output,
                                                            SampleCounter start) const
{
    uint64_t frames = 0;
    // Every kind keeps its channel count in the second byte, so two bytes are needed before a
    // branch may read p[1].
    if (p != nullptr && size >= 2) {
        switch (PcmCompressedTOC(p[0]).GetKind()) {
        case PcmPacketKind::Silent:
            frames = _decodeSilent(p, size, output, start);
            break;
        case PcmPacketKind::Native:
            frames = _decodeNative(p, size, output, start);
            break;
        case PcmPacketKind::Masked:
            frames = _decodeCompressed(p, size, output, start);
            break;
        case PcmPacketKind::Invalid:
            break;
        }
    }
    // Also reached when a conversion fails after Extend, which would otherwise leave frames in the
    // buffer that nobody wrote.
    if (frames == 0) {
        // A refused packet leaves the output at exactly the start frame.
        output.Resize(start);
    }
    return frames;
}

uint64_t AudioDecoderSyncCompressedPcm::DecoderImpl::_decodeSilent(const uint8_t* p, uint64_t size,
                                                                   Output& output, SampleCounter start)
{
    // A silent packet is a header and nothing more, so its size must match exactly. Its sample
    // code must be known although no samples follow, and planar output is refused because the
    // zeroing below works on interleaved frames.
    if (size != PcmPacketHeaderSilent::kSize || p[1] == 0 ||
        PcmCodeSampleBytes(PcmCompressedTOC(p[0]).GetPcmCode()) == 0 || output.isPlanar) {
        return 0;
    }
    // The count is stored high byte first: 3 and 192 give 3 * 256 + 192 = 960 frames.
    const uint64_t frames = uint64_t(p[2]) << 8 | p[3];
    if (frames == 0 || !output.Extend(start, frames)) {
        return 0;
    }
    // The zeros are written out, as growing the buffer is not relied on to clear the new frames.
    const bool ok = dsp::ZeroInterleavedSamplesWithOffset(
        output.Memory(), output.bits, output.isFloat, static_cast<unsigned long>(start),
        static_cast<unsigned long>(frames), static_cast<unsigned long>(start) + frames, output.channels);
    return ok ? frames : 0;
}

uint64_t AudioDecoderSyncCompressedPcm::DecoderImpl::_decodeNative(const uint8_t* p, uint64_t size,
                                                                   Output& output, SampleCounter start)
{
    const unsigned channels = p[1];
    const unsigned code = PcmCompressedTOC(p[0]).GetPcmCode();
    const unsigned sampleBytes = PcmCodeSampleBytes(code);
    if (channels == 0 || channels != output.channels || sampleBytes == 0) {
        return 0;
    }
    // A packet of 962 bytes with 2 channels of 2 bytes holds 960 / 4 = 240 frames. The division
    // drops an incomplete last frame.
    const uint64_t frames = (size - 2) / (uint64_t(channels) * sampleBytes);
    if (frames == 0 || !output.Extend(start, frames)) {
        return 0;
    }
    const uint8_t* samples = p + 2;
    unsigned char* memory = output.Memory();
    const auto offset = static_cast<std::size_t>(start);
    // The two visits turn the run-time formats into the types D for the output and W for the
    // packet, so the loops inside run with both fixed.
    const bool ok = dsp::VisitSampleType(output.bits, output.isFloat, false, [&](auto outTag) {
        using D = typename decltype(outTag)::type;
        return cpcm::VisitWireType(code, [&](auto wireTag) {
            using W = typename decltype(wireTag)::type;
            // Where a plane begins depends on the total frame count, so the base pointer goes in
            // with the new total: 100 frames held and 240 added make planes of 340.
            if (output.isPlanar) {
                cpcm::WireToPlanes<D, W>(reinterpret_cast<D*>(memory), offset + frames, offset, samples,
                                         frames, channels);
            } else {
                // Interleaved samples form one run, so a single byte offset is enough: from frame
                // 100 with 4-byte frames, writing begins at byte 400 and covers 240 * 2 = 480
                // samples.
                cpcm::ConvertRun<D, W>(memory + offset * output.frameBytes, samples, frames * channels);
            }
        });
    });
    return ok ? frames : 0;
}

uint64_t AudioDecoderSyncCompressedPcm::DecoderImpl::_decodeCompressed(const uint8_t* p, uint64_t size,
                                                                       Output& output, SampleCounter start)
{
    if (size <= 2) {
        return 0;
    }
    const unsigned channels = p[1];
    // One bit per channel, rounded up to whole bytes: 8 channels need 1 byte, 9 need 2.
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
    // Only channels with a set bit have samples in the packet. With 6 channels, mask 0x05 and
    // 2-byte samples, 960 bytes after the mask make 960 / (2 * 2) = 240 frames.
    const uint64_t frames = (size - 2 - maskBytes) / (uint64_t(present) * sampleBytes);
    if (channels != output.channels || output.isPlanar || frames == 0 || !output.Extend(start, frames)) {
        return 0;
    }
    // Set bits from C on count in the frame size, but their samples, which follow those of every channel
    // below C, are skipped.
    uint8_t target[256];
    // Lists the output channel for each stored sample of a frame: mask 0x05 gives 0 and 2, with
    // listed at 2. The channel count comes from one byte, so at most 255 entries are filled.
    unsigned listed = 0;
    for (unsigned i = 0; i < channels; ++i) {
        if (mask[i / 8] & (1u << (i % 8))) {
            target[listed++] = static_cast<uint8_t>(i);
        }
    }
    const uint8_t* samples = mask + maskBytes;
    unsigned char* memory = output.Memory() + static_cast<std::size_t>(start) * output.frameBytes;
    const bool ok = dsp::VisitSampleType(output.bits, output.isFloat, false, [&](auto outTag) {
        using D = typename decltype(outTag)::type;
        return cpcm::VisitWireType(code, [&](auto wireTag) {
            using W = typename decltype(wireTag)::type;
            // present is the step from one packet frame to the next, listed the number of samples
            // used from it. With 2 channels and mask 0x07 they are 3 and 2, so every third sample
            // is passed over.
            cpcm::WireSlotsToInterleaved<D, W>(reinterpret_cast<D*>(memory), samples, frames, channels,
                                               present, mask, target, listed);
        });
    });
    return ok ? frames : 0;
}

AudioDecoderSyncCompressedPcm::AudioDecoderSyncCompressedPcm() = default;

// Defined here because destroying _impl needs the complete DecoderImpl.
AudioDecoderSyncCompressedPcm::~AudioDecoderSyncCompressedPcm() = default;

bool AudioDecoderSyncCompressedPcm::Setup(const AudioFormat& format)
{
    if (!format.IsValidAudioFormat() || format.GetCodecType() != AudioCodecType::CompressedPCM) {
        return false;
    }
    _format = format;
    const auto& attached = _format.GetCodecSpecificParameters();
    // The cast has no run-time check; it rests on the codec type tested above. The pointer leads
    // into the parameters held by _format, so the format is stored first.
    const auto* params = attached ? static_cast<CompressedPcmAudioCodecParameters*>(*attached) : nullptr;
    if (params == nullptr || !params->IsValid(_format)) {
        return false;
    }
    const unsigned int rate = _format.GetSampleFrequency();
    _impl = std::make_unique<DecoderImpl>(rate, media::FramesFromMilliseconds(params->FrameLengthMs, rate));
    return true;
}

const AudioCodecType* AudioDecoderSyncCompressedPcm::GetSupportedSampleFormatList() const
{
    return supported_decoded_formats_compressed_pcm;
}

// Counts frames per channel from the header and size, without needing Setup.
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
        // Passing both tests does not make the product divide evenly: with 2 channels of 2 bytes,
        // a rest of 962 passes and rounds down to 240.
        return rest / (uint64_t(data[1]) * sampleBytes);
    }
    case PcmPacketKind::Silent:
        return size >= PcmPacketHeaderSilent::kSize ? (uint64_t(data[2]) << 8 | data[3]) : 0;
    case PcmPacketKind::Masked: {
        if (size < 2) {
            return 0;
        }
        // A channel count of 0 gives no mask bytes, so present stays 0 and the packet is refused
        // below.
        const unsigned maskBytes = (data[1] + 7u) / 8u;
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

uint32_t AudioDecoderSyncCompressedPcm::GetNumEncodedChannels(const uint8_t* data, uint64_t size) const
{
    // Unlike GetNumEncodedSamples, this answers 0 until Setup has succeeded.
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
    // Capped at the largest 32-bit value, as a plain cast would wrap to a small number.
    return static_cast<uint32_t>(
        std::min<uint64_t>(_impl->samplesPerFrame, std::numeric_limits<uint32_t>::max()));
}

bool AudioDecoderSyncCompressedPcm::Preprocess(const std::shared_ptr<AlignedMemoryBuffer>& payload,
                                               const AudioBuffer& output, const SampleCounter& position)
{
    // Changes nothing; Decode runs the same test itself, so calling this first is optional.
    return payload && output.IsValidAudioBuffer() && output.IsPcmAudioBuffer() && position >= 0 && _impl;
}

uint64_t AudioDecoderSyncCompressedPcm::Decode(const std::shared_ptr<AlignedMemoryBuffer>& payload,
                                               AudioBuffer& output, const SampleCounter& position)
{
    if (!Preprocess(payload, output, position)) {
        return 0;
    }
    Output out(output);
    if (!out.Open()) {
        // Without a layout from Open, Resize cannot be used, so the buffer is asked directly to
        // keep just the frames before position.
        output.SetPcmSampleSize(position, false);
        return 0;
    }
    return _impl->Decode(payload->GetMemoryPtr(), payload->GetDataSize(), out, position);
}

}  // namespace media
