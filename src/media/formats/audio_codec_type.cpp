/*
 * Maps audio codec types to names and PCM layouts and back, and picks the codec type for a WAVE
 * header or for float processing. The lookups rest on two globals that init_module_audio_format
 * fills: the name table, reached through null-tolerant helpers, and pcm_format_data, whose index
 * is the numeric value of the type. Code that searches the layouts walks that array upwards from 1
 * and returns the index as the type, so the rows must stay in enum order.
 */
#include "media/formats/audio_codec_type.h"

#include "media/enum_table.h"
#include "media/formats/riff_audio_file_info.h"

#include <algorithm>

namespace media {

// Entry 0 stays all zero and answers for each type outside 1 to 22.
PcmFormatInfo pcm_format_data[pcmFormatCount];
cmn::EnumConvert<AudioCodecType>* AudioCodecTypeConvertor = nullptr;

namespace {

// Entries 1 to 22 of the layout table.
constexpr PcmFormatInfo pcmLayouts[pcmFormatCount] = {
    {0, 0, false, false, false},                                //
    {8, 1, false, false, false},  {8, 1, false, true, false},   //
    {16, 2, false, false, false}, {16, 2, false, false, true},  //
    {16, 2, false, true, false},  {16, 2, false, true, true},   //
    {24, 3, false, false, false}, {24, 3, false, false, true},  //
    {24, 3, false, true, false},  {24, 3, false, true, true},   //
    {32, 4, false, false, false}, {32, 4, false, false, true},  //
    {32, 4, false, true, false},  {32, 4, false, true, true},   //
    {32, 4, true, false, false},  {32, 4, true, false, true},   //
    {32, 4, true, true, false},   {32, 4, true, true, true},    //
    {64, 8, true, false, false},  {64, 8, true, false, true},   //
    {64, 8, true, true, false},   {64, 8, true, true, true},    //
};

}  // namespace

const std::wstring& AudioCodecTypeToName(AudioCodecType type)
{
    // Static because the function returns a reference, which must outlive the call.
    static const std::wstring undefined(L"Undefined");
    return impl::NameOrFallback(AudioCodecTypeConvertor, type, undefined);
}

AudioCodecType AudioCodecNameToType(const std::wstring& name)
{
    return impl::ValueOrZero(AudioCodecTypeConvertor, name);
}

const PcmFormatInfo& GetPcmFormatInfo(AudioCodecType type)
{
    const uint32_t v = ToValue(type);
    // Values past the array fall back to entry 0: MP3 is 24, not below 23, so it reads the
    // all-zero layout, while PCM16Fixed reads entry 3 with 16 bits in 2 bytes.
    return pcm_format_data[v < pcmFormatCount ? v : 0];
}

AudioCodecType GetPcmCodecType(const PcmFormatInfo& info)
{
    // Starts at 1 because entry 0 stands for no layout. No two rows of pcmLayouts are equal, so in
    // the filled array at most one type matches.
    for (uint32_t v = 1; v < pcmFormatCount; ++v) {
        if (pcm_format_data[v] == info) {
            return static_cast<AudioCodecType>(v);
        }
    }
    return AudioCodecType::Undefined;
}

AudioCodecType GetCodecTypeForRiff(const RIFF::AudioFileInfo& header)
{
    switch (header.GetAudioType()) {
    case 1: {
        const uint32_t bits = header.GetBitsPerSample();
        const bool isFloat = header.isFloatPcm();
        // Skipping planar and MSB-first rows leaves one row for each width and kind: 16 fixed bits
        // give 3, 32 float bits give 15. A width without a row, such as 12, ends in Undefined.
        for (uint32_t v = 1; v < pcmFormatCount; ++v) {
            const auto& entry = pcm_format_data[v];
            if (entry.bitsPerSample == bits && entry.isFloat == isFloat && !entry.isPlanar &&
                !entry.isMsbFirst) {
                return static_cast<AudioCodecType>(v);
            }
        }
        return AudioCodecType::Undefined;
    }
    case 2:
        return AudioCodecType::MP2;
    case 3:
        return AudioCodecType::MP3;
    default:
        return AudioCodecType::Undefined;
    }
}

AudioCodecType SelectPcmFloatCodecType(AudioCodecType type)
{
    // A 32-bit float has a 24-bit significand, so it holds integer samples of up to 24 bits
    // exactly; PCM32Fixed needs the 64-bit float. The default also takes the planar and MSB-first
    // layouts, the compressed codings and Undefined.
    switch (type) {
    case AudioCodecType::PCM8FixedU:
    case AudioCodecType::PCM16Fixed:
    case AudioCodecType::PCM24Fixed:
        return AudioCodecType::PCM32Float;
    case AudioCodecType::PCM32Float:
    case AudioCodecType::PCM64Float:
        return type;
    default:
        return AudioCodecType::PCM64Float;
    }
}

namespace impl {

void init_codec_type_dictionary()
{
    // Overwrites the pointer without freeing an earlier table, so each call needs a
    // term_module_audio_format before the next.
    AudioCodecTypeConvertor = new cmn::EnumConvert<AudioCodecType>({
        {AudioCodecType::Undefined, L"Undefined"},
        {AudioCodecType::PCM8FixedU, L"PCM8FixedU"},
        {AudioCodecType::PCM8FixedUP, L"PCM8FixedUP"},
        {AudioCodecType::PCM16Fixed, L"PCM16Fixed"},
        {AudioCodecType::PCM16FixedM, L"PCM16FixedM"},
        {AudioCodecType::PCM16FixedP, L"PCM16FixedP"},
        {AudioCodecType::PCM16FixedPM, L"PCM16FixedPM"},
        {AudioCodecType::PCM24Fixed, L"PCM24Fixed"},
        {AudioCodecType::PCM24FixedM, L"PCM24FixedM"},
        {AudioCodecType::PCM24FixedP, L"PCM24FixedP"},
        {AudioCodecType::PCM24FixedPM, L"PCM24FixedPM"},
        {AudioCodecType::PCM32Fixed, L"PCM32Fixed"},
        {AudioCodecType::PCM32FixedM, L"PCM32FixedM"},
        {AudioCodecType::PCM32FixedP, L"PCM32FixedP"},
        {AudioCodecType::PCM32FixedPM, L"PCM32FixedPM"},
        {AudioCodecType::PCM32Float, L"PCM32Float"},
        {AudioCodecType::PCM32FloatM, L"PCM32FloatM"},
        {AudioCodecType::PCM32FloatP, L"PCM32FloatP"},
        {AudioCodecType::PCM32FloatPM, L"PCM32FloatPM"},
        {AudioCodecType::PCM64Float, L"PCM64Float"},
        {AudioCodecType::PCM64FloatM, L"PCM64FloatM"},
        {AudioCodecType::PCM64FloatP, L"PCM64FloatP"},
        {AudioCodecType::PCM64FloatPM, L"PCM64FloatPM"},
        {AudioCodecType::MP2, L"MP2"},
        {AudioCodecType::MP3, L"MP3"},
        {AudioCodecType::AAC, L"AAC"},
        {AudioCodecType::AC3, L"AC3"},
        {AudioCodecType::OPUS, L"OPUS"},
        {AudioCodecType::CompressedPCM, L"CompressedPCM"},
        {AudioCodecType::G726, L"G726"},
        {AudioCodecType::AC_OTHER, L"AC_OTHER"},
    });
}

void init_module_audio_format()
{
    init_codec_type_dictionary();
    // The row position becomes the type value, so a new PCM type needs its row at the same place
    // as its enum value.
    std::copy(std::begin(pcmLayouts), std::end(pcmLayouts), std::begin(pcm_format_data));
}

void term_module_audio_format()
{
    // Only the name table goes; pcm_format_data keeps its contents, so layout lookups still answer
    // after termination.
    DeleteTable(AudioCodecTypeConvertor);
}

}  // namespace impl
}  // namespace media
