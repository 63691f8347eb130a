#pragma once

#include "common/component_info.h"
#include "common/err_info.h"
#include "media/buffers/audio_buffer.h"
#include "media/codec/audio_decoder_sync.h"
#include "media/stretch/stretch_buffer.h"
#include "net/iudp_sock.h"
#include "net/packet_pipe.h"
#include "rtp/clock/sync_manager.h"
#include "rtp/metrics/rtp_audio_receiver_metrics.h"
#include "rtp/metrics/rtp_stretch_buffer_metrics.h"
#include "rtp/packets/rtp_audio_depacketizer.h"
#include "rtp/packets/rtp_audio_packet_view.h"
#include "rtp/packets/rtp_header.h"
#include "rtpio/receive/rtp_audio_packet_renderer.h"
#include "rtpio/receive/rtp_audio_receiver.h"
#include "rtpio/receive/rtp_in_queue.h"
#include "runtime/metrics/metric.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class IDebugLog;

namespace Media {
class BypassStretchBuffer;
}

namespace Network {

class INetManager;

// What the receiver tells its owner when its input stream state changes.
enum class RtpStretchReceiverEvent : uint32_t
{
    StreamError = 0,  // the state left Ok (or became Error without having been Ok)
    StreamOk = 1,
};

// Receives one RTP stream from one or two UDP inputs or a packet pipe and keeps it in a clock-drift
// stretch buffer, from which the audio cycle pulls whole blocks.
//
// The packet path (socket or pipe thread) checks the sender and the payload type, reorders by sequence
// number, joins fragments or fills gaps, decodes or depacketizes, and pushes into the stretch buffer; the
// pull path (audio-cycle thread) only pulls. The stretch buffer and the metric sets are the only objects
// both touch. In the steady state neither path allocates. Packets are ignored until Init has finished.
// Made only inside a shared pointer (the sockets hold it weakly).
class RtpStretchReceiver : public IRtpAudioReceiver,
                           public RtpAudioReceiverMetrics,
                           public IUdpReceiver,
                           public ISyncSource,
                           public IPacketPipeReceiver,
                           public std::enable_shared_from_this<RtpStretchReceiver>
{
public:
    enum EInputStreamState : uint32_t
    {
        Initial = 0,  // no packet since Init, no timeout found yet
        Error = 1,    // a second or more without a packet
        Ok = 2,
    };

    // Datagrams refused before they reached the reorder queue or the decoder.
    struct DropCounts
    {
        uint64_t shortDatagrams = 0;   // shorter than an RTP header
        uint64_t foreignSender = 0;    // from an address outside the peer list
        uint64_t oversizePackets = 0;  // encoded packets announcing more frames than the receiver holds
    };

    RtpStretchReceiver(metrics::Registry& registry, const metrics::Labels& labels, const ComponentInfo& info,
                       INetManager& netManager);
    ~RtpStretchReceiver() override;

    // IRtpAudioReceiver
    bool CollectStatistics(std::wostringstream& out) override;
    ErrInfo Init(const RtpStretchReceiverInfo& info) override;
    void Deinit() override;
    bool IsStreamOk() const override;
    void RecvAudio(const std::vector<float*>& channels, const media::SampleCounter& count) override;
    void RecvAudio(media::AudioBuffer& buffer) override;
    void RecvAudioChan(float* destination, const media::SampleCounter& count, unsigned int channel) override;

    // ISyncSource: every pushed packet ticks the targets with the frames pushed before it.
    void AddTarget(ISyncTarget* target) override;
    ErrInfo DelTarget(ISyncTarget* target) override;

    // IUdpReceiver
    void OnDatagramReceived(IUdpSock* sock, std::unique_ptr<Packet> packet, const SockAddr& from) override;
    void OnError(IUdpSock*, ErrInfo) override {}

    // IPacketPipeReceiver: takes every packet, as input 0.
    void OnDataReceived(std::unique_ptr<Packet>& packet) override;

    // A datagram of input index (0 or 1), counted in the metrics whatever becomes of it.
    void OnDatagramReceived(unsigned long index, std::unique_ptr<Packet> packet);
    // The packet step without metrics: takes the packet and answers true when it was accepted; a refused
    // packet stays with the caller.
    bool OnDatagramReceived(std::unique_ptr<Packet>& packet);

    // Frames one packet put into the stretch buffer.
    media::SampleCounter PushToBuffers(RtpPacketView& view);
    // The producer of a PCM push: count frames of the packet from offset into the stretch buffer's memory.
    void PushToStretchBuffer(IRtpAudioDepacketizer& depacketizer, float* destination, bool planar,
                             const media::SampleCounter& count, const media::SampleCounter& offset,
                             const std::optional<unsigned long>& channel);

    void SetEventCallback(std::function<void(RtpStretchReceiverEvent)> callback);
    double GetIoRatio() const;
    void SetIoRatio(const double& ratio);
    void OnSyncError();

    EInputStreamState GetInputStreamState() const
    {
        return static_cast<EInputStreamState>(_state.load(std::memory_order_acquire));
    }
    // Frames pushed since Init or the last reset of the reorder queue.
    int64_t GetPosition() const { return _position.load(std::memory_order_relaxed); }
    DropCounts GetDropCounts() const;
    // How long the stream may stay without packets before it counts as broken; Init sets one second.
    void SetStreamTimeout(uint64_t nanoseconds) { _timeout.store(nanoseconds, std::memory_order_relaxed); }
    const std::wstring& GetName() const { return _name; }
    // The UDP socket of input 0 or 1, empty when it has none; for the set-up thread (the stream's sender
    // sends through it).
    std::shared_ptr<IUdpSock> GetSocket(unsigned int index) const
    {
        return index < 2 ? _sockets[index] : nullptr;
    }
    const std::shared_ptr<Media::ISyncStretchBuffer>& GetStretchBuffer() const { return _stretchBuffer; }
    // The configuration of the last successful Init.
    const RtpStretchReceiverInfo& GetInfo() const { return _config; }

    // The delays raised to three frames (and twice that) of an Opus or G.726 stream.
    static RtpStretchReceiverInfo _adjustStretchBufferParameters(const RtpStretchReceiverInfo& info);

protected:
    virtual ErrInfo _initStretchBuffer(const RtpStretchReceiverInfo& info);

private:
    void _initPacketQueue(const RtpStretchReceiverInfo& info);
    ErrInfo _initTransport(const RtpStretchReceiverInfo& info);
    ErrInfo _initDecoder(const media::AudioFormat& format);
    ErrInfo _initCompressed(const RtpStretchReceiverInfo& info);
    void _initPayloadTypeCheck(const RtpStretchReceiverInfo& info);
    void _initZeroPacket(const Packet& first);
    bool _AcceptPayloadType(const RtpHeader& header) const;
    bool _IsFromPeer(const SockAddr& from);

    // Whether a packet reached the stretch buffer, and how that went.
    struct PushResult
    {
        bool attempted = false;
        bool ok = false;
    };

    void _OnPopPacket(std::unique_ptr<Packet> packet);
    void _OnQueueEvent(RtpInQueueEvent event);
    media::SampleCounter _pushDataFromRtpPacket(RtpPacketView& view, PushResult& result);
    media::SampleCounter _pushCompressed(RtpPacketView& view, PushResult& result);
    media::SampleCounter _pushPcm(RtpPacketView& view, PushResult& result);

    // now: a reading of hrt::GetClock, or 0 to read it.
    void _CheckInputStreamState(uint64_t now) const;
    void _SetInputStreamState(EInputStreamState state) const;
    void _OnInputPacket();

    // end: the reading that ended the pull (left as it was when there was none).
    bool _doPullData(media::AudioBuffer& buffer, uint64_t& end);
    bool _doPullData(float* destination, const media::SampleCounter& count, unsigned int channel,
                     uint64_t& end);
    void _OnPulled(uint64_t begin, uint64_t end, bool ok);

    template <typename... Args> void _Log(int level, const wchar_t* format, const Args&... args) const;

    std::wstring _name;
    std::shared_ptr<IDebugLog> _log;
    bool _logEnabled = false;
    bool _stateLogEnabled = false;
    bool _traceLogEnabled = false;
    bool _streamRecords = true;
    metrics::Registry* _registry;
    std::unique_ptr<RtpStretchBufferMetrics> _stretchBufferMetrics;
    RtpStretchReceiverInfo _config;
    INetManager* _netManager;
    std::shared_ptr<IUdpSock> _sockets[2];
    std::shared_ptr<PacketPipe> _pipe;
    RtpInQueue _queue;
    std::set<ISyncTarget*> _targets;
    std::mutex _targetsMutex;
    // Lets the packet path skip the lock while no target is set, the usual case.
    std::atomic<bool> _hasTargets{false};
    std::unique_ptr<IRtpAudioPacketRenderer> _renderer;
    std::shared_ptr<Media::ISyncStretchBuffer> _stretchBuffer;
    // The buffer itself when it is a bypass one: its pulls go straight into the caller's arrays.
    Media::BypassStretchBuffer* _bypass = nullptr;
    std::function<void(RtpStretchReceiverEvent)> _eventCallback;
    mutable std::mutex _eventMutex;
    std::shared_ptr<media::IAudioStreamDecoderSync> _decoder;
    mutable std::atomic<uint64_t> _lastPacketTime{0};
    mutable std::atomic<uint32_t> _state{Initial};
    std::atomic<uint64_t> _timeout;
    RtpPacketView _zeroPacket;
    // Written by the packet path only; atomic so that others may watch it.
    std::atomic<int64_t> _position{0};
    // The packet path's reading where the current step of a datagram's handling begins (0 outside one),
    // and whether a push read the clock since the datagram arrived.
    uint64_t _stepClock = 0;
    bool _stepRead = false;
    media::AudioBufferPtr _decodeBuffer;
    media::AudioBufferPtr _stagingBuffer;

    // Set last by Init, cleared first by Deinit: the packet path runs only in between.
    std::atomic<bool> _ready{false};
    bool _compressed = false;
    RtpPayloadType _expectedPt = RtpPtNone;
    bool _expectedPtUsable = false;
    // Frames an encoded packet may announce: the larger of the decode buffer and the buffer's size.
    media::SampleCounter _maxPacketFrames = 0;
    // The producer writes through these, attached to the stretch buffer's memory for one piece.
    media::AudioBufferPtr _interleavedView;
    media::AudioBufferPtr _planarView;
    std::atomic<uint64_t> _shortDrops{0};
    std::atomic<uint64_t> _foreignDrops{0};
    std::atomic<uint64_t> _oversizeDrops{0};
    std::atomic<bool> _foreignLogged{false};
};

}  // namespace Network
