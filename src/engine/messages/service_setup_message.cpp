/*
 * Turns one device's list of subscriber setups into JSON and back, and makes the message object
 * from its name. Both directions run the base class first and stop if it fails. After that,
 * trouble with the array still returns the base's successful result, so a reader sees only a
 * shorter or empty list.
 */
#include "engine/messages/service_setup_message.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "peer/peer_messages.h"

#include <exception>
#include <string>

namespace Network::Quillon {

JsonMsgFactoryQuillon _quillonJsonMsgFactory;

JsonMsgMediaServiceSetup::JsonMsgMediaServiceSetup() : JsonMsg(NameString) {}

JsonMsgMediaServiceSetup::JsonMsgMediaServiceSetup(std::vector<quillon::AbonentSetup> abonents)
    : JsonMsg(NameString), Abonents(std::move(abonents))
{}

ErrInfo JsonMsgMediaServiceSetup::Serialize(JSON::Value& value) const
{
    ErrInfo err = JsonMsg::Serialize(value);
    if (!err.IsOk()) {
        return err;
    }
    value[L"DeviceId"] = DeviceId;
    JSON::Value& abonents = value[L"Abonents"];
    // Drops whatever the caller's value already held under this key, before the array is sized
    // with objects for the loop to fill.
    abonents.Clear();
    abonents.SetTypeArray();
    abonents.SetArraySize(Abonents.size(), JSON::ObjectType_t::Object);
    for (size_t i = 0; i < Abonents.size(); ++i) {
        Abonents[i].GetToJson(abonents[static_cast<unsigned long>(i)]);
    }
    return err;
}

ErrInfo JsonMsgMediaServiceSetup::Deserialize(const JSON::Value& value)
{
    ErrInfo err = JsonMsg::Deserialize(value);
    if (!err.IsOk()) {
        return err;
    }
    DeviceId = value.TryGet<std::wstring>(L"DeviceId", {});
    // Emptied before the early return below, so a message read again without an array keeps no
    // setups from the first time.
    Abonents.clear();
    const JSON::Value* abonents = value.FindEx(L"Abonents").second;
    if (abonents == nullptr || abonents->Type() != JSON::ObjectType_t::Array) {
        return err;
    }
    const size_t n = abonents->ArraySize();
    try {
        for (size_t i = 0; i < n && i < kMaxAbonents; ++i) {
            quillon::AbonentSetup setup(::Velorum::Core::ServiceType::Undefined);
            setup.SetFromJson((*abonents)[static_cast<unsigned long>(i)]);
            // Added only once it has been read whole, so a setup that throws midway leaves nothing
            // in the list.
            Abonents.push_back(std::move(setup));
        }
    } catch (const std::exception&) {
        // A setup that cannot be read ends the list; the ones before it are still applied.
        return err;
    }
    // Reached only if no setup threw: of 300 elements the first 256 are kept and 44 are reported.
    if (n > kMaxAbonents) {
        if (auto log = Environment()->DebugLog()) {
            log->LogRecord(L"JsonMsgMediaServiceSetup: " + std::to_wstring(n - kMaxAbonents) +
                               L" subscriber setups over the limit of " + std::to_wstring(kMaxAbonents) +
                               L" ignored",
                           0);
        }
    }
    return err;
}

std::unique_ptr<JsonMsg> JsonMsgFactoryQuillon::CreateJsonMsg(const std::wstring& name)
{
    // Compared first, so this name never reaches the peer protocol's factory.
    if (name == JsonMsgMediaServiceSetup::NameString) {
        return std::make_unique<JsonMsgMediaServiceSetup>();
    }
    return Velorum::Core::_velorumCoreJsonMsgFactory.CreateJsonMsg(name);
}

}  // namespace Network::Quillon
