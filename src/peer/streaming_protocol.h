#pragma once

#include "common/text/enum_convert.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Velorum::Core {

// How a stream's RTP travels between the service and a server.
enum class StreamingProtocol : uint32_t
{
    RtpOverUdp = 0,
    RtpOverTcp = 1,  // inside the JSON/TCP link
};

extern const cmn::EnumConvert<StreamingProtocol>& STREAM_PROTO_CONV;

// The empty text for a value without one.
const std::wstring& StreamingProtocolToStr(StreamingProtocol protocol);
// RtpOverUdp for a text that names no protocol.
StreamingProtocol StrToStreamingProtocol(std::wstring_view text);
std::optional<StreamingProtocol> StrToStreamingProtocolOpt(std::wstring_view text);
std::optional<StreamingProtocol> StrOptToStreamingProtocolOpt(const std::optional<std::wstring>& text);

}  // namespace Velorum::Core
