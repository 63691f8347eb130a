#pragma once

#include "common/err_info.h"
#include "common/json/json_value.h"
#include "config/abonent_setup.h"
#include "messaging/json_msg.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Network::Quillon {

// "service-setup": the subscriber services a server wants the driver DeviceId to run. Reading never
// fails on its own keys: a bad "DeviceId" reads as empty, and "Abonents" is cut at the first element
// that cannot be read.
class JsonMsgMediaServiceSetup : public JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"service-setup";
    // A peer cannot make a message hold more setups than this; the rest are dropped with a log record.
    static constexpr size_t kMaxAbonents = 256;

    JsonMsgMediaServiceSetup();
    explicit JsonMsgMediaServiceSetup(std::vector<quillon::AbonentSetup> abonents);

    ErrInfo Serialize(JSON::Value& value) const override;
    ErrInfo Deserialize(const JSON::Value& value) override;

    std::wstring DeviceId;
    std::vector<quillon::AbonentSetup> Abonents;
};

// Makes "service-setup" and hands every other name to the peer protocol's factory. Stateless: any
// thread.
class JsonMsgFactoryQuillon : public IJsonMsgFactory
{
public:
    std::unique_ptr<JsonMsg> CreateJsonMsg(const std::wstring& name) override;
};

// The process's one factory of the server links' messages.
extern JsonMsgFactoryQuillon _quillonJsonMsgFactory;

}  // namespace Network::Quillon
