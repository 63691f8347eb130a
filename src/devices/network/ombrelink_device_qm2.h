/*
 * Fills in what DeviceBase leaves to a model, with a fixed cycle length and empty hooks.
 */
#pragma once

#include "devices/network/ombrelink_device.h"

namespace Ombrelink {

// The QM2 series adds nothing to the base.
class IDeviceQm2
{
public:
    virtual ~IDeviceQm2() = default;
};

class DeviceQm2 : public DeviceBase, public IDeviceQm2
{
public:
    DeviceQm2(Network::INetManager& jsonNetManager, Network::INetManager& rtpNetManager)
        : DeviceBase(jsonNetManager, rtpNetManager)
    {}
    // Must run here, while the hooks of this class still exist for virtual calls.
    ~DeviceQm2() override { Deinit(); }

    DeviceType GetDeviceType() const override { return DeviceType::QM2; }
    // At 48000 Hz one cycle lasts 192 / 48000 s = 4 ms.
    std::uint32_t GetNumCycleSamples() const override { return 192; }
    operator IDeviceQm2*() override { return this; }

protected:
    void OnInit() override {}
    void OnDeinit() override {}
};

}  // namespace Ombrelink
