#pragma once

#include "messaging/json_msg.h"
#include "net/packet.h"

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace messaging_test {

// Polls the condition every millisecond until it holds (true) or the timeout passes (false).
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline std::unique_ptr<Network::Packet> PacketOf(std::string_view bytes)
{
    auto packet = std::make_unique<Network::Packet>(0);
    packet->Append(bytes.data(), bytes.size());
    return packet;
}

inline std::string BytesOf(const Network::Packet& packet)
{
    return std::string(packet.GetDataPtr() == nullptr ? "" : packet.GetDataPtr(), packet.GetDataSize());
}

// A protocol message with a required text member "name" and an optional "password".
class LoginMsg : public Network::JsonMsg
{
public:
    static constexpr std::wstring_view NameString = L"login";
    LoginMsg() : JsonMsg(NameString) {}

    ErrInfo Serialize(JSON::Value& value) const override
    {
        ErrInfo err = JsonMsg::Serialize(value);
        if (err.IsOk()) {
            value[L"name"] = name;
            if (!password.empty()) {
                value[L"password"] = password;
            }
        }
        return err;
    }
    // Reads the way protocol classes commonly do: through the throwing accessors.
    ErrInfo Deserialize(const JSON::Value& value) override
    {
        ErrInfo err = JsonMsg::Deserialize(value);
        if (err.IsOk()) {
            name = static_cast<const std::wstring&>(value[L"name"]);
            if (name == L"throw") {
                throw std::runtime_error("refused by the test");
            }
        }
        return err;
    }

    std::wstring name;
    std::wstring password;
};

// Knows "login"; counts what it was asked.
class TestFactory : public Network::IJsonMsgFactory
{
public:
    std::unique_ptr<Network::JsonMsg> CreateJsonMsg(const std::wstring& name) override
    {
        ++asked;
        if (name == L"explode") {
            throw std::runtime_error("factory failure");
        }
        return name == LoginMsg::NameString ? std::make_unique<LoginMsg>() : nullptr;
    }

    int asked = 0;
};

}  // namespace messaging_test
