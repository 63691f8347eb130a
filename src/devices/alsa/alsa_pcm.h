#pragma once

#include "common/err_info.h"
#include "devices/alsa/alsa_api.h"
#include "media/formats/audio_codec_type.h"

#include <cstdint>
#include <string>

namespace media {

// The parameters and the handle of one ALSA PCM. Rate, buffer and period hold the request on entry to
// InitPcm and what the device granted on return.
struct PcmContext
{
    std::int32_t stream = alsa::kStreamPlayback;
    std::int32_t format = alsa::kFormatFloatLe;
    std::uint32_t channels = 1;
    unsigned long bufferSize = 0;  // frames
    unsigned long periodSize = 0;  // frames
    std::uint32_t rate = 0;
    std::int32_t mode = alsa::kModeNonBlock;
    snd_pcm_t* handle = nullptr;
};

// The ALSA sample format of a codec type; -1 for every type ALSA is not opened with (MSB-first and
// non-PCM types). Planar types give the format of their interleaved twin.
std::int32_t GetAlsaPcmFormatFromAudioSampleType(AudioCodecType type);

// Opens and configures the PCM for interleaved access and writes one record of what was asked and
// granted. On a failure after the open the handle stays in the context for the caller to close.
ErrInfo InitPcm(const std::string& name, PcmContext& context);
// Drops and closes the PCM; a context without a handle is OK at once. On failure the handle is kept.
ErrInfo DeinitPcm(PcmContext& context);

}  // namespace media
