#pragma once

#include "common/err_info.h"
#include "config/driver_info.h"
#include "config/driver_state.h"
#include "config/driver_validation.h"
#include "engine/audio_driver.h"
#include "engine/driver_factory.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>

namespace Network {
class INetManager;
class IRtpIo;
}  // namespace Network

namespace quillon {

class VelorumDriverImpl;

// The server link driver (service type 7): keeps the service's JSON links to the redundant servers A and
// B, logs in, follows the active server, stores the RTP settings the active server sends in the driver
// state and hands subscriber setups to the paired service driver. Its audio is the RTP stream with the
// active server, over UDP or as binary frames inside the links. Made, initialised, started, stopped and
// destroyed on the brain thread; all of its state work runs there too, the audio operations on the
// audio cycle.
class VelorumDriver : public AudioDriver<VelorumDriverInfo>
{
public:
    VelorumDriver(Core::IServiceBrain& brain, Network::INetManager& netManager);
    // Runs its stream on the transceivers the maker gives.
    VelorumDriver(Core::IServiceBrain& brain, Network::INetManager& netManager,
                  std::function<std::shared_ptr<Network::IRtpIo>()> makeRtpIo);
    ~VelorumDriver() override;

    // The kind's check: unusable when an address it binds or connects to ("ServerConnectionInfo"'s own
    // and server addresses) could never be one. An empty address is a link or input left out.
    static DriverValidationInfo<VelorumDriverInfo> Validate(const VelorumDriverInfo& info,
                                                            const DriverCheckOptions& options = {});

    // A block of the driver's format and frame length (stamped with the driver id by GetMediaData); the
    // block is handed out again once every holder has let it go. No audio without a valid "Format".
    const media::AudioBufferPtr* PullAudioBlock() override;
    ErrInfo Init(const DriverInfoVar& info) override;
    void DeInit() override;
    ErrInfo Start() override;
    ErrInfo Stop() override;
    // Fills the block from the stream; without a running stream the block stays as it is.
    ErrInfo GetAudio(const media::AudioBufferPtr& block) override;
    ErrInfo PutAudio(const media::AudioBufferPtr& block) override;
    ErrInfo PutAudio(const void* samples, const media::SampleCounter& frames) override;
    void OnSyncError() override {}
    void CollectStatistics(std::wostringstream& out) override;

    // Brain thread: a copy of the state the driver holds, or a fresh one.
    std::shared_ptr<DriverStateValue> GetVelorumStatePtr() const;
    // How often the stream was configured anew or stopped, and whether it runs now.
    uint64_t GetRtpReconfigurationCount() const;
    bool IsRtpRunning() const;

protected:
    const media::MediaStreamID& BlockStream() override { return _ownStream; }

private:
    std::shared_ptr<VelorumDriverImpl> _impl;
    media::MediaStreamID _ownStream;
    // Made by Init: the format raw samples are wrapped in and the format of the block GetMediaData hands
    // out, which comes back once released, so that a steady pull allocates nothing.
    media::AudioBuffer::FormatPtr _format;
    media::AudioBufferPtr _block;
};

// The factory row of the server link driver; none without a socket reactor.
std::shared_ptr<IAudioDriver> CreateVelorumDriver(const DriverFactoryArgs& args);
// Adds that row to the process's table of driver kinds.
void RegisterVelorumDriverKind();

}  // namespace quillon
