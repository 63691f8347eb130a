/*
 * Checks that the factory builds the right model for each type, and that a broadcast search lists
 * the devices which answer. The search tests run in a network namespace of their own, where
 * addresses put on the loopback interface stand for several networks and a fake listens on the
 * broadcast address of each. FindActiveDevices asks from every address, collects answers for about
 * two seconds and fills the caller's list; the tests compare that list with what the fakes
 * recorded.
 */
#include "devices/network/ombrelink_discovery.h"

#include "devices/network/ombrelink_device_qm14.h"
#include "devices/network/ombrelink_device_qm2.h"
#include "devices/network/ombrelink_device_qm28.h"
#include "fake_ombrelink.h"
#include "rtp/sync_test_support.h"
#include "support/netns_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace devices_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A fake listening on a broadcast address at the discovery port, answering from another address.
std::unique_ptr<FakeDevice> FakeOnBroadcast(const std::string& broadcast, const std::string& answerFrom,
                                            const std::string& unitId, const std::string& options = "")
{
    // The caller's options come last, after the fixed ones. The unit type is QM28 throughout,
    // which the loopback test expects in its result.
    auto fake =
        std::make_unique<FakeDevice>("--ip " + broadcast + " --control-port 15001 --answer-ip " + answerFrom +
                                     " --unit-id " + unitId + " --unit-type QM28 " + options);
    EXPECT_TRUE(fake->Ready()) << fake->Output();
    return fake;
}

// Holds a UDP port of an address as long as it lives.
struct HeldPort
{
    explicit HeldPort(const char* ip, std::uint16_t port) : fd(socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        inet_pton(AF_INET, ip, &addr.sin_addr);
        // A failed bind does not throw; the caller has to check held before relying on the port
        // being taken.
        held = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~HeldPort() { close(fd); }
    int fd;
    bool held = false;
};

}  // namespace

TEST(OmbrelinkFactory, CreatesTheModelOfEachType)
{
    Network::NetManager json{L"FactoryJson", true, false};
    Network::NetManager rtp{L"FactoryRtp", true, false};
    for (auto type : {Ombrelink::DeviceType::QM14, Ombrelink::DeviceType::QM28, Ombrelink::DeviceType::QM2}) {
        std::unique_ptr<Ombrelink::IDevice> device = Ombrelink::CreateDevice(type, json, rtp);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->GetDeviceType(), type);
    }
    // The value 3 belongs to none of the three models, and the factory answers with null instead
    // of a default model.
    EXPECT_EQ(Ombrelink::CreateDevice(static_cast<Ombrelink::DeviceType>(3), json, rtp), nullptr);
}

TEST(OmbrelinkDiscovery, FindsTheDeviceOnLoopbackThenNothing)
{
    QUILLON_IN_NETWORK_NAMESPACE();
    // The loopback interface of a new namespace starts down, so nothing could be sent before this.
    ASSERT_EQ(netns_test::Shell("ip link set lo up"), 0);
    {
        // The fake lives only in this block, so the second search below meets a silent network.
        auto fake = FakeOnBroadcast("127.255.255.255", "127.0.0.2", "QM-LO");
        // The list starts with three entries to show that the search replaces old content instead
        // of appending to it.
        std::vector<Ombrelink::DeviceInfoEx> devices(3);
        const auto start = Clock::now();
        ErrInfo err = Ombrelink::FindActiveDevices(devices);
        // The search runs its full time even though the answer comes early, as further devices
        // could still reply.
        EXPECT_GT(SecondsSince(start), 1.9);
        EXPECT_LT(SecondsSince(start), 3.5);
        EXPECT_TRUE(err.IsOk()) << Text(err.GetErrorStr());
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].unit_id, L"QM-LO");
        EXPECT_EQ(devices[0].type, Ombrelink::DeviceType::QM28);
        EXPECT_EQ(devices[0].host_addr.ToString(), L"127.0.0.1:15001");
        EXPECT_EQ(devices[0].device_addr.ToStringWithoutPort(), L"127.0.0.2");
        EXPECT_EQ(fake->Received("dev_find").size(), 1u);
    }
    // Nothing answers; the first call left no socket on port 15001 behind.
    std::vector<Ombrelink::DeviceInfoEx> devices(1);
    const auto start = Clock::now();
    ErrInfo err = Ombrelink::FindActiveDevices(devices);
    EXPECT_GT(SecondsSince(start), 1.9);
    EXPECT_TRUE(err.IsOk()) << Text(err.GetErrorStr());
    EXPECT_TRUE(devices.empty());
}

TEST(OmbrelinkDiscovery, ListsADeviceOncePerInterfaceAndKeepsTheOthersOnError)
{
    QUILLON_IN_NETWORK_NAMESPACE();
    ASSERT_EQ(netns_test::Shell("ip link set lo up && ip addr add 192.0.2.1/24 dev lo && "
                                "ip addr add 198.51.100.1/24 dev lo"),
              0);
    auto loopback = FakeOnBroadcast("127.255.255.255", "127.0.0.2", "QM-BOTH");
    // The same unit id as on loopback: results are told apart by host address, and a unit
    // reachable by two ways is listed twice.
    auto second = FakeOnBroadcast("192.0.2.255", "192.0.2.1", "QM-BOTH");
    // A device with more inputs than any list is sized for is logged and left out.
    auto tooLarge = FakeOnBroadcast("198.51.100.255", "198.51.100.1", "QM-HUGE", "--inputs 65");

    sync_test::ProcessLog log;
    std::vector<Ombrelink::DeviceInfoEx> devices;
    ErrInfo err = Ombrelink::FindActiveDevices(devices);
    EXPECT_TRUE(err.IsOk()) << Text(err.GetErrorStr());
    EXPECT_EQ(log.TakeContaining(L"Unit QM-HUGE : \"dev_info\" from 198.51.100.1:").size(), 1u);
    // Each interface asks from its own address and the discovery port.
    EXPECT_TRUE(loopback->Saw("SENDER 127.0.0.1:15001 dev_find")) << loopback->Output();
    EXPECT_TRUE(second->Saw("SENDER 192.0.2.1:15001 dev_find")) << second->Output();
    EXPECT_TRUE(tooLarge->Saw("SENDER 198.51.100.1:15001 dev_find")) << tooLarge->Output();
    ASSERT_EQ(devices.size(), 2u);
    std::vector<std::wstring> hosts;
    for (const auto& d : devices) {
        EXPECT_EQ(d.unit_id, L"QM-BOTH");
        hosts.push_back(d.host_addr.ToString());
    }
    // Sorted first, so the test does not depend on the order in which the answers came in.
    std::sort(hosts.begin(), hosts.end());
    EXPECT_EQ(hosts, (std::vector<std::wstring>{L"127.0.0.1:15001", L"192.0.2.1:15001"}));
    EXPECT_EQ(loopback->Received("dev_find").size(), 1u);
    EXPECT_EQ(second->Received("dev_find").size(), 1u);

    // The second interface cannot bind its discovery port: its error is reported, the first's device kept.
    HeldPort held("192.0.2.1", 15001);
    ASSERT_TRUE(held.held);
    devices.clear();
    err = Ombrelink::FindActiveDevices(devices);
    err.Silent();
    EXPECT_FALSE(err.IsOk());
    EXPECT_NE(Text(err.GetErrorStr()).find("192.0.2.1"), std::string::npos) << Text(err.GetErrorStr());
    // The second network dropped out with the bind error and the oversized unit is refused as
    // before, which leaves only the loopback entry.
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].host_addr.ToString(), L"127.0.0.1:15001");
}
