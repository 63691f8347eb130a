#pragma once

#include "media/buffers/audio_buffer.h"
#include "media/media_position.h"
#include "mediafiles/mpeg1_audio_stream_parser.h"
#include "mediafiles/single_stream_audio_file.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace media {

// A bare MPEG audio file (.mp3, .mp2): the ID3v2, ID3v1, Lyrics3 and APEv2 tags are cut off both ends and
// the bytes between them play as one audio stream of single compressed frames. The tags are only measured,
// never read.
class MpegV1AudioFile : public SingleStreamAudioFile
{
public:
    // Builds and opens the object; check IsMediaFileOpened afterwards.
    MpegV1AudioFile(fs::IFile* file, const std::wstring& path, unsigned long size);
    ~MpegV1AudioFile() override;

    // The creator of the file-type registry: empty when the path is not an .mp3 or .mp2 path or the file
    // does not open, and then the handle stays with the caller.
    static std::shared_ptr<IMediaFile>
    CheckFileAndCreateFileObject(fs::IFile* file, const std::wstring& path, unsigned long size,
                                 std::function<bool(unsigned long, void*, unsigned long)> readAt);

    // Where the frames lie once the file is open: the bytes between the leading and the trailing tags.
    uint64_t GetStreamDataOffset() const { return _streamDataOffset; }
    uint64_t GetStreamDataSize() const { return _streamDataSize; }
    // The tag sizes found at opening, for diagnostics.
    uint64_t GetID3V1Size() const { return _id3v1Size; }
    uint64_t GetID3V2Size() const { return _id3v2Size; }
    uint64_t GetLyrics3Size() const { return _lyrics3Size; }
    uint64_t GetApeV2Size() const { return _apeV2Size; }
    // The stream's parser; null before a successful opening.
    IMpeg1AudioStreamParser* GetParser() const { return _parser.get(); }

    // Each answers the size of its tag at the edge of the current region, 0 when there is none.
    uint64_t GetTagSizeID3V2();
    uint64_t GetTagSizeID3V1();
    uint64_t GetTagSizeLyrics200();
    uint64_t GetTagSizeApeV2();

protected:
    bool _SetupStreams() override;
    void _SetupMetadata() override;
    void _FinalSetupAtOpenFile() override;
    bool _SetupAudioStreamingStart(uint64_t index) override;
    bool _SetupVideoStreamingStart(uint64_t index) override;
    double _GetPrerollValue(double seconds) override;
    AudioBufferPtr _TryReadFileAudioData(uint64_t index) override;
    VideoBufferPtr _TryReadFileVideoData(uint64_t index) override;
    unsigned _GetOriginalAudioSampleFrequency() const override;
    // The parser's rate: the stream's own.
    unsigned _GetReaderSampleRate() const override { return _GetOriginalAudioSampleFrequency(); }
    SampleCounter _GetReaderPosition() const override;
    _MediaFile_AudioChannel_Impl* _GetStreamChannel() const override;
    bool _SeekReader(SampleCounter frame) override;

private:
    // Cuts the tags off the file's ends; false when nothing would be left or a tag does not fit.
    bool _LocateMpegStreamData();
    // Reads exactly count bytes at the file offset; a short or failed read is false.
    bool _ReadTagBytes(uint64_t offset, void* buffer, uint32_t count);

    std::shared_ptr<IMpeg1AudioStreamParser> _parser;
    uint64_t _streamIndex = UINT64_MAX;
    uint64_t _streamDataOffset = 0;
    uint64_t _streamDataSize = 0;
    uint64_t _id3v1Size = 0;
    uint64_t _id3v2Size = 0;
    uint64_t _lyrics3Size = 0;
    uint64_t _apeV2Size = 0;
};

}  // namespace media
