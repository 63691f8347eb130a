/*
 * Classifies the audio described by a RIFF header from its format tag, looking into the extensible
 * sub-format where needed, and derives the sample count from the data size.
 */
#include "media/riff_audio_file_info.h"

#include <cstring>

namespace RIFF {

namespace {

// Sub-format GUID of the extensible header after its first field (which holds the plain format tag).
constexpr unsigned char subFormatTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                             0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr unsigned headLayerLayer3 = 4;

}  // namespace

unsigned AudioFileInfo::GetAudioType() const
{
    switch (GetFormatTag()) {
    case tagPcm:
    case tagFloat:
        return 1;
    case tagMpeg:
        // Any layer field other than 4, zero included, gives 2.
        return Read16(38) == headLayerLayer3 ? 3 : 2;
    case tagMpegLayer3:
        return 3;
    case tagExtensible: {
        const uint32_t subFormat = Read32(44);
        const bool known = subFormat == tagPcm || subFormat == tagFloat;
        // The rest of the GUID must match too; isFixedPcm and isFloatPcm compare only its first
        // field.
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
    const uint32_t align = GetSampleUnitAlignBytes();
    // Rounds down: 10 data bytes at an alignment of 4 give 2.
    return align == 0 ? 0 : dataSize / align;
}

}  // namespace RIFF
