#pragma once

#include "net/net_manager.h"
#include "net/net_test_support.h"
#include "rtp/legacy/rtp_manager_impl.h"
#include "rtp/packets/rtp_header.h"
#include "sync_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rtp_manager_test {

using namespace std::chrono_literals;

// An RTP datagram of the type with the given samples (interleaved, already integers of the type's width).
inline std::string RtpDatagram(uint16_t seq, uint32_t ts, uint8_t pt,
                               const std::vector<int32_t>& samples = {}, uint32_t ssrc = 0)
{
    std::string bytes(12, '\0');
    bytes[0] = static_cast<char>(0x80);
    bytes[1] = static_cast<char>(pt & 0x7F);
    bytes[2] = static_cast<char>(seq >> 8);
    bytes[3] = static_cast<char>(seq);
    for (int i = 0; i < 4; ++i) {
        bytes[4 + i] = static_cast<char>(ts >> (24 - 8 * i));
        bytes[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    }
    const unsigned width = Network::RtpHeader::AudioBytePerSampleFromPayloadType(pt);
    for (const int32_t v : samples) {
        if (width == 3) {
            bytes += static_cast<char>(v >> 16);
            bytes += static_cast<char>(v >> 8);
            bytes += static_cast<char>(v);
        } else {
            bytes += static_cast<char>(v);
            bytes += static_cast<char>(v >> 8);
        }
    }
    return bytes;
}

inline uint16_t SeqOf(const Network::Packet* packet)
{
    const Network::RtpHeader* header = packet ? Network::GetRtpHeader(*packet) : nullptr;
    return header ? header->SeqNum() : 0;
}

// The text of a failed result; silences it, since the test expected it.
inline std::wstring ErrorText(ErrInfo err)
{
    err.Silent();
    return err.IsOk() ? std::wstring(L"<ok>") : err.GetErrorStr();
}

// Sends datagrams to a manager's receive sockets and waits until it has taken them: a datagram too short
// for a header follows each one on the same socket, and the manager counts it only after it has handled
// everything before it.
class Sender
{
public:
    explicit Sender(Network::RtpManager& manager) : _manager(manager) {}

    void Deliver(uint16_t port, const std::string& datagram)
    {
        if (!datagram.empty()) {
            _udp.SendTo(port, datagram);
            _fences += datagram.size() < 12 ? 1 : 0;
        }
        _udp.SendTo(port, std::string(1, 'x'));
        ++_fences;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (_manager.ShortDatagramsCount() < _fences && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100us);
        }
        ASSERT_GE(_manager.ShortDatagramsCount(), _fences) << "the manager did not take the datagram";
    }
    // Waits until everything sent to the port so far, by anyone, has been taken.
    void Fence(uint16_t port) { Deliver(port, std::string()); }

private:
    Network::RtpManager& _manager;
    net_test::PlainUdp _udp;
    uint64_t _fences = 0;
};

// Keeps every tick of a source, from any thread.
class SyncRecorder : public Network::ISyncTarget
{
public:
    void OnSync(Network::ISyncSource* source, long position, int syncFreq) override
    {
        std::lock_guard lock(_mutex);
        _positions.push_back(position);
        _sources.push_back(source);
        _freq = syncFreq;
    }
    std::vector<long> Positions()
    {
        std::lock_guard lock(_mutex);
        return _positions;
    }
    std::vector<Network::ISyncSource*> Sources()
    {
        std::lock_guard lock(_mutex);
        return _sources;
    }
    int Freq()
    {
        std::lock_guard lock(_mutex);
        return _freq;
    }

private:
    std::mutex _mutex;
    std::vector<long> _positions;
    std::vector<Network::ISyncSource*> _sources;
    int _freq = 0;
};

inline Network::RtpRecvChanInfo RecvChan(uint16_t port, uint8_t pt)
{
    Network::RtpRecvChanInfo chan;
    chan.addr1 = Network::SockAddr(L"127.0.0.1", port);
    chan.payloadType = pt;
    return chan;
}

inline Network::RtpSendChanInfo SendChan(uint16_t port, uint8_t pt)
{
    Network::RtpSendChanInfo chan;
    chan.addr1 = Network::SockAddr(L"127.0.0.1", port);
    chan.payloadType = pt;
    return chan;
}

}  // namespace rtp_manager_test
