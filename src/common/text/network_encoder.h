#pragma once

#include "common/err_info.h"

#include <string>
#include <string_view>

namespace Network {

// Turns the bytes of one received message into the text to parse (implemented by the messaging layer).
class INetworkEncoder
{
public:
    virtual ~INetworkEncoder() = default;
    // On success output holds the text to parse; on failure the message is skipped.
    virtual ErrInfo Transform(std::string_view input, std::string& output) = 0;
};

}  // namespace Network
