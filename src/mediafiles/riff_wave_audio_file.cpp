/*
 * Opens a RIFF WAVE file and reads its audio blocks through a codec part chosen by the header's
 * audio type. Opening runs inside the constructor and creates the part, which registers the stream
 * and fills in its channel's origin position and duration. After that the file forwards reading,
 * seeking and position queries to the part. The PCM part tracks two positions: the channel's
 * origin position decides how much is left and stamps the blocks, while its own read position
 * decides where in the file the bytes come from.
 */
#include "mediafiles/riff_wave_audio_file.h"

#include "common/fs/file_system.h"
#include "media/formats/audio_format.h"
#include "mediafiles/chain_element_support.h"
#include "mediafiles/riff_wave_mpeg1_specific_part.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace media {

static fs::FsPointer riffWaveAudioFileFs;

// ---- Codec part base

const RIFF::AudioFileInfo& RiffWaveCodecSpecificPart::_Header() const
{
    // Friendship with the file is not inherited, so derived parts reach its protected and private
    // members through these base methods.
    return _file._header;
}

uint64_t RiffWaveCodecSpecificPart::_AddAudioStream(std::shared_ptr<AudioFormat> format)
{
    return _file.MediaFile::_AddAudioStream(std::move(format));
}

_MediaFile_AudioChannel_Impl* RiffWaveCodecSpecificPart::_Channel() const
{
    return _file._AudioChannel(_streamIndex);
}

// A suggested size of 0 means that none was set.
uint64_t RiffWaveCodecSpecificPart::_BlockSize(const _MediaFile_AudioChannel_Impl& channel) const
{
    return channel.suggestedBufferSize != 0 ? channel.suggestedBufferSize : _file._defaultBufferSize;
}

// ---- PCM part

bool RiffWavePcmSpecificPart::Setup()
{
    const RIFF::AudioFileInfo& header = _Header();
    _sampleRate = header.GetSampleRate();
    _channelCount = header.GetNumChannels();
    _readPosition = 0;
    const uint32_t bits = header.GetBitsPerSample();
    // Bits are rounded up to whole bytes per sample: 12-bit stereo gives (12 + 7) / 8 = 2 bytes,
    // times 2 channels = 4 bytes a frame. The test below also keeps a zero out of the divisions by
    // the frame size.
    _frameSize = (bits + 7) / 8 * _channelCount;
    if (_sampleRate == 0 || _channelCount == 0 || _frameSize == 0) {
        return false;
    }
    // The header may claim more data than the file holds: count only the frames present.
    const uint64_t fileSize = _file.GetFileByteSize();
    // Tested before subtracting, because an unsigned difference would wrap to a huge size if the
    // data offset lay beyond the end of the file.
    const uint64_t present = fileSize > header.dataOffset ? fileSize - header.dataOffset : 0;
    // The division drops an incomplete last frame: with 1000 bytes claimed, 401 present and 4
    // bytes a frame, 100 frames count.
    _frameCount = std::min(header.dataSize, present) / _frameSize;

    // Sample width and float flag together select the codec type; a combination without a PCM type
    // fails the setup before a stream is added.
    _layout = PcmFormatInfo{bits, (bits + 7) / 8, header.isFloatPcm(), false, false};
    const AudioCodecType type = GetPcmCodecType(_layout);
    if (!IsPcmAudioType(type)) {
        return false;
    }
    // The index has to be stored before the channel is looked up, since the lookup goes by it.
    _streamIndex = _AddAudioStream(std::make_shared<AudioFormat>(type, _sampleRate, _channelCount, nullptr));
    auto* channel = _Channel();
    if (!channel) {
        return false;
    }
    // Both values count in units of the sample rate, so one step is one frame. Reading a block
    // later advances the position towards the duration.
    channel->originPosition = AudioPosition(0, _sampleRate);
    channel->originDuration = AudioPosition(static_cast<SampleCounter>(_frameCount), _sampleRate);
    return true;
}

bool RiffWavePcmSpecificPart::SetupStreaming()
{
    _readPosition = 0;
    return true;
}

// Moves just the read position; the channel's origin position is not touched here. With 100
// frames, 99 is the last one accepted and 100 is refused.
bool RiffWavePcmSpecificPart::SetAudioPosition(SampleCounter frame)
{
    // Compared unsigned, so a negative frame is beyond the end as well.
    if (!_file.IsMediaFileOpened() || static_cast<uint64_t>(frame) >= _frameCount) {
        return false;
    }
    _readPosition = static_cast<uint64_t>(frame);
    return true;
}

SampleCounter RiffWavePcmSpecificPart::GetAudioPosition() const
{
    return _file.IsMediaFileOpened() ? static_cast<SampleCounter>(_readPosition) : 0;
}

AudioBufferPtr RiffWavePcmSpecificPart::GetFileOriginalBuffer()
{
    auto* channel = _Channel();
    if (!_file.IsMediaFileOpened() || !channel || !channel->sourceFormat) {
        return {};
    }
    // What is left is taken from the channel, not from the read position, so the end of the stream
    // follows the channel's origin values.
    const SampleCounter remaining =
        channel->originDuration.GetCounter() - channel->originPosition.GetCounter();
    if (remaining <= 0) {
        return {};
    }
    // The block size counts frames, so the byte limit is divided by the frame size: at 4 bytes a
    // frame a block holds at most 1048576 frames. The lower bound of 1 keeps a block from being
    // empty.
    const uint64_t block = std::clamp<uint64_t>(_BlockSize(*channel), 1, kMaxBlockBytes / _frameSize);
    const SampleCounter frames = std::min<SampleCounter>(remaining, static_cast<SampleCounter>(block));
    // The blocks handed out come back once the chain has let them go: a steady stream allocates nothing
    // and reads into memory that is still in the cache.
    try {
        chain::ReuseOrAllocate(_lastBlocks, channel->sourceFormat, frames);
    } catch (const std::bad_alloc&) {
        // Dropping both blocks leaves the first entry empty, so running out of memory ends in the
        // empty result below rather than in an exception.
        _lastBlocks = {};
    }
    AudioBufferPtr buffer = _lastBlocks[0];
    // Without memory nothing can be played from here on.
    if (!buffer || buffer->GetDataSize() == 0 || !buffer->GetMemoryPtr()) {
        return {};
    }
    const RIFF::AudioFileInfo& header = _Header();
    const uint64_t bytes = buffer->GetDataSize();
    uint32_t read = 0;
    // Addressed from the read position every time, in one positioned read rather than seek and read.
    _file.Lock();
    // The offset is computed in 64 bits, as a frame size times a position can exceed 32 bits. The
    // byte count fits 32 bits because of the block limit.
    const bool ok = _file.ReadRawFileBytesAt(header.dataOffset + uint64_t(_frameSize) * _readPosition,
                                             buffer->GetMemoryPtr(), static_cast<uint32_t>(bytes), read);
    _file.Unlock();
    // Returns before either position moves, so a failed read skips no frames.
    if (!ok) {
        return {};
    }
    // A file that shrank while open: what was not read plays as silence, never as stale memory.
    if (read < bytes) {
        // 8-bit WAVE samples are unsigned with their midpoint at 0x80; for the wider ones silence
        // is zero.
        std::memset(buffer->GetMemoryPtr() + read, _layout.bitsPerSample == 8 ? 0x80 : 0, bytes - read);
    }
    // The block is stamped with its start before the counter moves on. Both positions then advance
    // by the full frame count, even after a short read, so they stay in step.
    buffer->SetAudioPosition(channel->originPosition);
    channel->originPosition.SetCounter(channel->originPosition.GetCounter() + frames);
    _readPosition += static_cast<uint64_t>(frames);
    return buffer;
}

// ---- File

RiffWaveAudioFile::RiffWaveAudioFile(fs::IFile* file, const std::wstring& path, unsigned long size,
                                     const RIFF::AudioFileInfo& header)
    : SingleStreamAudioFile(file, path, size), _header(header)
{
    // Opening belongs in this constructor: during the base constructor, virtual calls would not
    // yet reach the overrides of this class.
    try {
        _OpenMediaFile();
    } catch (...) {
        // The handle stays with the caller: the base destructor that runs now must not close it.
        _codecPart.reset();
        DetachFileHandle();
        throw;
    }
}

RiffWaveAudioFile::~RiffWaveAudioFile()
{
    // The part holds a reference to this file, so it is let go while the file object is still
    // whole.
    _codecPart.reset();
}

std::shared_ptr<IMediaFile>
RiffWaveAudioFile::CheckFileAndCreateFileObject(fs::IFile* file, const std::wstring& path, unsigned long size,
                                                std::function<bool(unsigned long, void*, unsigned long)>)
{
    if (!file || !IsFileExtEqual(L"WAV", path)) {
        return {};
    }
    try {
        RIFF::AudioFileInfo header;
        std::memset(&header, 0, sizeof(header));
        fs::IFile* handle = file;
        // The setup gets a copy of the handle, and the file is declined if that copy comes back
        // changed.
        if (!header.Setup(handle) || handle != file) {
            return {};
        }
        auto object = std::make_shared<RiffWaveAudioFile>(file, path, size, header);
        if (!object->IsMediaFileOpened()) {
            // Detached before the object goes, since the handle remains the caller's on failure.
            object->DetachFileHandle();
            return {};
        }
        return object;
    } catch (...) {
        // A constructor that throws has handed the handle back already.
        return {};
    }
}

bool RiffWaveAudioFile::_SetupStreams()
{
    // Starts without a part, so an audio type matched by neither branch fails instead of keeping
    // an earlier part.
    _codecPart.reset();
    if (_header.GetAudioType() == 1) {
        _codecPart = std::make_shared<RiffWavePcmSpecificPart>(*this);
    } else if (_header.GetAudioType() == 2 || _header.GetAudioType() == 3) {
        _codecPart = std::make_shared<RiffWaveMpeg1SpecificPart>(*this);
    }
    if (!_codecPart) {
        return false;
    }
    if (!_codecPart->Setup()) {
        // A part that failed its setup is not kept; the other methods take a part that exists as
        // ready for use.
        _codecPart.reset();
        return false;
    }
    return true;
}

void RiffWaveAudioFile::_SetupMetadata()
{
    _SetupMetadataViaTempLavxFileObject();
}

void RiffWaveAudioFile::_FinalSetupAtOpenFile()
{
    uint64_t ignored = 0;
    // PCM blocks do not depend on this pointer, as each of their reads passes its own offset.
    SetFilePointer(_header.dataOffset, 0, ignored);
}

bool RiffWaveAudioFile::_SetupAudioStreamingStart(uint64_t)
{
    return _codecPart && _codecPart->SetupStreaming();
}

bool RiffWaveAudioFile::_SetupVideoStreamingStart(uint64_t)
{
    // There is no video stream to prepare, which does not count as a failure.
    return true;
}

double RiffWaveAudioFile::_GetPrerollValue(double)
{
    return _codecPart ? _codecPart->GetPrerollValue() : 0.0;
}

AudioBufferPtr RiffWaveAudioFile::_TryReadFileAudioData(uint64_t index)
{
    // Nothing is read while the media queue still holds entries, nor for a stream other than the
    // part's own.
    if (!_mediaQueue.empty() || !_codecPart || index != _codecPart->GetStreamIndex() ||
        index >= _audioChannels.size()) {
        return {};
    }
    return _codecPart->GetFileOriginalBuffer();
}

VideoBufferPtr RiffWaveAudioFile::_TryReadFileVideoData(uint64_t)
{
    return {};
}

unsigned RiffWaveAudioFile::_GetOriginalAudioSampleFrequency() const
{
    if (!_codecPart) {
        return 0;
    }
    const auto* channel = _AudioChannel(_codecPart->GetStreamIndex());
    // Taken from the channel's origin format, while PCM blocks are allocated in its source format.
    return channel && channel->originFormat ? channel->originFormat->GetSampleFrequency() : 0;
}

SampleCounter RiffWaveAudioFile::_GetReaderPosition() const
{
    return _codecPart ? _codecPart->GetAudioPosition() : 0;
}

_MediaFile_AudioChannel_Impl* RiffWaveAudioFile::_GetStreamChannel() const
{
    return _codecPart ? _AudioChannel(_codecPart->GetStreamIndex()) : nullptr;
}

bool RiffWaveAudioFile::_SeekReader(SampleCounter frame)
{
    return _codecPart->SetAudioPosition(frame);
}

}  // namespace media
