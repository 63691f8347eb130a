// Helpers of the stretch transceiver tests: stream configurations over packet pipes or UDP.
#pragma once

#include "common/text/text_convert.h"
#include "media/library_init.h"
#include "net/net_manager.h"
#include "net/packet_pipe.h"
#include "net/sock_addr.h"
#include "rtp/clock/sync_manager.h"
#include "rtp/rtp_io_info.h"
#include "rtpio/receive/rtp_stretch_receiver.h"
#include "rtpio/rtp_io_factory.h"
#include "rtpio/rtp_stretch_transceiver.h"
#include "runtime/metrics/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace xcvr_test {

// 48 kHz stereo PCM in protocol version 1 (payload type 95 for 16 bits, 100 for 24), in 1-ms packets,
// received from one pipe and sent into another.
inline Network::RtpIoInfo PipeInfo(Network::PacketPipeManager& pipes, const std::wstring& in = L"in",
                                   const std::wstring& out = L"out",
                                   media::AudioCodecType type = media::AudioCodecType::PCM16Fixed)
{
    Network::RtpIoInfo info;
    info.name = L"Stream";
    info.payloadProtocolVersion = 1;
    info.format.Setup(type, 48000, 2, nullptr);
    info.frameLengthMs = 1;
    info.receiveTransport.Init(&pipes, in);
    info.receiveTransport.delay = 20;
    info.receiveTransport.delayMax = 40;
    info.sendTransport.Init(&pipes, out);
    return info;
}

// The same over UDP: received on 127.0.0.1:receivePort, sent to 127.0.0.1:sendPort.
inline Network::RtpIoInfo UdpInfo(uint16_t receivePort, uint16_t sendPort,
                                  media::AudioCodecType type = media::AudioCodecType::PCM16Fixed)
{
    Network::RtpIoInfo info;
    info.name = L"Stream";
    info.payloadProtocolVersion = 1;
    info.format.Setup(type, 48000, 2, nullptr);
    info.frameLengthMs = 1;
    info.receiveTransport.addr1 = Network::SockAddr(L"127.0.0.1", receivePort);
    info.receiveTransport.delay = 20;
    info.receiveTransport.delayMax = 40;
    info.sendTransport.addr1 = Network::SockAddr(L"127.0.0.1", sendPort);
    return info;
}

// A stereo transceiver on its own audio clock and reactor: each 10-ms tick pulls one block into the
// output, then sends either that block back (no source) or the next block of the source (silence after
// its end).
class ClockedTransceiver final : public Network::ISyncTarget
{
public:
    explicit ClockedTransceiver(const std::wstring& name, std::vector<float> source = {})
        : _name(name), _source(std::move(source)), _left(kBlock), _right(kBlock)
    {
        io = Network::RtpIoFactory::CreateRtpStretchTransceiver(registry, *_reactor, name);
    }
    ~ClockedTransceiver() override
    {
        Stop();
        io.reset();
        _reactor->Stop();
    }
    ClockedTransceiver(const ClockedTransceiver&) = delete;
    ClockedTransceiver& operator=(const ClockedTransceiver&) = delete;

    void Init(const Network::RtpIoInfo& info)
    {
        const ErrInfo err = io->Init(info);
        ASSERT_TRUE(err.IsOk()) << text::UTF16_UTF8(err.GetErrorText());
        _output.reserve(size_t(info.format.GetSampleFrequency()) * 2 * 10);
    }
    void Start()
    {
        ASSERT_TRUE(io->Start().IsOk());
        Network::SyncManagerInfo clockInfo;
        clockInfo.SyncFreq = 48000;
        clockInfo.SyncStep = kBlock;
        ASSERT_TRUE(_clock->Init(clockInfo).IsOk());
        _clock->AddTarget(this);
        ASSERT_TRUE(_clock->Start().IsOk());
    }
    void Stop()
    {
        _clock->Stop();
        if (io) {
            io->Stop();
        }
    }
    void OnSync(Network::ISyncSource*, long, int) override
    {
        const std::vector<float*> channels{_left.data(), _right.data()};
        io->RecvAudio(channels, kBlock);
        std::lock_guard lock(_mutex);
        for (unsigned f = 0; f < kBlock; ++f) {
            _output.push_back(_left[f]);
            _output.push_back(_right[f]);
        }
        if (!_source.empty()) {
            for (unsigned f = 0; f < kBlock; ++f, ++_sent) {
                const bool more = (_sent + 1) * 2 <= _source.size();
                _left[f] = more ? _source[_sent * 2] : 0.0f;
                _right[f] = more ? _source[_sent * 2 + 1] : 0.0f;
            }
        }
        io->SendAudio(channels, kBlock);
    }
    // Whether the whole source went out.
    bool SourceSent()
    {
        std::lock_guard lock(_mutex);
        return _sent * 2 >= _source.size();
    }
    // What was pulled, interleaved.
    std::vector<float> Output()
    {
        std::lock_guard lock(_mutex);
        return _output;
    }
    Network::RtpStretchReceiver& Receiver()
    {
        return *static_cast<Network::RtpStretchTransceiver&>(*io).GetReceiver();
    }

    media::impl::LibraryInitTerm library;
    metrics::Registry registry;
    std::shared_ptr<Network::IRtpIo> io;

private:
    static constexpr unsigned kBlock = 480;

    std::wstring _name;
    std::unique_ptr<Network::INetManager> _reactor{
        Network::NetFactory::CreateNetManager((_name + L".Net").c_str(), true, 1, false)};
    std::unique_ptr<Network::ISyncManager> _clock{
        Network::RtpFactory::CreateSyncManager(ComponentInfo{_name + L".Clock"}, false)};
    std::vector<float> _source;
    std::vector<float> _left, _right;
    std::mutex _mutex;
    std::vector<float> _output;
    size_t _sent = 0;
};

}  // namespace xcvr_test
