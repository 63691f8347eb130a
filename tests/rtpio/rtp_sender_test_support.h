// Helpers of the sender tests.
#pragma once

#include "net/packet.h"
#include "net/packet_pipe.h"

#include <memory>
#include <utility>
#include <vector>

namespace send_test {

// Takes every packet a pipe hands over.
struct PipeCapture final : Network::IPacketPipeReceiver
{
    void OnDataReceived(std::unique_ptr<Network::Packet>& packet) override
    {
        packets.push_back(std::move(packet));
    }
    std::vector<std::unique_ptr<Network::Packet>> packets;
};

}  // namespace send_test
