/*
 * Turns an MP3 or MP2 file into one audio stream by narrowing a byte region, held in
 * _streamDataOffset and _streamDataSize, until the tags at both ends lie outside it. The tag
 * measurers read that shared region, so their order matters: each trailing tag is looked for at
 * the end left by the cut before it. _SetupStreams then hands the region to a parser that reads
 * through this same object, and playback, seeking and position queries go to that parser. Until it
 * exists, the position and rate queries answer 0.
 */
#include "mediafiles/mpeg_v1_audio_file.h"

#include "common/fs/file_system.h"
#include "media/formats/audio_format.h"
#include "media/library_init.h"

#include <algorithm>
#include <cstring>

namespace media {

static fs::FsPointer mpegV1AudioFileFs;

namespace impl {
namespace {
// The library outlives every file made in this unit.
const LibraryInitTerm libmediaelem_library_static_initializer;
}  // namespace
}  // namespace impl

namespace {

constexpr uint64_t kId3v1Size = 128;
constexpr uint32_t kId3v2HeaderSize = 10;
// Six decimal digits of size, then the nine characters LYRICS200.
constexpr uint32_t kLyrics3FooterSize = 15;
constexpr uint32_t kApeFooterSize = 32;

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of the
// buffer matters: 00 01 00 00 gives 256.
uint32_t ReadLe32(const unsigned char* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

}  // namespace

MpegV1AudioFile::MpegV1AudioFile(fs::IFile* file, const std::wstring& path, unsigned long size)
    : SingleStreamAudioFile(file, path, size)
{
    try {
        // Started here because virtual calls made while the base constructor runs would not reach
        // this class's overrides.
        _OpenMediaFile();
    } catch (...) {
        // The handle stays with the caller: the base destructor that runs now must not close it.
        _parser.reset();
        DetachFileHandle();
        throw;
    }
}

MpegV1AudioFile::~MpegV1AudioFile()
{
    // The parser holds a reference to this object as its reader, so it is shut down while the file
    // is still whole.
    if (_parser) {
        _parser->Cleanup();
    }
    _parser.reset();
}

std::shared_ptr<IMediaFile>
MpegV1AudioFile::CheckFileAndCreateFileObject(fs::IFile* file, const std::wstring& path, unsigned long size,
                                              std::function<bool(unsigned long, void*, unsigned long)>)
{
    if (!file || !(IsFileExtEqual(L"MP3", path) || IsFileExtEqual(L"MP2", path))) {
        return {};
    }
    try {
        auto object = std::make_shared<MpegV1AudioFile>(file, path, size);
        if (!object->IsMediaFileOpened()) {
            // Detached before the object dies on return, so that the caller keeps a usable handle.
            object->DetachFileHandle();
            return {};
        }
        return object;
    } catch (...) {
        // A constructor that throws has handed the handle back already.
        return {};
    }
}

// ---- Tags

bool MpegV1AudioFile::_ReadTagBytes(uint64_t offset, void* buffer, uint32_t count)
{
    uint64_t position = 0;
    uint32_t read = 0;
    // The seek and the read share one lock, so another user of the file pointer cannot move it
    // between them.
    Lock();
    const bool ok = SetFilePointer(offset, 0, position) && position == offset &&
                    ReadRawFileBytes(buffer, count, read) && read == count;
    Unlock();
    return ok;
}

uint64_t MpegV1AudioFile::GetTagSizeID3V1()
{
    const uint64_t end = _streamDataOffset + _streamDataSize;
    char bytes[3];
    // The size test comes first because the subtraction would wrap on a region shorter than the
    // tag; one of exactly 128 bytes counts as having none.
    if (end <= kId3v1Size || !_ReadTagBytes(end - kId3v1Size, bytes, sizeof(bytes))) {
        return 0;
    }
    return std::memcmp(bytes, "TAG", 3) == 0 ? kId3v1Size : 0;
}

uint64_t MpegV1AudioFile::GetTagSizeID3V2()
{
    const uint64_t end = _streamDataOffset + _streamDataSize;
    uint64_t total = 0;
    uint64_t position = _streamDataOffset;
    // Several tags may stand one after another; each pass measures one and moves to the byte
    // behind it.
    for (;;) {
        unsigned char h[kId3v2HeaderSize];
        if (!_ReadTagBytes(position, h, sizeof(h)) || std::memcmp(h, "ID3", 3) != 0 || h[3] == 0xFF ||
            h[4] == 0xFF || ((h[6] | h[7] | h[8] | h[9]) & 0x80) != 0) {
            break;
        }
        // Each size byte carries seven bits, which is why a set high bit was refused above: 00 00
        // 02 01 is 2 * 128 + 1 = 257, and with the header the tag takes 267 bytes.
        const uint64_t size = uint64_t(h[6]) << 21 | uint64_t(h[7]) << 14 | uint64_t(h[8]) << 7 | h[9];
        // A tag that reaches the end leaves nothing to play: it is not one of ours to cut.
        const uint64_t next = position + kId3v2HeaderSize + size;
        if (next >= end) {
            break;
        }
        total += kId3v2HeaderSize + size;
        position = next;
    }
    return total;
}

uint64_t MpegV1AudioFile::GetTagSizeLyrics200()
{
    const uint64_t end = _streamDataOffset + _streamDataSize;
    unsigned char footer[kLyrics3FooterSize];
    if (end <= kLyrics3FooterSize || !_ReadTagBytes(end - kLyrics3FooterSize, footer, sizeof(footer)) ||
        std::memcmp(footer + 6, "LYRICS200", 9) != 0) {
        return 0;
    }
    // The size field is taken digit by digit without checking the digits; a field that comes out
    // negative wraps to a size no region can hold, so the open fails rather than the region growing.
    int64_t size = 0;
    for (int i = 0; i < 6; ++i) {
        // The digits "000123" give 123; the footer is not part of that number, so the result is
        // 138.
        size = size * 10 + (int64_t(footer[i]) - '0');
    }
    return static_cast<uint64_t>(size + kLyrics3FooterSize);
}

uint64_t MpegV1AudioFile::GetTagSizeApeV2()
{
    const uint64_t end = _streamDataOffset + _streamDataSize;
    unsigned char footer[kApeFooterSize];
    if (end <= kApeFooterSize || !_ReadTagBytes(end - kApeFooterSize, footer, sizeof(footer)) ||
        std::memcmp(footer, "APETAGEX", 8) != 0) {
        return 0;
    }
    // The tag's header is counted whether or not the flags announce one.
    return uint64_t{ReadLe32(footer + 12)} + kApeFooterSize;
}

bool MpegV1AudioFile::_LocateMpegStreamData()
{
    if (!IsFileOpened()) {
        return false;
    }
    // The measurers work on the current region, so it must be the whole file before the first of
    // them runs.
    _streamDataOffset = 0;
    _streamDataSize = GetFileByteSize();
    _id3v1Size = GetTagSizeID3V1();
    _id3v2Size = GetTagSizeID3V2();
    _lyrics3Size = 0;
    _apeV2Size = 0;
    // At least one byte must remain. A 1000-byte file with tags of 267 and 128 bytes passes,
    // leaving 605 bytes from offset 267.
    if (_streamDataSize <= std::max({_id3v1Size, _id3v2Size, _id3v1Size + _id3v2Size})) {
        return false;
    }
    _streamDataOffset += _id3v2Size;
    _streamDataSize -= _id3v1Size + _id3v2Size;

    // A Lyrics3 tag is known only by the ID3v1 tag it stands before.
    if (_id3v1Size != 0) {
        _lyrics3Size = GetTagSizeLyrics200();
        if (_lyrics3Size >= _streamDataSize) {
            return false;
        }
        _streamDataSize -= _lyrics3Size;
    }
    // Measured after the Lyrics3 cut, so its footer is sought directly before that tag, or before
    // the ID3v1 tag when there is no Lyrics3 tag.
    _apeV2Size = GetTagSizeApeV2();
    if (_apeV2Size >= _streamDataSize) {
        return false;
    }
    _streamDataSize -= _apeV2Size;
    return true;
}

// ---- Hooks

bool MpegV1AudioFile::_SetupStreams()
{
    if (!_LocateMpegStreamData()) {
        return false;
    }
    _parser = CreateMpeg1AudioStreamParser(*this, _streamDataOffset, _streamDataSize);
    if (!_parser || !_parser->Setup(Mpeg1StreamIndexUsage::IndexWhenNeeded)) {
        return false;
    }
    const AudioCodecType type = _parser->GetCodecType();
    const uint32_t rate = _parser->GetSampleRate();
    const uint32_t channels = _parser->GetNumChannels();
    // A zero rate is refused here, before it becomes the base of the channel's positions below.
    if (channels == 0 || rate == 0 || (type != AudioCodecType::MP2 && type != AudioCodecType::MP3)) {
        return false;
    }
    _streamIndex =
        _AddAudioStream(std::make_shared<AudioFormat>(type, rate, channels, _parser->GetCodecParameters()));
    auto* channel = _AudioChannel(_streamIndex);
    if (!channel) {
        return false;
    }
    channel->originPosition = AudioPosition(0, rate);
    channel->originDuration = AudioPosition(static_cast<SampleCounter>(_parser->GetNumSamples()), rate);
    return true;
}

void MpegV1AudioFile::_SetupMetadata()
{
    _SetupMetadataViaTempLavxFileObject();
}

void MpegV1AudioFile::_FinalSetupAtOpenFile()
{
    // Leaves the parser at the first sample once opening is done, wherever the setup steps moved
    // it.
    if (_parser) {
        _parser->SetSamplePos(0);
    }
}

bool MpegV1AudioFile::_SetupAudioStreamingStart(uint64_t index)
{
    return index == _streamIndex && _parser && _parser->SetSamplePos(0);
}

bool MpegV1AudioFile::_SetupVideoStreamingStart(uint64_t)
{
    // There is no video to prepare, and false would report a failed start.
    return true;
}

double MpegV1AudioFile::_GetPrerollValue(double)
{
    if (!_parser || _parser->GetSampleRate() == 0) {
        return 0.0;
    }
    // Samples become seconds at the stream's own rate: 1152 samples at 48000 Hz are 0.024 s. The
    // requested time plays no part.
    return static_cast<double>(_parser->GetPrerollSamples()) / _parser->GetSampleRate();
}

AudioBufferPtr MpegV1AudioFile::_TryReadFileAudioData(uint64_t index)
{
    // Nothing is pulled while the queue still holds media, so frames keep their order.
    if (!_mediaQueue.empty() || !IsMediaFileOpened() || _audioChannels.empty() || index != _streamIndex ||
        index >= _audioChannels.size() || !_parser) {
        return {};
    }
    AudioBufferPtr frame = _parser->GetMpegAudioFrame();
    if (frame) {
        // Taken after the pull, so it reflects the parser's new position; without a frame the
        // channel keeps its old one.
        _audioChannels[index]->originPosition.SetCounter(_parser->GetCurrentSamplePos());
    }
    return frame;
}

VideoBufferPtr MpegV1AudioFile::_TryReadFileVideoData(uint64_t)
{
    return {};
}

// ---- Positions

unsigned MpegV1AudioFile::_GetOriginalAudioSampleFrequency() const
{
    return _parser ? _parser->GetSampleRate() : 0;
}

SampleCounter MpegV1AudioFile::_GetReaderPosition() const
{
    return _parser ? _parser->GetCurrentSamplePos() : 0;
}

_MediaFile_AudioChannel_Impl* MpegV1AudioFile::_GetStreamChannel() const
{
    return _parser ? _AudioChannel(_streamIndex) : nullptr;
}

bool MpegV1AudioFile::_SeekReader(SampleCounter frame)
{
    // Needs the parser to exist: call it only after _SetupStreams has created one.
    return _parser->SetSamplePos(frame);
}

}  // namespace media
