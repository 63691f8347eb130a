/*
 * Passes media blocks from a connected source to the puller and, while logging runs, hands their
 * audio to a logger created in the constructor. Setup, Start and Stop forward to that logger, and
 * a pull writes nothing until Start has succeeded. A failed write does not disturb the pull: the
 * block is returned anyway, and the failure is compared with the last one to decide whether to
 * report or count it. Reset and clearing the processing state both stop logging but keep the
 * source connected.
 */
#include "processors/audio_stream_logger.h"

#include "media/elements/media_stream_id.h"
#include "media/elements/pass_through.h"
#include "media/library_init.h"
#include "runtime/background_worker.h"

#include <string>
#include <utility>

namespace media {

namespace {

// At namespace scope, so the media library reference is held for as long as this unit's statics
// live, not per element.
impl::LibraryInitTerm audioStreamLoggerMediaLibrary;
constexpr const char* kAudioStreamLoggerFile = "audio_stream_logger.cpp";

ErrInfo AudioStreamLoggerFailure(const char* method, const wchar_t* text)
{
    ErrInfo result(method, kAudioStreamLoggerFile, 0);
    result.StrError(text);
    return result;
}

class AudioStreamLogger final : public IAudioStreamLogger
{
public:
    // The worker is moved into the member first and then passed on from there. A null result from
    // the factory is kept, and later calls turn it into an error.
    AudioStreamLogger(std::shared_ptr<os::BackgroundWorker> worker, AudioLoggerSeams seams)
        : _worker(std::move(worker)), _logger(CreateAudioLogger(_worker, std::move(seams)))
    {}

    ~AudioStreamLogger() override
    {
        if (_logger) {
            _logger->Stop(false);
        }
    }

    ErrInfo Setup(const AudioLoggerInfo& info) override
    {
        return _logger ? _logger->Init(info)
                       : AudioStreamLoggerFailure("Setup", L"Logger is not initialized");
    }
    ErrInfo Start() override
    {
        return _logger ? _logger->Start() : AudioStreamLoggerFailure("Start", L"Logger is not initialized");
    }
    ErrInfo Stop() override
    {
        return _logger ? _logger->Stop(false)
                       : AudioStreamLoggerFailure("Stop", L"Logger is not initialized");
    }
    bool IsStarted() const override { return _logger && _logger->IsStarted(); }

    ErrInfo Write(const float* const* channels, unsigned channelCount, SampleCounter& frames) override
    {
        if (!_logger) {
            return AudioStreamLoggerFailure("Write", L"Logger is not initialized");
        }
        if (!_logger->IsStarted()) {
            return AudioStreamLoggerFailure("Write", L"Logger is not started");
        }
        // The buffer takes the logger's configured format, not one derived from the float
        // pointers.
        const AudioFormat& format = _logger->GetInfo().format;
        AudioBufferPtr buffer = AudioBuffer::Allocate(format, frames);
        if (!buffer) {
            return AudioStreamLoggerFailure("Write", L"Cannot log: audiobuffer with invalid format");
        }
        if (channelCount == format.GetNumberOfChannels() && channels) {
            // The float pointer type is only a carrier: with a 16-bit integer format configured,
            // the same memory is read as 16-bit integers.
            const PcmFormatInfo& pcm = GetPcmFormatInfo(format.GetCodecType());
            buffer->CopyAudioFromMemoryToBuffer(
                reinterpret_cast<const void**>(const_cast<const float**>(channels)), pcm.bitsPerSample,
                pcm.isFloat, frames, channelCount);
        }
        return _logger->Log(std::move(buffer));
    }

    // Unlike the per-channel overload, this one does not test for a started logger; GetMediaData
    // does so before calling it.
    ErrInfo Write(AudioBufferPtr buffer) override
    {
        return _logger ? _logger->Log(std::move(buffer))
                       : AudioStreamLoggerFailure("Write", L"Logger is not initialized");
    }

    uint64_t GetFailedWrites() const override { return _failedWrites; }

    MediaBuffer GetMediaData() override
    {
        if (!_source) {
            return MediaBuffer();
        }
        MediaBuffer buffer = _source->GetMediaData();
        // Blocks without audio, memory or data skip the write and leave the remembered failure as
        // it is.
        if (buffer.audioBuffer && buffer.audioBuffer->GetMemoryPtr() &&
            buffer.audioBuffer->GetDataSize() != 0 && IsStarted()) {
            // Passes a copy of the pointer, not a move, because the same block is still returned
            // below.
            ErrInfo result = Write(buffer.audioBuffer);
            if (!result) {
                // One record per cause: a repeated failure is only counted.
                std::wstring text = result.GetErrorStr();
                // Only the latest cause is remembered. Failures A, A, B, A report A, count one,
                // report B, then report A again, leaving the count at 1.
                if (text == _lastFailure) {
                    result.Silent();
                    ++_failedWrites;
                } else {
                    _lastFailure = std::move(text);
                }
            } else {
                // A successful write ends the run, so the same cause is reported anew if it
                // returns.
                _lastFailure.clear();
            }
        }
        return buffer;
    }

    AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID stream) override
    {
        return passthrough::SuggestAudioFormat(_source.get(), type, std::move(stream));
    }
    VideoCodecType SuggestVideoFormat(VideoCodecType, MediaStreamID) override { return VideoCodecType(0); }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) override
    {
        return passthrough::SuggestAudioBufferSampleSize(_source.get(), frames, std::move(stream));
    }

    void Reset() override { _StopLogging(); }
    void ClearProcessingState() override { _StopLogging(); }

    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override { _source = std::move(source); }
    std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source; }
    void SelectStreamToProcess(MediaStreamID stream, MediaType type) override
    {
        if (type == MediaType::Audio) {
            _streamId = std::move(stream);
        }
    }

private:
    // Shared by both resets; with logging already stopped it does nothing, so repeated calls are
    // harmless. The result is silenced because neither caller can return it.
    void _StopLogging()
    {
        if (_logger && _logger->IsStarted()) {
            _logger->Stop(false).Silent();
        }
    }

    // Must stay declared before the logger: members initialise in this order, and the logger is
    // built from this one.
    std::shared_ptr<os::BackgroundWorker> _worker;
    std::unique_ptr<IAudioLogger> _logger;
    std::shared_ptr<IMediaSource> _source;
    MediaStreamID _streamId;
    std::wstring _lastFailure;
    uint64_t _failedWrites = 0;
};

}  // namespace

std::shared_ptr<IAudioStreamLogger> CreateAudioStreamLogger(std::shared_ptr<os::BackgroundWorker> worker)
{
    return CreateAudioStreamLogger(std::move(worker), AudioLoggerSeams());
}

std::shared_ptr<IAudioStreamLogger> CreateAudioStreamLogger(std::shared_ptr<os::BackgroundWorker> worker,
                                                            AudioLoggerSeams seams)
{
    return std::make_shared<AudioStreamLogger>(std::move(worker), std::move(seams));
}

}  // namespace media
