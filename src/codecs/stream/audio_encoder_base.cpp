/*
 * Pulls PCM buffers from a source, brings them into the layout the derived codec accepts and
 * returns the compressed blocks one per call. SetupAudioEncoder must succeed before GetMediaData
 * yields anything, and a type suggested earlier steers its choice of input layout. Each input
 * buffer is fed completely, and the blocks it produces wait in a queue that is emptied before the
 * source is asked again. Two flags track the codec's state: one says that it has samples worth
 * flushing at the end of the stream, the other that it must be restarted before it takes more.
 */
#include "codecs/stream/audio_encoder_base.h"

#include "codecs/stream/stream_codec_support.h"
#include "media/formats/video_codec_type.h"

namespace media {

namespace {

uint32_t EffectiveBits(AudioCodecType type)
{
    return streamcodec::EffectiveBits(GetPcmFormatInfo(type));
}

// Without a suggestion the layout of the most bits; with one, the layout itself when listed, else the
// smallest that holds its bits, else the one of the most bits. Undefined for an empty list.
AudioCodecType ChooseEncoderInputFormat(const AudioCodecType* list, AudioCodecType suggested)
{
    if (list == nullptr || *list == AudioCodecType::Undefined) {
        return AudioCodecType::Undefined;
    }
    AudioCodecType candidate = list[0];
    if (suggested == AudioCodecType::Undefined) {
        for (const AudioCodecType* entry = list + 1; *entry != AudioCodecType::Undefined; ++entry) {
            // The strict comparison keeps the earlier of two entries with equal bits.
            if (EffectiveBits(*entry) > EffectiveBits(candidate)) {
                candidate = *entry;
            }
        }
        return candidate;
    }
    const uint32_t wanted = EffectiveBits(suggested);
    for (const AudioCodecType* entry = list; *entry != AudioCodecType::Undefined; ++entry) {
        if (*entry == suggested) {
            return suggested;
        }
        const uint32_t bits = EffectiveBits(*entry);
        const uint32_t held = EffectiveBits(candidate);
        // While the candidate is too small, any larger entry replaces it; once it suffices, only a
        // smaller one that still suffices does. For a 32-bit float suggestion (24 bits), integer
        // entries of 16, 32 and 24 bits are taken in turn, and 24 stays.
        if (held < wanted ? bits > held : bits >= wanted && bits < held) {
            candidate = *entry;
        }
    }
    return candidate;
}

}  // namespace

bool AudioEncoderBase::_IsMyStream(const MediaStreamID& stream)
{
    return AcceptStream(_streamId, stream);
}

bool AudioEncoderBase::_IsMyBuffer(const MediaBuffer& buffer)
{
    return buffer.audioBuffer && buffer.audioBuffer->IsPcmAudioBuffer() && _IsMyStream(buffer.streamId);
}

MediaBuffer AudioEncoderBase::_GetSourceMediaData()
{
    return streamcodec::PullSource(_source);
}

void AudioEncoderBase::_CreateInterimBuffer(unsigned rate, unsigned channels, SampleCounter frames)
{
    _interimBlock = AudioBuffer::Allocate(
        std::make_shared<const AudioFormat>(_encoderInputFormat, rate, channels), frames);
}

AudioBufferPtr AudioEncoderBase::_CreateOutputAudioBuffer(unsigned long bytes)
{
    AudioBufferPtr block = AudioBuffer::Allocate(_encoderFormat, bytes);
    if (block) {
        // The block is stamped with the position at its creation, so a codec has to create it
        // before advancing _position past the frames it covers.
        block->SetAudioPositionCounter(_position);
    }
    return block;
}

AudioCodecType AudioEncoderBase::SuggestAudioFormat(AudioCodecType type, MediaStreamID stream)
{
    // Compares without adopting: while no stream is selected, a suggestion for any id is accepted
    // and _streamId stays cleared.
    if (!_streamId.IsCleared() && stream != _streamId) {
        return AudioCodecType::Undefined;
    }
    if (type == AudioCodecType::Undefined) {
        return _suggestedInputFormat;
    }
    if (!IsPcmAudioType(type)) {
        return AudioCodecType::Undefined;
    }
    _suggestedInputFormat = type;
    return type;
}

VideoCodecType AudioEncoderBase::SuggestVideoFormat(VideoCodecType, MediaStreamID)
{
    return VideoCodecType::Undefined;
}

SampleCounter AudioEncoderBase::SuggestAudioBufferSampleSize(SampleCounter, MediaStreamID)
{
    return 0;
}

void AudioEncoderBase::Reset()
{
    _CleanupEncoder();
    _source.reset();
    _suggestedInputFormat = AudioCodecType::Undefined;
    _encoderInputFormat = AudioCodecType::Undefined;
    _encoderFormat.reset();
    _position = 0;
    _streamId.ClearStreamId();
    _interimBlock.reset();
    _outputQueue.clear();
    _codecFed = false;
    _flushed = false;
}

void AudioEncoderBase::ClearProcessingState()
{
    // ConnectMediaSource gets here even before a set-up, so _ResetEncoderState has to cope with
    // having no codec.
    _ResetEncoderState();
    _position = 0;
    _outputQueue.clear();
    _interimBlock.reset();
    _codecFed = false;
    _flushed = false;
}

bool AudioEncoderBase::SetupAudioEncoder(std::shared_ptr<const AudioFormat> format)
{
    // Cleared first so that a failed set-up leaves GetMediaData returning empty buffers. During
    // _SetupEncoder the member is therefore empty, and the codec must use the format passed to it.
    _encoderFormat.reset();
    _encoderInputFormat = AudioCodecType::Undefined;
    if (!format || !_SetupEncoder(*format)) {
        return false;
    }
    // A new codec holds nothing yet.
    _codecFed = false;
    _flushed = false;
    // The list is read after _SetupEncoder, so a codec may make it depend on the format. The
    // suggestion counts at this moment; a later one has no effect until the next set-up.
    const AudioCodecType input =
        ChooseEncoderInputFormat(_GetSupportedSampleFormatList(), _suggestedInputFormat);
    if (input == AudioCodecType::Undefined) {
        return false;
    }
    _encoderFormat = std::move(format);
    _encoderInputFormat = input;
    // Blocks of another input layout in the interim block would not suit the codec any more.
    _interimBlock.reset();
    return true;
}

void AudioEncoderBase::ConnectMediaSource(std::shared_ptr<IMediaSource> source)
{
    if (source == _source) {
        return;
    }
    _source = std::move(source);
    ClearProcessingState();
}

void AudioEncoderBase::SelectStreamToProcess(MediaStreamID stream, MediaType type)
{
    if (type == MediaType::Audio) {
        _streamId = stream.Clone();
    }
}

const AudioBuffer* AudioEncoderBase::_CodecInput(const AudioBuffer& buffer)
{
    // The codec reads as many channels as its format has: a buffer of another count, like one of another
    // layout, goes through the interim block.
    unsigned channels = _encoderFormat->GetNumberOfChannels();
    // A format that states no channel count takes that of the buffer.
    if (channels == 0) {
        channels = buffer.GetNumChannels();
    }
    if (buffer.GetAudioCodecType() == _encoderInputFormat && buffer.GetNumChannels() == channels) {
        return &buffer;
    }
    // The interim block is reused from buffer to buffer, so the pointer returned holds good until
    // the next conversion.
    if (!_interimBlock || _interimBlock->GetNumChannels() != channels) {
        _CreateInterimBuffer(buffer.GetSampleFrequency(), channels, 0);
        if (!_interimBlock) {
            return nullptr;
        }
    }
    const SampleCounter frames = buffer.GetNumPcmSamples();
    if (_interimBlock->CopyAudioSamplesFrom(buffer) == frames) {
        return _interimBlock.get();
    }
    // Planar against interleaved, or another channel count: the copy that converts the layout too.
    if (!_interimBlock->SetPcmSampleSize(frames, false) ||
        _interimBlock->CopyAudio(buffer, 0, 0, frames) != frames) {
        return nullptr;
    }
    return _interimBlock.get();
}

void AudioEncoderBase::_CollectEncodedBlocks()
{
    while (AudioBufferPtr block = _GetDataFromEncoder()) {
        _outputQueue.push_back(std::move(block));
    }
}

MediaBuffer AudioEncoderBase::_TakeQueuedBlock()
{
    MediaBuffer result;
    // The queue must not be empty here; every caller checks that first.
    result.audioBuffer = std::move(_outputQueue.front());
    result.streamId = _streamId;
    _outputQueue.pop_front();
    return result;
}

MediaBuffer AudioEncoderBase::GetMediaData()
{
    if (!_source || !_encoderFormat) {
        return {};
    }
    // Waiting blocks go out before the source is touched, which keeps them ahead of any foreign
    // buffer or end that follows.
    if (!_outputQueue.empty()) {
        return _TakeQueuedBlock();
    }
    for (;;) {
        MediaBuffer next = _GetSourceMediaData();
        if (!_IsMyBuffer(next)) {
            // An end with nothing fed since the last flush passes straight through, so repeated
            // empty buffers do not flush twice.
            if (_codecFed && streamcodec::EndsOwnStream(next, _streamId)) {
                _FlushEncoder();
                _codecFed = false;
                _flushed = true;
                _CollectEncodedBlocks();
                if (!_outputQueue.empty()) {
                    // The source's empty buffer is dropped in favour of the flushed block; once
                    // the queue is empty, the next one pulled passes the end on.
                    return _TakeQueuedBlock();
                }
            }
            return next;
        }
        // The restart waits for new PCM instead of following the flush at once. This method leaves
        // _position alone, so numbering is not set back here.
        if (_flushed) {
            _ResetEncoderState();
            _flushed = false;
        }
        // The result may point into next, which therefore has to stay alive until the feeding loop
        // is done.
        const AudioBuffer* input = _CodecInput(*next.audioBuffer);
        if (input == nullptr) {
            continue;
        }
        const SampleCounter frames = input->GetNumPcmSamples();
        // The buffer is used up before anything is returned, as no offset is kept between calls.
        // With 2000 frames and a codec taking up to 1152 at a time, the offsets are 0 and 1152,
        // the second step taking 848.
        for (SampleCounter offset = 0; offset < frames;) {
            const SampleCounter consumed = _AddSamplesToEncoder(*input, offset);
            _codecFed = true;
            // Collected before the check on consumed, so blocks finished in a step that took no
            // frames still reach the queue.
            _CollectEncodedBlocks();
            if (consumed <= 0) {
                break;  // a codec that takes nothing would hold this loop for ever
            }
            offset += consumed;
        }
        // With no block complete yet, the loop goes on to the next source buffer rather than
        // returning an empty one, which would look like the end of the stream.
        if (!_outputQueue.empty()) {
            return _TakeQueuedBlock();
        }
    }
}

}  // namespace media
