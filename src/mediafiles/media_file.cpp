/*
 * Opens a media file as a set of audio and video channels and delivers their decoded buffers
 * merged in time order. _OpenMediaFile fills the channels through hooks, SetupAudioStreaming and
 * SetupVideoStreaming then give a channel its id, format and processing chain, and GetMediaData
 * pulls the chains into one queue sorted by microseconds and hands out its first element.
 * SetMediaPosition moves the file to a point before the target, empties the queue, resets the
 * chains and tells the channels where output is to begin. Channels, queue and streaming position
 * are shared by these paths without a lock here.
 */
#include "mediafiles/media_file.h"

#include "common/environment.h"
#include "common/time/clock.h"
#include "media/elements/media_metadata.h"

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace media {

static fs::FsPointer mediaFileFs;

namespace {

// Stands for "no index" from the _Add functions and for "no position" from GetFilePointer.
constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kFallbackBufferSize = 4096;

std::wstring Quoted(const std::wstring& text)
{
    return L"\"" + text + L"\"";
}

// A field of the channel at index, or the field's empty value when there is none.
template <typename Channels, typename Field> auto Pick(const Channels& channels, uint64_t index, Field field)
{
    using Value = std::remove_cvref_t<decltype((*channels.front()).*field)>;
    // The size test comes before the element is read, and a null slot gives the same empty value
    // as an index past the end. The type above is only worked out inside decltype, which is not
    // evaluated, so an empty vector is fine there.
    return index < channels.size() && channels[index] ? (*channels[index]).*field : Value();
}

// Every channel gets cleared first, so that the vector holds its last reference.
template <typename Channels> void ClearChannels(Channels& channels)
{
    for (auto& channel : channels) {
        if (channel) {
            channel->ClearAll();
            channel.reset();
        }
    }
    channels.clear();
}

template <typename Channel, typename Format>
uint64_t AddStream(std::vector<std::shared_ptr<Channel>>& channels, std::unique_ptr<Channel> created,
                   std::shared_ptr<Format> format)
{
    // Taken before the push, so it equals the index the caller has just created the channel with.
    const uint64_t index = channels.size();
    std::shared_ptr<Channel> channel = std::move(created);
    channels.push_back(channel);
    channel->ClearOrigin();
    channel->ClearStreaming();
    // Origin and source format start out as one shared object, so a change made through one is
    // seen through the other until one of the pointers is replaced.
    channel->originFormat = format;
    channel->sourceFormat = format;
    channel->originPosition = Channel::Traits::ZeroAtRateOf(*format);
    channel->originDuration = channel->originPosition;
    return index;
}

// The first channel streaming under the id's text (and, when asked, having a stream format).
template <typename Channel>
Channel* FindStreaming(const std::vector<std::shared_ptr<Channel>>& channels, const MediaStreamID& stream,
                       bool withFormat)
{
    if (stream.IsCleared()) {
        return nullptr;
    }
    for (const auto& channel : channels) {
        // withFormat is asked for by SuggestAudioFormat and SuggestVideoFormat, which dereference
        // streamFormat of the answer without testing it again.
        if (channel && !channel->streamId.IsCleared() &&
            channel->streamId.GetStreamId() == stream.GetStreamId() &&
            (!withFormat || channel->streamFormat)) {
            return channel.get();
        }
    }
    return nullptr;
}

// The "%f" form.
std::wstring FixedSixDecimals(double value)
{
    // Large enough for any double: the greatest has 309 digits before the point, which makes 317
    // characters with sign, point and six decimals, plus the terminator.
    wchar_t text[400];
    std::swprintf(text, sizeof(text) / sizeof(text[0]), L"%f", value);
    return text;
}

// Raises longest and never lowers it, so that one variable can be carried through the video and
// the audio channels. The comparison is made in seconds because each channel counts at a rate of
// its own.
template <typename Channels> void LongestDuration(const Channels& channels, double& longest)
{
    for (const auto& channel : channels) {
        if (channel && channel->originDuration.IsValid()) {
            longest = std::max(longest, channel->originDuration.GetSeconds());
        }
    }
}

}  // namespace

// Takes over the file handle but reads nothing from it; that is left to _OpenMediaFile. Both
// switches are read once here and are false when there is no log, so code that tests them may use
// _log without a null check.
MediaFile::MediaFile(fs::IFile* file, const std::wstring& path, uint64_t fileByteSize)
    : _log(Environment()->DebugLog()), _logOn(_log && _log->IsLogEnabled(L"MediaFile")),
      _statOn(_log && _log->IsLogEnabled(L"MediaFile-Stat")),
      _deliveryStatistic(L"Statistic (microsec) MediaFile::GetMediaData(): " + path), _file(file),
      _filePath(path), _fileByteSize(fileByteSize), _ptsChecker(std::wstring(L"MediaFile"), path)
{
    // The factor turns clock ticks into microseconds: at 10,000,000 ticks per second one tick
    // counts 0.1.
    if (_statOn) {
        _deliveryStatistic.Init(1, 1e6 / static_cast<double>(hrt::GetClockFreq()));
    }
    _Log(L"MediaFile: constructed: " + Quoted(_filePath), 1);
}

MediaFile::~MediaFile()
{
    // Destroys the handle this object still owns. After DetachFileHandle _file is null and the
    // file belongs to whoever took it.
    fs::Destroy(_file);
    _ClearChannelsQueueMeta();
    if (_statOn) {
        _deliveryStatistic.Log();
    }
    _Log(L"MediaFile: destructed: " + Quoted(_filePath), 1);
}

// ---- Open sequence and streams

void MediaFile::_OpenMediaFile()
{
    // Everything from an earlier open is dropped first, and _opened stays false until the last
    // step has succeeded, so an early return cannot leave the object marked as open.
    _opened = false;
    _fileByteSize = 0;
    _lastWriteTimestamp = FileTimeVal();
    _ClearAudioChannels();
    _ClearVideoChannels();
    _DropQueuedMediaBuffers();
    _metadata.reset();
    _metadata = CreateMediaMetadataObject();

    // Whatever stops the open leaves the object without channels and metadata.
    if (!_file || !_file->SetPointer(0, 0)) {
        _ClearChannelsQueueMeta();
        return;
    }
    _lastWriteTimestamp = _file->GetLastWriteTime64();
    uint64_t size = 0;
    // An empty file is treated like an unreadable one.
    if (!_file->GetSize(size) || size == 0) {
        _ClearChannelsQueueMeta();
        return;
    }
    _fileByteSize = size;
    // The file was rewound to offset 0 above, and size and metadata object are already in place
    // when this hook runs. The two later hooks run only when it has succeeded.
    if (!_SetupStreams()) {
        _ClearChannelsQueueMeta();
        return;
    }
    _SetupMetadata();
    _FinalSetupAtOpenFile();
    _opened = true;
    for (uint64_t i = 0; i < _videoChannels.size(); ++i) {
        _LogVideoFormat(i, L"origin", _videoChannels[i]->originFormat);
    }
    for (uint64_t i = 0; i < _audioChannels.size(); ++i) {
        _LogAudioFormat(i, L"origin", _audioChannels[i]->originFormat);
    }
    _Log(L"MediaFile: Opened OK", 1);
}

// The common way out for a failed open and for the destructor. It leaves _opened alone, which
// _OpenMediaFile has set to false before it can get here.
void MediaFile::_ClearChannelsQueueMeta()
{
    _fileByteSize = 0;
    _lastWriteTimestamp = FileTimeVal();
    _ClearAudioChannels();
    _ClearVideoChannels();
    _DropQueuedMediaBuffers();
    _metadata.reset();
}

void MediaFile::_ClearAudioChannels()
{
    ClearChannels(_audioChannels);
}

void MediaFile::_ClearVideoChannels()
{
    ClearChannels(_videoChannels);
}

std::unique_ptr<_MediaFile_AudioChannel_Impl> MediaFile::_CreateAudioChannelInfo(uint64_t index)
{
    return std::make_unique<_MediaFile_AudioChannel_Impl>(this, index);
}

std::unique_ptr<_MediaFile_VideoChannel_Impl> MediaFile::_CreateVideoChannelInfo(uint64_t index)
{
    return std::make_unique<_MediaFile_VideoChannel_Impl>(this, index);
}

// A null format adds nothing and gives the all-ones index, which later fails the bounds test of
// the getters. Otherwise the result is the new channel's place in the vector.
uint64_t MediaFile::_AddAudioStream(std::shared_ptr<AudioFormat> format)
{
    return format
               ? AddStream(_audioChannels, _CreateAudioChannelInfo(_audioChannels.size()), std::move(format))
               : kAllOnes;
}

uint64_t MediaFile::_AddVideoStream(std::shared_ptr<VideoFormat> format)
{
    return format
               ? AddStream(_videoChannels, _CreateVideoChannelInfo(_videoChannels.size()), std::move(format))
               : kAllOnes;
}

// The pointer is not owning: it is good only until the channels are cleared, which a new open does
// as well. Null for an index out of range.
_MediaFile_AudioChannel_Impl* MediaFile::_AudioChannel(uint64_t index) const
{
    return index < _audioChannels.size() ? _audioChannels[index].get() : nullptr;
}

_MediaFile_VideoChannel_Impl* MediaFile::_VideoChannel(uint64_t index) const
{
    return index < _videoChannels.size() ? _videoChannels[index].get() : nullptr;
}

uint64_t MediaFile::GetNumberOfStreams(MediaType type) const
{
    switch (type) {
    case MediaType::Audio:
        return _audioChannels.size();
    case MediaType::Video:
        return _videoChannels.size();
    default:
        return 0;
    }
}

std::shared_ptr<const AudioFormat> MediaFile::GetOriginAudioFormat(uint64_t index) const
{
    return Pick(_audioChannels, index, &_MediaFile_AudioChannel_Impl::originFormat);
}

std::shared_ptr<const VideoFormat> MediaFile::GetOriginVideoFormat(uint64_t index) const
{
    return Pick(_videoChannels, index, &_MediaFile_VideoChannel_Impl::originFormat);
}

// The clone that _SetupStreaming made of the requested format, as opposed to the format found in
// the file.
std::shared_ptr<const AudioFormat> MediaFile::GetStreamAudioFormat(uint64_t index) const
{
    return Pick(_audioChannels, index, &_MediaFile_AudioChannel_Impl::streamFormat);
}

std::shared_ptr<const VideoFormat> MediaFile::GetStreamVideoFormat(uint64_t index) const
{
    return Pick(_videoChannels, index, &_MediaFile_VideoChannel_Impl::streamFormat);
}

AudioPosition MediaFile::GetOriginAudioDuration(uint64_t index) const
{
    return Pick(_audioChannels, index, &_MediaFile_AudioChannel_Impl::originDuration);
}

VideoPosition MediaFile::GetOriginVideoDuration(uint64_t index) const
{
    return Pick(_videoChannels, index, &_MediaFile_VideoChannel_Impl::originDuration);
}

// The origin duration converted to the stream format's rate. This is done once, during setup, so a
// later change of originDuration does not show here.
AudioPosition MediaFile::GetStreamAudioDuration(uint64_t index) const
{
    return Pick(_audioChannels, index, &_MediaFile_AudioChannel_Impl::streamDuration);
}

VideoPosition MediaFile::GetStreamVideoDuration(uint64_t index) const
{
    return Pick(_videoChannels, index, &_MediaFile_VideoChannel_Impl::streamDuration);
}

// The end, not the start, of the last audio buffer _GetMediaData handed out for this channel;
// setup puts it to zero.
AudioPosition MediaFile::GetStreamAudioPosition(uint64_t index) const
{
    return Pick(_audioChannels, index, &_MediaFile_AudioChannel_Impl::streamPosition);
}

VideoPosition MediaFile::GetStreamVideoPosition(uint64_t index) const
{
    return Pick(_videoChannels, index, &_MediaFile_VideoChannel_Impl::streamPosition);
}

double MediaFile::GetMediaDuration() const
{
    // Also the result when no channel has a valid duration.
    double longest = -9999.0;
    LongestDuration(_videoChannels, longest);
    LongestDuration(_audioChannels, longest);
    return longest;
}

// ---- Delivery

double MediaFile::GetStreamingPosition() const
{
    // The variant holds an audio or a video position, whichever kind was delivered last; both can
    // tell their seconds.
    return std::visit([](const auto& position) { return position.GetSeconds(); }, _streamingPosition);
}

// Wraps _GetMediaData with timing, the order check and the log record. None of these alters the
// buffer that is returned.
MediaBuffer MediaFile::GetMediaData()
{
    if (_statOn) {
        _deliveryStatistic.Begin(static_cast<long>(hrt::GetClock()));
    }
    MediaBuffer buffer = _GetMediaData();
    // The result is ignored on purpose of delivery: a buffer out of order is logged and still
    // handed out. An empty buffer on either side skips the check, so the first buffer after an
    // empty delivery is not compared with anything.
    if (!_lastDelivered.IsEmpty() && !buffer.IsEmpty()) {
        _ptsChecker.CheckThatPts1LessThanPts2(_lastDelivered, buffer);
    }
    // This copy holds the buffer until the next delivery. Chain elements that reuse their buffers
    // therefore cannot have this one back before then, even when the consumer drops it at once.
    _lastDelivered = buffer;
    if (_logOn) {
        const wchar_t* kind = buffer.videoBuffer ? L"video" : buffer.audioBuffer ? L"audio" : L"empty";
        _Log(L"MediaFile: GetMediaData returns " + std::wstring(kind) + L" pos = " +
                 FixedSixDecimals(GetStreamingPosition()) + L" : " + Quoted(_filePath),
             4);
    }
    if (_statOn) {
        _deliveryStatistic.End(static_cast<long>(hrt::GetClock()));
    }
    return buffer;
}

void MediaFile::MediaQueue::Insert(int64_t key, uint64_t streamIndex, MediaBuffer&& buffer)
{
    // upper_bound places a new element behind those with the same key, so equal times keep their
    // order of arrival. With keys 0, 20000 and 40000, a new 20000 goes in just before 40000.
    const auto at = std::upper_bound(_elements.begin(), _elements.end(), key,
                                     [](int64_t k, const auto& element) { return k < element.first; });
    _elements.emplace(at, std::piecewise_construct, std::forward_as_tuple(key),
                      std::forward_as_tuple(streamIndex, std::move(buffer)));
}

MediaBuffer MediaFile::_GetMediaData()
{
    // Fills until no channel can still come up with something earlier than the queue's first
    // element. A channel that has run out never gets that far, so the number of cycles is limited;
    // after ten the first element is delivered anyway.
    for (int cycle = 0; cycle < 10 && _CheckMediaQueuePosition(); ++cycle) {
        _TryFillMediaQueue();
    }
    if (_mediaQueue.empty()) {
        return {};
    }
    // The buffer is moved out and the index copied before PopFirst, because the reference is not
    // valid after it.
    MediaQueueElem& first = _mediaQueue.First();
    MediaBuffer buffer = std::move(first.buffer);
    const uint64_t index = first.streamIndex;
    if (buffer.audioBuffer && index < _audioChannels.size() && _audioChannels[index]) {
        auto& channel = *_audioChannels[index];
        // The position moves to the end of the buffer, so a buffer from 1.0 to 1.5 seconds makes
        // GetStreamingPosition return 1.5.
        channel.streamPosition = buffer.audioBuffer->GetEndingAudioPosition();
        _streamingPosition = channel.streamPosition;
    } else if (buffer.videoBuffer && index < _videoChannels.size() && _videoChannels[index]) {
        auto& channel = *_videoChannels[index];
        channel.streamPosition = buffer.videoBuffer->GetEndingVideoPosition();
        _streamingPosition = channel.streamPosition;
    }
    _mediaQueue.PopFirst();
    return buffer;
}

void MediaFile::_TryFillMediaQueue()
{
    // The first two calls take at most one buffer from each channel, the last two whatever the
    // chains still have. Video goes first in both rounds, so within a round a video buffer is
    // placed ahead of an audio buffer of equal time.
    _TryGetVideoChannels(false);
    _TryGetAudioChannels(false);
    _TryGetVideoChannels(true);
    _TryGetAudioChannels(true);
}

void MediaFile::_TryGetAudioChannels(bool drain)
{
    for (uint64_t i = 0; i < _audioChannels.size(); ++i) {
        if (!_audioChannels[i]) {
            continue;
        }
        for (;;) {
            MediaBuffer buffer = _audioChannels[i]->ExecDecodingProc();
            // Kinds read only while the queue is empty: nothing now is the end of the stream's data, and
            // what the chain still holds back is its tail.
            if (buffer.IsEmpty() && _mediaQueue.empty() && _audioChannels[i]->FinishProcChain()) {
                // One more pull after finishing the chain. If it brings a buffer, the queue is no
                // longer empty and the rest of the tail is taken by ordinary pulls; if not, the
                // channel is done for this call.
                buffer = _audioChannels[i]->ExecDecodingProc();
            }
            if (buffer.IsEmpty()) {
                break;
            }
            // Read first, since Insert moves the contents out of the buffer.
            const int64_t key = buffer.GetPosMicroseconds();
            _mediaQueue.Insert(key, i, std::move(buffer));
            // When draining, the loop ends only with an empty answer, so a chain has to run dry at
            // some point while the queue holds data.
            if (!drain) {
                break;
            }
        }
    }
}

void MediaFile::_TryGetVideoChannels(bool drain)
{
    for (uint64_t i = 0; i < _videoChannels.size(); ++i) {
        if (!_videoChannels[i]) {
            continue;
        }
        auto& channel = *_videoChannels[i];
        for (;;) {
            // A channel that was not set up for streaming has no chain end and simply yields
            // nothing.
            MediaBuffer buffer = channel.chainEnd ? channel.chainEnd->GetMediaData() : MediaBuffer();
            if (buffer.IsEmpty()) {
                break;
            }
            // The decoded end is kept here for _CheckMediaQueuePosition; the audio loop does not
            // record it itself.
            if (buffer.videoBuffer) {
                channel.decodedEndPosition = buffer.videoBuffer->GetEndingVideoPosition();
            }
            const int64_t key = buffer.GetPosMicroseconds();
            _mediaQueue.Insert(key, i, std::move(buffer));
            if (!drain) {
                break;
            }
        }
    }
}

// True when another fill is needed before the first element may be delivered. That is so for an
// empty queue, or when a channel with a chain has not been decoded up to the first key.
bool MediaFile::_CheckMediaQueuePosition()
{
    if (_mediaQueue.empty()) {
        return true;
    }
    const int64_t first = _mediaQueue.FirstKey();
    for (const auto& channel : _videoChannels) {
        // With the first key at 40000, a channel decoded up to 33333 may still produce a buffer
        // that belongs in front, so filling goes on. Decoded up to exactly 40000 is enough. An
        // invalid end means nothing is known of the channel yet.
        if (channel && channel->chainEnd &&
            (!channel->decodedEndPosition.IsValid() || channel->decodedEndPosition.GetMicrosecs() < first)) {
            return true;
        }
    }
    for (const auto& channel : _audioChannels) {
        // The same test for audio, where a sample rate of 0 marks the missing end.
        if (channel && channel->chainEnd &&
            (channel->decodedEndPosition.GetSampleRate() == 0 ||
             channel->decodedEndPosition.GetMicrosecs() < first)) {
            return true;
        }
    }
    return false;
}

// ---- Positioning

bool MediaFile::SetMediaPosition(double seconds)
{
    // A time that is no number would otherwise become position 0 somewhere down the line.
    if (!std::isfinite(seconds)) {
        _LogSetPosition(seconds, L"time", false);
        return false;
    }
    const double aligned = _AlignMediaPosition(seconds);
    const double preroll = _GetPrerollValue(aligned);
    // The file is set earlier than the target by the preroll, but not before 0: for a target of
    // 10.0 and a preroll of 0.5 it goes to 9.5, for a target of 0.2 to 0.0. The channels are given
    // the target itself below.
    const bool ok = _SetMediaPosition(aligned > preroll ? aligned - preroll : 0.0);
    // Only a successful move discards anything; after a failed one the queue and the chains are
    // not touched here. The queue has to go because its buffers belong to the old place, and the
    // channels get the new target after their chains are reset.
    if (ok) {
        _DropQueuedMediaBuffers();
        _ResetCodecsAllChannels();
        _ResetPrerollAllChannels(aligned);
    }
    _LogSetPosition(seconds, L"time", ok);
    return ok;
}

bool MediaFile::SetMediaPosition(const AudioPosition& position)
{
    // Without a rate the counter cannot be turned into seconds, so the record gets a fixed number
    // in place of a time.
    if (position.GetSampleRate() == 0) {
        _LogSetPosition(-99999.0, L"audiopos", false);
        return false;
    }
    const AudioPosition aligned = _AlignMediaPosition(position);
    const double seconds = aligned.GetSeconds();
    const double preroll = _GetPrerollValue(seconds);
    AudioPosition start(0, aligned.GetSampleRate());
    // The file hook is not called when the start time does not fit an audio position.
    bool ok = start.SetSeconds(seconds > preroll ? seconds - preroll : 0.0) && _SetMediaPosition(start);
    if (ok) {
        _DropQueuedMediaBuffers();
        _ResetCodecsAllChannels();
        _ResetPrerollAllChannels(aligned);
    }
    _LogSetPosition(position.GetSeconds(), L"audiopos", ok);
    return ok;
}

bool MediaFile::SetMediaPosition(const VideoPosition& position)
{
    if (!position.IsValid()) {
        _LogSetPosition(-99999.0, L"videopos", false);
        return false;
    }
    const VideoPosition aligned = _AlignMediaPosition(position);
    const double seconds = aligned.GetSeconds();
    const double preroll = _GetPrerollValue(seconds);
    // Copied to keep the caller's video time base; only the counter is replaced.
    VideoPosition start = position;
    start.SetCounter(0);
    bool ok = start.SetSeconds(seconds > preroll ? seconds - preroll : 0.0) && _SetMediaPosition(start);
    if (ok) {
        _DropQueuedMediaBuffers();
        _ResetCodecsAllChannels();
        _ResetPrerollAllChannels(aligned);
    }
    _LogSetPosition(position.GetSeconds(), L"videopos", ok);
    return ok;
}

void MediaFile::_ResetCodecsAllChannels()
{
    for (const auto& channel : _videoChannels) {
        if (channel) {
            channel->ResetProcChain();
        }
    }
    for (const auto& channel : _audioChannels) {
        if (channel) {
            channel->ResetProcChain();
        }
    }
}

void MediaFile::_ResetPrerollAllChannels(double seconds)
{
    for (const auto& channel : _videoChannels) {
        if (channel) {
            channel->StartPreroll(seconds);
        }
    }
    for (const auto& channel : _audioChannels) {
        if (channel) {
            channel->StartPreroll(seconds);
        }
    }
}

// Audio channels receive the position as it is, so that their target stays an exact sample count.
// Video channels get it in seconds.
void MediaFile::_ResetPrerollAllChannels(const AudioPosition& position)
{
    for (const auto& channel : _videoChannels) {
        if (channel) {
            channel->StartPreroll(position.GetSeconds());
        }
    }
    for (const auto& channel : _audioChannels) {
        if (channel) {
            channel->StartPreroll(position);
        }
    }
}

void MediaFile::_ResetPrerollAllChannels(const VideoPosition& position)
{
    for (const auto& channel : _videoChannels) {
        if (channel) {
            channel->StartPreroll(position);
        }
    }
    for (const auto& channel : _audioChannels) {
        if (!channel) {
            continue;
        }
        // Converted exactly where the rate is known: a detour through seconds can land a sample early.
        AudioPosition target(0, channel->sourceFormat ? channel->sourceFormat->GetSampleFrequency() : 0);
        // When the position cannot be converted to the source rate, seconds have to do.
        if (target.Set(position)) {
            channel->StartPreroll(target);
        } else {
            channel->StartPreroll(position.GetSeconds());
        }
    }
}

void MediaFile::_LogSetPosition(double seconds, const wchar_t* kind, bool ok)
{
    _Log(L"MediaFile: Set position by " + std::wstring(kind) + L" to " + FixedSixDecimals(seconds) +
             L" seconds " + (ok ? L"OK" : L"Failed") + L" : " + Quoted(_filePath),
         2);
}

// ---- Streaming setup

bool MediaFile::SetupAudioStreaming(uint64_t index, std::shared_ptr<const AudioFormat> format,
                                    const std::wstring& streamId)
{
    const bool ok = _SetupAudioStreaming(index, format, streamId);
    _LogSetup(L"audio", index, ok, streamId);
    return ok;
}

bool MediaFile::SetupVideoStreaming(uint64_t index, std::shared_ptr<const VideoFormat> format,
                                    const std::wstring& streamId)
{
    const bool ok = _SetupVideoStreaming(index, format, streamId);
    _LogSetup(L"video", index, ok, streamId);
    return ok;
}

bool MediaFile::_SetupAudioStreaming(uint64_t index, const std::shared_ptr<const AudioFormat>& format,
                                     const std::wstring& streamId)
{
    // The output of a chain has to be PCM. The member pointers give the shared template its audio
    // hooks and its log function. A null format gets past this test and is refused in
    // _SetupStreaming.
    return (!format || format->IsPcmAudioFormat()) &&
           _SetupStreaming(_audioChannels, index, format, streamId, &MediaFile::_SetupAudioStreamingReader,
                           &MediaFile::_SetupAudioStreamingStart, &MediaFile::_LogAudioFormat);
}

bool MediaFile::_SetupVideoStreaming(uint64_t index, const std::shared_ptr<const VideoFormat>& format,
                                     const std::wstring& streamId)
{
    // The video counterpart: only raster formats can be streamed.
    return (!format || format->IsRasterVideoFormat()) &&
           _SetupStreaming(_videoChannels, index, format, streamId, &MediaFile::_SetupVideoStreamingReader,
                           &MediaFile::_SetupVideoStreamingStart, &MediaFile::_LogVideoFormat);
}

template <typename Channel, typename Format>
bool MediaFile::_SetupStreaming(const std::vector<std::shared_ptr<Channel>>& channels, uint64_t index,
                                const std::shared_ptr<const Format>& format, const std::wstring& streamId,
                                bool (MediaFile::*reader)(uint64_t), bool (MediaFile::*start)(uint64_t),
                                void (MediaFile::*log)(uint64_t, const wchar_t*,
                                                       const std::shared_ptr<const Format>&))
{
    // Tested before the channel is changed, so a request refused here leaves an existing streaming
    // setup as it was.
    if (index >= channels.size() || !channels[index] || !format || !channels[index]->originFormat) {
        return false;
    }
    const std::shared_ptr<Channel>& channel = channels[index];
    channel->streamId.SetStreamId(streamId);
    // A clone, so that the channel does not share the format object with the caller.
    channel->streamFormat = format->Clone();
    (this->*log)(index, L"streaming", channel->streamFormat);
    // The reader hook runs before the chain is built, and a source format must exist after it.
    // From here on each failure calls ClearStreaming, so that the channel is not left half set up.
    if (!(this->*reader)(index) || !channel->sourceFormat) {
        channel->ClearStreaming();
        return false;
    }
    (this->*log)(index, L"source", channel->sourceFormat);
    if (!channel->SetupProcChain(channel)) {
        channel->ClearStreaming();
        return false;
    }
    // Position and duration start from zero at the stream's rate, then the origin duration is
    // converted into it: 441000 samples at 44100 become 480000 at 48000.
    channel->streamPosition = Channel::Traits::ZeroAtRateOf(*channel->streamFormat);
    channel->streamDuration = channel->streamPosition;
    channel->streamDuration.Set(channel->originDuration);
    channel->originPosition = Channel::Traits::ZeroAtRateOf(*channel->originFormat);
    // An unknown end makes _CheckMediaQueuePosition ask for data until this channel has delivered
    // some.
    channel->decodedEndPosition.SetInvalid();
    // Last, so that the start hook finds the chain and all positions ready.
    if (!(this->*start)(index)) {
        channel->ClearStreaming();
        return false;
    }
    return true;
}

// ---- Negotiation

AudioCodecType MediaFile::SuggestAudioFormat(AudioCodecType, MediaStreamID stream)
{
    // The proposed type is ignored: the format was fixed at setup, and the answer only tells which
    // one it is. A stream id that is not streaming gets Undefined.
    const auto* channel = FindStreaming(_audioChannels, stream, true);
    return channel ? channel->streamFormat->GetCodecType() : AudioCodecType::Undefined;
}

VideoCodecType MediaFile::SuggestVideoFormat(VideoCodecType, MediaStreamID stream)
{
    const auto* channel = FindStreaming(_videoChannels, stream, true);
    return channel ? channel->streamFormat->GetCodecType() : VideoCodecType::Undefined;
}

SampleCounter MediaFile::SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream)
{
    auto* channel = FindStreaming(_audioChannels, stream, false);
    if (!channel) {
        return 0;
    }
    // The end of the chain is asked when there is one, else the channel itself.
    const SampleCounter answer = channel->chainEnd
                                     ? channel->chainEnd->SuggestAudioBufferSampleSize(frames, stream)
                                     : channel->SuggestAudioBufferSampleSize(frames, stream);
    channel->suggestedBufferSize = static_cast<uint64_t>(answer);
    // A zero answer is replaced, first by _defaultBufferSize and, if that is zero too, by 4096. So
    // a result of 0 means that the stream is unknown.
    if (channel->suggestedBufferSize == 0) {
        channel->suggestedBufferSize = _defaultBufferSize != 0 ? _defaultBufferSize : kFallbackBufferSize;
    }
    return static_cast<SampleCounter>(channel->suggestedBufferSize);
}

// ---- Positioning hooks' base forms

bool MediaFile::_SetupAudioStreamingReader(uint64_t)
{
    return true;
}

bool MediaFile::_SetupVideoStreamingReader(uint64_t)
{
    return true;
}

// This and the two overloads below end in the same hook taking seconds.
bool MediaFile::_SetMediaPosition(double seconds)
{
    return _SetMediaPositionInternal(seconds);
}

bool MediaFile::_SetMediaPosition(const AudioPosition& position)
{
    return _SetMediaPositionInternal(position.GetSeconds());
}

bool MediaFile::_SetMediaPosition(const VideoPosition& position)
{
    return _SetMediaPositionInternal(position.GetSeconds());
}

double MediaFile::_GetPrerollValue(double)
{
    // With no preroll the file is set to the aligned target itself.
    return 0.0;
}

double MediaFile::_AlignMediaPosition(double seconds)
{
    return seconds;
}

AudioPosition MediaFile::_AlignMediaPosition(const AudioPosition& position)
{
    return position;
}

VideoPosition MediaFile::_AlignMediaPosition(const VideoPosition& position)
{
    return position;
}

// ---- Raw file reader

bool MediaFile::SetFilePointer(uint64_t offset, int method, uint64_t& newPosition)
{
    // A negative method is refused because the cast below would turn it into a large unsigned
    // number.
    if (!_file || method < 0) {
        return false;
    }
    // The offset is passed on as signed, so a backward move can be given in wrapped form: 2^64 -
    // 10 arrives as -10.
    return _file->SetPointer(static_cast<int64_t>(offset), static_cast<uint32_t>(method), newPosition);
}

uint64_t MediaFile::GetFilePointer() const
{
    uint64_t position = kAllOnes;
    if (!_file || !_file->GetPointer(position)) {
        return kAllOnes;
    }
    return position;
}

// One read at the current file pointer. Fewer bytes than asked for still count as success, so the
// caller has to look at readCount. A size of 0 succeeds even without a file or a buffer.
bool MediaFile::ReadRawFileBytes(void* buffer, uint32_t size, uint32_t& readCount)
{
    readCount = 0;
    if (size == 0) {
        return true;
    }
    if (!_file || !buffer) {
        return false;
    }
    // Remembered so that a failed read can put the pointer back; if it cannot be determined,
    // nothing is read.
    uint64_t position = 0;
    if (!_file->GetPointer(position)) {
        return false;
    }
    uint32_t count = 0;
    if (!_file->Read(buffer, size, count)) {
        _file->SetPointer(static_cast<int64_t>(position), 0);
        return false;
    }
    readCount = count;
    return true;
}

bool MediaFile::ReadRawFileBytesAt(uint64_t offset, void* buffer, uint32_t size, uint32_t& readCount)
{
    readCount = 0;
    if (size == 0) {
        return true;
    }
    if (!_file || !buffer) {
        return false;
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    // Repeats until the request is filled, for instance 60 and then 40 bytes for a size of 100. On
    // failure readCount keeps what had arrived by then.
    while (readCount < size) {
        uint32_t count = 0;
        if (!_file->ReadAt(offset + readCount, bytes + readCount, size - readCount, count, true)) {
            return false;
        }
        // No more data: the short count is reported as success.
        if (count == 0) {
            break;
        }
        readCount += count;
    }
    return true;
}

// The caller becomes the owner. Afterwards SetFilePointer fails, GetFilePointer gives all ones,
// and reads of a non-zero size fail.
fs::IFile* MediaFile::DetachFileHandle()
{
    return std::exchange(_file, nullptr);
}

// The extension is given in capitals and without its dot, because only the letters of the path are
// raised: L"WAV" matches L"a.wav", while L"wav" would not.
bool MediaFile::IsFileExtEqual(const wchar_t* extension, const std::wstring& path)
{
    if (!extension || *extension == 0) {
        return false;
    }
    const std::wstring_view ext(extension);
    // The path must be longer by at least one character, which keeps start - 1 below within it.
    // For L"a.wav" and L"WAV" start is 2 and the dot is found at 1.
    if (ext.size() >= path.size()) {
        return false;
    }
    const size_t start = path.size() - ext.size();
    if (path[start - 1] != L'.') {
        return false;
    }
    for (size_t i = 0; i < ext.size(); ++i) {
        wchar_t c = path[start + i];
        // Only a to z are folded, independent of the locale; other characters must match exactly.
        if (c >= L'a' && c <= L'z') {
            c = static_cast<wchar_t>(c - L'a' + L'A');
        }
        if (c != ext[i]) {
            return false;
        }
    }
    return true;
}

// ---- Records

void MediaFile::_LogAudioFormat(uint64_t index, const wchar_t* kind,
                                const std::shared_ptr<const AudioFormat>& format)
{
    // Tested here as well as in _Log, to save building the text when logging is off.
    if (_logOn) {
        _Log(L"MediaFile: Audio[" + std::to_wstring(index) + L"]: " + kind + L" format: " +
                 (format ? format->GetCodecDecriptionString() : std::wstring(L"<null>")),
             2);
    }
}

void MediaFile::_LogVideoFormat(uint64_t index, const wchar_t* kind,
                                const std::shared_ptr<const VideoFormat>& format)
{
    if (_logOn) {
        _Log(L"MediaFile: Video[" + std::to_wstring(index) + L"]: " + kind + L" format: " +
                 (format ? format->GetCodecDecriptionString() : std::wstring(L"<null>")),
             2);
    }
}

void MediaFile::_LogSetup(const wchar_t* media, uint64_t index, bool ok, const std::wstring& streamId) const
{
    _Log(L"MediaFile: setup " + std::wstring(media) + L"#" + std::to_wstring(index) + L" streaming " +
             (ok ? L"OK" : L"Failure") + L"; id=" + Quoted(streamId) + L": " + Quoted(_filePath),
         2);
}

void MediaFile::_Log(const std::wstring& text, int level) const
{
    // _logOn is set only when there is a log, so the pointer needs no test of its own.
    if (_logOn) {
        _log->LogRecord(std::wstring_view(text), level);
    }
}

}  // namespace media
