#pragma once

#include "common/debug_log.h"
#include "common/fs/file_system.h"
#include "common/time/file_time.h"
#include "common/usage_counter.h"
#include "media/buffers/media_buffer.h"
#include "media/library_init.h"
#include "mediafiles/abstract_file_reader.h"
#include "mediafiles/buffer_pts_checker.h"
#include "mediafiles/media_file_channels.h"
#include "mediafiles/media_file_iface.h"
#include "runtime/statistics/dur_statistic.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace media {

// The common base of every media file kind: one opened file with one channel per stream. A kind derives
// from it, fills the hooks and calls _OpenMediaFile right after construction; the object owns the file
// handle from construction on. A creator that discards an object whose open failed takes the handle back
// first (DetachFileHandle), so that the next creator can use it. Used by one thread at a time.
class MediaFile : private impl::LibraryInitTerm, public IMediaFile, public IAbstractFileReader
{
public:
    // A decoded buffer waiting in the media queue, with the index of the channel that made it.
    struct MediaQueueElem
    {
        MediaQueueElem(uint64_t index, MediaBuffer&& decoded) : streamIndex(index), buffer(std::move(decoded))
        {}

        uint64_t streamIndex = 0;
        MediaBuffer buffer;
        cmn::UsageCounter<MediaQueueElem> usageCounter{"MediaQueueElem"};
    };

    // The media queue: elements keyed by their buffers' start times in microseconds, earliest first, equal
    // keys in insertion order. It holds a buffer or two per stream, so it is a flat array whose storage
    // stays from one delivery to the next: elements are built in place and a steady stream allocates
    // nothing for them.
    class MediaQueue
    {
    public:
        bool empty() const { return _elements.empty(); }
        std::size_t size() const { return _elements.size(); }
        void clear() { _elements.clear(); }
        int64_t FirstKey() const { return _elements.front().first; }
        MediaQueueElem& First() { return _elements.front().second; }
        void PopFirst() { _elements.erase(_elements.begin()); }
        // After every element with a key up to key.
        void Insert(int64_t key, uint64_t streamIndex, MediaBuffer&& buffer);

    private:
        std::vector<std::pair<int64_t, MediaQueueElem>> _elements;
    };

    MediaFile(fs::IFile* file, const std::wstring& path, uint64_t fileByteSize);
    ~MediaFile() override;

    MediaFile(const MediaFile&) = delete;
    MediaFile& operator=(const MediaFile&) = delete;

    // Of the media source: the stream format's type of the first channel streaming under the id's text.
    AudioCodecType SuggestAudioFormat(AudioCodecType type, MediaStreamID stream) override;
    VideoCodecType SuggestVideoFormat(VideoCodecType type, MediaStreamID stream) override;
    // Negotiates the block size of the stream through its chain; 0 for an id no channel streams under.
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) override;

    const std::wstring& GetFilePath() const override { return _filePath; }
    uint64_t GetFileByteSize() const override { return _fileByteSize; }
    FileTimeVal GetFileLastWriteTimestamp() const override { return _lastWriteTimestamp; }
    std::shared_ptr<IMediaMetadata> GetFileMetadata() const override { return _metadata; }
    uint64_t GetNumberOfStreams(MediaType type) const override;
    std::shared_ptr<const AudioFormat> GetOriginAudioFormat(uint64_t index) const override;
    std::shared_ptr<const VideoFormat> GetOriginVideoFormat(uint64_t index) const override;
    bool SetupAudioStreaming(uint64_t index, std::shared_ptr<const AudioFormat> format,
                             const std::wstring& streamId) override;
    bool SetupVideoStreaming(uint64_t index, std::shared_ptr<const VideoFormat> format,
                             const std::wstring& streamId) override;
    std::shared_ptr<const AudioFormat> GetStreamAudioFormat(uint64_t index) const override;
    std::shared_ptr<const VideoFormat> GetStreamVideoFormat(uint64_t index) const override;
    AudioPosition GetOriginAudioDuration(uint64_t index) const override;
    VideoPosition GetOriginVideoDuration(uint64_t index) const override;
    AudioPosition GetStreamAudioDuration(uint64_t index) const override;
    VideoPosition GetStreamVideoDuration(uint64_t index) const override;
    AudioPosition GetStreamAudioPosition(uint64_t index) const override;
    VideoPosition GetStreamVideoPosition(uint64_t index) const override;
    double GetStreamingPosition() const override;
    void SetDefaultBufferSize(uint64_t frames) override { _defaultBufferSize = frames; }

    // The next buffer of any set-up stream in time order; empty when none can deliver.
    MediaBuffer GetMediaData() override;
    // Moves every stream; a failure (a position without a rate, a refusing kind) changes nothing.
    bool SetMediaPosition(double seconds) override;
    bool SetMediaPosition(const AudioPosition& position) override;
    bool SetMediaPosition(const VideoPosition& position) override;
    // The longest valid origin duration of all channels in seconds; -9999.0 when there is none.
    double GetMediaDuration() const override;

    void Lock() override {}
    void Unlock() override {}
    // While the object holds a handle, whether or not the open succeeded.
    bool IsFileOpened() const override { return _file != nullptr; }
    bool SetFilePointer(uint64_t offset, int method, uint64_t& newPosition) override;
    uint64_t GetFilePointer() const override;
    bool ReadRawFileBytes(void* buffer, uint32_t size, uint32_t& readCount) override;
    // Reads at a byte offset without moving the file pointer: one system call for a block. A short read
    // (the end of the file) succeeds with the bytes it got.
    bool ReadRawFileBytesAt(uint64_t offset, void* buffer, uint32_t size, uint32_t& readCount);

    // Whether the open sequence completed.
    bool IsMediaFileOpened() const { return _opened; }
    // Hands the handle back to the caller; the object then neither reads nor closes it.
    fs::IFile* DetachFileHandle();

    // Whether the path ends in "." and the extension (given in upper case); only the ASCII letters of the
    // path are folded to upper case.
    static bool IsFileExtEqual(const wchar_t* extension, const std::wstring& path);

protected:
    friend struct impl::AudioChannelTraits;
    friend struct impl::VideoChannelTraits;

    // ---- Hooks of the file kinds, in the order the kinds see them.

    // Adds every stream with _AddAudioStream or _AddVideoStream and sets each channel's origin duration;
    // false when the content cannot be played.
    virtual bool _SetupStreams() = 0;
    virtual std::unique_ptr<_MediaFile_AudioChannel_Impl> _CreateAudioChannelInfo(uint64_t index);
    virtual std::unique_ptr<_MediaFile_VideoChannel_Impl> _CreateVideoChannelInfo(uint64_t index);
    virtual void _SetupMetadata() = 0;
    // The kind's last step of the open; the open counts as completed after it.
    virtual void _FinalSetupAtOpenFile() = 0;
    // Prepares reading the stream once its id and stream format are stored.
    virtual bool _SetupAudioStreamingReader(uint64_t index);
    // Starts the stream at its beginning once its chain is built.
    virtual bool _SetupAudioStreamingStart(uint64_t index) = 0;
    virtual bool _SetupVideoStreamingReader(uint64_t index);
    virtual bool _SetupVideoStreamingStart(uint64_t index) = 0;
    // The next block of the stream in its source format with its position, at most the channel's
    // block size (the default one when that is 0), advancing the origin position. Empty at the end, and
    // always while the media queue holds anything.
    virtual AudioBufferPtr _TryReadFileAudioData(uint64_t index) = 0;
    virtual VideoBufferPtr _TryReadFileVideoData(uint64_t index) = 0;
    // Moves the readers so that reading restarts at the time; the base forms go through seconds.
    virtual bool _SetMediaPosition(double seconds);
    virtual bool _SetMediaPosition(const AudioPosition& position);
    virtual bool _SetMediaPosition(const VideoPosition& position);
    virtual bool _SetMediaPositionInternal(double seconds) = 0;
    // Seconds of data to decode before a time for the output to be complete there.
    virtual double _GetPrerollValue(double seconds);
    // The nearest position the file can be moved to.
    virtual double _AlignMediaPosition(double seconds);
    virtual AudioPosition _AlignMediaPosition(const AudioPosition& position);
    virtual VideoPosition _AlignMediaPosition(const VideoPosition& position);

    // ---- Helpers of the kinds.

    // The new stream's index; all ones for an empty format.
    uint64_t _AddAudioStream(std::shared_ptr<AudioFormat> format);
    uint64_t _AddVideoStream(std::shared_ptr<VideoFormat> format);
    // The metadata step the kinds share: it does nothing, leaving the object as the open sequence made it.
    void _SetupMetadataViaTempLavxFileObject() {}
    void _OpenMediaFile();
    void _ClearChannelsQueueMeta();
    void _ClearAudioChannels();
    void _ClearVideoChannels();
    void _DropQueuedMediaBuffers() { _mediaQueue.clear(); }
    // The delivery without statistics and records.
    MediaBuffer _GetMediaData();
    void _TryFillMediaQueue();
    void _TryGetAudioChannels(bool drain);
    void _TryGetVideoChannels(bool drain);
    // Whether some decoding stream may still deliver a buffer earlier than the first queued one.
    bool _CheckMediaQueuePosition();
    void _ResetCodecsAllChannels();
    void _ResetPrerollAllChannels(double seconds);
    void _ResetPrerollAllChannels(const AudioPosition& position);
    void _ResetPrerollAllChannels(const VideoPosition& position);
    void _LogSetPosition(double seconds, const wchar_t* kind, bool ok);
    uint64_t _GetMediaQueueSize() const { return _mediaQueue.size(); }
    bool _SetupAudioStreaming(uint64_t index, const std::shared_ptr<const AudioFormat>& format,
                              const std::wstring& streamId);
    bool _SetupVideoStreaming(uint64_t index, const std::shared_ptr<const VideoFormat>& format,
                              const std::wstring& streamId);
    // kind is "origin", "streaming" or "source".
    void _LogAudioFormat(uint64_t index, const wchar_t* kind,
                         const std::shared_ptr<const AudioFormat>& format);
    void _LogVideoFormat(uint64_t index, const wchar_t* kind,
                         const std::shared_ptr<const VideoFormat>& format);
    void _Log(const std::wstring& text, int level) const;

    _MediaFile_AudioChannel_Impl* _AudioChannel(uint64_t index) const;
    _MediaFile_VideoChannel_Impl* _VideoChannel(uint64_t index) const;

    // The steps shared by the audio and the video setup; the hooks and the record differ.
    template <typename Channel, typename Format>
    bool _SetupStreaming(const std::vector<std::shared_ptr<Channel>>& channels, uint64_t index,
                         const std::shared_ptr<const Format>& format, const std::wstring& streamId,
                         bool (MediaFile::*reader)(uint64_t), bool (MediaFile::*start)(uint64_t),
                         void (MediaFile::*log)(uint64_t, const wchar_t*,
                                                const std::shared_ptr<const Format>&));
    void _LogSetup(const wchar_t* media, uint64_t index, bool ok, const std::wstring& streamId) const;

    cmn::UsageCounter<MediaFile> _usageCounter{"MediaFile"};
    std::shared_ptr<IDebugLog> _log;
    bool _logOn = false;
    bool _statOn = false;
    DurStatistic _deliveryStatistic;
    fs::IFile* _file;
    std::wstring _filePath;
    uint64_t _fileByteSize;
    FileTimeVal _lastWriteTimestamp;
    std::vector<std::shared_ptr<_MediaFile_AudioChannel_Impl>> _audioChannels;
    std::vector<std::shared_ptr<_MediaFile_VideoChannel_Impl>> _videoChannels;
    std::shared_ptr<IMediaMetadata> _metadata;
    MediaQueue _mediaQueue;
    // Where the last delivered buffer ends (none at first: 0 seconds), turned into seconds only when asked
    // for, while every delivery sets it.
    std::variant<AudioPosition, VideoPosition> _streamingPosition;
    BufferPtsChecker _ptsChecker;
    MediaBuffer _lastDelivered;
    uint64_t _defaultBufferSize = 4096;
    bool _opened = false;
};

}  // namespace media
