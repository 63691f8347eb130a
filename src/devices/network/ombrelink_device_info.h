#pragma once

#include "devices/network/ombrelink_device_type.h"
#include "net/sock_addr.h"

#include <cstdint>
#include <string>

namespace Network {
class JsonMsgDevInfo;
}

namespace Ombrelink {

// The most inputs or outputs a device may report: buffers, sockets and lists are sized from the counts.
inline constexpr std::uint32_t kMaxDeviceChannelPairs = 64;

// What a network device reports about itself. All zero with an empty unit_id by default.
struct DeviceInfo
{
    DeviceType type = DeviceType::QM14;
    std::wstring unit_id;  // the device's identity and its name in the device lists
    std::uint32_t hardware = 0;
    std::uint32_t firmware = 0;
    std::uint32_t software = 0;
    std::uint32_t audio_protocol = 0;
    std::uint32_t control_protocol = 0;
    std::uint16_t rtp_port = 0;     // where the device receives host audio; output i on rtp_port + 2i
    std::uint32_t inputs = 0;       // record channels
    std::uint32_t outputs = 0;      // playback channels
    std::uint32_t sample_freq = 0;  // Hz; 0 = not reported yet
};

// One device found by discovery.
struct DeviceInfoEx : DeviceInfo
{
    Network::SockAddr host_addr;    // host interface on which the answer arrived
    Network::SockAddr device_addr;  // where the device answered from
};

// Every field from the message; the rate is 48000 Hz, except for a QM14, which reports it in "state" (0).
// The type comes from the "unit_type" text (an unknown text reads as QM14), the RTP port is cut to 16 bits.
void SetDeviceInfoFromJsonMsg(DeviceInfo& info, const Network::JsonMsgDevInfo& msg);

}  // namespace Ombrelink
