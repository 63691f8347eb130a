#pragma once

#include "net/sock_addr.h"

#include <cstdint>
#include <string>

namespace Ombrelink {

// What a network device reports about itself. All zero with an empty unit_id by default.
struct DeviceInfo
{
    std::uint32_t type = 0;  // model code
    std::wstring unit_id;    // the device's identity and its name in the device lists
    std::uint32_t hardware = 0;
    std::uint32_t firmware = 0;
    std::uint32_t software = 0;
    std::uint32_t audio_protocol = 0;
    std::uint32_t control_protocol = 0;
    std::uint16_t rtp_port = 0;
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

}  // namespace Ombrelink
