// libFuzzer target: any datagram as a network audio device's control message. JsonMsg::Create with the
// device factory must answer with a message or null and never let an exception out; a device message it
// accepts must write itself, and its written form must read back into a message that writes the same.
#include "common/json/json_value.h"
#include "devices/network/ombrelink_messages.h"
#include "fuzz_support.h"
#include "messaging/json_msg.h"
#include "net/packet.h"
#include "net/sock_addr.h"

#include <cstdint>
#include <memory>
#include <string>

namespace {

std::wstring Written(const Network::JsonMsg& msg)
{
    JSON::Object value;
    const ErrInfo err = msg.Serialize(value);
    Check(err.IsOk());
    return value.GetString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Network::IJsonMsgFactory* factory = Network::GetAsioDriverJsonMsgFactory();
    Network::Packet packet(0);
    packet.Append(reinterpret_cast<const char*>(data), size);
    const Network::SockAddr from(L"127.0.0.2", 15001);
    std::unique_ptr<Network::JsonMsg> msg = Network::JsonMsg::Create(packet, factory, &from);
    if (!msg) {
        return 0;
    }
    Network::Packet out(0);
    const ErrInfo written = msg->ToPacket(out, false, 0);
    Check(written.IsOk());
    // The built-in envelope messages belong to the messaging layer's own fuzzing.
    std::unique_ptr<Network::JsonMsg> fresh = factory->CreateJsonMsg(std::wstring(msg->GetName()));
    if (!fresh) {
        return 0;
    }
    const std::wstring text = Written(*msg);
    JSON::Value value;
    Check(JSON::Value::Parse(std::wstring_view(text), value));
    std::unique_ptr<Network::JsonMsg> again = Network::JsonMsg::Create(value, factory, &from);
    Check(again != nullptr);
    Check(Written(*again) == text);
    return 0;
}
