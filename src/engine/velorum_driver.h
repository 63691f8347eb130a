#pragma once

#include "common/err_info.h"
#include "config/driver_info.h"
#include "config/driver_state.h"
#include "engine/audio_driver.h"
#include "engine/driver_factory.h"

#include <memory>
#include <sstream>

namespace Network {
class INetManager;
}

namespace quillon {

class VelorumDriverImpl;

// The server link driver (service type 7): keeps the service's JSON links to the redundant servers A and
// B, logs in, follows the active server, stores the RTP settings the active server sends in the driver
// state and hands subscriber setups to the paired service driver. Made, initialised, started, stopped
// and destroyed on the brain thread; all of its state work runs there too.
class VelorumDriver : public AudioDriver<VelorumDriverInfo>
{
public:
    VelorumDriver(Core::IServiceBrain& brain, Network::INetManager& netManager);
    ~VelorumDriver() override;

    ErrInfo Init(const DriverInfoVar& info) override;
    void DeInit() override;
    ErrInfo Start() override;
    ErrInfo Stop() override;
    // The RTP stream is not carried yet: the driver gives silence and takes audio without using it.
    ErrInfo GetAudio(media::AudioBufferPtr block) override;
    ErrInfo PutAudio(media::AudioBufferPtr block) override;
    ErrInfo PutAudio(const void* samples, const media::SampleCounter& frames) override;
    void OnSyncError() override {}
    void CollectStatistics(std::wostringstream& out) override;

    // Brain thread: a copy of the state the driver holds, or a fresh one.
    std::shared_ptr<DriverStateValue> GetVelorumStatePtr() const;

private:
    std::shared_ptr<VelorumDriverImpl> _impl;
};

// The factory row of the server link driver; none without a socket reactor.
std::shared_ptr<IAudioDriver> CreateVelorumDriver(const DriverFactoryArgs& args);
// Adds that row to the process's table of driver kinds.
void RegisterVelorumDriverKind();

}  // namespace quillon
