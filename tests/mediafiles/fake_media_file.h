// A file handle in memory and a media file kind that fills every hook from a description of its streams,
// for the tests of the media file object and its channels.
#pragma once

#include "common/fs/file_system.h"
#include "media/buffers/audio_buffer.h"
#include "media/buffers/video_buffer.h"
#include "media/elements/media_metadata.h"
#include "media/formats/audio_format.h"
#include "media/formats/video_format.h"
#include "mediafiles/media_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace mediafiles_test {

// Every bit set.
constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();

// What happened to a MemoryFile, kept beyond its deletion.
struct FileCounters
{
    // Counts every call of Close, also repeated ones, so a test can tell one close from two.
    int closes = 0;
    int deletes = 0;
};

// An fs::IFile over bytes in memory that counts Close and its deletion; each operation can be made to fail.
class MemoryFile : public fs::IFile
{
public:
    // The counters must not be null, since Close and the destructor write to them without a check.
    MemoryFile(std::vector<uint8_t> bytes, std::shared_ptr<FileCounters> counters)
        : data(std::move(bytes)), counters(std::move(counters))
    {}
    // The count lives in the shared FileCounters, so a test can still read it when the file object
    // is gone.
    ~MemoryFile() override { ++counters->deletes; }

    int GetLastError() const override { return 0; }
    void Close() override
    {
        ++counters->closes;
        closed = true;
    }
    // Reads from the current position and moves it on. Reaching the end is not a failure: the call
    // succeeds with fewer bytes, or with none.
    bool Read(void* buffer, uint32_t size, uint32_t& count) override
    {
        // Set before the checks, so a failed read reports zero bytes.
        count = 0;
        if (closed || failRead) {
            // A failing read may still have moved the position.
            position = std::min<uint64_t>(position + 1, data.size());
            return false;
        }
        // Limits the read to what is left. With 100 bytes, position 90 and size 20 this gives 10.
        // The inner minimum keeps the subtraction from wrapping when a seek went past the end:
        // position 150 gives 100 - 100, so 0.
        const uint64_t n = std::min<uint64_t>(size, data.size() - std::min<uint64_t>(position, data.size()));
        // With nothing to copy, the source pointer could lie beyond the data or be null for an
        // empty vector, so the copy is left out.
        if (n > 0) {
            std::memcpy(buffer, data.data() + position, n);
        }
        position += n;
        // The cast loses nothing, because n is at most size, which has 32 bits.
        count = static_cast<uint32_t>(n);
        return true;
    }
    // Reads at a given offset, limited to the data like Read. A failure here leaves the position
    // alone, unlike a failing Read.
    bool ReadAt(uint64_t at, void* buffer, uint32_t size, uint32_t& count, bool keepPosition) override
    {
        count = 0;
        if (closed || failRead) {
            return false;
        }
        const uint64_t n = std::min<uint64_t>(size, data.size() - std::min<uint64_t>(at, data.size()));
        if (n > 0) {
            std::memcpy(buffer, data.data() + at, n);
        }
        count = static_cast<uint32_t>(n);
        // Without keepPosition the file position ends up behind the bytes read. For an offset past
        // the end it becomes that offset, as n is 0.
        if (!keepPosition) {
            position = at + n;
        }
        return true;
    }
    // The file is read-only: both write calls fail and report zero bytes written.
    bool Write(const void*, uint32_t, uint32_t& count) override
    {
        count = 0;
        return false;
    }
    bool WriteAt(uint64_t, const void*, uint32_t, uint32_t& count, bool) override
    {
        count = 0;
        return false;
    }
    bool Flush() override { return false; }
    bool SetPointer(int64_t offset, uint32_t origin) override
    {
        // This overload only drops the new position; the rules for seeking are in the one below.
        uint64_t ignored = 0;
        return SetPointer(offset, origin, ignored);
    }
    bool SetPointer(int64_t offset, uint32_t origin, uint64_t& newPosition) override
    {
        // Origin 0 counts from the start, 1 from the current position and 2 from the end. Larger
        // values also get the end as base here, but are turned down by the check that follows.
        const int64_t base = origin == 0   ? 0
                             : origin == 1 ? static_cast<int64_t>(position)
                                           : static_cast<int64_t>(data.size());
        // A target before the start fails and leaves position and newPosition as they were. One
        // past the end is allowed; with 100 bytes, origin 2 and offset -10 lead to 90, offset 10
        // to 110, where Read then gives nothing.
        if (closed || failSeek || origin > 2 || base + offset < 0) {
            return false;
        }
        position = static_cast<uint64_t>(base + offset);
        newPosition = position;
        return true;
    }
    bool GetPointer(uint64_t& value) override
    {
        // On failure the output value is not written, so callers must look at the result first.
        if (closed || failGetPointer) {
            return false;
        }
        value = position;
        return true;
    }
    bool GetSize(uint64_t& size) override
    {
        if (closed || failGetSize) {
            return false;
        }
        size = data.size();
        return true;
    }
    // Resizing, locking and the full set of file times are not supported and report failure.
    bool SetEnd() override { return false; }
    bool Lock(bool) override { return false; }
    bool TryLock(bool) override { return false; }
    bool Unlock() override { return false; }
    // Both forms of the last write time come from the one field lastWrite, so they change
    // together.
    TimeVal GetLastWriteTime() override { return TimeVal(lastWrite); }
    FileTimeVal GetLastWriteTime64() override { return lastWrite; }
    bool GetFileTimes(TimeVal&, TimeVal&, TimeVal&) override { return false; }
    bool GetFileTimes64(FileTimeVal&, FileTimeVal&, FileTimeVal&) override { return false; }

    // The state is public so that a test can set failures or change the bytes while the file is in
    // use.
    std::vector<uint8_t> data;
    std::shared_ptr<FileCounters> counters;
    uint64_t position = 0;
    FileTimeVal lastWrite{16000000000000000};
    // Set by Close and not cleared again in this class. From then on reads, seeks and the position
    // and size queries fail.
    bool closed = false;
    // Makes both Read and ReadAt fail; only Read moves the position when it does.
    bool failRead = false;
    bool failSeek = false;
    bool failGetPointer = false;
    bool failGetSize = false;
};

// The values are passed on unchecked, so a test can also build a format with a rate of 0.
inline std::shared_ptr<media::AudioFormat> AudioFormatOf(media::AudioCodecType type, unsigned rate,
                                                         unsigned channels)
{
    return std::make_shared<media::AudioFormat>(type, rate, channels, nullptr);
}

// Raster video at 25 pictures a second.
inline std::shared_ptr<media::VideoFormat>
VideoFormatOf(media::VideoCodecType type = media::VideoCodecType::YUV420P)
{
    auto format = std::make_shared<media::VideoFormat>();
    // One picture lasts 1/25 second, so the 50 pictures used as default length below are two
    // seconds of video.
    format->Setup(type, {1, 25}, 16, 16, media::ColorSpace::BT_601);
    return format;
}

// The streams a FakeMediaFile finds in its file, each with its length in frames.
struct FakeStreams
{
    struct Audio
    {
        std::shared_ptr<media::AudioFormat> format;
        media::SampleCounter frames;
    };
    struct Video
    {
        std::shared_ptr<media::VideoFormat> format;
        media::FrameCounter frames;
    };
    std::vector<Audio> audio;
    std::vector<Video> video;

    // The defaults give two seconds, 88200 / 44100. The frame count does not follow the rate, so a
    // test that changes the rate must choose the length too.
    static FakeStreams Pcm(unsigned rate = 44100, media::SampleCounter frames = 88200)
    {
        return {{{AudioFormatOf(media::AudioCodecType::PCM16Fixed, rate, 2), frames}}, {}};
    }
    // Compressed frames; the kind reads none of them.
    static FakeStreams Mp3() { return {{{AudioFormatOf(media::AudioCodecType::MP3, 44100, 2), 88200}}, {}}; }
    static FakeStreams Video25(media::FrameCounter frames = 50) { return {{}, {{VideoFormatOf(), frames}}}; }
    // Both streams last two seconds: 88200 frames at 44100 Hz and 50 pictures at 25 a second.
    static FakeStreams PcmAndVideo()
    {
        return {{{AudioFormatOf(media::AudioCodecType::PCM16Fixed, 44100, 2), 88200}},
                {{VideoFormatOf(), 50}}};
    }
};

// A media file kind that finds the given streams and reads PCM blocks (sample values counting up from
// the stream position) and blank pictures from them; a compressed stream reads as empty. It writes every
// hook call to `calls`; the answers of the fallible hooks can be set.
class FakeMediaFile : public media::MediaFile
{
public:
    // Nothing is opened here. The streams are only stored until _SetupStreams reads them.
    FakeMediaFile(fs::IFile* file, const std::wstring& path, FakeStreams streams)
        : MediaFile(file, path, 1), _streams(std::move(streams))
    {}

    // Has to be called after construction, because a virtual call from the base constructor would
    // not reach the hooks overridden in this class.
    void Open() { _OpenMediaFile(); }
    media::_MediaFile_AudioChannel_Impl* Audio(uint64_t index) const { return _AudioChannel(index); }
    media::_MediaFile_VideoChannel_Impl* Video(uint64_t index) const { return _VideoChannel(index); }
    uint64_t DefaultBufferSize() const { return _defaultBufferSize; }

    // Holds the hook calls in order, with the index or seconds where the hook has one. Tests clear
    // it to look at a single step.
    std::vector<std::string> calls;
    // Returned after the hook has done its work: with false here, the streams have been added all
    // the same.
    bool setupStreamsAnswer = true;
    bool readerAnswer = true;
    bool startAnswer = true;
    // The reader hook takes the source format away.
    bool readerDropsSourceFormat = false;
    // With false, the position hook is still recorded but moves no channel.
    bool positionAnswer = true;
    // Reads also while the media queue holds buffers, as a kind feeding several streams might.
    bool readWhileQueued = false;

protected:
    // Adds audio streams before video streams and gives each channel its length, which the read
    // hooks use to find the end of the data.
    bool _SetupStreams() override
    {
        calls.push_back("SetupStreams");
        for (const auto& a : _streams.audio) {
            // The index returned by the base class finds the new channel, so nothing here relies
            // on the numbering.
            const uint64_t i = _AddAudioStream(a.format);
            _AudioChannel(i)->originDuration.SetCounter(a.frames);
        }
        for (const auto& v : _streams.video) {
            const uint64_t i = _AddVideoStream(v.format);
            _VideoChannel(i)->originDuration.SetCounter(v.frames);
        }
        return setupStreamsAnswer;
    }
    std::unique_ptr<media::_MediaFile_AudioChannel_Impl> _CreateAudioChannelInfo(uint64_t index) override
    {
        // Recorded first, then the base class makes the real channel, so the tests run on genuine
        // channel objects.
        calls.push_back("CreateAudioChannelInfo " + std::to_string(index));
        return MediaFile::_CreateAudioChannelInfo(index);
    }
    std::unique_ptr<media::_MediaFile_VideoChannel_Impl> _CreateVideoChannelInfo(uint64_t index) override
    {
        calls.push_back("CreateVideoChannelInfo " + std::to_string(index));
        return MediaFile::_CreateVideoChannelInfo(index);
    }
    void _SetupMetadata() override
    {
        calls.push_back("SetupMetadata");
        _SetupMetadataViaTempLavxFileObject();
    }
    void _FinalSetupAtOpenFile() override { calls.push_back("FinalSetupAtOpenFile"); }
    bool _SetupAudioStreamingReader(uint64_t index) override
    {
        calls.push_back("SetupAudioStreamingReader " + std::to_string(index));
        // The answer is still readerAnswer, so the hook can report success although the source
        // format is gone.
        if (readerDropsSourceFormat) {
            _AudioChannel(index)->sourceFormat.reset();
        }
        return readerAnswer;
    }
    bool _SetupAudioStreamingStart(uint64_t index) override
    {
        calls.push_back("SetupAudioStreamingStart " + std::to_string(index));
        return startAnswer;
    }
    bool _SetupVideoStreamingReader(uint64_t index) override
    {
        calls.push_back("SetupVideoStreamingReader " + std::to_string(index));
        return readerAnswer;
    }
    bool _SetupVideoStreamingStart(uint64_t index) override
    {
        calls.push_back("SetupVideoStreamingStart " + std::to_string(index));
        return startAnswer;
    }
    // Produces the next block of a PCM stream and moves the channel's origin position on. An empty
    // pointer stands for no data: no channel, no format, compressed audio, queued media or the end
    // of the stream.
    media::AudioBufferPtr _TryReadFileAudioData(uint64_t index) override
    {
        calls.push_back("TryReadFileAudioData " + std::to_string(index));
        auto* channel = _AudioChannel(index);
        if (!channel || !channel->sourceFormat || !channel->sourceFormat->IsPcmAudioFormat() ||
            (_GetMediaQueueSize() > 0 && !readWhileQueued)) {
            return {};
        }
        // A block size suggested to the channel wins over the file's default; 0 means that none
        // was suggested.
        const uint64_t block =
            channel->suggestedBufferSize != 0 ? channel->suggestedBufferSize : _defaultBufferSize;
        const media::SampleCounter left =
            channel->originDuration.GetCounter() - channel->originPosition.GetCounter();
        // The last block is shortened. For 5000 frames and a block of 4096 the reads give 4096,
        // then 904, then nothing.
        const media::SampleCounter frames =
            std::min<media::SampleCounter>(static_cast<media::SampleCounter>(block), left);
        // Less than zero is possible too, when the position was set past the end.
        if (frames <= 0) {
            return {};
        }
        const unsigned channels = channel->sourceFormat->GetNumberOfChannels();
        std::vector<double> values(static_cast<size_t>(frames) * channels);
        // Dividing by the channel count turns the sample index into a frame index, so all channels
        // of a frame get one value. In stereo at position 4096, samples 0 and 1 are 4096/65536 =
        // 0.0625, samples 2 and 3 are 4097/65536.
        for (size_t i = 0; i < values.size(); ++i) {
            values[i] = static_cast<double>(channel->originPosition.GetCounter() +
                                            static_cast<int64_t>(i / channels)) /
                        65536.0;
        }
        auto buffer = media::AudioBuffer::Allocate(channel->sourceFormat, frames);
        // The values are handed over as 64-bit floating point, and the buffer stores them in the
        // source format.
        buffer->PutAudioToBuffer(values.data(), 64, true, frames, channels, false, 0, 0, frames);
        // The block is stamped with its start, so this must come before the origin position is
        // advanced.
        buffer->SetAudioPositionCounter(channel->originPosition.GetCounter());
        channel->originPosition.SetCounter(channel->originPosition.GetCounter() + frames);
        return buffer;
    }
    media::VideoBufferPtr _TryReadFileVideoData(uint64_t index) override
    {
        calls.push_back("TryReadFileVideoData " + std::to_string(index));
        auto* channel = _VideoChannel(index);
        // Ends at the stream's length, so with 50 pictures the last one has position 49.
        if (!channel || !channel->sourceFormat || (_GetMediaQueueSize() > 0 && !readWhileQueued) ||
            channel->originPosition.GetCounter() >= channel->originDuration.GetCounter()) {
            return {};
        }
        auto buffer = media::VideoBuffer::Allocate(channel->sourceFormat, media::VideoBuffer::RasterWithData);
        buffer->SetVideoPositionCounter(channel->originPosition.GetCounter());
        // One picture is handed out per call, hence the step of one, after the picture got its own
        // position.
        channel->originPosition.SetCounter(channel->originPosition.GetCounter() + 1);
        return buffer;
    }
    bool _SetMediaPositionInternal(double seconds) override
    {
        // std::to_string writes six decimals, so a seek to 1.5 is recorded as
        // "SetMediaPositionInternal 1.500000".
        calls.push_back("SetMediaPositionInternal " + std::to_string(seconds));
        if (!positionAnswer) {
            return false;
        }
        // Moves every channel, audio and video, to the same time, and each keeps it in its own
        // unit: one second is 44100 frames of 44100 Hz audio and 25 pictures of the video above.
        for (const auto& channel : _audioChannels) {
            channel->originPosition.SetSeconds(seconds);
        }
        for (const auto& channel : _videoChannels) {
            channel->originPosition.SetSeconds(seconds);
        }
        return true;
    }

private:
    FakeStreams _streams;
};

// Metadata that holds nothing, for a creator that the tests install (the items area is not linked here).
class EmptyMetadata : public media::IMediaMetadata
{
public:
    std::unique_ptr<IMediaMetadata> Clone() const override { return std::make_unique<EmptyMetadata>(); }
    std::wstring Get(const std::wstring&) const override { return {}; }
    std::wstring Get(const wchar_t*) const override { return {}; }
    std::wstring GetArtist() const override { return {}; }
    std::wstring GetAuthor() const override { return {}; }
    std::wstring GetCategory() const override { return {}; }
    // The getters that return a reference all refer to the member _empty, as a reference to a
    // temporary would dangle. It is valid as long as this object lives.
    const std::wstring& GetAlbum() const override { return _empty; }
    const std::wstring& GetAlbumArtist() const override { return _empty; }
    const std::wstring& GetTitle() const override { return _empty; }
    const std::wstring& GetComment() const override { return _empty; }
    const std::wstring& GetDbName() const override { return _empty; }
    const std::wstring& GetName() const override { return _empty; }
    const std::wstring& GetGenre() const override { return _empty; }
    std::uint64_t GetModifyDT() const override { return 0; }
    std::uint64_t GetDateCreation() const override { return 0; }
    std::uint32_t GetYear() const override { return 0; }
    void GetToJson(JSON::Value&) const override {}
    // Reports failure, since nothing is taken over from the JSON value.
    bool SetFromJson(const JSON::Value&) override { return false; }
    void SetFromDb(std::shared_ptr<media::IDbMediaElemLoader>) override {}
    void Clear() override {}
    const std::wstring* GetPropNames() const override { return &_empty; }
    void ClearPredefinedAttrValues() override {}
    void AddPredefinedAttrValue(media::PredefinedAttribute,
                                std::shared_ptr<media::UserAttributeValue>) override
    {}
    const PredefinedAttrMap& GetPredefinedAttrs() const override { return _attrs; }
    ValuesMap GetValuesMap() const override { return {}; }
    // The setters drop their values, so reading back after a set still gives an empty text or 0.
    void Set(const std::wstring&, const std::wstring&) override {}
    void Set(const wchar_t*, const std::wstring&) override {}
    void SetAlbum(const std::wstring&) override {}
    void SetArtist(const std::wstring&) override {}
    void SetAuthor(const std::wstring&) override {}
    void SetCategory(const std::wstring&) override {}
    void SetAlbumArtist(const std::wstring&) override {}
    void SetTitle(const std::wstring&) override {}
    void SetComment(const std::wstring&) override {}
    void SetDbName(const std::wstring&) override {}
    void SetName(const std::wstring&) override {}
    void SetGenre(const std::wstring&) override {}
    void SetModifyDT(std::uint64_t) override {}
    void SetDateCreation(std::uint64_t) override {}
    void SetYear(std::uint32_t) override {}

private:
    std::wstring _empty;
    PredefinedAttrMap _attrs;
};

// Takes no arguments, so that it can be installed as a creator. Each call makes a new object, so
// no two owners share one.
inline std::shared_ptr<media::IMediaMetadata> CreateEmptyMetadata()
{
    return std::make_shared<EmptyMetadata>();
}

}  // namespace mediafiles_test
