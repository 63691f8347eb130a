#pragma once

#include "codecs/stream/audio_stream_encoder.h"
#include "media/buffers/audio_buffer.h"
#include "media/buffers/media_buffer.h"
#include "media/elements/media_stream_id.h"
#include "media/library_init.h"

#include <deque>
#include <memory>

namespace media {

// Everything of a stream encoder but the codec: the connection, the choice of the stream, the PCM layout
// handed to the codec, the conversion of each input buffer into it, the pull loop that feeds whole input
// buffers to the codec and queues the blocks it produces, and the delivery of one block per call.
//
// The source's first empty buffer ends the stream: the codec is flushed and what it held comes out as one
// more block; further empty buffers pass through. PCM of the own stream after that starts the codec anew.
class AudioEncoderBase : public IAudioStreamEncoder
{
public:
    AudioEncoderBase() = default;
    AudioEncoderBase(const AudioEncoderBase&) = delete;
    AudioEncoderBase& operator=(const AudioEncoderBase&) = delete;
    ~AudioEncoderBase() override = default;

    MediaBuffer GetMediaData() override;
    // Records the PCM type the source will deliver, for the next SetupAudioEncoder; type 0 asks for it.
    // 0 declines (a foreign stream once the own one is known, a type that is not PCM).
    AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID stream) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType type, MediaStreamID stream) override;
    // Always 0: the encoder has no block size of its own.
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) override;

    void Reset() override;
    // Restarts the codec and drops everything queued or buffered; keeps the set-up and the stream.
    void ClearProcessingState() override;

    // Does not clear the processing state: the connection that follows does.
    bool SetupAudioEncoder(std::shared_ptr<const AudioFormat> format) override;
    std::shared_ptr<const AudioFormat> QueryEncoderAudioFormat() override { return _encoderFormat; }

    // A source other than the connected one clears the processing state.
    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override;
    std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source; }
    void SelectStreamToProcess(MediaStreamID stream, MediaType type) override;

protected:
    // Releases the codec and everything _SetupEncoder made.
    virtual void _CleanupEncoder() = 0;
    // Builds the codec for the compressed format, replacing any earlier one; false when the format cannot
    // be encoded.
    virtual bool _SetupEncoder(const AudioFormat& format) = 0;
    // Restarts the codec with its present settings, dropping the samples it holds.
    virtual void _ResetEncoderState() = 0;
    // The PCM layouts the codec accepts, ended by 0.
    virtual const AudioCodecType* _GetSupportedSampleFormatList() = 0;
    // Encodes frames of input (in the encoder input format) from frame offset on; answers the frames
    // consumed, which must be positive while offset is below the input's frame count.
    virtual SampleCounter _AddSamplesToEncoder(const AudioBuffer& input, SampleCounter offset) = 0;
    // The next complete block, or empty. Advancing the position by the frames the block covers is the
    // codec's task.
    virtual AudioBufferPtr _GetDataFromEncoder() = 0;
    // Encodes what the codec still holds, so that _GetDataFromEncoder hands it out.
    virtual void _FlushEncoder() = 0;

    bool _IsMyStream(const MediaStreamID& stream);
    // PCM audio of the own stream.
    bool _IsMyBuffer(const MediaBuffer& buffer);
    MediaBuffer _GetSourceMediaData();
    void _CreateInterimBuffer(unsigned rate, unsigned channels, SampleCounter frames);
    // A block in the encoder format with room for bytes bytes, at the current position.
    AudioBufferPtr _CreateOutputAudioBuffer(unsigned long bytes);

    // Read and written by the codec.
    AudioCodecType _encoderInputFormat = AudioCodecType::Undefined;
    std::shared_ptr<const AudioFormat> _encoderFormat;
    SampleCounter _position = 0;

private:
    // The input in the encoder input format and the encoder format's channel count: the buffer itself
    // when it is, else the interim block; null when it cannot be converted.
    const AudioBuffer* _CodecInput(const AudioBuffer& buffer);
    // Hands every block the codec has ready to the queue.
    void _CollectEncodedBlocks();
    MediaBuffer _TakeQueuedBlock();

    impl::LibraryInitTerm _library;
    std::shared_ptr<IMediaSource> _source;
    AudioCodecType _suggestedInputFormat = AudioCodecType::Undefined;
    MediaStreamID _streamId;
    AudioBufferPtr _interimBlock;
    std::deque<AudioBufferPtr> _outputQueue;
    bool _codecFed = false;  // samples went to the codec since it was made or flushed
    bool _flushed = false;   // the codec was flushed and must start anew for more samples
};

}  // namespace media
