/*
 * Encodes PCM into MPEG layer II or III blocks through MPEG::Encoder. _SetupEncoder turns the
 * format into checked settings and creates the codec; then _AddSamplesToEncoder encodes a chunk
 * into _pendingBlock and _GetDataFromEncoder hands that block out once it holds bytes.
 * _FlushEncoder writes what the codec still holds into the same kind of block, so it has to be
 * followed by another fetch. _PrepareOutput serves both writers and keeps the bytes already in the
 * block.
 */
#include "codecs/mpeg/audio_encoder_mpeg1.h"

#include "media/codec/mpeg1_audio_parameters.h"

#include <algorithm>
#include <climits>

namespace MPEG {
namespace {
// The layer II and layer III libraries are ready before the first element is made.
const EncoderLibraryInitTerm _MPEG_ENCODER_LIBRARY_InitTerm_;
}  // namespace
}  // namespace MPEG

namespace media {

namespace {

// _AddSamplesToEncoder has a case for exactly these two sample formats.
const AudioCodecType supported_decoded_formats_audio_encoder_mpeg1[] = {
    AudioCodecType::PCM64Float,
    AudioCodecType::PCM16Fixed,
    AudioCodecType::Undefined,
};

// The values follow the order of the mode field in an MPEG audio header.
constexpr uint16_t kModeStereo = 0;
constexpr uint16_t kModeJointStereo = 1;
constexpr uint16_t kModeDualChannel = 2;
constexpr uint16_t kModeMono = 3;

// The MPEG parameters of the format when they are of its layer's class.
const Mpeg1AudioCodecParameters* LayerParameters(const AudioFormat& format)
{
    // The conversion operators are called by name to get a pointer to the layer's own parameter
    // class. A null result makes _SetupEncoder keep its defaults.
    const std::shared_ptr<CodecParameters>& params = format.GetCodecSpecificParameters();
    if (!params) {
        return nullptr;
    }
    if (format.GetCodecType() == AudioCodecType::MP2) {
        return params->operator Mp2AudioCodecParameters*();
    }
    return params->operator Mp3AudioCodecParameters*();
}

}  // namespace

std::shared_ptr<IAudioStreamEncoder> CreateAudioStreamEncoder(AudioCodecType type)
{
    if (type != AudioCodecType::MP2 && type != AudioCodecType::MP3) {
        return nullptr;
    }
    return std::make_shared<AudioEncoderMpeg1>();
}

AudioEncoderMpeg1::~AudioEncoderMpeg1()
{
    _encoder.reset();
}

void AudioEncoderMpeg1::_CleanupEncoder()
{
    _encoder.reset();
    _frameSize = 0;
}

bool AudioEncoderMpeg1::_SetupEncoder(const AudioFormat& format)
{
    // The old encoder goes first, so each refusal below leaves no encoder and a frame size of 0,
    // and input is then skipped.
    _CleanupEncoder();
    MPEG::EncoderSettings settings;
    // Both layers start from the layer II defaults.
    settings.SetDefaults(2);
    settings.SampleRate = static_cast<int32_t>(format.GetSampleFrequency());
    // Equal input and output rates mean that no resampling is asked for.
    settings.OutSampleRate = settings.SampleRate;
    if (!settings.CheckSampleFrequency()) {
        return false;
    }
    const unsigned channels = format.GetNumberOfChannels();
    if (channels == 0) {
        return false;
    }
    settings.Channels = static_cast<int32_t>(channels);
    Mpeg1AudioLayer layer = Mpeg1AudioLayer::Undefined;
    switch (format.GetCodecType()) {
    case AudioCodecType::MP2:
        layer = Mpeg1AudioLayer::MP2;
        break;
    case AudioCodecType::MP3:
        layer = Mpeg1AudioLayer::MP3;
        break;
    default:
        return false;
    }
    settings.Layer = static_cast<uint16_t>(layer);

    unsigned bitRate = 192;
    uint16_t mode = kModeJointStereo;
    uint32_t flags = MPEG::EncoderSettings::FlagCbr;
    if (const Mpeg1AudioCodecParameters* params = LayerParameters(format)) {
        bitRate = params->bitRate;
        // The mode is only a wish at this point; the channel count below has the last word.
        mode = static_cast<uint16_t>(params->mode);
        // The four header flags of the parameters have the settings' bit values.
        flags = (params->formatFlags & 0xFu) | MPEG::EncoderSettings::FlagCbr;
    }
    settings.BitRate = static_cast<int32_t>(settings.CheckSelectBitRate(bitRate));
    settings.Flags = flags;
    settings.MaxBitRate = 0;
    // One channel is mono whatever the parameters say. With two channels, dual channel and stereo
    // are kept and any other value, such as 3 for mono, becomes joint stereo.
    if (channels == 1) {
        settings.Mode = kModeMono;
    } else if (mode == kModeDualChannel) {
        settings.Mode = kModeDualChannel;
    } else {
        // Two channels said to be one are encoded as joint stereo.
        settings.Mode = mode == kModeStereo ? kModeStereo : kModeJointStereo;
    }
    if (!settings.CheckSelectEncodingParameters()) {
        return false;
    }
    std::unique_ptr<MPEG::Encoder> encoder = MPEG::Encoder::Create(settings);
    if (!encoder) {
        return false;
    }
    // The members change only after the codec exists, so _settings describes an encoder that could
    // be made; _ResetEncoderState relies on that to make it again.
    _encoder = std::move(encoder);
    _settings = settings;
    _frameSize = GetMpeg1AudioFrameSize(layer, format.GetSampleFrequency());
    return true;
}

void AudioEncoderMpeg1::_ResetEncoderState()
{
    // A block that holds no bytes yet would keep the position from before the reset.
    if (_pendingBlock && _pendingBlock->GetDataSize() == 0) {
        _pendingBlock.reset();
    }
    // The codec is replaced by a fresh one with the same settings, which drops the samples it was
    // holding back. Should creation fail, _encoder stays empty and _AddSamplesToEncoder skips its
    // input.
    if (_encoder) {
        const MPEG::EncoderSettings settings = _settings;
        _encoder.reset();
        _encoder = MPEG::Encoder::Create(settings);
    }
}

const AudioCodecType* AudioEncoderMpeg1::_GetSupportedSampleFormatList()
{
    return supported_decoded_formats_audio_encoder_mpeg1;
}

bool AudioEncoderMpeg1::_PrepareOutput(unsigned long room)
{
    if (!_pendingBlock) {
        _pendingBlock = _CreateOutputAudioBuffer(room);
        if (!_pendingBlock) {
            return false;
        }
        // A new block starts with no data, so that its data size counts encoded bytes alone.
        _pendingBlock->SetDataBufferSize(0, false);
    }
    const std::size_t used = _pendingBlock->GetDataSize();
    // The memory grows to hold the room, keeping the bytes; the data size is set back after encoding.
    if (_pendingBlock->GetMemorySize() - used < room &&
        !_pendingBlock->SetDataBufferSize(used + room, false)) {
        return false;
    }
    return _pendingBlock->SetDataBufferSize(used, false);
}

SampleCounter AudioEncoderMpeg1::_AddSamplesToEncoder(const AudioBuffer& input, SampleCounter offset)
{
    // The result is the number of input frames dealt with, so returning rest means that the
    // remainder of this input is dropped.
    const SampleCounter frames = input.GetNumPcmSamples();
    const SampleCounter rest = std::max<SampleCounter>(frames - offset, 0);
    // The codec reads as many channels as it was made for; anything else is skipped, not over-read.
    if (!_encoder || _frameSize == 0 || rest == 0 || offset < 0 ||
        input.GetNumChannels() != static_cast<unsigned>(_settings.Channels)) {
        return rest;
    }
    // An input of 2500 frames with a frame size of 1152 is taken in chunks of 1152, 1152 and 196.
    const auto chunk =
        static_cast<unsigned>(std::min<SampleCounter>(rest, static_cast<SampleCounter>(_frameSize)));
    // The room is asked for a full frame even when the chunk is shorter.
    if (!_PrepareOutput(_encoder->GetOutputBufferSize(static_cast<unsigned>(_frameSize)))) {
        return rest;
    }
    const std::size_t used = _pendingBlock->GetDataSize();
    unsigned char* out = _pendingBlock->GetMemoryPtr() + used;
    const auto room =
        static_cast<unsigned>(std::min<std::size_t>(_pendingBlock->GetMemorySize() - used, UINT_MAX));
    const unsigned char* pcm = input.GetSampleMemoryPtrByOffset(offset);
    if (pcm == nullptr) {
        return rest;
    }
    uint32_t written = 0;
    int result = MPEG::EncodeFailed;
    switch (_encoderInputFormat) {
    case AudioCodecType::PCM16Fixed:
        result = _encoder->Encode(reinterpret_cast<const short*>(pcm), chunk, out, room, written);
        break;
    case AudioCodecType::PCM64Float:
        result = _encoder->Encode(reinterpret_cast<const double*>(pcm), chunk, out, room, written);
        break;
    default:
        return frames;
    }
    if (result != MPEG::EncodeOk) {
        // The rest of this input is skipped; encoding goes on with the next one.
        _pendingBlock.reset();
        return rest;
    }
    // The codec may accept a chunk and write nothing. The data size then stays as it was and the
    // block waits for the next chunk.
    _pendingBlock->SetDataBufferSize(used + written, false);
    return chunk;
}

AudioBufferPtr AudioEncoderMpeg1::_GetDataFromEncoder()
{
    if (!_pendingBlock || _pendingBlock->GetDataSize() == 0) {
        return nullptr;
    }
    // The block leaves before the position moves on, and the next _PrepareOutput has to create a
    // new one.
    AudioBufferPtr block = std::move(_pendingBlock);
    _position += static_cast<SampleCounter>(_frameSize);
    return block;
}

void AudioEncoderMpeg1::_FlushEncoder()
{
    if (!_encoder) {
        return;
    }
    // The larger of the two estimates is the first room. Each answer that the output is too small
    // doubles it, for at most four tries: 8000, 16000, 32000 and 64000 bytes. Other failures end
    // the flush at once, since more room would not help.
    unsigned long room = std::max(_encoder->GetOutputBufferSize(0),
                                  _encoder->GetOutputBufferSize(static_cast<unsigned>(_frameSize)));
    for (int attempt = 0; attempt < 4; ++attempt, room *= 2) {
        if (!_PrepareOutput(room)) {
            return;
        }
        const std::size_t used = _pendingBlock->GetDataSize();
        const auto size =
            static_cast<unsigned>(std::min<std::size_t>(_pendingBlock->GetMemorySize() - used, UINT_MAX));
        unsigned written = 0;
        const int result = _encoder->Flush(_pendingBlock->GetMemoryPtr() + used, size, written);
        if (result == MPEG::EncodeOk) {
            _pendingBlock->SetDataBufferSize(used + written, false);
            return;
        }
        if (result != MPEG::EncodeOutputTooSmall) {
            return;
        }
    }
}

}  // namespace media
