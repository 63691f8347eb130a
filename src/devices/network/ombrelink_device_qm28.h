#pragma once

#include "devices/network/ombrelink_device.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Network {
class JsonMsgFmFreq;
class JsonMsgFmQuality;
class JsonMsgRdsData;
}  // namespace Network

namespace Ombrelink {

// One tuner's reception quality.
struct Qm28TunerQualityValues
{
    std::int32_t rssi = 0;
    std::int32_t snr = 0;
    std::int32_t multipath = 0;
    std::int32_t pilot = 0;
    std::int32_t valid = 0;
};

// One tuner's RDS texts.
struct Qm28TunerRdsData
{
    std::wstring psrv;
    std::wstring text;
    std::wstring time;
};

// The FM tuners of a QM28, one per input. Every operation blocks the caller: a send waits up to 2 s for
// its ack, a wait up to 2 s for the answer.
class IDeviceQm28
{
public:
    virtual ~IDeviceQm28() = default;
    virtual bool GetUnitRadioFreqs(std::vector<std::uint32_t>& freqs, bool wait) = 0;
    // Sends the first GetNumRecordChannels() values; false when freqs holds fewer.
    virtual bool SetUnitRadioFreqs(const std::vector<std::uint32_t>& freqs) = 0;
    virtual bool GetUnitRadioQuality(std::vector<Qm28TunerQualityValues>& quality, bool wait) = 0;
    virtual bool GetUnitRdsData(std::vector<Qm28TunerRdsData>& rds, bool wait) = 0;
};

class DeviceQm28 : public DeviceBase, public IDeviceQm28
{
public:
    DeviceQm28(Network::INetManager& jsonNetManager, Network::INetManager& rtpNetManager);
    ~DeviceQm28() override;

    DeviceType GetDeviceType() const override { return DeviceType::QM28; }
    std::uint32_t GetNumCycleSamples() const override { return 192; }
    operator IDeviceQm28*() override { return this; }

    void OnMsgReceived(Network::IJsonUdpManager* manager, const std::shared_ptr<Network::JsonMsg>& msg,
                       const Network::SockAddr& from) override;

    bool GetUnitRadioFreqs(std::vector<std::uint32_t>& freqs, bool wait) override;
    bool SetUnitRadioFreqs(const std::vector<std::uint32_t>& freqs) override;
    bool GetUnitRadioQuality(std::vector<Qm28TunerQualityValues>& quality, bool wait) override;
    bool GetUnitRdsData(std::vector<Qm28TunerRdsData>& rds, bool wait) override;

    ErrInfo SendMsgGetFmFreq(bool wait);
    ErrInfo SendMsgGetFmQuality(bool wait);
    ErrInfo SendMsgGetRdsData(bool wait);

protected:
    void OnInit() override;
    void OnDeinit() override;
    void OnFmFreq(const Network::JsonMsgFmFreq& msg, const Network::SockAddr& from);
    void OnFmQuality(const Network::JsonMsgFmQuality& msg, const Network::SockAddr& from);
    void OnFmRdsData(const Network::JsonMsgRdsData& msg, const Network::SockAddr& from);
    // Under the reply lock.
    void Cleanup();

private:
    // Under the reply lock.
    std::vector<std::uint32_t> _freqs;
    std::vector<Qm28TunerQualityValues> _quality;
    std::vector<Qm28TunerRdsData> _rds;
    std::uint32_t _last_freq_id = 0;
    std::uint32_t _last_quality_id = 0;
    std::uint32_t _last_rds_id = 0;
};

}  // namespace Ombrelink
