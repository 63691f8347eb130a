// libFuzzer target: any JSON through the common message reader with the server links' factory, which
// makes "service-setup" and hands the peer names on ("get_metrics" is built in). An object is given one of
// those names (chosen by its first byte) and an id when it lacks them. A "service-setup" must hold at most
// its limit of setups and read back equal from what it writes.
#include "common/json/json_value.h"
#include "engine/messages/service_setup_message.h"
#include "fuzz_support.h"
#include "messaging/json_msg.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string_view>

namespace {

using Network::Quillon::_quillonJsonMsgFactory;
using Network::Quillon::JsonMsgMediaServiceSetup;

// Every message the server link driver reads.
const wchar_t* const kNames[] = {L"service-setup", L"setup",       L"connect",
                                 L"login",         L"server_mode", L"get_metrics"};

std::unique_ptr<Network::JsonMsg> Read(const JSON::Value& value)
{
    return Network::JsonMsg::Create(value, &_quillonJsonMsgFactory, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    JSON::Value value;
    if (size == 0 ||
        !JSON::Value::Parse(std::string_view(reinterpret_cast<const char*>(data), size), value)) {
        return 0;
    }
    if (value.Type() == JSON::ObjectType_t::Object) {
        if (value.Find(L"msg") == nullptr) {
            value[L"msg"] = kNames[data[0] % std::size(kNames)];
        }
        if (value.Find(L"msg_id") == nullptr) {
            value[L"msg_id"] = 1;
        }
    }
    std::unique_ptr<Network::JsonMsg> msg = Read(value);
    if (msg == nullptr) {
        return 0;
    }
    (void)msg->ToString();
    if (auto* setup = dynamic_cast<JsonMsgMediaServiceSetup*>(msg.get())) {
        Check(setup->Abonents.size() <= JsonMsgMediaServiceSetup::kMaxAbonents);
        JSON::Value written;
        written.SetTypeObject();
        Check(setup->Serialize(written).IsOk());
        JSON::Value parsed;
        Check(JSON::Value::Parse(written.GetString(), parsed));
        auto again = Read(parsed);
        auto* copy = dynamic_cast<JsonMsgMediaServiceSetup*>(again.get());
        Check(copy != nullptr && copy->DeviceId == setup->DeviceId);
        Check(copy->Abonents.size() == setup->Abonents.size());
    }
    return 0;
}
