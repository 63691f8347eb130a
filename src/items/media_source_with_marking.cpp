/*
 * Presents the marked section of a media source as if it were a whole one: time 0 is the roll-in
 * point, and buffers stop once the section's duration is reached. A pull takes a buffer from the
 * connected source, lets the marking apply its fades and gain, silences samples past the roll-out
 * point and moves positions back by the roll-in, while a seek adds the roll-in. The duration is
 * cached and computed again when the marking or the source is exchanged. The factory functions
 * open a file and set up its streams before they connect it, because connecting already seeks.
 */
#include "items/media_source_with_marking.h"

#include "common/fs/file_system.h"
#include "media/buffers/audio_buffer.h"
#include "media/buffers/media_buffer.h"
#include "media/buffers/video_buffer.h"
#include "media/elements/media_stream_id.h"
#include "media/formats/audio_format.h"
#include "media/formats/video_format.h"
#include "media/library_init.h"
#include "mediafiles/media_file_factory.h"

#include <algorithm>

namespace fs {

static FsPointer mediaSourceWithMarkingFs;

}  // namespace fs

namespace media {

namespace {

// Null stands both for no source and for a source that offers no positioning, so callers need a
// single check.
IPositionable* PositionablePart(const std::shared_ptr<IMediaSource>& source)
{
    return source ? source->operator IPositionable*() : nullptr;
}

}  // namespace

// Two time scales meet here: the source and the marking count from the start of the file, callers
// and _duration from the roll-in point. The marking is optional; without one the scales are equal
// and buffers pass through unchanged.
class MediaSourceWithMarking final : public IMediaSourceWithMarking, private impl::LibraryInitTerm
{
public:
    explicit MediaSourceWithMarking(std::shared_ptr<IMediaElemMarking> marking) : _marking(std::move(marking))
    {
        // No source is connected yet, so without a marking this gives 0 until ConnectMediaSource
        // computes it again.
        _duration = ComputeDuration();
    }

    // With a roll-in of 5 s and a duration of 10 s, a PCM buffer covering 14.9 to 15.1 s of the
    // file leaves as 9.9 to 10.1 s. It is still delivered, with its tail silenced if the roll-out
    // point is at 15 s, but 10.1 >= 10 sets _end and the next pull returns an empty buffer.
    MediaBuffer GetMediaData() override
    {
        // Held for the pull: the source may be replaced meanwhile.
        const std::shared_ptr<IMediaSource> source = _source;
        // An empty buffer is the answer both for a missing source and for a finished section.
        if (!source || _end) {
            return MediaBuffer();
        }
        MediaBuffer buffer = source->GetMediaData();
        // Without a marking _end is not updated by pulls; the source's own buffers tell when it
        // has run out.
        if (!_marking) {
            return buffer;
        }
        const double rollIn = _marking->GetRollIn();
        if (buffer.audioBuffer) {
            AudioBuffer& audio = *buffer.audioBuffer;
            double reached = 0;
            if (audio.IsPcmAudioBuffer()) {
                // The marking's marks count from the start of the file: apply it before the shift.
                _marking->ApplyFadesRubberGain(audio);
                // Compares with file time as well, so it too has to run before the shift.
                SilencePastRollOut(audio);
                if (rollIn != 0) {
                    audio.AddAudioPosition(-rollIn);
                }
                reached = audio.GetEndingAudioPosition().GetSeconds();
            } else {
                if (rollIn != 0) {
                    audio.AddAudioPosition(-rollIn);
                }
                // Buffers that are not PCM are only shifted, and judged by where they start: with
                // a duration of 10 s, one starting at 9.9 s does not end the section, one starting
                // at 10 s does.
                reached = audio.GetAudioPositionSeconds();
            }
            _end = reached >= _duration;
        }
        if (buffer.videoBuffer) {
            VideoBuffer& video = *buffer.videoBuffer;
            if (rollIn != 0) {
                video.AddVideoPosition(-rollIn);
            }
            // For a buffer that carries both kinds, the video position decides.
            _end = video.GetEndingVideoPosition().GetSeconds() >= _duration;
        }
        return buffer;
    }

    // The three suggestions go straight to the source; without one the answer is Undefined, or 0
    // for the sample size.
    AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID stream) override
    {
        return _source ? _source->SuggestAudioFormat(type, std::move(stream)) : AudioCodecType::Undefined;
    }
    VideoCodecType SuggestVideoFormat(VideoCodecType type, MediaStreamID stream) override
    {
        return _source ? _source->SuggestVideoFormat(type, std::move(stream)) : VideoCodecType::Undefined;
    }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) override
    {
        return _source ? _source->SuggestAudioBufferSampleSize(frames, std::move(stream)) : 0;
    }

    void Reset() override
    {
        _source.reset();
        _marking.reset();
        _duration = 0;
        _end = false;
    }
    // Only lifts the end mark. The source is not moved, so the next pull continues from where it
    // stands.
    void ClearProcessingState() override { _end = false; }

    void SetMarking(std::shared_ptr<IMediaElemMarking> marking) override
    {
        // Setting the same marking again must not throw playback back to the start.
        if (marking == _marking) {
            return;
        }
        // Stored before the seek below, which adds the roll-in of the marking held at that time.
        _marking = std::move(marking);
        // Positioned first: the end is judged against the duration of the marking replaced.
        SetMediaPosition(0.0);
        _duration = ComputeDuration();
    }
    std::shared_ptr<IMediaElemMarking> GetMarking() const override { return _marking; }

    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override
    {
        if (source == _source) {
            return;
        }
        _source = std::move(source);
        // Computed before the seek, which compares against _duration, so the end is judged by the
        // new source's length.
        _duration = ComputeDuration();
        SetMediaPosition(0.0);
    }
    std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source; }
    void SelectStreamToProcess(MediaStreamID, MediaType) override {}

    bool SetMediaPosition(double seconds) override
    {
        IPositionable* positionable = PositionablePart(_source);
        // A refused seek leaves _end as it was.
        if (positionable == nullptr) {
            return false;
        }
        // A source that does not know its length (negative duration) is never at its end by position.
        _end = _duration >= 0 && seconds >= _duration;
        // The end test above works in section time, so the roll-in is added only after it: with a
        // roll-in of 5 s, a seek to 2 s moves the file to 7 s.
        if (_marking) {
            seconds += _marking->GetRollIn();
        }
        return positionable->SetMediaPosition(seconds);
    }
    // A position without a rate has no time and is refused.
    bool SetMediaPosition(const AudioPosition& position) override
    {
        return position.IsValid() && SetMediaPosition(position.GetSeconds());
    }
    bool SetMediaPosition(const VideoPosition& position) override
    {
        return position.IsValid() && SetMediaPosition(position.GetSeconds());
    }
    double GetMediaDuration() const override { return _duration; }

private:
    // The marking's duration takes precedence over the source's length. Without either the result
    // is 0, and a source that cannot be positioned counts as having no length.
    double ComputeDuration() const
    {
        if (_marking) {
            return _marking->GetDuration();
        }
        const IPositionable* positionable = PositionablePart(_source);
        return positionable ? positionable->GetMediaDuration() : 0;
    }

    // The buffer that crosses the roll-out point would otherwise play its last frames at full gain again
    // right after the fade-out. Size and position stay, so timing downstream is unchanged.
    void SilencePastRollOut(AudioBuffer& audio) const
    {
        const unsigned int rate = audio.GetSampleFrequency();
        // Without a rate, seconds cannot be turned into a sample position.
        if (rate == 0) {
            return;
        }
        // The roll-out counts back from the end of the file: 60 s with a roll-out of 10 s gives 50
        // s. The maximum keeps the point from falling before the roll-in when the two marks cross.
        const double rollOutPoint =
            std::max(_marking->GetSourceDuration() - _marking->GetRollOut(), _marking->GetRollIn());
        const SampleCounter cut = AudioPosition::FromSeconds(rate, rollOutPoint).GetCounter();
        const SampleCounter first = audio.GetAudioPositionCounter();
        const SampleCounter frames = audio.GetNumPcmSamples();
        // The whole buffer lies before the roll-out point, so nothing is silenced.
        if (cut >= first + frames) {
            return;
        }
        // At 48000 Hz a point of 50 s is sample 2400000. A buffer of 1920 frames starting at
        // 2399000 keeps its first 1000 and loses the last 920. One that starts past the point gets
        // 0 here and is silenced completely.
        const SampleCounter from = std::max(cut, first) - first;
        audio.ClearAudioSamples(from, frames - from);
    }

    std::shared_ptr<IMediaSource> _source;
    std::shared_ptr<IMediaElemMarking> _marking;
    // Section length in seconds, cached; ComputeDuration is its only origin apart from the 0 set
    // here and in Reset.
    double _duration = 0;
    // While set, pulls return empty buffers. A successful seek to before the end, Reset or
    // ClearProcessingState lifts it.
    bool _end = false;
};

// The result has no source yet and returns empty buffers until ConnectMediaSource is called.
std::shared_ptr<IMediaSourceWithMarking>
CreateMediaSourceWithMarking(std::shared_ptr<IMediaElemMarking> marking)
{
    return std::make_shared<MediaSourceWithMarking>(std::move(marking));
}

namespace {

// Both callers set up the file's streams before coming here, since connecting seeks the file.
std::shared_ptr<IMediaSourceWithMarking> ConnectFile(std::shared_ptr<IMediaElemMarking> marking,
                                                     std::shared_ptr<IMediaFile> file)
{
    auto source = std::make_shared<MediaSourceWithMarking>(std::move(marking));
    // Also positions the file at the roll-in point.
    source->ConnectMediaSource(std::move(file));
    return source;
}

// The format to stream the file's first audio stream in, or empty when the file has no usable audio.
std::shared_ptr<AudioFormat> StreamAudioFormat(IMediaFile& file, std::uint64_t bufferSize, std::uint32_t rate,
                                               AudioCodecType codec)
{
    if (file.GetNumberOfStreams(MediaType::Audio) == 0) {
        return nullptr;
    }
    const std::shared_ptr<const AudioFormat> origin = file.GetOriginAudioFormat(0);
    if (!origin || !origin->IsValidAudioFormat()) {
        return nullptr;
    }
    file.SetDefaultBufferSize(bufferSize);
    auto format = std::make_shared<AudioFormat>();
    // Only the channel count comes from the file; codec and rate are the caller's. A stereo file
    // at 44100 Hz requested at 48000 is set up as stereo at 48000.
    format->Setup(codec, rate, origin->GetNumberOfChannels());
    return format;
}

}  // namespace

std::shared_ptr<IMediaSourceWithMarking>
CreateAudioSourceWithMarking(const std::wstring& path, std::shared_ptr<IMediaElemMarking> marking,
                             std::uint64_t bufferSize, std::uint32_t rate, AudioCodecType codec,
                             const std::wstring& streamId)
{
    // Fades, gain and silencing work on PCM samples only, so other codecs are refused before the
    // file is opened.
    if (!IsPcmAudioType(codec)) {
        return nullptr;
    }
    std::shared_ptr<IMediaFile> file = OpenMediaFile(path);
    if (!file) {
        return nullptr;
    }
    const std::shared_ptr<AudioFormat> format = StreamAudioFormat(*file, bufferSize, rate, codec);
    // Audio is required here: a file without a usable audio stream gives null, just like a failed
    // setup.
    if (!format || !file->SetupAudioStreaming(0, format, streamId)) {
        return nullptr;
    }
    return ConnectFile(std::move(marking), std::move(file));
}

std::shared_ptr<IMediaSourceWithMarking>
CreateAudioVideoSourceWithMarking(const std::wstring& path, std::shared_ptr<IMediaElemMarking> marking,
                                  std::uint64_t bufferSize, std::uint32_t rate, AudioCodecType audioCodec,
                                  const std::wstring& audioStreamId, VideoCodecType videoCodec,
                                  const std::wstring& videoStreamId)
{
    // Without a video codec or a stream name for it the request is for audio alone, and the
    // stricter audio rules apply.
    if (videoCodec == VideoCodecType::Undefined || videoStreamId.empty()) {
        return CreateAudioSourceWithMarking(path, std::move(marking), bufferSize, rate, audioCodec,
                                            audioStreamId);
    }
    if (!IsPcmAudioType(audioCodec) || !IsRasterVideoType(videoCodec)) {
        return nullptr;
    }
    std::shared_ptr<IMediaFile> file = OpenMediaFile(path);
    if (!file) {
        return nullptr;
    }
    std::shared_ptr<VideoFormat> videoFormat;
    // A file without video streams is accepted and goes on with its audio, but a video stream
    // whose format is not valid makes the whole call fail.
    if (file->GetNumberOfStreams(MediaType::Video) != 0) {
        const std::shared_ptr<const VideoFormat> origin = file->GetOriginVideoFormat(0);
        if (!origin || !origin->IsValidVideoFormat()) {
            return nullptr;
        }
        // A file that does not state its color space is treated as BT.601.
        const ColorSpace space =
            origin->GetColorSpace() == ColorSpace::Undefined ? ColorSpace::BT_601 : origin->GetColorSpace();
        videoFormat = std::make_shared<VideoFormat>();
        // Frame rate and picture size stay those of the file; only the codec is the caller's
        // choice.
        videoFormat->Setup(videoCodec, origin->GetFrameRate(), origin->GetPixelWidth(),
                           origin->GetPixelHeight(), space);
    }
    const std::shared_ptr<AudioFormat> audioFormat = StreamAudioFormat(*file, bufferSize, rate, audioCodec);
    if (videoFormat && !file->SetupVideoStreaming(0, videoFormat, videoStreamId)) {
        return nullptr;
    }
    // Unlike in the audio-only function, an empty audio format is no failure here: the audio setup
    // is skipped and the video stands alone.
    if (audioFormat && !file->SetupAudioStreaming(0, audioFormat, audioStreamId)) {
        return nullptr;
    }
    return ConnectFile(std::move(marking), std::move(file));
}

}  // namespace media
