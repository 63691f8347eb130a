// libFuzzer target: any JSON as the codec parameters of Opus, compressed-PCM and G.726 audio formats,
// through the format's reader, the parameters' checks, descriptions, clones and writer. Only the
// documented reading errors may be thrown; what the writer gives must read again without one.
#include "common/json/json_value.h"
#include "media/codec/audio_format_opus.h"
#include "media/formats/audio_format.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace {

using media::AudioCodecType;
using media::AudioFormat;

// The reading errors of the parameter readers: JSON access errors and the Opus bit rate's text errors.
bool Read(AudioFormat& format, const JSON::Value& value)
{
    try {
        format.SetFromJson(value);
        return true;
    } catch (const JSON::Exception&) {
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return false;
}

void Exercise(const JSON::Value& value)
{
    AudioFormat format;
    if (!Read(format, value)) {
        return;
    }
    (void)format.GetCodecDecriptionString();
    const auto& params = format.GetCodecSpecificParameters();
    if (params) {
        (void)params->IsValid(format);
        (void)params->GetCodecParamsDecriptionString();
        if (auto* opus = static_cast<media::OpusAudioCodecParameters*>(*params)) {
            for (unsigned int channels : {0u, 1u, 3u, 8u, 254u, 255u, 0xFFFFFFFFu}) {
                (void)opus->Validate(channels);
            }
            (void)opus->GetFrameSizeMks();
        }
        if (!params->Clone()->IsEqualTo(*params) || !(*format.Clone() == format)) {
            std::abort();
        }
    }

    JSON::Value written;
    format.GetToJson(written);
    JSON::Value reparsed;
    if (!JSON::Value::Parse(written.GetString(), reparsed)) {
        std::abort();
    }
    AudioFormat again;
    if (!Read(again, reparsed) || !Read(again, written)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    JSON::Value parsed;
    if (!JSON::Value::Parse(std::string_view(reinterpret_cast<const char*>(data), size), parsed)) {
        return 0;
    }
    static const unsigned int rates[] = {8000, 16000, 44100, 48000};
    static const unsigned int channels[] = {1, 2, 6, 255};
    const uint8_t pick = size > 0 ? data[size - 1] : 0;
    for (AudioCodecType type : {AudioCodecType::OPUS, AudioCodecType::CompressedPCM, AudioCodecType::G726}) {
        // The input as the parameters of a format that the selector byte describes.
        JSON::Value format;
        format[L"CodecType"] = media::AudioCodecTypeToName(type);
        format[L"SampleFreq"] = rates[pick & 3];
        format[L"NumChans"] = channels[(pick >> 2) & 3];
        format[L"CodecPars"] = parsed;
        Exercise(format);

        // The input as a whole format of this codec type.
        if (parsed.Type() == JSON::ObjectType_t::Object) {
            JSON::Value whole = parsed;
            whole[L"CodecType"] = media::AudioCodecTypeToName(type);
            Exercise(whole);
        }
    }
    return 0;
}
