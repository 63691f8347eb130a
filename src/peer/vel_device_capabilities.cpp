/*
 * Writes and reads the capabilities a client announces, where an absent member means that nothing
 * was said, which is different from false.
 */
#include "peer/vel_device_capabilities.h"

#include "peer/json_member.h"

namespace Velorum::Core {

namespace {

bool IsBooleanOrNumber(const JSON::Value& value)
{
    switch (value.Type()) {
    case JSON::ObjectType_t::Literal:
        // The type alone is not enough, since JSON's null is a literal too and must not count as a
        // boolean.
        return value.Literal() == JSON::LiteralValue_t::True ||
               value.Literal() == JSON::LiteralValue_t::False;
    case JSON::ObjectType_t::Integer:
    case JSON::ObjectType_t::Double:
        return true;
    default:
        return false;
    }
}

}  // namespace

void VelDeviceCapabilities::GetToJson(JSON::Value& out) const
{
    if (RtpOverTcp) {
        out[L"rtp-over-tcp"] = *RtpOverTcp;
    }
    if (ServiceTypeOpt) {
        out[L"service-type"] = ServiceTypeToStr(*ServiceTypeOpt);
    }
}

bool VelDeviceCapabilities::SetFromJson(const JSON::Value& in)
{
    const JSON::Value* rtpOverTcp = in.FindEx(L"rtp-over-tcp").second;
    if (rtpOverTcp != nullptr && IsBooleanOrNumber(*rtpOverTcp)) {
        RtpOverTcp = static_cast<bool>(*rtpOverTcp);
    } else {
        // Forgets an earlier value, whereas the service type below keeps its own when the text is
        // missing.
        RtpOverTcp.reset();
    }
    if (const auto text = ReadOptionalText(in, L"service-type")) {
        ServiceTypeOpt = StrToServiceType(*text);
    }
    return true;
}

}  // namespace Velorum::Core
