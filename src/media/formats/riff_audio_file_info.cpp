#include "media/formats/riff_audio_file_info.h"

#include "common/fs/file_system.h"

#include <cstring>

namespace RIFF {

namespace {

// Sub-format GUID of the extensible header after its first field (which holds the plain format tag).
constexpr unsigned char subFormatTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                             0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr unsigned headLayerLayer3 = 4;

// Everything after "RIFF", its size and "WAVE" may trail the RIFF chunk by this much.
constexpr uint64_t maxTrailingBytes = 16;
constexpr uint32_t fmtBlockOffset = 20;
constexpr uint32_t chunkHeaderSize = 8;

bool HasTag(const unsigned char* at, const char* tag)
{
    return std::memcmp(at, tag, 4) == 0;
}

// Reads until the buffer is full or the file ends; false only when a read fails.
bool ReadFully(fs::IFile& file, unsigned char* buffer, uint32_t size, uint32_t& done)
{
    done = 0;
    while (done < size) {
        uint32_t got = 0;
        if (!file.Read(buffer + done, size - done, got)) {
            return false;
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    return true;
}

// Whether the format block's size fits its tag and the bytes read cover what the accessors interpret.
bool IsFormatBlockValid(uint16_t tag, uint32_t blockSize, uint16_t extensionSize, uint32_t headerBytes)
{
    switch (tag) {
    case AudioFileInfo::tagPcm:
    case AudioFileInfo::tagFloat:
        return blockSize == 16 || (blockSize == 18 && extensionSize == 0);
    case AudioFileInfo::tagMpeg:
    case AudioFileInfo::tagExtensible:
        return blockSize == 40 && headerBytes >= 60;
    case AudioFileInfo::tagMpegLayer3:
        return blockSize == 30 && headerBytes >= 50;
    default:
        return false;
    }
}

}  // namespace

// The file-system object lives as long as any unit that reads or writes WAVE files.
static fs::FsPointer riffAudioFileInfoFs;

bool AudioFileInfo::Setup(fs::IFile*& file)
{
    dataOffset = 0;
    dataSize = 0;
    if (!file) {
        return false;
    }
    uint64_t fileSize = 0;
    if (!file->GetSize(fileSize) || fileSize == 0 || !file->SetPointer(0, 0)) {
        return false;
    }
    uint32_t n = 0;
    if (!ReadFully(*file, header, sizeof(header), n)) {
        return false;
    }
    if (n < 12 || !HasTag(header, "RIFF") || !HasTag(header + 8, "WAVE")) {
        return false;
    }
    uint64_t riffSize = Read32(4);
    if (riffSize % 2 == 1 && fileSize % 2 == 0) {
        ++riffSize;  // the pad byte after an odd-sized last chunk
    }
    const uint64_t riffBytes = fileSize - 8;
    if (riffBytes < riffSize || riffBytes > riffSize + maxTrailingBytes) {
        return false;
    }
    if (n < 20 || !HasTag(header + 12, "fmt ") || n < 36) {
        return false;
    }
    const uint32_t blockSize = Read32(16);
    const uint16_t extensionSize = n >= 38 ? Read16(36) : 0;
    if (!IsFormatBlockValid(GetFormatTag(), blockSize, extensionSize, n)) {
        return false;
    }

    // The position is kept in 64 bits and every step moves it forward by at least one chunk header, so
    // the walk ends at the end of the file whatever sizes the chunks claim.
    uint64_t position = uint64_t(fmtBlockOffset) + blockSize;
    for (;;) {
        position += position % 2;
        if (position + chunkHeaderSize > fileSize || !file->SetPointer(int64_t(position), 0)) {
            return false;
        }
        unsigned char chunk[chunkHeaderSize];
        uint32_t got = 0;
        if (!ReadFully(*file, chunk, sizeof(chunk), got) || got != sizeof(chunk)) {
            return false;
        }
        const uint32_t size = uint32_t(chunk[4]) | uint32_t(chunk[5]) << 8 | uint32_t(chunk[6]) << 16 |
                              uint32_t(chunk[7]) << 24;
        if (HasTag(chunk, "data")) {
            dataOffset = position + chunkHeaderSize;
            dataSize = size;
            return true;
        }
        position += chunkHeaderSize + uint64_t(size);
    }
}

unsigned AudioFileInfo::GetAudioType() const
{
    switch (GetFormatTag()) {
    case tagPcm:
    case tagFloat:
        return 1;
    case tagMpeg:
        return Read16(38) == headLayerLayer3 ? 3 : 2;
    case tagMpegLayer3:
        return 3;
    case tagExtensible: {
        const uint32_t subFormat = Read32(44);
        const bool known = subFormat == tagPcm || subFormat == tagFloat;
        return known && std::memcmp(header + 48, subFormatTail, sizeof(subFormatTail)) == 0 ? 1 : 0;
    }
    default:
        return 0;
    }
}

bool AudioFileInfo::isFixedPcm() const
{
    const uint16_t tag = GetFormatTag();
    return tag == tagPcm || (tag == tagExtensible && Read32(44) == tagPcm);
}

bool AudioFileInfo::isFloatPcm() const
{
    const uint16_t tag = GetFormatTag();
    return tag == tagFloat || (tag == tagExtensible && Read32(44) == tagFloat);
}

uint64_t AudioFileInfo::GetAudioSizeInSamples() const
{
    if (!isFixedPcm() && !isFloatPcm()) {
        return 0;
    }
    const uint32_t align = GetSampleUnitAlignBytes();
    return align == 0 ? 0 : dataSize / align;
}

}  // namespace RIFF
