#pragma once

#include "common/err_info.h"
#include "devices/network/ombrelink_device.h"
#include "devices/network/ombrelink_device_info.h"
#include "devices/network/ombrelink_device_type.h"
#include "messaging/json_udp_connect.h"
#include "net/sock_addr.h"

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Network {
class INetManager;
}

namespace Ombrelink {

// The model object of a device type; null for a value outside the table.
std::unique_ptr<IDevice> CreateDevice(DeviceType type, Network::INetManager& jsonNetManager,
                                      Network::INetManager& rtpNetManager);

// Discovery on one interface: "dev_find" to the interface's broadcast address, then 2 s of "dev_info"
// answers, from any address or port.
class BroadcastReceiver : public Network::IJsonUdpReceiver
{
public:
    BroadcastReceiver(const Network::SockAddr& hostAddr, const Network::SockAddr& broadcastAddr)
        : host_addr(hostAddr), broadcast_addr(broadcastAddr)
    {}

    void OnMsgDelivered(Network::IJsonUdpManager*, const std::shared_ptr<Network::JsonMsg>&) override {}
    void OnMsgReceived(Network::IJsonUdpManager* manager, const std::shared_ptr<Network::JsonMsg>& msg,
                       const Network::SockAddr& from) override;
    void OnError(Network::IJsonUdpManager*, ErrInfo error) override { error.Silent(); }

    ErrInfo FindActiveDevices(std::vector<DeviceInfoEx>& devices, Network::INetManager& netManager);

    Network::SockAddr host_addr;
    Network::SockAddr broadcast_addr;
    std::vector<DeviceInfoEx> devices;  // under devices_mutex
    std::mutex devices_mutex;
};

// The work item of one interface.
struct NetIfaceScanner
{
    ErrInfo result;
    std::vector<DeviceInfoEx> devices;
    std::shared_ptr<std::thread> thread;
};

// Every device that answers on any IPv4 interface within 2 s; answers are not merged. The vector holds the
// devices of every interface that worked also when the result carries another interface's error.
ErrInfo FindActiveDevices(std::vector<DeviceInfoEx>& devices);
// One interface, on the caller's thread.
ErrInfo FindActiveDevices(Network::INetManager& netManager, const Network::SockAddr& hostAddr,
                          const Network::SockAddr& broadcastAddr, std::vector<DeviceInfoEx>& devices);

}  // namespace Ombrelink
