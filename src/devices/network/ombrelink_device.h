#pragma once

#include "common/err_info.h"
#include "devices/network/ombrelink_device_info.h"
#include "devices/network/ombrelink_device_type.h"
#include "messaging/json_udp_connect.h"
#include "net/sock_addr.h"
#include "rtp/clock/sync_manager.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class IDebugLog;

namespace Network {
class INetManager;
class JsonMsg;
class JsonMsgDevInfo;
class JsonMsgState;
class JsonMsgInputs;
class JsonMsgGetTime;
}  // namespace Network

namespace Ombrelink {

class IDeviceQm14;
class IDeviceQm28;
class IDeviceQm2;

// Where the device's control port is and where the host listens for its answers. The host port must be a
// concrete one: a socket without a port does not receive.
struct DeviceInitSettings
{
    std::wstring device_address;
    std::uint16_t device_port = 15001;
    std::wstring host_address;
    std::uint16_t host_port = 0;
    // Every received message, on the control connection's thread; it must not call Init, Start, Stop or
    // Deinit of the same device, which wait for that thread.
    std::function<void(const std::shared_ptr<Network::JsonMsg>&)> message_callback;
};

// The audio exchange. Both callbacks run on the RTP reactor's thread once per received cycle.
struct DeviceStartSettings
{
    // The device's input i arrives on host_rtp_port + 2 + 2i.
    std::uint16_t host_rtp_port = 0;
    std::uint32_t buffer_cycles = 20;
    std::uint32_t delay_cycles = 10;
    // Capture planes (two per input) and playback planes (two per output), each of samples floats.
    std::function<void(const std::vector<float*>& capture, std::vector<float*>& playback,
                       std::uint32_t samples)>
        audio_callback;
    // When set, it supplies the capture plane pointers before each cycle.
    std::function<void(std::vector<float*>& capture, std::uint32_t samples)> capture_buffers_callback;
    // false: the audio callback sets the playback plane pointers each cycle.
    bool own_playback_buffers = true;
};

// One network audio device as the host drives it: Init connects the control link and learns the device,
// Start runs the RTP audio exchange, Stop and Deinit undo them.
class IDevice
{
public:
    virtual ~IDevice() = default;

    virtual ErrInfo Init(const DeviceInitSettings& settings) = 0;
    virtual void Deinit() = 0;
    virtual ErrInfo Start(const DeviceStartSettings& settings) = 0;
    virtual void Stop() = 0;
    virtual DeviceType GetDeviceType() const = 0;
    virtual DeviceConnectState GetDeviceConnectState() const = 0;
    virtual const std::wstring& GetDeviceId() const = 0;
    virtual const DeviceInfo& GetDeviceInfo() const = 0;
    virtual std::uint32_t GetNumRecordChannels() const = 0;
    virtual std::uint32_t GetNumPlaybackChannels() const = 0;
    virtual std::uint32_t GetNumCycleSamples() const = 0;
    virtual std::uint32_t GetSampleFreq() const = 0;
    // The model interfaces: null unless the device is that model.
    virtual operator IDeviceQm14*() { return nullptr; }
    virtual operator IDeviceQm28*() { return nullptr; }
    virtual operator IDeviceQm2*() { return nullptr; }
};

class RtpSession;

// The host-side end of the link to one device: the JSON-over-UDP control connection, what the device
// reported, and while started the RTP exchange, where every received cycle drives one host cycle.
//
// Stop, Deinit and destruction never wait for a cycle that is inside a client callback (the caller may
// hold a lock the callback waits for): such a cycle keeps its planes, callbacks and RTP manager until it
// returns, and the RTP manager is released afterwards on a thread of its own. After Stop returns no
// callback is entered again, but one that was already inside may still run: state the callbacks use must
// outlive it (WaitRtpReleased tells when it has returned). The RTP reactor must therefore outlive that
// release: an owner that may destroy it early hands it to SetRtpReactorKeepAlive.
//
// A model derives from it, implements the hooks and the two pure getters, and calls Deinit in its own
// destructor, so that no message reaches a half-destroyed model.
class DeviceBase : public Network::IJsonUdpReceiver, public IDevice, public Network::ISyncTarget
{
public:
    ~DeviceBase() override;
    DeviceBase(const DeviceBase&) = delete;
    DeviceBase& operator=(const DeviceBase&) = delete;

    // Control connection, on its own thread.
    void OnMsgDelivered(Network::IJsonUdpManager* manager,
                        const std::shared_ptr<Network::JsonMsg>& msg) override;
    void OnMsgReceived(Network::IJsonUdpManager* manager, const std::shared_ptr<Network::JsonMsg>& msg,
                       const Network::SockAddr& from) override;
    void OnError(Network::IJsonUdpManager* manager, ErrInfo error) override;

    ErrInfo Init(const DeviceInitSettings& settings) override;
    void Deinit() override;
    ErrInfo Start(const DeviceStartSettings& settings) override;
    void Stop() override;
    const std::wstring& GetDeviceId() const override { return _device_info.unit_id; }
    DeviceConnectState GetDeviceConnectState() const override { return _connect_state.load(); }
    const DeviceInfo& GetDeviceInfo() const override { return _device_info; }
    std::uint32_t GetNumRecordChannels() const override { return _device_info.inputs; }
    std::uint32_t GetNumPlaybackChannels() const override { return _device_info.outputs; }
    // A "state" from the device may change it at any time.
    std::uint32_t GetSampleFreq() const override
    {
        std::lock_guard lock(_reply_mutex);
        return _device_info.sample_freq;
    }

    // One audio cycle of the running exchange; nothing for a negative position or when not RtpActive.
    void OnSync(Network::ISyncSource* source, long position, int step) override;

    // Held until the RTP manager of every stopped exchange is released.
    void SetRtpReactorKeepAlive(std::shared_ptr<void> holder);
    // After Stop: waits until a cycle that was inside a callback when Stop began has returned and its RTP
    // manager is released. Only for a caller that holds no lock the callbacks take. False on time-out.
    bool WaitRtpReleased(std::chrono::milliseconds timeout);

protected:
    DeviceBase(Network::INetManager& jsonNetManager, Network::INetManager& rtpNetManager);

    virtual void OnInit() = 0;
    virtual void OnDeinit() = 0;
    virtual ErrInfo SendGetDevInfo(bool wait_ack);
    virtual void OnDevInfo(const Network::JsonMsgDevInfo& msg, const Network::SockAddr& from);
    virtual void OnState(const Network::JsonMsgState& msg);
    virtual void OnInputs(const Network::JsonMsgInputs& msg);
    virtual void OnGetTime(const Network::JsonMsgGetTime& msg);

    // Sends to the device; with wait_ack, waits up to 2 s for the connection to confirm delivery.
    ErrInfo SendMessageToDevice(const std::shared_ptr<Network::JsonMsg>& msg, bool wait_ack);
    // One datagram to the target, without ack or repeat.
    ErrInfo SendBroadcastMessage(const std::shared_ptr<Network::JsonMsg>& msg,
                                 const Network::SockAddr& target);
    // Evaluates the condition under the reply lock until it holds, at most 2 s.
    bool WaitConditionWithTimeout(const std::function<bool()>& condition);
    ErrInfo SendGetState(bool wait_ack);
    ErrInfo SendGetInputs(bool wait_ack);
    void SetConnectState(DeviceConnectState state) { _connect_state.store(state); }
    // Whether the sender's IPv4 address is the device's (the port is not compared). Answers from any other
    // address are dropped.
    bool IsFromDevice(const Network::SockAddr& from) const;

    std::shared_ptr<IDebugLog> _log;
    // Guards the device's reported data and the waits for replies; models keep their own state under it.
    mutable std::mutex _reply_mutex;
    std::condition_variable _reply_cond;
    DeviceInfo _device_info;
    std::vector<Network::SockAddr> _device_inputs;

private:
    void StopAndCleanupJsonUdp();
    void StopAndCleanupRtp();
    ErrInfo SetupRtpFromDeviceToHost(const std::vector<Network::SockAddr>& receiveAddresses);
    ErrInfo CleanupRtpFromDeviceToHost();
    bool WasDelivered(std::uint32_t msgId) const;
    // Base clean-up on destruction: no model hook, no virtual call.
    void DestroyLink();

    // The ack lock guards the ids the connection confirmed; never held with the reply lock.
    std::mutex _ack_mutex;
    std::condition_variable _ack_cond;
    std::uint32_t _last_delivered_msg_id = 0;
    // The last few confirmed ids: a confirmation that follows at once must not hide an earlier one.
    std::array<std::uint32_t, 16> _delivered_ids{};
    std::size_t _delivered_next = 0;

    Network::INetManager& _json_net_manager;
    Network::INetManager& _rtp_net_manager;
    std::shared_ptr<Network::IJsonUdpConnect> _json_udp;
    Network::SockAddr _device_addr;
    std::atomic<DeviceConnectState> _connect_state{DeviceConnectState::Disconnected};
    DeviceInitSettings _init_settings;
    DeviceStartSettings _start_settings;
    // The running exchange (its RTP manager, planes and callbacks); read by OnSync under the session lock.
    std::mutex _session_mutex;
    std::shared_ptr<RtpSession> _rtp_session;
    // The last stopped exchange whose release was left to the release thread.
    std::shared_ptr<RtpSession> _released_session;
    std::shared_ptr<void> _rtp_keep_alive;
};

}  // namespace Ombrelink
