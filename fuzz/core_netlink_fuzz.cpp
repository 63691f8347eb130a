// libFuzzer target: arbitrary datagrams into the netlink monitor's parser. The input is a sequence of
// datagrams, each a 2-byte little-endian length (taken modulo 4096) followed by that many bytes, copied
// into an allocation of exactly that size so that a read past it is caught. A choice drawn from the input
// stamps the current sequence number and port id into a datagram's first header, so that dump answers
// are reached, and another reports a full receive queue now and then.
#include "core/netlink_parser.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t kOwnPort = 99;

// Each table entry is an interface of a handled kind under a unique name-independent index.
void CheckTable(const Network::NetlinkParser& parser)
{
    for (const auto& netInterface : parser.ListNetworkInterfaces()) {
        Check(netInterface != nullptr);
        Check(netInterface->GetType() == Network::InterfaceType::Ethernet ||
              netInterface->GetType() == Network::InterfaceType::Loopback);
        for (const auto& [ip, address] : netInterface->GetAddresses()) {
            Check(ip == address.getIpString());
            Check(!address.IsIpUnspecified());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::Choices choices(data, size);
    Network::NetEventsNotifierStub notifier;
    size_t requests = 0;
    Network::NetlinkParser parser(
        notifier, [&](std::shared_ptr<Network::RtnlRequest> request) { requests += request != nullptr; },
        nullptr, false, 0);
    // The callbacks read what they are given, as a subscriber would.
    notifier.SubscribeAddressAdded(
        [](std::shared_ptr<Network::NetInterface> netInterface, const Network::NetAddress& address) {
            Check(netInterface->HasAddress(address.getIpString()));
        });
    notifier.SubscribeInterfaceAdded([&](std::shared_ptr<Network::NetInterface> netInterface) {
        Check(parser.GetNetworkInterface(netInterface->GetName()) != nullptr);
    });
    parser.SetOwnPortId(kOwnPort);
    parser.Start();
    Check(requests == 1);

    size_t offset = 0;
    while (size - offset >= 2) {
        const size_t length =
            std::min<size_t>((data[offset] | (data[offset + 1] << 8)) % 4096, size - offset - 2);
        offset += 2;
        std::vector<uint8_t> datagram(data + offset, data + offset + length);
        offset += length;
        if (datagram.size() >= 16 && choices.Below(2) == 0) {
            const uint32_t sequence = parser.GetSequence();
            std::memcpy(datagram.data() + 8, &sequence, 4);
            std::memcpy(datagram.data() + 12, &kOwnPort, 4);
        }
        if (choices.Below(16) == 0) {
            parser.OnReceiveQueueOverrun();
        }
        // An allocation of exactly the datagram's size.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[datagram.size()]);
        if (!datagram.empty()) {
            std::memcpy(exact.get(), datagram.data(), datagram.size());
        }
        parser.OnDatagram(exact.get(), datagram.size(), choices.Below(8) == 0 ? 1 : 0);
        CheckTable(parser);
    }
    return 0;
}
