/*
 * Plans, then links, the elements that carry one audio stream from its source format to a target
 * format. Each stage that is needed asks for a sample type and learns which one it will really
 * deliver, and a stage that is not needed passes the previous type on, so t0 to t3 follow the data
 * from decoder to up-mixer. Connecting starts after this planning and runs in array order from the
 * source. Video gets a compatibility test only and passes through as it is.
 */
#include "mediafiles/processing_chain.h"

#include "codecs/stream/audio_stream_decoder.h"
#include "codecs/stream/audio_stream_encoder.h"
#include "common/fs/file_system.h"
#include "mediafiles/audio_stream_channel_mixer.h"
#include "mediafiles/copy_convert_media_processor.h"
#include "processors/audio_stream_resampler.h"

#include <array>

namespace media {

static fs::FsPointer processingChainFs;

namespace {

// The type every element hands on when it works in 64-bit float.
constexpr AudioCodecType kPcm64Float = AudioCodecType::PCM64Float;

// Selects the stream on the element's input side and asks it for a type: its answer, 0 for a refusal.
AudioCodecType Negotiate(IMediaProcessor& element, const MediaStreamID& stream, AudioCodecType requested)
{
    element.SelectStreamToProcess(stream, MediaType::Audio);
    return element.SuggestAudioFormat(requested, stream);
}

}  // namespace

// Down-mixing comes before resampling and up-mixing after it, so the resampler runs on the smaller
// channel count: 6 to 2 channels resamples 2, and 2 to 6 channels resamples 2 as well.
ProcessingChainResult CreateAudioProcessingChain(std::shared_ptr<const AudioFormat> sourceFormat,
                                                 std::shared_ptr<const AudioFormat> targetFormat,
                                                 MediaStreamID stream, std::shared_ptr<IMediaSource> source)
{
    if (!sourceFormat || !targetFormat) {
        return {};
    }
    const AudioCodecType sType = sourceFormat->GetCodecType();
    const AudioCodecType dType = targetFormat->GetCodecType();
    // The stages below treat whatever is not compressed as PCM, so a type that is neither has to
    // be turned away here.
    const auto known = [](AudioCodecType t) { return IsPcmAudioType(t) || IsCompressedAudioType(t); };
    if (!known(sType) || !known(dType)) {
        return {};
    }
    const uint32_t sRate = sourceFormat->GetSampleFrequency();
    const uint32_t dRate = targetFormat->GetSampleFrequency();
    const uint32_t sChannels = sourceFormat->GetNumberOfChannels();
    const uint32_t dChannels = targetFormat->GetNumberOfChannels();
    const bool resample = sRate != dRate;

    // Decoder, down-mixer, resampler, up-mixer, encoder: the connection order.
    std::array<std::shared_ptr<IMediaProcessor>, 5> elements;

    AudioCodecType t0 = sType;
    if (IsCompressedAudioType(sType)) {
        auto decoder = CreateAudioStreamDecoder(sType);
        if (!decoder) {
            return {};
        }
        // 32-bit float stays the request only when a mixer alone follows. An encoder, a resampler
        // or a 64-bit target raises it to 64-bit float. With nothing in between, the decoder is
        // asked for the target type itself: compressed stereo to 16-bit stereo at the same rate
        // then needs no converter if the decoder agrees.
        AudioCodecType requested = AudioCodecType::PCM32Float;
        if (IsCompressedAudioType(dType) || dType == kPcm64Float || resample) {
            requested = kPcm64Float;
        } else if (sChannels == dChannels) {
            requested = dType;
        }
        // The answer may differ from the request; the later stages plan with the answer.
        t0 = Negotiate(*decoder, stream, requested);
        if (t0 == AudioCodecType::Undefined) {
            return {};
        }
        elements[0] = decoder;
    }

    AudioCodecType t1 = t0;
    // This test and the one for the up-mixer exclude each other, so a chain has at most one mixer.
    if (sChannels > dChannels) {
        auto mixer = CreateAudioStreamChannelMixer(ChannelMixerType::Standard);
        if (!mixer) {
            return {};
        }
        // The mixer is asked for a float type. If no resampler follows and the target is float,
        // asking for the target type saves the converter at the end.
        AudioCodecType requested = SelectPcmFloatCodecType(t0);
        if (resample) {
            requested = kPcm64Float;
        } else if (IsPcmFloatAudioType(dType)) {
            requested = dType;
        }
        t1 = Negotiate(*mixer, stream, requested);
        // This mixer sits before the resampler and so runs at the source rate; the up-mixer sits
        // after it and gets the target rate.
        mixer->SetupChannelMixing(sChannels, dChannels, sRate);
        elements[1] = mixer;
    }

    AudioCodecType t2 = t1;
    if (resample) {
        auto resampler = CreateAudioStreamResampler();
        t2 = Negotiate(*resampler, stream, kPcm64Float);
        // A down-mixer in slot 1 has already brought the stream to the target count; otherwise it
        // still has the source count, even if an up-mixer follows.
        resampler->SetupResampling(elements[1] ? dChannels : sChannels, sRate, dRate);
        elements[2] = resampler;
    }

    AudioCodecType t3 = t2;
    if (sChannels < dChannels) {
        auto mixer = CreateAudioStreamChannelMixer(ChannelMixerType::Standard);
        if (!mixer) {
            return {};
        }
        t3 = Negotiate(*mixer, stream, SelectPcmFloatCodecType(t2));
        mixer->SetupChannelMixing(sChannels, dChannels, dRate);
        elements[3] = mixer;
    }

    if (IsCompressedAudioType(dType)) {
        auto encoder = CreateAudioStreamEncoder(dType);
        if (!encoder) {
            return {};
        }
        // The encoder learns its input type from the suggestion; it takes no stream selection.
        const AudioCodecType answer = encoder->SuggestAudioFormat(t3, stream);
        // No converter is placed before an encoder, so it must take exactly the type that reaches
        // it. Its setup runs only once that is settled.
        if (answer == AudioCodecType::Undefined || answer != t3 ||
            !encoder->SetupAudioEncoder(targetFormat)) {
            return {};
        }
        elements[4] = encoder;
    }

    if (!IsPcmAudioType(t0) || !IsPcmAudioType(t2) || !IsPcmAudioType(t3)) {
        return {};
    }

    // The tail is the last link so far. With only a decoder and a resampler, the decoder reads the
    // source, the resampler reads the decoder, and the resampler becomes the tail.
    std::shared_ptr<IMediaSource> tail = std::move(source);
    for (auto& element : elements) {
        if (element) {
            element->ConnectMediaSource(tail);
            tail = element;
        }
    }
    // Just for PCM targets: behind an encoder the data are already in the target coding, and t3
    // describes the encoder's input.
    if (IsPcmAudioType(dType) && t3 != dType) {
        auto converter = CreateCopyConvertMediaProcessor();
        Negotiate(*converter, stream, dType);
        converter->ConnectMediaSource(tail);
        tail = converter;
    }
    return {true, std::move(tail)};
}

ProcessingChainResult CreateVideoProcessingChain(std::shared_ptr<const VideoFormat> sourceFormat,
                                                 std::shared_ptr<const VideoFormat> targetFormat,
                                                 MediaStreamID stream, std::shared_ptr<IMediaSource> source)
{
    if (!sourceFormat || !targetFormat || stream.IsCleared()) {
        return {};
    }
    // The source is handed back unchanged, so a difference in either property could not be made
    // good later.
    if (sourceFormat->GetCodecType() != targetFormat->GetCodecType() ||
        sourceFormat->GetFrameRate() != targetFormat->GetFrameRate()) {
        return {};
    }
    return {true, std::move(source)};
}

}  // namespace media
