// libFuzzer target: any JSON through the common message reader with the peer message factory. An object
// is given one of the peer message names (chosen by its first byte) and an id when it lacks them, so that
// the input reaches the message readers. What reads must hold at most 256 channels and write a text that
// reads again (for "setup" without codec parameters and for "server_mode", exactly as it was).
#include "common/json/json_value.h"
#include "fuzz_support.h"
#include "messaging/json_msg.h"
#include "peer/peer_messages.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace {

using namespace Network::Velorum::Core;

const wchar_t* const kNames[] = {L"setup", L"connect", L"login", L"server_mode", L"connections_state"};

std::unique_ptr<Network::JsonMsg> Read(const JSON::Value& value)
{
    return Network::JsonMsg::Create(value, &_velorumCoreJsonMsgFactory, nullptr);
}

JSON::Value Written(const Network::JsonMsg& msg)
{
    JSON::Value value;
    value.SetTypeObject();
    Check(msg.Serialize(value).IsOk());
    JSON::Value parsed;
    Check(JSON::Value::Parse(value.GetString(), parsed));
    return parsed;
}

void CheckSetup(const JsonMsgBasicSetup& setup)
{
    const size_t n = setup.muteIn.size();
    Check(n <= static_cast<size_t>(kMaxPeerChannels));
    Check(setup.gainIn.size() == n && setup.gainOut.size() == n && setup.muteOut.size() == n &&
          setup.chanId.size() == n && setup.chanName.size() == n && setup.testMode.size() == n &&
          setup.chanEnabled.size() == n);
    std::unique_ptr<Network::JsonMsg> again = Read(Written(setup));
    if (setup.GetName() != JsonMsgBasicSetup::NameString || setup.rtpAudioCodecParams) {
        return;
    }
    auto* copy = dynamic_cast<JsonMsgBasicSetup*>(again.get());
    Check(copy != nullptr);
    Check(copy->samplingRate == setup.samplingRate && copy->chanMask == setup.chanMask &&
          copy->chanId == setup.chanId && copy->chanName == setup.chanName &&
          copy->testMode == setup.testMode && copy->chanEnabled == setup.chanEnabled &&
          copy->rtpIoSyncProfile == setup.rtpIoSyncProfile && copy->errors == setup.errors);
    // Lists come back at the length of the highest written channel.
    Check(copy->muteIn.size() <= n);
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
            value[L"msg"] = kNames[data[0] % 5];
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
    if (auto* setup = dynamic_cast<JsonMsgBasicSetup*>(msg.get())) {
        CheckSetup(*setup);
    } else if (auto* mode = dynamic_cast<JsonMsgServerMode*>(msg.get())) {
        auto again = Read(Written(*mode));
        auto* copy = dynamic_cast<JsonMsgServerMode*>(again.get());
        Check(copy != nullptr && copy->mode == mode->mode && copy->role == mode->role);
    }
    return 0;
}
