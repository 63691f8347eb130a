/*
 * Converts streaming protocols to and from their texts through one shared table, which lives in a
 * function so that its construction does not depend on the initialisation order of other sources.
 */
#include "peer/streaming_protocol.h"

#include "peer/enum_text.h"

namespace Velorum::Core {

namespace {

// Built on first use, so that a caller during static initialisation finds it too.
const cmn::EnumConvert<StreamingProtocol>& StreamingProtocolTable()
{
    static const cmn::EnumConvert<StreamingProtocol> table({
        {StreamingProtocol::RtpOverUdp, L"RtpOverUdp"},
        {StreamingProtocol::RtpOverTcp, L"RtpOverTcp"},
    });
    return table;
}

}  // namespace

// Bound only when this source's statics are initialised. The functions below call
// StreamingProtocolTable directly, so they also work before that.
const cmn::EnumConvert<StreamingProtocol>& STREAM_PROTO_CONV = StreamingProtocolTable();

const std::wstring& StreamingProtocolToStr(StreamingProtocol protocol)
{
    return StreamingProtocolTable().ToStr(protocol);
}

StreamingProtocol StrToStreamingProtocol(std::wstring_view text)
{
    return StreamingProtocolTable().FromStr(text);
}

std::optional<StreamingProtocol> StrToStreamingProtocolOpt(std::wstring_view text)
{
    return FindEnumByText(StreamingProtocolTable(), text);
}

std::optional<StreamingProtocol> StrOptToStreamingProtocolOpt(const std::optional<std::wstring>& text)
{
    return FindEnumByText(StreamingProtocolTable(), text);
}

}  // namespace Velorum::Core
