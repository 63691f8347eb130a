// src/core/network_state.cpp
#include "core/network_state.h"

#include "common/text/text_convert.h"

namespace Core {

// Writes the interface records as a JSON array and reads them back. Map keys are not written;
// reading derives them from each record's name, so a later duplicate replaces an earlier one.
// Existing entries are not cleared first.
void NetworkState::GetToJson(JSON::Value& out) const
{
    out.SetTypeArray();
    out.SetArraySize(size());
    unsigned long i = 0;
    for (const auto& [name, netInterface] : *this) {
        netInterface.GetToJson(out[i++]);
    }
}

bool NetworkState::SetFromJson(const JSON::Value& in)
{
    if (in.Type() != JSON::ObjectType_t::Array) {
        return true;
    }
    const size_t count = in.ArraySize();
    for (size_t i = 0; i < count; ++i) {
        Network::NetInterface netInterface;
        // A record that throws is skipped like one that returns false, so the others still load.
        try {
            if (!netInterface.SetFromJson(in[static_cast<unsigned long>(i)])) {
                continue;
            }
        } catch (const std::exception&) {
            continue;
        }
        (*this)[text::UTF8_UTF16(netInterface.GetName())] = std::move(netInterface);
    }
    return true;
}

}  // namespace Core
