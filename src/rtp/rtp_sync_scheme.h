#pragma once

#include "common/text/enum_convert.h"
#include "dsp/resample/direct_resampler.h"
#include "media/stretch/stretch_buffer_type.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace Network {

// How a stream's clock follows its peer's. Bit 3 marks the variant the stretch I/O treats specially.
enum class RtpSyncScheme : uint32_t
{
    NoSync = 0,
    Channels = 1,
    PtpOff = 2,
    PtpOn = 6,
    PtpOff_QM4XX = 10,
};

enum class RtpSyncProtocolVersion : uint32_t
{
    Legacy = 0,
    Ver1 = 1,
    MinVersion = Legacy,
    MaxVersion = Ver1,
};

// A stream's sync scheme with the resampler that follows the peer's clock.
struct RtpIoStreamSyncScheme
{
    RtpSyncScheme Scheme = RtpSyncScheme::NoSync;
    dsp::AudioResamplerType ResamplerType = dsp::AudioResamplerType::Bez6;

    bool operator==(const RtpIoStreamSyncScheme&) const = default;

    // PtpOff or PtpOn: Soxr; Channels: Channels; anything else Bypass.
    static StretchBufferType ResolveClientStretchBufferType(RtpSyncScheme scheme);
    // PtpOff, PtpOn or PtpOff_QM4XX: Soxr; anything else Bypass.
    static StretchBufferType ResolveServerStretchBufferType(RtpSyncScheme scheme);
};

// Texts as stored in settings and peer messages. To text: the empty text for a value without one. From
// text: exact and case-sensitive, 0 (NoSync, Lin, Legacy) for a text without a value. The tables exist
// before main and may be read from any thread.
const std::wstring& RtpIoStreamSyncScheme2Str(RtpSyncScheme scheme);
RtpSyncScheme Str2RtpIoStreamSyncScheme(std::wstring_view text);
const std::wstring& AudioResamplerType2Str(dsp::AudioResamplerType type);
dsp::AudioResamplerType Str2AudioResamplerType(std::wstring_view text);
const std::wstring& RtpSyncProtocolVersion2Str(RtpSyncProtocolVersion version);
RtpSyncProtocolVersion Str2RtpSyncProtocolVersion(std::wstring_view text);

}  // namespace Network
