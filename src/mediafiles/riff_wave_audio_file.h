#pragma once

#include "media/buffers/audio_buffer.h"
#include "media/formats/audio_codec_type.h"
#include "media/formats/riff_audio_file_info.h"
#include "media/media_position.h"
#include "mediafiles/single_stream_audio_file.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace media {

class RiffWaveAudioFile;

// The part of a WAVE file that depends on the coding inside its "data" chunk. It lives as long as its file.
class RiffWaveCodecSpecificPart
{
public:
    explicit RiffWaveCodecSpecificPart(RiffWaveAudioFile& file) : _file(file) {}
    virtual ~RiffWaveCodecSpecificPart() = default;

    RiffWaveCodecSpecificPart(const RiffWaveCodecSpecificPart&) = delete;
    RiffWaveCodecSpecificPart& operator=(const RiffWaveCodecSpecificPart&) = delete;

    // Reads the header, adds the audio stream and sets its origin position and duration.
    virtual bool Setup() = 0;
    // Prepares reading from the start of the data.
    virtual bool SetupStreaming() = 0;
    virtual bool SetAudioPosition(SampleCounter frame) = 0;
    // The next block in the file's own coding; empty at the end.
    virtual AudioBufferPtr GetFileOriginalBuffer() = 0;
    // Seconds to decode before a seek target.
    virtual double GetPrerollValue() const = 0;
    virtual SampleCounter GetAudioPosition() const = 0;
    // Granularity of positions in sample frames.
    virtual uint32_t GetAudioPositionQuant() const = 0;

    uint64_t GetStreamIndex() const { return _streamIndex; }

protected:
    // What the parts need of their file beyond its public face.
    const RIFF::AudioFileInfo& _Header() const;
    uint64_t _AddAudioStream(std::shared_ptr<AudioFormat> format);
    _MediaFile_AudioChannel_Impl* _Channel() const;
    // Frames per block: the channel's suggested size, else the file's default.
    uint64_t _BlockSize(const _MediaFile_AudioChannel_Impl& channel) const;

    RiffWaveAudioFile& _file;
    uint64_t _streamIndex = UINT64_MAX;
};

// Linear PCM, interleaved and little-endian, read block by block straight from the file; exact to the frame.
class RiffWavePcmSpecificPart : public RiffWaveCodecSpecificPart
{
public:
    using RiffWaveCodecSpecificPart::RiffWaveCodecSpecificPart;

    bool Setup() override;
    bool SetupStreaming() override;
    bool SetAudioPosition(SampleCounter frame) override;
    AudioBufferPtr GetFileOriginalBuffer() override;
    double GetPrerollValue() const override { return 0.0; }
    SampleCounter GetAudioPosition() const override;
    uint32_t GetAudioPositionQuant() const override { return 1; }

    // One block never holds more bytes than this, whatever the channel count.
    static constexpr uint64_t kMaxBlockBytes = 4u << 20;

private:
    PcmFormatInfo _layout{};
    uint32_t _sampleRate = 0;
    uint32_t _channelCount = 0;
    uint64_t _readPosition = 0;
    uint32_t _frameSize = 0;
    uint64_t _frameCount = 0;
    std::array<AudioBufferPtr, 2> _lastBlocks;
};

// A RIFF WAVE file with one audio stream; the coding-dependent work goes to its codec part.
class RiffWaveAudioFile final : public SingleStreamAudioFile
{
public:
    // Builds and opens the object; check IsMediaFileOpened afterwards.
    RiffWaveAudioFile(fs::IFile* file, const std::wstring& path, unsigned long size,
                      const RIFF::AudioFileInfo& header);
    ~RiffWaveAudioFile() override;

    // The creator of the file-type registry: empty when the file is not a WAVE file this kind can open,
    // and then the handle stays with the caller.
    static std::shared_ptr<IMediaFile>
    CheckFileAndCreateFileObject(fs::IFile* file, const std::wstring& path, unsigned long size,
                                 std::function<bool(unsigned long, void*, unsigned long)> readAt);

    const RIFF::AudioFileInfo& GetHeader() const { return _header; }
    // The part that reads the data chunk; null before a successful opening.
    RiffWaveCodecSpecificPart* GetCodecPart() const { return _codecPart.get(); }

protected:
    friend class RiffWaveCodecSpecificPart;

    bool _SetupStreams() override;
    void _SetupMetadata() override;
    void _FinalSetupAtOpenFile() override;
    bool _SetupAudioStreamingStart(uint64_t index) override;
    bool _SetupVideoStreamingStart(uint64_t index) override;
    double _GetPrerollValue(double seconds) override;
    AudioBufferPtr _TryReadFileAudioData(uint64_t index) override;
    VideoBufferPtr _TryReadFileVideoData(uint64_t index) override;
    unsigned _GetOriginalAudioSampleFrequency() const override;
    // The header's rate while there is a codec part.
    unsigned _GetReaderSampleRate() const override { return _codecPart ? _header.GetSampleRate() : 0; }
    SampleCounter _GetReaderPosition() const override;
    _MediaFile_AudioChannel_Impl* _GetStreamChannel() const override;
    bool _SeekReader(SampleCounter frame) override;

private:
    RIFF::AudioFileInfo _header;
    std::shared_ptr<RiffWaveCodecSpecificPart> _codecPart;
};

}  // namespace media
