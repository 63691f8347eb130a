#include "mediafiles/media_file.h"

#include "common/clock.h"
#include "common/environment.h"
#include "media/media_metadata.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace media {

static fs::FsPointer fsys;

namespace {

constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kFallbackBufferSize = 4096;

std::wstring Quoted(const std::wstring& text)
{
    return L"\"" + text + L"\"";
}

}  // namespace

MediaFile::MediaFile(fs::IFile* file, const std::wstring& path, uint64_t fileByteSize)
    : _log(Environment()->DebugLog()), _logOn(_log && _log->IsLogEnabled(L"MediaFile")),
      _statOn(_log && _log->IsLogEnabled(L"MediaFile-Stat")),
      _deliveryStatistic(L"Statistic (microsec) MediaFile::GetMediaData(): " + path), _file(file),
      _filePath(path), _fileByteSize(fileByteSize), _ptsChecker(std::wstring(L"MediaFile"), path)
{
    if (_statOn) {
        _deliveryStatistic.Init(1, 1e6 / static_cast<double>(hrt::GetClockFreq()));
    }
    _Log(L"MediaFile: constructed: " + Quoted(_filePath), 1);
}

MediaFile::~MediaFile()
{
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
    _opened = false;
    _fileByteSize = 0;
    _lastWriteTimestamp = FileTimeVal();
    _ClearAudioChannels();
    _ClearVideoChannels();
    _DropQueuedMediaBuffers();
    _metadata.reset();
    _metadata = CreateMediaMetadataObject();

    uint64_t size = 0;
    const bool readable = _file && _file->SetPointer(0, 0);
    if (readable) {
        _lastWriteTimestamp = _file->GetLastWriteTime64();
    }
    if (!readable || !_file->GetSize(size) || size == 0 || (_fileByteSize = size, !_SetupStreams())) {
        // Whatever stopped the open, the object is left without channels and metadata.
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
    // Clearing releases each chain, so that the vector holds the last reference to the channel.
    for (auto& channel : _audioChannels) {
        if (channel) {
            channel->ClearAll();
            channel.reset();
        }
    }
    _audioChannels.clear();
}

void MediaFile::_ClearVideoChannels()
{
    for (auto& channel : _videoChannels) {
        if (channel) {
            channel->ClearAll();
            channel.reset();
        }
    }
    _videoChannels.clear();
}

std::unique_ptr<_MediaFile_AudioChannel_Impl> MediaFile::_CreateAudioChannelInfo(uint64_t index)
{
    return std::make_unique<_MediaFile_AudioChannel_Impl>(this, index);
}

std::unique_ptr<_MediaFile_VideoChannel_Impl> MediaFile::_CreateVideoChannelInfo(uint64_t index)
{
    return std::make_unique<_MediaFile_VideoChannel_Impl>(this, index);
}

uint64_t MediaFile::_AddAudioStream(std::shared_ptr<AudioFormat> format)
{
    if (!format) {
        return kAllOnes;
    }
    const uint64_t index = _audioChannels.size();
    std::shared_ptr<_MediaFile_AudioChannel_Impl> channel = _CreateAudioChannelInfo(index);
    _audioChannels.push_back(channel);
    channel->ClearOrigin();
    channel->ClearStreaming();
    channel->originFormat = format;
    channel->sourceFormat = format;
    channel->originPosition = AudioPosition(0, format->GetSampleFrequency());
    channel->originDuration = channel->originPosition;
    return index;
}

uint64_t MediaFile::_AddVideoStream(std::shared_ptr<VideoFormat> format)
{
    if (!format) {
        return kAllOnes;
    }
    const uint64_t index = _videoChannels.size();
    std::shared_ptr<_MediaFile_VideoChannel_Impl> channel = _CreateVideoChannelInfo(index);
    _videoChannels.push_back(channel);
    channel->ClearOrigin();
    channel->ClearStreaming();
    channel->originFormat = format;
    channel->sourceFormat = format;
    channel->originPosition = VideoPosition(0, format->GetFrameRate());
    channel->originDuration = channel->originPosition;
    return index;
}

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
    const auto* channel = _AudioChannel(index);
    return channel ? channel->originFormat : nullptr;
}

std::shared_ptr<const VideoFormat> MediaFile::GetOriginVideoFormat(uint64_t index) const
{
    const auto* channel = _VideoChannel(index);
    return channel ? channel->originFormat : nullptr;
}

std::shared_ptr<const AudioFormat> MediaFile::GetStreamAudioFormat(uint64_t index) const
{
    const auto* channel = _AudioChannel(index);
    return channel ? channel->streamFormat : nullptr;
}

std::shared_ptr<const VideoFormat> MediaFile::GetStreamVideoFormat(uint64_t index) const
{
    const auto* channel = _VideoChannel(index);
    return channel ? channel->streamFormat : nullptr;
}

AudioPosition MediaFile::GetOriginAudioDuration(uint64_t index) const
{
    const auto* channel = _AudioChannel(index);
    return channel ? channel->originDuration : AudioPosition();
}

VideoPosition MediaFile::GetOriginVideoDuration(uint64_t index) const
{
    const auto* channel = _VideoChannel(index);
    return channel ? channel->originDuration : VideoPosition();
}

AudioPosition MediaFile::GetStreamAudioDuration(uint64_t index) const
{
    const auto* channel = _AudioChannel(index);
    return channel ? channel->streamDuration : AudioPosition();
}

VideoPosition MediaFile::GetStreamVideoDuration(uint64_t index) const
{
    const auto* channel = _VideoChannel(index);
    return channel ? channel->streamDuration : VideoPosition();
}

AudioPosition MediaFile::GetStreamAudioPosition(uint64_t index) const
{
    const auto* channel = _AudioChannel(index);
    return channel ? channel->streamPosition : AudioPosition();
}

VideoPosition MediaFile::GetStreamVideoPosition(uint64_t index) const
{
    const auto* channel = _VideoChannel(index);
    return channel ? channel->streamPosition : VideoPosition();
}

double MediaFile::GetMediaDuration() const
{
    double longest = -9999.0;
    for (const auto& channel : _videoChannels) {
        if (channel && channel->originDuration.IsValid()) {
            longest = std::max(longest, channel->originDuration.GetSeconds());
        }
    }
    for (const auto& channel : _audioChannels) {
        if (channel && channel->originDuration.IsValid()) {
            longest = std::max(longest, channel->originDuration.GetSeconds());
        }
    }
    return longest;
}

// ---- Streaming setup

bool MediaFile::SetupAudioStreaming(uint64_t index, std::shared_ptr<const AudioFormat> format,
                                    const std::wstring& streamId)
{
    const bool ok = _SetupAudioStreaming(index, format, streamId);
    _Log(L"MediaFile: setup audio#" + std::to_wstring(index) + L" streaming " + (ok ? L"OK" : L"Failure") +
             L"; id=" + Quoted(streamId) + L": " + Quoted(_filePath),
         2);
    return ok;
}

bool MediaFile::_SetupAudioStreaming(uint64_t index, const std::shared_ptr<const AudioFormat>& format,
                                     const std::wstring& streamId)
{
    auto* channel = _AudioChannel(index);
    if (!channel || !format || !format->IsPcmAudioFormat() || !channel->originFormat) {
        return false;
    }
    channel->streamId.SetStreamId(streamId);
    channel->streamFormat = format->Clone();
    _LogAudioFormat(index, L"streaming", channel->streamFormat);
    if (!_SetupAudioStreamingReader(index) || !channel->sourceFormat) {
        channel->ClearStreaming();
        return false;
    }
    _LogAudioFormat(index, L"source", channel->sourceFormat);
    if (!channel->SetupProcChain(_audioChannels[index])) {
        channel->ClearStreaming();
        return false;
    }
    const unsigned streamRate = channel->streamFormat->GetSampleFrequency();
    channel->streamPosition = AudioPosition(0, streamRate);
    channel->streamDuration = AudioPosition(0, streamRate);
    channel->streamDuration.Set(channel->originDuration);
    channel->originPosition = AudioPosition(0, channel->originFormat->GetSampleFrequency());
    channel->decodedEndPosition.SetInvalid();
    if (!_SetupAudioStreamingStart(index)) {
        channel->ClearStreaming();
        return false;
    }
    return true;
}

bool MediaFile::SetupVideoStreaming(uint64_t index, std::shared_ptr<const VideoFormat> format,
                                    const std::wstring& streamId)
{
    const bool ok = _SetupVideoStreaming(index, format, streamId);
    _Log(L"MediaFile: setup video#" + std::to_wstring(index) + L" streaming " + (ok ? L"OK" : L"Failure") +
             L"; id=" + Quoted(streamId) + L": " + Quoted(_filePath),
         2);
    return ok;
}

bool MediaFile::_SetupVideoStreaming(uint64_t index, const std::shared_ptr<const VideoFormat>& format,
                                     const std::wstring& streamId)
{
    auto* channel = _VideoChannel(index);
    if (!channel || !format || !format->IsRasterVideoFormat() || !channel->originFormat) {
        return false;
    }
    channel->streamId.SetStreamId(streamId);
    channel->streamFormat = format->Clone();
    _LogVideoFormat(index, L"streaming", channel->streamFormat);
    if (!_SetupVideoStreamingReader(index) || !channel->sourceFormat) {
        channel->ClearStreaming();
        return false;
    }
    _LogVideoFormat(index, L"source", channel->sourceFormat);
    if (!channel->SetupProcChain(_videoChannels[index])) {
        channel->ClearStreaming();
        return false;
    }
    const ratio::NaturalRatio32 streamRate = channel->streamFormat->GetFrameRate();
    channel->streamPosition = VideoPosition(0, streamRate);
    channel->streamDuration = VideoPosition(0, streamRate);
    channel->streamDuration.Set(channel->originDuration);
    channel->originPosition = VideoPosition(0, channel->originFormat->GetFrameRate());
    channel->decodedEndPosition.SetInvalid();
    if (!_SetupVideoStreamingStart(index)) {
        channel->ClearStreaming();
        return false;
    }
    return true;
}

// ---- Negotiation

AudioCodecType MediaFile::SuggestAudioFormat(AudioCodecType, MediaStreamID stream)
{
    if (stream.IsCleared()) {
        return AudioCodecType::Undefined;
    }
    for (const auto& channel : _audioChannels) {
        if (channel && !channel->streamId.IsCleared() &&
            channel->streamId.GetStreamId() == stream.GetStreamId() && channel->streamFormat) {
            return channel->streamFormat->GetCodecType();
        }
    }
    return AudioCodecType::Undefined;
}

VideoCodecType MediaFile::SuggestVideoFormat(VideoCodecType, MediaStreamID stream)
{
    if (stream.IsCleared()) {
        return VideoCodecType::Undefined;
    }
    for (const auto& channel : _videoChannels) {
        if (channel && !channel->streamId.IsCleared() &&
            channel->streamId.GetStreamId() == stream.GetStreamId() && channel->streamFormat) {
            return channel->streamFormat->GetCodecType();
        }
    }
    return VideoCodecType::Undefined;
}

SampleCounter MediaFile::SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream)
{
    if (stream.IsCleared()) {
        return 0;
    }
    const auto found = std::find_if(_audioChannels.begin(), _audioChannels.end(), [&](const auto& channel) {
        return channel && !channel->streamId.IsCleared() &&
               channel->streamId.GetStreamId() == stream.GetStreamId();
    });
    if (found == _audioChannels.end()) {
        return 0;
    }
    _MediaFile_AudioChannel_Impl& channel = **found;
    if (channel.chainEnd) {
        channel.suggestedBufferSize =
            static_cast<uint64_t>(channel.chainEnd->SuggestAudioBufferSampleSize(frames, stream));
    } else {
        channel.suggestedBufferSize =
            static_cast<uint64_t>(channel.SuggestAudioBufferSampleSize(frames, stream));
    }
    if (channel.suggestedBufferSize == 0) {
        channel.suggestedBufferSize = _defaultBufferSize != 0 ? _defaultBufferSize : kFallbackBufferSize;
    }
    return static_cast<SampleCounter>(channel.suggestedBufferSize);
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
    if (!_file || method < 0) {
        return false;
    }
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

bool MediaFile::ReadRawFileBytes(void* buffer, uint32_t size, uint32_t& readCount)
{
    readCount = 0;
    if (size == 0) {
        return true;
    }
    if (!_file || !buffer) {
        return false;
    }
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

fs::IFile* MediaFile::DetachFileHandle()
{
    return std::exchange(_file, nullptr);
}

bool MediaFile::IsFileExtEqual(const wchar_t* extension, const std::wstring& path)
{
    if (!extension || *extension == 0) {
        return false;
    }
    const std::wstring_view ext(extension);
    if (ext.size() >= path.size()) {
        return false;
    }
    const size_t start = path.size() - ext.size();
    if (path[start - 1] != L'.') {
        return false;
    }
    for (size_t i = 0; i < ext.size(); ++i) {
        wchar_t c = path[start + i];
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

void MediaFile::_Log(const std::wstring& text, int level) const
{
    if (_logOn) {
        _log->LogRecord(std::wstring_view(text), level);
    }
}

}  // namespace media
