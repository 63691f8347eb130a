#pragma once

#include "codecs/stream/audio_stream_decoder.h"
#include "media/buffers/audio_buffer.h"
#include "media/buffers/media_buffer.h"
#include "media/elements/media_stream_id.h"
#include "media/library_init.h"

#include <memory>

namespace media {

// Everything of a stream decoder but the codec: the connection, the choice of the stream, the
// negotiation of the PCM layout, the pull loop that feeds source buffers to the codec and collects decoded
// frames into blocks, the block positions and the conversion into the layout the consumer asked for.
//
// Blocks are numbered from the position of the first source buffer of the stream, each starting where the
// previous one ended. The source's empty buffer ends the stream: a partly filled block is then delivered
// with the frames it holds, before the empty buffer is passed on.
class AudioDecoderBase : public IAudioStreamDecoder
{
public:
    static constexpr SampleCounter DefaultBlockFrames = 4608;

    AudioDecoderBase() = default;
    AudioDecoderBase(const AudioDecoderBase&) = delete;
    AudioDecoderBase& operator=(const AudioDecoderBase&) = delete;
    ~AudioDecoderBase() override = default;

    MediaBuffer GetMediaData() override;
    // Type 0 asks for the output type of the own stream. Any other type is taken only before the stream
    // is set up: the codec then writes the closest layout of its list and the blocks are converted to the
    // type asked for, which is the answer; 0 declines.
    AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID stream) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType type, MediaStreamID stream) override;
    // Takes a positive frame count for the own stream (adopting the stream while none is selected), from
    // the next block on; answers the block size in force.
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) override;

    void Reset() override;
    // Drops the stream set-up and the block being filled, and resets the codec. Keeps the connection, the
    // negotiated layouts, the block size and the selected stream.
    void ClearProcessingState() override;

    bool SetupAudioDecoder(std::shared_ptr<const AudioFormat> format) override;

    // A source other than the connected one clears the processing state.
    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override;
    std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source; }
    void SelectStreamToProcess(MediaStreamID stream, MediaType type) override;

protected:
    // Discards all codec state: bytes not decoded yet and frames not handed out.
    virtual void _ResetDecoder() = 0;
    // The PCM layouts the codec writes, ended by 0, the fallback first; never empty.
    virtual const AudioCodecType* _GetSupportedSampleFormatList() = 0;
    // Takes all compressed bytes of one source buffer.
    virtual void _AddBytesToDecoder(const AudioBuffer& buffer) = 0;
    // Writes at most count decoded frames into block from frame offset on, in format (the decoder sample
    // format); answers the frames written, 0 when the codec needs more bytes. An exception ends the block.
    virtual SampleCounter _AddSamplesToBuffer(AudioBuffer& block, const SampleCounter& offset,
                                              const SampleCounter& count, AudioCodecType format) = 0;

    // A cleared id never is the own stream; while none is selected, the first id asked about is adopted.
    bool _IsMyStream(const MediaStreamID& stream);
    bool _IsMyBuffer(const MediaBuffer& buffer);
    MediaBuffer _GetSourceMediaData();
    // New formats for a new stream set-up: blocks handed out keep theirs.
    void _SetupOutputFormat(unsigned rate, unsigned channels);

    AudioCodecType _GetDecoderSampleFormat() const { return _decoderSampleFormat; }
    AudioCodecType _GetOutputSampleFormat() const { return _outputSampleFormat; }

private:
    // Drops the formats, the block being filled and the next position.
    void _DropStreamSetup();
    // Hands the current block out (with the frames filled) and advances the next position.
    MediaBuffer _DeliverBlock();

    impl::LibraryInitTerm _library;
    std::shared_ptr<IMediaSource> _source;
    AudioCodecType _decoderSampleFormat = AudioCodecType::PCM32Float;
    AudioCodecType _outputSampleFormat = AudioCodecType::PCM32Float;
    std::shared_ptr<const AudioFormat> _decodedFormat;
    std::shared_ptr<const AudioFormat> _outputFormat;
    SampleCounter _blockSize = DefaultBlockFrames;
    AudioBufferPtr _currentBlock;
    SampleCounter _currentBlockSize = 0;  // the block size when the current block was made
    SampleCounter _filled = 0;
    SampleCounter _nextPosition = 0;
    MediaStreamID _streamId;
    // A decoded block already converted and handed out as a copy; the codec writes into it again.
    AudioBufferPtr _spareBlock;
};

}  // namespace media
