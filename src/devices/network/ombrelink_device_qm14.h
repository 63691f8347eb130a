#pragma once

#include "devices/network/ombrelink_device.h"

#include <cstdint>

namespace Network {
class JsonMsgBypass;
class JsonMsgSetState;
}  // namespace Network

namespace Ombrelink {

// Input selection, analog gain, sample rate and bypass of a QM14. Every operation blocks the caller: a send
// waits up to 2 s for its ack, a wait up to 2 s for the answer.
class IDeviceQm14
{
public:
    enum Input : std::uint32_t
    {
        Analog = 0,
        DigitalAes = 1,
    };
    enum Gain : std::uint32_t
    {
        Plus4dBu = 0,
        Minus10dBu = 1,
    };
    enum Bypass : std::uint32_t
    {
        BypassUnsupported = 0,  // no bypass (control protocol below 2), or nothing known yet
        BypassNotReported = 1,
        BypassOff = 2,
        BypassOn = 3,
    };

    virtual ~IDeviceQm14() = default;
    virtual bool SetSampleFreq(std::uint32_t freq) = 0;
    virtual bool GetInputSelection(Input& input, Gain& gain, std::uint32_t& inputFreq, bool wait) = 0;
    virtual bool SetInputSelection(Input input, Gain gain) = 0;
    virtual bool GetBypass(Bypass& bypass, bool wait) = 0;
    virtual bool SetBypass(bool on) = 0;
};

class DeviceQm14 : public DeviceBase, public IDeviceQm14
{
public:
    DeviceQm14(Network::INetManager& jsonNetManager, Network::INetManager& rtpNetManager);
    ~DeviceQm14() override;

    DeviceType GetDeviceType() const override { return DeviceType::QM14; }
    std::uint32_t GetNumCycleSamples() const override { return 192; }
    operator IDeviceQm14*() override { return this; }

    void OnMsgReceived(Network::IJsonUdpManager* manager, const std::shared_ptr<Network::JsonMsg>& msg,
                       const Network::SockAddr& from) override;

    bool SetSampleFreq(std::uint32_t freq) override;
    bool GetInputSelection(Input& input, Gain& gain, std::uint32_t& inputFreq, bool wait) override;
    bool SetInputSelection(Input input, Gain gain) override;
    bool GetBypass(Bypass& bypass, bool wait) override;
    bool SetBypass(bool on) override;

    ErrInfo SendMsgGetBypass(bool wait);
    ErrInfo SendMsgGetState(bool wait);
    // One input exactly, carrying the current selection and gain.
    void AddSetStateDeviceSpecificFields(Network::JsonMsgSetState& msg);

protected:
    void OnInit() override;
    void OnDeinit() override;
    void OnState(const Network::JsonMsgState& msg) override;
    void OnMsgBypass(const Network::JsonMsgBypass& msg, const Network::SockAddr& from);

private:
    void ResetState();

    // Under the reply lock.
    Input _input = Analog;
    std::uint32_t _input_freq = 48000;
    Gain _gain = Plus4dBu;
    Bypass _bypass = BypassUnsupported;
    std::uint32_t _last_bypass_id = 0;
    std::uint32_t _last_state_id = 0;
    // The sender of the message being taken; only the control connection's thread uses it.
    Network::SockAddr _current_from;
};

}  // namespace Ombrelink
