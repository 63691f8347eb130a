#pragma once

#include "common/err_info.h"
#include "config/driver_info.h"
#include "config/driver_validation.h"
#include "engine/audio_driver.h"
#include "engine/driver_factory.h"
#include "media/formats/audio_codec_type.h"
#include "net/host_lookup.h"

#include <atomic>
#include <memory>
#include <set>
#include <sstream>

namespace Network {
class INetManager;
class IRtpIo;
struct RtpIoInfo;
}  // namespace Network

namespace quillon {

// The codec types an RTP proxy stream may carry.
extern const std::set<media::AudioCodecType> _supportedRtpProxyCodecs;

// The driver of one remote RTP peer (service type 3): what the peer sends to the listen addresses is the
// driver's audio as a link's source, and what the mixer puts into it goes to the peer's remote addresses.
// All packet work is done by the RTP transceiver the driver owns; the driver moves one block per cycle
// between it and the mixer and turns changes of the incoming stream's state into brain event 8.
class RtpProxyDriver : public AudioDriver<RtpProxyDriverInfo>
{
public:
    // Makes its own stretch transceiver on the reactor.
    RtpProxyDriver(Core::IServiceBrain& brain, Network::INetManager& netManager);
    // Uses the given RTP I/O (none leaves the driver unable to start).
    RtpProxyDriver(Core::IServiceBrain& brain, std::shared_ptr<Network::IRtpIo> rtpIo);
    ~RtpProxyDriver() override;

    // Checks stored settings and repairs what can be repaired. The repaired copy owns its codec
    // parameters: the caller's settings are never changed.
    static DriverValidationInfo<RtpProxyDriverInfo> Validate(const RtpProxyDriverInfo& info,
                                                             const DriverCheckOptions& options = {});
    // The endpoint and frame-length checks Init makes; a port outside 1..65535 counts as not set.
    ErrInfo ValidateRtpSettings(const RtpProxyDriverInfo& info) const;
    // The RTP I/O configuration the settings give.
    static Network::RtpIoInfo MakeRtpIoInfo(const RtpProxyDriverInfo& info);

    // No audio while the driver or its RTP I/O is stopped.
    const media::AudioBufferPtr* PullAudioBlock() override;
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType type,
                                             media::MediaStreamID stream) override;
    ErrInfo Init(const DriverInfoVar& info) override;
    void DeInit() override;
    ErrInfo Start() override;
    ErrInfo Stop() override;
    Velorum::Core::ServiceType GetServiceType() const override;
    ErrInfo GetAudio(const media::AudioBufferPtr& block) override;
    ErrInfo PutAudio(const media::AudioBufferPtr& block) override;
    ErrInfo PutAudio(const void* samples, const media::SampleCounter& frames) override;
    void OnSyncError() override {}
    void CollectStatistics(std::wostringstream& out) override;

    // True once the RTP I/O runs: at Start, or once the host names of the settings are looked up.
    bool IsStarted() const { return _started.load(std::memory_order_acquire); }

protected:
    // Blocks carry the driver's own id, whatever stream was selected.
    const media::MediaStreamID& BlockStream() override { return _ownStream; }

private:
    // A lookup of the settings' host names under way, shared with its callback.
    struct Opening;

    bool _IsRtpIoStarted() const;
    // Sets the RTP I/O up on settings whose addresses need no name server.
    ErrInfo _Open(const RtpProxyDriverInfo& info);
    // The lookup's end, under the opening's lock: the sockets, then the start Start asked for.
    void _Opened(const Network::HostLookupTable& hosts);
    ErrInfo _StartRtpIo();
    // A lookup under way no longer opens anything for this driver.
    void _AbandonOpening();

    std::shared_ptr<Network::IRtpIo> _rtpIo;
    std::shared_ptr<Opening> _opening;
    // Under the opening's lock while a lookup may run: the RTP I/O is set up, and Start was called.
    bool _open = false;
    bool _startWanted = false;
    std::atomic<bool> _started{false};
    // The audio format PutAudio(samples, frames) wraps caller memory in; made by Init.
    media::AudioBuffer::FormatPtr _putFormat;
    media::MediaStreamID _ownStream;
};

// The factory row of the RTP proxy driver; none without a socket reactor.
std::shared_ptr<IAudioDriver> CreateRtpProxyDriver(const DriverFactoryArgs& args);
// Adds that row to the process's table of driver kinds and the settings check to the validators.
void RegisterRtpProxyDriverKind();

}  // namespace quillon
