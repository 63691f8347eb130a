/*
 * Pulls compressed buffers from a source, feeds them to the derived codec and returns decoded PCM
 * block by block. The first usable buffer of the own stream fixes rate, channel count and start
 * position; until then the layouts can still be negotiated. GetMediaData then fills the current
 * block across as many source buffers as it takes, and _DeliverBlock hands it out, converted when
 * the consumer's layout differs from the codec's. The block in progress, its fill count and the
 * next position outlive a call, so a foreign buffer can pass through in the middle of a block.
 */
#include "codecs/stream/audio_decoder_base.h"

#include "codecs/stream/stream_codec_support.h"
#include "media/formats/video_codec_type.h"

#include <algorithm>

namespace media {

namespace {

// The layout of the list the codec writes for a suggested type: the type itself when listed, else the last
// entry of the same arrangement and byte order that holds the suggestion's bits (an integer entry never
// holds a float suggestion), else the first entry.
AudioCodecType ChooseDecoderFormat(const AudioCodecType* list, AudioCodecType suggested)
{
    const PcmFormatInfo& wanted = GetPcmFormatInfo(suggested);
    AudioCodecType candidate = list[0];
    // The scan runs to the end even after a fit, because an exact match may still follow; a later
    // fit replaces an earlier one.
    for (const AudioCodecType* entry = list; *entry != AudioCodecType::Undefined; ++entry) {
        if (*entry == suggested) {
            return suggested;
        }
        const PcmFormatInfo& layout = GetPcmFormatInfo(*entry);
        if (entry == list || layout.isPlanar != wanted.isPlanar || layout.isMsbFirst != wanted.isMsbFirst) {
            continue;
        }
        // A 24-bit integer suggestion fits a 32-bit float entry (32 - 8 = 24), a 32-bit integer
        // one does not. A 32-bit float suggestion fits a 64-bit float entry (56) but no integer
        // entry.
        if (layout.isFloat ? wanted.bitsPerSample <= streamcodec::EffectiveBits(layout)
                           : !wanted.isFloat && wanted.bitsPerSample <= layout.bitsPerSample) {
            candidate = *entry;
        }
    }
    return candidate;
}

}  // namespace

bool AudioDecoderBase::_IsMyStream(const MediaStreamID& stream)
{
    return AcceptStream(_streamId, stream);
}

bool AudioDecoderBase::_IsMyBuffer(const MediaBuffer& buffer)
{
    // The audio test comes first so that a buffer without audio cannot make the decoder adopt its
    // stream id.
    return buffer.audioBuffer && _IsMyStream(buffer.streamId);
}

MediaBuffer AudioDecoderBase::_GetSourceMediaData()
{
    return streamcodec::PullSource(_source);
}

void AudioDecoderBase::_SetupOutputFormat(unsigned rate, unsigned channels)
{
    _decodedFormat = std::make_shared<const AudioFormat>(_decoderSampleFormat, rate, channels);
    // An empty _outputFormat tells _DeliverBlock that no conversion is needed.
    _outputFormat.reset();
    if (_outputSampleFormat != _decoderSampleFormat) {
        _outputFormat = std::make_shared<const AudioFormat>(_outputSampleFormat, rate, channels);
    }
}

AudioCodecType AudioDecoderBase::SuggestAudioFormat(AudioCodecType type, MediaStreamID stream)
{
    if (type == AudioCodecType::Undefined) {
        // Compared directly rather than through _IsMyStream: a mere query must not adopt a stream.
        const bool mine = !_streamId.IsCleared() && stream == _streamId;
        return mine ? _outputSampleFormat : AudioCodecType::Undefined;
    }
    // _IsMyStream stands last because it may adopt the id; a type that is not PCM, or a suggestion
    // after the set-up, is declined before that.
    if (!IsPcmAudioType(type) || _decodedFormat || !_IsMyStream(stream)) {
        return AudioCodecType::Undefined;
    }
    const AudioCodecType* list = _GetSupportedSampleFormatList();
    if (list == nullptr || *list == AudioCodecType::Undefined) {
        return AudioCodecType::Undefined;
    }
    _decoderSampleFormat = ChooseDecoderFormat(list, type);
    _outputSampleFormat = type;
    return type;
}

VideoCodecType AudioDecoderBase::SuggestVideoFormat(VideoCodecType, MediaStreamID)
{
    return VideoCodecType::Undefined;
}

SampleCounter AudioDecoderBase::SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream)
{
    // A block of no frames would be handed out forever without reading the source.
    if (frames > 0 && _IsMyStream(stream)) {
        _blockSize = frames;
    }
    return _blockSize;
}

void AudioDecoderBase::Reset()
{
    _source.reset();
    _decoderSampleFormat = AudioCodecType::PCM32Float;
    _outputSampleFormat = AudioCodecType::PCM32Float;
    _DropStreamSetup();
    _streamId.ClearStreamId();
    _blockSize = DefaultBlockFrames;
}

void AudioDecoderBase::ClearProcessingState()
{
    _DropStreamSetup();
    _ResetDecoder();
}

void AudioDecoderBase::_DropStreamSetup()
{
    // Without _decodedFormat the next GetMediaData treats its buffer as the first of a stream, and
    // SuggestAudioFormat accepts types again.
    _decodedFormat.reset();
    _outputFormat.reset();
    _currentBlock.reset();
    _spareBlock.reset();
    _filled = 0;
    _nextPosition = 0;
}

bool AudioDecoderBase::SetupAudioDecoder(std::shared_ptr<const AudioFormat>)
{
    return true;
}

void AudioDecoderBase::ConnectMediaSource(std::shared_ptr<IMediaSource> source)
{
    // Connecting the same source again keeps the partly filled block and the bytes the codec
    // holds.
    if (source == _source) {
        return;
    }
    _source = std::move(source);
    ClearProcessingState();
}

void AudioDecoderBase::SelectStreamToProcess(MediaStreamID stream, MediaType type)
{
    if (type == MediaType::Audio) {
        _streamId = stream.Clone();
    }
}

MediaBuffer AudioDecoderBase::GetMediaData()
{
    if (!_source) {
        return {};
    }
    if (!_decodedFormat) {
        MediaBuffer first = _GetSourceMediaData();
        if (!first.audioBuffer) {
            return first;
        }
        const std::shared_ptr<const AudioFormat>& format = first.audioBuffer->GetAudioFormatPtr();
        // Anything that cannot start the stream goes to the caller untouched, and the next call
        // tries again. Zero channels or a zero rate would give no usable PCM format.
        if (!_IsMyStream(first.streamId) || !format || format->GetNumberOfChannels() == 0 ||
            format->GetSampleFrequency() == 0) {
            return first;
        }
        _SetupOutputFormat(format->GetSampleFrequency(), format->GetNumberOfChannels());
        // The position is taken once per set-up; later blocks count on from it by frames, whatever
        // positions later source buffers carry.
        _nextPosition = first.audioBuffer->GetAudioPositionCounter();
        _AddBytesToDecoder(*first.audioBuffer);
    }
    if (!_currentBlock) {
        // The spare is written again only when nobody else holds it, it has the present format
        // object and it can take the full block size, which may have changed or been cut for a
        // short last block.
        if (_spareBlock && _spareBlock.use_count() == 1 &&
            _spareBlock->GetAudioFormatPtr() == _decodedFormat &&
            _spareBlock->SetPcmSampleSize(_blockSize, false)) {
            _currentBlock = std::move(_spareBlock);
        } else {
            _spareBlock.reset();
            _currentBlock = AudioBuffer::Allocate(_decodedFormat, _blockSize);
            if (!_currentBlock) {
                return {};
            }
        }
        // Kept apart from _blockSize, so that a size suggested while this block is being filled
        // waits for the next one.
        _currentBlockSize = _blockSize;
        _filled = 0;
        _currentBlock->SetAudioPositionCounter(_nextPosition);
    }
    // The codec is asked before the source, since one source buffer may decode to more than a
    // block. If each buffer gives 1152 frames, a block of 4608 is complete after four of them.
    for (;;) {
        SampleCounter written = 0;
        try {
            written = _AddSamplesToBuffer(*_currentBlock, _filled, _currentBlockSize - _filled,
                                          _decoderSampleFormat);
        } catch (...) {
            // The block goes out whole; what the codec did not write is silence.
            if (_currentBlock->SetPcmSampleSize(_currentBlockSize, false)) {
                _currentBlock->ClearAudioSamples(_filled, _currentBlockSize - _filled);
            }
            // Counting the block as full moves the next position by its whole length: a failure
            // after 1000 of 4608 frames still puts the next block 4608 further on.
            _filled = _currentBlockSize;
            return _DeliverBlock();
        }
        // The count stays within the block whatever the codec answers: from 4000 of 4608, an
        // answer of -1 leaves 4000 and one of 1000 gives 4608.
        _filled = std::min(_currentBlockSize, _filled + std::max<SampleCounter>(written, 0));
        if (_filled == _currentBlockSize) {
            return _DeliverBlock();
        }
        MediaBuffer next = _GetSourceMediaData();
        if (_IsMyBuffer(next)) {
            _AddBytesToDecoder(*next.audioBuffer);
            continue;
        }
        // The end of the stream lets the last, partly filled block out; the next pull passes the end on.
        if (_filled > 0 && streamcodec::EndsOwnStream(next, _streamId)) {
            return _DeliverBlock();
        }
        // A foreign buffer goes out here while _currentBlock and _filled stay, so the next call
        // resumes at the same frame.
        return next;
    }
}

MediaBuffer AudioDecoderBase::_DeliverBlock()
{
    AudioBufferPtr block = std::move(_currentBlock);
    const SampleCounter frames = _filled;
    _filled = 0;
    if (frames != _currentBlockSize) {
        block->SetPcmSampleSize(frames, false);
    }
    const SampleCounter position = block->GetAudioPositionCounter();
    // The position moves by the frames delivered, before any conversion: a last block of 1000
    // frames at 9216 leaves 10216.
    _nextPosition = position + frames;

    MediaBuffer result;
    result.streamId = _streamId;
    if (_outputSampleFormat == _decoderSampleFormat || !_outputFormat) {
        result.audioBuffer = std::move(block);
        return result;
    }
    AudioBufferPtr output = AudioBuffer::Allocate(_outputFormat, frames);
    if (!output) {
        return {};
    }
    output->SetAudioPositionCounter(position);
    // A change of arrangement (interleaved and planar) needs the copy that converts the layout too.
    if (output->CopyAudioSamplesFrom(*block) != frames) {
        output->CopyAudio(*block, 0, 0, frames);
    }
    // The caller gets the converted copy, so the decoded block is free to become the next one
    // without a new allocation.
    _spareBlock = std::move(block);
    result.audioBuffer = std::move(output);
    return result;
}

}  // namespace media
