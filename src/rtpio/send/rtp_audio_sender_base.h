#pragma once

#include "common/component_info.h"
#include "net/packet.h"
#include "rtp/metrics/rtp_audio_sender_metrics.h"
#include "rtpio/send/rtp_audio_sender.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class IDebugLog;

namespace Network {

class INetManager;
class PacketPipe;
class UdpSock;

// Whether the log stream name + suffix, or "*.Sender" + suffix, is enabled in the log.
bool IsSenderLogEnabled(IDebugLog* log, const std::wstring& name, const wchar_t* suffix);

// What every sender shares: the transport (up to two UDP sockets, or a packet pipe over TCP), the
// stamping of sequence number, timestamp and SSRC on each finished packet under one send mutex, the
// sender metrics and, under the Channels scheme, the channels renderer. Subclasses build the payloads,
// advance the timestamp counter by the frames each packet carried, and take their own mutex before the
// send mutex; their destructors call Deinit first, so that the renderer's clock stops before their state
// goes. Init, Deinit and destruction must not overlap sends.
class RtpAudioSenderBase : public IRtpAudioSender, public RtpAudioSenderMetrics
{
public:
    RtpAudioSenderBase(metrics::Registry& registry, const metrics::Labels& labels, const ComponentInfo& info,
                       INetManager& netManager);
    ~RtpAudioSenderBase() override;
    RtpAudioSenderBase(const RtpAudioSenderBase&) = delete;
    RtpAudioSenderBase& operator=(const RtpAudioSenderBase&) = delete;

    // Refuses an invalid format and, over UDP, a configuration without any destination; a socket that
    // fails to open still counts (a self-reopening one keeps trying). Restarts sequence and timestamp.
    // Under the Channels scheme the renderer is made and started last, once the transport is in place
    // (its clock sends at once); its refusal is Init's result and leaves no renderer.
    ErrInfo Init(const RtpAudioSenderInfo& info) override;
    // Drops the renderer and closes our own sockets; the pipe, the configuration and the counters stay.
    void Deinit() override;
    // An invalid buffer is ignored.
    void SendAudio(const media::AudioBuffer& buffer) override;
    void SendAudio(const std::vector<float*>& channels, const media::SampleCounter& count) override;
    // Reaches the channels renderer; nothing without one.
    void SendAudioChan(const float* samples, const media::SampleCounter& count,
                       unsigned int channel) override;
    bool CollectStatistics(std::basic_ostringstream<wchar_t>& out) override;

    const std::wstring& GetName() const { return _name; }
    const RtpAudioSenderInfo& GetInfo() const { return _info; }
    uint32_t GetSsrc() const { return _ssrc; }
    bool HasChannelsRenderer() const { return _renderer != nullptr; }
    // Whether slot 0 or 1 holds a socket.
    bool HasSocket(unsigned int slot) const { return slot < 2 && _sockets[slot] != nullptr; }

protected:
    // A packet of n bytes whose header is cleared to version 2 and carries the stream's payload type.
    virtual std::unique_ptr<Packet> _prepareZeroPacket(unsigned long n) = 0;
    virtual void _sendAudio(const media::AudioBuffer& buffer) = 0;
    virtual void _sendAudio(const std::vector<float*>& channels, const media::SampleCounter& count) = 0;
    // The renderer of the Channels scheme; null when none can be made.
    virtual std::unique_ptr<IRtpAudioChannelsRenderer> _createChannelsRenderer();

    // Stamps and sends one finished RTP packet; an empty one is ignored.
    void _sendPacket(std::unique_ptr<Packet> packet);
    // The same, with the send metrics starting at startMks (HRT_GetMicrosec) the caller already read;
    // answers the clock reading at its end (startMks for an empty packet), for the caller's next event.
    long _sendPacketAt(std::unique_ptr<Packet> packet, long startMks);
    // The same in hrt::GetClock() readings: startClock read just before, the answer read at the end. A
    // reactor socket of ours times its send from the same two readings.
    uint64_t _sendPacketAtClock(std::unique_ptr<Packet> packet, uint64_t startClock);
    // The same for a datagram in the caller's buffer (its header stamped in place), which a lone reactor
    // socket of ours sends where it stands; any other transport gets a packet copied from it.
    uint64_t _sendDatagramAtClock(uint8_t* datagram, size_t bytes, uint64_t startClock);
    // The subclasses' timestamp counter, moved under their own mutex.
    uint64_t _timestamp = 0;

    // Changes with every Init, before the new configuration can send: what a subclass derived from the
    // configuration is stale when the number differs from the one it derived it under.
    uint64_t _GetInfoGeneration() const { return _infoGeneration; }

    const std::shared_ptr<IDebugLog>& _GetLog() const { return _log; }
    bool _IsLogEnabled() const { return _logEnabled; }
    bool _IsStateLogEnabled() const { return _stateLogEnabled; }

private:
    void _Deinit();
    void _CloseSockets();
    // The socket when it is the reactor's own UDP socket, else null.
    static UdpSock* _DirectSock(IUdpSock& sock);

    const std::wstring _name;
    metrics::Registry* _registry;
    const metrics::Labels _labels;
    RtpAudioSenderInfo _info;
    uint64_t _infoGeneration = 0;
    std::shared_ptr<IDebugLog> _log;
    bool _logEnabled = false;
    bool _stateLogEnabled = false;
    uint64_t _sequence = 0;
    uint32_t _ssrc = 0;
    std::mutex _sendMutex;
    INetManager* _netManager;
    std::array<std::shared_ptr<IUdpSock>, 2> _sockets;
    // Where a slot borrows the receiver's socket: it is not ours to close, and every send names the
    // destination.
    std::array<bool, 2> _borrowed{};
    // A slot's socket as the reactor's own UDP socket, which takes the caller's clock readings; null for
    // any other kind (a self-reopening socket keeps its own send path).
    std::array<UdpSock*, 2> _direct{};
    std::array<SockAddr, 2> _sendTo;
    std::shared_ptr<PacketPipe> _pipe;
    std::unique_ptr<IRtpAudioChannelsRenderer> _renderer;
};

}  // namespace Network
