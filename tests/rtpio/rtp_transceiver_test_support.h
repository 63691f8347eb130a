// Helpers of the stretch transceiver tests: stream configurations over packet pipes or UDP.
#pragma once

#include "net/packet_pipe.h"
#include "net/sock_addr.h"
#include "rtp/rtp_io_info.h"

#include <cstdint>
#include <string>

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

}  // namespace xcvr_test
