#pragma once

#include "common/text/enum_convert.h"
#include "media/library_init.h"

#include <cstdint>
#include <string>

namespace RIFF {
struct AudioFileInfo;
}

namespace media {

// The coding of audio samples: 22 uncompressed PCM layouts, then the compressed codings. The names are
// stored in configurations and JSON forms.
enum class AudioCodecType : uint32_t
{
    Undefined = 0,
    PCM8FixedU = 1,
    PCM8FixedUP = 2,
    PCM16Fixed = 3,
    PCM16FixedM = 4,
    PCM16FixedP = 5,
    PCM16FixedPM = 6,
    PCM24Fixed = 7,
    PCM24FixedM = 8,
    PCM24FixedP = 9,
    PCM24FixedPM = 10,
    PCM32Fixed = 11,
    PCM32FixedM = 12,
    PCM32FixedP = 13,
    PCM32FixedPM = 14,
    PCM32Float = 15,
    PCM32FloatM = 16,
    PCM32FloatP = 17,
    PCM32FloatPM = 18,
    PCM64Float = 19,
    PCM64FloatM = 20,
    PCM64FloatP = 21,
    PCM64FloatPM = 22,
    MP2 = 23,
    MP3 = 24,
    AAC = 25,
    AC3 = 26,
    OPUS = 27,
    CompressedPCM = 28,
    G726 = 29,
    AC_OTHER = 30,
};

// One PCM layout. All zero for a type that is not PCM.
struct PcmFormatInfo
{
    uint32_t bitsPerSample;
    // Bytes one sample of one channel occupies.
    uint32_t bytesPerSample;
    bool isFloat;
    bool isPlanar;
    bool isMsbFirst;

    bool operator==(const PcmFormatInfo&) const = default;
};

constexpr unsigned pcmFormatCount = 23;
// Indexed by PCM codec type; filled by the library's initialisation, all zero before it.
extern PcmFormatInfo pcm_format_data[pcmFormatCount];

// Built by the library's initialisation; null before it and after its termination.
extern cmn::EnumConvert<AudioCodecType>* AudioCodecTypeConvertor;

// "Undefined" while the library is not set up; the empty text for a value without a name.
const std::wstring& AudioCodecTypeToName(AudioCodecType type);
// Exact, case-sensitive; 0 for an unknown text and while the library is not set up.
AudioCodecType AudioCodecNameToType(const std::wstring& name);

constexpr uint32_t ToValue(AudioCodecType type)
{
    return static_cast<uint32_t>(type);
}
constexpr bool IsValidAudioType(AudioCodecType type)
{
    return ToValue(type) >= 1 && ToValue(type) <= 30;
}
constexpr bool IsPcmAudioType(AudioCodecType type)
{
    return ToValue(type) >= 1 && ToValue(type) <= 22;
}
constexpr bool IsPcmFixedAudioType(AudioCodecType type)
{
    return ToValue(type) >= 1 && ToValue(type) <= 14;
}
constexpr bool IsPcmFloatAudioType(AudioCodecType type)
{
    return ToValue(type) >= 15 && ToValue(type) <= 22;
}
constexpr bool IsPcmPlanarAudioType(AudioCodecType type)
{
    // 2, then every type whose value is 1 or 2 above a multiple of 4 from 5 on: 5, 6, 9, 10, ... 21, 22.
    const uint32_t v = ToValue(type);
    return v == 2 || (v >= 5 && v <= 22 && (v - 5) % 4 < 2);
}
constexpr bool IsPcmInterleavedAudioType(AudioCodecType type)
{
    return IsPcmAudioType(type) && !IsPcmPlanarAudioType(type);
}
constexpr bool IsCompressedAudioType(AudioCodecType type)
{
    return ToValue(type) >= 23 && ToValue(type) <= 30;
}

// The layout of a PCM type; the all-zero entry for every other value.
const PcmFormatInfo& GetPcmFormatInfo(AudioCodecType type);
// The first PCM type whose layout equals the given one in every field; 0 when none does.
AudioCodecType GetPcmCodecType(const PcmFormatInfo& info);
// The codec type of a WAVE header: interleaved LSB-first PCM of its width, MP2 or MP3; 0 for anything else.
AudioCodecType GetCodecTypeForRiff(const RIFF::AudioFileInfo& header);
// The float PCM layout in which audio of the given type is processed.
AudioCodecType SelectPcmFloatCodecType(AudioCodecType type);

namespace impl {
void init_codec_type_dictionary();
}

}  // namespace media
