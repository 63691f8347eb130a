/*
 * Finds devices by broadcasting a request on each network interface and collecting the answers,
 * and creates the device object for a given model. The FindActiveDevices that takes just a list
 * starts one thread per interface. Each thread runs its own BroadcastReceiver, whose OnMsgReceived
 * fills a list under devices_mutex while the thread sleeps. Once the threads are joined, their
 * lists are put together. The threads share one net manager, which is stopped only after the last
 * of them has ended.
 */
#include "devices/network/ombrelink_discovery.h"

#include "common/debug_log.h"
#include "common/environment.h"
#include "common/text/string_format.h"
#include "common/text/text_convert.h"
#include "devices/network/ombrelink_device_qm14.h"
#include "devices/network/ombrelink_device_qm2.h"
#include "devices/network/ombrelink_device_qm28.h"
#include "devices/network/ombrelink_messages.h"
#include "net/interface_listing.h"
#include "net/net_manager.h"

#include <pthread.h>

#include <chrono>

namespace Ombrelink {

namespace {

const char* const kOmbrelinkDiscoverySource = "src/devices/network/ombrelink_discovery.cpp";

constexpr int kDiscoveryPort = 15001;
constexpr std::chrono::seconds kCollectTime{2};

}  // namespace

std::unique_ptr<IDevice> CreateDevice(DeviceType type, Network::INetManager& jsonNetManager,
                                      Network::INetManager& rtpNetManager)
{
    switch (type) {
    case DeviceType::QM14:
        return std::make_unique<DeviceQm14>(jsonNetManager, rtpNetManager);
    case DeviceType::QM28:
        return std::make_unique<DeviceQm28>(jsonNetManager, rtpNetManager);
    case DeviceType::QM2:
        return std::make_unique<DeviceQm2>(jsonNetManager, rtpNetManager);
    }
    // Reached only with a value that is no enumerator, for instance a number cast to DeviceType.
    return nullptr;
}

void BroadcastReceiver::OnMsgReceived(Network::IJsonUdpManager* manager,
                                      const std::shared_ptr<Network::JsonMsg>& msg,
                                      const Network::SockAddr& from)
{
    const auto* info = dynamic_cast<const Network::JsonMsgDevInfo*>(msg.get());
    if (info == nullptr) {
        return;
    }
    // Lists, buffers and sockets are sized from these counts later on.
    if (info->inputs > kMaxDeviceChannelPairs || info->outputs > kMaxDeviceChannelPairs) {
        Environment()->DebugLog()->LogRecord(
            wstring_format(
                L"Unit %ls : \"dev_info\" from %ls not listed: %u inputs and %u outputs, at most %u each",
                info->unitId, from.ToString(), info->inputs, info->outputs, kMaxDeviceChannelPairs),
            0);
        return;
    }
    DeviceInfoEx device;
    SetDeviceInfoFromJsonMsg(device, *info);
    // Without a manager the receiver's own host_addr stands in.
    device.host_addr = manager != nullptr ? manager->GetHostAddr() : host_addr;
    device.device_addr = from;
    std::lock_guard lock(devices_mutex);
    devices.push_back(std::move(device));
}

ErrInfo BroadcastReceiver::FindActiveDevices(std::vector<DeviceInfoEx>& found,
                                             Network::INetManager& netManager)
{
    ErrInfo err("BroadcastReceiver::FindActiveDevices", kOmbrelinkDiscoverySource, __LINE__);
    auto connect =
        Network::JsonUdpFactory::CreateJsonUdpConnect({L"BroadcastReceiver.JsonUdpConnect"}, netManager);
    if (!connect) {
        return err.StrError(L"Can not create JsonUdpConnect");
    }
    Network::JsonUdpConnectInfo info;
    info.Receiver = this;
    info.MsgFactory = Network::GetAsioDriverJsonMsgFactory();
    info.HostAddr = host_addr;
    info.Broadcast = true;
    info.MaxDatagramSize = 1472;
    info.AckTimeoutMs = 300;
    info.SendAttempts = 3;
    info.SegmentSize = 1300;
    info.PingEnabled = false;
    info.PingPeriodMs = 1000;
    ErrInfo step = connect->Init(info);
    // Each step runs only if the one before succeeded, so step holds the first error and the
    // single check below covers all three.
    if (step.IsOk()) {
        step = connect->Start();
    }
    if (step.IsOk()) {
        step = connect->SendDirect(std::make_shared<Network::JsonMsgDevFind>(), broadcast_addr);
    }
    if (!step.IsOk()) {
        connect->Stop();
        return step;
    }
    // Waits the full time, since the number of devices that will answer isn't known. With one
    // thread per interface, three interfaces still take about 2 s instead of 6.
    std::this_thread::sleep_for(kCollectTime);
    // Stopped before the copy: no answer arrives on a receiver that is going away.
    connect->Stop();
    std::lock_guard lock(devices_mutex);
    found = devices;
    return err;
}

ErrInfo FindActiveDevices(Network::INetManager& netManager, const Network::SockAddr& hostAddr,
                          const Network::SockAddr& broadcastAddr, std::vector<DeviceInfoEx>& devices)
{
    BroadcastReceiver receiver(hostAddr, broadcastAddr);
    return receiver.FindActiveDevices(devices, netManager);
}

ErrInfo FindActiveDevices(std::vector<DeviceInfoEx>& devices)
{
    ErrInfo err("FindActiveDevices", kOmbrelinkDiscoverySource, __LINE__);
    // Cleared first, so an early error leaves an empty list rather than devices from a previous
    // search.
    devices.clear();
    std::vector<os::IfAddr> interfaces;
    if (!os::EnumareteNetworkInterfaces(interfaces)) {
        return err.StrError(L"Error enumerating network interfaces (sensing Ombrelink devices)");
    }
    std::unique_ptr<Network::INetManager> netManager(
        Network::NetFactory::CreateNetManager(L"BroadcastReceiver NetManager", true, 0, false));
    if (!netManager) {
        return err.StrError(L"Can not create UdpNetMan");
    }
    // Sized once and not resized afterwards: the threads keep references to the elements, which a
    // reallocation would leave dangling.
    std::vector<NetIfaceScanner> scanners(interfaces.size());
    for (size_t i = 0; i < interfaces.size(); ++i) {
        const Network::SockAddr address(text::UTF8_UTF16(interfaces[i].address).c_str(), kDiscoveryPort);
        const Network::SockAddr mask(text::UTF8_UTF16(interfaces[i].mask).c_str(), kDiscoveryPort);
        Network::SockAddr broadcast = address;
        // Sets the host bits to one. For a last octet of 20, a mask octet of 240 gives 20 | 15 =
        // 31 and a mask octet of 0 gives 255. Bitwise operations work on each byte alone, so no
        // byte order conversion is needed.
        static_cast<sockaddr_in*>(broadcast)->sin_addr.s_addr = address.GetIPasBin() | ~mask.GetIPasBin();
        NetIfaceScanner& scanner = scanners[i];
        Network::INetManager& reactor = *netManager;
        // address and broadcast are copied because they end with this loop pass; scanner and
        // reactor are taken by reference, as the thread is joined before either goes away.
        scanner.thread = std::make_shared<std::thread>([&scanner, &reactor, address, broadcast] {
            pthread_setname_np(pthread_self(), "OmbrelinkFind");
            BroadcastReceiver receiver(address, broadcast);
            scanner.result = receiver.FindActiveDevices(scanner.devices, reactor);
        });
    }
    // After the join the results can be read without a lock, as each thread wrote only to its own
    // scanner.
    for (NetIfaceScanner& scanner : scanners) {
        scanner.thread->join();
    }
    netManager->Stop();
    for (NetIfaceScanner& scanner : scanners) {
        if (scanner.result.IsOk()) {
            devices.insert(devices.end(), scanner.devices.begin(), scanner.devices.end());
        } else {
            // The text now travels in err, which the caller gets.
            err.AddError(scanner.result.GetErrorStr());
            scanner.result.Silent();
        }
    }
    return err;
}

}  // namespace Ombrelink
