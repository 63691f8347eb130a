/*
 * Turns a device's JSON description into the DeviceInfo that the device object and its callers
 * read, without taking a lock itself.
 */
#include "devices/network/ombrelink_device_info.h"

#include "devices/network/ombrelink_messages.h"

namespace Ombrelink {

void SetDeviceInfoFromJsonMsg(DeviceInfo& info, const Network::JsonMsgDevInfo& msg)
{
    info.type = String2DeviceType(msg.unitType);
    info.unit_id = msg.unitId;
    info.hardware = msg.hardware;
    info.firmware = msg.firmware;
    info.software = msg.software;
    info.audio_protocol = msg.audioProtocol;
    info.control_protocol = msg.controlProtocol;
    info.rtp_port = static_cast<std::uint16_t>(msg.rtpPort);
    info.inputs = msg.inputs;
    info.outputs = msg.outputs;
    // Reads info.type, so it must stay after the assignment of the type from the same message.
    info.sample_freq = info.type == DeviceType::QM14 ? 0 : 48000;
}

}  // namespace Ombrelink
